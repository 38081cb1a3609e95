#include "tuio/UdpTransport.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

std::unique_ptr<UdpTransport> UdpTransport::open(const HostLookup& destination, int port)
{
    if (!destination.resolved()) {
        std::fprintf(stderr, "%s\n", destination.failure().c_str());
        return nullptr;
    }
    auto socket = std::make_unique<DatagramSocket>(destination.address, port);
    if (!socket->isOpen()) {
        std::fputs("Failed to create OSC socket.  TUIOServer is not initialized!\n", stderr);
        return nullptr;
    }
    return std::unique_ptr<UdpTransport>(new UdpTransport(std::move(socket)));
}

UdpTransport::UdpTransport(std::unique_ptr<DatagramSocket> opened)
    : socket(std::move(opened)), local(socket->localAddress())
{
}

void UdpTransport::send(const char* data, std::size_t size, Bundle kind, bool)
{
    if (kind == Bundle::WholeState) {
        return;
    }
    int error = socket->send(data, size);
    if (error == ECONNREFUSED) {
        // The kernel reports an earlier datagram that found nobody listening; this one did not leave yet.
        error = socket->send(data, size);
    }
    if (error != 0) {
        ++sendFailures;
    }
    if (error != lastSendError) {
        if (error != 0) {
            std::fprintf(stderr, "TUIOServer: sending to %s failed: %s (%" PRIu64 " datagrams lost so far)\n",
                         socket->name().c_str(), std::strerror(error), sendFailures);
        } else {
            std::fprintf(stderr,
                         "TUIOServer: sending to %s works again (%" PRIu64 " datagrams lost so far)\n",
                         socket->name().c_str(), sendFailures);
        }
        lastSendError = error;
    }
}
