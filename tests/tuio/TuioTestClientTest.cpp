// The tests' late-frame client judges frames exactly as the common TUIO clients do.
#include "TuioTestClient.h"

#include <gtest/gtest.h>

namespace {

osctest::OscBundle cursorBundle(std::vector<std::int32_t> alive, std::int32_t fseq,
                                std::vector<std::pair<std::int32_t, float>> sets = {})
{
    osctest::OscBundle bundle;
    osctest::OscMessage aliveMessage{osctest::cursorProfile, "s", {{'s', 0, 0, "alive"}}, 0};
    for (std::int32_t id : alive) {
        aliveMessage.types += 'i';
        aliveMessage.args.push_back({'i', id, 0, ""});
    }
    bundle.messages.push_back(aliveMessage);
    for (const auto& set : sets) {
        osctest::OscMessage message{
            osctest::cursorProfile, "sifffff", {{'s', 0, 0, "set"}, {'i', set.first, 0, ""}}, 0};
        message.args.push_back({'f', 0, set.second, ""});
        for (int i = 0; i < 4; ++i) {
            message.args.push_back({'f', 0, 0.5f, ""});
        }
        bundle.messages.push_back(message);
    }
    bundle.messages.push_back({osctest::cursorProfile, "si", {{'s', 0, 0, "fseq"}, {'i', fseq, 0, ""}}, 0});
    return bundle;
}

// A bundle with cursor 1 alive and its one set message.
osctest::OscBundle oneSet(std::int32_t fseq, const osctest::TuioSet& set)
{
    osctest::OscBundle bundle = cursorBundle({set.sessionId}, fseq, {{set.sessionId, set.x}});
    std::vector<osctest::OscArgument>& args = bundle.messages[1].args;
    args[3].f = set.y;
    args[4].f = set.xSpeed;
    args[5].f = set.ySpeed;
    args[6].f = set.accel;
    return bundle;
}

struct LateCase
{
    std::vector<std::int32_t> frames; // fed in order, each adding a cursor with the frame as session id
    std::vector<bool> accepted;
};

TEST(TuioTestClient, DropsFramesJustBelowTheLastOneOnly)
{
    const std::vector<LateCase> cases = {
        {{10, 9}, {true, false}},                    // just below: late
        {{10, 10}, {true, true}},                    // the same frame (a split bundle): taken
        {{200, 99}, {true, true}},                   // more than 100 below: a restarted server
        {{200, 100}, {true, false}},                 // exactly 100 below: late
        {{10, 0, -1, 5}, {true, true, true, false}}, // 0 and -1 pass and do not move the counter
    };
    for (const LateCase& c : cases) {
        tuiotest::Client client;
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            const std::int32_t frame = c.frames[i];
            EXPECT_EQ(client.feed(cursorBundle({frame}, frame, {{frame, 0.25f}})), c.accepted[i])
                << "frame " << frame << " after " << client.lastFrame();
        }
    }
}

TEST(TuioTestClient, BuildsCursorsFromAliveAndSetMessages)
{
    tuiotest::Client client;
    client.feed(cursorBundle({1}, 1)); // alive without a set: not yet a cursor
    EXPECT_TRUE(client.cursors().empty());
    client.feed(cursorBundle({1}, 2, {{1, 0.25f}}));
    client.feed(cursorBundle({1}, 3, {{1, 0.5f}}));
    client.feed(cursorBundle({1}, 4, {{1, 0.5f}})); // unchanged: no update
    client.feed(cursorBundle({}, -1));
    EXPECT_EQ(client.count(tuiotest::Event::Added), 1);
    EXPECT_EQ(client.count(tuiotest::Event::Updated), 1);
    EXPECT_EQ(client.count(tuiotest::Event::Removed), 1);
    EXPECT_EQ(client.announcements(), 1);
    EXPECT_TRUE(client.cursors().empty());
}

TEST(TuioTestClient, UpdatesOnAnyChangedValueAndAddsWithoutMotion)
{
    tuiotest::Client client;
    const osctest::TuioSet moving{1, 0.5f, 0.5f, 2.0f, 0, 4.0f};
    client.feed(oneSet(1, moving)); // added: its motion is not taken
    client.feed(oneSet(2, moving)); // the same place, but motion unlike the added cursor's: an update
    client.feed(oneSet(3, moving)); // all five values as before: nothing
    client.feed(oneSet(4, {1, 0.5f, 0.5f, 0, 0, 0}));
    EXPECT_EQ(client.count(tuiotest::Event::Added), 1);
    EXPECT_EQ(client.count(tuiotest::Event::Updated), 2) << client.describe();
    EXPECT_EQ(client.events().back().xSpeed, 0.0f);
    EXPECT_EQ(client.events()[1].accel, 4.0f);
}

} // namespace
