// Real touch screens end to end, without hardware: znkorvowu runs on emulated devices (mockinput, umockdev)
// that play recorded gestures; the program's core turns what the helper hands on into TUIO cursors, and a
// loopback receiver decodes them. No touch is injected.
#include "OscTestSupport.h"
#include "TUIOThreadWorker.h"
#include "ZnReceiver.h"
#include "driver.h"
#include "driver_test_support.h"
#include "prefs.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cmath>
#include <functional>
#include <memory>
#include <sys/stat.h>

using osctest::OscBundle;

namespace {

const std::string kDir = TOUCHSCREENS_DIR "/";
const char* kScreenBPath =
    "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/0003:222A:0001.0001/input/input20/"
    "event5";

// An emulated device: its description, its node and the answers of its ioctls.
struct Screen
{
    std::string name, node, ioctl;
};
const Screen kScreenB{"screen-b", "/dev/input/event5", "screen-b"};
const Screen kScreenA{"screen-a", "/dev/input/event6", "screen-a"};
const Screen kSingle{"screen-single", "/dev/input/event8", "screen-single"};
const Screen kTouchpad{"touchpad", "/dev/input/event9", "touchpad"};

bool near(float value, double expected)
{
    return std::fabs(double(value) - expected) <= 2.0 / 65535;
}

// The session id of the cursor set at (x, y) in the bundle, or -1.
int sessionAt(const OscBundle& bundle, double x, double y)
{
    for (const auto& set : osctest::setMessages(bundle))
        if (near(set.x, x) && near(set.y, y))
            return set.sessionId;
    return -1;
}

bool aliveCount(const OscBundle& bundle, std::size_t count)
{
    const auto ids = osctest::aliveIds(bundle);
    return ids && ids->size() == count;
}

} // namespace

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
    void flickSpeedComesFromTheKernelSampleTimes();

private:
    bool startHelper(const std::vector<Screen>& screens, const std::vector<std::string>& helperArgs = {});
    void send(const std::string& command);
    bool waitForStatus(const std::string& text, int timeoutMs = 10000);
    bool waitForCursors(const std::function<bool(const OscBundle&)>& accept, int timeoutMs = 10000);
    void connectProgram();

    QTemporaryDir state;
    std::unique_ptr<korvo_test::DriverFixture> driver;
    std::unique_ptr<osctest::UdpReceiver> receiver;
    std::unique_ptr<DriverSession> session;
    std::string control;
    QThread* workerThread = nullptr;
    TUIOThreadWorker* worker = nullptr;
};

void TestTouchScreens::initTestCase()
{
    // The numbering's state file of this test, never the user's.
    QVERIFY(state.isValid());
    ::setenv("XDG_STATE_HOME", state.path().toUtf8().constData(), 1);
}

void TestTouchScreens::init()
{
    driver = std::make_unique<korvo_test::DriverFixture>();
    QVERIFY(driver->ok());
    receiver = std::make_unique<osctest::UdpReceiver>();
    QVERIFY(receiver->isOpen());
    control = driver->home() + "mockinput.control";
    QCOMPARE(mkfifo(control.c_str(), 0600), 0);
    // A fresh session: nothing of an earlier test is left.
    session = std::make_unique<DriverSession>();
    session->makeCurrent();
}

void TestTouchScreens::cleanup()
{
    if (workerThread != nullptr) {
        worker->requestStop();
        QThread* thread = std::exchange(workerThread, nullptr);
        worker = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(thread->isFinished(), 5000);
        delete thread;
    }
    ZnTerminateKorvo(true);
    ZnTerminateTUIOServer();
    session.reset();
    receiver.reset();
    driver.reset();
}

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

void TestTouchScreens::send(const std::string& command)
{
    std::FILE* f = std::fopen(control.c_str(), "w");
    QVERIFY(f != nullptr);
    std::fprintf(f, "%s\n", command.c_str());
    QCOMPARE(std::fclose(f), 0);
}

bool TestTouchScreens::waitForStatus(const std::string& text, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        if (driver->ctl({"status"}).out.find(text) != std::string::npos)
            return true;
        QThread::msleep(20);
    }
    qWarning("status never showed \"%s\":\n%s\nhelper log:\n%s", text.c_str(),
             driver->ctl({"status"}).out.c_str(), driver->helperLog().c_str());
    return false;
}

bool TestTouchScreens::waitForCursors(const std::function<bool(const OscBundle&)>& accept, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        auto bundle = receiver->receiveBundle(100);
        if (bundle && osctest::isProfile(*bundle, osctest::cursorProfile) && accept(*bundle))
            return true;
    }
    return false;
}

void TestTouchScreens::connectProgram()
{
    prefSetSetting("tuio port", int(receiver->port()), ZnPrefDWORD, 0);
    QVERIFY(ZnInitializeKorvo());
    ZnLoadReceiverSettings();
    QVERIFY(ZnInitializeTUIOServer());
    workerThread = new QThread;
    worker = new TUIOThreadWorker;
    worker->moveToThread(workerThread);
    connect(workerThread, &QThread::started, worker, &TUIOThreadWorker::process);
    connect(worker, &TUIOThreadWorker::finished, workerThread, &QThread::quit);
    connect(worker, &TUIOThreadWorker::finished, worker, &QObject::deleteLater);
    workerThread->start();
}

using Points = QVector<QPointF>;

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
    QTest::newRow("drag on a display rotated by 90 degrees")
        << "screen-b"
        << "drag" << 90 << Points{{1 - h, 1638 / 16383.0}} << Points{{1 - h, 14745 / 16383.0}};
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

void TestTouchScreens::gesturesArriveAsCursors()
{
    QFETCH(QString, screen);
    QFETCH(QString, events);
    QFETCH(int, rotation);
    QFETCH(Points, first);
    QFETCH(Points, later);
    const Screen s = screen == "screen-b" ? kScreenB : screen == "screen-a" ? kScreenA : kSingle;
    QVERIFY2(startHelper({s}), driver->helperLog().c_str());
    QVERIFY(waitForStatus("input=" + s.node + " state=reading display=2"));
    if (rotation != 0)
        QCOMPARE(driver->ctl({"rotate", "2", std::to_string(rotation)}).exitCode, 0);
    connectProgram();
    send("events " + s.node + " " + kDir + events.toStdString() + ".evemu");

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
        kept = sessionAt(b, 4096 / 16383.0, 2400 / 9599.0);
        lifted = sessionAt(b, 12288 / 16383.0, 7200 / 9599.0);
        return aliveCount(b, 2) && kept >= 0 && lifted >= 0;
    }));
    // The lifted finger's cursor goes; the other one is still the same cursor, at the position read again and
    // then where the events after the drop take it.
    QVERIFY(waitForCursors([&](const OscBundle& b) {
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
    QVERIFY(driver->ctl({"status"}).out.find("input=") == std::string::npos);

    // Back on another node, found by its port: the same display.
    send("plug " + kDir + "screen-b-again.umockdev /dev/input/event7 " + kDir + "screen-b-again.ioctl");
    QVERIFY(waitForStatus("input=/dev/input/event7 state=reading display=2"));
    send("events /dev/input/event7 " + kDir + "again.evemu");
    QVERIFY(waitForCursors([](const OscBundle& b) {
        return aliveCount(b, 1) && sessionAt(b, 4096 / 16383.0, 2400 / 9599.0) >= 0;
    }));
    QVERIFY(waitForCursors([](const OscBundle& b) { return aliveCount(b, 0); }));
    QVERIFY(driver->readIni().find("[display 3]") == std::string::npos);
}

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
    QVERIFY(waitForStatus("clients="));
    QVERIFY2(
        driver->helperLog().find("not taking /dev/input/event9 (\"SynPS/2 Synaptics TouchPad\"): not a touch "
                                 "screen") != std::string::npos,
        driver->helperLog().c_str());
    QVERIFY(driver->ctl({"status"}).out.find("input=") == std::string::npos);
}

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
    QCOMPARE(log.find(line), log.rfind(line)); // once
    connectProgram();
    send("events /dev/input/event5 " + kDir + "drag.evemu");
    QVERIFY(waitForCursors([](const OscBundle& b) { return aliveCount(b, 1); }));
    QVERIFY(waitForCursors([](const OscBundle& b) { return aliveCount(b, 0); }));
}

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
    QVERIFY(DLL_ZnApiMousePortInterfaceEnable(1));
    QVERIFY(waitForStatus("input=/dev/input/event5 state=reading display=2"));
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

void TestTouchScreens::injectedTouchesBesideAScreen()
{
    QVERIFY(startHelper({kScreenB}));
    QVERIFY(waitForStatus("input=/dev/input/event5 state=reading display=2"));
    connectProgram();
    send("events /dev/input/event5 " + kDir + "hold.evemu");
    QVERIFY(waitForCursors([](const OscBundle& b) { return aliveCount(b, 1); }));
    // Contact 5: displays that share a TUIO server share its contact numbers, and the screen's finger is 0.
    QCOMPARE(driver->ctl({"down", "1", "5", "16384", "49152"}).exitCode, 0);
    QVERIFY(waitForCursors([](const OscBundle& b) {
        return aliveCount(b, 2) && sessionAt(b, 16384 / 65535.0, 49152 / 65535.0) >= 0;
    }));
    QCOMPARE(driver->ctl({"up", "1", "5"}).exitCode, 0);
    QVERIFY(waitForCursors([](const OscBundle& b) { return aliveCount(b, 1); }));
}

void TestTouchScreens::flickSpeedComesFromTheKernelSampleTimes()
{
    QVERIFY(startHelper({kScreenB}));
    QVERIFY(waitForStatus("input=/dev/input/event5 state=reading display=2"));
    // A frame after every sample, so that each set carries its own speed however the replay bunches them.
    QVERIFY(prefSetSetting("tuio send packets at korvo rate", true, ZnPrefBool, 0));
    connectProgram();
    send("events /dev/input/event5 " + kDir + "flick.evemu");

    const double speed = 500.0 / 16383 / 0.008; // display widths a second
    QVector<float> speeds;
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
    QVERIFY2(speeds.size() >= 10, qPrintable(seen));
    for (float s : speeds)
        QVERIFY2(std::fabs(s - speed) <= 0.25 * speed,
                 qPrintable(
                     QStringLiteral("%1 widths/s against %2; all: %3").arg(double(s)).arg(speed).arg(seen)));
}

QTEST_GUILESS_MAIN(TestTouchScreens)
#include "tst_touchscreens.moc"
