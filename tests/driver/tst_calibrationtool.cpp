// The calibration tool end to end: znkorvocalib on a private X desktop, the helper on an emulated touch
// screen (umockdev) that reports every touch through a known skew, and the real program forwarding to a TUIO
// client that drops late frames as the common ones do. The tool's touches are injected with znkorvoctl on the
// screen's display (raw driver units, as the screen would report them); the check afterwards comes from the
// emulated screen itself, through the stored calibration.
#include "DesktopSession.h"
#include "OscTestSupport.h"
#include "TuioTestClient.h"
#include "driver_test_support.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <fstream>
#include <sys/stat.h>

namespace {

// The trailing slash belongs to the constant, because file names are appended to it directly.
const std::string kDir = TOUCHSCREENS_DIR "/";
// screen-b: x 0..16383, y 0..9599.
constexpr int kMaxX = 16383, kMaxY = 9599;

// Where the skewed screen reports a touch at screen position p (both normalised).
QPointF skew(QPointF p)
{
    // The centre (0.5, 0.5) is reported at (0.515, 0.485). Nothing is clamped: (0, 0) becomes
    // (0.04, -0.03), so a position very near an edge can leave the range 0 to 1.
    return {0.92 * p.x() + 0.03 * p.y() + 0.04, -0.02 * p.x() + 1.05 * p.y() - 0.03};
}

// Rounds to the nearest of the 65536 driver units: 0.515 gives 33751 and 0.485 gives 31784. A
// value outside 0 to 1 passes through, negative ones with their sign.
std::string units(double v)
{
    return std::to_string(std::lround(v * 65535));
}

} // namespace

// Qt Test calls init() before and cleanup() after each test function, and for a data-driven one
// around each row, so no helper or desktop is carried from one test to the next.
class TestCalibrationTool : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void keptCalibrationPutsTouchesUnderTheFinger();
    void escapeAndTheRevertTimeoutChangeNothing();
    void commandLineWithoutADesktop_data();
    void commandLineWithoutADesktop();

private:
    bool startTool(QProcess& tool, const QStringList& args = {});
    // The next line the tool prints that starts with prefix (its other lines are skipped).
    QString toolLine(QProcess& tool, const QString& prefix, int timeoutMs = 15000);
    // A failed check in here ends only this function: the test is marked as failed, but its caller
    // runs on.
    void touchAt(QPointF screen);
    // Touches the targets the tool shows until it shows its result; returns the result line.
    QString touchTargets(QProcess& tool, int count = 5);
    bool waitForStatus(const std::string& text, int timeoutMs = 15000);

    // Both pointers stay null in the command-line test, which must not touch them.
    std::unique_ptr<DesktopSession> desktop;
    std::unique_ptr<korvo_test::DriverFixture> driver;
    // Path of the named pipe that takes commands for the emulated screen. It lies in the driver
    // home, so it is set anew with each fixture.
    std::string control;
    // Unlike the two pointers above, it lives as long as the test object.
    QTemporaryDir state;
};

void TestCalibrationTool::init()
{
    // This name carries no row tag, so one comparison covers every data row. Those rows need no
    // desktop tools and so also run where the other tests are skipped.
    if (QTest::currentTestFunction() == QLatin1String("commandLineWithoutADesktop"))
        return;
    const QStringList missing = missingDesktopTools();
    if (!missing.isEmpty())
        QSKIP(qPrintable(QStringLiteral("desktop tools missing: ") + missing.join(QLatin1Char(' '))));
    desktop = std::make_unique<DesktopSession>();
    QString error;
    QVERIFY2(desktop->start(false, &error), qPrintable(error));
    driver = std::make_unique<korvo_test::DriverFixture>();
    QVERIFY(driver->ok());
    // The pipe has to exist before the helper is started, since the wrapper is handed its path.
    control = driver->home() + "mockinput.control";
    QCOMPARE(mkfifo(control.c_str(), 0600), 0);
    const std::vector<std::string> wrapper{MOCKINPUT_PATH,
                                           "--control",
                                           control,
                                           "--device",
                                           kDir + "screen-b.umockdev",
                                           "--ioctl",
                                           "/dev/input/event5=" + kDir + "screen-b.ioctl",
                                           "--"};
    QVERIFY2(driver->startHelperWith(wrapper, {}, 15000), driver->helperLog().c_str());
    // Display 2 is what the rest relies on: touches are sent to it, and "calibrated=2" and
    // "display=2" are looked for. Waiting for the reading state keeps a test from sending events
    // before the screen is open.
    QVERIFY(waitForStatus("input=/dev/input/event5 state=reading display=2"));
}

void TestCalibrationTool::cleanup()
{
    // Reverse order of init(): the helper goes before the desktop. Resetting a null pointer does
    // nothing, so this also suits a skipped or desktop-free test.
    driver.reset();
    desktop.reset();
}

// Asks for the status again every 50 ms until text occurs somewhere in it. Callers end text with a
// newline where the value must be complete. The time is checked between queries only, so a slow
// one can overrun the limit. The last output is printed on failure.
bool TestCalibrationTool::waitForStatus(const std::string& text, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    std::string out;
    while (timer.elapsed() < timeoutMs) {
        out = driver->ctl({"status"}).out;
        if (out.find(text) != std::string::npos)
            return true;
        QTest::qWait(50);
    }
    qWarning("status never showed \"%s\":\n%s", text.c_str(), out.c_str());
    return false;
}

bool TestCalibrationTool::startTool(QProcess& tool, const QStringList& args)
{
    tool.setProcessEnvironment(desktop->environment());
    // Errors go to the test's own stderr, which leaves only standard output for toolLine() to
    // parse.
    tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tool.start(QStringLiteral(ZNKORVOCALIB_PATH), args);
    return tool.waitForStarted(10000);
}

// Lines that do not match are consumed for good, so callers must ask in the order in which the
// tool prints. An empty string means that time ran out or the tool ended without such a line.
QString TestCalibrationTool::toolLine(QProcess& tool, const QString& prefix, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        while (tool.canReadLine()) {
            const QString line = QString::fromUtf8(tool.readLine()).trimmed();
            if (line.startsWith(prefix))
                return line;
        }
        // Tested only after the buffer is drained, so the last lines of a tool that has already
        // ended are still found, and a dead tool does not cost the whole timeout.
        if (tool.state() == QProcess::NotRunning && !tool.canReadLine())
            return {};
        // No event loop runs here; this call is what reads new output and notices the tool's end.
        tool.waitForReadyRead(100);
    }
    return {};
}

void TestCalibrationTool::touchAt(QPointF screen)
{
    const QPointF raw = skew(screen);
    QCOMPARE(driver->ctl({"down", "2", "0", units(raw.x()), units(raw.y())}).exitCode, 0);
    QCOMPARE(driver->ctl({"up", "2", "0"}).exitCode, 0);
}

// Each touch waits for its target line, so it cannot come before the cross it is meant for. Fields
// 2 and 3 of the line are the normalised position: "target 3 0.5 0.5" leads to a touch at raw
// (0.515, 0.485).
QString TestCalibrationTool::touchTargets(QProcess& tool, int count)
{
    for (int i = 0; i < count; ++i) {
        const QString line = toolLine(tool, QStringLiteral("target "));
        const QStringList parts = line.split(' ');
        if (parts.size() != 4) {
            qWarning("the tool showed no target %d: \"%s\"", i + 1, qPrintable(line));
            return {};
        }
        touchAt({parts[2].toDouble(), parts[3].toDouble()});
    }
    // The result follows the fifth target. With a smaller count there is none to wait for, and the
    // empty return is then no failure.
    return count == 5 ? toolLine(tool, QStringLiteral("result ")) : QString();
}

void TestCalibrationTool::keptCalibrationPutsTouchesUnderTheFinger()
{
    // Opened before the program starts, because the program is given this port.
    osctest::UdpReceiver receiver;
    QVERIFY(receiver.isOpen());
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The program needs no screen, and its state and runtime folders are temporary, so the user's
    // own are not used.
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("XDG_STATE_HOME", state.path());
    environment.insert("XDG_RUNTIME_DIR", state.path());
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(KORVO_TUIO_PATH), {"-p", QString::number(receiver.port())});
    QVERIFY(program.waitForStarted(10000));
    // Emulation must be seen on first; otherwise the wait for 0 further down could be met without
    // the tool having changed anything.
    QVERIFY(waitForStatus("mouse_emulation=1\n"));

    QProcess tool;
    // The display handle is the tool's own option, not the X server's.
    QVERIFY(startTool(tool, {"--display", "2"}));
    // The program sees the tool: forwarding pauses and mouse emulation goes off.
    QVERIFY(waitForStatus("calibration=on\n"));
    QVERIFY(waitForStatus("mouse_emulation=0\n"));
    const QString result = touchTargets(tool);
    QVERIFY2(result.startsWith("result display=2 "), qPrintable(result));
    tuiotest::Client client;
    // Reads for 300 ms so that frames already on their way are counted before the check that no
    // touch was added.
    client.pump(receiver, 300);
    QVERIFY2(client.count(tuiotest::Event::Added) == 0, client.describe().c_str()); // the tool's touches
    // Asked once, not waited for: emulation must still be off while the result is shown.
    QVERIFY(driver->ctl({"status"}).out.find("mouse_emulation=0\n") != std::string::npos);

    // Keep, touched where the skewed screen reports the button.
    const QRegularExpression keepAt(QStringLiteral("keep=([0-9.]+),([0-9.]+)"));
    const auto match = keepAt.match(result);
    QVERIFY(match.hasMatch());
    touchAt({match.captured(1).toDouble(), match.captured(2).toDouble()});
    QVERIFY(!toolLine(tool, QStringLiteral("kept display=2 matrix=")).isEmpty());
    QVERIFY(tool.waitForFinished(10000));
    QCOMPARE(tool.exitCode(), 0);
    QVERIFY(waitForStatus("calibration=off\n"));
    QVERIFY(waitForStatus("mouse_emulation=1\n"));
    QVERIFY(waitForStatus("calibrated=2 yes\n"));
    // Status shows what the helper uses; this shows that the calibration also reached the settings
    // file.
    const std::string ini = driver->readIni();
    QVERIFY2(ini.find("calibration matrix = \"") != std::string::npos, ini.c_str());

    // A finger on the screen at (0.3, 0.6), reported skewed, held a while (the position trembling by one
    // unit so that every frame reports it), arrives there.
    const QPointF target(0.3, 0.6), raw = skew(target);
    // These are the screen's own units, not the driver's 65535, because the events enter through
    // the emulated device. The raw point (0.334, 0.594) gives x = 5472 and y = 5702.
    const long x = std::lround(raw.x() * kMaxX), y = std::lround(raw.y() * kMaxY);
    const std::string events = driver->home() + "check.evemu";
    {
        // The inner block closes the file, so its content is complete before the emulator is told
        // to play it.
        std::ofstream out(events);
        out << "E: 0.000000 0003 002f 0\nE: 0.000000 0003 0039 1\n";
        // Thirty frames, 100 ms apart: frame 12 is stamped 1.200000 and frame 29 is stamped
        // 2.900000, just before the lift at 3.000000. x alternates between 5472 and 5473, far less
        // than the tolerance checked below.
        for (int frame = 0; frame < 30; ++frame) {
            char line[160];
            std::snprintf(line, sizeof line,
                          "E: %d.%06d 0003 0035 %ld\nE: %d.%06d 0003 0036 %ld\nE: %d.%06d 0000 0000 0\n",
                          frame / 10, frame % 10 * 100000, x + frame % 2, frame / 10, frame % 10 * 100000, y,
                          frame / 10, frame % 10 * 100000);
            out << line;
        }
        out << "E: 3.000000 0003 0039 -1\nE: 3.000000 0000 0000 0\n";
    }
    // Opening a pipe for writing waits until some process has it open for reading.
    std::FILE* f = std::fopen(control.c_str(), "w");
    QVERIFY(f != nullptr);
    std::fprintf(f, "events /dev/input/event5 %s\n", events.c_str());
    // The command is buffered until here, so a failed write shows up in this result.
    QCOMPARE(std::fclose(f), 0);
    QVERIFY2(client.pumpUntil(receiver,
                              [&](const tuiotest::Client& c) {
                                  // Uncorrected, the touch would arrive near (0.334, 0.594), which
                                  // is 0.034 off in x, so the 0.005 tolerance fails without the
                                  // calibration.
                                  for (const auto& [id, cursor] : c.cursors())
                                      if (std::fabs(cursor.x - target.x()) <= 0.005 &&
                                          std::fabs(cursor.y - target.y()) <= 0.005)
                                          return true;
                                  return false;
                              }),
             client.describe().c_str());
    program.terminate();
    QVERIFY(program.waitForFinished(10000));
}

// Leaves the tool in two ways, by Escape between targets and by letting the result time out. Both
// must exit with 1, where a kept calibration exits with 0, and leave the settings file identical
// byte for byte.
void TestCalibrationTool::escapeAndTheRevertTimeoutChangeNothing()
{
    const std::string before = driver->readIni();
    {
        QProcess tool;
        QVERIFY(startTool(tool));
        QVERIFY(waitForStatus("calibration=on\n"));
        touchTargets(tool, 2);
        // Seeing the third target proves that both touches were taken and that Escape arrives in
        // the middle of the sequence.
        QVERIFY(!toolLine(tool, QStringLiteral("target 3")).isEmpty());
        QVERIFY(desktop->key(QStringLiteral("Escape")));
        QVERIFY(!toolLine(tool, QStringLiteral("cancelled")).isEmpty());
        QVERIFY(tool.waitForFinished(10000));
        QCOMPARE(tool.exitCode(), 1);
        QVERIFY(waitForStatus("calibration=off\n"));
    }
    QCOMPARE(driver->readIni(), before);
    {
        QProcess tool;
        // Shortens the wait at the result to two seconds; nobody touches the keep button, so the
        // tool has to revert.
        QVERIFY(startTool(tool, {"--result-seconds", "2"}));
        QVERIFY(waitForStatus("calibration=on\n"));
        QVERIFY(!touchTargets(tool).isEmpty());
        QVERIFY(!toolLine(tool, QStringLiteral("reverted")).isEmpty());
        QVERIFY(tool.waitForFinished(10000));
        QCOMPARE(tool.exitCode(), 1);
    }
    QCOMPARE(driver->readIni(), before);
    // The file alone would not show a calibration still active in the helper, so its status is
    // checked too.
    QVERIFY(waitForStatus("calibrated=2 no\n"));
}

void TestCalibrationTool::commandLineWithoutADesktop_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("platform"); // QT_QPA_PLATFORM, unset when empty
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    // The expected texts are beginnings only: the usage goes on after this line, and the Wayland
    // message ends in a path that differs from run to run.
    const QString usage = QStringLiteral("Usage: znkorvocalib [--home FOLDER]");
    const QString cannot = QStringLiteral("znkorvocalib: cannot show the crosses: ");
    QTest::newRow("help") << QStringList{"--help"} << "" << 0 << usage << "";
    QTest::newRow("help after options") << QStringList{"--display", "2", "-h"} << "" << 0 << usage << "";
    QTest::newRow("version") << QStringList{"--version"} << "" << 0 << "znkorvocalib " KORVO_VERSION "\n"
                             << "";
    // A bad option exits with 2, a missing desktop with 1.
    QTest::newRow("display out of range") << QStringList{"--display", "300"} << "" << 2 << ""
                                          << "znkorvocalib: --display takes a display handle, 1 to 255";
    QTest::newRow("no X server") << QStringList{"--display", "2"} << "" << 1 << ""
                                 << cannot + "no desktop: DISPLAY is not set";
    QTest::newRow("no Wayland compositor")
        << QStringList{} << "wayland" << 1 << "" << cannot + "no Wayland compositor answers at ";
}

// Usage, version and a bad option are answered without a desktop; without one the tool says so and ends.
void TestCalibrationTool::commandLineWithoutADesktop()
{
    QFETCH(QStringList, args);
    QFETCH(QString, platform);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    // An empty runtime folder, so the Wayland row finds no compositor there.
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Removed so that the desktop of whoever runs the test cannot be picked up.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(name);
    environment.insert("XDG_RUNTIME_DIR", runtime.path());
    if (!platform.isEmpty())
        environment.insert("QT_QPA_PLATFORM", platform);
    QProcess tool;
    tool.setProcessEnvironment(environment);
    tool.start(QStringLiteral(ZNKORVOCALIB_PATH), args);
    QVERIFY(tool.waitForFinished(30000));
    // Checked first, because the exit code means nothing after a crash.
    QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
    const QString stdOut = QString::fromLocal8Bit(tool.readAllStandardOutput());
    const QString stdErr = QString::fromLocal8Bit(tool.readAllStandardError());
    QVERIFY2(tool.exitCode() == exitCode, qPrintable(stdOut + stdErr));
    // An empty expectation demands empty output. It needs its own branch, since every string
    // starts with the empty one.
    QVERIFY2(out.isEmpty() ? stdOut.isEmpty() : stdOut.startsWith(out), qPrintable(stdOut));
    QVERIFY2(err.isEmpty() ? stdErr.isEmpty() : stdErr.startsWith(err), qPrintable(stdErr));
}

// The test itself runs without a GUI application and so needs no display; only the processes it
// starts use one.
QTEST_GUILESS_MAIN(TestCalibrationTool)
#include "tst_calibrationtool.moc"
