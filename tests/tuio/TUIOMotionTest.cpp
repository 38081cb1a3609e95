// Motion values as a client that trusts them sees them: a server on a stepped clock, its datagrams fed to
// the late-frame test client (which, like the reference client, reports an update whenever any of a set's
// five values changes).
#include "TUIONumbering.h"
#include "TestServer.h"
#include "TUIOServer.h"

#include "OscTestSupport.h"
#include "StepClock.h"
#include "TuioTestClient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using tuiotest::Event;

namespace {

constexpr double framePeriodMs = 1000.0 / 60;
// The fastest a finger goes, in display sizes a second (the server's floor for arrival times).
constexpr double fingerSpeed = 10.0;

class TUIOMotionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(receiver.isOpen());
        server = makeTestServer("127.0.0.1", receiver.port(), numbering, &clock, 65536);
        ASSERT_TRUE(server->isInitialized());
        t0 = clock.now;
        frameAt(0); // the announcements
    }

    // Sends a frame at atMs (since t0) and feeds it to the client; the set messages it carried.
    std::vector<osctest::TuioSet> frameAt(double atMs)
    {
        clock.now = t0 + atMs;
        server->sendFrame();
        std::vector<osctest::TuioSet> sets;
        for (const osctest::Bytes& bytes : receiver.drain(0)) {
            const auto bundle = osctest::decodeBundle(bytes);
            if (!bundle) {
                ADD_FAILURE() << "undecodable datagram";
                continue;
            }
            EXPECT_TRUE(client.feed(*bundle)) << "a late frame";
            for (const osctest::TuioSet& set : osctest::setMessages(*bundle)) {
                sets.push_back(set);
            }
        }
        return sets;
    }

    // 60 Hz frames from fromMs to toMs; the set messages of all of them.
    std::vector<osctest::TuioSet> restUntil(double fromMs, double toMs)
    {
        std::vector<osctest::TuioSet> all;
        for (double at = fromMs + framePeriodMs; at <= toMs; at += framePeriodMs) {
            const std::vector<osctest::TuioSet> sets = frameAt(at);
            all.insert(all.end(), sets.begin(), sets.end());
        }
        return all;
    }

    int updatesSince(std::size_t event, std::int32_t sessionId) const
    {
        int count = 0;
        for (std::size_t i = event; i < client.events().size(); ++i) {
            count += client.events()[i].kind == Event::Updated && client.events()[i].sessionId == sessionId;
        }
        return count;
    }

    StepClock clock;
    double t0 = 0;
    TUIONumbering numbering;
    osctest::UdpReceiver receiver;
    std::unique_ptr<TUIOServer> server;
    tuiotest::Client client;
};

class FlickThenRestTest : public TUIOMotionTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(FlickThenRestTest, SetsAfterTheStopCarryNoMotionAndTheClientSeesOneUpdate)
{
    const bool besideAMovingFinger = GetParam();
    server->addCursor(1, 0.2, 0.5);
    if (besideAMovingFinger) {
        server->addCursor(2, 0.1, 0.1);
    }
    frameAt(0);
    const std::int32_t flicked = client.events().front().sessionId;
    // A flick: 0.05 a frame, 3 display widths a second, then the finger rests for 2.5 s.
    double at = 0;
    for (int step = 1; step <= 6; ++step) {
        at = step * framePeriodMs;
        server->moveCursor(1, 0.2 + 0.05 * step, 0.5);
        frameAt(at);
    }
    ASSERT_NEAR(client.cursors().at(flicked).xSpeed, 3.0, 0.01) << client.describe();
    const std::size_t stop = client.events().size();
    std::vector<osctest::TuioSet> afterStop;
    for (double rest = at + framePeriodMs; rest <= at + 2500; rest += framePeriodMs) {
        if (besideAMovingFinger) {
            server->moveCursor(2, 0.1 + (rest - at) / 10000, 0.1);
        }
        for (const osctest::TuioSet& set : frameAt(rest)) {
            if (set.sessionId == flicked) {
                afterStop.push_back(set);
            }
        }
    }
    ASSERT_GE(afterStop.size(), 3u) << "the stop and the keep-alives of 2.5 s";
    for (const osctest::TuioSet& set : afterStop) {
        EXPECT_FLOAT_EQ(set.x, 0.5f);
        EXPECT_EQ(set.xSpeed, 0.0f);
        EXPECT_EQ(set.ySpeed, 0.0f);
        EXPECT_EQ(set.accel, 0.0f);
    }
    EXPECT_EQ(updatesSince(stop, flicked), 1) << client.describe();
    EXPECT_EQ(client.cursors().at(flicked).xSpeed, 0.0f);
    EXPECT_EQ(client.droppedFrames(), 0);
}

INSTANTIATE_TEST_SUITE_P(Fingers, FlickThenRestTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "beside_a_moving_finger" : "alone";
                         });

TEST_F(TUIOMotionTest, TouchDownAndMoveInOneFrameThenRestGiveNoUpdate)
{
    server->addCursor(1, 0.5, 0.5);
    clock.now += 1; // the move arrives a millisecond after the touch-down, both before the frame
    server->moveCursor(1, 0.52, 0.5);
    const std::vector<osctest::TuioSet> first = frameAt(framePeriodMs);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_FLOAT_EQ(first[0].x, 0.52f);
    const std::vector<osctest::TuioSet> resting = restUntil(framePeriodMs, 2500);
    EXPECT_GE(resting.size(), 2u) << "keep-alives";
    for (const osctest::TuioSet& set : resting) {
        EXPECT_EQ(set.xSpeed, 0.0f);
        EXPECT_EQ(set.accel, 0.0f);
    }
    EXPECT_EQ(client.count(Event::Added), 1);
    EXPECT_EQ(client.count(Event::Updated), 0) << client.describe();
}

struct DragCase
{
    const char* name;
    bool atDriverRate; // a frame right after every sample, besides the 60 Hz ones
    bool sampleTimes;  // the driver's times of the samples, else their arrival
};

void PrintTo(const DragCase& c, std::ostream* os)
{
    *os << c.name;
}

class SteadyDragTest : public TUIOMotionTest, public ::testing::WithParamInterface<DragCase>
{
};

TEST_P(SteadyDragTest, IsReportedWithinTenPercentOfItsTrueSpeed)
{
    const DragCase& c = GetParam();
    // Samples 2 ms apart, 0.004 each: 2 display widths a second, for 300 ms.
    constexpr double spacingMs = 2;
    constexpr double step = 0.004;
    constexpr double trueSpeed = step / spacingMs * 1000;
    const double driverOrigin = 7777; // the driver's clock has an origin of its own
    server->addCursor(0, 1, 0.1, 0.5, c.sampleTimes ? driverOrigin : TUIOServer::arrivalTime);
    frameAt(0);
    double nextFrame = framePeriodMs;
    for (int n = 1; n <= 150; ++n) {
        const double at = n * spacingMs;
        while (nextFrame < at) {
            frameAt(nextFrame);
            nextFrame += framePeriodMs;
        }
        clock.now = t0 + at;
        server->moveCursor(0, 1, 0.1 + step * n, 0.5,
                           c.sampleTimes ? driverOrigin + at : TUIOServer::arrivalTime);
        if (c.atDriverRate) {
            frameAt(at);
        }
    }
    frameAt(nextFrame);
    int moves = 0;
    for (const Event& event : client.events()) {
        if (event.kind == Event::Updated && event.xSpeed != 0) {
            ++moves;
            EXPECT_NEAR(event.xSpeed, trueSpeed, trueSpeed / 10) << "at x " << event.x;
            EXPECT_EQ(event.ySpeed, 0.0f);
        }
    }
    EXPECT_GE(moves, c.atDriverRate ? 140 : 17) << client.describe();
}

INSTANTIATE_TEST_SUITE_P(Rates, SteadyDragTest,
                         ::testing::Values(DragCase{"at_60_Hz_arrival_times", false, false},
                                           DragCase{"at_60_Hz_sample_times", false, true},
                                           DragCase{"at_driver_rate_arrival_times", true, false},
                                           DragCase{"at_driver_rate_sample_times", true, true}),
                         [](const ::testing::TestParamInfo<DragCase>& info) { return info.param.name; });

struct BunchedCase
{
    const char* name;
    double laterMs; // arrival of the move after the touch-down (the driver's sample time, with driverTimes)
    double dx;
    bool driverTimes = false; // the samples carry the driver's times, which bunch as arrivals do
};

void PrintTo(const BunchedCase& c, std::ostream* os)
{
    *os << c.name;
}

class BunchedMoveTest : public TUIOMotionTest, public ::testing::WithParamInterface<BunchedCase>
{
};

TEST_P(BunchedMoveTest, AMoveArrivingWithItsTouchDownIsNoFasterThanAFinger)
{
    const BunchedCase& c = GetParam();
    // Frames at the driver's rate: one right after each event.
    const double driverOrigin = 4242;
    clock.now = t0 + 5;
    server->addCursor(0, 1, 0.3, 0.3, c.driverTimes ? driverOrigin : TUIOServer::arrivalTime);
    frameAt(5);
    clock.now = t0 + 5 + c.laterMs;
    server->moveCursor(0, 1, 0.3 + c.dx, 0.3,
                       c.driverTimes ? driverOrigin + c.laterMs : TUIOServer::arrivalTime);
    const std::vector<osctest::TuioSet> sets = frameAt(5 + c.laterMs);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_GT(sets[0].xSpeed, 0.0f);
    EXPECT_LE(sets[0].xSpeed, fingerSpeed);
    EXPECT_LE(std::fabs(sets[0].accel), fingerSpeed / 0.001);
    EXPECT_EQ(client.count(Event::Updated), 1);
}

INSTANTIATE_TEST_SUITE_P(Arrivals, BunchedMoveTest,
                         ::testing::Values(BunchedCase{"same_millisecond_small_step", 0, 0.002},
                                           BunchedCase{"same_millisecond_long_step", 0, 0.3},
                                           BunchedCase{"two_ms_later_long_step", 2, 0.4},
                                           BunchedCase{"driver_same_sample_time", 0, 0.05, true},
                                           BunchedCase{"driver_tenth_ms_later_small_step", 0.1, 0.002, true},
                                           BunchedCase{"driver_half_ms_later_long_step", 0.5, 0.3, true},
                                           BunchedCase{"driver_two_ms_later_long_step", 2, 0.4, true}),
                         [](const ::testing::TestParamInfo<BunchedCase>& info) { return info.param.name; });

} // namespace
