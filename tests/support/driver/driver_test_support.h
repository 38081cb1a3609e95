// Test fixture for anything that talks to the Korvo driver stand-in: a private driver home, a real znkorvowu
// helper running in it, and the znkorvoctl control tool. Plain C++17, no Qt and no test framework, so Qt Test
// and GoogleTest suites use it alike. Link the CMake target `driver_test_support`.
//
// Typical use:
//
//     korvo_test::DriverFixture driver;          // private home, ZNKORVO_HOME points at it
//     QVERIFY(driver.startHelper());             // znkorvowu runs and accepts connections
//     // ... the code under test calls DLL_ZnApiDefaultSettingsPath / Init / Open as the program does ...
//     QCOMPARE(driver.ctl({"down", "1", "0", "100", "200"}).exitCode, 0);   // inject a touch
//     pid_t before = driver.helperPid();
//     QVERIFY(driver.restartHelper());           // killed by pid, started again: a new pid
//     // destructor: stops the helper, restores ZNKORVO_HOME, removes every file
//
// What the helper starts with: a new home gets "znkorvo.ini" with one display, handle 1, named
// "Korvo Display 1", rotation 0, rotatedcalibration 0. Write the file (writeIni) before startHelper to begin
// with other displays; see driver/README.md for the file format and every znkorvoctl command.
//
// Threading: use one fixture from one thread. The environment variable is process-wide, so two fixtures must
// not be alive at once in one process (the second one's constructor would re-point ZNKORVO_HOME).
// Nothing here throws; failures are results (false, -1, a non-zero exit code).
#ifndef KORVO_DRIVER_TEST_SUPPORT_H
#define KORVO_DRIVER_TEST_SUPPORT_H

#include <string>
#include <sys/types.h>
#include <vector>

namespace korvo_test {

// The outcome of one znkorvoctl run.
struct CommandResult
{
    int exitCode = -1; // the tool's exit status; -1 when it could not run or was killed (timeout)
    std::string out;   // what it wrote to stdout (status lines, "sent=N" after play)
    std::string err;   // what it wrote to stderr (error messages, usage)
};

// User plus system CPU time of a process in clock ticks (sysconf(_SC_CLK_TCK) a second); -1 when unknown.
long cpuTicks(pid_t pid);

// Opens count connections to the helper of home without waiting for the helper to take them, so they queue
// in its listen backlog (e.g. to use up the descriptors of a helper under a low limit). Appends every socket
// to *fds, for the caller to close; false when a connect failed.
bool openWaitingConnections(const std::string& home, int count, std::vector<int>* fds);

class DriverFixture
{
public:
    // Creates a private folder under $TMPDIR (or /tmp) holding the driver home "<root>/home/" (mode 0700),
    // and sets ZNKORVO_HOME to it (the previous value is restored by the destructor). ok() tells whether it
    // worked.
    DriverFixture();
    // Stops the helper if it runs (SIGTERM, then SIGKILL after 3 s), restores ZNKORVO_HOME, removes the
    // folder.
    ~DriverFixture();
    DriverFixture(const DriverFixture&) = delete;
    DriverFixture& operator=(const DriverFixture&) = delete;

    bool ok() const { return !home_.empty(); }

    // The driver home with a trailing "/", exactly what DLL_ZnApiDefaultSettingsPath returns while the
    // fixture lives.
    const std::string& home() const { return home_; }
    // home() + "znkorvo.ini".
    std::string iniPath() const { return home_ + "znkorvo.ini"; }

    // Starts znkorvowu in the home and waits (at most timeoutMs) until it accepts connections. The helper
    // creates "znkorvo.ini" with one display if the file is missing. False if it exits or does not come up in
    // time; helperLog() then tells why. Starting while one runs is false. It takes no touch screens of the
    // machine (--no-devices): touches come from znkorvoctl only.
    bool startHelper(int timeoutMs = 5000);
    // The same with the helper's own arguments after "--home HOME" (e.g. {"--device", PATH}), run through
    // wrapper (a program and its arguments that end with running the helper, e.g. an emulated-device host;
    // empty: none). helperPid() is then the wrapper's pid; it must pass SIGTERM on to the helper.
    bool startHelperWith(const std::vector<std::string>& wrapper, const std::vector<std::string>& helperArgs,
                         int timeoutMs = 5000);
    // The running helper's process id, or -1.
    pid_t helperPid() const { return pid_; }
    // Sends signal to the helper (by its pid) and waits up to timeoutMs for it to end. True when it ended (or
    // none ran). SIGKILL simulates a crash: the socket file stays behind, as it would.
    bool stopHelper(int signal = 15 /* SIGTERM */, int timeoutMs = 5000);
    // Kills the helper with signal and starts a new one: the new helperPid() differs from the old one.
    bool restartHelper(int signal = 15 /* SIGTERM */);
    // Stops the helper from being scheduled (SIGSTOP) or lets it go on (SIGCONT): a stuck driver.
    bool pauseHelper(bool paused);
    // Everything the helpers of this fixture wrote to stderr so far.
    std::string helperLog() const;

    // Runs znkorvoctl with args (the home comes from ZNKORVO_HOME) and waits at most timeoutMs.
    CommandResult ctl(const std::vector<std::string>& args, int timeoutMs = 30000) const;

    // The current content of "znkorvo.ini" (empty when missing), and a way to replace it atomically.
    std::string readIni() const;
    bool writeIni(const std::string& content) const;

    // Runs the helper, the control tool and runAs() commands through launcher (its first element an absolute
    // path, e.g. {"/usr/bin/setpriv", "--reuid=65534", ..., "--"} or {"/usr/bin/prlimit", "--nofile=24",
    // "--"}); empty (the default) runs them directly. The launcher must exec the command, keeping its pid.
    void setLauncher(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }
    // Runs any program through the launcher, like ctl() (stdout and stderr captured, killed after timeoutMs).
    CommandResult runAs(const std::string& path, const std::vector<std::string>& args,
                        int timeoutMs = 30000) const;

    // The absolute paths of the tools under test: the build's, or their copies in KORVO_TEST_TOOLS_DIR when
    // that is set (for tests that run as another user).
    static std::string helperPath();
    static std::string ctlPath();

private:
    std::string root_, home_, savedHome_;
    bool hadHome_ = false;
    pid_t pid_ = -1;
    std::vector<std::string> launcher_;
};

} // namespace korvo_test

#endif
