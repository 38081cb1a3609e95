// Every question is asked without waiting: a watcher that hangs holds up nothing but its own answer. While the
// item is listed nothing runs here but the watcher's own signals; the timer runs only for a few looks after a
// registration (the AppIndicator extension drops items soon after taking them, without a word) and while the
// watcher refuses the item.
#include "TrayRegistration.h"

#include <QCoreApplication>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDebug>
#include <QStringList>

#include <algorithm>

namespace {

const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");
// Qt registers the item itself when the icon is shown and when a watcher appears: looked at after this.
constexpr int qtRegistersMs = 2000;
// After our own registration the first look comes this soon; while the watcher keeps refusing, the pause
// doubles up to the last.
constexpr int firstLookMs = 1000;
constexpr int lastLookMs = 30000;
// Looks after each registration, each pause twice the one before.
constexpr int looksAfterRegistering = 3;
// The watcher's signals of a change are gathered this long before the list is read.
constexpr int signalGatheringMs = 100;

QDBusMessage busCall(const QString& method)
{
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                          QStringLiteral("/org/freedesktop/DBus"),
                                          QStringLiteral("org.freedesktop.DBus"), method);
}

} // namespace

TrayRegistration::TrayRegistration(const QDBusConnection& connection, QObject* parent)
    : QObject(parent), bus(connection)
{
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, &TrayRegistration::check);
    auto* owners =
        new QDBusServiceWatcher(watcherService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(owners, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) {
                // A new watcher gets the item from Qt; none: nothing to look at until one comes.
                if (owner.isEmpty())
                    timer.stop();
                else
                    settle(qtRegistersMs);
            });
    bus.connect(watcherService, watcherPath, watcherService, QStringLiteral("StatusNotifierItemUnregistered"),
                this, SLOT(itemsChanged()));
    // The AppIndicator extension says it here, also where it drops an item without the signal above.
    bus.connect(watcherService, watcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                QStringLiteral("PropertiesChanged"), this, SLOT(itemsChanged()));
    settle(qtRegistersMs);
}

void TrayRegistration::itemsChanged()
{
    checksLeft = std::max(checksLeft, 1);
    if (!timer.isActive() || timer.remainingTime() > signalGatheringMs)
        timer.start(signalGatheringMs);
}

void TrayRegistration::settle(int firstDelayMs)
{
    checksLeft = looksAfterRegistering;
    delayMs = firstDelayMs;
    timer.start(delayMs);
}

void TrayRegistration::call(const QDBusMessage& message, std::function<void(const QDBusMessage&)> done)
{
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                done(finished->reply());
            });
}

void TrayRegistration::check()
{
    if (checking) {
        checkAgain = true;
        return;
    }
    checking = true;
    const auto finish = [this](bool answered, bool isListed) {
        checking = false;
        if (answered)
            listed(isListed);
        if (checkAgain) {
            checkAgain = false;
            itemsChanged();
        }
    };
    call(busCall(QStringLiteral("ListNames")), [this, finish](const QDBusMessage& names) {
        const QString ours =
            QStringLiteral("org.kde.StatusNotifierItem-%1-").arg(QCoreApplication::applicationPid());
        item.clear();
        for (const QString& name : names.arguments().value(0).toStringList()) {
            if (name.startsWith(ours)) {
                item = name;
                break;
            }
        }
        // No item on the bus: the icon sits in an XEmbed tray, or Qt found no watcher to register with.
        if (item.isEmpty()) {
            finish(false, false);
            return;
        }
        call(busCall(QStringLiteral("GetNameOwner")) << item, [this, finish](const QDBusMessage& owner) {
            itemOwner = owner.arguments().value(0).toString();
            QDBusMessage get = QDBusMessage::createMethodCall(
                watcherService, watcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                QStringLiteral("Get"));
            get << watcherService << QStringLiteral("RegisteredStatusNotifierItems");
            call(get, [this, finish](const QDBusMessage& reply) {
                // No watcher (the next one gets the item from Qt), or one that cannot say.
                if (reply.type() != QDBusMessage::ReplyMessage) {
                    finish(false, false);
                    return;
                }
                // Listed by its bus name or its connection, alone or followed by the item's path.
                const QStringList items =
                    reply.arguments().value(0).value<QDBusVariant>().variant().toStringList();
                const bool isListed = std::any_of(items.cbegin(), items.cend(), [this](const QString& entry) {
                    const QString service = entry.section(QLatin1Char('/'), 0, 0);
                    return service == item || (!itemOwner.isEmpty() && service == itemOwner);
                });
                finish(true, isListed);
            });
        });
    });
}

void TrayRegistration::listed(bool isListed)
{
    if (isListed) {
        refusals = 0;
        dropLogged = false;
        if (--checksLeft > 0) {
            delayMs *= 2;
            timer.start(delayMs);
        }
        return;
    }
    if (!dropLogged)
        qDebug() << "The system tray no longer lists the Korvo TUIO icon: registering it again";
    dropLogged = true;
    registerAgain();
    ++refusals;
    checksLeft = looksAfterRegistering;
    delayMs = std::min(firstLookMs << std::min(refusals - 1, 5), lastLookMs);
    timer.start(delayMs);
}

void TrayRegistration::registerAgain()
{
    QDBusMessage registration =
        QDBusMessage::createMethodCall(watcherService, watcherPath, watcherService,
                                       QStringLiteral("RegisterStatusNotifierItem"));
    registration << item;
    // From the item's own connection, as Qt registers it: watchers that go by the caller see the same.
    QDBusConnection from(item);
    if (!from.isConnected())
        from = bus;
    // Whether it took, the next look tells.
    auto* watcher = new QDBusPendingCallWatcher(from.asyncCall(registration), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, watcher, &QObject::deleteLater);
}
