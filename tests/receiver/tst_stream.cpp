// The stream as independent TUIO clients judge it: the real driver helper, library and program core (and, for
// restarts, the program itself), received by a client that drops late frames as the common clients do.
#include "DriverSessionProbe.h"
#include "HostResolverOverride.h"
#include "OscTestSupport.h"
#include "../tuio/StepClock.h"
#include "ReceiverTestEnvironment.h" // makeEvent, feed
#include "TUIONumbering.h"
#include "FrameWorkerThread.h"
#include "Tuio2TestClient.h"
#include "TuioTestClient.h"
#include "ZnReceiver.h"
#include "driver_test_support.h"
#include "prefs.h"

#include "../tuio/StderrCapture.h"

#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <utility>

using tuiotest::Event;

namespace {

// A touch script: one finger of a display drags from (x, y) to the right in steps 16 ms apart, then lifts.
std::string dragScript(int device, int contact, int x, int y, int steps)
{
    // Device and contact together name one finger, so each line of the script has to carry the
    // same pair.
    const std::string finger = std::to_string(device) + " " + std::to_string(contact);
    std::string script = "0 down " + finger + " " + std::to_string(x) + " " + std::to_string(y) + "\n";
    // dragScript(1, 0, 1000, 1000, 20) moves at 16, 32, ... 320 ms, reaches x = 11000 and lifts at
    // 336 ms. With steps = 0 it is a tap that lifts after 16 ms.
    for (int i = 1; i <= steps; ++i) {
        script += std::to_string(16 * i) + " move " + finger + " " + std::to_string(x + 500 * i) + " " +
                  std::to_string(y) + "\n";
    }
    return script + std::to_string(16 * (steps + 1)) + " up " + finger + "\n";
}

// Listening without a port number lets the system choose an unused one. The probe closes on
// return, which leaves the port for the program to bind; 0 means that listening failed.
int freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost) ? probe.serverPort() : 0;
}

// Maps 0..65535 to 0..1, so 1000 becomes about 0.01526. The division is done in double and then
// narrowed to float; the tests compare for exact equality, so the order of these two steps
// matters.
float normalised(int driverUnits)
{
    return float(driverUnits / 65535.0);
}

// True when some cursor the client holds now is exactly at this place in driver units. The session
// id is not looked at, so a finger that was removed and added again matches too; tests that care
// also count the events.
bool cursorAt(const tuiotest::Client& client, int x, int y)
{
    for (const auto& cursor : client.cursors()) {
        if (cursor.second.x == normalised(x) && cursor.second.y == normalised(y)) {
            return true;
        }
    }
    return false;
}

// The resolver seam: "slow.invalid" blocks until released (and then does not resolve); dotted addresses
// parse without any look-up.
std::mutex resolverMutex;
// Signals a change of either flag below. Both flags are read and written under resolverMutex, as
// the look-up and the test run on different threads.
std::condition_variable resolverChanged;
// Set by the resolver once it is inside the slow look-up, so that the test can wait for that
// moment instead of sleeping.
bool resolverEntered = false;
// Set by the test to let the slow look-up go on.
bool resolverReleased = false;

// Runs on whatever thread asks for the look-up. Its error text ends up in the warning the user
// gets, which slowLookupNeverHoldsUpTouches compares word for word.
HostLookup testResolver(const char* host)
{
    HostLookup lookup;
    lookup.host = host;
    if (std::strcmp(host, "slow.invalid") == 0) {
        std::unique_lock<std::mutex> lock(resolverMutex);
        resolverEntered = true;
        resolverChanged.notify_all();
        // Waiting gives up the mutex, so the test can see resolverEntered and set resolverReleased
        // meanwhile. The limit of 60 seconds keeps a failed test from hanging for good; released
        // or timed out, the answer is the same error.
        resolverChanged.wait_for(lock, std::chrono::seconds(60), [] { return resolverReleased; });
        lookup.error = "the test's resolver knows no such name";
        return lookup;
    }
    // inet_pton returns 1 only for a complete dotted IPv4 address. Names such as "localhost" or
    // "unresolvable.invalid" take the error branch.
    in_addr address{};
    if (inet_pton(AF_INET, host, &address) == 1)
        lookup.address = HostAddress(AF_INET, &address);
    else
        lookup.error = "not a dotted address";
    return lookup;
}

// A TCP stream client: each bundle after its size as a 4-byte big-endian integer.
class TcpStreamClient
{
public:
    // Connects to this machine and blocks until that succeeds or fails. On failure the socket is
    // closed and fd stays -1, so callers check isOpen() before they read.
    explicit TcpStreamClient(int port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~TcpStreamClient()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    bool isOpen() const { return fd >= 0; }
    // The next bundle, or nullopt when none came within timeoutMs.
    std::optional<osctest::OscBundle> next(int timeoutMs)
    {
        std::uint8_t size[4];
        // The time limit holds for each wait for data, not for the bundle as a whole. A closed
        // connection gives nullopt just as silence does, which is how the tests' reading loops
        // end.
        if (!read(size, 4, timeoutMs)) {
            return std::nullopt;
        }
        // The size is put together byte by byte, so the result does not depend on the machine's
        // byte order: 00 00 01 2C gives 300. The casts widen each byte before the shift, which
        // would otherwise be done in int.
        const std::size_t length =
            std::size_t(size[0]) << 24 | std::size_t(size[1]) << 16 | std::size_t(size[2]) << 8 | size[3];
        osctest::Bytes bytes(length);
        if (!read(bytes.data(), bytes.size(), timeoutMs)) {
            return std::nullopt;
        }
        return osctest::decodeBundle(bytes);
    }

private:
    // Fills exactly size bytes or fails. TCP keeps no message borders, so the four bytes of a size
    // may come as one and then three; the loop goes on where the last piece ended.
    bool read(std::uint8_t* data, std::size_t size, int timeoutMs)
    {
        std::size_t done = 0;
        while (done < size) {
            pollfd p{fd, POLLIN, 0};
            // 0 is a timeout and a negative value an error; both count as nothing received.
            if (::poll(&p, 1, timeoutMs) <= 0) {
                return false;
            }
            const ssize_t n = ::read(fd, data + done, size - done);
            // 0 means that the program closed the connection, after which no more data can come.
            if (n <= 0) {
                return false;
            }
            done += std::size_t(n);
        }
        return true;
    }
    int fd = -1;
};

// The source a TUIO 1.1 cursor bundle names ("" without a source message).
std::string sourceOf(const osctest::OscBundle& bundle)
{
    // The first message with the two arguments "source" and a name decides. The argument count is
    // checked first, because an alive message may have no further argument to look at.
    for (const osctest::OscMessage& message : bundle.messages) {
        if (message.args.size() == 2 && message.args[0].s == "source") {
            return message.args[1].s;
        }
    }
    return std::string();
}

} // namespace

// Each test gets its own driver helper, UDP receiver, session and client from init(), and then
// picks who sends the frames: the worker thread in real time, the test itself through frame() on a
// stepped clock, or a separate program process. Only the numbering's state file is carried from
// one test to the next, so a test must not expect particular numbers unless it writes that file
// itself.
class TestStream : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void gestureAfterSaveIsSeenWhole();
    void gestureAfterProgramRestart_data();
    void gestureAfterProgramRestart();
    void fingerHeldBeforeProgramStartArrives();
    void fingerHandedOverBeforeTheServersExistArrives();
    void twoSpellingsOfOneDestinationShareOneServer();
    void destinationChangedWhileAFingerIsDown();
    void tapShorterThanAFrameIsSeen();
    void heldFingerWhoseAddWasLostAppears();
    void lostLiftIsRepairedWithinAFewFrames();
    void numbersWrapBeforeTheSignedLimit();
    void slowLookupNeverHoldsUpTouches();
    void streamClientHearsEveryDisplay_data();
    void streamClientHearsEveryDisplay();
    void streamHoldsCursorBundlesAndOneGoodbye();
    void tuio2ClientsSeeOneAddPerFingerAcrossStreamJoins();

private:
    void connectProgram();
    // A new session whose servers run on the test's stepped clock.
    void newSession(const TickClock* tickClock);
    // Replaces the session made by init(), so it has to come before connectProgram(); a connection
    // made earlier would be lost with the old session.
    void useSteppedClock();
    void startWorker();
    void stopWorker();
    void play(const std::string& script);
    // Waits until the callback has seen contact's touch state (after an event injected through the helper).
    bool delivered(unsigned char device, int contact, bool down);
    void frame(double stepMs = 1000.0 / 60);
    // Starts the real program against this test's receiver and returns once its frames flow. The
    // caller owns the process and ends it.
    bool startProgram(QProcess& program);

    // Lives as long as the test object, so sessions and program runs that follow each other find
    // the same state file.
    QTemporaryDir state;
    std::unique_ptr<korvo_test::DriverFixture> driver;
    std::unique_ptr<osctest::UdpReceiver> receiver;
    // Shared by each session and the worker thread; declared before both, so it is destroyed after
    // them.
    FrameWake frameWake;
    std::unique_ptr<TUIONumbering> numbering;
    std::unique_ptr<DriverSession> session;
    // The common UDP view of a test. It is not reset between program runs within a test, which is
    // what lets it notice frame numbers that go backwards.
    tuiotest::Client client;
    // Time in milliseconds that moves only in frame(). It counts only for sessions made by
    // useSteppedClock().
    StepClock clock{1000000};
    FrameWorkerThread workerThread{frameWake};
};

// Runs once, before the first init(), because newSession() asks for the default state file and
// must already find the changed environment.
void TestStream::initTestCase()
{
    // The numbering's state file of this test, never the user's.
    QVERIFY(state.isValid());
    ::setenv("XDG_STATE_HOME", state.path().toUtf8().constData(), 1);
}

void TestStream::init()
{
    driver = std::make_unique<korvo_test::DriverFixture>();
    QVERIFY(driver->ok());
    receiver = std::make_unique<osctest::UdpReceiver>();
    QVERIFY(receiver->isOpen());
    QVERIFY(driver->startHelper());
    // Sends the program's UDP stream to the port this test's receiver was given, so no other
    // listener on the machine is involved.
    prefSetSetting("tuio port", int(receiver->port()), ZnPrefDWORD, 0);
    newSession(nullptr);
    // Counts of events, announcements and dropped frames start from zero in each test.
    client = tuiotest::Client();
}

// The worker stops first, so no frame is being sent while driver and servers are shut down. This
// runs after each test, also where no worker was started or the test has already shut down by
// itself, so these calls have to bear being made twice.
void TestStream::cleanup()
{
    stopWorker();
    ZnTerminateKorvo(*session, true);
    ZnTerminateTUIOServer(*session);
    // The resolver is global to the process; left in place, the test's version would answer the
    // look-ups of the tests that follow.
    setHostResolver(nullptr);
    session.reset();
    receiver.reset();
    driver.reset();
}

void TestStream::newSession(const TickClock* tickClock)
{
    // Nothing of an earlier test or session is left; the numbering continues from its state file as a new
    // run of the program does.
    session.reset();
    // The session was built on this numbering, so it is gone before the numbering is. The old
    // numbering in turn is gone before the new one reads the state file.
    numbering.reset();
    numbering = std::make_unique<TUIONumbering>(TUIONumbering::defaultStateFile());
    session = std::make_unique<DriverSession>(*numbering, frameWake, ZnDriverApi::library(), tickClock);
}

void TestStream::useSteppedClock()
{
    newSession(&clock);
}

// The three steps of a program start: driver, settings, servers. Servers need the settings that
// were loaded before them. Tests that have to act between two steps, or expect the servers to
// fail, make the calls themselves.
void TestStream::connectProgram()
{
    QVERIFY(ZnInitializeKorvo(*session));
    ZnLoadReceiverSettings(*session);
    QVERIFY(ZnInitializeTUIOServer(*session));
}

void TestStream::startWorker()
{
    workerThread.start(*session);
}

void TestStream::stopWorker()
{
    QVERIFY(workerThread.stop());
}

// Each script gets its own file, as the counter runs on through the whole process. The file is
// closed before the helper is asked to play it, so the helper reads it complete.
void TestStream::play(const std::string& script)
{
    static int count = 0;
    const std::string path = driver->home() + "script" + std::to_string(++count) + ".txt";
    std::FILE* file = std::fopen(path.c_str(), "w");
    QVERIFY(file != nullptr);
    std::fputs(script.c_str(), file);
    std::fclose(file);
    const auto result = driver->ctl({"play", path});
    QVERIFY2(result.exitCode == 0, result.err.c_str());
}

// Asks the session's own state again and again for up to ten seconds. Tests without a worker need
// this: the event travels through another process, and a frame sent too early would not contain
// it.
bool TestStream::delivered(unsigned char device, int contact, bool down)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000) {
        {
            // The driver's callback changes these states on another thread. The lock is held for
            // one look only and is free during the sleep; otherwise the callback could never
            // deliver what is being waited for.
            std::lock_guard<std::mutex> lock(DriverSessionProbe::lock(*session));
            const auto state = DriverSessionProbe::deviceStates(*session).constFind(device);
            // A contact never seen must not pass for a lifted one. Asking for the value of a
            // missing key gives false, so without contains() a wait for a lift would succeed
            // before anything had arrived.
            if (state != DriverSessionProbe::deviceStates(*session).constEnd() &&
                state->touching.contains(contact) && state->touching.value(contact) == down) {
                return true;
            }
        }
        QThread::msleep(2);
    }
    return false;
}

// One turn of the frame worker, done on the test's own thread. Time moves on first, so the frame
// sees the new time; by default 60 calls make one second. Use it only while no worker runs.
void TestStream::frame(double stepMs)
{
    clock.now += stepMs;
    ZnSendTUIOFrames(*session);
}

bool TestStream::startProgram(QProcess& program)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("XDG_STATE_HOME", state.path());
    // The process takes its environment when it starts, so this has to come before start(). The
    // shared state directory is what makes a second run continue the numbers of the first.
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(KORVO_TUIO_PATH), {"-p", QString::number(receiver->port())});
    // Up once it announced itself (an empty bundle with fseq -1) and its frame worker runs: the first
    // keep-alive, a second later, comes from the worker. (A slow start, as under AddressSanitizer, would
    // otherwise see a whole stroke played before the worker's first frame.)
    const int before = client.announcements();
    // The client may have heard an earlier run, so both waits look for a change from the present
    // values and not for a first announcement or frame.
    const std::int32_t frameBefore = client.lastFrame();
    // Each wait starts only when the one before it succeeded, so a process that cannot start fails
    // at once without using up the other time limits.
    return program.waitForStarted(10000) &&
           client.pumpUntil(
               *receiver, [before](const tuiotest::Client& c) { return c.announcements() > before; },
               10000) &&
           client.pumpUntil(
               *receiver, [frameBefore](const tuiotest::Client& c) { return c.lastFrame() != frameBefore; },
               10000);
}

void TestStream::gestureAfterSaveIsSeenWhole()
{
    connectProgram();
    startWorker();
    play(dragScript(1, 0, 1000, 1000, 20));
    QVERIFY2(
        client.pumpUntil(*receiver, [](const tuiotest::Client& c) { return c.count(Event::Removed) == 1; }),
        client.describe().c_str());

    // Save: the servers are replaced. The next stroke must reach the client whole.
    QVERIFY(ZnApplySettings(*session));
    // Starts elsewhere than the first stroke, so its last position cannot be mistaken for one of
    // the first stroke's.
    play(dragScript(1, 0, 2000, 3000, 20));
    QVERIFY2(
        client.pumpUntil(*receiver, [](const tuiotest::Client& c) { return c.count(Event::Removed) == 2; }),
        client.describe().c_str());
    // Searched from the end, this is the last position of the second stroke: 2000 + 500 * 20 =
    // 12000. A stroke cut short would end at a smaller x.
    const Event& lastUpdate = *std::find_if(client.events().rbegin(), client.events().rend(),
                                            [](const Event& e) { return e.kind == Event::Updated; });
    QCOMPARE(lastUpdate.x, normalised(2000 + 500 * 20));
    // The client drops frames whose number is not later than the last one. New servers that began
    // their numbers again would show here.
    QCOMPARE(client.droppedFrames(), 0);
}

void TestStream::gestureAfterProgramRestart_data()
{
    QTest::addColumn<int>("stopSignal");
    QTest::newRow("short run ended by SIGTERM") << int(SIGTERM);
    // SIGKILL cannot be caught, so this run ends without a goodbye and without a chance to save
    // anything on exit. The next run must still go on with later frame numbers.
    QTest::newRow("killed run") << int(SIGKILL);
}

void TestStream::gestureAfterProgramRestart()
{
    QFETCH(int, stopSignal);
    // The same client hears both runs. The first stroke ends at 6000 and the second at 7000, so
    // each run is checked by its own last position.
    for (int run = 1; run <= 2; ++run) {
        QProcess program;
        QVERIFY2(startProgram(program), qPrintable(QStringLiteral("run %1 did not start").arg(run)));
        // A short run: one stroke of a few frames, then the program ends (the second run ends normally).
        play(dragScript(1, 0, 1000 * run, 1000, 10));
        QVERIFY2(
            client.pumpUntil(*receiver,
                             [run](const tuiotest::Client& c) { return c.count(Event::Removed) == run; }),
            qPrintable(QStringLiteral("run %1:\n").arg(run) + QString::fromStdString(client.describe())));
        const Event& lastUpdate = *std::find_if(client.events().rbegin(), client.events().rend(),
                                                [](const Event& e) { return e.kind == Event::Updated; });
        QCOMPARE(lastUpdate.x, normalised(1000 * run + 500 * 10));
        ::kill(pid_t(program.processId()), run == 1 ? stopSignal : SIGTERM);
        QVERIFY(program.waitForFinished(10000));
        client.pump(*receiver, 100); // its goodbye, if it could say one
    }
    QCOMPARE(client.droppedFrames(), 0);
}

void TestStream::fingerHeldBeforeProgramStartArrives()
{
    // Goes to the helper while no program is connected. The program can learn of this finger only
    // from what the driver hands over on connecting.
    QCOMPARE(driver->ctl({"down", "1", "3", "5000", "6000"}).exitCode, 0);
    QProcess program;
    QVERIFY(startProgram(program));
    QVERIFY2(client.pumpUntil(*receiver, [](const tuiotest::Client& c) { return cursorAt(c, 5000, 6000); }),
             client.describe().c_str());

    QCOMPARE(driver->ctl({"move", "1", "3", "7000", "6000"}).exitCode, 0);
    QVERIFY2(client.pumpUntil(*receiver, [](const tuiotest::Client& c) { return cursorAt(c, 7000, 6000); }),
             client.describe().c_str());
    QCOMPARE(driver->ctl({"up", "1", "3"}).exitCode, 0);
    QVERIFY2(
        client.pumpUntil(*receiver, [](const tuiotest::Client& c) { return c.count(Event::Removed) == 1; }),
        client.describe().c_str());
    // The hand-over and the events that follow must be one finger to the client, not an add for
    // each.
    QCOMPARE(client.count(Event::Added), 1);
    QVERIFY(client.cursors().empty());

    ::kill(pid_t(program.processId()), SIGTERM);
    QVERIFY(program.waitForFinished(10000));
    QCOMPARE(client.droppedFrames(), 0);
}

// The program's start in its order, with the hand-over of the held finger surely before the servers exist.
void TestStream::fingerHandedOverBeforeTheServersExistArrives()
{
    QCOMPARE(driver->ctl({"down", "1", "3", "5000", "6000"}).exitCode, 0);
    QVERIFY(ZnInitializeKorvo(*session));
    // Without this wait the servers might come up before the finger does, and the case this test
    // is for would not occur.
    QVERIFY(delivered(1, 3, true));
    ZnLoadReceiverSettings(*session);
    QVERIFY(ZnInitializeTUIOServer(*session));
    startWorker();
    QVERIFY2(client.pumpUntil(*receiver, [](const tuiotest::Client& c) { return cursorAt(c, 5000, 6000); }),
             client.describe().c_str());
    QCOMPARE(driver->ctl({"move", "1", "3", "7000", "6000"}).exitCode, 0);
    QVERIFY2(client.pumpUntil(*receiver, [](const tuiotest::Client& c) { return cursorAt(c, 7000, 6000); }),
             client.describe().c_str());
    QCOMPARE(driver->ctl({"up", "1", "3"}).exitCode, 0);
    QVERIFY2(client.pumpUntil(*receiver, [](const tuiotest::Client& c) { return c.cursors().empty(); }),
             client.describe().c_str());
    QCOMPARE(client.count(Event::Added), 1);
    QCOMPARE(client.count(Event::Removed), 1);
}

void TestStream::twoSpellingsOfOneDestinationShareOneServer()
{
    const std::string port = std::to_string(receiver->port());
    // The ini file is replaced while no helper runs, and the new helper starts with the two
    // displays already in it.
    QVERIFY(driver->stopHelper());
    QVERIFY(driver->writeIni("[driver]\ntuio displays have own host = \"true\"\n"
                             "[display 1]\ndevice name = \"Left\"\ntuio host = \"127.0.0.1\"\ntuio port = " +
                             port +
                             "\n[display 2]\ndevice name = \"Right\"\ntuio host = \"localhost\"\n"
                             "tuio port = " +
                             port + "\n"));
    QVERIFY(driver->startHelper());
    connectProgram();
    // The status lists a single server, although display 2 spells the address differently.
    QCOMPARE(ZnTUIOServerStatus(*session),
             QStringLiteral("TUIO Server running on 127.0.0.1:%1").arg(receiver->port()));
    startWorker();

    // One finger on each display, both contact 0.
    QCOMPARE(driver->ctl({"down", "1", "0", "1000", "1000"}).exitCode, 0);
    QCOMPARE(driver->ctl({"down", "2", "0", "5000", "5000"}).exitCode, 0);
    QVERIFY2(client.pumpUntil(*receiver, [](const tuiotest::Client& c) { return c.cursors().size() == 2; }),
             client.describe().c_str());
    QCOMPARE(driver->ctl({"move", "2", "0", "6000", "5000"}).exitCode, 0);
    QVERIFY(client.pumpUntil(*receiver, [](const tuiotest::Client& c) { return cursorAt(c, 6000, 5000); }));
    // A client removes cursors that an alive list leaves out. Two servers sending separate lists
    // to one port would make it lose this finger whenever the other display spoke, so it is looked
    // for after the move and again after the lift.
    QVERIFY(cursorAt(client, 1000, 1000));
    QCOMPARE(driver->ctl({"up", "2", "0"}).exitCode, 0);
    QVERIFY(client.pumpUntil(*receiver, [](const tuiotest::Client& c) { return c.cursors().size() == 1; }));
    QVERIFY(cursorAt(client, 1000, 1000));
    QCOMPARE(driver->ctl({"up", "1", "0"}).exitCode, 0);
    QVERIFY(client.pumpUntil(*receiver, [](const tuiotest::Client& c) { return c.cursors().empty(); }));
    QCOMPARE(client.count(Event::Added), 2);
    QCOMPARE(client.droppedFrames(), 0);
}

void TestStream::destinationChangedWhileAFingerIsDown()
{
    connectProgram();
    startWorker();
    QCOMPARE(driver->ctl({"down", "1", "3", "1000", "1000"}).exitCode, 0);
    QVERIFY(client.pumpUntil(*receiver, [](const tuiotest::Client& c) { return c.cursors().size() == 1; }));

    // Another process names the same destination in other words, without any Save.
    QProcess editor;
    // Adds the line right below the [driver] heading, straight in the file, so the program gets no
    // call that tells it of the change.
    editor.start("sed", {"-i", "/^\\[driver\\]/a tuio host = \"localhost\"",
                         QString::fromStdString(driver->iniPath())});
    QVERIFY(editor.waitForFinished(10000));
    QCOMPARE(editor.exitCode(), 0);
    // The change is noticed some time after the file was written. The move below must come after
    // that, or it would only test the old destination.
    QTRY_COMPARE_WITH_TIMEOUT(prefGetSetting("tuio host", ZnPrefString, 0).toString(),
                              QStringLiteral("localhost"), 10000);

    QCOMPARE(driver->ctl({"move", "1", "3", "3000", "1000"}).exitCode, 0);
    QVERIFY2(client.pumpUntil(*receiver, [](const tuiotest::Client& c) { return cursorAt(c, 3000, 1000); }),
             client.describe().c_str());
    QCOMPARE(driver->ctl({"up", "1", "3"}).exitCode, 0);
    QVERIFY2(
        client.pumpUntil(*receiver, [](const tuiotest::Client& c) { return c.count(Event::Removed) == 1; }),
        client.describe().c_str());
}

void TestStream::tapShorterThanAFrameIsSeen()
{
    connectProgram();
    client.pump(*receiver, 50);
    // Down and up in one step of the script, with no frame in between (no worker runs).
    play("0 down 1 5 7000 9000\n0 up 1 5\n");
    // True only once the contact is known and up, so both events of the tap are in before the
    // first frame is sent.
    QVERIFY(delivered(1, 5, false));
    // Two frames, because a client needs one with the finger to add it and a later one without it
    // to remove it. The tap has to be kept until the first has gone out, although the finger is
    // already up.
    ZnSendTUIOFrames(*session);
    ZnSendTUIOFrames(*session);
    client.pump(*receiver, 50);
    QCOMPARE(client.count(Event::Added), 1);
    QCOMPARE(client.count(Event::Removed), 1);
    QCOMPARE(client.events().front().x, normalised(7000));
    QCOMPARE(client.events().front().y, normalised(9000));
}

void TestStream::heldFingerWhoseAddWasLostAppears()
{
    useSteppedClock();
    connectProgram();
    client.pump(*receiver, 50);
    QCOMPARE(driver->ctl({"down", "1", "2", "4000", "4000"}).exitCode, 0);
    QVERIFY(delivered(1, 2, true));
    frame();
    // Draining without feeding the client is the loss. That something was drained proves that the
    // frame with the add had really been sent.
    QVERIFY(!receiver->drain(50).empty()); // the datagram with the add is lost on its way

    const double lost = clock.now;
    // Up to 1.5 seconds of stepped time, about 90 frames. The finger does not move, so only a
    // repeat by the program itself can bring it to the client.
    while (client.cursors().empty() && clock.now - lost < 1500) {
        frame();
        client.pump(*receiver, 5);
    }
    QVERIFY2(cursorAt(client, 4000, 4000), client.describe().c_str());
}

void TestStream::lostLiftIsRepairedWithinAFewFrames()
{
    useSteppedClock();
    connectProgram();
    client.pump(*receiver, 50);
    QCOMPARE(driver->ctl({"down", "1", "4", "3000", "3000"}).exitCode, 0);
    QVERIFY(delivered(1, 4, true));
    // The finger rests long enough for every repeat of its add to have gone out.
    for (int i = 0; i < 10; ++i) {
        frame();
        client.pump(*receiver, 5);
    }
    QCOMPARE(int(client.cursors().size()), 1);

    QCOMPARE(driver->ctl({"up", "1", "4"}).exitCode, 0);
    QVERIFY(delivered(1, 4, false));
    // A relay between the program and the client drops the first datagram without the cursor.
    bool droppedLift = false;
    const double liftedAt = clock.now;
    // 200 ms of stepped time are about twelve frames; the repeat of the lift must arrive within
    // them.
    while (!client.cursors().empty() && clock.now - liftedAt < 200) {
        frame();
        for (const osctest::Bytes& bytes : receiver->drain(5)) {
            const auto bundle = osctest::decodeBundle(bytes);
            QVERIFY(bundle);
            const auto alive = osctest::aliveIds(*bundle);
            // Drops one datagram only. Bundles without an alive list are passed on, as they say
            // nothing about the lift.
            if (!droppedLift && alive && alive->empty()) {
                droppedLift = true;
                continue;
            }
            client.feed(*bundle);
        }
    }
    // If nothing was dropped, the lift arrived the normal way and the checks below would prove
    // nothing about the repair.
    QVERIFY(droppedLift);
    QVERIFY2(client.cursors().empty(), client.describe().c_str());
    // Repeated lifts must not become repeated removals.
    QCOMPARE(client.count(Event::Removed), 1);
}

void TestStream::numbersWrapBeforeTheSignedLimit()
{
    // A state file as a long history of runs leaves it: both sequences a few numbers below the limit.
    QFile file(TUIONumbering::defaultStateFile());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("frame 2147483610\nsession 2147483643\n");
    file.close();

    useSteppedClock(); // a new numbering reads the file
    connectProgram();
    client.pump(*receiver, 50);
    std::vector<std::int32_t> frames;
    constexpr int gestures = 12;
    // Twelve gestures of six frames each make 72 calls of frame(), while only 38 frame numbers,
    // 2147483610 to 2147483647, are left before the limit. The wrap therefore falls in the middle
    // of the run.
    for (int gesture = 0; gesture < gestures; ++gesture) {
        // The position comes before the touch, so the finger appears where it is and its add is
        // not followed by a jump.
        feed(*session, makeEvent(ZnEventPosition, 1, 0, 1000, 1000));
        feed(*session, makeEvent(ZnEventTouchState, 1, 0, 0, 0, 1));
        frame();
        for (int step = 1; step <= 4; ++step) {
            feed(*session, makeEvent(ZnEventPosition, 1, 0, 1000 + 100 * step, 1000));
            frame();
        }
        feed(*session, makeEvent(ZnEventTouchState, 1, 0, 0, 0, 0));
        frame();
        for (const auto& bytes : receiver->drain(5)) {
            const auto bundle = osctest::decodeBundle(bytes);
            QVERIFY(bundle);
            frames.push_back(osctest::fseq(*bundle).value_or(0));
            client.feed(*bundle);
        }
    }
    QCOMPARE(client.count(Event::Added), gestures);
    QCOMPARE(client.count(Event::Updated), gestures * 4);
    QCOMPARE(client.count(Event::Removed), gestures);
    // The client has to take 1 as later than 2147483647. A plain comparison of the numbers would
    // drop each frame after the wrap.
    QCOMPARE(client.droppedFrames(), 0);
    // The frame numbers went up to the limit and on from 1; the session ids too.
    QVERIFY(std::find(frames.begin(), frames.end(), 2147483647) != frames.end());
    QVERIFY(std::find(frames.begin(), frames.end(), 1) != frames.end());
    QCOMPARE(client.events().front().sessionId, 2147483643);
    // Five ids, 2147483643 to 2147483647, serve the first five gestures. The other seven get 1 to
    // 7, so the last id is 12 - 5 = 7.
    QCOMPARE(client.events().back().sessionId, gestures - (2147483647 - 2147483643 + 1));
}

void TestStream::slowLookupNeverHoldsUpTouches()
{
    osctest::UdpReceiver second;
    QVERIFY(second.isOpen());
    QVERIFY(driver->stopHelper());
    QVERIFY(driver->writeIni(
        "[driver]\ntuio displays have own host = \"true\"\n"
        "[display 1]\ntuio host = \"127.0.0.1\"\ntuio port = " +
        std::to_string(receiver->port()) +
        "\n[display 2]\ntuio host = \"127.0.0.1\"\ntuio port = " + std::to_string(second.port()) + "\n"));
    QVERIFY(driver->startHelper());
    {
        std::lock_guard<std::mutex> lock(resolverMutex);
        // The flags are global and are set before the resolver is put in place, so no look-up can
        // meet old values.
        resolverEntered = resolverReleased = false;
    }
    // Installed before the servers start. Both displays have dotted addresses at this point, which
    // the test's resolver answers at once.
    setHostResolver(testResolver);
    connectProgram();
    startWorker();

    // Display 2 now names a host whose look-up hangs; Save runs on a thread of its own, as the GUI would.
    prefSetSetting("tuio host", QStringLiteral("slow.invalid"), ZnPrefString, 2);
    StderrCapture errors;        // the failed server's own line
    // Static, so that the presenter can use it without capturing anything.
    static QStringList warnings; // written by the saving thread, read after it was joined
    warnings.clear();
    ZnSetWarningPresenter([](const QString&, const QString& text) { warnings << text; });
    std::thread save([this] { ZnApplySettings(*session); });
    {
        // Touches sent before the look-up has begun would prove nothing, so the test goes on only
        // when Save is known to be stuck in the resolver.
        std::unique_lock<std::mutex> lock(resolverMutex);
        QVERIFY(resolverChanged.wait_for(lock, std::chrono::seconds(10), [] { return resolverEntered; }));
    }

    // Touches on display 1 flow while the look-up hangs.
    QCOMPARE(driver->ctl({"down", "1", "0", "1000", "1000"}).exitCode, 0);
    QCOMPARE(driver->ctl({"move", "1", "0", "2000", "1000"}).exitCode, 0);
    // Kept and checked only after the join: a check that fails returns from the test, and
    // destroying a thread that was not joined ends the process.
    const bool flowed =
        client.pumpUntil(*receiver, [](const tuiotest::Client& c) { return cursorAt(c, 2000, 1000); });
    bool stillLookingUp = false;
    {
        std::lock_guard<std::mutex> lock(resolverMutex);
        stillLookingUp = !resolverReleased;
        resolverReleased = true;
    }
    resolverChanged.notify_all();
    // After the join the saving thread can no longer write to the list of warnings, so it is read
    // without a lock.
    save.join();
    errors.finish();
    ZnSetWarningPresenter(nullptr);
    QCOMPARE(warnings.size(), 1);
    QVERIFY(warnings[0].contains(
        QStringLiteral("Reason: cannot resolve slow.invalid: the test's resolver knows no such name\n")));
    QVERIFY2(flowed, client.describe().c_str());
    QVERIFY(stillLookingUp);
    // Display 1 keeps its server and display 2 has lost its own, so the status must not claim that
    // everything runs.
    QCOMPARE(ZnTUIOServerStatus(*session), QStringLiteral("Some or all TUIO servers not running"));
}

void TestStream::streamClientHearsEveryDisplay_data()
{
    QTest::addColumn<bool>("perDisplay");
    // In this row the common destination fails, so no UDP server can start and the stream is all
    // that is left. In the other row each display has its own working UDP server.
    QTest::newRow("a destination that does not resolve") << false;
    QTest::newRow("one destination per display") << true;
}

void TestStream::streamClientHearsEveryDisplay()
{
    QFETCH(bool, perDisplay);
    osctest::UdpReceiver second;
    setHostResolver(testResolver);
    QVERIFY(driver->stopHelper());
    // The text is put in after an opening quote, so it begins with the host, closes the quote
    // itself and then adds the port line.
    const std::string display1 = perDisplay ? "127.0.0.1\"\ntuio port = " + std::to_string(receiver->port())
                                            : "unresolvable.invalid\"\ntuio port = 3333";
    QVERIFY(driver->writeIni(std::string("[driver]\ntuio displays have own host = \"") +
                             (perDisplay ? "true" : "false") +
                             "\"\ntuio host = \"unresolvable.invalid\"\ntuio port = 3333\n"
                             "[display 1]\ndevice name = \"Left\"\ntuio host = \"" +
                             display1 +
                             "\n[display 2]\ndevice name = \"Right\"\ntuio host = \"127.0.0.1\"\n"
                             "tuio port = " +
                             std::to_string(second.port()) + "\n"));
    QVERIFY(driver->startHelper());
    QVERIFY(prefSetSetting("tuio tcp port", freePort(), ZnPrefDWORD, 0));
    QVERIFY(ZnInitializeKorvo(*session));
    ZnLoadReceiverSettings(*session);
    // Without a UDP server the start reports failure, yet the stream has to be there and work.
    // connectProgram() would take that result as an error, so its steps are written out here.
    QCOMPARE(ZnInitializeTUIOServer(*session), perDisplay);
    // Connected before the worker starts, so the client misses no frame of the strokes.
    TcpStreamClient stream(DriverSessionProbe::streams(*session).tcpPort());
    QVERIFY(stream.isOpen());
    startWorker();

    // One finger on each display, both contact 0: each drags and lifts.
    play(dragScript(1, 0, 1000, 1000, 5));
    play(dragScript(2, 0, 1000, 9000, 5));

    std::map<std::string, tuiotest::Client> bySource; // as a client that keeps sources apart sees them
    tuiotest::Client ignoringSources;
    QElapsedTimer timer;
    timer.start();
    const auto done = [&] {
        int removed = 0;
        for (const auto& source : bySource) {
            removed += source.second.count(Event::Removed);
        }
        return removed == 2;
    };
    // Short waits of 100 ms let the loop look at the ten-second limit even when the stream is
    // silent.
    while (!done() && timer.elapsed() < 10000) {
        const std::optional<osctest::OscBundle> bundle = stream.next(100);
        // Bundles of other profiles have their own content and are not for a cursor client.
        if (bundle && osctest::isProfile(*bundle, osctest::cursorProfile)) {
            bySource[sourceOf(*bundle)].feed(*bundle);
            ignoringSources.feed(*bundle);
        }
    }
    // Collected before the check, so a failure shows what each source was seen to do.
    std::string seen;
    for (const auto& source : bySource) {
        seen += "source \"" + source.first + "\":\n" + source.second.describe();
    }
    QVERIFY2(done(), seen.c_str());
    int added = 0;
    for (const auto& source : bySource) {
        added += source.second.count(Event::Added);
        QCOMPARE(source.second.droppedFrames(), 0);
        QVERIFY(source.second.cursors().empty());
    }
    QCOMPARE(added, 2);
    // One alive list for every display: a client that ignores the source adds and removes each finger once.
    QCOMPARE(int(bySource.size()), 1);
    // Frame numbers have to rise across the whole stream. Displays that counted separately would
    // make this client drop frames of one of them.
    QCOMPARE(ignoringSources.droppedFrames(), 0);
    QCOMPARE(ignoringSources.count(Event::Added), 2);
    QCOMPARE(ignoringSources.count(Event::Removed), 2);
    // Session ids are the program's, not the source's: no two fingers share one.
    std::set<std::int32_t> sessions;
    for (const auto& source : bySource) {
        for (const Event& event : source.second.events()) {
            if (event.kind == Event::Added) {
                sessions.insert(event.sessionId);
            }
        }
    }
    QCOMPARE(int(sessions.size()), 2);
}

void TestStream::streamHoldsCursorBundlesAndOneGoodbye()
{
    QVERIFY(prefSetSetting("tuio tcp port", freePort(), ZnPrefDWORD, 0));
    connectProgram();
    TcpStreamClient stream(DriverSessionProbe::streams(*session).tcpPort());
    QVERIFY(stream.isOpen());
    startWorker();
    play(dragScript(1, 0, 1000, 1000, 5));
    // Held through the exit, and long enough for keep-alives of both profiles to fall due.
    QCOMPARE(driver->ctl({"down", "1", "1", "2000", "2000"}).exitCode, 0);
    QVERIFY(delivered(1, 1, true));
    // Hides the member of the same name: this one is fed from the TCP stream and must not mix with
    // what the UDP receiver gets.
    tuiotest::Client client;
    std::vector<osctest::OscBundle> bundles;
    QElapsedTimer timer;
    timer.start();
    // Reads for a fixed time rather than until something is seen, since extra bundles that ought
    // not to be there can only show by waiting for them.
    while (timer.elapsed() < 2500) {
        if (auto bundle = stream.next(100)) {
            client.feed(*bundle);
            bundles.push_back(*bundle);
        }
    }
    // The finger that dragged and the held one were both added; only the held one is still there.
    QCOMPARE(client.count(Event::Added), 2);
    QCOMPARE(int(client.cursors().size()), 1);

    // The program's exit.
    stopWorker();
    ZnTerminateKorvo(*session, true);
    ZnTerminateTUIOServer(*session);
    // Reads what was sent during the shutdown and ends when the connection closes or one second
    // passes in silence.
    while (auto bundle = stream.next(1000)) {
        client.feed(*bundle);
        bundles.push_back(*bundle);
    }
    // The finger is still down at the driver, so only the shutdown itself can have taken its
    // cursor away.
    QVERIFY2(client.cursors().empty(), client.describe().c_str());
    QCOMPARE(client.count(Event::Removed), 2);
    int goodbyes = 0;
    for (const osctest::OscBundle& bundle : bundles) {
        QVERIFY(osctest::isProfile(bundle, osctest::cursorProfile));
        // Any bundle with frame number -1 counts, an announcement too. A bundle without a frame
        // number does not compare equal to -1 and is left out.
        goodbyes += osctest::fseq(bundle) == -1 ? 1 : 0;
    }
    QCOMPARE(goodbyes, 1);
}

// Ten seconds of two resting fingers in TUIO 2.0, one that never moved and one that moved once, while two
// stream clients join: every client adds each finger once.
void TestStream::tuio2ClientsSeeOneAddPerFingerAcrossStreamJoins()
{
    // Set before the servers are made, as are the stream's port and the clock.
    prefSetSetting("tuio protocol", QStringLiteral("2.0"), ZnPrefString, 0);
    QVERIFY(prefSetSetting("tuio tcp port", freePort(), ZnPrefDWORD, 0));
    useSteppedClock();
    connectProgram();
    TUIOStreams& streams = DriverSessionProbe::streams(*session);
    tuiotest::Tuio2Client udpClient;
    const auto pumpUdp = [&] {
        for (const osctest::Bytes& bytes : receiver->drain(5)) {
            if (const auto bundle = osctest::decodeBundle(bytes)) {
                udpClient.feed(*bundle);
            }
        }
    };
    QCOMPARE(driver->ctl({"down", "1", "1", "2000", "2000"}).exitCode, 0);
    QCOMPARE(driver->ctl({"down", "1", "2", "4000", "4000"}).exitCode, 0);
    QVERIFY(delivered(1, 1, true));
    QVERIFY(delivered(1, 2, true));
    // Sends both fingers at their first places before the second one moves, so that the move is a
    // change to a known finger.
    frame();
    QCOMPARE(driver->ctl({"move", "1", "2", "4100", "4000"}).exitCode, 0);
    QElapsedTimer timer;
    timer.start();
    // The ten seconds of the test begin only when the UDP client knows both fingers; how long the
    // move takes to come through does not matter.
    while (udpClient.adds.size() < 2 && timer.elapsed() < 10000) {
        frame();
        pumpUdp();
    }

    std::vector<std::unique_ptr<TcpStreamClient>> joined;
    // 600 frames at 60 a second are ten seconds of stepped time. The joins at frames 200 and 400
    // fall at about 3.3 and 6.7 seconds.
    for (int tick = 0; tick < 600; ++tick) {
        if (tick == 200 || tick == 400) {
            const int before = streams.clientCount();
            joined.push_back(std::make_unique<TcpStreamClient>(streams.tcpPort()));
            QVERIFY(joined.back()->isOpen());
            timer.restart();
            // Connecting may succeed before the program has taken the client in. Waiting for the
            // count makes sure that the next frame already goes to it. No frame is sent meanwhile,
            // so stepped time stands still.
            while (streams.clientCount() == before && timer.elapsed() < 10000) {
                QThread::msleep(2);
            }
            QCOMPARE(streams.clientCount(), before + 1);
        }
        frame();
        pumpUdp();
    }
    QCOMPARE(int(udpClient.adds.size()), 2);
    // Counted by id: a join that made the program add the fingers again for everyone would show as
    // a 2 here.
    for (const auto& added : udpClient.adds) {
        QCOMPARE(added.second, 1);
    }
    for (const auto& stream : joined) {
        tuiotest::Tuio2Client client;
        // Read only now, after all frames; until then the data waits in the connection. A silence
        // of 300 ms ends it.
        while (const auto bundle = stream->next(300)) {
            client.feed(*bundle);
        }
        // The late clients must know the same ids as the UDP client, each added once, although
        // both fingers had been resting long before they joined.
        QCOMPARE(client.adds, udpClient.adds);
        QCOMPARE(client.removes, 0);
    }
}

// Runs without a window system, so the test works on a machine with no display.
QTEST_GUILESS_MAIN(TestStream)
#include "tst_stream.moc"
