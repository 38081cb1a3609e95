// The helper, the API library and the control tool together, as real processes on a real socket.
#include "driver.h"
#include "driver_test_support.h"
#include "protocol.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <dirent.h>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

// Runs the helper, the API library and the control tool against each other and checks what
// arrives. Commands go in through ctl processes or raw messages on the helper's socket, the helper
// passes records to its subscribers, and the library hands them to a callback on its own thread.
// That callback stores each record in one shared, mutex-guarded list, which the tests wait on and
// then inspect. The list outlives a single test, so the fixture clears it after starting a fresh
// helper and disconnects the library before that helper's fixture goes away. Many tests send a
// final marker record and rely on delivery order to prove that nothing unwanted came before it.
extern char** environ;

namespace {

using korvo_test::DriverFixture;
using Clock = std::chrono::steady_clock;

// What a callback saw: the raw record bytes, the calling thread, and when.
struct Seen
{
    // Kept as bytes so that tests can check fields at fixed offsets, independent of how the struct
    // declares them.
    unsigned char raw[sizeof(ZnDataEvent)];
    std::thread::id thread;
    Clock::time_point at;
    uint8_t u8(size_t offset) const { return raw[offset]; }
    int32_t i32(size_t offset) const
    {
        // Copying through memcpy avoids an aliasing or alignment problem that a cast pointer into
        // the byte array could have.
        int32_t v;
        std::memcpy(&v, raw + offset, sizeof v);
        return v;
    }
};

// Guards the list below: the callback appends on the library's thread while the test reads on its
// own. Hold it for every access, including iteration.
std::mutex seenMutex;
std::condition_variable seenChanged;
std::vector<Seen> seen;

// The default callback of these tests. The user value must be the one given at registration,
// 0x5eed. The record is copied and stamped before the lock is taken, so a test that is busy
// reading the list does not delay the time noted.
void ZNAPI_CALL record(uint32_t userValue, const ZnDataEvent* e)
{
    EXPECT_EQ(userValue, 0x5eedu);
    Seen s;
    std::memcpy(s.raw, e, sizeof s.raw);
    s.thread = std::this_thread::get_id();
    s.at = Clock::now();
    std::lock_guard<std::mutex> lock(seenMutex);
    seen.push_back(s);
    seenChanged.notify_all();
}

size_t seenCount()
{
    std::lock_guard<std::mutex> lock(seenMutex);
    return seen.size();
}

// Returns true as soon as at least this many records are stored, so more may follow or already be
// there. Tests that need an exact number check the size afterwards. On timeout the result is the
// condition's last value.
bool waitForEvents(size_t count, int timeoutMs = 5000)
{
    std::unique_lock<std::mutex> lock(seenMutex);
    return seenChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return seen.size() >= count; });
}

// The threads of this process: an event connection's thread shows here until it has ended.
size_t threadCount()
{
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        // The names in this folder are thread ids; skipping names that start with a dot leaves out
        // the two directory entries "." and "..".
        while (dirent* entry = readdir(dir))
            n += entry->d_name[0] != '.' ? 1 : 0;
        closedir(dir);
    }
    return n;
}

// Waits, with a generous bound, until no more threads run than before a connection was made.
bool waitForThreadsToEnd(size_t baseline)
{
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (threadCount() > baseline && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return threadCount() <= baseline;
}

// Connects the library the way the program does.
bool connectLikeTheProgram(uint32_t mask = ZnEventMask, ZnDataCallbackFunction cb = record)
{
    char folder[1024];
    if (!DLL_ZnApiDefaultSettingsPath(folder, sizeof folder))
        return false;
    DLL_ZnApiInit(folder);
    if (!DLL_ZnApiOpen())
        return false;
    return DLL_ZnApiRegisterDataCallback(0x5eed, 0, mask, cb) != 0;
}

// Undoes the connection in reverse order and ignores the results, because it also runs after a
// partial connection or when the test has already disconnected.
void disconnectLikeTheProgram(ZnDataCallbackFunction cb = record)
{
    DLL_ZnApiUnregisterDataCallback(cb);
    DLL_ZnApiClose();
    DLL_ZnApiTerminate();
}

// Takes the text between the first "key=" and the end of that line. With "clients=3" at position
// 0, the value starts at 7 + 1 = 8 and the newline is at 9, so one character, "3", is returned. A
// missing key gives "(missing)", which makes a failed comparison readable.
std::string statusValue(const DriverFixture& d, const std::string& key)
{
    std::string out = d.ctl({"status"}).out;
    size_t pos = out.find(key + "=");
    if (pos == std::string::npos)
        return "(missing)";
    size_t end = out.find('\n', pos);
    return out.substr(pos + key.size() + 1, end - pos - key.size() - 1);
}

class DriverEvents : public ::testing::Test
{
protected:
    // The helper must be running before a test connects. The list is cleared here because it is
    // global and still holds the records of the test before.
    void SetUp() override
    {
        ASSERT_TRUE(driver.ok());
        ASSERT_TRUE(driver.startHelper()) << driver.helperLog();
        std::lock_guard<std::mutex> lock(seenMutex);
        seen.clear();
    }
    // Runs even when an ASSERT ended the test early, so no callback or connection leaks into the
    // next test. The fixture member is destroyed only after this, so the library lets go first.
    void TearDown() override { disconnectLikeTheProgram(); }

    DriverFixture driver;
};

TEST_F(DriverEvents, DeliversExactRecordsOnTheLibrarysThread)
{
    ASSERT_TRUE(connectLikeTheProgram());
    ASSERT_EQ(driver.ctl({"down", "1", "7", "100", "65535"}).exitCode, 0);
    ASSERT_EQ(driver.ctl({"move", "1", "7", "0", "200"}).exitCode, 0);
    ASSERT_EQ(driver.ctl({"up", "1", "7"}).exitCode, 0);
    ASSERT_EQ(driver.ctl({"quit-request"}).exitCode, 0);
    // A second quit request marks the end: records come in order, so anything extra would come before it.
    ASSERT_EQ(driver.ctl({"quit-request"}).exitCode, 0);
    // Six records from five commands: the down gives a position and a touch state, and the move,
    // the lift and the two quit requests give one each.
    ASSERT_TRUE(waitForEvents(6));
    std::lock_guard<std::mutex> lock(seenMutex);
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(uint32_t(seen[5].i32(72)), uint32_t(ZnEventQuitRequest));
    struct Expected
    {
        uint32_t type;
        uint8_t touch;
        int32_t x, y;
        uint8_t device, contact;
    };
    // A down is delivered as its position first, then its touch state. The coordinates in touch
    // rows and the touch value in position rows are fillers: the loop compares them only for the
    // type they belong to.
    const Expected expected[] = {{1, 0, 100, 65535, 1, 7},
                                 {2, 1, 0, 0, 1, 7},
                                 {1, 0, 0, 200, 1, 7},
                                 {2, 0, 0, 0, 1, 7},
                                 {512, 0, 0, 0, 0, 0}};
    for (size_t i = 0; i < 5; ++i) {
        const Seen& s = seen[i];
        // The documented offsets, read from the raw bytes.
        EXPECT_EQ(uint32_t(s.i32(72)), expected[i].type) << i;
        EXPECT_EQ(s.u8(68), expected[i].device) << i;
        EXPECT_EQ(s.u8(69), expected[i].contact) << i;
        if (expected[i].type == 1) {
            EXPECT_EQ(s.i32(12), expected[i].x) << i;
            EXPECT_EQ(s.i32(16), expected[i].y) << i;
        }
        if (expected[i].type == 2) {
            EXPECT_EQ(s.u8(4), expected[i].touch) << i;
        }
        // Delivery must not happen on the thread that registered the callback, which is the one
        // running this test.
        EXPECT_NE(s.thread, std::this_thread::get_id());
    }
}

TEST_F(DriverEvents, InjectedRecordsCarryTheTimeTheHelperReceivedThem)
{
    ASSERT_NE(&DLL_ZnApiEventSampleTime, nullptr);
    ASSERT_TRUE(connectLikeTheProgram());
    // The three readings bracket the two commands. They can be compared with the helper's stamps
    // because the processes share the machine's monotonic clock, and ctl has exited before the
    // next reading is taken.
    const long long before = znkorvo::monotonicNs();
    ASSERT_EQ(driver.ctl({"down", "1", "7", "100", "200"}).exitCode, 0);
    const long long between = znkorvo::monotonicNs();
    ASSERT_EQ(driver.ctl({"move", "1", "7", "300", "200"}).exitCode, 0);
    const long long after = znkorvo::monotonicNs();
    ASSERT_TRUE(waitForEvents(3));
    std::lock_guard<std::mutex> lock(seenMutex);
    ASSERT_EQ(seen.size(), 3u);
    int64_t times[3] = {};
    for (size_t i = 0; i < 3; ++i) {
        ZnDataEvent e;
        std::memcpy(&e, seen[i].raw, sizeof e);
        ASSERT_NE(DLL_ZnApiEventSampleTime(&e, &times[i]), 0) << i;
    }
    // The down's position and touch state came in one request: one time. The move came later.
    EXPECT_EQ(times[0], times[1]);
    EXPECT_GE(times[0], before);
    EXPECT_LE(times[0], between);
    EXPECT_GE(times[2], between);
    EXPECT_LE(times[2], after);
    // A record the driver did not stamp has no time.
    const ZnDataEvent blank{};
    int64_t none = 0;
    EXPECT_EQ(DLL_ZnApiEventSampleTime(&blank, &none), 0);
}

// Registers for touch states only. The downs also produce positions, and a quit request is sent
// between them, yet just three records may arrive: contact 0 down, contact 0 up and contact 1
// down.
TEST_F(DriverEvents, MaskSelectsTypes)
{
    ASSERT_TRUE(connectLikeTheProgram(ZnEventTouchState));
    ASSERT_EQ(driver.ctl({"down", "1", "0", "5", "5"}).exitCode, 0);
    ASSERT_EQ(driver.ctl({"quit-request"}).exitCode, 0);
    ASSERT_EQ(driver.ctl({"up", "1", "0"}).exitCode, 0);
    // Contact 1 going down marks the end: records come in order, so anything unselected would come before it.
    ASSERT_EQ(driver.ctl({"down", "1", "1", "5", "5"}).exitCode, 0);
    ASSERT_TRUE(waitForEvents(3));
    std::lock_guard<std::mutex> lock(seenMutex);
    ASSERT_EQ(seen.size(), 3u);
    for (const Seen& s : seen)
        EXPECT_EQ(s.i32(72), 2);
    EXPECT_EQ(seen[0].u8(69), 0);
    EXPECT_EQ(seen[1].u8(69), 0);
    EXPECT_EQ(seen[2].u8(69), 1);
}

// Starts znapi_probe with stdout to a file.
pid_t startProbe(const std::vector<std::string>& args, const std::string& outFile,
                 const char* asUser = nullptr)
{
    std::vector<std::string> all;
    if (asUser)
        all = {"/usr/bin/setpriv", std::string("--reuid=") + asUser, std::string("--regid=") + asUser,
               "--clear-groups", ZNAPI_PROBE_PATH};
    else
        all = {ZNAPI_PROBE_PATH};
    all.insert(all.end(), args.begin(), args.end());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The output file is opened in the child before setpriv runs, so it is opened with this
    // process's rights. An existing file is emptied first.
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    // These pointers refer to the strings held in the vector above, so that vector must not change
    // until the spawn call has returned.
    for (std::string& a : all)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number directly instead of setting errno, so anything but 0 is
    // a failure. It does not search PATH, so the program must be given as a path.
    int r = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return r == 0 ? pid : -1;
}

// A file that does not exist yet reads as an empty string, which lets a caller poll for output
// before the probe has created its file.
std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Blocks until the child ends and reaps it. A child killed by a signal has no exit code and gives
// -1, so it cannot pass for a success.
int waitExit(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(DriverEvents, EveryClientGetsEveryEvent)
{
    ASSERT_TRUE(connectLikeTheProgram());
    std::string outA = driver.home() + "../a.out", outB = driver.home() + "../b.out";
    pid_t a = startProbe({"listen", "63", "10000"}, outA);
    pid_t b = startProbe({"listen", "63", "10000"}, outB);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    // Both probes must have reported ready before anything is played, or they would miss the first
    // records. The loop gives them about 500 times 10 ms, 5 s, and the client count below then
    // shows whether they made it.
    for (int i = 0; i < 500 && (slurp(outA).find("ready") == std::string::npos ||
                                slurp(outB).find("ready") == std::string::npos);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // This process and the two probes. The ctl process that asks for the status is not counted
    // among the clients.
    EXPECT_EQ(statusValue(driver, "clients"), "3");
    korvo_test::CommandResult played = driver.ctl({"play", DRIVER_SCRIPTS_DIR "/drag.txt", "--speed", "0"});
    ASSERT_EQ(played.exitCode, 0) << played.err;
    EXPECT_EQ(played.out, "sent=63\n");
    EXPECT_EQ(waitExit(a), 0);
    EXPECT_EQ(waitExit(b), 0);
    ASSERT_TRUE(waitForEvents(63));
    // Comparing the whole outputs checks content and order together: a lost, repeated or swapped
    // record in one probe would make them differ.
    EXPECT_EQ(slurp(outA), slurp(outB));
    EXPECT_NE(slurp(outA).find("event type=2 device=1 contact=0 x=0 y=0 touch=0\n"), std::string::npos);
}

// The script's timing is measured in bench/driver (BM_PlayKeepsTheScriptsTiming); here its records and
// comments.
TEST_F(DriverEvents, PlayReadsTimedScriptsWithComments)
{
    ASSERT_TRUE(connectLikeTheProgram());
    std::string script = driver.home() + "../timed.txt";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before ctl opens it. It holds a comment on a line of its own and one after an action,
    // since both forms must be accepted.
    std::ofstream(script) << "# two touches a second apart\n0 down 1 0 1 2\n1000 up 1 0 # lift\n";
    korvo_test::CommandResult played = driver.ctl({"play", script, "--speed", "2"});
    ASSERT_EQ(played.exitCode, 0) << played.err;
    ASSERT_TRUE(waitForEvents(3));
    std::lock_guard<std::mutex> lock(seenMutex);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].i32(72), ZnEventPosition);
    EXPECT_EQ(seen[1].i32(72), ZnEventTouchState);
    EXPECT_EQ(seen[1].u8(4), 1);
    EXPECT_EQ(seen[2].i32(72), ZnEventTouchState);
    EXPECT_EQ(seen[2].u8(4), 0);
}

// The program unregisters, closes and terminates while holding the lock that its callback takes.
enum class Step
{
    Unregister,
    Close,
    Terminate
};

// Stands for a lock of the calling program. The test holds it while it calls the library, and the
// callback below needs it to finish.
std::mutex programLock;
// Counts callbacks that have begun, raised before they try to take the lock. The test can
// therefore see that a callback is stuck, and later that no second one started.
std::atomic<int> blockedCalls{0};
std::atomic<bool> recordStayedValid{true};

// Copies the record, reports that it has begun, then blocks on the program's lock. By the time it
// gets the lock, the library may already have been closed or terminated, so comparing the record
// with the copy shows whether its memory was kept intact while the callback was still running.
void ZNAPI_CALL lockingCallback(uint32_t, const ZnDataEvent* e)
{
    ZnDataEvent copy;
    std::memcpy(&copy, e, sizeof copy);
    blockedCalls.fetch_add(1);
    std::lock_guard<std::mutex> lock(programLock);
    if (std::memcmp(&copy, e, sizeof copy) != 0) // read again after Terminate ran
        recordStayedValid = false;
}

// The parameter is the sequence of library calls to make, in order, while the callback is blocked.
class NoWait : public DriverEvents, public ::testing::WithParamInterface<std::vector<Step>>
{
};

// Each call must return at once although a callback is stuck, and no further callback may begin
// after it. Waiting for the callback inside the library would deadlock, because the callback waits
// for the lock that this thread holds.
TEST_P(NoWait, ReturnsWhileACallbackWaitsForTheCallersLock)
{
    blockedCalls = 0;
    const size_t baseline = threadCount();
    ASSERT_TRUE(connectLikeTheProgram(ZnEventMask, lockingCallback));
    std::atomic<bool> finished{false};
    // Allows about 1000 times 10 ms, 10 s. On a deadlock the main thread can never come back to
    // fail the test normally, so the whole process is ended with _Exit, which runs no destructors
    // that might block as well.
    std::thread watchdog([&] {
        for (int i = 0; i < 1000 && !finished; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!finished) {
            std::fprintf(stderr, "deadlock: an operation waited for the blocked callback\n");
            std::_Exit(3);
        }
    });
    {
        std::unique_lock<std::mutex> held(programLock);
        ASSERT_EQ(driver.ctl({"down", "1", "0", "10", "20"}).exitCode, 0); // two events
        // The calls must overlap a running callback. Without this wait they could finish before
        // the first record was delivered and the test would prove nothing.
        while (blockedCalls.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (Step s : GetParam()) {
            int r = s == Step::Unregister ? DLL_ZnApiUnregisterDataCallback(lockingCallback)
                    : s == Step::Close    ? DLL_ZnApiClose()
                                          : DLL_ZnApiTerminate();
            EXPECT_EQ(r, 1);
        }
        // Set while the lock is still held, so the time the next ctl command takes does not count
        // against the watchdog.
        finished = true;
        // Still registered and connected only in the Unregister case: later events must not arrive either.
        driver.ctl({"up", "1", "0"});
    }
    watchdog.join();
    // Wait until the library has handled everything sent before: a closed connection's thread has ended; an
    // open one has gone on to a later record, which only a new registration hears.
    if (GetParam() == std::vector<Step>{Step::Unregister}) {
        ASSERT_NE(DLL_ZnApiRegisterDataCallback(0x5eed, 0, ZnEventMask, record), 0);
        ASSERT_EQ(driver.ctl({"down", "1", "9", "1", "1"}).exitCode, 0);
        std::unique_lock<std::mutex> lock(seenMutex);
        ASSERT_TRUE(seenChanged.wait_for(lock, std::chrono::seconds(10), [] {
            // Contact 9 is used by no other command in this test, so seeing it proves that the
            // connection has moved past the records sent earlier.
            return std::any_of(seen.begin(), seen.end(), [](const Seen& s) { return s.u8(69) == 9; });
        }));
        seen.clear();
    } else {
        ASSERT_TRUE(waitForThreadsToEnd(baseline)) << "the closed connection's thread did not end";
    }
    // The down alone produced two records. The first is the blocked one, so a count of 1 means
    // that the second was dropped, as was the lift sent after the calls.
    EXPECT_EQ(blockedCalls.load(), 1) << "a callback began after the operation returned";
    EXPECT_TRUE(recordStayedValid.load());
    disconnectLikeTheProgram(lockingCallback);
    DLL_ZnApiUnregisterDataCallback(record);
    // The program's reconnection sequence works afterwards.
    ASSERT_TRUE(connectLikeTheProgram());
    ASSERT_EQ(driver.ctl({"up", "1", "0"}).exitCode, 0);
    EXPECT_TRUE(waitForEvents(1));
}

// Each call is tried alone, so that Close and Terminate must cope with a callback that is still
// registered, and then in the full order used at shutdown.
INSTANTIATE_TEST_SUITE_P(Steps, NoWait,
                         ::testing::Values(std::vector<Step>{Step::Unregister},
                                           std::vector<Step>{Step::Close}, std::vector<Step>{Step::Terminate},
                                           std::vector<Step>{Step::Unregister, Step::Close,
                                                             Step::Terminate}));

TEST_F(DriverEvents, HelperRestartIsNoticedAndReconnectionWorks)
{
    ASSERT_TRUE(connectLikeTheProgram());
    ASSERT_EQ(DLL_ZnApiMousePortInterfaceEnable(0), 1);
    pid_t before = driver.helperPid();
    // SIGKILL gives the helper no chance to say goodbye, so the library has to notice the loss
    // from the broken connection itself.
    ASSERT_TRUE(driver.stopHelper(SIGKILL));
    ASSERT_TRUE(waitForEvents(1)); // the lost connection
    // Dead helper: nothing hangs, nothing crashes, calls report failure.
    EXPECT_EQ(DLL_ZnApiMousePortInterfaceEnable(1), 0);
    // Without a helper the answer is 1, the same as when calibration is off; it becomes 0 only for
    // this name while calibration is on.
    EXPECT_EQ(DLL_ZnApiProgramConcurrency("Korvo - ZNCALIB", 0, 1, 0), 1);
    EXPECT_EQ(DLL_ZnApiGetRelativeDevice(0), 1); // settings still come from the file
    disconnectLikeTheProgram();
    EXPECT_FALSE(connectLikeTheProgram());
    // The failed attempt above had already run Init, so it is ended here before the next one.
    DLL_ZnApiTerminate();
    ASSERT_TRUE(driver.startHelper()) << driver.helperLog();
    EXPECT_NE(driver.helperPid(), before);
    ASSERT_TRUE(connectLikeTheProgram());
    ASSERT_EQ(driver.ctl({"down", "1", "3", "1", "1"}).exitCode, 0);
    // The list was not cleared: one record is the lost connection and two come from the down after
    // the restart.
    ASSERT_TRUE(waitForEvents(3));
    EXPECT_EQ(DLL_ZnApiMousePortInterfaceEnable(1), 1);
    EXPECT_EQ(statusValue(driver, "mouse_emulation"), "1");
}

// The touch states seen so far, in order, as (device, contact, state).
std::vector<std::tuple<int, int, int>> seenTouchStates()
{
    std::vector<std::tuple<int, int, int>> states;
    std::lock_guard<std::mutex> lock(seenMutex);
    for (const Seen& s : seen) {
        ZnDataEvent e;
        std::memcpy(&e, s.raw, sizeof e);
        if (e.type == ZnEventTouchState)
            states.emplace_back(e.device, e.contact, e.touchState);
    }
    return states;
}

// Polls the filtered list instead of counting raw records, so that a record of another type, such
// as a lost connection, cannot satisfy the wait.
bool waitForTouchStates(size_t count)
{
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (seenTouchStates().size() < count && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return seenTouchStates().size() >= count;
}

// Leaves out display 1, which is how the tests below make that display disappear from the file.
const char* const onlyDisplayTwo =
    "[driver]\n\n[display 2]\ndevice name = \"Korvo Display 2\"\nrotation = 0\n"
    "rotatedcalibration = 0\n";

// A lift of a finger that is down is taken even when it arrives while the file lacks the finger's display
// (the helper is held still while the file changes, so the lift is read before anything else sees it).
TEST_F(DriverEvents, LiftIsTakenWhileTheFileLacksTheDisplay)
{
    ASSERT_TRUE(connectLikeTheProgram(ZnEventTouchState));
    ASSERT_EQ(driver.ctl({"down", "1", "0", "100", "200"}).exitCode, 0);
    ASSERT_TRUE(waitForTouchStates(1));
    const int fd = znkorvo::connectHelper(driver.home(), 5000);
    ASSERT_GE(fd, 0);
    znkorvo::Reply status;
    // A connect can succeed while the connection still waits in the listen queue. The reply proves
    // that the helper has accepted it, so the lift sent later is waiting on a connection the
    // helper already watches.
    ASSERT_TRUE(znkorvo::request(fd, znproto::OpStatus, 0, 0, nullptr, 0, &status, 5000)); // taken, polled
    ASSERT_TRUE(driver.pauseHelper(true));
    // The result is only checked after the helper runs again, as is that of the send, so a failure
    // here does not end the test with the helper still held.
    const bool written = driver.writeIni(onlyDisplayTwo);
    ZnDataEvent up{};
    up.device = 1;
    up.contact = 0;
    up.type = ZnEventTouchState;
    up.touchState = 0;
    // Sent whole into the socket of the held helper; its answer is read once it runs again.
    const znproto::Header header{znproto::kMagic, znproto::OpInject, 0, 0};
    // An inject request is one message: the header followed directly by the record. Sending the
    // two parts separately would make two messages.
    std::string message(reinterpret_cast<const char*>(&header), sizeof header);
    message.append(reinterpret_cast<const char*>(&up), sizeof up);
    const bool sent = znkorvo::sendMessage(fd, message.data(), message.size(), 5000);
    ASSERT_TRUE(driver.pauseHelper(false));
    char answer[znproto::kMaxMessage];
    const long length = znkorvo::receiveMessage(fd, answer, sizeof answer, 10000);
    close(fd);
    ASSERT_TRUE(written);
    ASSERT_TRUE(sent);
    ASSERT_GE(length, long(sizeof header));
    znproto::Header answered{};
    std::memcpy(&answered, answer, sizeof answered);
    EXPECT_EQ(answered.op, znproto::OpReply);
    // In a reply, 1 means accepted and 0 refused. The text after the header is shown when the
    // check fails.
    EXPECT_EQ(answered.a, 1) << std::string(answer + sizeof answered, size_t(length) - sizeof answered);
    ASSERT_TRUE(waitForTouchStates(2));
    const auto states = seenTouchStates();
    EXPECT_EQ(states[1], std::make_tuple(1, 0, 0));
    // Once lifted, the finger is no longer down: a lift of it on a display that is gone is refused.
    const korvo_test::CommandResult again = driver.ctl({"up", "1", "0"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("no display 1"), std::string::npos) << again.err;
    // A refused lift must not reach the subscribers: the list still holds just the down and the
    // one lift.
    EXPECT_EQ(seenTouchStates().size(), 2u);
}

// A display whose section leaves the file lifts the fingers that are down on it, and only those.
TEST_F(DriverEvents, DisplayThatLeavesTheFileLiftsItsContacts)
{
    ASSERT_TRUE(driver.writeIni(std::string(onlyDisplayTwo) +
                                "\n[display 1]\ndevice name = \"Korvo Display 1\"\nrotation = 0\n"));
    ASSERT_TRUE(connectLikeTheProgram(ZnEventTouchState));
    for (const auto& [display, contact] :
         std::vector<std::pair<std::string, std::string>>{{"1", "0"}, {"1", "1"}, {"2", "0"}})
        ASSERT_EQ(driver.ctl({"down", display, contact, "10", "10"}).exitCode, 0) << display << contact;
    ASSERT_TRUE(waitForTouchStates(3));
    // No ctl command runs between this write and the wait, so the lifts must come from the helper
    // noticing the changed file.
    ASSERT_TRUE(driver.writeIni(onlyDisplayTwo));
    ASSERT_TRUE(waitForTouchStates(5)) << driver.helperLog();
    ASSERT_EQ(driver.ctl({"up", "2", "0"}).exitCode, 0);
    ASSERT_TRUE(waitForTouchStates(6));
    const auto states = seenTouchStates();
    // Three downs, then the two lifts made for display 1, then the lift sent for display 2. A
    // helper that lifted every contact would put a lift for display 2 before the command asked for
    // it.
    const std::vector<std::tuple<int, int, int>> expected{{1, 0, 1}, {1, 1, 1}, {2, 0, 1},
                                                          {1, 0, 0}, {1, 1, 0}, {2, 0, 0}};
    EXPECT_EQ(states, expected);
    EXPECT_NE(driver.helperLog().find("display 1 is gone from znkorvo.ini: contact 1 lifted"),
              std::string::npos)
        << driver.helperLog();
}

// The end of the event connection reaches every callback once, whatever its mask; a Close is no loss.
TEST_F(DriverEvents, LostConnectionIsTheLastRecord)
{
    const size_t baseline = threadCount();
    EXPECT_EQ(DLL_ZnApiHelperProcessId(), -1);
    // The mask selects touch states only, so the record that arrives after the kill shows that the
    // loss is reported regardless of the mask.
    ASSERT_TRUE(connectLikeTheProgram(ZnEventTouchState));
    EXPECT_EQ(DLL_ZnApiHelperProcessId(), driver.helperPid());
    ASSERT_TRUE(driver.stopHelper(SIGKILL));
    ASSERT_TRUE(waitForEvents(1));
    {
        std::lock_guard<std::mutex> lock(seenMutex);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(uint32_t(seen[0].i32(72)), uint32_t(ZnEventLinkLost));
        EXPECT_NE(seen[0].thread, std::this_thread::get_id());
    }
    EXPECT_EQ(DLL_ZnApiHelperProcessId(), -1);
    disconnectLikeTheProgram();

    ASSERT_TRUE(driver.startHelper()) << driver.helperLog();
    ASSERT_TRUE(connectLikeTheProgram());
    EXPECT_EQ(DLL_ZnApiHelperProcessId(), driver.helperPid());
    // The connection is closed before the helper is killed. The process id must be forgotten at
    // once, and the kill that follows must not be reported as a loss.
    ASSERT_EQ(DLL_ZnApiClose(), 1);
    EXPECT_EQ(DLL_ZnApiHelperProcessId(), -1);
    ASSERT_TRUE(driver.stopHelper(SIGKILL));
    DLL_ZnApiTerminate();
    // Once the closed connection's thread has ended, it can report nothing more.
    ASSERT_TRUE(waitForThreadsToEnd(baseline)) << "the closed connection's thread did not end";
    // The one record is from the first half of the test, so the second half added none.
    EXPECT_EQ(seenCount(), 1u) << "a closed connection reported a loss";
}

TEST_F(DriverEvents, StuckHelperNeverHangsTheCaller)
{
    ASSERT_TRUE(connectLikeTheProgram());
    ASSERT_TRUE(driver.pauseHelper(true));
    // The requests give up (an unbounded wait would run into the test's timeout); how long one takes is
    // measured in bench/driver (BM_RequestToStuckHelper).
    EXPECT_EQ(DLL_ZnApiMousePortInterfaceEnable(1), 0);
    EXPECT_EQ(DLL_ZnApiProgramConcurrency("Korvo - ZNCALIB", 0, 1, 0), 1);
    EXPECT_EQ(DLL_ZnApiMousePortInterfaceEnable(1), 0);
    char name[64];
    // Settings are read from the file, so this works while the helper cannot answer.
    EXPECT_EQ(DLL_ZnApiGetSettingSZ(1, "device name", name, sizeof name), 1);
    EXPECT_STREQ(name, "Korvo Display 1");
    // The helper must run again before TearDown disconnects the library and the fixture ends.
    ASSERT_TRUE(driver.pauseHelper(false));
}

TEST_F(DriverEvents, DisplaysMouseEmulationAndCalibration)
{
    ASSERT_TRUE(connectLikeTheProgram());
    // The argument is a position in the list of displays, not a handle, and 0 means there is none
    // at that position. Once display 4 is added below, position 1 gives handle 4.
    EXPECT_EQ(DLL_ZnApiGetRelativeDevice(0), 1);
    EXPECT_EQ(DLL_ZnApiGetRelativeDevice(1), 0);
    // Starts at a value the file does not hold, so a call that reports success without writing the
    // result is caught.
    uint32_t calibration = 99;
    EXPECT_EQ(DLL_ZnApiGetSettingDWORD(1, "rotatedcalibration", &calibration), 1);
    EXPECT_EQ(calibration, 0u);
    ASSERT_EQ(driver.ctl({"rotate", "1", "270"}).exitCode, 0);
    int degrees = 0;
    EXPECT_EQ(DLL_ZnApiGetRotate(1, &degrees), 1);
    EXPECT_EQ(degrees, 270);
    // Quarter turns in any notation are stored as 0, 90, 180 or 270; anything else is refused and changes
    // nothing.
    const struct
    {
        const char* given;
        int exitCode, stored;
    } rotations[] = {{"-90", 0, 270}, {"450", 0, 90}, {"-720", 0, 0}, {"45", 1, 0}, {"-1", 1, 0}};
    for (const auto& r : rotations) {
        const korvo_test::CommandResult result = driver.ctl({"rotate", "1", r.given});
        EXPECT_EQ(result.exitCode, r.exitCode) << r.given << ": " << result.err;
        if (r.exitCode != 0) {
            EXPECT_NE(result.err.find("multiple of 90 degrees"), std::string::npos) << result.err;
        }
        EXPECT_EQ(DLL_ZnApiGetRotate(1, &degrees), 1);
        EXPECT_EQ(degrees, r.stored) << r.given;
    }

    EXPECT_EQ(statusValue(driver, "mouse_emulation"), "unset");
    EXPECT_EQ(DLL_ZnApiMousePortInterfaceEnable(0), 1);
    EXPECT_EQ(statusValue(driver, "mouse_emulation"), "0");
    EXPECT_EQ(DLL_ZnApiProgramConcurrency("Korvo - ZNCALIB", 0, 1, 0), 1);
    ASSERT_EQ(driver.ctl({"calibration", "on"}).exitCode, 0);
    // Calibration holds back only the program of this name; another name still gets 1 on the next
    // line.
    EXPECT_EQ(DLL_ZnApiProgramConcurrency("Korvo - ZNCALIB", 0, 1, 0), 0);
    EXPECT_EQ(DLL_ZnApiProgramConcurrency("Korvo - OTHER", 0, 1, 0), 1);
    EXPECT_EQ(statusValue(driver, "calibration"), "on");
    ASSERT_EQ(driver.ctl({"calibration", "off"}).exitCode, 0);
    EXPECT_EQ(DLL_ZnApiProgramConcurrency("Korvo - ZNCALIB", 0, 1, 0), 1);

    // Displays configured in the file are the helper's displays at once.
    std::string ini = driver.readIni();
    ASSERT_TRUE(driver.writeIni(ini + "\n[display 4]\ndevice name = \"Right\"\nrotation = 180\n"));
    // Asked directly after the write without any wait, so a setting cached from before the change
    // would fail here.
    EXPECT_EQ(DLL_ZnApiGetRelativeDevice(1), 4);
    EXPECT_NE(driver.ctl({"status"}).out.find("display=4 rotation=180 rotatedcalibration=0 device=none name=Right\n"),
              std::string::npos);
    ASSERT_EQ(driver.ctl({"down", "4", "0", "1", "1"}).exitCode, 0);
    EXPECT_TRUE(waitForEvents(2));
}

// One wrong command line with the exit code and a fragment of the error text it must give. The
// arguments BAD and BACKWARDS are placeholders for script paths, which are not known until the
// test's own folder exists.
struct BadInput
{
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* message;
};

class ControlTool : public DriverEvents, public ::testing::WithParamInterface<BadInput>
{
};

TEST_P(ControlTool, RejectsBadInputClearly)
{
    std::string bad = driver.home() + "../bad.txt";
    std::ofstream(bad) << "0 down 1 0 1 1\n# fine\n10 wiggle 1 0\n";
    std::string backwards = driver.home() + "../backwards.txt";
    std::ofstream(backwards) << "10 down 1 0 1 1\n5 up 1 0\n";
    std::vector<std::string> args;
    for (const std::string& a : GetParam().args)
        args.push_back(a == "BAD" ? bad : a == "BACKWARDS" ? backwards : a);
    korvo_test::CommandResult r = driver.ctl(args);
    EXPECT_EQ(r.exitCode, GetParam().exitCode) << r.err;
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    EXPECT_EQ(driver.ctl({"status"}).exitCode, 0); // the helper is unharmed
}

// Exit code 2 marks a command line that is wrong in itself, 1 one that is well formed but fails
// when carried out, such as a display that does not exist. The limits are tried one past the end:
// 65536 for a coordinate and 256 for a contact. The bad speed is given with a broken script and
// must still be what is reported, so options are checked first.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlTool,
    ::testing::Values(BadInput{"NoCommand", {}, 2, "Usage:"},
                      BadInput{"Unknown", {"wiggle"}, 2, "unknown command"},
                      BadInput{"DownMissingY", {"down", "1", "0", "5"}, 2, "down takes 4"},
                      BadInput{"XTooLarge", {"move", "1", "0", "65536", "0"}, 2, "0 to 65535"},
                      BadInput{"DeviceZero", {"up", "0", "0"}, 2, "display handle"},
                      BadInput{"ContactTooLarge", {"up", "1", "256"}, 2, "contact"},
                      BadInput{"NoSuchDisplay", {"down", "9", "0", "1", "1"}, 1, "no display 9"},
                      BadInput{"RotateNoDisplay", {"rotate", "9", "90"}, 1, "no display 9"},
                      BadInput{"RotateBadDegrees", {"rotate", "1", "ninety"}, 2, "degrees"},
                      BadInput{"CalibrationMaybe", {"calibration", "maybe"}, 2, "on or off"},
                      BadInput{"PlayMissingFile", {"play", "/nonexistent/x.txt"}, 1, "cannot open"},
                      BadInput{"PlayBadLine", {"play", "BAD"}, 1, "line 3: unknown action: wiggle"},
                      BadInput{"PlayBackwards", {"play", "BACKWARDS"}, 1, "line 2: time goes backwards"},
                      BadInput{"PlayBadSpeed", {"play", "BAD", "--speed", "-1"}, 2, "--speed"},
                      BadInput{"StatusExtra", {"status", "now"}, 2, "no arguments"}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

// Uses the driver fixture directly instead of the test class above, whose SetUp would start a
// helper. One query and one injection are tried, then the library itself, which must fail to open.
TEST(ControlToolWithoutHelper, FailsWithAMessage)
{
    DriverFixture driver;
    ASSERT_TRUE(driver.ok());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status"}, std::vector<std::string>{"down", "1", "0", "1", "1"}}) {
        korvo_test::CommandResult r = driver.ctl(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("no znkorvowu is running"), std::string::npos) << r.err;
    }
    EXPECT_EQ(DLL_ZnApiOpen(), 0);
    DLL_ZnApiTerminate();
}

// Raw protocol abuse: every bad message gets an error reply or a closed connection, never a crash.
TEST_F(DriverEvents, MalformedRequestsNeverHurtTheHelper)
{
    ASSERT_TRUE(connectLikeTheProgram());
    struct Raw
    {
        std::string bytes;
        bool expectReply; // else the helper closes the connection
    };
    auto header = [](uint32_t magic, uint32_t op, int a, int b) {
        znproto::Header h{magic, op, a, b};
        return std::string(reinterpret_cast<const char*>(&h), sizeof h);
    };
    ZnDataEvent farAway;
    // Clears padding as well as fields, because the record is sent as raw bytes.
    std::memset(&farAway, 0, sizeof farAway);
    farAway.type = 1;
    farAway.device = 1;
    // Above the largest coordinate, 65535.
    farAway.x = 70000;
    // Copies the other record and puts x back in range, so the type is the only thing wrong with
    // it.
    ZnDataEvent oddType = farAway;
    oddType.type = 7;
    oddType.x = 0;
    const Raw cases[] = {
        {"abc", false},
        {header(0xdeadbeef, znproto::OpStatus, 0, 0), false},
        {std::string(znproto::kMaxMessage + 100, 'x'), false},
        {header(znproto::kMagic, 999, 0, 0), true},
        {header(znproto::kMagic, znproto::OpInject, 0, 0) + "short", true},
        {header(znproto::kMagic, znproto::OpInject, 0, 0), true},
        {header(znproto::kMagic, znproto::OpInject, 0, 0) +
             std::string(reinterpret_cast<char*>(&farAway), 76),
         true},
        {header(znproto::kMagic, znproto::OpInject, 0, 0) +
             std::string(reinterpret_cast<char*>(&oddType), 76),
         true},
        {header(znproto::kMagic, znproto::OpMouseEnable, 5, 0), true},
        {header(znproto::kMagic, znproto::OpRotate, 1, 45), true},
    };
    // Each case gets a new connection, so one that the helper closes cannot affect the next.
    for (const Raw& c : cases) {
        int fd = znkorvo::connectHelper(driver.home(), 1000);
        ASSERT_GE(fd, 0);
        // A message over the limit may already fail while being sent; for the others a failed send
        // is an error of the test.
        ASSERT_TRUE(znkorvo::sendMessage(fd, c.bytes.data(), c.bytes.size(), 1000) ||
                    c.bytes.size() > znproto::kMaxMessage);
        std::vector<char> in(znproto::kMaxMessage);
        long n = znkorvo::receiveMessage(fd, in.data(), in.size(), 2000);
        if (c.expectReply) {
            ASSERT_GE(n, long(sizeof(znproto::Header)));
            znproto::Header h;
            std::memcpy(&h, in.data(), sizeof h);
            EXPECT_EQ(h.op, uint32_t(znproto::OpReply));
            EXPECT_EQ(h.a, 0) << "accepted a bad request";
        } else {
            EXPECT_LE(n, 0) << "expected the connection to be closed";
        }
        close(fd);
    }
    EXPECT_EQ(driver.ctl({"status"}).exitCode, 0);
    // No rejected record may have been passed on to the subscriber that was connected throughout.
    EXPECT_EQ(seenCount(), 0u);
    // The same process id shows that the helper survived, not that a new one took its place.
    EXPECT_EQ(statusValue(driver, "pid"), std::to_string(driver.helperPid()));
}

TEST_F(DriverEvents, ASubscriberThatNeverReadsDoesNotStopTheOthers)
{
    ASSERT_TRUE(connectLikeTheProgram());
    int lazy = znkorvo::connectHelper(driver.home(), 1000);
    ASSERT_GE(lazy, 0);
    znkorvo::Reply reply;
    ASSERT_TRUE(znkorvo::request(lazy, znproto::OpSubscribe, 0, 0, nullptr, 0, &reply, 1000));
    int size = 4096;
    // A small receive buffer fills early, so the helper's sends to this client stall soon.
    setsockopt(lazy, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    std::string script = driver.home() + "../long.txt";
    {
        std::ofstream out(script);
        // Ten contacts take turns, ten moves to each time step. The last index is 29999, at time
        // 2999 with contact 9, so the final x of a contact is 29990 plus its number; the
        // coordinate never reaches the wrap at 65536.
        for (int i = 0; i < 30000; ++i)
            out << i / 10 << " move 1 " << i % 10 << " " << i % 65536 << " 5\n";
        out << "3000 up 1 0\n";
    }
    korvo_test::CommandResult played = driver.ctl({"play", script, "--speed", "0"});
    ASSERT_EQ(played.exitCode, 0) << played.err;
    // The fast client may itself fall behind such a flood: then its waiting positions are coalesced, but it
    // gets the lift and every contact's last position.
    {
        std::unique_lock<std::mutex> lock(seenMutex);
        // The lift is the script's last line and its only touch state, so once it is at the end of
        // the list everything before it has been handled.
        ASSERT_TRUE(seenChanged.wait_for(lock, std::chrono::seconds(30), [] {
            return !seen.empty() && seen.back().i32(72) == ZnEventTouchState;
        })) << seen.size();
        // Later records overwrite earlier ones, which leaves each contact's last position even if
        // some in between were merged.
        std::map<int, int32_t> lastX;
        for (const Seen& e : seen)
            if (e.i32(72) == ZnEventPosition)
                lastX[e.u8(69)] = e.i32(12);
        ASSERT_EQ(lastX.size(), 10u);
        for (int contact = 0; contact < 10; ++contact)
            EXPECT_EQ(lastX[contact], 29990 + contact) << "contact " << contact;
    }
    // Its queue is far from full, so it goes only once it has taken nothing for 5 s.
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (driver.helperLog().find("takes no messages") == std::string::npos && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(driver.helperLog().find("takes no messages"), std::string::npos) << driver.helperLog();
    // Closed only after the log check, since the helper would otherwise drop this client for
    // having gone away instead of for not reading.
    close(lazy);
}

TEST_F(DriverEvents, RefusesPeersOfAnotherUser)
{
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run a client as another user";
    // Open the folder and the socket to everyone, so that only the credential check stands in the way.
    std::string root = driver.home() + "..";
    // Mode 0711 lets another user pass through the folder without listing it. Connecting to a Unix
    // socket also needs write permission on it, hence 0666 below.
    ASSERT_EQ(chmod(root.c_str(), 0711), 0);
    ASSERT_EQ(chmod(driver.home().c_str(), 0711), 0);
    ASSERT_EQ(chmod((driver.home() + "znkorvowu.sock").c_str(), 0666), 0);
    // A folder the other user may write to, inside the test's private root.
    std::string outDir = root + "/probe";
    ASSERT_EQ(mkdir(outDir.c_str(), 0777), 0);
    // mkdir's mode is reduced by the umask, so the full permissions are set separately.
    ASSERT_EQ(chmod(outDir.c_str(), 0777), 0);
    std::string out = outDir + "/probe.out";
    pid_t other = startProbe({"open"}, out, "65534");
    ASSERT_GT(other, 0);
    // The probe itself ends normally; the refusal shows in the open=0 it prints.
    EXPECT_EQ(waitExit(other), 0);
    EXPECT_EQ(slurp(out), "open=0\n");
    unlink(out.c_str());
    EXPECT_NE(driver.helperLog().find("refused a client of user 65534"), std::string::npos)
        << driver.helperLog();
    // The same probe as the helper's own user connects.
    pid_t same = startProbe({"open"}, out);
    EXPECT_EQ(waitExit(same), 0);
    EXPECT_EQ(slurp(out), "open=1\n");
    unlink(out.c_str());
}

} // namespace
