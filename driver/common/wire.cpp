/*
 * Carries single messages over a Unix SOCK_SEQPACKET socket and checks the headers of those that
 * come back. connectHelper gets its address from socketAddress and returns a non-blocking socket;
 * sendMessage and receiveMessage try the call first and go to waitFor only when it would block.
 * Their deadlines are absolute monotonicNs times, so retries do not extend them. request joins the
 * two into one exchange, and parseReply and eventCount validate a received buffer before its
 * contents are used.
 */
#include "wire.h"

#include "home.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace znkorvo {

namespace {

// Waits for events on fd until deadline; false on timeout or error.
bool waitFor(int fd, short events, long long deadlineNs)
{
    for (;;) {
        // Worked out anew on each turn, so an interrupted poll does not restart the wait. The
        // division drops the fraction and the + 1 below makes up for it: 2.5 ms left gives 2 and
        // polls for 3, rather than spinning with a timeout of 0 in the last millisecond.
        long long left = (deadlineNs - monotonicNs()) / 1000000;
        if (left < 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, int(left) + 1);
        // An error or hangup on the socket also counts as ready; the caller's next send or recv
        // then reports it.
        if (r > 0)
            return true;
        if (r == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR)
            return false;
    }
}

} // namespace

long long monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

bool socketAddress(const std::string& folder, sockaddr_un* addr, socklen_t* len, int* dirFd)
{
    *dirFd = -1;
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    std::string path = folder + kSocketName;
    // With >= there is room left for the terminating NUL, which the copy below includes.
    if (path.size() >= sizeof addr->sun_path) {
        *dirFd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (*dirFd < 0)
            return false;
        path = "/proc/self/fd/" + std::to_string(*dirFd) + "/" + kSocketName;
    }
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    *len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

int connectHelper(const std::string& folder, int timeoutMs)
{
    sockaddr_un addr;
    socklen_t len = 0;
    int dirFd = -1;
    if (folder.empty() || !socketAddress(folder, &addr, &len, &dirFd))
        return -1;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        if (dirFd >= 0)
            close(dirFd);
        return -1;
    }
    int r = connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
    int err = errno;
    if (r != 0 && (err == EINPROGRESS || err == EAGAIN)) {
        // A full backlog: the helper is alive but busy (or stopped). Wait a little, then give up.
        long long deadline = monotonicNs() + (long long)timeoutMs * 1000000;
        // A Unix socket refused with EAGAIN has no connection in progress that poll could wait
        // for, so connect is called again every 10 ms.
        while (r != 0 && (err == EAGAIN || err == EINPROGRESS) && monotonicNs() < deadline) {
            usleep(10000);
            r = connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
            err = errno;
        }
    }
    // Closed only after the last attempt, because each connect resolves the /proc/self/fd path
    // through this handle.
    if (dirFd >= 0)
        close(dirFd);
    // err was saved right after connect, since the close calls may change errno.
    if (r != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    // The socket stays non-blocking; every wait goes through poll with a deadline.
    return fd;
}

bool sendMessage(int fd, const void* data, size_t size, int timeoutMs)
{
    long long deadline = monotonicNs() + (long long)timeoutMs * 1000000;
    for (;;) {
        // MSG_NOSIGNAL makes a closed peer an EPIPE error here instead of a SIGPIPE that could end
        // the process.
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == ssize_t(size))
            return true;
        if (n >= 0) {
            errno = EIO;
            return false;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN || !waitFor(fd, POLLOUT, deadline))
            return false;
    }
}

long receiveMessage(int fd, void* buffer, size_t capacity, int timeoutMs)
{
    long long deadline = monotonicNs() + (long long)timeoutMs * 1000000;
    for (;;) {
        // MSG_TRUNC makes recv return the full length of the message even if it was cut: 150 bytes
        // into a capacity of 100 gives 150, hence -2. The rest of that message is lost.
        ssize_t n = recv(fd, buffer, capacity, MSG_DONTWAIT | MSG_TRUNC);
        if (n > ssize_t(capacity))
            return -2;
        if (n >= 0)
            return long(n);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN || !waitFor(fd, POLLIN, deadline))
            return -1;
    }
}

// Sending and receiving each get timeoutMs, so a call can take about twice that. The next message
// is taken as the answer without matching it to op, so after a timeout the connection has to be
// dropped, as helperRequest does, or a late reply would answer the next request. True means a
// reply came; reply->ok holds the helper's verdict.
bool request(int fd, znproto::Op op, int a, int b, const void* payload, size_t size, Reply* reply,
             int timeoutMs)
{
    std::vector<char> msg(sizeof(znproto::Header) + size);
    znproto::Header h{znproto::kMagic, op, a, b};
    std::memcpy(msg.data(), &h, sizeof h);
    if (size)
        std::memcpy(msg.data() + sizeof h, payload, size);
    if (!sendMessage(fd, msg.data(), msg.size(), timeoutMs))
        return false;
    std::vector<char> in(znproto::kMaxMessage);
    long n = receiveMessage(fd, in.data(), in.size(), timeoutMs);
    return n >= 0 && parseReply(in.data(), size_t(n), reply);
}

// Leaves *reply untouched on failure. A message of just the header gives an empty text.
bool parseReply(const char* message, size_t size, Reply* reply)
{
    znproto::Header h;
    if (size < sizeof h)
        return false;
    std::memcpy(&h, message, sizeof h);
    if (h.magic != znproto::kMagic || h.op != znproto::OpReply)
        return false;
    reply->ok = h.a != 0;
    reply->value = h.b;
    reply->text.assign(message + sizeof h, size - sizeof h);
    return true;
}

int eventCount(const char* message, size_t size)
{
    znproto::Header h;
    if (size < sizeof h)
        return -1;
    std::memcpy(&h, message, sizeof h);
    // The negative count is ruled out before the cast to size_t would make it huge. The exact size
    // match lets a caller copy that many records without further bounds checks.
    if (h.magic != znproto::kMagic || h.op != znproto::OpEvents || h.a < 0 ||
        size != sizeof h + size_t(h.a) * sizeof(ZnDataEvent))
        return -1;
    return h.a;
}

} // namespace znkorvo
