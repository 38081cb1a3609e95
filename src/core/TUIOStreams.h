// The stream transports: TUIO bundles to WebSocket clients (one binary message per bundle) and to TCP
// clients (each bundle after its size as a 4-byte big-endian integer, OSC 1.0 stream framing).
//
// The sockets live on a thread of their own with its own event loop. publish() is called on the touch road
// (under driverLock): it copies the bundle into a ring of reused buffers and wakes that thread, so no stream
// client can slow the UDP send or take the lock. Each client may have a bounded amount of data queued; one
// that falls behind is closed with one log line. A client that connects gets nothing until a bundle that
// carries the whole current state, which the connection asks the server for (takeStateRequest).
#ifndef KORVO_TUIOSTREAMS_H
#define KORVO_TUIOSTREAMS_H

#include "ZnDriverApi.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class FrameWake;

class TUIOStreams
{
public:
    struct Config
    {
        QString listenAddress = QStringLiteral("127.0.0.1");
        int webSocketPort = -1; // -1: off; 0: any free port (tests)
        int tcpPort = -1;
        QStringList extraOrigins; // WebSocket origins allowed besides the local ones
        bool operator==(const Config& other) const
        {
            return listenAddress == other.listenAddress && webSocketPort == other.webSocketPort &&
                   tcpPort == other.tcpPort && extraOrigins == other.extraOrigins;
        }
    };

    // Bytes a client may have waiting before it counts as fallen behind.
    static constexpr std::int64_t maxQueuedBytes = 256 * 1024;

    // frameWake (not owned; nullptr: none) is notified when a client connects, so that an idle frame worker
    // sends it the current state at its next tick.
    explicit TUIOStreams(FrameWake* frameWake = nullptr);
    ~TUIOStreams();
    TUIOStreams(const TUIOStreams&) = delete;
    TUIOStreams& operator=(const TUIOStreams&) = delete;

    // "tuio listen address", "tuio websocket port", "tuio tcp port" (0: off) and "tuio websocket origins"
    // (separated by spaces or commas).
    static Config configFromSettings(const ZnDriverApi& api = ZnDriverApi::library());

    // Listens as config says, keeping the clients when nothing changed; otherwise the old listeners and
    // their clients are closed first. Blocks until listening; false when a port could not be opened (logged).
    // Not under driverLock: sockets are set up here.
    bool configure(const Config& config);
    // Sends what is queued, closes every client and stops listening.
    void stop();

    // The ports listened on (useful after asking for port 0), or 0 when off.
    int webSocketPort() const { return boundWebSocketPort.load(); }
    int tcpPort() const { return boundTcpPort.load(); }
    int clientCount() const { return clients.load(); }

    // On the touch road: queues one encoded bundle for every client. fullState marks a bundle that holds
    // the whole current state, from which a newly connected client starts. Allocates nothing once the ring's
    // buffers have grown to the largest bundle.
    void publish(const char* data, std::size_t size, bool fullState);
    // True once after a client connected (or the queue overflowed): the next frame should carry every cursor.
    bool takeStateRequest()
    {
        return stateWanted.load(std::memory_order_relaxed) && stateWanted.exchange(false);
    }

    // Whether such a request is waiting, without taking it.
    bool stateRequested() const { return stateWanted.load(std::memory_order_relaxed); }

    // Whether a browser page from origin may connect: no origin (not a browser), "null", file://, and
    // http(s) pages of localhost, 127.0.0.1 and [::1] on any port; besides those, the extra origins exactly.
    static bool originAllowed(const QString& origin, const QStringList& extraOrigins);

private:
    friend class TUIOStreamHub;
    struct Slot
    {
        std::vector<char> bytes;
        bool fullState = false;
    };
    static constexpr std::size_t ringSize = 128;

    void run(Config config, std::promise<bool>* started);
    void wake();

    Config current;
    bool running = false;
    bool lastResult = true;
    std::thread thread;
    const int wakeFd; // an eventfd, for the life of the object
    FrameWake* const frameWake;

    std::mutex ringLock;
    Slot ring[ringSize];
    std::uint64_t head = 0;  // guarded by ringLock
    std::uint64_t tail = 0;  // guarded by ringLock
    bool overflowed = false; // guarded by ringLock
    std::atomic<bool> wakePending{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> stateWanted{false};
    std::atomic<int> clients{0};
    std::atomic<int> boundWebSocketPort{0};
    std::atomic<int> boundTcpPort{0};
};

#endif
