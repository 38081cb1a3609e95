// One client's messages that its socket has not taken yet. Nothing here touches a socket: the caller hands
// flush() the sending, so the queue's rules (a byte cap, positions of a lagging client coalesced, no progress
// for too long) hold whatever the transport.
#ifndef ZNKORVOWU_CLIENTQUEUE_H
#define ZNKORVOWU_CLIENTQUEUE_H

#include "protocol.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

namespace znkorvo {

bool isPosition(const ZnDataEvent& e);

class ClientQueue
{
public:
    // About 200,000 events, several minutes of a busy touch screen; a client this far behind is dropped
    // rather than let it hold memory or anybody else back.
    static constexpr size_t kMaxBytes = 16u << 20;
    // A client with this much waiting has fallen behind: from here on its waiting positions are replaced by
    // newer ones (about 3,000 events, a few tens of milliseconds at the driver's full rate), so its queue
    // stops growing.
    static constexpr size_t kCoalesceFromBytes = 256u << 10;
    // A client that takes nothing for this long is dropped.
    static constexpr long long kStuckNs = 5LL * 1000000000;

    enum class Sent
    {
        All,
        WouldBlock,
        Failed
    };
    // Sends one whole message; WouldBlock leaves it queued.
    using Send = std::function<Sent(const std::string& message)>;
    using Clock = std::function<long long()>;

    explicit ClientQueue(Clock clock = {});

    // Adds a message. False, and nothing added, when it would pass kMaxBytes.
    bool push(std::string message);
    // Appends events to the last batch while it has room, else to new batches; a lagging client's waiting
    // position of the same contact is replaced instead. False when the queue would pass kMaxBytes (the
    // client is to be dropped; what was added so far stays until clear()).
    bool pushEvents(const ZnDataEvent* events, size_t count);
    // Sends what the socket takes. False when sending failed for good.
    bool flush(const Send& send);
    // Something waits and nothing was taken for longer than kStuckNs.
    bool stalled(long long now) const;
    void clear();

    bool empty() const { return out_.empty(); }
    size_t bytes() const { return bytes_; }
    const std::deque<std::string>& messages() const { return out_; }

private:
    Clock clock_;
    std::deque<std::string> out_; // whole messages waiting for the socket
    size_t bytes_ = 0;            // the sum of their sizes, at most kMaxBytes
    long long lastProgress_ = 0;
    // Where the latest queued position of each contact waits (by positionKey), so that a newer one takes its
    // place instead of queueing behind it. Messages are counted from the first one ever queued.
    struct Waiting
    {
        unsigned long long message;
        size_t offset;
    };
    std::unordered_map<uint32_t, Waiting> waitingPositions_;
    unsigned long long sentMessages_ = 0; // the number of out_.front()
};

} // namespace znkorvo

#endif
