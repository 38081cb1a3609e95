// One TUIO 1.1 cursor destination: a table of live cursors, sent as /tuio/2Dcur bundles over UDP.
//
// Not thread-safe: every call is made with driverLock held (see ZnReceiver.h).
#ifndef KORVO_TUIOSERVER_H
#define KORVO_TUIOSERVER_H

#include <cstddef>
#include <cstdint>
#include <memory>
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

class TUIOServer
{
public:
    // Resolves host (first IPv4 address), connects a UDP socket to host:port, and announces itself with the
    // empty cursor and object bundles. On failure the server stays uninitialised and never sends.
    // clock is not owned; nullptr means TickClock::system().
    TUIOServer(const char* host, int port, const TickClock* clock = nullptr);
    // For tests: a smaller packet buffer (clamped to 576..65536) to reach the bundle split.
    TUIOServer(const char* host, int port, int requestedBufferSize, const TickClock* clock);
    // Sends the empty cursor and object bundles, then closes the socket.
    ~TUIOServer();

    TUIOServer(const TUIOServer&) = delete;
    TUIOServer& operator=(const TUIOServer&) = delete;

    bool isInitialized() const;

    void addCursor(int contactId, double x, double y);
    void moveCursor(int contactId, double x, double y);
    void removeCursor(int contactId);

    // Sends a cursor bundle when anything changed, keep-alives when due, or nothing.
    void sendFrame();

private:
    struct TUIOCursorState
    {
        std::int32_t sessionId = 0;
        std::int32_t contactId = 0;
        std::int32_t frameId = 0;
        double x = 0, y = 0;
        double lastX = 0, lastY = 0;
        double xSpeed = 0, ySpeed = 0;
        double motionSpeed = 0;
        double lastMotionSpeed = 0;
        double motionAccel = 0;
        double timeMs = 0;
        double lastTimeMs = 0;
    };

    void initialize(const char* host, int port, int requestedBufferSize);
    void beginCursorBundle();
    void appendSetMessage(const TUIOCursorState& cursor);
    void finishCursorBundle(std::int32_t fseq);
    void sendObjectBundle(std::int32_t fseq);
    void sendEmptyProfileBundle(const char* address);
    void sendPacket();
    static void updateMotion(TUIOCursorState& cursor);
    std::vector<TUIOCursorState>::iterator findCursor(std::int32_t contactId);

    std::unique_ptr<UdpTransmitSocket> socket;
    std::unique_ptr<osc::OutboundPacketStream> packet;
    std::unique_ptr<char[]> buffer;
    std::int32_t nextSessionId = 0;
    std::int32_t frameId = 0;
    // Live cursors sorted by contact id: an ordered map kept flat, so that a frame walks contiguous memory.
    std::vector<TUIOCursorState> cursors;
    bool changed = false;
    double lastCursorBundleMs = 0;
    double lastObjectBundleMs = 0;
    const TickClock* clock;
};

#endif
