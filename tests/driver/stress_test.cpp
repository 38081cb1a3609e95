// The helper under stress, one case per way it used to fail: a client that floods requests and never reads
// the replies, a slow subscriber beside a fast one, a descriptor limit, a home the helper cannot write, a
// settings file it cannot use, a symlinked settings file, and temporary files left by killed writers. Every
// case has the same shape: prepare the home, start the helper (perhaps as another user or under a lower
// limit), provoke it, then read its log and what it left behind.
#include "driver.h"
#include "driver_test_support.h"
#include "inistore.h"
#include "protocol.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using korvo_test::DriverFixture;
using Clock = std::chrono::steady_clock;

// Resident-memory bound of a helper with one client that never reads (documented in driver/README.md). The
// sanitizers keep freed memory in quarantine and map shadow memory, so their builds get more room; a helper
// with unbounded queues reaches about 1 GB either way.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kHelperMemoryBoundKiB = 512 * 1024;
#else
constexpr long kHelperMemoryBoundKiB = 64 * 1024;
#endif

const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups", "--"};

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return bool(out.flush());
}

size_t countOf(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

template <class Pred> bool waitFor(Pred pred, int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A field of /proc/PID/status in kB, or -1.
long procStatusKiB(pid_t pid, const char* field)
{
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, std::strlen(field), field) == 0 && line[std::strlen(field)] == ':')
            return std::atol(line.c_str() + std::strlen(field) + 1);
    return -1;
}

std::string statusValue(const korvo_test::CommandResult& status, const std::string& key)
{
    std::istringstream in(status.out);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + "=") == 0)
            return line.substr(key.size() + 1);
    return {};
}

// Opens the home to another user: the cases that need a file the helper cannot read run the helper (and the
// tools) as nobody when the test runs as root, since root reads every file.
bool handHomeToNobody(DriverFixture& d)
{
    std::string root = d.home() + "..";
    return chmod(root.c_str(), 0711) == 0 && chown(d.home().c_str(), 65534, 65534) == 0;
}

std::atomic<long> fastReceived{0};
std::atomic<bool> fastLifted{false};
void ZNAPI_CALL countEvent(uint32_t, const ZnDataEvent* e)
{
    if (e->type == ZnEventTouchState)
        fastLifted = true;
    fastReceived.fetch_add(1);
}

struct Case
{
    const char* name;
    // Before the helper starts: shapes the home. Returns why the case cannot run here (then it is skipped),
    // or an empty text.
    std::function<std::string(DriverFixture&)> prepare;
    bool helperStarts;
    // With the helper running (when it starts): what the case does to it, with its own assertions.
    std::function<void(DriverFixture&)> provoke;
    // What the helper's log must and must not show afterwards ("{home}" stands for the driver home).
    std::vector<std::string> logHas;
    std::vector<std::string> logLacks;
};

// ---- The cases ----

std::string manyLongDisplays(DriverFixture& d)
{
    // 255 displays with 250-character names: every status reply is close to the 64 KiB message limit.
    std::string ini = "[driver]\n";
    for (int dev = 1; dev <= 255; ++dev)
        ini += "[display " + std::to_string(dev) + "]\ndevice name = \"" + std::string(250, 'n') + "\"\n";
    return d.writeIni(ini) ? "" : "cannot write znkorvo.ini";
}

void floodUnreadRequests(DriverFixture& d)
{
    int fd = znkorvo::connectHelper(d.home(), 2000);
    ASSERT_GE(fd, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    znproto::Header h{znproto::kMagic, znproto::OpStatus, 0, 0};
    bool closedByHelper = false;
    // Take one reply now and then: the client reads, only far slower than it asks, so the queue fills
    // however slowly a loaded machine builds the replies, before the helper's no-progress rule applies.
    std::vector<char> reply(znproto::kMaxMessage);
    auto nextRead = Clock::now();
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!closedByHelper && Clock::now() < deadline) {
        if (Clock::now() >= nextRead) {
            recv(fd, reply.data(), reply.size(), MSG_DONTWAIT);
            nextRead = Clock::now() + std::chrono::milliseconds(500);
        }
        if (send(fd, &h, sizeof h, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
            continue;
        if (errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 10);
        } else {
            closedByHelper = true; // EPIPE or ECONNRESET: the helper dropped us
        }
    }
    close(fd);
    EXPECT_TRUE(closedByHelper) << "the flooding client was never dropped";
    long hwm = procStatusKiB(d.helperPid(), "VmHWM");
    ASSERT_GT(hwm, 0);
    std::printf("helper peak resident memory: %ld KiB\n", hwm);
    EXPECT_LT(hwm, kHelperMemoryBoundKiB) << "peak resident memory of the helper in KiB";
    EXPECT_EQ(d.ctl({"status"}).exitCode, 0);
}

void slowBesideFast(DriverFixture& d)
{
    char folder[1024] = {};
    ASSERT_EQ(DLL_ZnApiDefaultSettingsPath(folder, sizeof folder), 1);
    DLL_ZnApiInit(folder);
    ASSERT_NE(DLL_ZnApiOpen(), 0);
    fastReceived = 0;
    fastLifted = false;
    DLL_ZnApiRegisterDataCallback(0, 0, ZnEventMask, countEvent);

    int slow = znkorvo::connectHelper(d.home(), 2000);
    ASSERT_GE(slow, 0);
    znkorvo::Reply reply;
    ASSERT_TRUE(znkorvo::request(slow, znproto::OpSubscribe, 0, 0, nullptr, 0, &reply, 2000));
    std::atomic<bool> stop{false}, slowDropped{false}, slowLifted{false};
    std::thread reader([&] {
        // One message every half second, as a client busy elsewhere would.
        std::vector<char> buf(znproto::kMaxMessage);
        while (!stop && !slowLifted) {
            long n = znkorvo::receiveMessage(slow, buf.data(), buf.size(), 500);
            if (n == 0 || (n < 0 && errno != ETIMEDOUT)) {
                slowDropped = true;
                return;
            }
            for (long at = long(sizeof(znproto::Header)); at + long(sizeof(ZnDataEvent)) <= n;
                 at += long(sizeof(ZnDataEvent))) {
                ZnDataEvent e;
                std::memcpy(&e, buf.data() + at, sizeof e);
                slowLifted = slowLifted || e.type == ZnEventTouchState;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });

    // More events than a client's queue could hold unmerged (16 MiB of 80-byte records), played as fast as
    // possible, then a lift.
    const long events = 300000;
    std::string script = d.home() + "../flood.txt";
    {
        std::ofstream out(script);
        for (long i = 0; i < events; ++i)
            out << i / 100 << " move 1 " << i % 10 << " " << (i * 7) % 65536 << " " << (i * 13) % 65536
                << "\n";
        out << events / 100 << " up 1 0\n";
    }
    korvo_test::CommandResult played = d.ctl({"play", script, "--speed", "0"}, 120000);
    EXPECT_EQ(played.exitCode, 0) << played.err;
    EXPECT_TRUE(waitFor([&] { return fastLifted.load(); }, 60000)) << fastReceived.load();
    // The slow one reads, so it stays: its positions are merged while it lags, and it gets the lift too.
    EXPECT_TRUE(waitFor([&] { return slowLifted.load() || slowDropped.load(); }, 60000));
    EXPECT_TRUE(slowLifted.load());
    EXPECT_FALSE(slowDropped.load()) << "the slow client was dropped";
    stop = true;
    reader.join();
    close(slow);
    DLL_ZnApiUnregisterDataCallback(countEvent);
    DLL_ZnApiClose();
    DLL_ZnApiTerminate();
    long hwm = procStatusKiB(d.helperPid(), "VmHWM");
    ASSERT_GT(hwm, 0);
    std::printf("helper peak resident memory: %ld KiB\n", hwm);
    EXPECT_LT(hwm, kHelperMemoryBoundKiB) << "peak resident memory of the helper in KiB";
}

void descriptorLimit(DriverFixture& d)
{
    // A client connected before the limit is reached must still be served while it lasts.
    int early = znkorvo::connectHelper(d.home(), 2000);
    ASSERT_GE(early, 0);
    std::vector<int> idle;
    EXPECT_TRUE(korvo_test::openWaitingConnections(d.home(), 40, &idle)) << std::strerror(errno);
    ASSERT_TRUE(
        waitFor([&] { return d.helperLog().find("cannot accept clients") != std::string::npos; }, 10000))
        << d.helperLog();
    znkorvo::Reply reply;
    EXPECT_TRUE(znkorvo::request(early, znproto::OpStatus, 0, 0, nullptr, 0, &reply, 5000));
    EXPECT_TRUE(reply.ok);
    // The poll loop has gone round again since the failure (it answered), still at the limit: the failure
    // is logged once, not on every try. (That it waits between tries instead of spinning is measured by
    // BM_HelperAtDescriptorLimit in bench/driver.)
    EXPECT_EQ(countOf(d.helperLog(), "cannot accept clients"), 1u) << d.helperLog();
    for (int fd : idle)
        close(fd);
    close(early);
    korvo_test::CommandResult status = d.ctl({"status"});
    EXPECT_EQ(status.exitCode, 0) << status.err;
    EXPECT_TRUE(
        waitFor([&] { return d.helperLog().find("accepting clients again") != std::string::npos; }, 5000));
}

// Runs the helper and the tools as nobody from now on; why that cannot be done here, or an empty text.
std::string launchAsNobody(DriverFixture& d)
{
    if (access(kAsNobody[0].c_str(), X_OK) != 0)
        return "needs setpriv to run the helper as another user";
    d.setLauncher(kAsNobody);
    if (d.runAs("/usr/bin/test", {"-x", DriverFixture::helperPath()}).exitCode != 0)
        return "nobody cannot run the helper from this build folder";
    return {};
}

std::string readOnlyHome(DriverFixture& d)
{
    if (geteuid() == 0) {
        // Root writes everywhere; run the helper as nobody in a home that nobody cannot write.
        if (chmod((d.home() + "..").c_str(), 0711) != 0 || chmod(d.home().c_str(), 0755) != 0)
            return "cannot open the home to another user";
        return launchAsNobody(d);
    }
    return chmod(d.home().c_str(), 0500) == 0 ? "" : "cannot make the home read-only";
}

// The settings file exists but cannot be read by the helper's user.
std::string unreadableFile(DriverFixture& d)
{
    if (!d.writeIni("[driver]\n[display 1]\ndevice name = \"Kept\"\n"))
        return "cannot write znkorvo.ini";
    if (geteuid() == 0) {
        if (!handHomeToNobody(d) || chmod(d.iniPath().c_str(), 0600) != 0)
            return "cannot open the home to another user";
        return launchAsNobody(d); // the file stays root's
    }
    return chmod(d.iniPath().c_str(), 0) == 0 ? "" : "cannot make the file unreadable";
}

// Whatever keeps the file from being used: it is named by the log, by status, by refused touches, and by the
// library's settings-folder look-up (so the program warns); the file itself is never replaced.
void reportsUnusableFile(DriverFixture& d, const std::string& reason)
{
    korvo_test::CommandResult status = d.ctl({"status"});
    EXPECT_EQ(status.exitCode, 0) << status.err;
    EXPECT_NE(statusValue(status, "settings_problem").find(reason), std::string::npos) << status.out;
    korvo_test::CommandResult touch = d.ctl({"down", "1", "0", "100", "100"});
    EXPECT_EQ(touch.exitCode, 1);
    EXPECT_NE(touch.err.find("no display 1 ("), std::string::npos) << touch.err;
    EXPECT_NE(touch.err.find(reason), std::string::npos) << touch.err;
    korvo_test::CommandResult path = d.runAs(ZNAPI_PROBE_PATH, {"path"});
    EXPECT_EQ(path.out, "path=0 \n") << "the settings folder look-up must fail: " << path.out;
    struct stat st = {};
    ASSERT_EQ(lstat(d.iniPath().c_str(), &st), 0) << "the file was removed";
}

void unreadableStaysUnreadable(DriverFixture& d)
{
    reportsUnusableFile(d, "Permission denied");
    EXPECT_EQ(d.ctl({"rotate", "1", "90"}).exitCode, 1);
    chmod(d.iniPath().c_str(), 0600);
    EXPECT_EQ(d.readIni(), "[driver]\n[display 1]\ndevice name = \"Kept\"\n");
}

std::string iniIsADirectory(DriverFixture& d)
{
    return mkdir(d.iniPath().c_str(), 0700) == 0 ? "" : "cannot create the folder";
}

// A pipe would block whoever opens it to read.
std::string iniIsAPipe(DriverFixture& d)
{
    return mkfifo(d.iniPath().c_str(), 0600) == 0 ? "" : "cannot create the pipe";
}

std::string iniTooLarge(DriverFixture& d)
{
    std::string ini = "[driver]\n[display 1]\n" + std::string(17u << 20, ';') + "\n";
    return d.writeIni(ini) ? "" : "cannot write znkorvo.ini";
}

std::string symlinkedFile(DriverFixture& d)
{
    std::string shared = d.home() + "../shared";
    if (mkdir(shared.c_str(), 0700) != 0 ||
        !writeFile(shared + "/znkorvo.ini",
                   "[driver]\n[display 1]\ndevice name = \"Shared\"\nrotation = 0\n") ||
        symlink("../shared/znkorvo.ini", d.iniPath().c_str()) != 0)
        return "cannot set up the link";
    return {};
}

void writesThroughTheLink(DriverFixture& d)
{
    korvo_test::CommandResult rotated = d.ctl({"rotate", "1", "90"});
    ASSERT_EQ(rotated.exitCode, 0) << rotated.err;
    struct stat st = {};
    ASSERT_EQ(lstat(d.iniPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a plain file";
    std::string target = slurp(d.home() + "../shared/znkorvo.ini");
    EXPECT_NE(target.find("rotation = 90"), std::string::npos) << target;
    EXPECT_NE(target.find("\"Shared\""), std::string::npos) << target;
    EXPECT_EQ(statusValue(d.ctl({"status"}), "display"),
              "1 rotation=90 rotatedcalibration=0 device=none name=Shared");
}

void makeOldFile(const std::string& path)
{
    writeFile(path, "left by a writer that was killed\n");
    timeval old[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
    utimes(path.c_str(), old);
}

// The store's own temporaries sit beside the file as ".znkorvo.ini.store-temp.XXXXXX".
std::string storeTemporary(DriverFixture& d, const std::string& suffix)
{
    const std::string ini = d.iniPath();
    const size_t slash = ini.rfind('/');
    return ini.substr(0, slash + 1) + "." + ini.substr(slash + 1) + ".store-temp." + suffix;
}

std::string leftoverTemporaries(DriverFixture& d)
{
    makeOldFile(storeTemporary(d, "AbC123"));                     // removed when the helper starts
    makeOldFile(d.iniPath() + ".AbC123");                         // a user's file of that shape stays
    makeOldFile(d.iniPath() + ".keep-me");                        // not the store's pattern
    writeFile(storeTemporary(d, "Young1"), "a writer at work\n"); // too young to be stale
    return {};
}

void removesOnlyStaleTemporaries(DriverFixture& d)
{
    EXPECT_NE(access((d.iniPath() + ".keep-me").c_str(), F_OK), -1);
    EXPECT_EQ(access(storeTemporary(d, "AbC123").c_str(), F_OK), -1) << "stale at start-up, still there";
    makeOldFile(storeTemporary(d, "xyz789")); // removed by the next write
    ASSERT_EQ(d.ctl({"rotate", "1", "90"}).exitCode, 0);
    EXPECT_EQ(access(storeTemporary(d, "xyz789").c_str(), F_OK), -1) << "stale at a write, still there";
    EXPECT_EQ(access(storeTemporary(d, "Young1").c_str(), F_OK), 0) << "a young temporary file was removed";
    EXPECT_EQ(access((d.iniPath() + ".keep-me").c_str(), F_OK), 0) << "a file of another pattern was removed";
    EXPECT_EQ(access((d.iniPath() + ".AbC123").c_str(), F_OK), 0) << "a user's file was removed";
}

std::string nothing(DriverFixture&)
{
    return {};
}

std::string lowDescriptorLimit(DriverFixture& d)
{
    if (access("/usr/bin/prlimit", X_OK) != 0)
        return "needs prlimit";
    d.setLauncher({"/usr/bin/prlimit", "--nofile=24", "--"});
    return {};
}

// A first write that holds the store's lock when a helper starts in a new home: the helper must wait for the
// lock before it writes its default file, and then find the file there and keep it.
struct FirstWriter
{
    int lockFd = -1;
    std::thread thread;
    bool helperWaited = false, fileWasAbsent = false;
} firstWriter;

const std::string kFirstContent = "[driver]\n[display 7]\ndevice name = \"First\"\n";

// True when /proc/locks shows a process waiting for the lock on inode.
bool someoneWaitsFor(ino_t inode)
{
    std::istringstream in(slurp("/proc/locks"));
    std::string line;
    const std::string tag = ":" + std::to_string(inode) + " ";
    while (std::getline(in, line))
        if (line.find("->") != std::string::npos && line.find(tag) != std::string::npos)
            return true;
    return false;
}

std::string writeHoldingTheLock(DriverFixture& d)
{
    firstWriter = {};
    firstWriter.lockFd = open((d.home() + "znkorvo.ini.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct stat st = {};
    if (firstWriter.lockFd < 0 || flock(firstWriter.lockFd, LOCK_EX) != 0 ||
        fstat(firstWriter.lockFd, &st) != 0)
        return "cannot take the store's lock";
    std::string ini = d.iniPath(), home = d.home();
    firstWriter.thread = std::thread([ini, home, inode = st.st_ino] {
        firstWriter.helperWaited = waitFor([&] { return someoneWaitsFor(inode); }, 10000);
        firstWriter.fileWasAbsent = access(ini.c_str(), F_OK) != 0;
        writeFile(ini + ".first", kFirstContent);
        rename((ini + ".first").c_str(), ini.c_str());
        znkorvo::announceChange(home);
        close(firstWriter.lockFd);
    });
    return {};
}

void keepsTheFirstWrite(DriverFixture& d)
{
    firstWriter.thread.join();
    EXPECT_TRUE(firstWriter.helperWaited) << "the helper never waited for the store's lock";
    EXPECT_TRUE(firstWriter.fileWasAbsent)
        << "the helper wrote its default file while a writer held the lock";
    EXPECT_EQ(d.readIni(), kFirstContent);
    EXPECT_EQ(statusValue(d.ctl({"status"}), "display"),
              "7 rotation=0 rotatedcalibration=0 device=none name=First");
}

const Case kCases[] = {
    {"UnreadRequestFlood",
     manyLongDisplays,
     true,
     floodUnreadRequests,
     {"dropped: its queue of unread messages is full"},
     {}},
    {"SlowSubscriberBesideAFastOne", nothing, true, slowBesideFast, {}, {"dropped"}},
    {"DescriptorLimit",
     lowDescriptorLimit,
     true,
     descriptorLimit,
     {"cannot accept clients: Too many open files (open file limit 24)"},
     {}},
    {"ReadOnlyHome",
     readOnlyHome,
     false,
     nullptr,
     {"cannot open the lock file {home}znkorvowu.lock: Permission denied"},
     {"already running"}},
    {"UnreadableFile",
     unreadableFile,
     true,
     unreadableStaysUnreadable,
     {"cannot read {home}znkorvo.ini: Permission denied; no displays"},
     {"created"}},
    {"FileIsAFolder",
     iniIsADirectory,
     true,
     [](DriverFixture& d) { reportsUnusableFile(d, "is not a regular file"); },
     {"{home}znkorvo.ini is not a regular file; no displays"},
     {"created"}},
    {"FileIsAPipe",
     iniIsAPipe,
     true,
     [](DriverFixture& d) { reportsUnusableFile(d, "is not a regular file"); },
     {"{home}znkorvo.ini is not a regular file; no displays"},
     {"created"}},
    {"FileTooLarge",
     iniTooLarge,
     true,
     [](DriverFixture& d) { reportsUnusableFile(d, "is larger than 16 MiB"); },
     {"{home}znkorvo.ini is larger than 16 MiB; no displays"},
     {"created"}},
    {"SymlinkedFile",
     symlinkedFile,
     true,
     writesThroughTheLink,
     {"display 1 rotated to 90 degrees"},
     {"created"}},
    {"DefaultFileUnderTheLock", writeHoldingTheLock, true, keepsTheFirstWrite, {}, {"created"}},
    {"LeftoverTemporaries",
     leftoverTemporaries,
     true,
     removesOnlyStaleTemporaries,
     {"display 1 rotated to 90 degrees"},
     {}},
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class Stress : public ::testing::TestWithParam<Case>
{
};

TEST_P(Stress, HelperHoldsAndSaysWhy)
{
    const Case& c = GetParam();
    DriverFixture driver;
    ASSERT_TRUE(driver.ok());
    std::string skip = c.prepare(driver);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    bool started = driver.startHelper();
    ASSERT_EQ(started, c.helperStarts) << driver.helperLog();
    if (started && c.provoke)
        c.provoke(driver);
    std::string log = driver.helperLog();
    for (std::string want : c.logHas) {
        if (size_t at = want.find("{home}"); at != std::string::npos)
            want.replace(at, 6, driver.home());
        EXPECT_EQ(countOf(log, want), 1u) << "want once: " << want << "\nlog:\n" << log;
    }
    for (const std::string& unwanted : c.logLacks)
        EXPECT_EQ(log.find(unwanted), std::string::npos) << unwanted << "\nlog:\n" << log;
}

INSTANTIATE_TEST_SUITE_P(Cases, Stress, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
