/*
 * Binds a datagram socket to a loopback address and turns what arrives into raw bytes or decoded
 * bundles within a time limit. The constructors go through open(), which leaves the descriptor at
 * -1 on failure, and receive() then returns at once. The other reads build on receive():
 * receiveBundle() decodes its result, drain() repeats it until the line is quiet, and
 * waitForCursorBundle() repeats receiveBundle() until a predicate holds. Sending uses a socket of
 * its own and shares only the address helper.
 */
#include "OscTestSupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace osctest {

namespace {
sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Picks the IPv6 or IPv4 layout by the family stored in the address, and returns the port in host
// byte order.
std::uint16_t portOf(const sockaddr_storage& address)
{
    return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                                               : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}
} // namespace

UdpReceiver::UdpReceiver(std::uint16_t port)
{
    open(AF_INET, port);
}

UdpReceiver::UdpReceiver(IPv6, std::uint16_t port)
{
    open(AF_INET6, port);
}

void UdpReceiver::open(int family, std::uint16_t port)
{
    // Non-blocking, so that recvfrom() in receive() returns at once on an empty queue and poll()
    // alone does the waiting.
    fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return;
    }
    // Room for bursts of frames between two reads.
    int bufferSize = 4 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        in6.sin6_addr = in6addr_loopback;
        length = sizeof in6;
    } else {
        reinterpret_cast<sockaddr_in&>(address) = loopback(port);
        length = sizeof(sockaddr_in);
    }
    // getsockname() overwrites address with what the kernel bound, which is how a request for port
    // 0 ends up with the real port number in boundPort.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        fd = -1;
        return;
    }
    boundPort = portOf(address);
}

UdpReceiver::~UdpReceiver()
{
    if (fd >= 0) {
        ::close(fd);
    }
}

std::optional<Bytes> UdpReceiver::receive(int timeoutMs, std::string* sender)
{
    if (fd < 0) {
        return std::nullopt;
    }
    using Clock = std::chrono::steady_clock;
    // A negative timeout counts as 0. The deadline is fixed once, so retries in the loop share one
    // time budget.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so a datagram is not cut short.
    Bytes bytes(65536);
    // Reads before it looks at the deadline, so a timeout of 0 still delivers a datagram that is
    // already queued.
    for (;;) {
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n =
            ::recvfrom(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        // Zero is a valid result: an empty datagram comes back as empty Bytes, not as nullopt.
        if (n >= 0) {
            bytes.resize(static_cast<std::size_t>(n));
            if (sender != nullptr) {
                char text[INET6_ADDRSTRLEN] = {};
                if (from.ss_family == AF_INET6) {
                    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6&>(from).sin6_addr, text,
                                sizeof text);
                    *sender = "[" + std::string(text) + "]:" + std::to_string(portOf(from));
                } else {
                    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(from).sin_addr, text, sizeof text);
                    *sender = std::string(text) + ":" + std::to_string(portOf(from));
                }
            }
            return bytes;
        }
        // An empty queue or an interrupting signal leads to another try; other errors end the wait
        // early.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return std::nullopt;
        }
        // The cast truncates, so less than a whole millisecond left counts as expired.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return std::nullopt;
        }
        // The result of poll() is not needed: after data, timeout or a signal, the next recvfrom()
        // and the deadline decide.
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
}

std::optional<OscBundle> UdpReceiver::receiveBundle(int timeoutMs, std::string* error)
{
    const std::optional<Bytes> bytes = receive(timeoutMs);
    if (!bytes) {
        if (error != nullptr) {
            *error = "timeout";
        }
        return std::nullopt;
    }
    return decodeBundle(*bytes, error);
}

std::vector<Bytes> UdpReceiver::drain(int quietMs, std::size_t maxCount)
{
    std::vector<Bytes> all;
    // Each datagram starts a new quiet period, so steady traffic can keep this running far longer
    // than quietMs; maxCount is what ends it then.
    while (all.size() < maxCount) {
        std::optional<Bytes> bytes = receive(quietMs);
        if (!bytes) {
            break;
        }
        all.push_back(std::move(*bytes));
    }
    return all;
}

bool waitForCursorBundle(UdpReceiver& receiver, int timeoutMs,
                         const std::function<bool(const OscBundle&)>& accept)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (Clock::time_point now = Clock::now(); now < deadline; now = Clock::now()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // With 0.4 ms left the cast gives 0, which would make receiveBundle() return without
        // waiting; at least 1 ms keeps the loop from spinning through that last fraction.
        const std::optional<OscBundle> bundle =
            receiver.receiveBundle(std::max<int>(1, static_cast<int>(left)));
        // The profile is tested first, so accept sees cursor bundles only.
        if (bundle && isProfile(*bundle, cursorProfile) && accept(*bundle)) {
            return true;
        }
    }
    return false;
}

bool sendDatagram(std::uint16_t port, const Bytes& bytes)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const sockaddr_in address = loopback(port);
    const ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                               sizeof address);
    ::close(fd);
    // A failed sendto() gives -1, which equals no size; an empty datagram that was sent gives 0
    // and counts as success.
    return n == static_cast<ssize_t>(bytes.size());
}

} // namespace osctest
