#include "tuio/UdpTransport.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdint>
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
    readLimit();
}

void UdpTransport::readLimit()
{
    // Loopback, or unknown: bundles stay as large as the encoder makes them.
    const std::size_t path = socket->pathPayloadLimit();
    limit = path > 0 ? path : SIZE_MAX;
}

void UdpTransport::send(const char* data, std::size_t size, Bundle kind, bool)
{
    if (kind == Bundle::WholeState) {
        return;
    }
    if (kind == Bundle::Frame && (oversized || size > limit)) {
        // Its first bundle is the largest: once one is too large, the whole frame goes out split again.
        oversized = true;
        return;
    }
    sendDatagram(data, size);
}

void UdpTransport::sendDatagram(const char* data, std::size_t size)
{
    int error = socket->send(data, size);
    if (error == ECONNREFUSED) {
        // The kernel reports an earlier datagram that found nobody listening; this one did not leave yet.
        error = socket->send(data, size);
    }
    if (error == EMSGSIZE) {
        // Path MTU discovery found a narrower link: this frame and the later ones are split to fit it.
        readLimit();
        oversized = size > limit;
        if (!oversized) {
            error = socket->send(data, size);
        }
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
