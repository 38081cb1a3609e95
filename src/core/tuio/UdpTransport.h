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
    // when the outcome changes. A frame bundle larger than datagramLimit() is not sent: the frame is marked
    // oversized (see takeOversized), and so are the rest of its bundles.
    void send(const char* data, std::size_t size, Bundle kind, bool last) override;

    // The largest datagram that crosses the path to the destination whole: its MTU less the headers, as the
    // socket reads it (SIZE_MAX on loopback and where unknown: nothing is split further there).
    std::size_t datagramLimit() const { return limit; }
    // True once after a frame was left out for its size (or the path turned out narrower than the limit):
    // the server then sends that frame again in bundles within datagramLimit(), through sendDatagram.
    bool takeOversized()
    {
        const bool was = oversized;
        oversized = false;
        return was;
    }
    // Sends one datagram whatever its size, as send() does otherwise.
    void sendDatagram(const char* data, std::size_t size);

    std::uint64_t failedSends() const { return sendFailures; }
    // The address datagrams leave from, as text.
    const std::string& localAddress() const { return local; }

private:
    explicit UdpTransport(std::unique_ptr<DatagramSocket> socket);
    void readLimit();

    std::unique_ptr<DatagramSocket> socket;
    std::string local;
    std::size_t limit = 0;
    bool oversized = false;
    std::uint64_t sendFailures = 0;
    int lastSendError = 0; // errno of the last send (0: it went out)
};

#endif
