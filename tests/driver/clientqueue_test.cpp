// The helper's per-client queue without sockets: a lagging client's positions are coalesced (the latest per
// contact wins, touch-downs and lifts never merge), the byte cap, and the no-progress rule on a clock of the
// test's own.
#include "clientqueue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using znkorvo::ClientQueue;
using znproto::Header;

namespace {

// 'p' position, 'a' the other kind of position, 'd' touch-down, 'u' lift; 'F' is no event but a large reply
// that puts the client behind.
struct Ev
{
    char kind;
    int device = 0, contact = 0, x = 0;
    bool operator==(const Ev& o) const
    {
        return kind == o.kind && device == o.device && contact == o.contact && x == o.x;
    }
};

std::ostream& operator<<(std::ostream& os, const Ev& e)
{
    return os << e.kind << e.device << '.' << e.contact << '=' << e.x;
}

ZnDataEvent toEvent(const Ev& v)
{
    ZnDataEvent e{};
    e.device = uint8_t(v.device);
    e.contact = uint8_t(v.contact);
    e.x = v.x;
    e.type = v.kind == 'p' ? ZnEventPosition : v.kind == 'a' ? ZnEventPositionAlt : ZnEventTouchState;
    e.touchState = v.kind == 'd';
    return e;
}

std::string reply(size_t size)
{
    Header h{znproto::kMagic, znproto::OpReply, 1, 0};
    std::string m(reinterpret_cast<const char*>(&h), sizeof h);
    m.resize(size, 'r');
    return m;
}

void feed(ClientQueue& q, const std::vector<Ev>& input)
{
    for (const Ev& v : input) {
        if (v.kind == 'F') {
            ASSERT_TRUE(q.push(reply(ClientQueue::kCoalesceFromBytes)));
            continue;
        }
        const ZnDataEvent e = toEvent(v);
        ASSERT_TRUE(q.pushEvents(&e, 1));
    }
}

Header headerOf(const std::string& m)
{
    Header h{};
    std::memcpy(&h, m.data(), sizeof h);
    return h;
}

// Every event waiting, in order, and checks that each batch's count matches its size.
std::vector<Ev> waiting(const ClientQueue& q)
{
    std::vector<Ev> out;
    for (const std::string& m : q.messages()) {
        const Header h = headerOf(m);
        if (h.op != znproto::OpEvents)
            continue;
        EXPECT_EQ(m.size(), sizeof h + size_t(h.a) * sizeof(ZnDataEvent));
        for (int i = 0; i < h.a; ++i) {
            ZnDataEvent e;
            std::memcpy(&e, m.data() + sizeof h + size_t(i) * sizeof e, sizeof e);
            const char kind = e.type == ZnEventPosition      ? 'p'
                              : e.type == ZnEventPositionAlt ? 'a'
                              : e.touchState                 ? 'd'
                                                             : 'u';
            out.push_back({kind, e.device, e.contact, e.x});
        }
    }
    return out;
}

struct Coalescing
{
    const char* name;
    std::vector<Ev> input;
    std::vector<Ev> expected;
};

TEST(ClientQueue, ALaggingClientsPositionsAreCoalescedAndNothingElse)
{
    const Coalescing cases[] = {
        {"a client on time gets every position",
         {{'p', 1, 0, 1}, {'p', 1, 0, 2}, {'p', 1, 0, 3}},
         {{'p', 1, 0, 1}, {'p', 1, 0, 2}, {'p', 1, 0, 3}}},
        {"lagging, the latest position of a contact takes the waiting one's place",
         {{'F'}, {'p', 1, 0, 1}, {'p', 1, 1, 5}, {'p', 1, 0, 2}, {'p', 1, 0, 3}},
         {{'p', 1, 0, 3}, {'p', 1, 1, 5}}},
        {"the two kinds of position are apart",
         {{'F'}, {'p', 1, 0, 1}, {'a', 1, 0, 7}, {'p', 1, 0, 2}, {'a', 1, 0, 8}},
         {{'p', 1, 0, 2}, {'a', 1, 0, 8}}},
        {"one contact number on two displays is two contacts",
         {{'F'}, {'p', 1, 0, 1}, {'p', 2, 0, 9}, {'p', 1, 0, 2}},
         {{'p', 1, 0, 2}, {'p', 2, 0, 9}}},
        {"touch-downs and lifts are kept and fence the positions around them",
         {{'F'},
          {'p', 1, 0, 1},
          {'d', 1, 0},
          {'p', 1, 0, 2},
          {'a', 1, 0, 6},
          {'u', 1, 0},
          {'p', 1, 0, 3},
          {'d', 1, 0},
          {'d', 1, 0}},
         {{'p', 1, 0, 1},
          {'d', 1, 0},
          {'p', 1, 0, 2},
          {'a', 1, 0, 6},
          {'u', 1, 0},
          {'p', 1, 0, 3},
          {'d', 1, 0},
          {'d', 1, 0}}},
        {"a position queued before the lag is never rewritten with a later one",
         {{'p', 1, 0, 1}, {'F'}, {'p', 1, 0, 2}, {'p', 1, 0, 3}},
         {{'p', 1, 0, 1}, {'p', 1, 0, 3}}},
    };
    for (const Coalescing& c : cases) {
        SCOPED_TRACE(c.name);
        ClientQueue q([] { return 0LL; });
        feed(q, c.input);
        EXPECT_EQ(waiting(q), c.expected);
    }
}

TEST(ClientQueue, APositionAlreadySentIsNeverRewritten)
{
    ClientQueue q([] { return 0LL; });
    feed(q, {{'F'}, {'p', 1, 0, 1}, {'F'}});
    // The socket takes the first reply and the batch, then is full.
    int taken = 0;
    ASSERT_TRUE(q.flush([&](const std::string&) {
        return taken++ < 2 ? ClientQueue::Sent::All : ClientQueue::Sent::WouldBlock;
    }));
    ASSERT_EQ(q.messages().size(), 1u);
    ASSERT_GE(q.bytes(), ClientQueue::kCoalesceFromBytes); // still behind
    feed(q, {{'p', 1, 0, 2}, {'p', 1, 0, 3}});
    EXPECT_EQ(waiting(q), (std::vector<Ev>{{'p', 1, 0, 3}}));
    // Once everything went nothing is left to replace: the client is on time again.
    ASSERT_TRUE(q.flush([](const std::string&) { return ClientQueue::Sent::All; }));
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.bytes(), 0u);
    feed(q, {{'p', 1, 0, 4}, {'p', 1, 0, 5}});
    EXPECT_EQ(waiting(q), (std::vector<Ev>{{'p', 1, 0, 4}, {'p', 1, 0, 5}}));
}

TEST(ClientQueue, APositionQueuedWhileOnTimeIsNotOvertakenByAnOlderOne)
{
    ClientQueue q([] { return 0LL; });
    feed(q, {{'F'}, {'p', 1, 0, 1}});
    // The reply goes: the client is on time again while its first position still waits.
    int taken = 0;
    ASSERT_TRUE(q.flush([&](const std::string&) {
        return taken++ < 1 ? ClientQueue::Sent::All : ClientQueue::Sent::WouldBlock;
    }));
    ASSERT_LT(q.bytes(), ClientQueue::kCoalesceFromBytes);
    feed(q, {{'p', 1, 0, 2}, {'F'}, {'p', 1, 0, 3}});
    EXPECT_EQ(waiting(q), (std::vector<Ev>{{'p', 1, 0, 1}, {'p', 1, 0, 2}, {'p', 1, 0, 3}}));
}

TEST(ClientQueue, EventsShareBatchesUpToTheirLimitAndAReplyStartsANewOne)
{
    ClientQueue q([] { return 0LL; });
    std::vector<ZnDataEvent> events(size_t(znproto::kMaxEventsPerMessage) + 1, toEvent({'p', 1, 0, 1}));
    ASSERT_TRUE(q.pushEvents(events.data(), events.size()));
    ASSERT_TRUE(q.push(reply(sizeof(Header))));
    ASSERT_TRUE(q.pushEvents(events.data(), 1));
    std::vector<std::pair<uint32_t, int>> shape;
    for (const std::string& m : q.messages())
        shape.emplace_back(headerOf(m).op, headerOf(m).a);
    EXPECT_EQ(shape,
              (std::vector<std::pair<uint32_t, int>>{{znproto::OpEvents, znproto::kMaxEventsPerMessage},
                                                     {znproto::OpEvents, 1},
                                                     {znproto::OpReply, 1},
                                                     {znproto::OpEvents, 1}}));
    size_t sum = 0;
    for (const std::string& m : q.messages())
        sum += m.size();
    EXPECT_EQ(q.bytes(), sum);
}

TEST(ClientQueue, TheQueueNeverPassesItsByteCap)
{
    ClientQueue q([] { return 0LL; });
    const size_t room = 4 * sizeof(ZnDataEvent) + sizeof(Header);
    ASSERT_TRUE(q.push(reply(ClientQueue::kMaxBytes - room)));
    // A reply that does not fit is refused whole; one that fits is taken.
    EXPECT_FALSE(q.push(reply(room + 1)));
    EXPECT_EQ(q.bytes(), ClientQueue::kMaxBytes - room);
    // Four events fit in a new batch, a fifth does not.
    std::vector<ZnDataEvent> events;
    for (int contact = 0; contact < 5; ++contact)
        events.push_back(toEvent({'p', 1, contact, 1}));
    ASSERT_TRUE(q.pushEvents(events.data(), 4));
    EXPECT_EQ(q.bytes(), ClientQueue::kMaxBytes);
    EXPECT_FALSE(q.pushEvents(&events[4], 1));
    EXPECT_LE(q.bytes(), ClientQueue::kMaxBytes);
    // A full queue still takes newer positions of contacts that wait: a lagging client does not grow.
    const ZnDataEvent newer = toEvent({'p', 1, 2, 9});
    EXPECT_TRUE(q.pushEvents(&newer, 1));
    EXPECT_EQ(q.bytes(), ClientQueue::kMaxBytes);
    q.clear();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.bytes(), 0u);
}

TEST(ClientQueue, AClientStallsWhenNothingIsTakenForTooLong)
{
    long long now = 1000;
    ClientQueue q([&] { return now; });
    const long long stuck = ClientQueue::kStuckNs;
    // An empty queue never stalls, however long nothing happens.
    EXPECT_FALSE(q.stalled(now + 10 * stuck));
    now += 10 * stuck; // the wait starts with the first message queued, not before
    ASSERT_TRUE(q.push(reply(64)));
    ASSERT_TRUE(q.push(reply(64)));
    EXPECT_FALSE(q.stalled(now + stuck));
    EXPECT_TRUE(q.stalled(now + stuck + 1));
    // A socket that takes nothing is no progress.
    now += stuck / 2;
    ASSERT_TRUE(q.flush([](const std::string&) { return ClientQueue::Sent::WouldBlock; }));
    EXPECT_TRUE(q.stalled(now + stuck / 2 + 1));
    // One message taken is.
    int taken = 0;
    ASSERT_TRUE(q.flush([&](const std::string&) {
        return taken++ < 1 ? ClientQueue::Sent::All : ClientQueue::Sent::WouldBlock;
    }));
    EXPECT_FALSE(q.stalled(now + stuck));
    EXPECT_TRUE(q.stalled(now + stuck + 1));
    // A send that fails for good is reported and keeps the message.
    EXPECT_FALSE(q.flush([](const std::string&) { return ClientQueue::Sent::Failed; }));
    EXPECT_EQ(q.messages().size(), 1u);
}

} // namespace
