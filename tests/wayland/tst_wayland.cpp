// End-to-end runs of the real korvo-tuio in a headless sway session (native Wayland windows from foot,
// XWayland windows from xterm), against the driver stand-in. Compositor, helper, program and znkorvoctl run
// as one unprivileged user: run as root, the test hands itself over to nobody (see main). Every wait has a
// limit and every process is ended by its pid.
#include "HangingSocket.h"
#include "OscTestSupport.h"
#include "ProgramRun.h"
#include "StandInDriver.h"
#include "SwaySession.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

// A client window of the session, ended by its pid.
class Client
{
public:
    ~Client()
    {
        process.kill();
        process.waitForFinished(5000);
    }
    bool start(const QString& program, const QProcessEnvironment& env, const QStringList& args = {})
    {
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start(program, args);
        return process.waitForStarted(10000);
    }
    QProcess process;
};

// The program's environment in the session: what sway gives its clients, less what the case leaves out.
QProcessEnvironment programEnvironment(const SwaySession& sway, const StandInDriver& driver,
                                       const QStringList& without)
{
    QProcessEnvironment env = driver.environment(sway.environment());
    for (const QString& name : without)
        env.remove(name);
    return env;
}

} // namespace

#define START_SWAY(sway, extraConfig)                                                                        \
    do {                                                                                                     \
        QString swayError;                                                                                   \
        if (!(sway).start((extraConfig), &swayError))                                                        \
            QSKIP(qPrintable(QStringLiteral("sway cannot start here: ") + swayError));                       \
    } while (false)

class TestWayland : public QObject
{
    Q_OBJECT

private slots:
    // The application of the focused window, native (foot) or XWayland (xterm), switches mouse emulation off
    // when listed and on again when not, through each source of the front window.
    void frontWindow_data()
    {
        QTest::addColumn<QStringList>("without"); // left out of the program's environment
        QTest::addColumn<QString>("listed");
        QTest::addColumn<QString>("source");
        // sway's IPC names XWayland windows' processes too: no DISPLAY needed.
        const QStringList viaIpc{QStringLiteral("DISPLAY")};
        // Without SWAYSOCK the foreign-toplevel protocol names native windows; the X server names XWayland
        // ones.
        const QStringList viaToplevels{QStringLiteral("SWAYSOCK")};
        QTest::newRow("sway IPC, native listed") << viaIpc << "foot"
                                                 << "sway's IPC";
        QTest::newRow("sway IPC, XWayland listed") << viaIpc << "xterm"
                                                   << "sway's IPC";
        QTest::newRow("foreign toplevel, native listed") << viaToplevels << "foot"
                                                         << "foreign-toplevel";
        QTest::newRow("foreign toplevel, XWayland listed") << viaToplevels << "xterm"
                                                           << "foreign-toplevel";
    }
    void frontWindow()
    {
        QFETCH(QStringList, without);
        QFETCH(QString, listed);
        QFETCH(QString, source);
        SwaySession sway;
        START_SWAY(sway, QString());
        StandInDriver driver;
        QVERIFY(driver.start());
        Client foot, xterm;
        // A command of their own, not the user's shell: a CI account's shell may end at once, and the
        // terminal with it.
        const QStringList stay{QStringLiteral("sleep"), QStringLiteral("infinity")};
        QVERIFY(foot.start(QStringLiteral("foot"), sway.environment(), stay));
        QVERIFY(xterm.start(QStringLiteral("xterm"), sway.environment(),
                            QStringList{QStringLiteral("-e")} + stay));
        QVERIFY2(sway.waitForView(QStringLiteral("foot"), QString(), 20000), "foot did not map");
        QVERIFY2(sway.waitForView(QString(), QStringLiteral("XTerm"), 20000), "xterm did not map");

        ProgramRun program;
        program.start(programEnvironment(sway, driver, without), {QStringLiteral("-n"), listed});
        QVERIFY2(program.waitForLog(QStringLiteral("The front window comes from .*") + source, 20000),
                 qPrintable(program.text()));
        const auto focus = [&](const QString& criteria) {
            return sway.message({criteria + QStringLiteral(" focus")});
        };
        const QString listedCriteria = listed == QLatin1String("foot") ? QStringLiteral("[app_id=\"foot\"]")
                                                                       : QStringLiteral("[class=\"XTerm\"]");
        const QString otherCriteria = listed == QLatin1String("foot") ? QStringLiteral("[class=\"XTerm\"]")
                                                                      : QStringLiteral("[app_id=\"foot\"]");
        // Unlisted, listed, unlisted again: each switch is seen.
        for (const auto& step : {std::make_pair(otherCriteria, 1), std::make_pair(listedCriteria, 0),
                                 std::make_pair(otherCriteria, 1)}) {
            QVERIFY(focus(step.first));
            QVERIFY2(driver.waitForMouseEmulation(step.second, 10000) == step.second,
                     qPrintable(step.first +
                                QStringLiteral(" in front, focused pid %1; log:\n").arg(sway.focusedPid()) +
                                program.text()));
        }
        QCOMPARE(::kill(static_cast<pid_t>(program.pid()), SIGTERM), 0);
        QCOMPARE(program.waitForExit(20000), SIGTERM);
    }

    // With WAYLAND_DISPLAY alone (no DISPLAY, QT_QPA_PLATFORM or XDG_SESSION_TYPE) the program starts: on the
    // compositor when it answers, headless when it does not.
    void startsWithoutX_data()
    {
        QTest::addColumn<bool>("compositor");
        QTest::newRow("compositor answers") << true;
        QTest::newRow("no compositor behind WAYLAND_DISPLAY") << false;
    }
    void startsWithoutX()
    {
        QFETCH(bool, compositor);
        SwaySession sway;
        QTemporaryDir runtime;
        StandInDriver driver;
        QVERIFY(driver.start());
        QProcessEnvironment env;
        if (compositor) {
            START_SWAY(sway, QString());
            env = programEnvironment(sway, driver, {QStringLiteral("DISPLAY"), QStringLiteral("SWAYSOCK")});
        } else {
            env = driver.environment();
            for (const char* name : {"DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE", "SWAYSOCK"})
                env.remove(QLatin1String(name));
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
            env.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-none"));
        }
        osctest::UdpReceiver receiver;
        ProgramRun program;
        program.start(env, {QStringLiteral("-p"), QString::number(receiver.port())});
        QVERIFY2(program.waitForLog(QStringLiteral("Running\\.\\.\\."), 20000), qPrintable(program.text()));
        QCOMPARE(program.text().contains(QStringLiteral("running headless")), !compositor);
        QCOMPARE(::kill(static_cast<pid_t>(program.pid()), SIGTERM), 0);
        const int code = program.waitForExit(20000);
        QVERIFY2(code == SIGTERM,
                 qPrintable(QStringLiteral("exit code %1, log:\n").arg(code) + program.text()));
    }

    // The compositor dies (a logout) while mouse emulation is off: the program runs its shutdown before it
    // goes, so emulation is back on and the client hears every touch end. Also right after the start, before
    // the program's event loop may have run.
    void compositorKilled_data()
    {
        QTest::addColumn<bool>("fingerDown");
        QTest::newRow("a finger down") << true;
        QTest::newRow("right after the start") << false;
    }
    void compositorKilled()
    {
        QFETCH(bool, fingerDown);
        SwaySession sway;
        START_SWAY(sway, QString());
        StandInDriver driver;
        QVERIFY(driver.start());
        osctest::UdpReceiver receiver;
        ProgramRun program;
        program.start(programEnvironment(sway, driver, {}),
                      {QStringLiteral("-p"), QString::number(receiver.port()), QStringLiteral("-m"),
                       QStringLiteral("0")});
        QVERIFY2(program.waitForLog(QStringLiteral("Running\\.\\.\\."), 20000), qPrintable(program.text()));
        if (fingerDown) {
            QCOMPARE(driver.waitForMouseEmulation(0, 10000), 0);
            QVERIFY(driver.control({QStringLiteral("down"), QStringLiteral("1"), QStringLiteral("0"),
                                    QStringLiteral("100"), QStringLiteral("100")}));
            QVERIFY(waitForCursorBundle(receiver, 5000, [](const osctest::OscBundle& b) {
                const auto ids = osctest::aliveIds(b);
                return ids && !ids->empty();
            }));
        }

        sway.kill();
        const int code = program.waitForExit(20000);
        QVERIFY2(code == 1, qPrintable(QStringLiteral("exit code %1, log:\n").arg(code) + program.text()));
        QVERIFY2(program.text().contains(QStringLiteral("Exiting...")), qPrintable(program.text()));
        QCOMPARE(driver.mouseEmulation(), 1);
        if (fingerDown) {
            QVERIFY2(waitForCursorBundle(receiver, 5000,
                                         [](const osctest::OscBundle& b) {
                                             const auto ids = osctest::aliveIds(b);
                                             return ids && ids->empty();
                                         }),
                     "no empty bundle after the compositor died");
        }
    }

    // A compositor or X server of the session that hangs cannot freeze the program: it starts, keeps asking
    // for the front window (the rule is set) and still ends on SIGTERM.
    void hangingServer_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<int>("mode");
        using M = HangingSocket::Mode;
        QTest::newRow("sway never accepts (backlog full)") << "sway" << int(M::BacklogFull);
        QTest::newRow("sway never answers") << "sway" << int(M::NeverAnswers);
        QTest::newRow("Hyprland answers without end") << "Hyprland" << int(M::EndlessReply);
        QTest::newRow("X server never answers") << "X" << int(M::NeverAnswers);
        QTest::newRow("Wayland compositor never accepts (backlog full)") << "Wayland" << int(M::BacklogFull);
    }
    void hangingServer()
    {
        QFETCH(QString, server);
        QFETCH(int, mode);
        QTemporaryDir runtime;
        StandInDriver driver;
        QVERIFY(driver.start());
        QProcessEnvironment env = driver.environment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK", "HYPRLAND_INSTANCE_SIGNATURE",
                                 "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"})
            env.remove(QLatin1String(name));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        std::unique_ptr<HangingSocket> socket;
        if (server == QLatin1String("X")) {
            QByteArray display;
            socket = HangingSocket::xServer(HangingSocket::Mode(mode), &display);
            QVERIFY2(socket, "no free X display number");
            env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
        } else if (server == QLatin1String("sway")) {
            const QString path = runtime.filePath(QStringLiteral("sway.sock"));
            socket = std::make_unique<HangingSocket>(path, HangingSocket::Mode(mode));
            env.insert(QStringLiteral("SWAYSOCK"), path);
        } else if (server == QLatin1String("Wayland")) {
            socket = std::make_unique<HangingSocket>(runtime.filePath(QStringLiteral("wayland-hang")),
                                                     HangingSocket::Mode(mode));
            env.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-hang"));
        } else {
            socket = std::make_unique<HangingSocket>(
                runtime.filePath(QStringLiteral("hypr/hang/.socket.sock")), HangingSocket::Mode(mode));
            env.insert(QStringLiteral("HYPRLAND_INSTANCE_SIGNATURE"), QStringLiteral("hang"));
        }
        QVERIFY(socket->ok());
        ProgramRun program;
        program.start(env, {QStringLiteral("-n"), QStringLiteral("foot")});
        QVERIFY2(program.waitForLog(QStringLiteral("Running\\.\\.\\."), 20000), qPrintable(program.text()));
        if (server == QLatin1String("X") || server == QLatin1String("Wayland"))
            QVERIFY2(program.text().contains(QStringLiteral(" within 2 s: not using it")),
                     qPrintable(program.text()));
        // A few of the once-a-second questions for the front window go to the hanging server.
        QTest::qWait(3000);
        QElapsedTimer sinceSignal;
        sinceSignal.start();
        QCOMPARE(::kill(static_cast<pid_t>(program.pid()), SIGTERM), 0);
        const int code = program.waitForExit(10000);
        qInfo("ended %lld ms after SIGTERM", static_cast<long long>(sinceSignal.elapsed()));
        QVERIFY2(code == SIGTERM,
                 qPrintable(QStringLiteral("exit code %1, log:\n").arg(code) + program.text()));
    }

    // swaybar started after the program: the icon registers with its StatusNotifierWatcher; a left click on
    // it pops no menu window up (the bar shows the exported menu).
    void trayAfterProgram()
    {
        SwaySession sway;
        // The bar is configured, but sway's own start of it does nothing: the test starts it later.
        START_SWAY(sway, QStringLiteral("bar {\n  id korvo-test\n  swaybar_command true\n}"));
        PrivateSessionBus bus;
        QString busError;
        QVERIFY2(bus.start(&busError), qPrintable(busError));
        QDBusConnection connection = bus.connection();
        QVERIFY(connection.isConnected());
        StandInDriver driver;
        QVERIFY(driver.start());
        QProcessEnvironment env = sway.environment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address);
        ProgramRun program;
        program.start(driver.environment(env), {});
        QVERIFY2(program.waitForLog(QStringLiteral("No system tray is available yet"), 20000),
                 qPrintable(program.text()));

        Client bar;
        QVERIFY(
            bar.start(QStringLiteral("swaybar"), env, {QStringLiteral("-b"), QStringLiteral("korvo-test")}));
        QString item;
        const QDeadlineTimer deadline(20000);
        while (item.isEmpty() && !deadline.hasExpired()) {
            QDBusInterface watcher(QStringLiteral("org.kde.StatusNotifierWatcher"),
                                   QStringLiteral("/StatusNotifierWatcher"),
                                   QStringLiteral("org.kde.StatusNotifierWatcher"), connection);
            for (const QString& registered :
                 watcher.property("RegisteredStatusNotifierItems").toStringList()) {
                const QString service = registered.left(registered.indexOf(QLatin1Char('/')));
                if (connection.interface()->servicePid(service).value() == uint(program.pid()))
                    item = service;
            }
            if (item.isEmpty())
                QThread::msleep(100);
        }
        QVERIFY2(!item.isEmpty(),
                 qPrintable(QStringLiteral("the icon did not register; log:\n") + program.text()));

        QDBusInterface icon(item, QStringLiteral("/StatusNotifierItem"),
                            QStringLiteral("org.kde.StatusNotifierItem"), connection);
        QVERIFY(icon.call(QStringLiteral("Activate"), 10, 10).type() == QDBusMessage::ReplyMessage);
        // The marker: a later start asks the program for its settings. Their window is then the program's
        // only one; a menu the click popped up would have mapped first.
        ProgramRun settings;
        settings.start(driver.environment(env), {QStringLiteral("--settings")});
        const int asked = settings.waitForExit(20000);
        QVERIFY2(asked == 0, qPrintable(QStringLiteral("exit code %1, log:\n").arg(asked) + settings.text()));
        QTRY_VERIFY2_WITH_TIMEOUT(sway.hasViewOf(program.pid()),
                                  qPrintable(QStringLiteral("no settings window; log:\n") + program.text()),
                                  20000);
        QCOMPARE(sway.viewNamesOf(program.pid()), QStringList{QStringLiteral("Korvo TUIO Settings")});
        QCOMPARE(::kill(static_cast<pid_t>(program.pid()), SIGTERM), 0);
        QCOMPARE(program.waitForExit(20000), SIGTERM);
    }
};

int main(int argc, char** argv)
{
    // sway refuses to run as root: as root, the test runs again as nobody; without setpriv the cases skip.
    int exitCode = 0;
    if (runAsUnprivilegedUser(argc, argv,
                              {QStringLiteral(KORVO_TUIO_PATH), QStringLiteral(ZNAPI_PATH),
                               QString::fromStdString(korvo_test::DriverFixture::helperPath()),
                               QString::fromStdString(korvo_test::DriverFixture::ctlPath())},
                              &exitCode))
        return exitCode;
    QCoreApplication app(argc, argv);
    TestWayland test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_wayland.moc"
