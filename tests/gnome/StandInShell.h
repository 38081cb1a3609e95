// A stand-in for GNOME Shell on a private session bus, for tests of the program's GNOME source without a
// compositor: clients on threads of their own (so that they answer while the program waits), each able to own
// org.gnome.Shell (with its ShellVersion) and our extension's org.korvo.TuioFocus.
#ifndef KORVO_TESTS_STANDINSHELL_H
#define KORVO_TESTS_STANDINSHELL_H

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QThread>
#include <QVariant>

#include <atomic>
#include <memory>

// Our extension's object as the shell would export it: answers GetFocus with what the test set.
class FakeFocus : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.korvo.TuioFocus")

public:
    std::atomic<int> calls{0};
    QVariant pid = 0;
    QDBusConnection* connection = nullptr;

public slots:
    // Answered by hand: the test chooses the reply's types.
    void GetFocus(const QDBusMessage& call)
    {
        ++calls;
        call.setDelayedReply(true);
        connection->send(call.createReply(QVariantList{pid, QStringLiteral("class"), QStringLiteral("app")}));
    }
};

// The shell's ShellVersion.
class FakeShell : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.Shell")
    Q_PROPERTY(QString ShellVersion MEMBER version)

public:
    QString version = QStringLiteral("43.9");
};

// A client of the bus on a thread of its own, so that it answers while the source waits for it.
class BusClient
{
public:
    BusClient(const QString& address, const QString& name) : name(name)
    {
        thread.start();
        connection = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, name));
        focus.connection = connection.get();
        focus.moveToThread(&thread);
        shell.moveToThread(&thread);
    }
    ~BusClient()
    {
        // The thread first: a call that arrives late (the source asks without waiting) must not find the
        // connection gone.
        thread.quit();
        thread.wait();
        connection.reset();
        QDBusConnection::disconnectFromBus(name);
    }
    bool own(const char* service)
    {
        if (QLatin1String(service) == QLatin1String("org.gnome.Shell"))
            connection->registerObject(QStringLiteral("/org/gnome/Shell"), &shell,
                                       QDBusConnection::ExportAllProperties);
        else
            connection->registerObject(QStringLiteral("/org/korvo/TuioFocus"), &focus,
                                       QDBusConnection::ExportAllSlots);
        return connection->registerService(QLatin1String(service));
    }
    void emitFocus(const QVariant& pid)
    {
        QDBusMessage signal =
            QDBusMessage::createSignal(QStringLiteral("/org/korvo/TuioFocus"),
                                       QStringLiteral("org.korvo.TuioFocus"), QStringLiteral("FocusChanged"));
        signal << pid << QStringLiteral("class") << QStringLiteral("app");
        connection->send(signal);
    }

    QThread thread;
    QString name;
    std::unique_ptr<QDBusConnection> connection;
    FakeFocus focus;
    FakeShell shell;
};

#endif
