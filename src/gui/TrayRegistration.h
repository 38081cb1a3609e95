// Keeps the tray icon listed by the session's StatusNotifierWatcher. Qt registers the icon's item when it is
// shown and again whenever a watcher appears, but a watcher that forgets the item while it keeps running
// (GNOME's AppIndicator extension does now and then) would leave the program without an icon for good.
#ifndef KORVO_TRAYREGISTRATION_H
#define KORVO_TRAYREGISTRATION_H

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

class TrayRegistration : public QObject
{
    Q_OBJECT
public:
    // Follows the watcher on bus for the item this process's tray icon registered (Qt names it
    // org.kde.StatusNotifierItem-<pid>-<n>); call once the icon is shown.
    TrayRegistration(const QDBusConnection& bus, QObject* parent);

private slots:
    // The watcher's word that items came or went: the list is looked at shortly.
    void itemsChanged();

private:
    // Looks at the list after delayMs, and checks more times while the item is new there.
    void settle(int delayMs);
    void check();
    void listed(bool isListed);
    void registerAgain();
    // Sends message and hands its reply to done on this thread.
    void call(const QDBusMessage& message, std::function<void(const QDBusMessage&)> done);

    QDBusConnection bus;
    QTimer timer;
    // Our item's well-known name and its connection's unique name, as the watcher may list either.
    QString item;
    QString itemOwner;
    int checksLeft = 0;
    int delayMs = 0;
    int refusals = 0;
    bool checking = false;
    bool checkAgain = false;
    bool dropLogged = false;
};

#endif
