// The front window on GNOME, from our shell extension (data/gnome-shell/extensions): mutter shows no other
// client the focused window. The extension owns org.korvo.TuioFocus inside the shell; we ask it over the
// session bus without waiting (or, on a thread without an event loop, bounded in time), and take its
// FocusChanged signal, so that polls need no call at all once the first answer came.
#include "FrontWindowSource.h"
#include "FrontWindowReports.h"

#include "../ProcessQueries.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDebug>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <climits>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <utility>

namespace platform {
namespace {

const char* const kService = "org.korvo.TuioFocus";
const char* const kPath = "/org/korvo/TuioFocus";
const char* const kInterface = "org.korvo.TuioFocus";
const char* const kShellService = "org.gnome.Shell";
// The extension answers from the shell's main loop: a shell that takes longer is busy, and asked again later.
constexpr int kTimeoutMs = 200;
// A question nobody waits for may take longer.
constexpr int kFetchTimeoutMs = 2000;

// What the user can do about a GNOME session without the extension; read by the status and settings views.
std::mutex adviceMutex;
std::string currentAdvice;

// Told of each change of focus the extension reports (GUI thread).
std::function<void()> focusChangedHandler;

void setAdvice(const std::string& advice)
{
    const std::lock_guard<std::mutex> lock(adviceMutex);
    currentAdvice = advice;
}

// Receives the bus's news on the thread that first asked: who owns our name and the shell's, and each change
// of focus. Valid only while that thread runs its event loop; the source asks afresh otherwise.
class FocusWatch : public QObject
{
    Q_OBJECT

public:
    explicit FocusWatch(const QDBusConnection& bus)
        : watcher(QString(), bus, QDBusServiceWatcher::WatchForOwnerChange)
    {
        watcher.addWatchedService(QLatin1String(kService));
        watcher.addWatchedService(QLatin1String(kShellService));
        connect(&watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
                [this](const QString& service, const QString&, const QString& owner) {
                    if (service == QLatin1String(kService)) {
                        extensionOwner = owner;
                        focusKnown = false;
                        fetchFailed = false;
                    } else {
                        shellOwner = owner;
                    }
                });
        // Qt delivers it only from the name's present owner, so another client cannot forge one.
        subscribed = QDBusConnection(bus).connect(QLatin1String(kService), QLatin1String(kPath),
                                                  QLatin1String(kInterface), QStringLiteral("FocusChanged"),
                                                  this, SLOT(focusChanged(QDBusMessage)));
    }

    // Asks the extension for the focus without waiting: a shell busy with its own start or a new client
    // answers late. The answer fills in what the focus signal keeps current from then on.
    void fetch(const QDBusConnection& bus)
    {
        if (fetching || extensionOwner.isEmpty())
            return;
        fetching = true;
        const QString owner = extensionOwner;
        auto* call = new QDBusPendingCallWatcher(
            QDBusConnection(bus).asyncCall(QDBusMessage::createMethodCall(owner, QLatin1String(kPath),
                                                                          QLatin1String(kInterface),
                                                                          QStringLiteral("GetFocus")),
                                           kFetchTimeoutMs),
            this);
        connect(call, &QDBusPendingCallWatcher::finished, this, [this, call, owner] {
            call->deleteLater();
            fetching = false;
            const QDBusMessage reply = call->reply();
            bool wellFormed = false;
            const long focused = gnomeFocusedPid(reply.arguments(), &wellFormed);
            if (owner != extensionOwner)
                return;
            fetchFailed = reply.type() != QDBusMessage::ReplyMessage || !wellFormed;
            // A focus signal that came first is as new.
            if (fetchFailed || focusKnown)
                return;
            pid = focused;
            focusKnown = true;
            if (focusChangedHandler)
                focusChangedHandler();
        });
    }

    QDBusServiceWatcher watcher;
    bool subscribed = false;
    bool ownersKnown = false;
    QString extensionOwner, shellOwner;
    bool focusKnown = false;
    long pid = 0;
    bool fetching = false;
    bool fetchFailed = false;

private slots:
    void focusChanged(const QDBusMessage& message)
    {
        bool wellFormed = false;
        const long focused = gnomeFocusedPid(message.arguments(), &wellFormed);
        if (wellFormed) {
            pid = focused;
            focusKnown = true;
            if (focusChangedHandler)
                focusChangedHandler();
        }
    }
};

QString nameOwner(const QDBusConnection& bus, const char* service, bool* answered)
{
    QDBusMessage ask = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"));
    ask << QLatin1String(service);
    const QDBusMessage reply = bus.call(ask, QDBus::Block, kTimeoutMs);
    *answered = reply.type() == QDBusMessage::ReplyMessage ||
                reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
    return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1
               ? reply.arguments().constFirst().toString()
               : QString();
}

// The uuid of the extension's form that this shell loads: 43 and 44 take the old style, later ones modules.
// Empty when the shell does not say its version in time.
QString extensionUuid(const QDBusConnection& bus)
{
    QDBusMessage ask = QDBusMessage::createMethodCall(
        QLatin1String(kShellService), QStringLiteral("/org/gnome/Shell"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    ask << QLatin1String(kShellService) << QStringLiteral("ShellVersion");
    const QDBusMessage reply = bus.call(ask, QDBus::Block, kTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    const QString version = reply.arguments().constFirst().value<QDBusVariant>().variant().toString();
    const int major = version.section(QLatin1Char('.'), 0, 0).toInt();
    return QString::fromLatin1(major == 43 || major == 44 ? gnomeShellExtensionUuids[1]
                                                          : gnomeShellExtensionUuids[0]);
}

class GnomeShellSource : public FrontWindowSource
{
public:
    ~GnomeShellSource() override
    {
        // A watch of the application's thread is its child: ended with it, before the bus connections go,
        // when the application ends first.
        if (watch && watch->thread() == QThread::currentThread())
            delete watch.data();
    }

    const char* name() const override { return "the GNOME Shell extension (org.korvo.TuioFocus)"; }
    const char* label() const override { return "GNOME extension"; }

    bool frontNames(std::vector<std::string>* names) override
    {
        names->clear();
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            setAdvice({});
            return false;
        }
        // The bus's news arrive only through a running event loop of the thread that subscribed.
        const bool watched = watchOn(bus);
        QString extensionOwner, shellOwner;
        if (watched && watch->ownersKnown) {
            extensionOwner = watch->extensionOwner;
            shellOwner = watch->shellOwner;
        } else {
            bool extensionAnswered = false, shellAnswered = false;
            extensionOwner = nameOwner(bus, kService, &extensionAnswered);
            shellOwner = nameOwner(bus, kShellService, &shellAnswered);
            if (watched && extensionAnswered && shellAnswered) {
                watch->extensionOwner = extensionOwner;
                watch->shellOwner = shellOwner;
                watch->ownersKnown = true;
            }
        }
        // The extension runs inside the shell and shares its connection: any other owner of the name is
        // not ours.
        if (extensionOwner.isEmpty() || extensionOwner != shellOwner) {
            noteMissing(bus, !shellOwner.isEmpty());
            return false;
        }
        noteMissing(bus, false);

        long pid = 0;
        if (watched) {
            if (!watch->focusKnown) {
                // Until the answer comes (and has the front window checked again at once), nothing is known
                // to be in front.
                watch->fetch(bus);
                return !watch->fetchFailed;
            }
            pid = watch->pid;
        } else {
            const QDBusMessage reply = bus.call(
                QDBusMessage::createMethodCall(extensionOwner, QLatin1String(kPath),
                                               QLatin1String(kInterface), QStringLiteral("GetFocus")),
                QDBus::Block, kTimeoutMs);
            bool wellFormed = false;
            pid = gnomeFocusedPid(reply.arguments(), &wellFormed);
            if (reply.type() != QDBusMessage::ReplyMessage || !wellFormed)
                return false;
        }
        if (pid > 0) {
            const std::string name = executableFileName(pid);
            if (!name.empty())
                names->push_back(name);
        }
        return true;
    }

private:
    bool watchOn(const QDBusConnection& bus)
    {
        if (!QAbstractEventDispatcher::instance())
            return false;
        if (!watch && !watchTried) {
            watchTried = true;
            watch = new FocusWatch(bus);
            QCoreApplication* app = QCoreApplication::instance();
            if (app && app->thread() == QThread::currentThread())
                watch->setParent(app);
        }
        return watch && watch->subscribed && watch->thread() == QThread::currentThread();
    }

    // A GNOME Wayland session whose shell does not run the extension: native windows go unseen. Said once in
    // the log; the advice stays for the status until the extension answers.
    void noteMissing(const QDBusConnection& bus, bool gnomeWithoutExtension)
    {
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if (!gnomeWithoutExtension || !wayland || !*wayland) {
            setAdvice({});
            return;
        }
        if (advice.empty()) {
            // A shell busy starting up is asked again at the next poll.
            const QString uuid = extensionUuid(bus);
            if (uuid.isEmpty())
                return;
            advice =
                QStringLiteral("GNOME shows native Wayland windows only to Korvo TUIO's shell extension: "
                               "run \"gnome-extensions enable %1\", then log in again")
                    .arg(uuid)
                    .toStdString();
        }
        if (!logged)
            qDebug().noquote() << QString::fromStdString(advice);
        logged = true;
        setAdvice(advice);
    }

    QPointer<FocusWatch> watch;
    bool watchTried = false;
    std::string advice;
    bool logged = false;
};

} // namespace

const char* const gnomeShellExtensionUuids[2] = {"korvo-tuio@korvo-tuio.org",
                                                 "korvo-tuio-legacy@korvo-tuio.org"};

std::unique_ptr<FrontWindowSource> makeGnomeShellSource()
{
    return std::make_unique<GnomeShellSource>();
}

} // namespace platform

std::string frontWindowSourceAdvice()
{
    const std::lock_guard<std::mutex> lock(platform::adviceMutex);
    return platform::currentAdvice;
}

void onFrontWindowChanged(std::function<void()> handler)
{
    platform::focusChangedHandler = std::move(handler);
}

#include "GnomeShellSource.moc"
