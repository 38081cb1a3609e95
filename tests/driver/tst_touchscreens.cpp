// Real touch screens end to end, without hardware: znkorvowu runs on emulated devices (mockinput, umockdev)
// that play recorded gestures; the program's core turns what the helper hands on into TUIO cursors, and a
// loopback receiver decodes them. No touch is injected.
#include "OscTestSupport.h"
#include "TUIONumbering.h"
#include "TUIOThreadWorker.h"
#include "TuioTestClient.h"
#include "ZnReceiver.h"
#include "driver.h"
#include "driver_test_support.h"
#include "prefs.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cmath>
#include <functional>
#include <algorithm>
#include <csignal>
#include <memory>
#include <fstream>
#include <sys/stat.h>
#include <thread>

using osctest::OscBundle;

namespace {

// Ends in a slash, so a recording's file name can be appended directly.
const std::string kDir = TOUCHSCREENS_DIR "/";
// The sysfs path of kScreenB. The "unplug" command names a device by this path, whereas "events"
// names it by its node.
const char* kScreenBPath =
    "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/0003:222A:0001.0001/input/input20/"
    "event5";

// An emulated device: its description, its node and the answers of its ioctls.
struct Screen
{
    // name and ioctl are base names in kDir, to which startHelper() adds ".umockdev" and ".ioctl";
    // node is the device path. An empty ioctl leaves the device without recorded answers.
    std::string name, node, ioctl;
};
const Screen kScreenB{"screen-b", "/dev/input/event5", "screen-b"};
const Screen kScreenA{"screen-a", "/dev/input/event6", "screen-a"};
const Screen kSingle{"screen-single", "/dev/input/event8", "screen-single"};
const Screen kTouchpad{"touchpad", "/dev/input/event9", "touchpad"};
// The same ids in the sysfs path as kScreenB (222A:0001), but on USB port 1-4 instead of 1-1: only
// the port tells the two apart.
const Screen kTwin{"screen-b-twin", "/dev/input/event10", "screen-b-twin"};
const char* kTwinPath =
    "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0/0003:222A:0001.0001/input/input25/"
    "event10";

// The tolerance is two steps of a 16-bit coordinate, about 3.1e-5. One unit of the finest axis
// used here, 1/16383, is about 6.1e-5, so neighbouring device positions still count as different.
bool near(float value, double expected)
{
    return std::fabs(double(value) - expected) <= 2.0 / 65535;
}

// The session id of the cursor set at (x, y) in the bundle, or -1.
int sessionAt(const OscBundle& bundle, double x, double y)
{
    // The first match wins. Tests take any id from 0 up as found, so -1 cannot be mistaken for a
    // cursor.
    for (const auto& set : osctest::setMessages(bundle))
        if (near(set.x, x) && near(set.y, y))
            return set.sessionId;
    return -1;
}

// Counts the ids in the alive message, not the set messages. A bundle without an alive message
// gives false even for count 0, so it cannot pass for "all fingers lifted".
bool aliveCount(const OscBundle& bundle, std::size_t count)
{
    const auto ids = osctest::aliveIds(bundle);
    return ids && ids->size() == count;
}

} // namespace

// Qt Test runs init() and cleanup() around every test function and every data row, so helper,
// receiver and session are new each time, while the state directory and the numbering last for the
// whole run. A typical test starts the helper with emulated screens, waits for its status,
// connects the program, plays a recording and then reads the bundles that arrive.
class TestTouchScreens : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void gesturesArriveAsCursors_data();
    void gesturesArriveAsCursors();
    void droppedEventsLeaveNoStuckAndNoLostContact();
    void unplugWithAFingerDownAndReplugOnTheSameDisplay();
    void touchpadIsNotTaken();
    void unreadableDeviceIsLoggedAndSkipped();
    void mouseEmulationOffGrabsAndOnReleases();
    void injectedTouchesBesideAScreen();
    void unplugWhileTheHelperIsStoppedLeavesItRunning();
    void protocolAContactsLostInADropAreLifted();
    void twoScreensOfOneModelAreTwoDisplays();
    void grabEndsWithTheProgramThatAskedForIt();
    void fingerHeldThroughAReconnectBecomesACursor();
    void floodAtFullSpeedKeepsASlowedProgram();
    void flickSpeedComesFromTheKernelSampleTimes();
    void calibrationMatrixMovesTouches_data();
    void calibrationMatrixMovesTouches();

private:
    bool startHelper(const std::vector<Screen>& screens, const std::vector<std::string>& helperArgs = {});
    void send(const std::string& command);
    bool waitForStatus(const std::string& text, int timeoutMs = 10000);
    bool waitForCursors(const std::function<bool(const OscBundle&)>& accept, int timeoutMs = 10000);
    void connectProgram();
    pid_t helperProcess();
    bool waitForLog(const std::string& text, int timeoutMs = 10000);
    bool startProgram(QProcess& program, const QStringList& args);

    // Holds the state files of this process and serves as both state and runtime directory for a
    // program started by startProgram().
    QTemporaryDir state;
    std::unique_ptr<korvo_test::DriverFixture> driver;
    std::unique_ptr<osctest::UdpReceiver> receiver;
    // This and the numbering are handed to each new session. They are declared before it, so on
    // destruction of the object they outlive a session that is still there.
    FrameWake frameWake;
    TUIONumbering numbering;
    std::unique_ptr<DriverSession> session;
    // Path of the FIFO on which mockinput takes its commands; send() writes to it.
    std::string control;
    // Set only by connectProgram(). While it is null, cleanup() has no sending thread to stop.
    QThread* workerThread = nullptr;
    // Not owned through this pointer: the worker deletes itself through deleteLater once it has
    // finished.
    TUIOThreadWorker* worker = nullptr;
};

void TestTouchScreens::initTestCase()
{
    // The numbering's state file of this test, never the user's.
    QVERIFY(state.isValid());
    ::setenv("XDG_STATE_HOME", state.path().toUtf8().constData(), 1);
}

// The driver fixture comes first because the control FIFO lies in its home, and the FIFO must
// exist before startHelper() passes its path to mockinput.
void TestTouchScreens::init()
{
    driver = std::make_unique<korvo_test::DriverFixture>();
    QVERIFY(driver->ok());
    receiver = std::make_unique<osctest::UdpReceiver>();
    QVERIFY(receiver->isOpen());
    control = driver->home() + "mockinput.control";
    // mkfifo fails with EEXIST if the path is already there, so this also checks that the
    // fixture's home holds no FIFO of an earlier test.
    QCOMPARE(mkfifo(control.c_str(), 0600), 0);
    // A fresh session: nothing of an earlier test is left.
    session = std::make_unique<DriverSession>(numbering, frameWake);
}

// Takes things down in the reverse order of their use. The sending thread goes first because its
// callbacks hold a plain pointer to the session; then the connection and the TUIO server end, and
// only then is the session destroyed.
void TestTouchScreens::cleanup()
{
    if (workerThread != nullptr) {
        worker->requestStop();
        // The member is cleared before the wait. If the wait times out, the macro returns from
        // cleanup() at once: the thread stays undeleted, as a running QThread must, and the next
        // cleanup() does not take it up again.
        QThread* thread = std::exchange(workerThread, nullptr);
        worker = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(thread->isFinished(), 5000);
        delete thread;
    }
    ZnTerminateKorvo(*session, true);
    ZnTerminateTUIOServer(*session);
    session.reset();
    receiver.reset();
    driver.reset();
}

// Builds the mockinput command line in front of the helper. For kScreenB it adds "--device
// <dir>/screen-b.umockdev --ioctl /dev/input/event5=<dir>/screen-b.ioctl"; the "--" then closes
// mockinput's own options. helperArgs go to the helper itself.
bool TestTouchScreens::startHelper(const std::vector<Screen>& screens,
                                   const std::vector<std::string>& helperArgs)
{
    std::vector<std::string> wrapper{MOCKINPUT_PATH, "--control", control};
    for (const Screen& s : screens) {
        wrapper.insert(wrapper.end(), {"--device", kDir + s.name + ".umockdev"});
        if (!s.ioctl.empty())
            wrapper.insert(wrapper.end(), {"--ioctl", s.node + "=" + kDir + s.ioctl + ".ioctl"});
    }
    wrapper.push_back("--");
    return driver->startHelperWith(wrapper, helperArgs, 15000);
}

// Writes one command line to mockinput. Opening a FIFO for writing blocks until someone has it
// open for reading, so the helper must have been started under mockinput first. A failed check
// here returns only from send(): the test is marked as failed but its function runs on.
void TestTouchScreens::send(const std::string& command)
{
    std::FILE* f = std::fopen(control.c_str(), "w");
    QVERIFY(f != nullptr);
    std::fprintf(f, "%s\n", command.c_str());
    // The text is buffered until the close, so a failed write shows up here rather than at
    // fprintf.
    QCOMPARE(std::fclose(f), 0);
}

// Asks the helper for its status every 20 ms and looks for a plain substring. The text can
// therefore span neighbouring fields, and it also matches a longer value: "display=2" would accept
// "display=20". Where the end matters, callers include the newline, as in "calibrated=2 no\n". A
// state that comes and goes between two polls can be missed.
bool TestTouchScreens::waitForStatus(const std::string& text, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        if (driver->ctl({"status"}).out.find(text) != std::string::npos)
            return true;
        QThread::msleep(20);
    }
    // A timeout prints the last status and the helper's log, since the caller's QVERIFY would show
    // nothing but the failed expression.
    qWarning("status never showed \"%s\":\n%s\nhelper log:\n%s", text.c_str(),
             driver->ctl({"status"}).out.c_str(), driver->helperLog().c_str());
    return false;
}

// Reads bundles in the order they arrive and returns at the first cursor bundle that accept()
// takes. Every bundle read is used up, accepted or not, so successive calls in a test also check
// the order of events. accept() sees each cursor bundle up to that point and may collect values on
// the way.
bool TestTouchScreens::waitForCursors(const std::function<bool(const OscBundle&)>& accept, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        // The short wait for one bundle lets the loop look at the overall time limit even when
        // nothing arrives.
        auto bundle = receiver->receiveBundle(100);
        if (bundle && osctest::isProfile(*bundle, osctest::cursorProfile) && accept(*bundle))
            return true;
    }
    return false;
}

// Sets up the program's side inside the test process: the connection to the helper, the TUIO
// server and the thread that sends the frames. The helper has to be running. The receiver's port
// is stored before the settings are loaded and the server starts. If a step fails, workerThread is
// still null and cleanup() skips the thread.
void TestTouchScreens::connectProgram()
{
    prefSetSetting("tuio port", int(receiver->port()), ZnPrefDWORD, 0);
    QVERIFY(ZnInitializeKorvo(*session));
    ZnLoadReceiverSettings(*session);
    QVERIFY(ZnInitializeTUIOServer(*session));
    workerThread = new QThread;
    // A copy of the pointer for the lambdas, so that the sending thread does not read the
    // unique_ptr member. It stays valid because cleanup() waits for the thread before it resets
    // the session.
    DriverSession* sending = session.get();
    // The last callback turns milliseconds into seconds. Dividing by 1000.0 keeps the fraction:
    // 250 ms becomes 0.25.
    worker = new TUIOThreadWorker(
        frameWake, nullptr, [sending] { ZnSendTUIOFrames(*sending); },
        [sending] { return sending->tuioQuietMs() / 1000.0; });
    // The worker has to belong to the new thread, or the started signal would run process() on the
    // test's thread and block it.
    worker->moveToThread(workerThread);
    connect(workerThread, &QThread::started, worker, &TUIOThreadWorker::process);
    // Direct, as in the program: QThread::quit is thread-safe, and a queued call's slot object would be handed
    // between threads inside QtCore, where ThreadSanitizer cannot see it.
    connect(worker, &TUIOThreadWorker::finished, workerThread, &QThread::quit, Qt::DirectConnection);
    // The deletion is posted to the worker's own thread. QThread still carries out pending
    // deferred deletions when its event loop has ended, so the quit above does not lose it.
    connect(worker, &TUIOThreadWorker::finished, worker, &QObject::deleteLater);
    workerThread->start();
}

using Points = QVector<QPointF>;

// Expected positions are the recording's raw values brought to 0..1 by the range of the axis. On
// screen-b x = 1638 becomes 1638 / 16383 = 0.1. The axes of screen-a start at 30, so 527 becomes
// (527 - 30) / 1987 = 0.25.
void TestTouchScreens::gesturesArriveAsCursors_data()
{
    QTest::addColumn<QString>("screen");
    QTest::addColumn<QString>("events");
    QTest::addColumn<int>("rotation");
    QTest::addColumn<Points>("first"); // normalised positions of the first frame
    QTest::addColumn<Points>("later"); // positions that must show up afterwards
    // Display 1 is the stand-in's own; the first screen becomes display 2.
    const double h = 4800 / 9599.0;
    QTest::newRow("drag, protocol B")
        << "screen-b"
        << "drag" << 0 << Points{{1638 / 16383.0, h}} << Points{{14745 / 16383.0, h}};
    // A turn by 90 degrees takes (x, y) to (1 - y, x): the drag's first point (0.1, 0.50005) is
    // expected at (0.49995, 0.1), and the horizontal drag becomes a vertical one.
    QTest::newRow("drag on a display rotated by 90 degrees")
        << "screen-b"
        << "drag" << 90 << Points{{1 - h, 1638 / 16383.0}} << Points{{1 - h, 14745 / 16383.0}};
    // The fingers move towards each other, from 0.25 and 0.75 to 0.375 and 0.625. Both later
    // positions must be found in the same bundle.
    QTest::newRow("pinch, protocol B") << "screen-b"
                                       << "pinch" << 0 << Points{{4096 / 16383.0, h}, {12288 / 16383.0, h}}
                                       << Points{{6144 / 16383.0, h}, {10240 / 16383.0, h}};
    QTest::newRow("two contacts, protocol A")
        << "screen-a"
        << "protocol-a" << 0
        << Points{{(527 - 30) / 1987.0, (527 - 30) / 1987.0}, {(1520 - 30) / 1987.0, (1520 - 30) / 1987.0}}
        << Points{{(1024 - 30) / 1987.0, (1520 - 30) / 1987.0}};
    QTest::newRow("single touch") << "screen-single"
                                  << "single" << 0 << Points{{1024 / 4095.0, 1024 / 4095.0}}
                                  << Points{{3072 / 4095.0, 1024 / 4095.0}};
}

// Checks three stages in order: a bundle with exactly the fingers of the first frame, then one
// with the later positions, then one with no cursor left.
void TestTouchScreens::gesturesArriveAsCursors()
{
    QFETCH(QString, screen);
    QFETCH(QString, events);
    QFETCH(int, rotation);
    QFETCH(Points, first);
    QFETCH(Points, later);
    // Any name other than the two listed means the single-touch screen.
    const Screen s = screen == "screen-b" ? kScreenB : screen == "screen-a" ? kScreenA : kSingle;
    QVERIFY2(startHelper({s}), driver->helperLog().c_str());
    QVERIFY(waitForStatus("input=" + s.node + " state=reading display=2"));
    // The rotation is set before any event is played, so it holds for the gesture from its first
    // frame.
    if (rotation != 0)
        QCOMPARE(driver->ctl({"rotate", "2", std::to_string(rotation)}).exitCode, 0);
    connectProgram();
    // Played only now that the receiving side is up, because the first frame is one of the things
    // checked.
    send("events " + s.node + " " + kDir + events.toStdString() + ".evemu");

    // The count has to match as well as the positions, so a frame with an extra cursor is not
    // taken for the first one.
    QVERIFY2(waitForCursors([&](const OscBundle& b) {
                 if (!aliveCount(b, std::size_t(first.size())))
                     return false;
                 for (const QPointF& p : first)
                     if (sessionAt(b, p.x(), p.y()) < 0)
                         return false;
                 return true;
             }),
             driver->helperLog().c_str());
    QVERIFY(waitForCursors([&](const OscBundle& b) {
        for (const QPointF& p : later)
            if (sessionAt(b, p.x(), p.y()) < 0)
                return false;
        return true;
    }));
    QVERIFY(waitForCursors([](const OscBundle& b) { return aliveCount(b, 0); }));
}

// The same screen description as kScreenB with another ioctl recording, because it is the ioctl
// answers that tell the helper where the fingers are after the drop.
void TestTouchScreens::droppedEventsLeaveNoStuckAndNoLostContact()
{
    // After SYN_DROPPED the helper reads the device's state again (screen-b-resync.ioctl): the finger of slot
    // 0 moved meanwhile, the one of slot 1 lifted.
    QVERIFY(startHelper({{"screen-b", "/dev/input/event5", "screen-b-resync"}}));
    QVERIFY(waitForStatus("input=/dev/input/event5 state=reading display=2"));
    connectProgram();
    send("events /dev/input/event5 " + kDir + "dropped.evemu");

    int kept = -1, lifted = -1;
    QVERIFY(waitForCursors([&](const OscBundle& b) {
        // Both ids are written again for every bundle looked at. The wait ends with the first
        // accepted one, so the values left are those of the bundle that held both fingers.
        kept = sessionAt(b, 4096 / 16383.0, 2400 / 9599.0);
        lifted = sessionAt(b, 12288 / 16383.0, 7200 / 9599.0);
        return aliveCount(b, 2) && kept >= 0 && lifted >= 0;
    }));
    // The lifted finger's cursor goes; the other one is still the same cursor, at the position read again and
    // then where the events after the drop take it.
    QVERIFY(waitForCursors([&](const OscBundle& b) {
        // Comparing the whole list shows that the lifted cursor is gone and that no new one stands
        // in for the kept finger.
        const auto ids = osctest::aliveIds(b);
        return ids && *ids == std::vector<std::int32_t>{kept} &&
               sessionAt(b, 8192 / 16383.0, 4800 / 9599.0) == kept;
    }));
    QVERIFY(waitForCursors([&](const OscBundle& b) {
        const auto ids = osctest::aliveIds(b);
        return ids && *ids == std::vector<std::int32_t>{kept} &&
               sessionAt(b, 9000 / 16383.0, 4800 / 9599.0) == kept;
    }));
    QVERIFY(waitForCursors([](const OscBundle& b) { return aliveCount(b, 0); }));
}

// The recording leaves its finger down, so the lift seen after the unplug can only come from the
// helper's handling of the lost device.
void TestTouchScreens::unplugWithAFingerDownAndReplugOnTheSameDisplay()
{
    QVERIFY(startHelper({kScreenB}));
    QVERIFY(waitForStatus("display=2 rotation=0 rotatedcalibration=0 device=/dev/input/event5 name=ILITEK"));
    connectProgram();
    send("events /dev/input/event5 " + kDir + "hold.evemu");
    QVERIFY(waitForCursors([](const OscBundle& b) { return aliveCount(b, 1); }));

    send(std::string("unplug ") + kScreenBPath);
    QVERIFY(waitForCursors([](const OscBundle& b) { return aliveCount(b, 0); }));
    QVERIFY(waitForStatus("display=2 rotation=0 rotatedcalibration=0 device=disconnected name=ILITEK"));
    // The display is still listed, as disconnected, but there is no input line left for it.
    QVERIFY(driver->ctl({"status"}).out.find("input=") == std::string::npos);

    // Back on another node, found by its port: the same display.
    send("plug " + kDir + "screen-b-again.umockdev /dev/input/event7 " + kDir + "screen-b-again.ioctl");
    QVERIFY(waitForStatus("input=/dev/input/event7 state=reading display=2"));
    send("events /dev/input/event7 " + kDir + "again.evemu");
    QVERIFY(waitForCursors([](const OscBundle& b) {
        return aliveCount(b, 1) && sessionAt(b, 4096 / 16383.0, 2400 / 9599.0) >= 0;
    }));
    QVERIFY(waitForCursors([](const OscBundle& b) { return aliveCount(b, 0); }));
    // A third section would mean that the returning screen had been taken for a new one.
    QVERIFY(driver->readIni().find("[display 3]") == std::string::npos);
}

// The touchpad is listed first, yet the screen still becomes display 2: a device that is passed
// over uses up no display number.
void TestTouchScreens::touchpadIsNotTaken()
{
    QVERIFY(startHelper({kTouchpad, kScreenB}));
    QVERIFY(waitForStatus("input=/dev/input/event5 state=reading display=2"));
    const std::string status = driver->ctl({"status"}).out;
    QVERIFY2(status.find("event9") == std::string::npos, status.c_str());
    QVERIFY(driver->readIni().find("Synaptics") == std::string::npos);
    QVERIFY(driver->stopHelper());

    // Named on the command line it is refused with a reason.
    QVERIFY2(startHelper({kTouchpad}, {"--device", kTouchpad.node}), driver->helperLog().c_str());
    // Part of the helper's ordinary status. With no screen to wait for, this only makes sure that
    // the helper is up and answering.
    QVERIFY(waitForStatus("clients="));
    QVERIFY2(
        driver->helperLog().find("not taking /dev/input/event9 (\"SynPS/2 Synaptics TouchPad\"): not a touch "
                                 "screen") != std::string::npos,
        driver->helperLog().c_str());
    QVERIFY(driver->ctl({"status"}).out.find("input=") == std::string::npos);
}

// The empty ioctl name keeps startHelper() from passing a recording for this node. The unreadable
// device is listed with display 0, and the screen beside it still gets display 2.
void TestTouchScreens::unreadableDeviceIsLoggedAndSkipped()
{
    // The single-touch screen's node answers no evdev ioctl: it cannot be read. The other screen is served.
    QVERIFY(startHelper({{"screen-single", "/dev/input/event8", ""}, kScreenB}));
    QVERIFY(waitForStatus("input=/dev/input/event5 state=reading display=2"));
    QVERIFY(waitForStatus("input=/dev/input/event8 state=unreadable display=0"));
    const std::string log = driver->helperLog();
    const std::string line =
        "cannot read touch screen /dev/input/event8 (\"Elo TouchSystems 2700 IntelliTouch\")";
    QVERIFY2(log.find(line) != std::string::npos, log.c_str());
    // First and last occurrence are the same, so the line is there exactly once. The check before
    // it is needed: with no occurrence both searches give npos and would compare equal too.
    QCOMPARE(log.find(line), log.rfind(line)); // once
    connectProgram();
    send("events /dev/input/event5 " + kDir + "drag.evemu");
    QVERIFY(waitForCursors([](const OscBundle& b) { return aliveCount(b, 1); }));
    QVERIFY(waitForCursors([](const OscBundle& b) { return aliveCount(b, 0); }));
}

// 0 switches the mouse emulation off, which the helper answers by grabbing the screen; 1 switches
// it on and releases the screen.
void TestTouchScreens::mouseEmulationOffGrabsAndOnReleases()
{
    // umockdev answers EVIOCGRAB with success without an exclusive grab: what is checked is that the helper
    // asks for the grab and lets it go, as its status and log tell.
    QVERIFY(startHelper({kScreenB}));
    QVERIFY(waitForStatus("input=/dev/input/event5 state=reading display=2"));
    connectProgram();
    QVERIFY(DLL_ZnApiMousePortInterfaceEnable(0));
    QVERIFY(waitForStatus("input=/dev/input/event5 state=grabbed display=2"));
    QVERIFY(DLL_ZnApiMousePortInterfaceEnable(0)); // sent again every 2 s: one grab only
    // Going back to "reading" also shows that the repeated request before it has been dealt with,
    // so the log is complete when it is read.
    QVERIFY(DLL_ZnApiMousePortInterfaceEnable(1));
    QVERIFY(waitForStatus("input=/dev/input/event5 state=reading display=2"));
    // Taken before the screen is grabbed once more below; a later copy would hold two "grabbed"
    // lines and fail the check for a single one.
    const std::string log = driver->helperLog();
    QVERIFY2(log.find("grabbed /dev/input/event5") != std::string::npos, log.c_str());
    QCOMPARE(log.find("grabbed /dev/input/event5"), log.rfind("grabbed /dev/input/event5"));
    QVERIFY(log.find("released /dev/input/event5") != std::string::npos);
    // Touches still arrive while grabbed.
    QVERIFY(DLL_ZnApiMousePortInterfaceEnable(0));
    QVERIFY(waitForStatus("state=grabbed"));
    send("events /dev/input/event5 " + kDir + "drag.evemu");
    QVERIFY(waitForCursors([](const OscBundle& b) { return aliveCount(b, 1); }));
    QVERIFY(waitForCursors([](const OscBundle& b) { return aliveCount(b, 0); }));
}

// Finger 0 stays down on the screen while contact 5 comes and goes on display 1. One cursor more
// and then one less shows that neither source disturbs the other.
void TestTouchScreens::injectedTouchesBesideAScreen()
{
    QVERIFY(startHelper({kScreenB}));
    QVERIFY(waitForStatus("input=/dev/input/event5 state=reading display=2"));
    connectProgram();
    send("events /dev/input/event5 " + kDir + "hold.evemu");
    QVERIFY(waitForCursors([](const OscBundle& b) { return aliveCount(b, 1); }));
    // Contact 5: displays that share a TUIO server share its contact numbers, and the screen's finger is 0.
    QCOMPARE(driver->ctl({"down", "1", "5", "16384", "49152"}).exitCode, 0);
    // Injected coordinates run from 0 to 65535, so (16384, 49152) is expected at about (0.25,
    // 0.75).
    QVERIFY(waitForCursors([](const OscBundle& b) {
        return aliveCount(b, 2) && sessionAt(b, 16384 / 65535.0, 49152 / 65535.0) >= 0;
    }));
    QCOMPARE(driver->ctl({"up", "1", "5"}).exitCode, 0);
    QVERIFY(waitForCursors([](const OscBundle& b) { return aliveCount(b, 1); }));
}

// Returns -1 when the status shows no pid. Callers must check for that before they use it with
// kill(), where -1 means every process the user may signal.
pid_t TestTouchScreens::helperProcess()
{
    // The helper runs under mockinput: its own pid is in its status.
    const std::string out = driver->ctl({"status"}).out;
    const size_t at = out.find("pid=");
    return at == std::string::npos ? -1 : pid_t(std::atoi(out.c_str() + at + 4));
}

// Looks at the log before it looks at the clock, so a timeout of 0 is a single check without
// waiting. waitForStatus() differs here: with 0 it would not ask at all.
bool TestTouchScreens::waitForLog(const std::string& text, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (driver->helperLog().find(text) != std::string::npos)
            return true;
        if (timer.elapsed() >= timeoutMs)
            return false;
        QThread::msleep(20);
    }
}

// Runs the program as a process of its own, for tests that stop or kill it. It sends to this
// test's receiver, needs no display thanks to the offscreen platform, and keeps its state and
// runtime files in the test's directory.
bool TestTouchScreens::startProgram(QProcess& program, const QStringList& args)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("XDG_STATE_HOME", state.path());
    environment.insert("XDG_RUNTIME_DIR", state.path());
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(KORVO_TUIO_PATH),
                  QStringList{"-p", QString::number(receiver->port())} + args);
    return program.waitForStarted(10000);
}

void TestTouchScreens::unplugWhileTheHelperIsStoppedLeavesItRunning()
{
    // The unplug and the screen's pending events (and its hang-up) reach the helper in one poll turn.
    QVERIFY(startHelper({kScreenB}));
    QVERIFY(waitForStatus("input=/dev/input/event5 state=reading display=2"));
    const pid_t helper = helperProcess();
    QVERIFY(helper > 0);
    // A stopped process still gets its input queued, so everything sent from here on is waiting
    // when it goes on.
    QCOMPARE(::kill(helper, SIGSTOP), 0);
    send("events /dev/input/event5 " + kDir + "hold.evemu");
    send(std::string("unplug ") + kScreenBPath);
    // The stopped helper cannot answer a status request. This marker, sent after both commands,
    // shows up in the log instead and tells how far mockinput has got.
    send("say unplugged");
    // The result is kept and checked only after SIGCONT, so that a timeout does not leave the
    // helper stopped for cleanup().
    const bool done = waitForLog("mockinput: say unplugged");
    QCOMPARE(::kill(helper, SIGCONT), 0);
    QVERIFY(done);
    QVERIFY2(waitForStatus("display=2 rotation=0 rotatedcalibration=0 device=disconnected name=ILITEK"),
             driver->helperLog().c_str());
    // The same pid as before: the helper lived through the unplug and was not replaced by a new
    // process.
    QCOMPARE(helperProcess(), helper);
    QVERIFY(driver->ctl({"status"}).out.find("input=") == std::string::npos);
}

// The recording loses the lift of two fingers in a drop and then goes on with a new touch, which
// has to get a cursor of its own.
void TestTouchScreens::protocolAContactsLostInADropAreLifted()
{
    QVERIFY(startHelper({kScreenA}));
    QVERIFY(waitForStatus("input=/dev/input/event6 state=reading display=2"));
    connectProgram();
    send("events /dev/input/event6 " + kDir + "protocol-a-dropped.evemu");
    std::vector<std::int32_t> before;
    QVERIFY(waitForCursors([&](const OscBundle& b) {
        const auto ids = osctest::aliveIds(b);
        if (!ids || ids->size() != 2 || sessionAt(b, (1520 - 30) / 1987.0, (1520 - 30) / 1987.0) < 0)
            return false;
        // Kept to compare with the session id of the next touch.
        before = *ids;
        return true;
    }));
    // The drop swallowed their lift: both go at once, before the next touch.
    QVERIFY(waitForCursors([](const OscBundle& b) { return aliveCount(b, 0); }, 1400));
    // Filled by the accepting bundle below. The last wait then follows the same id from x = (1024
    // - 30) / 1987 = 0.500 to (1100 - 30) / 1987 = 0.539.
    int fresh = -1;
    QVERIFY(waitForCursors([&](const OscBundle& b) {
        fresh = sessionAt(b, (1024 - 30) / 1987.0, (1024 - 30) / 1987.0);
        return aliveCount(b, 1) && fresh >= 0;
    }));
    QVERIFY2(std::find(before.begin(), before.end(), fresh) == before.end(), "the touch took an old cursor");
    QVERIFY(waitForCursors([&](const OscBundle& b) {
        return aliveCount(b, 1) && sessionAt(b, (1100 - 30) / 1987.0, (1024 - 30) / 1987.0) == fresh;
    }));
    QVERIFY(waitForCursors([](const OscBundle& b) { return aliveCount(b, 0); }));
}

// The tests do not rely on which twin is found first, so the waits leave the display number open
// and it is read from the status afterwards.
void TestTouchScreens::twoScreensOfOneModelAreTwoDisplays()
{
    QVERIFY(startHelper({kScreenB, kTwin}));
    QVERIFY(waitForStatus("input=/dev/input/event5 state=reading display="));
    QVERIFY(waitForStatus("input=/dev/input/event10 state=reading display="));
    const auto displayOf = [this](const std::string& node) {
        const std::string out = driver->ctl({"status"}).out;
        // Finds the line of this node first and then the first "display=" from there on, whose 8
        // characters are skipped to reach the number. A node that is not being read gives -1.
        const size_t at = out.find("input=" + node + " state=reading display=");
        return at == std::string::npos ? -1 : std::atoi(out.c_str() + out.find("display=", at) + 8);
    };
    const int first = displayOf("/dev/input/event5"), second = displayOf("/dev/input/event10");
    QVERIFY(first >= 2 && second >= 2 && first != second);
    const std::string ini = driver->readIni();
    // The two entries differ only in the port, 1 and 4, as in the sysfs paths. That is what lets a
    // returning screen be matched to its old display.
    QVERIFY2(ini.find("\"path pci-0000:00:14.0-usb-0:1:1.0\"") != std::string::npos, ini.c_str());
    QVERIFY2(ini.find("\"path pci-0000:00:14.0-usb-0:4:1.0\"") != std::string::npos, ini.c_str());

    // Unplugged and back, the second one keeps its display.
    send(std::string("unplug ") + kTwinPath);
    QVERIFY(waitForStatus("display=" + std::to_string(second) +
                          " rotation=0 rotatedcalibration=0 device=disconnected"));
    send("plug " + kDir + "screen-b-twin-again.umockdev /dev/input/event11 " + kDir +
         "screen-b-twin-again.ioctl");
    // The node has changed from event10 to event11; the display number must not.
    QVERIFY(waitForStatus("input=/dev/input/event11 state=reading display=" + std::to_string(second)));
    QVERIFY(driver->readIni().find("[display 4]") == std::string::npos);
}

// SIGKILL gives the program no chance to switch the mouse emulation on again, so the release has
// to come from the helper noticing that the connection is gone.
void TestTouchScreens::grabEndsWithTheProgramThatAskedForIt()
{
    QVERIFY(startHelper({kScreenB}));
    QVERIFY(waitForStatus("input=/dev/input/event5 state=reading display=2"));
    QProcess program;
    QVERIFY(startProgram(program, {"-m", "0"}));
    // Allows more time than usual, because the separate program has to start and connect first.
    QVERIFY(waitForStatus("input=/dev/input/event5 state=grabbed display=2", 20000));
    QVERIFY(waitForStatus("mouse_emulation=0"));
    QCOMPARE(::kill(pid_t(program.processId()), SIGKILL), 0);
    QVERIFY(program.waitForFinished(10000));
    // Bounded generously for a loaded machine; the helper sees the hang-up at once.
    QVERIFY(waitForStatus("input=/dev/input/event5 state=reading display=2", 5000));
    QVERIFY(waitForStatus("mouse_emulation=1"));
    const std::string log = driver->helperLog();
    const std::string line = "that switched mouse emulation off is gone: mouse emulation on";
    QVERIFY2(log.find(line) != std::string::npos, log.c_str());
    QCOMPARE(log.find(line), log.rfind(line));
}

// The finger is injected through the helper, so it stays down while the program is stopped and cut
// off. The cursor seen after the reconnect must come from what the helper still knows about it.
void TestTouchScreens::fingerHeldThroughAReconnectBecomesACursor()
{
    QVERIFY(startHelper({kScreenB}));
    QVERIFY(waitForStatus("input=/dev/input/event5 state=reading display=2"));
    QProcess program;
    QVERIFY(startProgram(program, {}));
    QVERIFY(waitForStatus("clients=1", 20000));
    // Keeps the cursors and events decoded so far across the waits, so the test can count removals
    // at the end.
    tuiotest::Client client;
    QCOMPARE(driver->ctl({"down", "1", "0", "10000", "20000"}).exitCode, 0);
    QVERIFY2(client.pumpUntil(*receiver, [](const tuiotest::Client& c) { return c.cursors().size() == 1; }),
             client.describe().c_str());

    // Stalled while the finger moves, until the helper gives up on it.
    const pid_t pid = pid_t(program.processId());
    QCOMPARE(::kill(pid, SIGSTOP), 0);
    // Moves a millisecond apart, played in rounds until the helper has dropped the program.
    int x = 10000;
    const std::string script = driver->home() + "../moves.txt";
    QElapsedTimer stalled;
    stalled.start();
    // Each round is 500 moves with time stamps 0 to 499, about half a second. The log is checked
    // once between rounds, and the clock ends the loop if the helper does not give up on the
    // program.
    while (!waitForLog("takes no messages", 0) && stalled.elapsed() < 60000) {
        std::ofstream out(script, std::ios::trunc);
        for (int i = 0; i < 500; ++i)
            out << i << " move 1 0 " << ++x << " 20000\n";
        out.close();
        driver->ctl({"play", script});
    }
    // Continued before the result is checked, so that a failure does not leave the program
    // stopped.
    QCOMPARE(::kill(pid, SIGCONT), 0);
    QVERIFY2(waitForLog("takes no messages", 0), driver->helperLog().c_str());

    // After the reconnect the held finger is a cursor again, follows the finger and lifts cleanly.
    const auto at = [](const tuiotest::Client& c, int wantX) {
        // 1e-4 is about 6.5 steps of 1/65535. The single-cursor condition comes first, because
        // begin() must not be dereferenced on an empty map.
        return c.cursors().size() == 1 && std::fabs(c.cursors().begin()->second.x - wantX / 65535.0) < 1e-4;
    };
    QVERIFY2(client.pumpUntil(
                 *receiver, [&](const tuiotest::Client& c) { return at(c, x); }, 20000),
             client.describe().c_str());
    // The cursor's id after the reconnect; it hides the member of the same name. The id must
    // survive the move, and it must be removed exactly once.
    const std::int32_t session = client.cursors().begin()->first;
    QCOMPARE(driver->ctl({"move", "1", "0", "50000", "20000"}).exitCode, 0);
    QVERIFY2(client.pumpUntil(*receiver, [&](const tuiotest::Client& c) { return at(c, 50000); }),
             client.describe().c_str());
    QCOMPARE(client.cursors().begin()->first, session);
    QCOMPARE(driver->ctl({"up", "1", "0"}).exitCode, 0);
    QVERIFY2(client.pumpUntil(*receiver, [](const tuiotest::Client& c) { return c.cursors().empty(); }),
             client.describe().c_str());
    QCOMPARE(client.count(tuiotest::Event::Removed, session), 1);
    program.terminate();
    QVERIFY(program.waitForFinished(10000));
}

namespace {

// A second callback of the program's connection: it runs on the same thread, so it slows the program.
void ZNAPI_CALL slowDown(std::uint32_t, const ZnDataEvent*)
{
    // sleep_for waits at least this long, so 300,000 moves delivered one by one cost the program 6
    // seconds or more.
    std::this_thread::sleep_for(std::chrono::microseconds(20));
}

// Reads the peak resident size that Linux reports as "VmHWM:   1234 kB". Six characters are
// skipped, then atol passes over the blanks and stops at the unit. A missing line or an unreadable
// file gives -1, which the caller's check for a positive value turns into a failure.
long helperPeakKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

} // namespace

// Checks that the helper keeps a program that falls far behind, loses none of its touches and does
// so within a bounded amount of memory.
void TestTouchScreens::floodAtFullSpeedKeepsASlowedProgram()
{
    // Started without mockinput and without a screen: the touches come from the played script
    // alone.
    QVERIFY(driver->startHelper());
    connectProgram();
    // Needs the connection made just above, since the callback is there to slow its thread.
    QVERIFY(DLL_ZnApiRegisterDataCallback(0, 0, ZnEventMask, slowDown));
    // About 300,000 moves of ten fingers, far more than the program takes while the play runs.
    const korvo_test::CommandResult synth =
        driver->ctl({"synth", "--fingers", "10", "--seconds", "200", "--rate", "150", "--seed", "3"});
    QCOMPARE(synth.exitCode, 0);
    const std::string script = driver->home() + "../flood.txt";
    {
        std::ofstream out(script);
        out << synth.out;
    }
    tuiotest::Client client;
    korvo_test::CommandResult played;
    // The play runs on its own thread so that the receiver can be emptied meanwhile. The result is
    // written there and read only after join().
    std::thread player([&] { played = driver->ctl({"play", script, "--speed", "0"}, 120000); });
    // The return value is not checked here: the wait after the play demands at least ten added
    // cursors anyway.
    client.pumpUntil(*receiver,
                     [](const tuiotest::Client& c) { return c.count(tuiotest::Event::Added) > 0; });
    player.join();
    QCOMPARE(played.exitCode, 0);
    // Every touch-down has its lift: no cursor stays.
    QVERIFY2(client.pumpUntil(
                 *receiver,
                 [](const tuiotest::Client& c) {
                     // An empty cursor list alone would also hold before anything arrived, so the
                     // counts are part of the condition.
                     return c.cursors().empty() && c.count(tuiotest::Event::Added) >= 10 &&
                            c.count(tuiotest::Event::Added) == c.count(tuiotest::Event::Removed);
                 },
                 60000),
             client.describe().c_str());
    // Taken off before the session ends, so that it does not slow the tests that follow.
    DLL_ZnApiUnregisterDataCallback(slowDown);
    const std::string log = driver->helperLog();
    QVERIFY2(log.find("dropped") == std::string::npos, log.c_str());
    QVERIFY2(log.find("takes no messages") == std::string::npos, log.c_str());
    // No wrapper was used here, so the fixture's pid is the helper's own and helperProcess() is
    // not needed.
    const long peak = helperPeakKiB(driver->helperPid());
    qInfo("helper peak resident memory: %ld KiB", peak);
#if defined(__SANITIZE_ADDRESS__)
    // Values are in KiB, so this is 512 MiB against 64 MiB in an ordinary build.
    // AddressSanitizer's shadow memory and its quarantine of freed blocks add to the resident
    // size.
    QVERIFY(peak > 0 && peak < 512 * 1024);
#else
    QVERIFY(peak > 0 && peak < 64 * 1024);
#endif
}

// Compares the speed in the cursor messages with the one recorded in the samples. How fast the
// replay hands the events on must not change it.
void TestTouchScreens::flickSpeedComesFromTheKernelSampleTimes()
{
    QVERIFY(startHelper({kScreenB}));
    QVERIFY(waitForStatus("input=/dev/input/event5 state=reading display=2"));
    // A frame after every sample, so that each set carries its own speed however the replay bunches them.
    QVERIFY(prefSetSetting("tuio send packets at korvo rate", true, ZnPrefBool, 0));
    connectProgram();
    send("events /dev/input/event5 " + kDir + "flick.evemu");

    // 500 device units in 8 ms: 500 / 16383 = 0.0305 widths, divided by 0.008 s gives about 3.81.
    // With the 25 percent allowed below, values from about 2.86 to 4.77 pass.
    const double speed = 500.0 / 16383 / 0.008; // display widths a second
    QVector<float> speeds;
    // The predicate also collects: every bundle up to the lift adds its speeds. Sets with speed 0
    // are left out, and an empty frame from before the flick does not end the wait because no
    // speed has been seen by then.
    QVERIFY2(waitForCursors([&](const OscBundle& b) {
                 for (const osctest::TuioSet& set : osctest::setMessages(b))
                     if (set.xSpeed != 0)
                         speeds.push_back(set.xSpeed);
                 return aliveCount(b, 0) && !speeds.isEmpty();
             }),
             driver->helperLog().c_str());
    QString seen;
    for (float s : speeds)
        seen += QString::number(double(s)) + QLatin1Char(' ');
    // Without a minimum, a single good value would pass the loop below.
    QVERIFY2(speeds.size() >= 10, qPrintable(seen));
    for (float s : speeds)
        QVERIFY2(std::fabs(s - speed) <= 0.25 * speed,
                 qPrintable(
                     QStringLiteral("%1 widths/s against %2; all: %3").arg(double(s)).arg(speed).arg(seen)));
}

void TestTouchScreens::calibrationMatrixMovesTouches_data()
{
    QTest::addColumn<QString>("matrix"); // written by hand, unquoted
    QTest::addColumn<bool>("applied");
    QTest::addColumn<QString>("logged"); // the one line that says why it is ignored
    QTest::addColumn<bool>("restart");   // the helper starts again (a reboot) before the screen is touched
    QTest::newRow("scale and offset") << "0.5 0 0.25 0 0.5 0.25" << true << "" << false;
    QTest::newRow("scale and offset, after a restart") << "0.5 0 0.25 0 0.5 0.25" << true << "" << true;
    QTest::newRow("swapped axes") << "0 1 0 1 0 0" << true << "" << false;
    QTest::newRow("mirrored x") << "-1 0 1 0 1 0" << true << "" << false;
    // Valid, but equal to no calibration: the status says "no" and nothing is logged.
    QTest::newRow("identity") << "1 0 0 0 1 0" << false << "" << false;
    QTest::newRow("garbage") << "left a bit" << false
                             << "display 2: ignoring \"calibration matrix = left a bit\"" << false;
    QTest::newRow("too few numbers") << "1 0 0 0 1" << false
                                     << "display 2: ignoring \"calibration matrix = 1 0 0 0 1\"" << false;
    QTest::newRow("a single number") << "7" << false << "display 2: ignoring \"calibration matrix = 7\"" << false;
    // The determinant is 1*4 - 2*2 = 0, so the whole screen would fall onto one line.
    QTest::newRow("not invertible") << "1 2 0 2 4 0" << false
                                    << "display 2: ignoring \"calibration matrix = 1 2 0 2 4 0\"" << false;
    QTest::newRow("values that overflow")
        << "1e300 0 0 0 1e300 0" << false
        << "display 2: ignoring \"calibration matrix = 1e300 0 0 0 1e300 0\": the values are too large" << false;
    // Each number still fits a double, whose largest value is about 1.8e308, but the products in
    // the determinant do not.
    QTest::newRow("a determinant that overflows")
        << "1.7e308 1.7e308 0 1.7e308 -1.7e308 0" << false
        << "display 2: ignoring \"calibration matrix = 1.7e308 1.7e308 0 1.7e308 -1.7e308 0\"" << false;
    // The corner (1, 0) would land at (5, 0), far off the display, although the matrix can be
    // inverted.
    QTest::newRow("a misplaced decimal point")
        << "5 0 0 0 0.5 0" << false
        << "display 2: ignoring \"calibration matrix = 5 0 0 0 0.5 0\": it maps the screen's corner (1, 0)"
        << false;
}

// Edits the ini file while the helper runs and waits for the status to show what became of the
// matrix. Then it plays a drag, checks where the cursors land and how often the refusal was
// logged, and finally resets an applied matrix.
void TestTouchScreens::calibrationMatrixMovesTouches()
{
    QFETCH(QString, matrix);
    QFETCH(bool, applied);
    QFETCH(QString, logged);
    QFETCH(bool, restart);
    QVERIFY(startHelper({kScreenB}));
    QVERIFY(waitForStatus("input=/dev/input/event5 state=reading display=2"));
    // The screen has to be known as display 2 and uncalibrated before the edit, or the section to
    // edit might not be in the file yet.
    QVERIFY(waitForStatus("calibrated=2 no\n"));
    std::string ini = driver->readIni();
    const size_t at = ini.find("[display 2]\n");
    QVERIFY(at != std::string::npos);
    // "[display 2]\n" is 12 characters long, so the new line goes directly below the section's
    // header.
    ini.insert(at + 12, "calibration matrix = " + matrix.toStdString() + "\n");
    QVERIFY(driver->writeIni(ini));
    // A refused matrix is named in the status, and touches go on uncalibrated.
    QVERIFY2(waitForStatus(applied               ? "calibrated=2 yes\n"
                           : logged.isEmpty() ? "calibrated=2 no"
                                              : "calibrated=2 no (ignored: "),
             driver->helperLog().c_str());
    // The second helper knows the matrix only from the ini file, so "yes" here shows that it is
    // read at the start as well.
    if (restart) {
        QVERIFY(driver->stopHelper());
        QVERIFY(startHelper({kScreenB}));
        QVERIFY(waitForStatus("input=/dev/input/event5 state=reading display=2"));
        QVERIFY(waitForStatus("calibrated=2 yes\n"));
    }
    connectProgram();

    // The drag's first and last points, through the matrix when it is taken.
    double m[6] = {1, 0, 0, 0, 1, 0};
    // Only accepted matrices are parsed, so all six numbers are there. In the refused rows and the
    // identity row m stays the identity, and the touches are expected where they were made.
    if (applied) {
        const QStringList numbers = matrix.split(' ');
        for (int i = 0; i < 6; ++i)
            m[i] = numbers[i].toDouble();
    }
    const double y = 4800 / 9599.0;
    // Only x varies, as the drag is horizontal. With swapped axes its start (0.1, 0.50005) is
    // expected at (0.50005, 0.1).
    auto mapped = [&](double x) { return QPointF(m[0] * x + m[1] * y + m[2], m[3] * x + m[4] * y + m[5]); };
    // A device plays one script per run: its five frames are the events that must not log again.
    send("events /dev/input/event5 " + kDir + "drag.evemu");
    // The two waits run one after the other, so the end of the drag must be seen after its start.
    for (const QPointF p : {mapped(1638 / 16383.0), mapped(14745 / 16383.0)})
        QVERIFY2(waitForCursors([&](const OscBundle& b) { return sessionAt(b, p.x(), p.y()) >= 0; }),
                 qPrintable(QString("no cursor at %1 %2").arg(p.x()).arg(p.y())));
    QVERIFY(waitForCursors([](const OscBundle& b) { return aliveCount(b, 0); }));
    const std::string log = driver->helperLog();
    if (logged.isEmpty()) {
        QVERIFY2(log.find("ignoring") == std::string::npos, log.c_str());
    } else {
        const std::string line = logged.toStdString();
        QVERIFY2(log.find(line) != std::string::npos, log.c_str());
        // Read after the whole drag, so a refusal logged again for every frame would be found
        // here.
        QCOMPARE(log.find(line), log.rfind(line));
    }
    if (!applied)
        return;
    // Reset: the identity, which the helper takes up as no calibration.
    QCOMPARE(driver->ctl({"calibrate", "2", "reset"}).exitCode, 0);
    QVERIFY(waitForStatus("calibrated=2 no\n"));
    // The reset writes the identity out in quotes instead of removing the line.
    QVERIFY(driver->readIni().find("calibration matrix = \"1 0 0 0 1 0\"") != std::string::npos);
    // No display 9 exists here, so the command has to report failure.
    QCOMPARE(driver->ctl({"calibrate", "9", "reset"}).exitCode, 1);
}

// Runs on a QCoreApplication, so the tests need no display. The program that does need a platform
// plugin is given "offscreen" in startProgram().
QTEST_GUILESS_MAIN(TestTouchScreens)
#include "tst_touchscreens.moc"
