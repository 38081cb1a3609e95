// The cursor table on its own: no socket and no clock, every time handed in. Its frames are encoded and fed
// to the late-frame test client (which, like the reference client, reports an update whenever any of a set's
// five values changes), so motion values are checked as a client that trusts them sees them.
#include "TUIONumbering.h"
#include "tuio/CursorTable.h"
#include "tuio/FrameEncoder.h"

#include "OscTestSupport.h"
#include "TuioTestClient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

using tuiotest::Event;
using Send = CursorTable::Send;

namespace {

constexpr double framePeriodMs = 1000.0 / 60;
// The fastest a finger goes, in display sizes a second (the table's floor for arrival times).
constexpr double fingerSpeed = 10.0;
constexpr double arrivalTime = CursorTable::arrivalTime;

std::uint64_t fixedTimeTag()
{
    return 0x0123456789abcdefULL;
}

// Keeps every bundle an encoder hands over.
struct Collect final : BundleSink
{
    void bundle(const char* data, std::size_t size, bool) override
    {
        bundles.emplace_back(reinterpret_cast<const std::uint8_t*>(data),
                             reinterpret_cast<const std::uint8_t*>(data) + size);
    }
    std::vector<osctest::Bytes> bundles;
};

class TUIOMotionTest : public ::testing::Test
{
protected:
    // A frame at atMs (since t0), encoded and fed to the client; the set messages it carried.
    std::vector<osctest::TuioSet> frameAt(double atMs)
    {
        const double now = t0 + atMs;
        const CursorTable::Frame frame = table.prepareFrame(now);
        Collect sink;
        if (frame.due) {
            encoder.encodeFrame(table, numbering.nextFrame(), sink);
            table.finishFrame(now, frame);
        }
        std::vector<osctest::TuioSet> sets;
        for (const osctest::Bytes& bytes : sink.bundles) {
            const auto bundle = osctest::decodeBundle(bytes);
            if (!bundle) {
                ADD_FAILURE() << "undecodable bundle";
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

    const double t0 = 100000;
    TUIONumbering numbering;
    CursorTable table{numbering, t0};
    FrameEncoder encoder{false, 65536, fixedTimeTag};
    tuiotest::Client client;
};

class FlickThenRestTest : public TUIOMotionTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(FlickThenRestTest, SetsAfterTheStopCarryNoMotionAndTheClientSeesOneUpdate)
{
    const bool besideAMovingFinger = GetParam();
    table.add(0, 1, 0.2, 0.5);
    if (besideAMovingFinger) {
        table.add(0, 2, 0.1, 0.1);
    }
    frameAt(0);
    const std::int32_t flicked = client.events().front().sessionId;
    // A flick: 0.05 a frame, 3 display widths a second, then the finger rests for 2.5 s.
    double at = 0;
    for (int step = 1; step <= 6; ++step) {
        at = step * framePeriodMs;
        table.move(0, 1, 0.2 + 0.05 * step, 0.5);
        frameAt(at);
    }
    ASSERT_NEAR(client.cursors().at(flicked).xSpeed, 3.0, 0.01) << client.describe();
    const std::size_t stop = client.events().size();
    std::vector<osctest::TuioSet> afterStop;
    for (double rest = at + framePeriodMs; rest <= at + 2500; rest += framePeriodMs) {
        if (besideAMovingFinger) {
            table.move(0, 2, 0.1 + (rest - at) / 10000, 0.1);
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
    table.add(0, 1, 0.5, 0.5);
    // The move arrives just after the touch-down, both before the frame.
    table.move(0, 1, 0.52, 0.5);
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
    table.add(0, 1, 0.1, 0.5, c.sampleTimes ? driverOrigin : arrivalTime);
    frameAt(0);
    double nextFrame = framePeriodMs;
    for (int n = 1; n <= 150; ++n) {
        const double at = n * spacingMs;
        while (nextFrame < at) {
            frameAt(nextFrame);
            nextFrame += framePeriodMs;
        }
        table.move(0, 1, 0.1 + step * n, 0.5, c.sampleTimes ? driverOrigin + at : arrivalTime);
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
    table.add(0, 1, 0.3, 0.3, c.driverTimes ? driverOrigin : arrivalTime);
    frameAt(5);
    table.move(0, 1, 0.3 + c.dx, 0.3, c.driverTimes ? driverOrigin + c.laterMs : arrivalTime);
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

// The marks of each frame: which cursors a frame carries, and when frames are due at all.
struct Marks
{
    bool due;
    std::vector<Send> sends; // per cursor in key order, lifted ones included
    std::size_t cursors;
};

Marks frameMarks(CursorTable& table, double nowMs)
{
    const CursorTable::Frame frame = table.prepareFrame(nowMs);
    Marks marks{frame.due, {}, table.cursors().size()};
    for (const CursorTable::Cursor& cursor : table.cursors()) {
        marks.sends.push_back(frame.due ? cursor.send : Send::None);
    }
    table.finishFrame(nowMs, frame);
    return marks;
}

TEST(CursorTable, ATapShorterThanAFrameIsShownOnceWhereItLiftedThenGoes)
{
    TUIONumbering numbering;
    CursorTable table(numbering, 0);
    table.add(0, 7, 0.1, 0.2);
    table.move(0, 7, 0.3, 0.4);
    table.remove(0, 7);
    EXPECT_FALSE(table.has(0, 7));
    table.add(0, 7, 0.5, 0.5); // the same contact comes down again before the frame
    ASSERT_EQ(table.cursors().size(), 2u);
    EXPECT_TRUE(table.cursors()[0].lifted) << "the lifted one sits before the live one of its key";
    EXPECT_DOUBLE_EQ(table.cursors()[0].x, 0.3);
    const Marks first = frameMarks(table, 10);
    EXPECT_TRUE(first.due);
    EXPECT_EQ(first.sends, (std::vector<Send>{Send::Set, Send::Set}));
    ASSERT_EQ(table.cursors().size(), 1u);
    EXPECT_FALSE(table.cursors()[0].lifted);
    EXPECT_EQ(table.cursors()[0].sessionId, 2);
}

TEST(CursorTable, WithoutFramesALiftIsNotHeld)
{
    TUIONumbering numbering;
    CursorTable table(numbering, 0);
    table.setHoldsLifts(false);
    table.add(0, 1, 0.5, 0.5);
    table.remove(0, 1);
    EXPECT_TRUE(table.cursors().empty());
}

TEST(CursorTable, DisplaysKeepTheirOwnCursorsInKeyOrder)
{
    TUIONumbering numbering;
    CursorTable table(numbering, 0);
    table.add(2, 1, 0.1, 0.1);
    table.add(0, 1, 0.2, 0.2);
    table.add(0, 9, 0.3, 0.3);
    table.remove(2, 1);
    std::vector<std::pair<int, int>> keys;
    table.forEachLive([&keys](unsigned char device, int contact) { keys.emplace_back(device, contact); });
    EXPECT_EQ(keys, (std::vector<std::pair<int, int>>{{0, 1}, {0, 9}}));
    EXPECT_TRUE(table.has(0, 1));
    EXPECT_FALSE(table.has(2, 1));
}

TEST(CursorTable, AfterTheLiveCursorsChangeThreeFramesRepeatTheAliveListThenOnlyKeepAlivesAreDue)
{
    TUIONumbering numbering;
    CursorTable table(numbering, 0);
    EXPECT_FALSE(table.busy());
    EXPECT_DOUBLE_EQ(table.keepAliveDueMs(), CursorTable::keepAliveIntervalMs);
    EXPECT_FALSE(frameMarks(table, 10).due);
    table.add(0, 1, 0.5, 0.5);
    EXPECT_EQ(frameMarks(table, 20).sends, std::vector<Send>{Send::Set});
    table.remove(0, 1);
    // The lift: its frame, then the alive list without it three times.
    const struct
    {
        double atMs;
        bool due;
        std::size_t cursors;
    } rows[] = {{30, true, 0},  {40, true, 0},    {50, true, 0},  {60, true, 0},
                {70, false, 0}, {1060, false, 0}, {1061, true, 0}};
    for (const auto& row : rows) {
        const Marks marks = frameMarks(table, row.atMs);
        EXPECT_EQ(marks.due, row.due) << "at " << row.atMs;
        EXPECT_EQ(marks.cursors, row.cursors) << "at " << row.atMs;
    }
    EXPECT_FALSE(table.busy());
    EXPECT_DOUBLE_EQ(table.keepAliveDueMs(), CursorTable::keepAliveIntervalMs)
        << "the object keep-alive was not sent since the start";
    EXPECT_TRUE(table.objectKeepAliveDue(1001));
    table.objectKeepAliveSent(1001);
    EXPECT_DOUBLE_EQ(table.keepAliveDueMs(), 1001 + CursorTable::keepAliveIntervalMs);
}

TEST(CursorTable, OnceASecondAFrameRepeatsEveryRestingCursor)
{
    TUIONumbering numbering;
    CursorTable table(numbering, 0);
    table.add(0, 1, 0.5, 0.5);
    table.add(0, 2, 0.6, 0.6);
    frameMarks(table, 10);
    for (double at = 20; at <= 1000; at += 10) {
        table.move(0, 2, 0.6 + at / 100000, 0.6);
        const Marks marks = frameMarks(table, at);
        ASSERT_EQ(marks.sends, (std::vector<Send>{Send::None, Send::Set})) << "at " << at;
    }
    // The first frame past the second repeats the resting one beside the mover's set; the next does not.
    for (const double at : {1010.0, 1020.0}) {
        table.move(0, 2, 0.6 + at / 100000, 0.6);
        const Marks marks = frameMarks(table, at);
        EXPECT_EQ(marks.sends, (std::vector<Send>{at == 1010.0 ? Send::Repeat : Send::None, Send::Set}))
            << "at " << at;
    }
}

} // namespace
