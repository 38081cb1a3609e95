// znkorvowu: the driver's helper process. It owns the display devices (kept in znkorvo.ini), the
// mouse-emulation and calibration state, and hands every touch event of the machine's touch screens and every
// one injected by a touch source (znkorvoctl) to every subscribed API client. One thread, one poll loop; no
// client can stall another: nothing is ever sent blocking, the positions a client has not taken yet are
// coalesced (the latest per contact wins), and a client whose queue still outgrows kMaxQueueBytes is dropped.
#include "calibration.h"
#include "devices/displayidentity.h"
#include "devices/touchscreens.h"
#include "home.h"
#include "inistore.h"
#include "protocol.h"
#include "wire.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <map>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

using znkorvo::IniValue;
using znproto::Header;

// Per client: events and replies not yet taken by the socket. About 200,000 events, several minutes of a busy
// touch screen; a client this far behind is dropped rather than let it hold memory or anybody else back.
constexpr size_t kMaxQueueBytes = 16u << 20;
// A client with this much waiting has fallen behind: from here on its waiting positions are replaced by newer
// ones (about 3,000 events, a few tens of milliseconds at the driver's full rate), so its queue stops
// growing.
constexpr size_t kCoalesceFromBytes = 256u << 10;
constexpr long long kStuckNs = 5LL * 1000000000; // a client that takes nothing for this long is dropped
constexpr int kAcceptRetryMs = 100;              // pause after accept ran out of descriptors
constexpr const char* kCalibrationTool = "Korvo - ZNCALIB";

bool verbose = true;

void logLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logLine(const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "znkorvowu: %s\n", buf);
}

struct Client
{
    int fd = -1;
    pid_t pid = 0;
    bool subscriber = false;
    bool mouseOff = false;       // it switched mouse emulation off: that holds while it is connected
    bool calibrationTool = false; // it is the running calibration tool: that holds while it is connected
    std::deque<std::string> out; // whole messages waiting for the socket
    size_t queuedBytes = 0;      // the sum of their sizes, at most kMaxQueueBytes
    long long lastProgress = 0;
    // Where the latest queued position of each contact waits (by positionKey), so that a newer one takes
    // its place instead of queueing behind it. Messages are counted from the first one ever queued.
    struct Waiting
    {
        unsigned long long message;
        size_t offset;
    };
    std::unordered_map<uint32_t, Waiting> waitingPositions;
    unsigned long long sentMessages = 0; // the number of out.front()
};

// Positions of one kind (type 1 or 4096) of one contact of one device.
uint32_t positionKey(const ZnDataEvent& e)
{
    return (e.type == ZnEventPositionAlt ? 0x10000u : 0u) | uint32_t(e.device) << 8 | e.contact;
}

bool isPosition(const ZnDataEvent& e)
{
    return e.type == ZnEventPosition || e.type == ZnEventPositionAlt;
}

// The last position of a contact and whether it is down: a subscriber that arrives now is told of every
// contact that is down.
struct Contact
{
    int32_t x = 0, y = 0;
    bool positioned = false;
    bool down = false;
};

// The name of a client's program, for the log.
std::string programOf(pid_t pid)
{
    char comm[64] = "?";
    if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re")) {
        if (std::fgets(comm, sizeof comm, f))
            comm[std::strcspn(comm, "\n")] = '\0';
        std::fclose(f);
    }
    return comm;
}

class Helper
{
public:
    Helper(std::string home, bool devices, std::vector<std::string> only)
        : home_(std::move(home)), useDevices_(devices), only_(std::move(only))
    {
    }
    int run();

private:
    bool setUp();
    void tearDown();
    void acceptClients();
    void readClient(Client& c);
    void handle(Client& c, const std::string& msg);
    void reply(Client& c, bool ok, int value, const std::string& text = {});
    bool inject(Client& c, const std::string& msg);
    // Hands events to every subscriber, whatever their source: never waits for a client.
    void broadcast(const ZnDataEvent* events, size_t count);
    void stamp(ZnDataEvent* events, size_t count);
    void remember(const ZnDataEvent& e);
    bool isDown(unsigned char device, unsigned char contact) const;
    // A display whose section left the file takes its fingers with it: no cursor outlives its display.
    void liftContactsOfVanishedDisplays();
    void presentContacts(Client& c);
    // Adds to c's queue (a new message, or events appended to its last batch); drops c when the queue
    // outgrows its bound. False when c was dropped.
    bool queue(Client& c, std::string msg);
    bool queueEvents(Client& c, const ZnDataEvent* events, size_t count);
    void flush(Client& c);
    std::string status();
    std::string noDisplay(int device);
    std::string displayDevice(const znkorvo::IniData& ini, unsigned handle) const;
    void setMouseEmulation(int on);
    void checkSettings();
    void checkCalibrations();
    void setCalibrating(bool on);
    void drop(Client& c, const char* why);

    std::string home_;
    int listenFd_ = -1, signalFd_ = -1, lockFd_ = -1;
    std::vector<std::unique_ptr<Client>> clients_;
    znkorvo::SettingsStore settings_;
    int mouseEmulation_ = -1; // -1 until the first call
    bool calibrating_ = false;
    // Per display: the calibration text last taken up, whether there was one, and why it was ignored.
    struct DisplayCalibration
    {
        bool present = false;
        std::string text;
        bool calibrated = false;
        std::string ignored;
    };
    DisplayCalibration calibrations_[256];
    uint64_t calibrationsVersion_ = ~uint64_t(0);
    uint32_t sequence_ = 0;
    long long acceptPausedUntil_ = 0; // accept ran out of descriptors: try again from then on
    bool acceptFailing_ = false;      // logged once, until every waiting connection has been taken
    std::string settingsProblem_;     // logged once until it changes
    bool useDevices_;
    std::vector<std::string> only_;
    std::map<uint16_t, Contact> contacts_; // by device << 8 | contact
    znkorvo::TouchScreens screens_{
        znkorvo::DisplayAssigner(home_, settings_,
                                 [](const std::string& line) { logLine("%s", line.c_str()); }),
        [this](const ZnDataEvent* e, size_t n) { broadcast(e, n); },
        [](const std::string& line) { logLine("%s", line.c_str()); }};
};

const char* kDefaultIni = "; Settings of the Korvo driver stand-in (znkorvowu).\n"
                          "; [driver] holds the driver-wide settings, each [display N] one display device.\n"
                          "; Text values are in double quotes; numbers are plain.\n"
                          "[driver]\n"
                          "\n"
                          "[display 1]\n"
                          "device name = \"Korvo Display 1\"\n"
                          "rotation = 0\n"
                          "rotatedcalibration = 0\n";

bool Helper::setUp()
{
    if (!znkorvo::ensureHome(home_)) {
        logLine("cannot create the driver home %s: %s", home_.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st
    {
    };
    if (stat(home_.c_str(), &st) == 0 && (st.st_uid != geteuid() || (st.st_mode & 077)))
        logLine("warning: %s is not private to this user (mode %o)", home_.c_str(),
                unsigned(st.st_mode & 0777));
    std::string lockPath = home_ + znkorvo::kHelperLockName;
    lockFd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0) {
        logLine("cannot open the lock file %s: %s", lockPath.c_str(), std::strerror(errno));
        return false;
    }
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
        logLine("created %s%s with one display", home_.c_str(), znkorvo::kIniFile);
    checkSettings();
    sockaddr_un addr;
    socklen_t len = 0;
    int dirFd = -1;
    if (!znkorvo::socketAddress(home_, &addr, &len, &dirFd)) {
        logLine("cannot name the socket %s%s: %s", home_.c_str(), znkorvo::kSocketName, std::strerror(errno));
        return false;
    }
    unlink((home_ + znkorvo::kSocketName).c_str()); // a stale socket: the lock proves no helper owns it
    listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    mode_t old = umask(0177);
    bool bound = listenFd_ >= 0 && bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    umask(old);
    if (dirFd >= 0)
        close(dirFd);
    if (!bound || listen(listenFd_, 64) != 0) {
        logLine("cannot listen on %s%s: %s", home_.c_str(), znkorvo::kSocketName, std::strerror(errno));
        return false;
    }
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signalFd_ = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);
    if (signalFd_ < 0)
        logLine("cannot watch for signals: %s", std::strerror(errno));
    checkCalibrations(); // before the screens start: their first reports are calibrated already
    if (useDevices_)
        screens_.start(only_);
    return signalFd_ >= 0;
}

void Helper::tearDown()
{
    for (auto& c : clients_)
        close(c->fd);
    clients_.clear();
    if (listenFd_ >= 0) {
        unlink((home_ + znkorvo::kSocketName).c_str());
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
    while (!stop) {
        fds.clear();
        fds.push_back({signalFd_, POLLIN, 0});
        long long wait = (acceptPausedUntil_ - znkorvo::monotonicNs()) / 1000000;
        bool acceptPaused = wait >= 0;
        fds.push_back({acceptPaused ? -1 : listenFd_, POLLIN, 0}); // -1: not watched during the pause
        for (auto& c : clients_)
            fds.push_back({c->fd, short(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
        // Clients accepted below join the poll set next turn: only these are paired with its entries.
        const size_t polledClients = clients_.size();
        const size_t devicesAt = fds.size();
        screens_.addPollFds(&fds);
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
        if ((fds[1].revents & POLLIN) || (acceptPaused && znkorvo::monotonicNs() >= acceptPausedUntil_))
            acceptClients();
        long long now = znkorvo::monotonicNs();
        for (size_t i = 0; i < polledClients; ++i) {
            Client& c = *clients_[i];
            short rev = fds[i + 2].revents;
            if (c.fd < 0)
                continue;
            if (rev & POLLOUT)
                flush(c);
            if (c.fd >= 0 && (rev & (POLLIN | POLLHUP | POLLERR)))
                readClient(c);
            if (c.fd >= 0 && !c.out.empty() && now - c.lastProgress > kStuckNs)
                drop(c, "takes no messages");
        }
        checkSettings();
        liftContactsOfVanishedDisplays();
        checkCalibrations();
        screens_.dispatch(fds, devicesAt);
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

void Helper::acceptClients()
{
    for (;;) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The waiting connection stays queued; poll would report it again at once, so look away a
                // while.
                if (!acceptFailing_) {
                    rlimit lim{};
                    getrlimit(RLIMIT_NOFILE, &lim);
                    logLine("cannot accept clients: %s (open file limit %llu); retrying every %d ms",
                            std::strerror(errno), static_cast<unsigned long long>(lim.rlim_cur),
                            kAcceptRetryMs);
                    acceptFailing_ = true;
                }
                acceptPausedUntil_ = znkorvo::monotonicNs() + kAcceptRetryMs * 1000000LL;
                return;
            }
            acceptPausedUntil_ = 0;
            if (acceptFailing_ && errno == EAGAIN) { // every waiting connection has been taken
                logLine("accepting clients again");
                acceptFailing_ = false;
            }
            return;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
            logLine("refused a client of user %d (pid %d): not the helper's user", int(cred.uid),
                    int(cred.pid));
            close(fd);
            continue;
        }
        auto c = std::make_unique<Client>();
        c->fd = fd;
        c->pid = cred.pid;
        c->lastProgress = znkorvo::monotonicNs();
        clients_.push_back(std::move(c));
    }
}

void Helper::drop(Client& c, const char* why)
{
    if (c.fd < 0)
        return;
    // Name the program too, so the log says which client misbehaved.
    const std::string program = c.subscriber || why[0] != '\0' || c.mouseOff ? programOf(c.pid) : "";
    if (c.subscriber || why[0] != '\0')
        logLine("client pid %d (%s) %s", int(c.pid), program.c_str(), why[0] ? why : "disconnected");
    close(c.fd);
    c.fd = -1;
    c.out.clear();
    c.queuedBytes = 0;
    c.waitingPositions.clear();
    if (c.calibrationTool) {
        c.calibrationTool = false;
        bool another = false;
        for (const auto& other : clients_)
            another = another || (other->fd >= 0 && other->calibrationTool);
        if (!another && calibrating_) {
            logLine("the calibration tool (pid %d) is gone", int(c.pid));
            setCalibrating(false);
        }
    }
    if (!c.mouseOff)
        return;
    // Mouse emulation off belongs to the connections that asked for it: when the last one is gone, however it
    // ended, the desktop gets the screens back.
    c.mouseOff = false;
    for (const auto& other : clients_)
        if (other->fd >= 0 && other->mouseOff)
            return;
    if (mouseEmulation_ == 0) {
        logLine("client pid %d (%s) that switched mouse emulation off is gone: mouse emulation on",
                int(c.pid), program.c_str());
        setMouseEmulation(1);
    }
}

void Helper::setMouseEmulation(int on)
{
    if (on != mouseEmulation_ && verbose)
        logLine("mouse emulation %s", on ? "on" : "off");
    mouseEmulation_ = on;
    screens_.setGrab(on == 0); // off: the touch screens' touches reach only the TUIO clients
}

void Helper::readClient(Client& c)
{
    std::string buf(znproto::kMaxMessage, '\0');
    // A few messages per turn, so that one busy client cannot starve the others.
    for (int i = 0; i < 16 && c.fd >= 0; ++i) {
        ssize_t n = recv(c.fd, &buf[0], buf.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                return;
            drop(c, "");
            return;
        }
        if (n == 0) {
            drop(c, "");
            return;
        }
        if (size_t(n) > buf.size()) {
            drop(c, "sent an oversized message; disconnected");
            return;
        }
        handle(c, buf.substr(0, size_t(n)));
    }
}

void Helper::reply(Client& c, bool ok, int value, const std::string& text)
{
    Header h{znproto::kMagic, znproto::OpReply, ok ? 1 : 0, value};
    std::string msg(reinterpret_cast<const char*>(&h), sizeof h);
    msg += text.substr(0, znproto::kMaxMessage - sizeof h);
    if (queue(c, std::move(msg)))
        flush(c);
}

bool Helper::queue(Client& c, std::string msg)
{
    if (c.fd < 0)
        return false;
    if (c.queuedBytes + msg.size() > kMaxQueueBytes) {
        drop(c, "dropped: its queue of unread messages is full");
        return false;
    }
    if (c.out.empty())
        c.lastProgress = znkorvo::monotonicNs();
    c.queuedBytes += msg.size();
    c.out.push_back(std::move(msg));
    return true;
}

void Helper::handle(Client& c, const std::string& msg)
{
    Header h{};
    if (msg.size() < sizeof h) {
        drop(c, "sent a truncated message; disconnected");
        return;
    }
    std::memcpy(&h, msg.data(), sizeof h);
    if (h.magic != znproto::kMagic) {
        drop(c, "speaks another protocol; disconnected");
        return;
    }
    const std::string payload = msg.substr(sizeof h);
    switch (h.op) {
    case znproto::OpSubscribe:
        if (!c.subscriber) {
            c.subscriber = true;
            logLine("client pid %d connected", int(c.pid));
            reply(c, true, 0);
            presentContacts(c);
            return;
        }
        reply(c, true, 0);
        return;
    case znproto::OpMouseEnable:
        if (h.a != 0 && h.a != 1) {
            reply(c, false, 0, "mouse emulation must be 0 or 1");
            return;
        }
        if (h.a == 0) {
            c.mouseOff = true;
        } else {
            for (auto& other : clients_)
                other->mouseOff = false;
        }
        setMouseEmulation(h.a);
        reply(c, true, 0);
        return;
    case znproto::OpProgramConcurrency:
        reply(c, true, payload == kCalibrationTool && calibrating_ ? 0 : 1);
        return;
    case znproto::OpInject:
        inject(c, payload);
        return;
    case znproto::OpRotate: {
        bool known = false;
        settings_.with(home_, [&](const znkorvo::IniData& d) {
            known = h.a > 0 && h.a < 256 && d.hasSection(unsigned(h.a));
        });
        if (!known) {
            reply(c, false, 0, noDisplay(h.a));
            return;
        }
        // The transform knows quarter turns only: -90 is 270, 450 is 90, anything else is refused.
        const int degrees = ((h.b % 360) + 360) % 360;
        if (degrees % 90 != 0) {
            reply(c, false, 0,
                  "rotation must be a multiple of 90 degrees (0, 90, 180 or 270), not " +
                      std::to_string(h.b));
            return;
        }
        std::string why;
        bool ok =
            settings_.set(home_, unsigned(h.a), "rotation", IniValue::ofNumber(uint32_t(degrees)), &why);
        if (ok)
            logLine("display %d rotated to %d degrees", h.a, degrees);
        else
            logLine("cannot rotate display %d: %s", h.a, why.c_str());
        reply(c, ok, 0, ok ? "" : why);
        return;
    }
    case znproto::OpCalibration:
        // b = 1: the tool itself, running for as long as this connection lives (a crash ends it too).
        c.calibrationTool = h.a != 0 && h.b == 1;
        if (h.a == 0)
            for (auto& other : clients_)
                other->calibrationTool = false;
        setCalibrating(h.a != 0);
        reply(c, true, 0);
        return;
    case znproto::OpStatus:
        reply(c, true, 0, status());
        return;
    case znproto::OpApply:
        logLine("settings applied");
        reply(c, true, 0);
        return;
    default:
        reply(c, false, 0, "unknown request " + std::to_string(h.op));
    }
}

bool Helper::inject(Client& c, const std::string& payload)
{
    if (payload.empty() || payload.size() % sizeof(ZnDataEvent) != 0) {
        reply(c, false, 0, "malformed event list");
        return false;
    }
    size_t count = payload.size() / sizeof(ZnDataEvent);
    std::vector<ZnDataEvent> events(count);
    std::memcpy(events.data(), payload.data(), payload.size());
    const long long received = znkorvo::monotonicNs();
    std::vector<unsigned char> displays;
    settings_.with(home_, [&](const znkorvo::IniData& d) { displays = d.displays(); });
    for (ZnDataEvent& e : events) {
        znproto::setSampleTime(e, received);
        bool known = false;
        for (unsigned char d : displays)
            known = known || d == e.device;
        switch (e.type) {
        case ZnEventPosition:
        case ZnEventPositionAlt:
            if (!known || e.x < 0 || e.x > 65535 || e.y < 0 || e.y > 65535) {
                reply(c, false, 0, known ? "coordinates must be 0 to 65535" : noDisplay(e.device));
                return false;
            }
            break;
        case ZnEventTouchState:
            // A lift of a contact that is down is always taken: its display may be missing from the file
            // only for the moment of a damaged write, and a refused lift would leave its cursor alive.
            if (!known && e.touchState == 0 && isDown(e.device, e.contact))
                break;
            if (!known || e.touchState > 1) {
                reply(c, false, 0, known ? "touch state must be 0 or 1" : noDisplay(e.device));
                return false;
            }
            break;
        case ZnEventQuitRequest:
            break;
        default:
            reply(c, false, 0, "unknown event type " + std::to_string(e.type));
            return false;
        }
    }
    broadcast(events.data(), count);
    reply(c, true, int(count));
    return true;
}

void Helper::stamp(ZnDataEvent* events, size_t count)
{
    long long now = znkorvo::monotonicNs();
    for (size_t i = 0; i < count; ++i) {
        ZnDataEvent& e = events[i];
        // Only the documented fields carry meaning; the rest is the helper's own bookkeeping.
        int64_t sampleNs = 0;
        const bool sampled = znproto::sampleTime(e, &sampleNs);
        std::memset(e.reserved0, 0, sizeof e.reserved0);
        std::memset(e.reserved1, 0, sizeof e.reserved1);
        std::memset(e.reserved2, 0, sizeof e.reserved2);
        std::memset(e.reserved3, 0, sizeof e.reserved3);
        uint32_t seq = sequence_++;
        std::memcpy(reinterpret_cast<char*>(&e) + znproto::kSequenceOffset, &seq, sizeof seq);
        std::memcpy(reinterpret_cast<char*>(&e) + znproto::kStampOffset, &now, sizeof now);
        if (sampled)
            znproto::setSampleTime(e, sampleNs);
    }
}

void Helper::remember(const ZnDataEvent& e)
{
    const uint16_t key = uint16_t(e.device << 8 | e.contact);
    if (isPosition(e)) {
        Contact& c = contacts_[key];
        c.x = e.x;
        c.y = e.y;
        c.positioned = true;
    } else if (e.type == ZnEventTouchState) {
        contacts_[key].down = e.touchState != 0;
    }
}

bool Helper::isDown(unsigned char device, unsigned char contact) const
{
    const auto it = contacts_.find(uint16_t(device << 8 | contact));
    return it != contacts_.end() && it->second.down;
}

void Helper::liftContactsOfVanishedDisplays()
{
    std::vector<ZnDataEvent> lifts;
    std::vector<unsigned char> displays;
    bool read = false;
    for (const auto& [key, contact] : contacts_) {
        if (!contact.down)
            continue;
        if (!read) { // only while a finger is down: the file is not read for nothing
            settings_.with(home_, [&](const znkorvo::IniData& d) { displays = d.displays(); });
            read = true;
        }
        const auto device = static_cast<unsigned char>(key >> 8);
        if (std::find(displays.begin(), displays.end(), device) != displays.end())
            continue;
        ZnDataEvent e{};
        e.device = device;
        e.contact = static_cast<unsigned char>(key & 0xff);
        e.type = ZnEventTouchState;
        e.touchState = 0;
        lifts.push_back(e);
    }
    if (lifts.empty())
        return;
    for (const ZnDataEvent& e : lifts)
        logLine("display %d is gone from %s: contact %d lifted", int(e.device), znkorvo::kIniFile,
                int(e.contact));
    broadcast(lifts.data(), lifts.size());
}

void Helper::presentContacts(Client& c)
{
    // A client that (re)subscribes while fingers are down learns them as touch-downs, so a program that lost
    // its link picks up held fingers as new cursors instead of missing them until they are lifted.
    std::vector<ZnDataEvent> present;
    for (const auto& [key, contact] : contacts_) {
        if (!contact.down || !contact.positioned)
            continue;
        ZnDataEvent e{};
        e.device = static_cast<unsigned char>(key >> 8);
        e.contact = static_cast<unsigned char>(key & 0xff);
        e.type = ZnEventPosition;
        e.x = contact.x;
        e.y = contact.y;
        present.push_back(e);
        e.type = ZnEventTouchState;
        e.x = e.y = 0;
        e.touchState = 1;
        present.push_back(e);
    }
    if (present.empty())
        return;
    stamp(present.data(), present.size());
    if (queueEvents(c, present.data(), present.size()))
        flush(c);
}

void Helper::broadcast(const ZnDataEvent* events, size_t count)
{
    std::vector<ZnDataEvent> stamped(events, events + count);
    stamp(stamped.data(), count);
    for (const ZnDataEvent& e : stamped)
        remember(e);
    for (auto& cp : clients_) {
        Client& c = *cp;
        if (c.fd >= 0 && c.subscriber && queueEvents(c, stamped.data(), count))
            flush(c);
    }
}

bool Helper::queueEvents(Client& c, const ZnDataEvent* events, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const ZnDataEvent& e = events[i];
        if (isPosition(e) && c.queuedBytes >= kCoalesceFromBytes) {
            // A position still waiting for this contact is replaced: a client that falls behind gets the
            // latest positions, never a longer queue. Touch-downs and lifts are never merged.
            auto it = c.waitingPositions.find(positionKey(e));
            if (it != c.waitingPositions.end() && it->second.message >= c.sentMessages) {
                std::string& m = c.out[size_t(it->second.message - c.sentMessages)];
                std::memcpy(&m[it->second.offset], &e, sizeof e);
                continue;
            }
        } else if (e.type == ZnEventTouchState) {
            c.waitingPositions.erase(positionKey(e));
            ZnDataEvent alt = e;
            alt.type = ZnEventPositionAlt;
            c.waitingPositions.erase(positionKey(alt));
        }
        // Extend the last queued batch while it has room, else start a new one.
        if (c.out.empty() || c.out.back().size() < sizeof(Header) ||
            reinterpret_cast<const Header*>(c.out.back().data())->op != znproto::OpEvents ||
            reinterpret_cast<const Header*>(c.out.back().data())->a >= znproto::kMaxEventsPerMessage) {
            Header h{znproto::kMagic, znproto::OpEvents, 0, 0};
            if (!queue(c, std::string(reinterpret_cast<const char*>(&h), sizeof h)))
                return false;
        }
        if (c.queuedBytes + sizeof e > kMaxQueueBytes) {
            drop(c, "dropped: its queue of unread messages is full");
            return false;
        }
        std::string& m = c.out.back();
        // Remembered only once the client lags: before that nothing is replaced. A position queued
        // unremembered is newer than any remembered one of its contact, which must then never take a later
        // value.
        if (isPosition(e) && c.queuedBytes >= kCoalesceFromBytes)
            c.waitingPositions[positionKey(e)] = {c.sentMessages + c.out.size() - 1, m.size()};
        else if (isPosition(e) && !c.waitingPositions.empty())
            c.waitingPositions.erase(positionKey(e));
        m.append(reinterpret_cast<const char*>(&e), sizeof e);
        c.queuedBytes += sizeof e;
        Header h;
        std::memcpy(&h, m.data(), sizeof h);
        ++h.a;
        std::memcpy(&m[0], &h, sizeof h);
    }
    return true;
}

void Helper::flush(Client& c)
{
    while (c.fd >= 0 && !c.out.empty()) {
        const std::string& m = c.out.front();
        ssize_t n = send(c.fd, m.data(), m.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                return;
            drop(c, "");
            return;
        }
        c.queuedBytes -= m.size();
        c.out.pop_front();
        ++c.sentMessages;
        c.lastProgress = znkorvo::monotonicNs();
    }
    c.waitingPositions.clear(); // everything went: nothing left to replace
}

std::string Helper::noDisplay(int device)
{
    std::string text = "no display " + std::to_string(device);
    std::string problem = settings_.problem(home_);
    return problem.empty() ? text : text + " (" + problem + ")";
}

void Helper::setCalibrating(bool on)
{
    calibrating_ = on;
    logLine("calibration tool %s", on ? "running" : "stopped");
    // The tool reads the screens as they are, without the calibration it is about to replace.
    screens_.suspendCalibration(on);
}

void Helper::checkCalibrations()
{
    const uint64_t version = settings_.version(home_);
    if (version == calibrationsVersion_)
        return;
    calibrationsVersion_ = version;
    std::vector<std::pair<unsigned, znkorvo::Calibration>> changed;
    settings_.with(home_, [&](const znkorvo::IniData& d) {
        for (unsigned h = 1; h < 256; ++h) {
            const IniValue* v = d.hasSection(h) ? d.find(h, znkorvo::kCalibrationKey) : nullptr;
            DisplayCalibration& dc = calibrations_[h];
            const std::string text = !v ? std::string() : v->number ? std::to_string(v->num) : v->text;
            if (dc.present == (v != nullptr) && dc.text == text)
                continue;
            dc.present = v != nullptr;
            dc.text = text;
            dc.ignored.clear();
            znkorvo::Calibration cal;
            if (v && !znkorvo::parseCalibration(text, &cal, &dc.ignored))
                cal = znkorvo::Calibration();
            dc.calibrated = !cal.identity();
            changed.emplace_back(h, cal);
        }
    });
    for (const auto& [h, cal] : changed) {
        const DisplayCalibration& dc = calibrations_[h];
        if (!dc.ignored.empty())
            logLine("display %u: ignoring \"%s = %s\": %s", h, znkorvo::kCalibrationKey, dc.text.c_str(),
                    dc.ignored.c_str());
        else if (dc.calibrated)
            logLine("display %u: calibration matrix %s", h, znkorvo::formatCalibration(cal).c_str());
        screens_.setCalibration(h, cal);
    }
}

void Helper::checkSettings()
{
    std::string problem = settings_.problem(home_);
    if (problem == settingsProblem_)
        return;
    if (!problem.empty())
        logLine("%s; no displays and no settings until it is fixed", problem.c_str());
    else
        logLine("%s%s can be read again", home_.c_str(), znkorvo::kIniFile);
    settingsProblem_ = problem;
}

std::string Helper::displayDevice(const znkorvo::IniData& ini, unsigned handle) const
{
    // The node of its connected screen, "disconnected" for a recorded screen that is not there, "none" for a
    // display without a screen (injected touches only).
    std::string node = screens_.nodeOf(handle);
    if (!node.empty())
        return node;
    const IniValue* id = ini.find(handle, znkorvo::kDeviceIdKey);
    return id && !id->number && !id->text.empty() ? "disconnected" : "none";
}

std::string Helper::status()
{
    int subscribers = 0;
    for (const auto& c : clients_)
        subscribers += c->fd >= 0 && c->subscriber;
    std::string s = "pid=" + std::to_string(getpid()) + "\n";
    s += "home=" + home_ + "\n";
    s += "mouse_emulation=" + (mouseEmulation_ < 0 ? std::string("unset") : std::to_string(mouseEmulation_)) +
         "\n";
    s += std::string("calibration=") + (calibrating_ ? "on" : "off") + "\n";
    s += "clients=" + std::to_string(subscribers) + "\n";
    std::string problem = settings_.problem(home_);
    if (!problem.empty())
        s += "settings_problem=" + problem + "\n";
    settings_.with(home_, [&](const znkorvo::IniData& d) {
        for (unsigned char dev : d.displays()) {
            const IniValue* name = d.find(dev, "device name");
            const IniValue* rot = d.find(dev, "rotation");
            const IniValue* cal = d.find(dev, "rotatedcalibration");
            std::string shown = name ? (name->number ? std::to_string(name->num) : name->text) : "";
            for (char& ch : shown)
                if (ch == '\n' || ch == '\r')
                    ch = ' ';
            s += "display=" + std::to_string(dev) +
                 " rotation=" + std::to_string(rot && rot->number ? int32_t(rot->num) : 0) +
                 " rotatedcalibration=" + std::to_string(cal && cal->number ? int32_t(cal->num) : 0) +
                 " device=" + displayDevice(d, dev) + " name=" + shown + "\n";
        }
        for (unsigned char dev : d.displays()) {
            const DisplayCalibration& dc = calibrations_[dev];
            std::string line = "calibrated=" + std::to_string(dev) + (dc.calibrated ? " yes" : " no");
            if (!dc.ignored.empty())
                line += " (ignored: " + dc.ignored + ")";
            for (char& ch : line)
                if (ch == '\n' || ch == '\r')
                    ch = ' ';
            s += line + "\n";
        }
    });
    return s + screens_.statusLines();
}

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
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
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
        logLine("no driver home: set ZNKORVO_HOME or HOME");
        return 1;
    }
    Helper helper(home, devices, only);
    return helper.run();
}
