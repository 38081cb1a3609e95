// The whole road of a touch with real processes: the driver stand-in's helper and control tool, the API
// library, the program's core with its frame worker, and a loopback receiver decoding the TUIO traffic.
#include "DriverSessionProbe.h"
#include "OscTestSupport.h"
#include "FrameWorkerThread.h"
#include "TUIONumbering.h"
#include "ZnReceiver.h"
#include "driver_test_support.h"
#include "prefs.h"

#include "../tuio/StderrCapture.h"

#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <functional>
#include <utility>
#include <memory>
#include <sstream>

using osctest::OscBundle;

namespace {

// Waits (bounded) for a cursor bundle that satisfies accept; other bundles are skipped.
bool waitForCursorBundle(osctest::UdpReceiver& receiver, const std::function<bool(const OscBundle&)>& accept,
                         int timeoutMs = 5000)
{
    return osctest::waitForCursorBundle(receiver, timeoutMs, accept);
}

// A bundle without an alive list fails for every count, so a count of 0 means that a list was
// there and was empty.
bool aliveCount(const OscBundle& bundle, std::size_t count)
{
    const auto ids = osctest::aliveIds(bundle);
    return ids && ids->size() == count;
}

// x and y are raw driver coordinates, 0 to 65535, scaled to 0 to 1: 13107 becomes 0.2. The floats
// are compared exactly, so the quotient is formed as a double and then narrowed; another order of
// rounding could miss by the last bit.
bool hasSetAt(const OscBundle& bundle, int x, int y)
{
    for (const auto& set : osctest::setMessages(bundle)) {
        if (set.x == float(x / 65535.0) && set.y == float(y / 65535.0)) {
            return true;
        }
    }
    return false;
}

// Asks the driver itself through its control tool, so the answer is what reached the driver and
// not what the session believes. Without a line for key the result is "?", which equals neither
// "0" nor "1".
std::string statusValue(const korvo_test::DriverFixture& driver, const std::string& key)
{
    std::istringstream lines(driver.ctl({"status"}).out);
    std::string line;
    while (std::getline(lines, line)) {
        // The "=" belongs to the match, so a longer key that merely starts with key is not taken
        // for it.
        if (line.rfind(key + "=", 0) == 0) {
            return line.substr(key.size() + 1);
        }
    }
    return "?";
}

bool writeFile(const std::string& path, const std::string& content)
{
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fputs(content.c_str(), file) >= 0;
    // fclose stands first so that the file is closed even after a failed write. Its result counts
    // too, since buffered text may reach the disk only here.
    return std::fclose(file) == 0 && written;
}

// Turns success into an empty string; comparing with that makes a failing test print the tool's
// error text instead of a bare false.
std::string ok(const korvo_test::CommandResult& result)
{
    return result.exitCode == 0 ? std::string() : "znkorvoctl failed: " + result.err;
}

} // namespace

// Every test gets a driver, a receiver and a session of its own from init, while the wake and the
// numbering are shared by all of them. A test picks its stage itself: connectProgram for the link
// and the servers, then startWorker if frames are to be sent by the worker as well.
class TestPipeline : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void dragBecomesAddMovesAndRemove();
    void displaysWithOwnDestinations();
    void driverRateSendsOneBundlePerChange();
    void fixedRateSendsAtMostOneBundlePerTick();
    void helperKilledDuringATouchLeavesNoStuckCursor();
    void rotationChangeIsNoticedAndApplied();
    void mouseEmulationRule_data();
    void mouseEmulationRule();
    void calibrationSuspendsForwarding();
    void missingSettingsFileFallsBack();
    void concurrentTrafficRestartsAndStatus();

private:
    void connectProgram();
    void startWorker();
    void stopWorker();

    QTemporaryDir state;
    std::unique_ptr<korvo_test::DriverFixture> driver;
    std::unique_ptr<osctest::UdpReceiver> receiver;
    FrameWake frameWake;
    TUIONumbering numbering;
    std::unique_ptr<DriverSession> session;
    // Keeps a reference to frameWake, which therefore has to be declared above it. The session is
    // given the same wake.
    FrameWorkerThread workerThread{frameWake};
};

void TestPipeline::initTestCase()
{
    // The numbering's state file of this test, never the user's.
    QVERIFY(state.isValid());
    ::setenv("XDG_STATE_HOME", state.path().toUtf8().constData(), 1);
}

void TestPipeline::init()
{
    driver = std::make_unique<korvo_test::DriverFixture>();
    QVERIFY(driver->ok());
    receiver = std::make_unique<osctest::UdpReceiver>();
    QVERIFY(receiver->isOpen());
    QVERIFY(driver->startHelper());
    // The receiver's own port goes into the settings before connectProgram reads them, so the
    // servers send to this test's receiver.
    prefSetSetting("tuio port", int(receiver->port()), ZnPrefDWORD, 0);
    // A fresh session: nothing of an earlier test is left.
    session = std::make_unique<DriverSession>(numbering, frameWake);
}

void TestPipeline::cleanup()
{
    // The worker goes first because its callbacks use the session by reference. The session
    // follows once its link and servers are shut down, and the receiver and the driver go last.
    stopWorker();
    ZnTerminateKorvo(*session, true);
    ZnTerminateTUIOServer(*session);
    session.reset();
    receiver.reset();
    driver.reset();
}

void TestPipeline::connectProgram()
{
    // Link, settings, servers, in this order: the servers take their destinations from the
    // settings just loaded. A test that wants other settings writes them before this call or loads
    // them again afterwards.
    QVERIFY(ZnInitializeKorvo(*session));
    ZnLoadReceiverSettings(*session);
    QVERIFY(ZnInitializeTUIOServer(*session));
}

void TestPipeline::startWorker()
{
    workerThread.start(*session);
}

void TestPipeline::stopWorker()
{
    // Also true when no worker was started, so cleanup can call this after every test.
    QVERIFY(workerThread.stop());
}

void TestPipeline::dragBecomesAddMovesAndRemove()
{
    connectProgram();
    startWorker();

    // Contact 4 goes down on display 1. The bundle has to list one live cursor and carry its
    // position, about 0.1 and 0.2 after scaling.
    QCOMPARE(ok(driver->ctl({"down", "1", "4", "6553", "13107"})), std::string());
    QVERIFY(waitForCursorBundle(
        *receiver, [](const OscBundle& b) { return aliveCount(b, 1) && hasSetAt(b, 6553, 13107); }));
    // Only x changes. The count must stay at 1: the move belongs to the same cursor and does not
    // add a second.
    QCOMPARE(ok(driver->ctl({"move", "1", "4", "32768", "13107"})), std::string());
    QVERIFY(waitForCursorBundle(
        *receiver, [](const OscBundle& b) { return aliveCount(b, 1) && hasSetAt(b, 32768, 13107); }));
    QCOMPARE(ok(driver->ctl({"up", "1", "4"})), std::string());
    // A lifted finger is reported by its absence: the alive list arrives empty.
    QVERIFY(waitForCursorBundle(*receiver, [](const OscBundle& b) { return aliveCount(b, 0); }));
}

void TestPipeline::displaysWithOwnDestinations()
{
    osctest::UdpReceiver second;
    // The helper is down while its settings file is rewritten, so it starts with the two
    // destinations in place: display 1 to the shared receiver, display 2 to the second one.
    QVERIFY(driver->stopHelper());
    QVERIFY(driver->writeIni("[driver]\n"
                             "tuio displays have own host = \"true\"\n"
                             "[display 1]\ndevice name = \"Left\"\ntuio host = \"127.0.0.1\"\ntuio port = " +
                             std::to_string(receiver->port()) +
                             "\n"
                             "[display 2]\ndevice name = \"Right\"\ntuio host = \"127.0.0.1\"\ntuio port = " +
                             std::to_string(second.port()) + "\n"));
    QVERIFY(driver->startHelper());
    connectProgram();
    // With several servers the status is this fixed phrase; a single server is reported with its
    // host and port.
    QCOMPARE(ZnTUIOServerStatus(*session), QStringLiteral("Multiple TUIO servers running"));
    startWorker();

    QCOMPARE(ok(driver->ctl({"down", "2", "0", "100", "200"})), std::string());
    QVERIFY(waitForCursorBundle(second, [](const OscBundle& b) { return hasSetAt(b, 100, 200); }));
    QCOMPARE(ok(driver->ctl({"down", "1", "0", "300", "400"})), std::string());
    QVERIFY(waitForCursorBundle(*receiver, [](const OscBundle& b) { return hasSetAt(b, 300, 400); }));
    // Each display's touches reached only its own destination.
    QVERIFY(!waitForCursorBundle(
        second, [](const OscBundle& b) { return hasSetAt(b, 300, 400); }, 300));
}

void TestPipeline::driverRateSendsOneBundlePerChange()
{
    // Written before connectProgram, which loads the settings.
    prefSetSetting("tuio send packets at korvo rate", true, ZnPrefBool, 0);
    connectProgram();
    // Drops what the servers sent on starting, so that the count below begins at the first touch.
    receiver->drain(50);

    // No worker: every bundle here was sent by the driver callback itself.
    QCOMPARE(ok(driver->ctl({"down", "1", "0", "0", "0"})), std::string());
    // x runs from 1000 to 20000 and differs at every step, so each move is a real change and owes
    // one bundle.
    for (int i = 1; i <= 20; ++i) {
        QCOMPARE(ok(driver->ctl({"move", "1", "0", std::to_string(i * 1000), "0"})), std::string());
    }
    QCOMPARE(ok(driver->ctl({"up", "1", "0"})), std::string());
    int cursorBundles = 0;
    for (const auto& bytes : receiver->drain(300)) {
        auto bundle = osctest::decodeBundle(bytes);
        // Datagrams that do not decode and bundles of other profiles add nothing.
        cursorBundles += bundle && osctest::isProfile(*bundle, osctest::cursorProfile) ? 1 : 0;
    }
    // Switched back before the comparison, because a failing QCOMPARE leaves the function at once.
    prefSetSetting("tuio send packets at korvo rate", false, ZnPrefBool, 0);
    QCOMPARE(cursorBundles, 1 + 20 + 1); // down (its position event changes no cursor), moves, up
}

void TestPipeline::fixedRateSendsAtMostOneBundlePerTick()
{
    connectProgram();
    startWorker();
    QCOMPARE(ok(driver->ctl({"down", "1", "0", "0", "0"})), std::string());
    // The finger has to be alive before the flood, which consists of moves only.
    QVERIFY(waitForCursorBundle(*receiver, [](const OscBundle& b) { return aliveCount(b, 1); }));

    // A flood of moves: 2000 position events as fast as the driver takes them.
    std::string script;
    // The last x is 1999 * 30 = 59970, still inside the range up to 65535.
    for (int i = 0; i < 2000; ++i) {
        script += "0 move 1 0 " + std::to_string(i * 30) + " 100\n";
    }
    const std::string path = driver->home() + "flood.txt";
    QVERIFY(writeFile(path, script));
    // Throws away the bundles received so far; the wait below is for the flood's last position.
    // Positions in between may be merged into one frame, so none of them is asked for.
    receiver->drain(0);
    QCOMPARE(ok(driver->ctl({"play", path, "--speed", "0"})), std::string());
    // The rate itself is measured in bench/; here the flood ends with the last position sent.
    QVERIFY2(
        waitForCursorBundle(
            *receiver, [](const OscBundle& b) { return aliveCount(b, 1) && hasSetAt(b, 1999 * 30, 100); }),
        "the last move did not arrive");
}

void TestPipeline::helperKilledDuringATouchLeavesNoStuckCursor()
{
    connectProgram();
    startWorker();
    QCOMPARE(ok(driver->ctl({"down", "1", "2", "1000", "1000"})), std::string());
    QVERIFY(waitForCursorBundle(*receiver, [](const OscBundle& b) { return aliveCount(b, 1); }));

    // The driver dies with the finger down; the program reconnects as its watchdog does.
    QVERIFY(driver->restartHelper(9));
    // Only the driver link is taken down and set up again. The session, its servers and the worker
    // stay, so the receiver sees one continuous sender.
    ZnTerminateKorvo(*session, false);
    QVERIFY(ZnInitializeKorvo(*session));
    // The dead helper can send no up event for contact 2, so this empty list has to come from the
    // program dropping the cursor itself.
    QVERIFY(waitForCursorBundle(*receiver, [](const OscBundle& b) { return aliveCount(b, 0); }));

    // Touches flow again through the new helper.
    QCOMPARE(ok(driver->ctl({"down", "1", "2", "2000", "2000"})), std::string());
    // The same contact number is used again; a count of 1 shows that nothing of the old touch is
    // left beside the new one.
    QVERIFY(waitForCursorBundle(
        *receiver, [](const OscBundle& b) { return aliveCount(b, 1) && hasSetAt(b, 2000, 2000); }));
}

void TestPipeline::rotationChangeIsNoticedAndApplied()
{
    connectProgram();
    // Right after connecting, the session already knows the current rotations, so there is nothing
    // to report.
    QVERIFY(!ZnDeviceRotationChanged(*session));
    QCOMPARE(ok(driver->ctl({"rotate", "1", "90"})), std::string());
    QVERIFY(ZnDeviceRotationChanged(*session));
    // Noticing a change does not take it over; the session reports no change again only after this
    // call.
    ZnUpdateDeviceRotations(*session);
    QVERIFY(!ZnDeviceRotationChanged(*session));

    startWorker();
    QCOMPARE(ok(driver->ctl({"down", "1", "0", "0", "0"})), std::string());
    // With the display turned by 90 degrees the raw corner 0, 0 comes out at x = 65535, y = 0,
    // which is 1.0 and 0.0 in the bundle.
    QVERIFY(waitForCursorBundle(*receiver, [](const OscBundle& b) { return hasSetAt(b, 65535, 0); }));
}

// Unlike the test of the rule object alone, these rows go through the stored settings and the
// session, and the result is read back from the driver: "1" for on, "0" for off.
void TestPipeline::mouseEmulationRule_data()
{
    QTest::addColumn<bool>("setting");
    QTest::addColumn<QString>("apps");  // as stored: names joined with "/"
    QTest::addColumn<QString>("front"); // the front application's names joined with "|"
    QTest::addColumn<bool>("forwarding");
    QTest::addColumn<QString>("expected");

    QTest::newRow("on, nothing in front") << true << ""
                                          << "" << true << "1";
    QTest::newRow("off, nothing in front") << false << ""
                                           << "" << true << "0";
    QTest::newRow("listed app in front") << true << "notepad/gimp"
                                         << "gimp" << true << "0";
    QTest::newRow(".exe dropped") << true << "notepad"
                                  << "notepad.exe" << true << "0";
    // The suffix goes whatever its case, but the rest keeps its own: NOTEPAD is not notepad, so
    // the emulation stays on.
    QTest::newRow(".EXE dropped, name compared exactly") << true << "notepad"
                                                         << "NOTEPAD.EXE" << true << "1";
    // Only the front name loses its suffix. The front application becomes notepad, the list still
    // says notepad.exe, and the two never meet.
    QTest::newRow("listed .exe never matches") << true << "notepad.exe"
                                               << "notepad.exe" << true << "1";
    QTest::newRow("unlisted app in front") << true << "notepad"
                                           << "firefox-esr" << true << "1";
    QTest::newRow("forwarding suspended") << true << ""
                                          << "" << false << "0";
    // The front application carries two names here, and a match of either one is enough.
    QTest::newRow("Wayland app_id listed") << true << "org.example.Viewer"
                                           << "org.example.Viewer|viewer" << true << "0";
    QTest::newRow("its desktop file's command listed") << true << "viewer"
                                                       << "org.example.Viewer|viewer" << true << "0";
    QTest::newRow("neither name listed") << true << "foot"
                                         << "org.example.Viewer|viewer" << true << "1";
}

void TestPipeline::mouseEmulationRule()
{
    QFETCH(bool, setting);
    QFETCH(QString, apps);
    QFETCH(QString, front);
    QFETCH(bool, forwarding);
    QFETCH(QString, expected);

    connectProgram();
    prefSetSetting("tuio mouse emulation", setting, ZnPrefBool, 0);
    // SkipEmptyParts turns "" into an empty list; otherwise it would hold one empty name.
    prefSetSetting("tuio apps without mouse emulation", apps.split('/', Qt::SkipEmptyParts), ZnPrefStringList,
                   0);
    // connectProgram has loaded the settings already, so the two written since then need another
    // load.
    ZnLoadReceiverSettings(*session);
    ZnSetForwardingCondition(*session, "calibrate", forwarding);
    if (front.contains(QLatin1Char('|')))
        ZnSetFrontProcess(*session, front.split(QLatin1Char('|')));
    else
        ZnSetFrontProcess(*session, front);
    QCOMPARE(QString::fromStdString(statusValue(*driver, "mouse_emulation")), expected);

    // The rule is sent every time, also when none of its inputs changed: a driver that lost the state (here
    // told the opposite behind the program's back) hears it again.
    DLL_ZnApiMousePortInterfaceEnable(expected == "1" ? 0 : 1);
    // Makes sure the driver really holds the opposite value; otherwise the comparison after the
    // next call would prove nothing.
    QVERIFY(QString::fromStdString(statusValue(*driver, "mouse_emulation")) != expected);
    ZnApplyMouseEmulation(*session);
    QCOMPARE(QString::fromStdString(statusValue(*driver, "mouse_emulation")), expected);
    ZnSetForwardingCondition(*session, "calibrate", true);
}

void TestPipeline::calibrationSuspendsForwarding()
{
    connectProgram();
    startWorker();
    QVERIFY(!ZnCalibrationToolRunning(*session));
    QCOMPARE(ok(driver->ctl({"down", "1", "0", "100", "100"})), std::string());
    QVERIFY(waitForCursorBundle(*receiver, [](const OscBundle& b) { return aliveCount(b, 1); }));

    QCOMPARE(ok(driver->ctl({"calibration", "on"})), std::string());
    QVERIFY(ZnCalibrationToolRunning(*session));
    ZnSetForwardingCondition(*session, "calibrate", false); // what the watchdog does on seeing the tool
    QVERIFY(!DriverSessionProbe::forwardingEnabled(*session));
    QCOMPARE(statusValue(*driver, "mouse_emulation"), std::string("0"));
    // The finger is still down in the driver, yet stopping the forwarding has to take its cursor
    // away from the receivers.
    QVERIFY(waitForCursorBundle(*receiver, [](const OscBundle& b) { return aliveCount(b, 0); }));
    QCOMPARE(ok(driver->ctl({"down", "1", "1", "100", "100"})), std::string());
    // Bundles with an empty alive list may go on arriving; for half a second none may show the new
    // touch.
    QVERIFY(!waitForCursorBundle(
        *receiver, [](const OscBundle& b) { return !aliveCount(b, 0); }, 500));

    QCOMPARE(ok(driver->ctl({"calibration", "off"})), std::string());
    QVERIFY(!ZnCalibrationToolRunning(*session));
    ZnSetForwardingCondition(*session, "calibrate", true);
    QCOMPARE(statusValue(*driver, "mouse_emulation"), std::string("1"));
    QCOMPARE(ok(driver->ctl({"down", "1", "3", "500", "500"})), std::string());
    // Contacts 0 and 1 were never lifted in the driver. The count of 1 shows that only the touch
    // made after resuming has a cursor.
    QVERIFY(waitForCursorBundle(
        *receiver, [](const OscBundle& b) { return aliveCount(b, 1) && hasSetAt(b, 500, 500); }));
}

void TestPipeline::missingSettingsFileFallsBack()
{
    QVERIFY(driver->stopHelper());
    QVERIFY(std::remove(driver->iniPath().c_str()) == 0);
    // Has to be announced before the call that prints it; the test also fails if the message never
    // comes.
    QTest::ignoreMessage(QtDebugMsg,
                         "Warning: ZnApiDefaultSettingsPath did not return valid path to znkorvo.ini. "
                         "Using platform default instead.");
    // With the helper stopped and its settings file gone, connecting has to report failure.
    QVERIFY(!ZnInitializeKorvo(*session));
}

void TestPipeline::concurrentTrafficRestartsAndStatus()
{
    // The driver's thread at full speed, the worker ticking, and this (GUI) thread restarting the servers,
    // reading the status and switching forwarding: a ThreadSanitizer run of this must be clean.
    prefSetSetting("tuio send packets at korvo rate", true, ZnPrefBool, 0);
    connectProgram();
    startWorker();
    const auto synth = driver->ctl({"synth", "--fingers", "5", "--seconds", "2", "--rate", "500"});
    QCOMPARE(synth.exitCode, 0);
    const std::string path = driver->home() + "synth.txt";
    QVERIFY(writeFile(path, synth.out));
    // Started as a process of its own, because this thread has to work on the session while the
    // touches are played.
    QProcess play;
    play.start(QString::fromStdString(korvo_test::DriverFixture::ctlPath()),
               {"play", QString::fromStdString(path), "--speed", "0"});
    QVERIFY(play.waitForStarted(5000));
    StderrCapture errors; // cursor errors are expected while servers restart under moving fingers
    int restarts = 0;
    // At most 200 rounds, about one second of sleeping at 5 ms each, so the loop ends even if the
    // player does not.
    while (play.state() != QProcess::NotRunning && restarts < 200) {
        ZnApplySettings(*session);
        QCOMPARE(ZnTUIOServerStatus(*session),
                 QStringLiteral("TUIO Server running on 127.0.0.1:%1").arg(receiver->port()));
        // Even rounds switch forwarding on, odd ones off. After 200 rounds the last was number
        // 199, which leaves it off; hence the call after the loop that switches it on.
        ZnSetForwardingCondition(*session, "calibrate", restarts % 2 == 0);
        ZnApplyMouseEmulation(*session);
        ++restarts;
        QThread::msleep(5);
    }
    QVERIFY(play.waitForFinished(30000));
    errors.finish();
    ZnSetForwardingCondition(*session, "calibrate", true);
    prefSetSetting("tuio send packets at korvo rate", false, ZnPrefBool, 0);
    QCOMPARE(play.exitCode(), 0);
    QVERIFY(restarts > 0);
    // Every finger has lifted: the next frame lists no cursor alive.
    receiver->drain(100);
    bool empty = false;
    // Accepts the first cursor bundle whatever it holds and only notes whether it was empty.
    // Waiting for an empty one instead would skip over a bundle that still shows a stuck cursor.
    QVERIFY(waitForCursorBundle(*receiver, [&empty](const OscBundle& b) {
        empty = aliveCount(b, 0);
        return true;
    }));
    QVERIFY(empty);
}

QTEST_GUILESS_MAIN(TestPipeline)
#include "tst_pipeline.moc"
