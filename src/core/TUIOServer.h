// One TUIO 1.1 cursor destination: a table of live cursors, sent as /tuio/2Dcur bundles over UDP.
//
// Not thread-safe: every call is made with driverLock held (see ZnReceiver.h).
#ifndef KORVO_TUIOSERVER_H
#define KORVO_TUIOSERVER_H

#include "HostAddress.h"
#include "TUIOStreams.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

class TUIONumbering;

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
    // Sends the empty cursor and object bundles, then closes the socket.
    ~TUIOServer();

    TUIOServer(const TUIOServer&) = delete;
    TUIOServer& operator=(const TUIOServer&) = delete;

    // Whether its UDP socket is open. Without one it still keeps its cursor table and feeds the streams.
    bool isInitialized() const;
    // Datagrams that could not be sent (a refusal for an earlier datagram, retried at once, not counted).
    std::uint64_t failedSends() const { return sendFailures; }
    // Every cursor bundle sent over UDP is also handed to streams (not owned; nullptr: none), as a source of
    // its own; a stream client that waits for this source's state gets the whole state after the next frame.
    // Not on the touch road.
    void setStreams(TUIOStreams* streams);
    // TUIO 2.0 (/tuio2/frm, /tuio2/ptr, /tuio2/alv; no object profile) instead of 1.1, and a source name
    // (empty: none) sent as NAME@ADDRESS, ADDRESS being the address this server sends from. Set before
    // announce().
    void setWireFormat(bool tuio2, const std::string& sourceName);
    // Sends the empty cursor and object bundles (fseq -1).
    void announce();

    // Cursors are keyed by (display, contact), so displays sharing a server never touch each other's cursors.
    // The forms without a display use display 0.
    //
    // sampleMs is the driver's own time of the sample in milliseconds (any origin, one clock per display), or
    // negative (arrivalTime): then the sample counts as arriving at the next frame, whose one clock read
    // stamps it.
    // Speeds come from these times; the intervals are floored so that bunched samples never make a speed
    // no finger can reach.
    static constexpr double arrivalTime = -1.0;
    void addCursor(unsigned char device, int contactId, double x, double y, double sampleMs = arrivalTime);
    void moveCursor(unsigned char device, int contactId, double x, double y, double sampleMs = arrivalTime);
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
    // bundle carries the set message of every live cursor, so a client that lost a datagram is whole again;
    // after the live cursors changed, the next few frames repeat their alive list, so that a lost lift is
    // repaired at once.
    // A moving cursor that came to rest gets one set without motion; so does every later set of it.
    void sendFrame();

private:
    struct TUIOCursorState
    {
        std::int32_t sessionId = 0;
        std::int32_t contactId = 0;
        unsigned char device = 0;
        bool changed = true;         // added or moved since the last frame that was sent
        bool reported = false;       // listed in a frame that was sent
        bool lifted = false;         // removed before a frame showed its last state: goes out once, then away
        bool moving = false;         // the last set carried motion: a set with none follows once it rests
        bool driverTime = false;     // timeMs is the driver's time of the sample, not its arrival
        bool lastDriverTime = false; // and lastTimeMs
        double x = 0, y = 0;
        double lastX = 0, lastY = 0; // position of the last set
        double xSpeed = 0, ySpeed = 0;
        double motionSpeed = 0;
        double motionAccel = 0;
        double timeMs = 0;     // time of the latest sample (arrivalTime: the next frame's)
        double lastTimeMs = 0; // time of the sample of the last set
        double movedAtMs = 0;  // frame time of the last set that reported a move
        // TUIO 2.0: the values of the last pointer message sent, and whether one that differed from the add's
        // went out (clients then hold the pointer as updated).
        float sentValues[5] = {};
        bool updatedAtClients = false;
    };
    using Cursors = std::vector<TUIOCursorState>;

    // UDP or streams hear its bundles.
    bool sends() const;
    void initialize(const HostLookup& destination, int port, int requestedBufferSize, bool announceNow);
    // Cursor bundles are written straight into buffer from prebuilt message templates; the rare bundles go
    // through the packet builder.
    bool beginCursorBundle();
    void appendSetMessage(const TUIOCursorState& cursor);
    // The set of a frame: TUIO 1.1 always; TUIO 2.0 leaves out what a client would take for a new add.
    // repeat: an unchanged cursor repeated by the keep-alive.
    void appendFrameSet(TUIOCursorState& cursor, bool repeat);
    void finishCursorBundle(std::int32_t fseq);
    void sendObjectBundle(std::int32_t fseq);
    void sendEmptyProfileBundle(const char* address);
    void sendPacket();
    void sendObjectPacket(); // UDP only

    void sendDatagram(const char* data, std::size_t size);
    // Every live cursor's set message, to the stream clients that wait for this source's state.
    void sendWholeState(std::int32_t frame);
    void sendUdp(const char* data, std::size_t size);
    static void updateMotion(TUIOCursorState& cursor, double frameMs);
    // A moving cursor without a sample for long enough: its next set carries no motion.
    static bool comesToRest(const TUIOCursorState& cursor, double frameMs);
    bool anyCursorComesToRest(double frameMs) const;
    // The live cursor of (device, contactId), or end().
    Cursors::iterator findLive(unsigned char device, std::int32_t contactId);
    Cursors::const_iterator findLive(unsigned char device, std::int32_t contactId) const;

    std::unique_ptr<DatagramSocket> socket;
    std::unique_ptr<osc::OutboundPacketStream> packet;
    std::unique_ptr<char[]> buffer;
    std::size_t bufferSize = 0;
    std::size_t written = 0; // bytes of the cursor bundle being built in buffer
    // Live cursors sorted by (device, contact id): an ordered map kept flat, so that a frame walks contiguous
    // memory. A lifted cursor that is still to be sent sits before a live one with the same key.
    Cursors cursors;
    bool changed = false;
    bool aliveChanged = false; // the next cursor bundle lists other cursors than the last one
    int repeatsLeft = 0;       // frames still to repeat the alive list after it changed
    bool anyMoving = false;    // some cursor's last set carried motion
    double lastCursorBundleMs = 0;
    double lastObjectBundleMs = 0;
    double lastFullUpdateMs = 0;
    const TickClock* clock;
    TUIONumbering* numbering;
    std::uint64_t sendFailures = 0;
    int lastSendError = 0; // errno of the last send (0: it went out); logged when it changes
    TUIOStreams* streams = nullptr;
    int streamSource = -1;
    // How the bundle being sent goes to the streams (a whole state goes nowhere else).
    TUIOStreams::Delivery publishing = TUIOStreams::Delivery::Frame;
    bool endsWholeState = true; // the last bundle of a whole state that needs several
    bool tuio2 = false;
    std::string source;           // NAME@ADDRESS, or empty
    std::string localAddress;     // the address datagrams leave from
    std::int32_t bundleFrame = 0; // the frame id of the TUIO 2.0 bundle being built
    // Plain TUIO 1.1 cursor bundles are written from prebuilt templates; TUIO 2.0 and bundles with a source
    // message go through the packet builder.
    bool templated() const { return !tuio2 && source.empty(); }
    // Bytes left in the bundle being built.
    std::size_t roomLeft() const;
};

#endif
