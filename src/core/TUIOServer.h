// One TUIO destination: a cursor table, the encoder of its protocol and the transports its bundles go to
// (UDP to the destination, and the TCP and WebSocket streams as a source of their own). Each frame is
// encoded once and handed to every transport.
//
// Not thread-safe: every call is made with driverLock held (see DriverSession.h).
#ifndef KORVO_TUIOSERVER_H
#define KORVO_TUIOSERVER_H

#include "HostAddress.h"
#include "tuio/CursorTable.h"
#include "tuio/FrameEncoder.h"
#include "tuio/Transport.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class StreamTransport;
class TUIONumbering;
class TUIOStreams;
class UdpTransport;

// Source of tick times in milliseconds. The real one reads the monotonic clock; tests step their own.
class TickClock
{
public:
    virtual ~TickClock() = default;
    virtual double nowMs() const = 0;
    // The process-wide monotonic millisecond clock.
    static const TickClock& system();
};

class TUIOServer
{
public:
    // Room for the largest datagram of either family: bundles are split only beyond the family's limit.
    static constexpr int defaultBufferSize = 65536;

    // Connects a UDP socket to the address of a look-up made already (resolveHost: IPv4 or IPv6) and port,
    // without looking up again. On failure (a failed look-up included) the server stays uninitialised and
    // sends no datagram, though its bundles still reach the streams; the reason goes to the standard error
    // stream ("cannot resolve HOST: REASON" for a failed look-up). With announceNow the empty cursor and
    // object bundles go out at once; otherwise they wait for announce(), so that a server replacing another
    // for the same destination speaks only once the old one said goodbye. numbering (not owned) hands out
    // frame numbers and session ids; clock is not owned (nullptr: TickClock::system()). bufferSize is clamped
    // to 576 up to the largest datagram of the destination's family (65507 bytes for IPv4, 65527 for IPv6).
    TUIOServer(const HostLookup& destination, int port, bool announceNow, TUIONumbering& numbering,
               const TickClock* clock = nullptr, int bufferSize = defaultBufferSize);
    // A server of the TCP and WebSocket streams only (no UDP): one cursor table for every display, so that a
    // stream client sees one alive list. listenAddress: the address the streams listen on, named in the
    // source. Sends nothing until setStreams and announce().
    TUIOServer(TUIONumbering& numbering, const std::string& listenAddress, const TickClock* clock = nullptr);
    // Sends the empty cursor and object bundles, then closes the socket.
    ~TUIOServer();

    TUIOServer(const TUIOServer&) = delete;
    TUIOServer& operator=(const TUIOServer&) = delete;

    // Whether its UDP socket is open. Without one it still keeps its cursor table and feeds the streams.
    bool isInitialized() const { return udp != nullptr; }
    // Datagrams that could not be sent (a refusal for an earlier datagram, retried at once, not counted).
    std::uint64_t failedSends() const;
    // Every cursor bundle is also handed to streams (not owned; nullptr: none), as a source of its own; a
    // stream client that waits for this source's state gets the whole state after the next frame. Not on the
    // touch road.
    void setStreams(TUIOStreams* streams);
    // TUIO 2.0 (/tuio2/frm, /tuio2/ptr, /tuio2/alv; no object profile) instead of 1.1, and the source
    // (see sourceString). Set before announce().
    void setWireFormat(bool tuio2, const std::string& sourceName, int instance = -1);
    // The source a bundle names. TUIO 2.0 always names one, as NAME:INSTANCE@0xADDRESS (the address in hex,
    // NAME "korvo-tuio" when none is set, INSTANCE 0 when none is given); TUIO 1.1 only when a name is set,
    // as NAME@ADDRESS or NAME:INSTANCE@ADDRESS. ADDRESS: where this server sends from (the streams: where
    // they listen); left out when unknown.
    static std::string sourceString(bool tuio2, const std::string& name, int instance,
                                    const std::string& address);
    const std::string& source() const { return encoder.source(); }
    // Sends the empty cursor and object bundles (fseq -1).
    void announce();
    // Ends every live cursor, as lifts do: the next frames list none, repeated as after any lift (see
    // sendFrame), so that a client that lost one of them still ends the cursors.
    void endCursors() { table.removeAll(); }
    // Whether a frame is still due for what was ended (the repeats of the last alive list included) and
    // somebody hears it.
    bool ending() const { return sends() && table.busy() && anyActive(); }

    // Cursors are keyed by (display, contact), so displays sharing a server never touch each other's cursors.
    // The forms without a display use display 0. sampleMs: see CursorTable.
    static constexpr double arrivalTime = CursorTable::arrivalTime;
    // sessionId: the cursor's id on another server (0: a new one), so that one finger has one id.
    void addCursor(unsigned char device, int contactId, double x, double y, double sampleMs = arrivalTime,
                   std::int32_t sessionId = 0)
    {
        table.add(device, contactId, x, y, sampleMs, sessionId);
    }
    void moveCursor(unsigned char device, int contactId, double x, double y, double sampleMs = arrivalTime)
    {
        table.move(device, contactId, x, y, sampleMs);
    }
    void removeCursor(unsigned char device, int contactId) { table.remove(device, contactId); }
    void addCursor(int contactId, double x, double y) { addCursor(0, contactId, x, y); }
    void moveCursor(int contactId, double x, double y) { moveCursor(0, contactId, x, y); }
    void removeCursor(int contactId) { removeCursor(0, contactId); }
    bool hasCursor(unsigned char device, int contactId) const { return table.has(device, contactId); }
    std::int32_t sessionOf(unsigned char device, int contactId) const
    {
        return table.sessionOf(device, contactId);
    }

    // Calls f(device, contactId) for every live cursor, in ascending (device, contact) order.
    template <typename F> void forEachCursor(F f) const { table.forEachLive(f); }

    // Live cursors (a lifted one still to be sent not counted).
    int liveCursorCount() const
    {
        int count = 0;
        forEachCursor([&count](unsigned char, int) { ++count; });
        return count;
    }
    // Milliseconds until sendFrame has something to send: 0 while a cursor is live or anything changed, else
    // until the next keep-alive is due; infinity for a server that never sends.
    double msUntilDue() const;

    // Sends a cursor bundle when anything changed, keep-alives when due, or nothing. Once a second the cursor
    // bundle carries the set message of every live cursor, so a client that lost a datagram is whole again;
    // after the live cursors changed, the next few frames repeat their alive list, so that a lost lift is
    // repaired at once.
    // A moving cursor that came to rest gets one set without motion; so does every later set of it.
    void sendFrame();

private:
    // Hands each encoded bundle to every transport, as one kind of bundle.
    class Fanout final : public BundleSink
    {
    public:
        explicit Fanout(const TUIOServer& server) : server(server) {}
        void bundle(const char* data, std::size_t size, bool last) override;
        Transport::Bundle kind = Transport::Bundle::Frame;

    private:
        const TUIOServer& server;
    };

    bool sends() const { return transportCount > 0; }
    bool anyWantsWholeState() const;
    bool anyActive() const;
    void collectTransports();
    void sendEmptyBundles();

    const TickClock* clock;
    TUIONumbering* numbering;
    CursorTable table;
    FrameEncoder encoder;
    Fanout fanout{*this};
    std::unique_ptr<UdpTransport> udp;
    std::unique_ptr<StreamTransport> stream;
    std::string address; // named in the source
    Transport* transports[2] = {};
    int transportCount = 0;
};

#endif
