// The real korvo-tuio in a headless KWin (kwin_wayland --virtual) on a session bus of the test's own, with
// two native windows from weston's demo clients, against the driver stand-in. The test moves the focus with
// KWin scripts of its own. Every wait has a limit and every process is ended by its pid.
#include "ProgramRun.h"
#include "StandInDriver.h"
#include "linux/KWinScriptSource.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>

namespace {

const QString kwinService = QStringLiteral("org.kde.KWin");

// A headless KWin with its own runtime folder and home, on the given bus.
class KWinSession
{
public:
    ~KWinSession() { stop(); }

    // Ends KWin by its pid, gently first.
    void stop()
    {
        if (kwin.state() != QProcess::NotRunning) {
            kwin.terminate();
            if (!kwin.waitForFinished(10000))
                kwin.kill();
            kwin.waitForFinished(5000);
        }
        text += kwin.readAll();
    }

    // KWin ended and started again on the same bus, socket, runtime folder and home.
    bool restart(QString* error)
    {
        stop();
        return start(bus, busAddress, error);
    }

    // Starts KWin and waits until its scripting answers on the bus; false, with the reason, where it cannot.
    bool start(const QDBusConnection& connection, const QString& address, QString* error)
    {
        bus = connection;
        busAddress = address;
        const QString installed = executable.isEmpty()
                                      ? QStandardPaths::findExecutable(QStringLiteral("kwin_wayland"))
                                      : executable;
        if (installed.isEmpty()) {
            *error = QStringLiteral("kwin_wayland is not installed");
            return false;
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"})
            env.remove(QLatin1String(name));
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        kwin.setProcessEnvironment(env);
        kwin.setProcessChannelMode(QProcess::MergedChannels);
        const QStringList args{QStringLiteral("--virtual"),
                               QStringLiteral("--socket"),
                               socketName,
                               QStringLiteral("--no-lockscreen"),
                               QStringLiteral("--no-global-shortcuts"),
                               QStringLiteral("--no-kactivities")};
        kwin.start(installed, args);
        executable = installed;
        if (!kwin.waitForStarted(10000)) {
            // The installed binary carries a file capability, which a container may refuse to exec; a copy
            // has none. (KWin takes its own platform plugin only under the name kwin_wayland.)
            const QString copy = copies.filePath(QStringLiteral("kwin_wayland"));
            if (!QFile::copy(installed, copy) ||
                !QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
                *error = QStringLiteral("cannot copy kwin_wayland");
                return false;
            }
            kwin.start(copy, args);
            executable = copy;
            if (!kwin.waitForStarted(10000)) {
                *error = QStringLiteral("kwin_wayland does not start: ") + kwin.errorString();
                return false;
            }
        }
        const QDeadlineTimer deadline(30000);
        while (!scriptingAnswers()) {
            if (deadline.hasExpired() || kwin.state() != QProcess::Running) {
                *error = QStringLiteral("KWin's scripting did not answer; its log:\n") + log();
                return false;
            }
            kwin.waitForReadyRead(100);
        }
        return true;
    }

    // What a client of this session gets: its Wayland socket, runtime folder, home and bus; no X.
    QProcessEnvironment clientEnvironment() const
    {
        QProcessEnvironment env = kwin.processEnvironment();
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), socketName);
        return env;
    }

    QString log()
    {
        text += kwin.readAll();
        return QString::fromUtf8(text);
    }

    bool isScriptLoaded(const QString& pluginName) const
    {
        const QDBusReply<bool> reply =
            bus.call(QDBusMessage::createMethodCall(kwinService, QStringLiteral("/Scripting"),
                                                    QStringLiteral("org.kde.kwin.Scripting"),
                                                    QStringLiteral("isScriptLoaded"))
                         << pluginName,
                     QDBus::Block, 10000);
        return reply.isValid() && reply.value();
    }

    // Gives the focus to the window of pid; true once KWin says it is active.
    bool activate(qint64 pid)
    {
        const QDeadlineTimer deadline(20000);
        while (!deadline.hasExpired()) {
            const QString tag = QStringLiteral("korvo-test-%1").arg(++scripts);
            const QString script = QStringLiteral(R"(
var windows = workspace.windowList ? workspace.windowList() : workspace.clientList();
for (var i = 0; i < windows.length; ++i) {
    if (windows[i].pid === %1) {
        if (workspace.windowList)
            workspace.activeWindow = windows[i];
        else
            workspace.activeClient = windows[i];
    }
}
var active = workspace.windowList ? workspace.activeWindow : workspace.activeClient;
print("%2: active " + (active ? active.pid : 0));
)")
                                       .arg(pid)
                                       .arg(tag);
            if (!runScript(tag, script))
                return false;
            const QRegularExpression said(tag + QStringLiteral(": active (\\d+)"));
            QRegularExpressionMatch match;
            const QDeadlineTimer logged(5000);
            while (!(match = said.match(log())).hasMatch() && !logged.hasExpired())
                kwin.waitForReadyRead(100);
            if (match.captured(1).toLongLong() == pid)
                return true;
            // Not mapped yet: try again a little later.
            QThread::msleep(200);
        }
        return false;
    }

private:
    bool scriptingAnswers() const
    {
        return bus.interface()->isServiceRegistered(kwinService).value() &&
               bus.call(QDBusMessage::createMethodCall(kwinService, QStringLiteral("/Scripting"),
                                                       QStringLiteral("org.kde.kwin.Scripting"),
                                                       QStringLiteral("isScriptLoaded"))
                            << QStringLiteral("none"),
                        QDBus::Block, 2000)
                       .type() == QDBusMessage::ReplyMessage;
    }

    // Loads, runs (KWin 6 keeps the script object under /Scripting, KWin 5 at the root) and unloads a script.
    bool runScript(const QString& name, const QString& text)
    {
        QFile file(home.filePath(name + QStringLiteral(".js")));
        if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0)
            return false;
        file.close();
        const auto scripting = [this](const QString& method, const QVariantList& args) {
            QDBusMessage message = QDBusMessage::createMethodCall(
                kwinService, QStringLiteral("/Scripting"), QStringLiteral("org.kde.kwin.Scripting"), method);
            message.setArguments(args);
            return bus.call(message, QDBus::Block, 10000);
        };
        const QDBusReply<int> id = scripting(QStringLiteral("loadScript"), {file.fileName(), name});
        if (!id.isValid() || id.value() < 0)
            return false;
        bool ran = false;
        for (const QString& path :
             {QStringLiteral("/Scripting/Script%1").arg(id.value()), QStringLiteral("/%1").arg(id.value())}) {
            ran =
                bus.call(QDBusMessage::createMethodCall(
                             kwinService, path, QStringLiteral("org.kde.kwin.Script"), QStringLiteral("run")),
                         QDBus::Block, 10000)
                    .type() == QDBusMessage::ReplyMessage;
            if (ran)
                break;
        }
        scripting(QStringLiteral("unloadScript"), {name});
        return ran;
    }

    QTemporaryDir runtime;
    QTemporaryDir home;
    QTemporaryDir copies;
    const QString socketName = QStringLiteral("wayland-korvo-test");
    QDBusConnection bus{QString()};
    QString busAddress;
    // The binary that started (the installed one or its copy).
    QString executable;
    QProcess kwin;
    QByteArray text;
    int scripts = 0;
};

// A native window of the session, ended by its pid.
class Client
{
public:
    ~Client()
    {
        process.kill();
        process.waitForFinished(5000);
    }
    bool start(const QString& program, const QProcessEnvironment& env)
    {
        process.setProcessEnvironment(env);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start(program, QStringList());
        return process.waitForStarted(10000);
    }
    QProcess process;
};

// The unique name of the process's connection to bus; empty when it has none.
QString connectionOf(const QDBusConnection& bus, qint64 pid)
{
    const QStringList names = bus.interface()->registeredServiceNames().value();
    for (const QString& name : names) {
        if (name.startsWith(QLatin1Char(':')) && bus.interface()->servicePid(name).value() == uint(pid))
            return name;
    }
    return QString();
}

} // namespace

class TestKWin : public QObject
{
    Q_OBJECT

private slots:
    // The listed application's window in front switches mouse emulation off, the other's on again; the
    // script is gone from KWin and emulation on once the program has quit.
    void frontWindow()
    {
        for (const char* client : {"weston-simple-shm", "weston-flower"}) {
            if (QStandardPaths::findExecutable(QLatin1String(client)).isEmpty())
                QSKIP(qPrintable(
                    QStringLiteral("%1 is not installed (package weston)").arg(QLatin1String(client))));
        }
        PrivateSessionBus bus;
        QString error;
        if (!bus.start(&error))
            QSKIP(qPrintable(QStringLiteral("dbus-daemon cannot start here: ") + error));
        const QDBusConnection connection = bus.connect(QStringLiteral("test"));
        KWinSession kwin;
        if (!kwin.start(connection, bus.address, &error))
            QSKIP(qPrintable(QStringLiteral("KWin cannot start here: ") + error));
        StandInDriver driver;
        QVERIFY(driver.start());
        Client listed, other;
        QVERIFY(listed.start(QStringLiteral("weston-flower"), kwin.clientEnvironment()));
        QVERIFY(other.start(QStringLiteral("weston-simple-shm"), kwin.clientEnvironment()));

        ProgramRun program;
        QElapsedTimer sinceStart;
        sinceStart.start();
        program.start(driver.environment(kwin.clientEnvironment()),
                      {QStringLiteral("-n"), QStringLiteral("weston-flower")});
        QVERIFY2(program.waitForLog(QStringLiteral("Running\\.\\.\\."), 20000),
                 qPrintable(program.text()));
        qInfo("Running... %lld ms after the start", static_cast<long long>(sinceStart.elapsed()));
        QVERIFY2(
            program.waitForLog(QStringLiteral("The front window comes from a KWin script"), 20000),
            qPrintable(program.text() + QStringLiteral("\nKWin's log:\n") + kwin.log()));
        qInfo("%s",
              qPrintable(
                  program.match(QStringLiteral("KWin runs our front-window script.*"), 0).captured()));
        const QString pluginName =
            platform::kwinscript::pluginName(connectionOf(connection, program.process.processId()));
        QVERIFY2(kwin.isScriptLoaded(pluginName), qPrintable(pluginName));

        // Unlisted, listed, unlisted: each switch is seen.
        for (const auto& step :
             {std::make_pair(&other, 1), std::make_pair(&listed, 0), std::make_pair(&other, 1)}) {
            const qint64 pid = step.first->process.processId();
            QVERIFY2(
                kwin.activate(pid),
                qPrintable(QStringLiteral("KWin did not activate pid %1; its log:\n").arg(pid) + kwin.log()));
            QVERIFY2(driver.waitForMouseEmulation(step.second, 10000) == step.second,
                     qPrintable(QStringLiteral("pid %1 in front; log:\n").arg(pid) + program.text()));
        }
        QVERIFY(kwin.activate(listed.process.processId()));
        QCOMPARE(driver.waitForMouseEmulation(0, 10000), 0);
        // While the script was loading, the desktop was not taken for one where no source sees native
        // windows.
        QVERIFY2(!program.text().contains(QStringLiteral("No source of the front window sees native")),
                 qPrintable(program.text()));

        QCOMPARE(::kill(static_cast<pid_t>(program.process.processId()), SIGTERM), 0);
        QVERIFY(program.process.waitForFinished(20000));
        QVERIFY2(program.text().contains(QStringLiteral("Exiting...")), qPrintable(program.text()));
        QCOMPARE(program.process.exitCode(), SIGTERM);
        QCOMPARE(driver.mouseEmulation(), 1);
        QVERIFY2(!kwin.isScriptLoaded(pluginName), qPrintable(program.text()));
    }

    // KWin restarted ten times while the program runs (headless, so that it outlives each KWin): each new
    // KWin gets the script, and the listed application in front switches mouse emulation off again.
    void kwinRestarts()
    {
        for (const char* client : {"weston-simple-shm", "weston-flower"}) {
            if (QStandardPaths::findExecutable(QLatin1String(client)).isEmpty())
                QSKIP(qPrintable(
                    QStringLiteral("%1 is not installed (package weston)").arg(QLatin1String(client))));
        }
        PrivateSessionBus bus;
        QString error;
        if (!bus.start(&error))
            QSKIP(qPrintable(QStringLiteral("dbus-daemon cannot start here: ") + error));
        const QDBusConnection connection = bus.connect(QStringLiteral("test"));
        KWinSession kwin;
        if (!kwin.start(connection, bus.address, &error))
            QSKIP(qPrintable(QStringLiteral("KWin cannot start here: ") + error));
        StandInDriver driver;
        QVERIFY(driver.start());
        QProcessEnvironment headless = kwin.clientEnvironment();
        headless.remove(QStringLiteral("WAYLAND_DISPLAY"));
        ProgramRun program;
        program.start(driver.environment(headless), {QStringLiteral("-n"), QStringLiteral("weston-flower")});
        QVERIFY2(program.waitForLog(QStringLiteral("Running\\.\\.\\."), 20000), qPrintable(program.text()));
        const QString runs = QStringLiteral("KWin runs our front-window script");
        QVERIFY2(program.waitForLog(runs, 20000),
                 qPrintable(program.text() + QStringLiteral("\nKWin's log:\n") + kwin.log()));
        const QString pluginName =
            platform::kwinscript::pluginName(connectionOf(connection, program.process.processId()));

        const int restarts = 10;
        for (int restart = 0; restart <= restarts; ++restart) {
            if (restart > 0) {
                QElapsedTimer restarting;
                restarting.start();
                QVERIFY2(kwin.restart(&error), qPrintable(error));
                QVERIFY2(QTest::qWaitFor([&] { return program.count(runs) == restart + 1; }, 20000),
                         qPrintable(QStringLiteral("restart %1; log:\n").arg(restart) + program.text()));
                qInfo("restart %d: the script runs %lld ms after KWin was ended", restart,
                      static_cast<long long>(restarting.elapsed()));
            }
            QVERIFY2(kwin.isScriptLoaded(pluginName), qPrintable(program.text()));
            // The old KWin's windows went with it.
            Client listed, other;
            QVERIFY(listed.start(QStringLiteral("weston-flower"), kwin.clientEnvironment()));
            QVERIFY(other.start(QStringLiteral("weston-simple-shm"), kwin.clientEnvironment()));
            for (const auto& step : {std::make_pair(&listed, 0), std::make_pair(&other, 1)}) {
                const qint64 pid = step.first->process.processId();
                QVERIFY2(kwin.activate(pid), qPrintable(QStringLiteral("restart %1: KWin did not activate "
                                                                       "pid %2; its log:\n")
                                                            .arg(restart)
                                                            .arg(pid) +
                                                        kwin.log()));
                QVERIFY2(driver.waitForMouseEmulation(step.second, 10000) == step.second,
                         qPrintable(QStringLiteral("restart %1, pid %2 in front; log:\n").arg(restart).arg(pid) +
                                    program.text()));
            }
        }
        // Each restart's wait for KWin's scripting said once at most, and nothing refused.
        const int waits = program.count(QStringLiteral("KWin does not take our front-window script yet"));
        qInfo("%d of %d restarts: KWin took its name before it had /Scripting", waits, restarts);
        QVERIFY2(waits <= restarts, qPrintable(program.text()));
        QCOMPARE(program.count(QStringLiteral("KWin runs our front-window script now")), waits);
        QCOMPARE(program.count(QStringLiteral("KWin did not run our front-window script")), 0);
        QCOMPARE(::kill(static_cast<pid_t>(program.process.processId()), SIGTERM), 0);
        QVERIFY(program.process.waitForFinished(20000));
        QVERIFY2(!kwin.isScriptLoaded(pluginName), qPrintable(program.text()));
    }
};

QTEST_GUILESS_MAIN(TestKWin)
#include "tst_kwin.moc"
