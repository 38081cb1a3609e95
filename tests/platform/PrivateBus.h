// A session bus of the test's own: dbus-daemon on a socket in a private folder, ended by its pid, with the
// connections Qt keeps for it closed when it ends.
#ifndef KORVO_TESTS_PRIVATEBUS_H
#define KORVO_TESTS_PRIVATEBUS_H

#include <QByteArray>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class PrivateBus
{
public:
    ~PrivateBus()
    {
        for (const QString& name : names)
            QDBusConnection::disconnectFromBus(name);
        daemon.kill();
        daemon.waitForFinished(5000);
    }
    bool start()
    {
        daemon.start(QStringLiteral("dbus-daemon"),
                     {QStringLiteral("--session"), QStringLiteral("--nofork"),
                      QStringLiteral("--print-address=1"),
                      QStringLiteral("--address=unix:path=") + folder.filePath(QStringLiteral("bus"))});
        QByteArray out;
        const QDeadlineTimer deadline(20000);
        while (!out.contains('\n') && !deadline.hasExpired() && daemon.state() != QProcess::NotRunning) {
            daemon.waitForReadyRead(200);
            out += daemon.readAllStandardOutput();
        }
        address = QString::fromUtf8(out.trimmed());
        return !address.isEmpty();
    }
    // Ends the daemon, as the end of a login session does.
    void kill()
    {
        daemon.kill();
        daemon.waitForFinished(5000);
    }
    // A connection of its own (Qt keeps it under a name, which must not outlive this bus).
    QDBusConnection connect(const QString& name)
    {
        names << address + QLatin1Char('/') + name;
        return QDBusConnection::connectToBus(address, names.last());
    }

    QString address;

private:
    QStringList names;
    QTemporaryDir folder;
    QProcess daemon;
};

#endif
