/*
 * Sends the cursors of a table as TUIO bundles over UDP and to stream clients. sendFrame asks the
 * table what is due, the encoder turns it into bundles, and Fanout hands each one to the
 * transports in use. msUntilDue gives the time that may pass before the next sendFrame is needed.
 * The transports array holds bare pointers into udp and stream, so collectTransports has to run
 * after either changes.
 */
#include "TUIOServer.h"

#include "Clock.h"
#include "TUIONumbering.h"
#include "tuio/StreamTransport.h"
#include "tuio/UdpTransport.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include <arpa/inet.h>
#include <sys/socket.h>

namespace {

class SystemTickClock final : public TickClock
{
public:
    double nowMs() const override { return platform::tickCountMs(); }
};

bool isIPv6(const HostLookup& destination)
{
    // An unresolved destination counts as IPv4.
    return destination.resolved() && destination.address.family() == AF_INET6;
}

} // namespace

const TickClock& TickClock::system()
{
    // Built on first use and kept until the program ends, so servers can hold a plain pointer to
    // it.
    static const SystemTickClock clock;
    return clock;
}

// The table reads this->clock, since the parameter of the same name may be null. When UDP does not
// open, address stays empty and the source string gets no address part.
TUIOServer::TUIOServer(const HostLookup& destination, int port, bool announceNow, TUIONumbering& numbering,
                       const TickClock* clock, int bufferSize)
    : clock(clock != nullptr ? clock : &TickClock::system()), numbering(&numbering),
      table(numbering, this->clock->nowMs()), encoder(isIPv6(destination), bufferSize),
      udp(UdpTransport::open(destination, port)), address(udp ? udp->localAddress() : std::string())
{
    // The cursor table and its bundles do not depend on UDP: stream clients hear them whatever UDP does.
    collectTransports();
    if (announceNow) {
        announce();
    }
}

TUIOServer::TUIOServer(TUIONumbering& numbering, const std::string& listenAddress, const TickClock* clock)
    : clock(clock != nullptr ? clock : &TickClock::system()), numbering(&numbering),
      table(numbering, this->clock->nowMs()), encoder(false, defaultBufferSize), address(listenAddress)
{
    collectTransports();
}

TUIOServer::~TUIOServer()
{
    // The empty bundles go out while the stream is still attached; after setStreams(nullptr) its
    // clients would no longer get them.
    sendEmptyBundles();
    setStreams(nullptr);
}

void TUIOServer::collectTransports()
{
    transportCount = 0;
    if (udp) {
        transports[transportCount++] = udp.get();
    }
    if (stream) {
        transports[transportCount++] = stream.get();
    }
    // The table's setting depends on whether anything is sent, so it is refreshed with each
    // rebuild of the list.
    table.setHoldsLifts(sends());
}

std::uint64_t TUIOServer::failedSends() const
{
    return udp ? udp->failedSends() : 0;
}

void TUIOServer::setStreams(TUIOStreams* streams)
{
    // The same hub again keeps the present transport; null without a stream also ends here.
    if (streams == (stream ? &stream->hub() : nullptr)) {
        return;
    }
    // From here until collectTransports runs, the array may still point at the old transport, so
    // nothing may be sent in between.
    stream.reset();
    if (streams != nullptr) {
        stream = std::make_unique<StreamTransport>(*streams);
        if (!stream->isOpen()) {
            stream.reset();
        }
    }
    collectTransports();
}

void TUIOServer::setWireFormat(bool tuio2, const std::string& sourceName, int instance)
{
    encoder.setFormat(tuio2, sourceString(tuio2, sourceName, instance, address));
}

// A negative instance is left out of the first format but becomes 0 in TUIO 2. There, name "pad",
// instance 3 and the IPv4 bytes 10, 0, 0, 1 give pad:3@0x0A000001. Text that parses as neither
// address family adds nothing after the instance.
std::string TUIOServer::sourceString(bool tuio2, const std::string& name, int instance,
                                     const std::string& address)
{
    if (!tuio2) {
        if (name.empty()) {
            return name;
        }
        return name + (instance >= 0 ? ':' + std::to_string(instance) : std::string()) +
               (address.empty() ? std::string() : '@' + address);
    }
    // Clients split NAME:INSTANCE@ADDRESS and read the address as hex digits.
    std::string result =
        (name.empty() ? std::string("korvo-tuio") : name) + ':' + std::to_string(std::max(instance, 0));
    unsigned char bytes[16] = {};
    std::size_t size = 0;
    if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) {
        size = 4;
    } else if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
        size = 16;
    }
    if (size > 0) {
        result += "@0x";
        for (std::size_t i = 0; i < size; ++i) {
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
            result += digits;
        }
    }
    return result;
}

void TUIOServer::announce()
{
    sendEmptyBundles();
}

void TUIOServer::sendEmptyBundles()
{
    if (!sends()) {
        return;
    }
    fanout.kind = Transport::Bundle::Frame;
    // Only TUIO 2 draws a frame number here; otherwise -1 is passed, as it is for the object
    // bundle.
    encoder.encodeEmptyCursorBundle(encoder.tuio2() ? numbering->nextFrame() : -1, fanout);
    fanout.kind = Transport::Bundle::Objects;
    encoder.encodeObjectBundle(-1, fanout);
}

// The kind is whatever was set last, so it has to be set before each encoder call that writes to
// fanout.
void TUIOServer::Fanout::bundle(const char* data, std::size_t size, bool last)
{
    for (int i = 0; i < server.transportCount; ++i) {
        server.transports[i]->send(data, size, kind, last);
    }
}

bool TUIOServer::anyWantsWholeState() const
{
    return std::any_of(transports, transports + transportCount,
                       [](const Transport* transport) { return transport->wantsWholeState(); });
}

bool TUIOServer::anyActive() const
{
    return std::any_of(transports, transports + transportCount,
                       [](const Transport* transport) { return transport->active(); });
}

// 0 asks for a frame now, infinity for none until something changes. With the keep-alive due at
// 1500 and the clock at 1200 the result is 300; an overdue one gives 0, not a negative wait.
double TUIOServer::msUntilDue() const
{
    if (!sends()) {
        return std::numeric_limits<double>::infinity();
    }
    if (table.busy() || anyWantsWholeState()) {
        return 0;
    }
    if (!anyActive()) {
        // Nobody to keep alive: the first frame a client gets is a whole state.
        return std::numeric_limits<double>::infinity();
    }
    return std::max(0.0, table.keepAliveDueMs() - clock->nowMs());
}

void TUIOServer::sendFrame()
{
    if (!sends()) {
        return;
    }
    const double now = clock->nowMs();
    // Every bundle of one call shares one frame number, taken only when something goes out.
    std::int32_t fseq = 0;
    bool numbered = false;
    const auto frameNumber = [&] {
        if (!numbered) {
            fseq = numbering->nextFrame();
            numbered = true;
        }
        return fseq;
    };

    // The table moves on whether or not anybody hears it (a stream without clients).
    const bool heard = anyActive();
    const CursorTable::Frame frame = table.prepareFrame(now);
    if (frame.due) {
        if (heard) {
            if (udp) {
                // Clears what earlier bundles left behind, so that the check after encoding speaks
                // of this frame alone.
                udp->takeOversized();
            }
            fanout.kind = Transport::Bundle::Frame;
            encoder.encodeFrame(table, frameNumber(), fanout);
            if (udp && udp->takeOversized()) {
                // Beyond loopback a bundle larger than the path's MTU travels as fragments, and one lost fragment
                // loses the frame: UDP gets it split to fit. Streams keep the one bundle.
                struct UdpSink final : BundleSink
                {
                    explicit UdpSink(UdpTransport& udp) : udp(udp) {}
                    void bundle(const char* data, std::size_t size, bool) override
                    {
                        udp.sendDatagram(data, size);
                    }
                    UdpTransport& udp;
                } udpSink(*udp);
                // The number is already taken, so UDP gets the same one the streams got. This has
                // to come before finishFrame, while the table still holds the prepared frame.
                encoder.encodeFrameAgain(table, frameNumber(), udp->datagramLimit(), udpSink);
            }
        }
        // Outside the heard check, so that a frame nobody hears is completed too.
        table.finishFrame(now, frame);
    }

    // A stream client that joined starts from the state after this frame, under its number.
    if (anyWantsWholeState()) {
        fanout.kind = Transport::Bundle::WholeState;
        encoder.encodeWholeState(table, frameNumber(), fanout);
    }

    if (heard && table.objectKeepAliveDue(now)) {
        fanout.kind = Transport::Bundle::Objects;
        // Shares the number of the bundles above, or draws one when this is the only bundle of the
        // call.
        encoder.encodeObjectBundle(frameNumber(), fanout);
        table.objectKeepAliveSent(now);
    }
}
