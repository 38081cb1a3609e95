// Destinations of any address family: the look-up of a host name or literal (getaddrinfo), and a connected
// UDP socket to the address it gave.
#ifndef KORVO_HOSTADDRESS_H
#define KORVO_HOSTADDRESS_H

#include <array>
#include <cstddef>
#include <string>

// An IPv4 or IPv6 address, or none.
class HostAddress
{
public:
    HostAddress() = default;
    // family is AF_INET (4 bytes) or AF_INET6 (16 bytes), in network byte order.
    HostAddress(int family, const void* bytes);

    int family() const { return addressFamily; }
    // The address's bytes in network byte order: 4 or 16 of them.
    const unsigned char* data() const { return bytes.data(); }
    // False for no address and for the unspecified ones (0.0.0.0, ::): a socket connected there sends to
    // this host, which nobody asked for.
    bool isUsable() const;
    // The numeric form, as inet_ntop writes it; empty for none.
    std::string toString() const;
    bool operator==(const HostAddress& other) const
    {
        return addressFamily == other.addressFamily && bytes == other.bytes;
    }
    bool operator!=(const HostAddress& other) const { return !(*this == other); }

private:
    int addressFamily = 0;
    std::array<unsigned char, 16> bytes{};
};

// What a look-up gave: an address (a name's first IPv4 one when it has any, else its first IPv6 one), or the
// reason it failed.
struct HostLookup
{
    std::string host;
    HostAddress address;
    std::string error; // empty when it resolved

    bool resolved() const { return error.empty(); }
    // "cannot resolve HOST: REASON" (an empty host shows as "")
    std::string failure() const { return "cannot resolve " + (host.empty() ? "\"\"" : host) + ": " + error; }
};

// Looks host up, names and literals of either family. May block for as long as the system's resolver
// takes: never call it with driverLock held.
HostLookup resolveHost(const char* host);

// A UDP socket connected to one address and port.
class DatagramSocket
{
public:
    DatagramSocket(const HostAddress& address, int port);
    ~DatagramSocket();
    DatagramSocket(const DatagramSocket&) = delete;
    DatagramSocket& operator=(const DatagramSocket&) = delete;

    bool isOpen() const { return fd >= 0; }
    // "ADDRESS:PORT" ("[ADDRESS]:PORT" for IPv6), for log lines.
    const std::string& name() const { return label; }
    // The address datagrams leave from, as text ("" when unknown).
    std::string localAddress() const;
    // Sends one datagram: 0 when it went out, else send()'s errno. Never blocks: a send under driverLock
    // must not wait for a full socket buffer.
    int send(const char* data, std::size_t size) const;
    // The largest datagram payload that leaves without fragments on the path as the kernel knows it now:
    // the route's MTU less the IP and UDP headers. 0 when unknown, or for a path of 64 KiB or more
    // (loopback), where fragments cannot be lost.
    std::size_t pathPayloadLimit() const;

private:
    int fd = -1;
    int family = 0;
    std::string label;
};

#endif
