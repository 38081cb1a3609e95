/*
 * Gives a test its own driver home in a temporary folder and runs the helper and the control tool
 * there as child processes. Both are launched by spawn, which inherits the environment, so the
 * constructor sets ZNKORVO_HOME before a child can start. A tool run begins and ends inside runAs,
 * while the helper outlives the call that started it and is tracked by pid_, which goes back to -1
 * once its end has been noticed. If the constructor fails, home_ stays empty, and starting a
 * helper, running a tool or writing the settings is then refused.
 */
#include "driver_test_support.h"

#include "inistore.h"
#include "wire.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace korvo_test {

namespace {

using Clock = std::chrono::steady_clock;

// A file that is missing or can't be opened gives an empty string, the same as an empty file, so
// callers can't tell the two apart.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Waits for child until deadline; its exit code, -1 when killed by a signal or still running (then killed).
int waitChild(pid_t pid, Clock::time_point deadline, bool killOnTimeout)
{
    // Polls every 5 ms with WNOHANG, because a blocking waitpid has no timeout. The child is
    // checked before the clock, so one that has already ended is reaped even when the deadline has
    // passed.
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Typically ECHILD: there is no such child left to wait for. An interrupted call just goes
        // round again.
        if (r < 0 && errno != EINTR)
            return -1;
        if (Clock::now() >= deadline) {
            // -2 means the child is still alive and still has to be reaped; stopHelper relies on
            // telling this apart from -1.
            if (!killOnTimeout)
                return -2;
            kill(pid, SIGKILL);
            // SIGKILL can't be ignored, so this blocking wait is short, and it keeps the child
            // from staying behind as a zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Spawns path with args, stdout and stderr appended to the given files (empty: inherited). The child dies
// with the test (PR_SET_PDEATHSIG), so a test that aborts on a sanitizer report leaves no helper behind.
pid_t spawn(const std::string& path, const std::vector<std::string>& args, const std::string& outFile,
            const std::string& errFile)
{
    // Built before fork: allocating memory in the child could deadlock if another thread of the
    // test held the heap lock at that moment. The pointers borrow from path and args, which
    // outlive the exec.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Taken before fork so that the child can notice a parent that died before prctl took effect.
    // No death signal would come in that case, and the changed getppid() makes the child exit
    // instead.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0)
        return pid; // -1 on failure
    // The child: only async-signal-safe calls until exec.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(127);
    // The opened descriptor closes at exec, while the copy made by dup2 doesn't inherit O_CLOEXEC
    // and stays open as the child's standard stream.
    const auto redirect = [](const char* file, int flags, int target) {
        const int fd = open(file, flags | O_CLOEXEC, 0600);
        return fd >= 0 && dup2(fd, target) == target;
    };
    if (!redirect("/dev/null", O_RDONLY, 0) ||
        (!outFile.empty() && !redirect(outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 1)) ||
        (!errFile.empty() && !redirect(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 2)))
        _exit(127);
    // execve does not search PATH, so path must name the file itself. It returns only on failure,
    // and the parent then sees exit code 127.
    execve(path.c_str(), argv.data(), environ);
    _exit(127);
}

// Connecting proves that somebody is listening, which the mere presence of the socket file does
// not: a killed helper leaves its file behind, and connecting to that is refused. The probe
// connection is closed at once.
bool accepts(const std::string& socketPath)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// Callback for nftw; a non-zero result, here a failed remove, ends the walk.
int removeEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

} // namespace

namespace {
// KORVO_TEST_TOOLS_DIR names a copy of the tools that another user can run (the build folder may be closed
// to them); otherwise the build's own.
std::string toolPath(const char* builtPath)
{
    // Set but empty counts as unset. With "/opt/t" and a built path "/b/bin/znkorvoctl" the result
    // is "/opt/t/znkorvoctl", as the part from the last slash on is kept. builtPath must therefore
    // contain a slash.
    const char* copies = std::getenv("KORVO_TEST_TOOLS_DIR");
    if (!copies || !*copies)
        return builtPath;
    const std::string path = builtPath;
    return std::string(copies) + path.substr(path.rfind('/'));
}
} // namespace

std::string DriverFixture::helperPath()
{
    return toolPath(ZNKORVOWU_PATH);
}
std::string DriverFixture::ctlPath()
{
    return toolPath(ZNKORVOCTL_PATH);
}

DriverFixture::DriverFixture()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvo-driver-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    if (!mkdtemp(&pattern[0]))
        return;
    // Recorded before the home is created, so the destructor removes the folder even if the next
    // step fails.
    root_ = pattern;
    std::string home = root_ + "/home/";
    if (mkdir(home.c_str(), 0700) != 0)
        return;
    if (const char* old = std::getenv("ZNKORVO_HOME")) {
        hadHome_ = true;
        savedHome_ = old;
    }
    setenv("ZNKORVO_HOME", home.c_str(), 1);
    // Assigned last, since a non-empty home_ is what ok() reports as success.
    home_ = home;
}

DriverFixture::~DriverFixture()
{
    // The helper has to be gone before its folder is removed, or it could still create files there
    // during the removal.
    if (pid_ > 0 && !stopHelper(SIGTERM, 3000))
        stopHelper(SIGKILL, 3000);
    if (hadHome_)
        setenv("ZNKORVO_HOME", savedHome_.c_str(), 1);
    else
        unsetenv("ZNKORVO_HOME");
    // FTW_DEPTH visits the contents before their folder, which remove needs because it deletes
    // only empty folders. FTW_PHYS keeps the walk from following symbolic links out of the tree.
    if (!root_.empty())
        nftw(root_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool DriverFixture::startHelper(int timeoutMs)
{
    return startHelperWith({}, {"--no-devices"}, timeoutMs);
}

bool DriverFixture::startHelperWith(const std::vector<std::string>& wrapper,
                                    const std::vector<std::string>& helperArgs, int timeoutMs)
{
    if (!ok() || pid_ > 0)
        return false;
    // The launcher (setpriv, prlimit) execs what follows and keeps the pid; a wrapper runs the helper.
    std::vector<std::string> args = launcher_;
    // The command line is launcher, wrapper, helper, in that order. With the launcher
    // {"/usr/bin/prlimit", "--nofile=24", "--"} and no wrapper, args[0] is prlimit and the
    // helper's path follows "--".
    args.insert(args.end(), wrapper.begin(), wrapper.end());
    args.insert(args.end(), {helperPath(), "--home", home_});
    args.insert(args.end(), helperArgs.begin(), helperArgs.end());
    pid_ = spawn(args[0], {args.begin() + 1, args.end()}, "", root_ + "/znkorvowu.log");
    if (pid_ <= 0) {
        pid_ = -1;
        return false;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        if (accepts(home_ + "znkorvowu.sock"))
            return true;
        // Without this check a helper that exits early would cost the whole timeout. The
        // successful waitpid also reaps it, so pid_ must be cleared: the system may give that
        // number to another process.
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) { // it gave up; the log says why
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stopHelper(SIGKILL, 3000);
    return false;
}

bool DriverFixture::stopHelper(int signal, int timeoutMs)
{
    if (pid_ <= 0)
        return true;
    if (signal == SIGKILL || signal == SIGTERM || signal == SIGINT)
        kill(pid_, SIGCONT); // a paused helper must be able to act on the signal
    if (kill(pid_, signal) != 0 && errno != ESRCH)
        return false;
    int r = waitChild(pid_, Clock::now() + std::chrono::milliseconds(timeoutMs), false);
    // pid_ is kept when time runs out, so that a later call can try again with a stronger signal,
    // as the destructor does.
    if (r == -2)
        return false;
    pid_ = -1;
    return true;
}

bool DriverFixture::restartHelper(int signal)
{
    // The new helper gets startHelper's default arguments and timeout; a wrapper or arguments
    // given earlier to startHelperWith are not repeated, whereas the launcher still applies.
    return stopHelper(signal) && startHelper();
}

bool DriverFixture::pauseHelper(bool paused)
{
    return pid_ > 0 && kill(pid_, paused ? SIGSTOP : SIGCONT) == 0;
}

std::string DriverFixture::helperLog() const
{
    return ok() ? slurp(root_ + "/znkorvowu.log") : std::string();
}

CommandResult DriverFixture::ctl(const std::vector<std::string>& args, int timeoutMs) const
{
    return runAs(ctlPath(), args, timeoutMs);
}

CommandResult DriverFixture::runAs(const std::string& path, const std::vector<std::string>& args,
                                   int timeoutMs) const
{
    CommandResult result;
    if (!ok())
        return result;
    // Shared by all fixtures of the process and counted up for each run, so the output files of
    // two runs don't collide. spawn appends, and a reused name could mix old output with new.
    static int counter = 0;
    std::string base = root_ + "/ctl-" + std::to_string(++counter);
    std::vector<std::string> all = launcher_;
    all.push_back(path);
    all.insert(all.end(), args.begin(), args.end());
    pid_t pid = spawn(all[0], {all.begin() + 1, all.end()}, base + ".out", base + ".err");
    if (pid <= 0)
        return result;
    // On a timeout the tool is killed and the code is -1, but what it had written by then is still
    // returned in out and err.
    result.exitCode = waitChild(pid, Clock::now() + std::chrono::milliseconds(timeoutMs), true);
    result.out = slurp(base + ".out");
    result.err = slurp(base + ".err");
    unlink((base + ".out").c_str());
    unlink((base + ".err").c_str());
    return result;
}

std::string DriverFixture::readIni() const
{
    return slurp(iniPath());
}

bool DriverFixture::writeIni(const std::string& content) const
{
    if (!ok())
        return false;
    // Placed beside the real file because rename is atomic only within one file system. Readers
    // then see either the old content or the new, never a part.
    std::string tmp = iniPath() + ".fixture";
    {
        // The inner scope closes the stream before the rename.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out.flush())
            return false;
    }
    if (rename(tmp.c_str(), iniPath().c_str()) != 0)
        return false;
    znkorvo::announceChange(home_); // readers in every process see the new file at once
    return true;
}

long cpuTicks(pid_t pid)
{
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')'); // the command name may hold spaces and parentheses
    if (close == std::string::npos)
        return -1;
    // Skips ") " so that the first word read is field 3, the process state. Counting from there,
    // fields 14 and 15 are user and system time: 12 and 3 give 15. If the process is gone, the
    // text is empty and the result is -1 above.
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    long utime = -1, stime = -1;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14)
            utime = std::atol(field.c_str());
        if (i == 15)
            stime = std::atol(field.c_str());
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

bool openWaitingConnections(const std::string& home, int count, std::vector<int>* fds)
{
    sockaddr_un addr;
    socklen_t len = 0;
    int dirFd = -1;
    if (!znkorvo::socketAddress(home, &addr, &len, &dirFd))
        return false;
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            ok = false;
        else {
            // Handed over before the connect, so the caller also gets, and must close, a socket
            // whose connect fails.
            fds->push_back(fd);
            // A non-blocking Unix socket reports EAGAIN when the backlog is full. That does not
            // count as a failure here, so count may exceed what the backlog holds.
            ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 || errno == EAGAIN ||
                 errno == EINPROGRESS;
        }
    }
    if (dirFd >= 0)
        close(dirFd);
    return ok;
}

} // namespace korvo_test
