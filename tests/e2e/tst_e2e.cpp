// End-to-end runs of the real korvo-tuio against the driver stand-in: on a private Xvfb desktop with a
// trayer panel as the system tray, or headless. Each test starts its own helper in a private driver home,
// the program on a free UDP port, and ends everything by pid. Every wait has a limit.
#include "DesktopSession.h"
#include "OscTestSupport.h"
#include "StandInDriver.h"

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
#include <memory>

namespace {

const QString programPath = QStringLiteral(KORVO_TUIO_PATH);
const QString menuReferencePath = QStringLiteral(MENU_REFERENCE_PATH);
const QString iconPath = QStringLiteral(ICON_PATH);

// The program under test, its log (stdout and stderr together) collected as it runs.
class ProgramRun
{
public:
    void start(const QProcessEnvironment& env, const QStringList& args)
    {
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(programPath, args);
    }
    ~ProgramRun() { endProcess(process); }

    bool waitForLog(const QString& pattern, int timeoutMs)
    {
        const QRegularExpression re(pattern);
        const QDeadlineTimer deadline(timeoutMs);
        while (true) {
            log += process.readAll();
            if (re.match(QString::fromUtf8(log)).hasMatch())
                return true;
            if (deadline.hasExpired() || process.state() == QProcess::NotRunning)
                return false;
            process.waitForReadyRead(100);
        }
    }
    int count(const QString& pattern)
    {
        log += process.readAll();
        return static_cast<int>(QString::fromUtf8(log).count(QRegularExpression(pattern)));
    }
    // The exit code after a normal exit within timeoutMs; -1 otherwise.
    int waitForExit(int timeoutMs)
    {
        process.waitForFinished(timeoutMs);
        log += process.readAll();
        if (process.state() != QProcess::NotRunning || process.exitStatus() != QProcess::NormalExit)
            return -1;
        return process.exitCode();
    }
    qint64 pid() const { return process.processId(); }
    QString text() const { return QString::fromUtf8(log); }

    QProcess process;
    QByteArray log;
};

// Collects cursor bundles until one satisfies pred or timeoutMs passes.
template <typename Pred> bool waitForCursorBundle(osctest::UdpReceiver& receiver, int timeoutMs, Pred pred)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        auto bundle = receiver.receiveBundle(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
        if (bundle && osctest::isProfile(*bundle, osctest::cursorProfile) && pred(*bundle))
            return true;
    }
    return false;
}

bool aliveHas(const osctest::OscBundle& bundle, bool wantAny)
{
    const auto ids = osctest::aliveIds(bundle);
    return ids && (ids->empty() != wantAny);
}

// A touch on display 1 arrives as add (alive + set), move (set at the new place) and remove (alive empty).
void checkTouchFlows(StandInDriver& driver, osctest::UdpReceiver& receiver)
{
    receiver.drain(50);
    QVERIFY(driver.control({QStringLiteral("down"), QStringLiteral("1"), QStringLiteral("0"),
                            QStringLiteral("16384"), QStringLiteral("16384")}));
    QVERIFY2(waitForCursorBundle(receiver, 5000,
                                 [](const osctest::OscBundle& b) {
                                     const auto sets = osctest::setMessages(b);
                                     return aliveHas(b, true) && !sets.empty() &&
                                            qAbs(sets[0].x - 0.25f) < 0.01f &&
                                            qAbs(sets[0].y - 0.25f) < 0.01f;
                                 }),
             "no cursor appeared at (0.25, 0.25)");
    QVERIFY(driver.control({QStringLiteral("move"), QStringLiteral("1"), QStringLiteral("0"),
                            QStringLiteral("49152"), QStringLiteral("32768")}));
    QVERIFY2(waitForCursorBundle(receiver, 5000,
                                 [](const osctest::OscBundle& b) {
                                     const auto sets = osctest::setMessages(b);
                                     return aliveHas(b, true) && !sets.empty() &&
                                            qAbs(sets[0].x - 0.75f) < 0.01f && qAbs(sets[0].y - 0.5f) < 0.01f;
                                 }),
             "the cursor did not move to (0.75, 0.5)");
    QVERIFY(driver.control({QStringLiteral("up"), QStringLiteral("1"), QStringLiteral("0")}));
    QVERIFY2(
        waitForCursorBundle(receiver, 5000, [](const osctest::OscBundle& b) { return aliveHas(b, false); }),
        "the cursor was not removed");
}

QProcessEnvironment headlessEnvironment(const StandInDriver& driver, const QTemporaryDir& runtime)
{
    QProcessEnvironment env = driver.environment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    return env;
}

// The program on the offscreen platform, sending to a receiver of its own; started() once it runs.
struct HeadlessRun
{
    bool start(const StandInDriver& driver)
    {
        program.start(headlessEnvironment(driver, runtime),
                      {QStringLiteral("-p"), QString::number(receiver.port())});
        return program.waitForLog(QStringLiteral("Running\\.\\.\\."), 20000);
    }

    osctest::UdpReceiver receiver;
    QTemporaryDir runtime;
    ProgramRun program;
};

} // namespace

// Ends the program with SIGTERM and expects it to exit with that number.
#define TERMINATE(program)                                                                                   \
    do {                                                                                                     \
        QCOMPARE(::kill(static_cast<pid_t>((program).pid()), SIGTERM), 0);                                   \
        EXPECT_EXIT(program, 20000, SIGTERM);                                                                \
    } while (false)

// The program's exit code, with its log when it is not the expected one.
#define EXPECT_EXIT(program, timeoutMs, expected)                                                            \
    do {                                                                                                     \
        const int code = (program).waitForExit(timeoutMs);                                                   \
        QVERIFY2(code == (expected),                                                                         \
                 qPrintable(QStringLiteral("exit code %1, log:\n").arg(code) + (program).text()));           \
    } while (false)

class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        const QStringList missing = missingDesktopTools();
        if (!missing.isEmpty())
            QSKIP(qPrintable(QStringLiteral("desktop tools missing: ") + missing.join(QLatin1Char(' '))));
    }

    // The icon docks in the tray, a click shows the menu with its lines, Quit ends the program orderly.
    void trayIconMenuAndQuit()
    {
        DesktopSession desktop;
        QString error;
        QVERIFY2(desktop.start(true, &error), qPrintable(error));
        StandInDriver driver;
        QVERIFY(driver.start());
        osctest::UdpReceiver receiver;
        QVERIFY(receiver.isOpen());

        ProgramRun program;
        // Mouse emulation off while running, so that its return to on at exit is seen.
        program.start(driver.environment(desktop.environment()),
                      {QStringLiteral("-p"), QString::number(receiver.port()), QStringLiteral("-m"),
                       QStringLiteral("0")});
        QVERIFY2(program.waitForLog(QStringLiteral("Running\\.\\.\\."), 20000), qPrintable(program.text()));

        // The docked icon: a window of the program inside the 40-pixel panel.
        const QRect dock = desktop.waitForWindow(QStringLiteral("korvo-tuio"), 0, 10, 20000);
        QVERIFY2(!dock.isEmpty(), "the tray icon did not dock");
        QVERIFY(dock.height() <= 40);
        const int side = qMin(dock.width(), dock.height());
        const QImage icon = QImage(iconPath).convertToFormat(QImage::Format_RGB32);
        const QImage expected = icon.scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        const QImage mirrored = expected.mirrored(true, false);
        QImage shot;
        int real = 0;
        // The icon is painted shortly after the window maps.
        const QDeadlineTimer painted(10000);
        do {
            shot = desktop.screenshot();
            QVERIFY(!shot.isNull());
            real = bestMatch(shot, expected, dock, 24);
        } while (real > side * side / 20 && !painted.hasExpired() && (QThread::msleep(200), true));
        const int other = bestMatch(shot, mirrored, dock, 24);
        qInfo("icon %dx%d in a %dx%d dock: %d pixels differ from our icon, %d from its mirror image", side,
              side, dock.width(), dock.height(), real, other);
        if (real > side * side / 20) {
            shot.save(QDir::temp().filePath(QStringLiteral("korvo-e2e-tray.png")));
            QFAIL("the docked icon does not show our icon (screenshot in korvo-e2e-tray.png in the temporary "
                  "folder)");
        }
        QVERIFY(other > 4 * real + side);

        QCOMPARE(driver.mouseEmulation(), 0);

        // A left click pops the menu up at the mouse.
        QVERIFY(desktop.click(dock.center()));
        const QRect menu =
            desktop.waitForWindow(QStringLiteral("korvo-tuio"), dock.bottom() - 30, 480, 10000);
        QVERIFY2(!menu.isEmpty() && menu.height() > 60, "the menu did not appear");
        QTemporaryDir work;
        const QString status = QStringLiteral("TUIO Server running on 127.0.0.1:%1").arg(receiver.port());
        const auto render = [&](const QString& name, const QString& statusLine) {
            const QString path = work.filePath(name);
            if (!runTool(menuReferencePath, {path, statusLine}, desktop.environment(), 20000))
                return QImage();
            return QImage(path).convertToFormat(QImage::Format_RGB32);
        };
        const QImage reference = render(QStringLiteral("menu.png"), status);
        const QImage wrongStatus =
            render(QStringLiteral("other.png"), QStringLiteral("TUIO server not running"));
        QVERIFY(!reference.isNull() && !wrongStatus.isNull());
        QCOMPARE(menu.size(), reference.size());
        shot = desktop.screenshot();
        const int menuDiff = differingPixels(shot, reference, menu.topLeft(), 8);
        const int wrongDiff = differingPixels(shot, wrongStatus, menu.topLeft(), 8);
        qInfo("menu %dx%d at (%d,%d): %d pixels differ from the expected menu, %d from one with another "
              "status line",
              menu.width(), menu.height(), menu.x(), menu.y(), menuDiff, wrongDiff);
        QVERIFY2(menuDiff <= menu.width() * menu.height() / 200, "the menu does not look as expected");
        QVERIFY(wrongDiff > menuDiff + 100);

        // Quit is the last line of the menu.
        QVERIFY(desktop.click(QPoint(menu.left() + 40, menu.bottom() - 10)));
        EXPECT_EXIT(program, 20000, 0);
        QVERIFY(program.text().contains(QStringLiteral("Exiting...")));
        QCOMPARE(driver.mouseEmulation(), 1);
    }

    void terminationSignal_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }

    // A termination signal ends the program through the orderly shutdown; the exit code is its number.
    void terminationSignal()
    {
        QFETCH(int, signalNumber);
        DesktopSession desktop;
        QString error;
        QVERIFY2(desktop.start(true, &error), qPrintable(error));
        StandInDriver driver;
        QVERIFY(driver.start());
        osctest::UdpReceiver receiver;
        ProgramRun program;
        program.start(driver.environment(desktop.environment()),
                      {QStringLiteral("-p"), QString::number(receiver.port()), QStringLiteral("-m"),
                       QStringLiteral("0")});
        QVERIFY2(program.waitForLog(QStringLiteral("Running\\.\\.\\."), 20000), qPrintable(program.text()));
        QCOMPARE(::kill(static_cast<pid_t>(program.pid()), signalNumber), 0);
        EXPECT_EXIT(program, 20000, signalNumber);
        const QString log = program.text();
        const QRegularExpression signalLine(
            QStringLiteral("Received signal +%1 *\\.\\.\\. exiting\\.\\.\\.").arg(signalNumber));
        QVERIFY2(signalLine.match(log).hasMatch(), qPrintable(log));
        QVERIFY(log.indexOf(QStringLiteral("Exiting...")) > signalLine.match(log).capturedStart());
        QCOMPARE(driver.mouseEmulation(), 1);
    }

    // Without the driver the fatal box appears; closing it ends the program with 0.
    void driverNotRunning()
    {
        DesktopSession desktop;
        QString error;
        QVERIFY2(desktop.start(false, &error), qPrintable(error));
        StandInDriver driver; // its home, but no helper
        osctest::UdpReceiver receiver;
        ProgramRun program;
        program.start(driver.environment(desktop.environment()),
                      {QStringLiteral("-p"), QString::number(receiver.port())});
        QVERIFY2(
            program.waitForLog(QStringLiteral("Failed to connect to the Korvo! exiting\\.\\.\\."), 20000),
            qPrintable(program.text()));
        const QRect box = desktop.waitForWindow(QStringLiteral("Korvo-TUIO-Server"), 0, 480, 20000);
        QVERIFY2(!box.isEmpty(), "the fatal box did not appear");
        EXPECT_EXIT(program, 500, -1); // still waiting for the user
        // The box has the keyboard focus on its OK button.
        QVERIFY(desktop.click(box.center()));
        QVERIFY(desktop.key(QStringLiteral("Return")));
        EXPECT_EXIT(program, 20000, 0);
        QVERIFY(!program.text().contains(QStringLiteral("Running...")));
    }

    // Our helper restarted while another home's helper holds a lower pid: noticed and reconnected, touches
    // flow again.
    void helperRestart()
    {
        DesktopSession desktop;
        QString error;
        QVERIFY2(desktop.start(true, &error), qPrintable(error));
        OtherHomeHelper other;
        QVERIFY(other.start());
        StandInDriver driver;
        QVERIFY(driver.start());
        QVERIFY(other.pid() < driver.pid());
        osctest::UdpReceiver receiver;
        ProgramRun program;
        program.start(driver.environment(desktop.environment()),
                      {QStringLiteral("-p"), QString::number(receiver.port())});
        QVERIFY2(program.waitForLog(QStringLiteral("Running\\.\\.\\."), 20000), qPrintable(program.text()));
        checkTouchFlows(driver, receiver);
        driver.kill();
        QVERIFY(driver.start());
        QElapsedTimer sinceStart;
        sinceStart.start();
        const QString reconnected = QStringLiteral("Reconnected to the Korvo, znkorvowu pid %1").arg(driver.pid());
        QVERIFY2(program.waitForLog(reconnected, 20000), qPrintable(program.text()));
        qInfo("reconnection delay after a helper restart: %lld ms", sinceStart.elapsed());
        QCOMPARE(program.count(QStringLiteral("Lost the connection to the Korvo driver")), 1);
        QCOMPARE(program.count(QStringLiteral("Reconnected to the Korvo")), 1);
        checkTouchFlows(driver, receiver);
        TERMINATE(program);
    }

    // The helper dies with two fingers down: the next frame lists no cursor alive.
    void helperDeathReleasesCursors()
    {
        StandInDriver driver;
        QVERIFY(driver.start());
        HeadlessRun run;
        QVERIFY2(run.start(driver), qPrintable(run.program.text()));
        osctest::UdpReceiver& receiver = run.receiver;
        ProgramRun& program = run.program;
        for (const char* contact : {"0", "1"})
            QVERIFY(driver.control({QStringLiteral("down"), QStringLiteral("1"), QString::fromLatin1(contact),
                                    QStringLiteral("100"), QStringLiteral("100")}));
        QVERIFY(waitForCursorBundle(receiver, 5000, [](const osctest::OscBundle& b) {
            const auto ids = osctest::aliveIds(b);
            return ids && ids->size() == 2;
        }));
        driver.kill();
        // Keep-alives arrive every second: without the release they would list both cursors until the helper
        // came back.
        QVERIFY2(waitForCursorBundle(receiver, 5000, [](const osctest::OscBundle& b) { return aliveHas(b, false); }),
                 "cursors outlived the driver");
        QVERIFY(program.waitForLog(QStringLiteral("Lost the connection to the Korvo driver"), 5000));
        QVERIFY(driver.start());
        QVERIFY2(program.waitForLog(QStringLiteral("Reconnected to the Korvo"), 20000), qPrintable(program.text()));
        checkTouchFlows(driver, receiver);
        TERMINATE(program);
    }

    // Another home's helper stopping while our finger is down: the cursor stays and follows the finger.
    void otherHelperStopping()
    {
        OtherHomeHelper other;
        QVERIFY(other.start());
        StandInDriver driver;
        QVERIFY(driver.start());
        HeadlessRun run;
        QVERIFY2(run.start(driver), qPrintable(run.program.text()));
        osctest::UdpReceiver& receiver = run.receiver;
        ProgramRun& program = run.program;
        // Let the watchdog see both helpers first: wait until the program's own frames span two of its periods.
        std::uint64_t first = 0;
        QVERIFY(waitForCursorBundle(receiver, 20000, [&first](const osctest::OscBundle& b) {
            first = first ? first : b.timeTag;
            return osctest::ntpSecondsBetween(first, b.timeTag) > 4.5;
        }));
        QVERIFY(driver.control({QStringLiteral("down"), QStringLiteral("1"), QStringLiteral("0"),
                                QStringLiteral("100"), QStringLiteral("100")}));
        QVERIFY(waitForCursorBundle(receiver, 5000, [](const osctest::OscBundle& b) { return aliveHas(b, true); }));
        QVERIFY(other.stop());
        // Over two watchdog periods every frame still lists the cursor.
        bool emptied = false;
        waitForCursorBundle(receiver, 5000, [&](const osctest::OscBundle& b) {
            emptied = emptied || aliveHas(b, false);
            return false;
        });
        QVERIFY2(!emptied, qPrintable(program.text()));
        QVERIFY(driver.control({QStringLiteral("move"), QStringLiteral("1"), QStringLiteral("0"),
                                QStringLiteral("65535"), QStringLiteral("0")}));
        QVERIFY(waitForCursorBundle(receiver, 5000, [](const osctest::OscBundle& b) {
            const auto sets = osctest::setMessages(b);
            return aliveHas(b, true) && !sets.empty() && sets[0].x > 0.99f;
        }));
        QCOMPARE(program.count(QStringLiteral("Reconnected|pid changed|Lost the connection")), 0);
        QVERIFY(driver.control({QStringLiteral("up"), QStringLiteral("1"), QStringLiteral("0")}));
        TERMINATE(program);
    }

    // The helper restarts while the program is still starting: the dead first connection is noticed.
    void helperRestartAtStart()
    {
        StandInDriver driver;
        QVERIFY(driver.start());
        HeadlessRun run;
        QVERIFY2(run.start(driver), qPrintable(run.program.text()));
        osctest::UdpReceiver& receiver = run.receiver;
        ProgramRun& program = run.program;
        driver.kill();
        QVERIFY(driver.start());
        QVERIFY2(program.waitForLog(QStringLiteral("Reconnected to the Korvo, znkorvowu pid %1").arg(driver.pid()),
                                    20000),
                 qPrintable(program.text()));
        checkTouchFlows(driver, receiver);
        TERMINATE(program);
    }

    // The program stopped while touches pour in: the helper drops it after 5 s of no progress; once
    // continued it notices, reconnects, and touches flow.
    void programStoppedWhileTouching()
    {
        StandInDriver driver;
        QVERIFY(driver.start());
        HeadlessRun run;
        QVERIFY2(run.start(driver), qPrintable(run.program.text()));
        osctest::UdpReceiver& receiver = run.receiver;
        ProgramRun& program = run.program;
        QByteArray status;
        QVERIFY(driver.control({QStringLiteral("status")}, &status));
        QVERIFY2(status.contains("clients=1\n"), status.constData());

        const QString script = run.runtime.filePath(QStringLiteral("flood.txt"));
        {
            QFile out(script);
            QVERIFY(out.open(QIODevice::WriteOnly));
            for (int i = 0; i < 60000; ++i)
                out.write(QByteArray("0 move 1 9 ") + QByteArray::number(i % 65536) + " 5\n");
        }
        QCOMPARE(::kill(static_cast<pid_t>(program.pid()), SIGSTOP), 0);
        QVERIFY(driver.control({QStringLiteral("play"), script, QStringLiteral("--speed"), QStringLiteral("0")}));
        // Dropped once it took nothing for 5 s.
        QTRY_VERIFY_WITH_TIMEOUT(driver.control({QStringLiteral("status")}, &status) && status.contains("clients=0\n"),
                                 30000);
        QElapsedTimer sinceContinue;
        sinceContinue.start();
        QCOMPARE(::kill(static_cast<pid_t>(program.pid()), SIGCONT), 0);
        QVERIFY2(program.waitForLog(QStringLiteral("Reconnected to the Korvo"), 20000), qPrintable(program.text()));
        qInfo("reconnection delay after a dropped session: %lld ms", sinceContinue.elapsed());
        QCOMPARE(program.count(QStringLiteral("Lost the connection to the Korvo driver")), 1);
        checkTouchFlows(driver, receiver);
        TERMINATE(program);
    }

    // A listed program kept in front, another home's helper beside ours: mouse emulation goes off once and
    // stays off; the helper hears no other answer over 10 s.
    void steadyMouseEmulation()
    {
        const QStringList missing = missingDesktopTools({QStringLiteral("xclock"), QStringLiteral("xprop")});
        if (!missing.isEmpty())
            QSKIP(qPrintable(QStringLiteral("desktop tools missing: ") + missing.join(QLatin1Char(' '))));
        DesktopSession desktop;
        QString error;
        QVERIFY2(desktop.start(false, &error), qPrintable(error));
        OtherHomeHelper other;
        QVERIFY(other.start());
        StandInDriver driver;
        QVERIFY(driver.start());
        QProcess clock;
        clock.setProcessEnvironment(desktop.environment());
        clock.start(QStringLiteral("xclock"), QStringList());
        QStringList ids;
        QTRY_VERIFY_WITH_TIMEOUT(!(ids = desktop.windowIds(QStringLiteral("xclock"))).isEmpty(), 60000);
        QVERIFY(desktop.setActiveWindow(ids.first()));

        osctest::UdpReceiver receiver;
        ProgramRun program;
        program.start(driver.environment(desktop.environment()),
                      {QStringLiteral("-p"), QString::number(receiver.port()), QStringLiteral("-n"),
                       QStringLiteral("xclock")});
        QVERIFY2(program.waitForLog(QStringLiteral("Running\\.\\.\\."), 20000), qPrintable(program.text()));
        const QRegularExpression off(QStringLiteral("mouse emulation off\\n"));
        QTRY_VERIFY_WITH_TIMEOUT(driver.log().contains(off), 10000);
        const int seen = driver.log().size();
        QTest::qWait(10000); // the window of observation, covering five watchdog periods
        const QString later = driver.log().mid(seen);
        QVERIFY2(!later.contains(QStringLiteral("mouse emulation")), qPrintable(later));
        QByteArray status;
        QVERIFY(driver.control({QStringLiteral("status")}, &status));
        QVERIFY2(status.contains("mouse_emulation=0\n"), status.constData());
        TERMINATE(program);
        endProcess(clock);
    }

    // With no display at all the program says so, runs on, and forwards touches.
    void headlessTouches()
    {
        StandInDriver driver;
        QVERIFY(driver.start());
        osctest::UdpReceiver receiver;
        QTemporaryDir runtime;
        ProgramRun program;
        program.start(headlessEnvironment(driver, runtime),
                      {QStringLiteral("-p"), QString::number(receiver.port())});
        QVERIFY2(program.waitForLog(QStringLiteral("Running\\.\\.\\."), 20000), qPrintable(program.text()));
        QVERIFY(program.text().contains(QStringLiteral("headless")));
        checkTouchFlows(driver, receiver);
        QCOMPARE(::kill(static_cast<pid_t>(program.pid()), SIGINT), 0);
        EXPECT_EXIT(program, 20000, SIGINT);
        QVERIFY(program.text().contains(QStringLiteral("Exiting...")));
    }
};

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_e2e.moc"
