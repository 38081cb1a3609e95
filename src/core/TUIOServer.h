// One TUIO 1.1 cursor destination: a table of live cursors, sent as /tuio/2Dcur bundles over UDP.
//
// Not thread-safe: every call is made with driverLock held (see ZnReceiver.h).
#ifndef KORVO_TUIOSERVER_H
#define KORVO_TUIOSERVER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class UdpTransmitSocket;
namespace osc {
class OutboundPacketStream;
}

// Source of tick times in milliseconds. The real one reads the monotonic clock; tests step their own.
class TickClock
{
public:
    virtual ~TickClock() = default;
    virtual double nowMs() const = 0;
    // The process-wide monotonic millisecond clock.
    static const TickClock& system();
};

// The OSC/NTP time tag of the current UTC time: seconds since 1900 in the upper 32 bits, the fraction below.
std::uint64_t oscTimeTagNow();

// Host name look-up: the first IPv4 address of host in host byte order, or 0 when it does not resolve. May
// block for as long as the system's resolver takes: never call it with driverLock held.
using HostResolver = std::uint32_t (*)(const char* host);
std::uint32_t resolveHostIPv4(const char* host);
// For tests: replaces the look-up used by resolveHostIPv4 (nullptr: the system's). Set it before other
// threads resolve.
void setHostResolver(HostResolver resolver);

class TUIONumbering;
class TUIOStreams;

class TUIOServer
{
public:
    // Resolves host (first IPv4 address), connects a UDP socket to host:port, and announces itself with the
    // empty cursor and object bundles. On failure the server stays uninitialised and never sends.
    // clock is not owned; nullptr means TickClock::system(). numbering (not owned) hands out frame numbers
    // and session ids; nullptr means TUIONumbering::process().
    TUIOServer(const char* host, int port, const TickClock* clock = nullptr);
    // For tests: a smaller packet buffer (clamped to 576..65536) to reach the bundle split.
    TUIOServer(const char* host, int port, int requestedBufferSize, const TickClock* clock,
               TUIONumbering* numbering = nullptr);
    // Connects to an address that was resolved already (0: the look-up failed), without any look-up. With
    // announceNow false the empty bundles wait for announce(), so that a server replacing another for the
    // same destination speaks only once the old one said goodbye.
    TUIOServer(std::uint32_t address, int port, bool announceNow, const TickClock* clock = nullptr,
               TUIONumbering* numbering = nullptr);
    // Sends the empty cursor and object bundles, then closes the socket.
    ~TUIOServer();

    TUIOServer(const TUIOServer&) = delete;
    TUIOServer& operator=(const TUIOServer&) = delete;

    bool isInitialized() const;
    // Every bundle sent over UDP is also handed to streams (not owned; nullptr: none).
    void setStreams(TUIOStreams* streams) { this->streams = streams; }
    // TUIO 2.0 (/tuio2/frm, /tuio2/ptr, /tuio2/alv; no object profile) instead of 1.1, and a source name
    // (empty: none) sent as NAME@ADDRESS, ADDRESS being the address this server sends from. Set before
    // announce().
    void setWireFormat(bool tuio2, const std::string& sourceName);
    // Sends the empty cursor and object bundles (fseq -1).
    void announce();

    // Cursors are keyed by (display, contact), so displays sharing a server never touch each other's cursors.
    // The forms without a display use display 0.
    void addCursor(unsigned char device, int contactId, double x, double y);
    void moveCursor(unsigned char device, int contactId, double x, double y);
    void removeCursor(unsigned char device, int contactId);
    void addCursor(int contactId, double x, double y) { addCursor(0, contactId, x, y); }
    void moveCursor(int contactId, double x, double y) { moveCursor(0, contactId, x, y); }
    void removeCursor(int contactId) { removeCursor(0, contactId); }
    bool hasCursor(unsigned char device, int contactId) const;

    // Calls f(device, contactId) for every live cursor, in ascending (device, contact) order.
    template <typename F> void forEachCursor(F f) const
    {
        for (const TUIOCursorState& cursor : cursors) {
            if (!cursor.lifted) {
                f(cursor.device, cursor.contactId);
            }
        }
    }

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
    // bundle carries the set message of every live cursor, so a client that lost a datagram is whole again.
    void sendFrame();

private:
    struct TUIOCursorState
    {
        std::int32_t sessionId = 0;
        std::int32_t contactId = 0;
        unsigned char device = 0;
        bool changed = true;   // added or moved since the last frame that was sent
        bool reported = false; // listed in a frame that was sent
        bool lifted = false;   // removed before a frame showed its last state: goes out once, then away
        double x = 0, y = 0;
        double lastX = 0, lastY = 0;
        double xSpeed = 0, ySpeed = 0;
        double motionSpeed = 0;
        double lastMotionSpeed = 0;
        double motionAccel = 0;
        double timeMs = 0;
        double lastTimeMs = 0;
    };
    using Cursors = std::vector<TUIOCursorState>;

    void initialize(std::uint32_t address, int port, int requestedBufferSize, bool announceNow);
    void beginCursorBundle();
    void appendSetMessage(const TUIOCursorState& cursor);
    void finishCursorBundle(std::int32_t fseq);
    void sendObjectBundle(std::int32_t fseq);
    void sendEmptyProfileBundle(const char* address);
    void sendPacket();
    static void updateMotion(TUIOCursorState& cursor);
    // The live cursor of (device, contactId), or end().
    Cursors::iterator findLive(unsigned char device, std::int32_t contactId);
    Cursors::const_iterator findLive(unsigned char device, std::int32_t contactId) const;

    std::unique_ptr<UdpTransmitSocket> socket;
    std::unique_ptr<osc::OutboundPacketStream> packet;
    std::unique_ptr<char[]> buffer;
    // Live cursors sorted by (device, contact id): an ordered map kept flat, so that a frame walks contiguous
    // memory. A lifted cursor that is still to be sent sits before a live one with the same key.
    Cursors cursors;
    bool changed = false;
    double lastCursorBundleMs = 0;
    double lastObjectBundleMs = 0;
    double lastFullUpdateMs = 0;
    const TickClock* clock;
    TUIONumbering* numbering;
    TUIOStreams* streams = nullptr;
    bool sendingFullState = false; // the bundle being sent lists every cursor with its set message
    bool tuio2 = false;
    std::string source;           // NAME@ADDRESS, or empty
    std::string localAddress;     // the address datagrams leave from
    std::int32_t bundleFrame = 0; // the frame id of the TUIO 2.0 bundle being built
};

#endif
