// The stream transports: TUIO bundles to WebSocket clients (one binary message per bundle) and to TCP
// clients (each bundle after its size as a 4-byte big-endian integer, OSC 1.0 stream framing, one bundle per
// write with Nagle off, since common receivers take only a read that holds exactly one bundle).
//
// The sockets live on a thread of their own with its own event loop. publish() is called on the touch road
// (under driverLock): it copies the bundle into a ring of reused buffers and wakes that thread, so no stream
// client can slow the UDP send or take the lock. Each client may have a bounded amount of data queued; one
// that falls behind is closed with one log line. Bundles come from sources (one per cursor table); a client
// that connects gets nothing of a source until a bundle that carries its whole state (wantsWholeState).
// Writes to a client come at least 8 ms apart, one bundle each: a receiver that reads late would take two
// bundles in one read, which common receivers drop whole.
#ifndef KORVO_TUIOSTREAMS_H
#define KORVO_TUIOSTREAMS_H

#include "ZnDriverApi.h"
#include "tuio/FrameMerge.h"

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

    // "tuio listen address", "tuio websocket port", "tuio tcp port" (0: off; anything but a port from 1 to
    // 65535: off, with a line for the log in *refused that quotes the value as written) and "tuio websocket
    // origins" (separated by spaces or commas). Logs nothing itself: the caller logs a refusal once.
    static Config configFromSettings(const ZnDriverApi& api = ZnDriverApi::library(),
                                     QStringList* refused = nullptr);

    // Listens as config says, keeping the clients when nothing changed; otherwise the old listeners and
    // their clients are closed first. Blocks until listening; false when a port could not be opened (logged).
    // Not under driverLock: sockets are set up here.
    bool configure(const Config& config);
    // Sends what is queued, then closes every client (WebSocket: close frame 1001, going away; TCP: end of
    // stream) and stops listening. Waits a little for the clients to go.
    void stop();

    // The ports listened on (useful after asking for port 0), or 0 when off.
    int webSocketPort() const { return boundWebSocketPort.load(); }
    int tcpPort() const { return boundTcpPort.load(); }
    int clientCount() const { return clients.load(); }
    // Bundles published and not yet taken by the stream thread.
    int queuedBundles();

    // A source is one cursor table's stream of bundles. A client starts each source from a bundle that holds
    // that source's whole state and from then on gets every frame of it, in order.
    enum class Delivery
    {
        Frame,     // to the clients that already have this source's state
        WholeState // only to the clients still waiting for this source's state; then they have it
    };
    // At most this many sources at once (addSource gives -1 beyond).
    static constexpr int maxSources = 64;

    // Not on the touch road. Every client then waits for the new source's whole state.
    int addSource();
    void removeSource(int source);

    // On the touch road: queues one encoded bundle of source. A whole state that needs several bundles is
    // published as WholeState bundles in a row, endsWholeState false on all but the last; so is a frame
    // (false on the bundles of a frame split in several). A frame in one bundle whose source's previous frame
    // is still queued is merged into it (FrameMerger): a client gets one write, never two frames back to
    // back. Bundles of one source are published from one thread at a time. Allocates nothing once the ring's
    // buffers have grown to the largest bundle.
    void publish(int source, const char* data, std::size_t size, Delivery delivery,
                 bool endsWholeState = true);
    // Whether some client waits for this source's whole state: the publisher then encodes, after its normal
    // frame, the whole state and publishes it as WholeState.
    bool wantsWholeState(int source) const;

    // One default source for a publisher that sends the whole state inside its normal frames: fullState marks
    // a bundle that every client gets and from which a waiting client starts.
    void publish(const char* data, std::size_t size, bool fullState);
    // True once after a client connected (or the queue overflowed): the next frame should carry every cursor.
    bool takeStateRequest()
    {
        return wantsWholeState(defaultSource) && sources[defaultSource].wanted.exchange(false);
    }
    // Whether such a request is waiting, without taking it.
    bool stateRequested() const { return wantsWholeState(defaultSource); }

private:
    friend class TUIOStreamHub;
    struct Slot
    {
        std::vector<char> bytes; // a 4-byte big-endian size, then the bundle
        int source = 0;
        std::uint32_t generation = 0; // of the source when published
        bool toSynced = false;        // goes to the clients that have the source's state
        bool wholeState = false;      // part of a whole state, for the clients that wait for it
        bool startsWholeState = false;
        bool endsWholeState = false;
        bool gapBefore = false;     // bundles were lost just before this one
        FrameMerger::KeptList kept; // of a merged frame: ids listed although gone
    };
    struct Source
    {
        std::atomic<std::uint32_t> generation{0}; // 0: never used; a new one for each addSource
        std::atomic<bool> live{false};
        std::atomic<bool> wanted{false};
        bool wholeStateOpen = false; // guarded by ringLock: its last WholeState bundle did not end one
        std::uint64_t mergeableFrame = noSlot; // guarded by ringLock: its last bundle, a frame in one bundle
    };
    static constexpr std::uint64_t noSlot = UINT64_MAX;
    static constexpr std::size_t ringSize = 128;

    void push(int source, const char* data, std::size_t size, bool toSynced, bool wholeState,
              bool endsWholeState, bool mergeable = false);
    bool mergeIntoQueued(Source& from, int source, const char* data, std::size_t size);
    void wantEverySource();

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
    std::uint64_t head = 0;        // guarded by ringLock
    std::uint64_t tail = 0;        // guarded by ringLock
    std::uint64_t claimed = 0;     // guarded by ringLock: the hub reads the slots before it without the lock
    FrameMerger merger;            // guarded by ringLock
    FrameMerger::KeptList keptIds; // guarded by ringLock
    std::atomic<bool> wakePending{false};
    std::atomic<bool> stopRequested{false};
    std::mutex sourceLock; // addSource and removeSource
    Source sources[maxSources];
    int defaultSource = 0;
    bool gap = false; // guarded by ringLock: a bundle was lost since the last one queued
    std::atomic<int> clients{0};
    std::atomic<int> boundWebSocketPort{0};
    std::atomic<int> boundTcpPort{0};
};

#endif
