/*
 * Turns a host name into one address, and an address into a connected UDP socket. The two steps
 * are separate because the look-up may block, while DatagramSocket takes a finished address and
 * asks no resolver. Failures travel in the results: a look-up carries its error text, a socket
 * that could not be set up keeps fd at -1, and send() returns an errno. Each DatagramSocket owns
 * its descriptor and closes it.
 */
#include "HostAddress.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Replaces the look-up used by resolveHost (nullptr: the system's); set before other threads resolve. Not
// part of the header: only the tests' support code declares it (tests/support/core).
using HostResolver = HostLookup (*)(const char* host);
void setHostResolver(HostResolver resolver);

namespace {

std::atomic<HostResolver> hostResolver{nullptr};

HostLookup systemResolve(const char* host)
{
    HostLookup lookup;
    // A null pointer must not reach std::string, so it counts as an empty name, which gets its own
    // error before the resolver is asked.
    lookup.host = host != nullptr ? host : "";
    if (lookup.host.empty()) {
        lookup.error = "no host name given";
        return lookup;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    const int status = getaddrinfo(lookup.host.c_str(), nullptr, &hints, &result);
    if (status != 0) {
        lookup.error = gai_strerror(status);
        return lookup;
    }
    // A name with both kinds of address goes to its IPv4 one: TUIO clients commonly listen on IPv4 only,
    // and localhost must keep reaching them. IPv6 literals and IPv6-only names get their IPv6 address.
    for (const addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
            lookup.address =
                HostAddress(AF_INET, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
            break;
        }
    }
    for (const addrinfo* ai = result; ai != nullptr && lookup.address.family() == 0; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET6 && ai->ai_addr != nullptr) {
            lookup.address =
                HostAddress(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
        }
    }
    freeaddrinfo(result);
    if (lookup.address.family() == 0) {
        lookup.error = "no IPv4 or IPv6 address";
    }
    return lookup;
}

} // namespace

HostAddress::HostAddress(int family, const void* address) : addressFamily(family)
{
    // Any other family ends as "no address" and nothing is read from the pointer. An IPv4 address
    // fills 4 of the 16 bytes and the rest stay zero, which operator== relies on, since it
    // compares all 16.
    const std::size_t size = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
    if (size == 0) {
        addressFamily = 0;
        return;
    }
    std::memcpy(bytes.data(), address, size);
}

bool HostAddress::isUsable() const
{
    if (addressFamily == 0) {
        return false;
    }
    const std::size_t size = addressFamily == AF_INET ? 4 : 16;
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) {
            return true;
        }
    }
    return false;
}

std::string HostAddress::toString() const
{
    char text[INET6_ADDRSTRLEN] = {};
    if (addressFamily == 0 || inet_ntop(addressFamily, bytes.data(), text, sizeof text) == nullptr) {
        return std::string();
    }
    return text;
}

HostLookup resolveHost(const char* host)
{
    // Loaded once, so that the test and the call below use the same pointer even if it is replaced
    // in between.
    const HostResolver resolver = hostResolver.load(std::memory_order_acquire);
    return resolver != nullptr ? resolver(host) : systemResolve(host);
}

void setHostResolver(HostResolver resolver)
{
    hostResolver.store(resolver, std::memory_order_release);
}

DatagramSocket::DatagramSocket(const HostAddress& address, int port)
{
    // The range is checked before the cast to 16 bits, which would turn port 65536 into 0.
    if (!address.isUsable() || port < 1 || port > 65535) {
        return;
    }
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.family() == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<std::uint16_t>(port));
        std::memcpy(&in->sin_addr, address.data(), 4);
        length = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<std::uint16_t>(port));
        std::memcpy(&in6->sin6_addr, address.data(), 16);
        length = sizeof(sockaddr_in6);
    }
    const std::string text = address.toString();
    // The brackets keep an IPv6 address apart from the port: ::1 and 3333 give [::1]:3333. The
    // label is set before the socket is opened, so a socket that fails still has a name to log.
    label = (address.family() == AF_INET6 ? "[" + text + "]" : text) + ':' + std::to_string(port);
    family = address.family();
    fd = ::socket(address.family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Connecting a UDP socket sends nothing. It fixes the destination for send() and has the
    // kernel choose the route and local address that pathPayloadLimit() and localAddress() ask
    // for.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        ::close(fd);
        fd = -1;
    }
}

DatagramSocket::~DatagramSocket()
{
    if (fd >= 0) {
        ::close(fd);
    }
}

int DatagramSocket::send(const char* data, std::size_t size) const
{
    while (::send(fd, data, size, MSG_NOSIGNAL) < 0) {
        // Only an interrupted call is repeated. A full buffer gives EAGAIN on this non-blocking
        // socket and returns at once, with the datagram unsent.
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

std::size_t DatagramSocket::pathPayloadLimit() const
{
    // A connected socket knows its route's MTU, and any smaller one path MTU discovery learnt since.
    int mtu = 0;
    socklen_t length = sizeof mtu;
    const bool ipv6 = family == AF_INET6;
    if (fd < 0 ||
        ::getsockopt(fd, ipv6 ? IPPROTO_IPV6 : IPPROTO_IP, ipv6 ? IPV6_MTU : IP_MTU, &mtu, &length) != 0) {
        return 0;
    }
    // The IPv4 header without options, or the fixed IPv6 one, and the UDP header.
    const int headers = (ipv6 ? 40 : 20) + 8;
    // An MTU of 1500 leaves 1472 bytes over IPv4 and 1452 over IPv6; a loopback MTU of 65536 gives
    // 0.
    return mtu > headers && mtu < 65535 ? static_cast<std::size_t>(mtu - headers) : 0;
}

std::string DatagramSocket::localAddress() const
{
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return std::string();
    }
    char text[INET6_ADDRSTRLEN] = "";
    const void* bytes =
        local.ss_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&local)->sin_addr);
    if (::inet_ntop(local.ss_family, bytes, text, sizeof text) == nullptr) {
        return std::string();
    }
    return text;
}
