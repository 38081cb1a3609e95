// TUIO bundles as UDP datagrams to one destination.
#ifndef KORVO_TUIO_UDPTRANSPORT_H
#define KORVO_TUIO_UDPTRANSPORT_H

#include "HostAddress.h"
#include "tuio/Transport.h"

#include <cstdint>
#include <memory>
#include <string>

class UdpTransport final : public Transport
{
public:
    // A socket connected to the looked-up destination and port, or nullptr with the reason logged (a failed
    // look-up, the unspecified address, a port outside 1..65535). No name look-up here.
    static std::unique_ptr<UdpTransport> open(const HostLookup& destination, int port);

    // Frames and object keep-alives; a whole state is for stream clients, UDP clients had every frame. A
    // refusal reported for an earlier datagram is retried at once; other failures are counted, and logged
    // when the outcome changes.
    void send(const char* data, std::size_t size, Bundle kind, bool last) override;

    std::uint64_t failedSends() const { return sendFailures; }
    // The address datagrams leave from, as text.
    const std::string& localAddress() const { return local; }

private:
    explicit UdpTransport(std::unique_ptr<DatagramSocket> socket);

    std::unique_ptr<DatagramSocket> socket;
    std::string local;
    std::uint64_t sendFailures = 0;
    int lastSendError = 0; // errno of the last send (0: it went out)
};

#endif
