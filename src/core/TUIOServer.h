// One TUIO 1.1 cursor destination: a table of live cursors, sent as /tuio/2Dcur bundles over UDP.
//
// Not thread-safe: every call is made with driverLock held (see ZnReceiver.h).
#ifndef KORVO_TUIOSERVER_H
#define KORVO_TUIOSERVER_H

#include <cstdint>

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

    // H2 adds the private part here.
};

#endif
