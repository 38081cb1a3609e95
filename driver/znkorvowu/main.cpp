// The helper's command line, its set-up (home, lock, settings file, socket, signals) and its poll loop.
#include "helper.h"
#include "home.h"
#include "wire.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace znkorvo {

namespace {

const char* kDefaultIni = "; Settings of the Korvo driver stand-in (znkorvowu).\n"
                          "; [driver] holds the driver-wide settings, each [display N] one display device.\n"
                          "; Text values are in double quotes; numbers are plain.\n"
                          "[driver]\n"
                          "\n"
                          "[display 1]\n"
                          "device name = \"Korvo Display 1\"\n"
                          "rotation = 0\n"
                          "rotatedcalibration = 0\n";

} // namespace

// Each step builds on the ones before: home folder, lock, settings file, socket, signals, then the
// screens. A false return leaves whatever was opened so far to tearDown, which run calls in that
// case too.
bool Helper::setUp()
{
    if (!ensureHome(home_)) {
        logLine("cannot create the driver home %s: %s", home_.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st
    {
    };
    // Any group or other permission bit counts: 0700 passes, 0755 is reported. It is only a
    // warning, and set-up goes on.
    if (stat(home_.c_str(), &st) == 0 && (st.st_uid != geteuid() || (st.st_mode & 077)))
        logLine("warning: %s is not private to this user (mode %o)", home_.c_str(),
                unsigned(st.st_mode & 0777));
    std::string lockPath = home_ + kHelperLockName;
    lockFd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0) {
        logLine("cannot open the lock file %s: %s", lockPath.c_str(), std::strerror(errno));
        return false;
    }
    // LOCK_NB makes a second helper fail here at once instead of waiting for the first to end. The
    // kernel releases the lock with the process, so a crash leaves none behind.
    if (flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            logLine("another znkorvowu is already running for %s (it holds %s)", home_.c_str(),
                    lockPath.c_str());
        else
            logLine("cannot lock %s: %s", lockPath.c_str(), std::strerror(errno));
        return false;
    }
    bool created = false;
    std::string why;
    if (!settings_.createIfMissing(home_, kDefaultIni, &created, &why)) {
        logLine("%s", why.c_str());
        return false;
    }
    if (created)
        logLine("created %s%s with one display", home_.c_str(), kIniFile);
    checkSettings();
    sockaddr_un addr;
    socklen_t len = 0;
    int dirFd = -1;
    if (!socketAddress(home_, &addr, &len, &dirFd)) {
        logLine("cannot name the socket %s%s: %s", home_.c_str(), kSocketName, std::strerror(errno));
        return false;
    }
    unlink((home_ + kSocketName).c_str()); // a stale socket: the lock proves no helper owns it
    listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // bind creates the socket file with the mode the umask leaves: 0777 without 0177 is 0600, the
    // owner alone. The umask belongs to the whole process, so it is put back right after.
    mode_t old = umask(0177);
    bool bound = listenFd_ >= 0 && bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    umask(old);
    if (dirFd >= 0)
        close(dirFd);
    if (!bound || listen(listenFd_, 64) != 0) {
        logLine("cannot listen on %s%s: %s", home_.c_str(), kSocketName, std::strerror(errno));
        return false;
    }
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    // Both signals must be blocked for signalfd to receive them; unblocked, their default action
    // would end the process without tearDown.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signalFd_ = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    // A write to a client that has gone then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    if (signalFd_ < 0)
        logLine("cannot watch for signals: %s", std::strerror(errno));
    checkCalibrations(); // before the screens start: their first reports are calibrated already
    checkPalmSize();
    if (useDevices_)
        screens_.start(only_);
    return signalFd_ >= 0;
}

void Helper::tearDown()
{
    for (auto& c : clients_)
        close(c->fd);
    clients_.clear();
    // setUp opens listenFd_ only while it holds the lock, so a helper refused by the lock does not
    // remove the running one's socket file. The lock is released last: until then no new helper
    // can have bound the same path.
    if (listenFd_ >= 0) {
        unlink((home_ + kSocketName).c_str());
        close(listenFd_);
    }
    if (signalFd_ >= 0)
        close(signalFd_);
    if (lockFd_ >= 0)
        close(lockFd_);
}

int Helper::run()
{
    if (!setUp()) {
        tearDown();
        return 1;
    }
    logLine("running, pid %d, driver home %s", int(getpid()), home_.c_str());
    bool stop = false;
    std::vector<pollfd> fds;
    // Each turn rebuilds the poll set in a fixed order: signals at 0, the listening socket at 1,
    // clients from 2, then the screens' entries. With three clients these sit at 2 to 4 and
    // devicesAt is 5.
    while (!stop) {
        fds.clear();
        fds.push_back({signalFd_, POLLIN, 0});
        // Whole milliseconds, rounded towards zero: with 2.5 ms left wait is 2 and poll gets 3, so
        // its timeout falls after the end of the pause. Less than 1 ms past the end still gives 0
        // and counts as paused; the time check after poll then accepts.
        long long wait = (acceptPausedUntil_ - monotonicNs()) / 1000000;
        bool acceptPaused = wait >= 0;
        fds.push_back({acceptPaused ? -1 : listenFd_, POLLIN, 0}); // -1: not watched during the pause
        // POLLOUT is asked for only while output is queued; an idle socket is nearly always
        // writable and would end the poll at once.
        for (auto& c : clients_)
            fds.push_back({c->fd, short(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
        // Clients accepted below join the poll set next turn: only these are paired with its entries.
        const size_t polledClients = clients_.size();
        const size_t devicesAt = fds.size();
        screens_.addPollFds(&fds);
        // Outside a pause the 500 ms limit brings the checks below round about twice a second even
        // when nothing arrives.
        int r = poll(fds.data(), fds.size(), acceptPaused ? int(wait) + 1 : 500);
        if (r < 0 && errno != EINTR) {
            logLine("poll failed: %s", std::strerror(errno));
            break;
        }
        if (fds[0].revents) {
            signalfd_siginfo si;
            if (read(signalFd_, &si, sizeof si) == ssize_t(sizeof si)) {
                logLine("stopping on signal %u", si.ssi_signo);
                stop = true;
            }
        }
        if ((fds[1].revents & POLLIN) || (acceptPaused && monotonicNs() >= acceptPausedUntil_))
            acceptClients();
        long long now = monotonicNs();
        // Entry i + 2 belongs to clients_[i] because closed clients stay in the list until the end
        // of the turn; erasing one here would shift the rest against fds.
        for (size_t i = 0; i < polledClients; ++i) {
            Client& c = *clients_[i];
            short rev = fds[i + 2].revents;
            if (c.fd < 0)
                continue;
            if (rev & POLLOUT)
                flush(c);
            if (c.fd >= 0 && (rev & (POLLIN | POLLHUP | POLLERR)))
                readClient(c);
            if (c.fd >= 0 && c.out.stalled(now))
                drop(c, "takes no messages");
        }
        checkSettings();
        liftContactsOfVanishedDisplays();
        checkCalibrations();
        checkPalmSize();
        screens_.dispatch(fds, devicesAt);
        // After an erase the next client moves into slot i, so i advances only when nothing was
        // removed.
        for (size_t i = 0; i < clients_.size();) {
            if (clients_[i]->fd < 0)
                clients_.erase(clients_.begin() + long(i));
            else
                ++i;
        }
    }
    tearDown();
    logLine("stopped");
    return 0;
}

} // namespace znkorvo

namespace {

void usage(FILE* out)
{
    std::fprintf(out,
                 "Usage: znkorvowu [--home FOLDER] [--quiet] [--device PATH]... [--no-devices]\n"
                 "The Korvo driver's helper process. Runs in the foreground and logs to stderr;\n"
                 "SIGINT or SIGTERM end it. The driver home is FOLDER, else $ZNKORVO_HOME, else\n"
                 "$XDG_CONFIG_HOME/znkorvo (~/.config/znkorvo).\n"
                 "Every touch screen udev knows is a display; --device takes only the named ones\n"
                 "(repeatable), --no-devices none (touches are then injected with znkorvoctl only).\n"
                 "--quiet logs no line for each change of the mouse emulation; -h, --help prints this.\n");
}

} // namespace

int main(int argc, char** argv)
{
    std::string home = znkorvo::defaultHome();
    bool devices = true;
    bool verbose = true;
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // --home or --device as the last argument has no value and falls through to the usage text
        // and code 2. A repeated --home replaces the earlier one.
        if (a == "--home" && i + 1 < argc) {
            home = znkorvo::withSlash(argv[++i]);
        } else if (a == "--device" && i + 1 < argc) {
            only.push_back(argv[++i]);
        } else if (a == "--no-devices") {
            devices = false;
        } else if (a == "--quiet") {
            verbose = false;
        } else if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (home.empty()) {
        znkorvo::logLine("no driver home: set ZNKORVO_HOME or HOME");
        return 1;
    }
    znkorvo::Helper helper(home, devices, only, verbose);
    return helper.run();
}
