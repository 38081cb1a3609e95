// The front window from a KWin script of ours. Every step on the bus is asynchronous, so that a KWin that
// hangs delays nothing but its own answers; only the unload at quit waits, and briefly.
#include "KWinScriptSource.h"

#include "FrontWindowReports.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVirtualObject>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>

namespace platform {
namespace kwinscript {

QString pluginName(const QString& service)
{
    return QStringLiteral("korvo-tuio-front-window-") +
           QString(service).remove(QLatin1Char(':')).replace(QLatin1Char('.'), QLatin1Char('-'));
}

QString scriptText(const QString& service)
{
    const QJsonObject target{{QStringLiteral("service"), service},
                             {QStringLiteral("path"), QLatin1String(reportPath)},
                             {QStringLiteral("interface"), QLatin1String(reportInterface)},
                             {QStringLiteral("method"), QLatin1String(reportMethod)}};
    return QStringLiteral(
               R"(// Korvo TUIO: tells the program that loaded this script which window is active; it switches the
// touch screen's mouse emulation off while a listed application is in front.
var target = %1;

function text(value) {
    if (value === undefined || value === null)
        return "";
    // Byte arrays come as ArrayBuffers.
    if (value instanceof ArrayBuffer)
        return String.fromCharCode.apply(null, new Uint8Array(value));
    return String(value);
}

function report(window) {
    var pid = window ? Number(window.pid) : 0;
    callDBus(target.service, target.path, target.interface, target.method,
             pid > 0 ? pid : 0,
             window ? text(window.resourceClass) : "",
             window ? text(window.caption) : "");
}

if (workspace.windowActivated !== undefined) {
    workspace.windowActivated.connect(report);
    report(workspace.activeWindow);
} else {
    workspace.clientActivated.connect(report);
    report(workspace.activeClient);
}
)")
        .arg(QString::fromUtf8(QJsonDocument(target).toJson(QJsonDocument::Compact)));
}

} // namespace kwinscript

namespace {

const QString kwinService = QStringLiteral("org.kde.KWin");
const QString scriptingPath = QStringLiteral("/Scripting");
const QString scriptingInterface = QStringLiteral("org.kde.kwin.Scripting");
// How long the unload at quit may hold the exit up.
constexpr int unloadTimeoutMs = 500;
// A script that ran but never reported (an error in KWin's engine) stops counting as starting after this.
constexpr qint64 firstReportPatienceMs = 3000;
// A KWin that has just taken its name on the bus exports /Scripting a little later: loadScript is tried again
// after these pauses, doubling from the first to the last and staying there.
constexpr int firstRetryMs = 100;
constexpr int lastRetryMs = 2000;
// While it is retried that long, the desktop still counts as one whose KWin is starting.
constexpr qint64 retryPatienceMs = 10000;

// Errors of a KWin that does not answer at /Scripting yet (or is too busy to answer at all).
bool notAnsweringYet(const QDBusMessage& reply)
{
    switch (QDBusError(reply).type()) {
    case QDBusError::UnknownObject:
    case QDBusError::UnknownInterface:
    case QDBusError::UnknownMethod:
    case QDBusError::ServiceUnknown:
    case QDBusError::NoReply:
    case QDBusError::Timeout:
        return true;
    default:
        return false;
    }
}

// Receives the script's reports. Qt D-Bus may call it on its own thread: all it shares is behind the mutex.
class ReportInbox : public QDBusVirtualObject
{
public:
    struct Report
    {
        long pid = 0;
        QString resourceClass;
    };

    // The only sender whose reports count (KWin's unique name; empty: none), and no report yet.
    void expect(const QString& sender)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        expected = sender;
        reported = false;
        latest = Report();
    }

    // False until the expected sender reported.
    bool latestReport(Report* report) const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (reported)
            *report = latest;
        return reported;
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.interface() != QLatin1String(kwinscript::reportInterface) ||
            message.member() != QLatin1String(kwinscript::reportMethod))
            return false;
        const QString problem = accept(message);
        if (problem.isEmpty()) {
            connection.send(message.createReply());
            return true;
        }
        connection.send(message.createErrorReply(problem.startsWith(QLatin1String("not from"))
                                                     ? QDBusError::AccessDenied
                                                     : QDBusError::InvalidArgs,
                                                 problem));
        if (!refusalLogged.exchange(true))
            qWarning().noquote() << "Refused a front-window report from" << message.service() + ":" << problem
                                 << "(said once)";
        return true;
    }

    QString introspect(const QString&) const override
    {
        return QStringLiteral(R"(<interface name="%1"><method name="%2">
<arg name="pid" type="v" direction="in"/><arg name="resourceClass" type="s" direction="in"/>
<arg name="caption" type="s" direction="in"/></method></interface>)")
            .arg(QLatin1String(kwinscript::reportInterface), QLatin1String(kwinscript::reportMethod));
    }

private:
    // Empty when the report is taken, else why not.
    QString accept(const QDBusMessage& message)
    {
        Report report;
        const QString problem = kwinReportProblem(message.arguments(), &report.pid, &report.resourceClass);
        if (!problem.isEmpty())
            return problem;
        const std::lock_guard<std::mutex> lock(mutex);
        // KWin's connection and no other: any client of the bus could otherwise name the front window.
        if (expected.isEmpty() || message.service() != expected)
            return QStringLiteral("not from KWin (") +
                   (expected.isEmpty() ? QStringLiteral("none") : expected) + QLatin1Char(')');
        latest = report;
        reported = true;
        return QString();
    }

    mutable std::mutex mutex;
    QString expected;
    bool reported = false;
    Report latest;
    std::atomic<bool> refusalLogged{false};
};

class KWinScriptSource : public QObject, public FrontWindowSource
{
public:
    explicit KWinScriptSource(const QDBusConnection& connection) : bus(connection)
    {
        if (!bus.isConnected() || !QCoreApplication::instance())
            return;
        pluginName = kwinscript::pluginName(bus.baseService());
        if (!bus.registerVirtualObject(QLatin1String(kwinscript::reportPath), &inbox)) {
            qWarning().noquote() << "Cannot take KWin's front-window reports:" << kwinscript::reportPath
                                 << "is taken on our bus connection";
            return;
        }
        registered = true;
        retryTimer.setSingleShot(true);
        connect(&retryTimer, &QTimer::timeout, this, &KWinScriptSource::load);
        auto* watcher =
            new QDBusServiceWatcher(kwinService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
                [this](const QString&, const QString&, const QString& owner) { follow(owner); });
        ++pending;
        call(QDBusMessage::createMethodCall(
                 QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                 QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"))
                 << kwinService,
             [this](const QDBusMessage& reply) {
                 --pending;
                 // No owner: no KWin now; the watcher tells when one comes.
                 if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
                     !everFollowed)
                     follow(reply.arguments().constFirst().toString());
             });
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &KWinScriptSource::stop);
    }

    ~KWinScriptSource() override
    {
        // After the application is gone the bus is out of reach: the script stays until KWin ends.
        if (QCoreApplication::instance())
            stop();
    }

    const char* name() const override { return "a KWin script of ours (org.kde.KWin)"; }
    const char* label() const override { return "KWin script"; }

    bool frontNames(std::vector<std::string>* names) override
    {
        // The bus went away: KWin can reach us no more, and there is nothing to unload.
        if (!bus.isConnected())
            return false;
        ReportInbox::Report report;
        if (!inbox.latestReport(&report))
            return false;
        const std::string executable = report.pid > 0 ? executableFileName(report.pid) : std::string();
        if (!executable.empty()) {
            names->push_back(executable);
        } else if (!report.resourceClass.isEmpty()) {
            // A process we cannot read (another user's), or a window without a pid: its class and the
            // commands of the desktop file it names.
            const std::string resourceClass = report.resourceClass.toStdString();
            names->push_back(resourceClass);
            for (const std::string& command : desktopEntryCommands(resourceClass))
                names->push_back(command);
        }
        return true;
    }

    bool starting() const override
    {
        if (pending > 0)
            return true;
        if (retryTimer.isActive() && !episode.hasExpired(retryPatienceMs))
            return true;
        ReportInbox::Report report;
        return running.isValid() && !running.hasExpired(firstReportPatienceMs) &&
               !inbox.latestReport(&report);
    }

private:
    // Sends message and hands its reply (or error) to done on this thread. Stale replies, from before KWin
    // changed hands, reach done all the same: it checks the generation it was given.
    template <typename Done> void call(const QDBusMessage& message, Done done)
    {
        auto* replyWatcher = new QDBusPendingCallWatcher(bus.asyncCall(message), this);
        connect(replyWatcher, &QDBusPendingCallWatcher::finished, this,
                [done](QDBusPendingCallWatcher* finished) {
                    finished->deleteLater();
                    done(finished->reply());
                });
    }

    // KWin appeared, went or was replaced: the script goes to the new owner.
    void follow(const QString& newOwner)
    {
        everFollowed = true;
        if (newOwner == owner || stopped)
            return;
        ++generation;
        scriptFile.reset();
        loadedId = -1;
        running.invalidate();
        retryTimer.stop();
        retryDelayMs = firstRetryMs;
        attempts = 0;
        failureLogged = false;
        episode.start();
        owner = newOwner;
        inbox.expect(owner);
        if (!owner.isEmpty())
            load();
    }

    void load()
    {
        // A file of our own in the private runtime folder, not a guessable path; KWin reads it when the
        // script runs, then it is removed.
        const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
        scriptFile = std::make_unique<QTemporaryFile>(
            QDir(folder).filePath(QStringLiteral("korvo-tuio-kwin-XXXXXX.js")));
        if (folder.isEmpty() || !scriptFile->open() ||
            scriptFile->write(kwinscript::scriptText(bus.baseService()).toUtf8()) < 0 ||
            !scriptFile->flush()) {
            fail(QStringLiteral("cannot write the script in ") + folder);
            return;
        }
        scriptFile->close();
        loading.start();
        ++attempts;
        const int expected = generation;
        ++pending;
        call(QDBusMessage::createMethodCall(owner, scriptingPath, scriptingInterface,
                                            QStringLiteral("loadScript"))
                 << scriptFile->fileName() << pluginName,
             [this, expected](const QDBusMessage& reply) {
                 --pending;
                 if (expected != generation)
                     return;
                 const int id = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
                                    ? reply.arguments().constFirst().toInt()
                                    : -1;
                 if (reply.type() == QDBusMessage::ErrorMessage && notAnsweringYet(reply)) {
                     retryLater(reply.errorMessage());
                     return;
                 }
                 if (id < 0) {
                     fail(reply.type() == QDBusMessage::ErrorMessage
                              ? reply.errorMessage()
                              : QStringLiteral("loadScript refused it"));
                     return;
                 }
                 loadedId = id;
                 // KWin 6 keeps its scripts under /Scripting, KWin 5 at the root.
                 run({QStringLiteral("/Scripting/Script%1").arg(id), QStringLiteral("/%1").arg(id)});
             });
    }

    void run(QStringList paths)
    {
        const int expected = generation;
        const QString path = paths.takeFirst();
        ++pending;
        call(QDBusMessage::createMethodCall(owner, path, QStringLiteral("org.kde.kwin.Script"),
                                            QStringLiteral("run")),
             [this, expected, paths](const QDBusMessage& reply) {
                 --pending;
                 if (expected != generation)
                     return;
                 if (reply.type() == QDBusMessage::ErrorMessage) {
                     const QDBusError::ErrorType error = QDBusError(reply).type();
                     const bool elsewhere = error == QDBusError::UnknownObject ||
                                            error == QDBusError::UnknownMethod ||
                                            error == QDBusError::UnknownInterface;
                     if (elsewhere && !paths.isEmpty())
                         run(paths);
                     else
                         fail(reply.errorMessage());
                     return;
                 }
                 // KWin answers once it has read the file.
                 scriptFile.reset();
                 running.start();
                 if (failureLogged)
                     qWarning().noquote()
                         << QStringLiteral("KWin runs our front-window script now (attempt %1, %2 ms after "
                                           "KWin appeared on the bus)")
                                .arg(attempts)
                                .arg(episode.elapsed());
                 else
                     qDebug().noquote() << QStringLiteral(
                                               "KWin runs our front-window script (%1 ms to load and run)")
                                               .arg(loading.elapsed());
                 failureLogged = false;
             });
    }

    // KWin took the name before it exports its scripting (as it does when restarted): asked again shortly.
    void retryLater(const QString& why)
    {
        scriptFile.reset();
        if (!failureLogged)
            qWarning().noquote() << "KWin does not take our front-window script yet (" + why +
                                        "): trying again until it does";
        failureLogged = true;
        retryTimer.start(retryDelayMs);
        retryDelayMs = std::min(2 * retryDelayMs, lastRetryMs);
    }

    // Once for each KWin that refuses the script.
    void fail(const QString& why)
    {
        scriptFile.reset();
        if (!failureLogged)
            qWarning().noquote() << "KWin did not run our front-window script (" + why +
                                        "): listed applications turn mouse emulation off only where another "
                                        "source sees the front window";
        failureLogged = true;
    }

    // At quit: the script would otherwise keep calling a connection that is gone. Bounded, and only where
    // KWin took a script from us.
    void stop()
    {
        if (stopped)
            return;
        stopped = true;
        ++generation;
        retryTimer.stop();
        if (loadedId >= 0 && !owner.isEmpty() && bus.isConnected()) {
            const QDBusMessage reply =
                bus.call(QDBusMessage::createMethodCall(owner, scriptingPath, scriptingInterface,
                                                        QStringLiteral("unloadScript"))
                             << pluginName,
                         QDBus::Block, unloadTimeoutMs);
            if (reply.type() != QDBusMessage::ReplyMessage)
                qWarning().noquote() << "Could not unload our KWin script:" << reply.errorMessage();
        }
        loadedId = -1;
        scriptFile.reset();
        inbox.expect(QString());
        if (registered)
            bus.unregisterObject(QLatin1String(kwinscript::reportPath));
        registered = false;
    }

    QDBusConnection bus;
    ReportInbox inbox;
    QString pluginName;
    QString owner;
    std::unique_ptr<QTemporaryFile> scriptFile;
    QElapsedTimer loading;
    QElapsedTimer running;
    // Since the present owner of org.kde.KWin appeared, and how often the script was offered to it.
    QElapsedTimer episode;
    int attempts = 0;
    QTimer retryTimer;
    int retryDelayMs = firstRetryMs;
    int generation = 0;
    int pending = 0;
    int loadedId = -1;
    bool registered = false;
    bool everFollowed = false;
    bool stopped = false;
    bool failureLogged = false;
};

// The session bus where one is set up; never one started for us (autolaunch), which no KWin would be on.
QDBusConnection sessionBusIfAny()
{
    const bool addressed = !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS");
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!addressed && (runtime.isEmpty() || !QFile::exists(runtime + QStringLiteral("/bus"))))
        return QDBusConnection(QString());
    return QDBusConnection::sessionBus();
}

} // namespace

std::unique_ptr<FrontWindowSource> makeKWinScriptSource(const QDBusConnection& bus)
{
    return std::make_unique<KWinScriptSource>(bus);
}

std::unique_ptr<FrontWindowSource> makeKWinScriptSource()
{
    if (!QCoreApplication::instance())
        return makeKWinScriptSource(QDBusConnection(QString()));
    return makeKWinScriptSource(sessionBusIfAny());
}

} // namespace platform
