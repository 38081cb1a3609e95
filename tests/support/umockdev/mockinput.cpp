// mockinput: runs a program on emulated input devices, like umockdev-run, and can unplug and plug devices
// while it runs. Tests use it to run znkorvowu on emulated touch screens.
//
//   mockinput [--device FILE.umockdev]... [--ioctl /dev/input/eventN=FILE.ioctl]... [--control FIFO]
//             -- PROGRAM [ARGS...]
//
// Lines written to the control FIFO (created by the caller), one command each:
//   events /dev/input/eventN FILE.evemu    the device starts sending these events
//   unplug SYSPATH                         the device goes away (udev "remove")
//   plug FILE.umockdev /dev/input/eventN FILE.ioctl    a device comes (udev "add")
//   say TEXT                               logs "mockinput: say TEXT": every command before it is done
//
// PROGRAM runs as a child with umockdev's preload library; it dies with mockinput, SIGTERM and SIGINT are
// passed on to it, and mockinput exits with its status.
#include <umockdev.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

bool check(gboolean ok, GError* error, const std::string& what)
{
    if (ok)
        return true;
    std::fprintf(stderr, "mockinput: %s: %s\n", what.c_str(), error ? error->message : "failed");
    if (error)
        g_error_free(error);
    return false;
}

bool command(UMockdevTestbed* bed, const std::string& line)
{
    std::vector<std::string> w;
    for (size_t i = 0; i < line.size();) {
        size_t j = line.find(' ', i);
        if (j == std::string::npos)
            j = line.size();
        if (j > i)
            w.push_back(line.substr(i, j - i));
        i = j + 1;
    }
    std::fprintf(stderr, "mockinput: %s\n", line.c_str());
    GError* error = nullptr;
    if (w.size() == 3 && w[0] == "events")
        return check(umockdev_testbed_load_evemu_events(bed, w[1].c_str(), w[2].c_str(), &error), error,
                     line);
    if (!w.empty() && w[0] == "say")
        return true; // logged above
    if (w.size() == 2 && w[0] == "unplug") {
        umockdev_testbed_uevent(bed, w[1].c_str(), "remove"); // umockdev 0.17 removes without telling
        umockdev_testbed_remove_device(bed, w[1].c_str());
        return true;
    }
    if (w.size() == 4 && w[0] == "plug") {
        // The ioctl answers first: adding the device announces it (udev "add") at once.
        return check(umockdev_testbed_load_ioctl(bed, w[2].c_str(), w[3].c_str(), &error), error, line) &&
               check(umockdev_testbed_add_from_file(bed, w[1].c_str(), &error), error, line);
    }
    std::fprintf(stderr, "mockinput: unknown command: %s\n", line.c_str());
    return false;
}

// Runs with umockdev's preload library, and so does the program: uevents are sent through libudev, which must
// see the testbed's /sys. Sanitized builds must accept the library ahead of their runtime.
void preloadUmockdev()
{
    const char* preload = std::getenv("LD_PRELOAD");
    const std::string old = preload ? preload : "";
    if (old.find("libumockdev-preload") != std::string::npos)
        return;
    setenv("LD_PRELOAD", ((old.empty() ? old : old + ":") + "libumockdev-preload.so.0").c_str(), 1);
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
}

} // namespace

int main(int argc, char** argv)
{
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0)
        return 127;
    const char* preload = std::getenv("LD_PRELOAD");
    if (!preload || !std::strstr(preload, "libumockdev-preload")) {
        preloadUmockdev();
        execv("/proc/self/exe", argv);
        return 127;
    }
    // Blocked before the testbed starts its threads, so that they all leave these signals to the signalfd.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGCHLD);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    UMockdevTestbed* bed = umockdev_testbed_new();
    std::string control;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            break;
        std::string v = argv[++i];
        GError* error = nullptr;
        size_t eq = v.find('=');
        if (a == "--device") {
            if (!check(umockdev_testbed_add_from_file(bed, v.c_str(), &error), error, v))
                return 127;
        } else if (a == "--ioctl" && eq != std::string::npos) {
            if (!check(umockdev_testbed_load_ioctl(bed, v.substr(0, eq).c_str(), v.substr(eq + 1).c_str(),
                                                   &error),
                       error, v))
                return 127;
        } else if (a == "--control") {
            control = v;
        } else {
            std::fprintf(stderr, "mockinput: bad argument %s\n", a.c_str());
            return 127;
        }
    }
    if (i + 1 >= argc) {
        std::fprintf(stderr, "mockinput: no program after --\n");
        return 127;
    }
    const int sigFd = signalfd(-1, &mask, SFD_CLOEXEC);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        sigprocmask(SIG_UNBLOCK, &mask, nullptr);
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(127);
        execvp(argv[i + 1], argv + i + 1);
        _exit(127);
    }
    if (child < 0)
        return 127;
    // O_RDWR: the FIFO never reports end of file when a writer closes it.
    const int controlFd = control.empty() ? -1 : open(control.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    std::string pending;
    int status = 0;
    for (;;) {
        pollfd fds[2] = {{sigFd, POLLIN, 0}, {controlFd, POLLIN, 0}};
        if (poll(fds, controlFd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si;
            if (read(sigFd, &si, sizeof si) == ssize_t(sizeof si) && si.ssi_signo != SIGCHLD)
                kill(child, int(si.ssi_signo));
            if (waitpid(child, &status, WNOHANG) == child)
                break;
        }
        if (controlFd >= 0 && (fds[1].revents & POLLIN)) {
            char buf[4096];
            ssize_t n = read(controlFd, buf, sizeof buf);
            if (n > 0)
                pending.append(buf, size_t(n));
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                command(bed, pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
        }
    }
    // The testbed's worker threads are not waited for: the status is all that is left to give.
    std::fflush(nullptr);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}
