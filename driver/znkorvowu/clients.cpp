// The helper's clients: accepting them, reading their messages, handing them events without ever waiting for
// one, and dropping them (with what their connection held: mouse emulation off, the calibration tool).
#include "helper.h"
#include "wire.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace znkorvo {

namespace {

constexpr int kAcceptRetryMs = 100; // pause after accept ran out of descriptors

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

} // namespace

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
                acceptPausedUntil_ = monotonicNs() + kAcceptRetryMs * 1000000LL;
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
    if (on != mouseEmulation_ && verbose_)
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

bool Helper::queue(Client& c, std::string msg)
{
    if (c.fd < 0)
        return false;
    if (!c.out.push(std::move(msg))) {
        drop(c, "dropped: its queue of unread messages is full");
        return false;
    }
    return true;
}

void Helper::stamp(ZnDataEvent* events, size_t count)
{
    long long now = monotonicNs();
    for (size_t i = 0; i < count; ++i) {
        ZnDataEvent& e = events[i];
        // Only the documented fields carry meaning; the rest is the helper's own bookkeeping.
        int64_t sampleNs = 0;
        const bool sampled = znproto::sampleTime(e, &sampleNs);
        znproto::Shape shape;
        const bool shaped = isPosition(e) && znproto::shape(e, &shape);
        std::memset(e.reserved0, 0, sizeof e.reserved0);
        std::memset(e.reserved1, 0, sizeof e.reserved1);
        std::memset(e.reserved2, 0, sizeof e.reserved2);
        std::memset(e.reserved3, 0, sizeof e.reserved3);
        uint32_t seq = sequence_++;
        std::memcpy(reinterpret_cast<char*>(&e) + znproto::kSequenceOffset, &seq, sizeof seq);
        std::memcpy(reinterpret_cast<char*>(&e) + znproto::kStampOffset, &now, sizeof now);
        if (sampled)
            znproto::setSampleTime(e, sampleNs);
        if (shaped)
            znproto::setShape(e, shape);
    }
}

void Helper::presentContacts(Client& c)
{
    // A client that (re)subscribes while fingers are down learns them as touch-downs, so a program that lost
    // its link picks up held fingers as new cursors instead of missing them until they are lifted.
    std::vector<ZnDataEvent> present = contacts_.present();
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
        contacts_.remember(e);
    for (auto& cp : clients_) {
        Client& c = *cp;
        if (c.fd >= 0 && c.subscriber && queueEvents(c, stamped.data(), count))
            flush(c);
    }
}

bool Helper::queueEvents(Client& c, const ZnDataEvent* events, size_t count)
{
    if (c.fd < 0)
        return false;
    if (!c.out.pushEvents(events, count)) {
        drop(c, "dropped: its queue of unread messages is full");
        return false;
    }
    return true;
}

void Helper::flush(Client& c)
{
    if (c.fd < 0)
        return;
    const bool sent = c.out.flush([fd = c.fd](const std::string& m) {
        if (send(fd, m.data(), m.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
            return ClientQueue::Sent::All;
        return errno == EAGAIN || errno == EINTR ? ClientQueue::Sent::WouldBlock : ClientQueue::Sent::Failed;
    });
    if (!sent)
        drop(c, "");
}

void Helper::setCalibrating(bool on)
{
    calibrating_ = on;
    logLine("calibration tool %s", on ? "running" : "stopped");
    // The tool reads the screens as they are, without the calibration it is about to replace.
    screens_.suspendCalibration(on);
}

} // namespace znkorvo
