// Merging a stream client's queued frame with the next one: a client fed the merged bundle (and the frames
// after it) ends with what it has after each frame on its own, and sees every cursor added and removed.
#include "TUIONumbering.h"
#include "tuio/CursorTable.h"
#include "tuio/FrameEncoder.h"
#include "tuio/FrameMerge.h"

#include "OscTestSupport.h"
#include "Tuio2TestClient.h"
#include "TuioTestClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

using osctest::Bytes;

namespace {

struct Collect final : BundleSink
{
    void bundle(const char* data, std::size_t size, bool) override
    {
        bundles.emplace_back(reinterpret_cast<const std::uint8_t*>(data),
                             reinterpret_cast<const std::uint8_t*>(data) + size);
    }
    std::vector<Bytes> bundles;
};

using Step = std::function<void(CursorTable&)>;

struct MergeCase
{
    const char* name;
    Step setup;              // before the frame both clients get
    std::vector<Step> steps; // before each later frame: the first two are merged, then more follow
    bool tuio2;
    const char* source; // TUIO 1.1 with a source message goes through the packet builder
    int added, removed; // what every client must see after all frames
};

void PrintTo(const MergeCase& c, std::ostream* out)
{
    *out << c.name;
}

// Frames of one table, encoded as the server does.
class Frames
{
public:
    explicit Frames(const MergeCase& c) : table(numbering, 0), encoder(false, 65536)
    {
        encoder.setFormat(c.tuio2, c.source);
    }
    Bytes next(const Step& step)
    {
        step(table);
        now += 16;
        const CursorTable::Frame frame = table.prepareFrame(now);
        Collect sink;
        if (frame.due) {
            encoder.encodeFrame(table, numbering.nextFrame(), sink);
            table.finishFrame(now, frame);
        }
        EXPECT_EQ(sink.bundles.size(), 1u);
        return sink.bundles.empty() ? Bytes() : sink.bundles.front();
    }

private:
    TUIONumbering numbering;
    CursorTable table;
    FrameEncoder encoder;
    double now = 0;
};

// What a client holds and has seen, in either protocol.
struct Seen
{
    tuiotest::Client client;
    tuiotest::Tuio2Client client2;
    bool tuio2 = false;

    void feed(const Bytes& bytes)
    {
        const std::optional<osctest::OscBundle> bundle = osctest::decodeBundle(bytes);
        ASSERT_TRUE(bundle);
        if (tuio2) {
            client2.feed(*bundle);
        } else {
            client.feed(*bundle);
        }
    }
    int added() const
    {
        if (!tuio2) {
            return client.count(tuiotest::Event::Added);
        }
        int count = 0;
        for (const auto& entry : client2.adds) {
            count += entry.second;
        }
        return count;
    }
    int removed() const { return tuio2 ? client2.removes : client.count(tuiotest::Event::Removed); }
    std::map<std::int32_t, std::pair<float, float>> positions() const
    {
        std::map<std::int32_t, std::pair<float, float>> result;
        for (const auto& entry : client.cursors()) {
            result[entry.first] = {entry.second.x, entry.second.y};
        }
        return result;
    }
};

const Step nothing = [](CursorTable&) {};

class FrameMergeTest : public ::testing::TestWithParam<MergeCase>
{
};

TEST_P(FrameMergeTest, AClientOfTheMergedFrameEndsAsAClientOfEachFrame)
{
    const MergeCase& c = GetParam();
    Frames frames(c);
    std::vector<Bytes> sent{frames.next(c.setup)};
    for (const Step& step : c.steps) {
        sent.push_back(frames.next(step));
    }
    FrameMerger merger;
    FrameMerger::KeptList kept;
    ASSERT_TRUE(merger.merge(reinterpret_cast<const char*>(sent[1].data()), sent[1].size(), {},
                             reinterpret_cast<const char*>(sent[2].data()), sent[2].size(), kept));
    const Bytes merged(merger.merged().begin(), merger.merged().end());

    Seen apart;
    Seen together;
    apart.tuio2 = together.tuio2 = c.tuio2;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        apart.feed(sent[i]);
        if (i != 1) {
            together.feed(i == 2 ? merged : sent[i]);
        }
    }
    EXPECT_EQ(apart.added(), c.added) << apart.client.describe();
    EXPECT_EQ(apart.removed(), c.removed) << apart.client.describe();
    EXPECT_EQ(together.added(), c.added) << together.client.describe();
    EXPECT_EQ(together.removed(), c.removed) << together.client.describe();
    EXPECT_EQ(together.positions(), apart.positions()) << together.client.describe();

    // The merged frame is the newer one's: its frame number, its time tag, its live cursors.
    const std::optional<osctest::OscBundle> newer = osctest::decodeBundle(sent[2]);
    const std::optional<osctest::OscBundle> bundle = osctest::decodeBundle(merged);
    ASSERT_TRUE(newer && bundle);
    EXPECT_EQ(bundle->timeTag, newer->timeTag);
    if (c.tuio2 || *c.source != 0) {
        // The frame or source message leads, unchanged.
        EXPECT_EQ(bundle->messages.front().size, newer->messages.front().size);
        EXPECT_EQ(bundle->messages.front().args.back().s, newer->messages.front().args.back().s);
    }
    const auto alive = [&c](const osctest::OscBundle& b) {
        for (const osctest::OscMessage& message : b.messages) {
            if (message.address == (c.tuio2 ? "/tuio2/alv" : "/tuio/2Dcur") &&
                (c.tuio2 || message.args.at(0).s == "alive")) {
                std::set<std::int32_t> ids;
                for (std::size_t i = c.tuio2 ? 0 : 1; i < message.args.size(); ++i) {
                    ids.insert(message.args[i].i);
                }
                return ids;
            }
        }
        return std::set<std::int32_t>{};
    };
    const std::set<std::int32_t> newerAlive = alive(*newer);
    const std::set<std::int32_t> mergedAlive = alive(*bundle);
    EXPECT_TRUE(std::includes(mergedAlive.begin(), mergedAlive.end(), newerAlive.begin(), newerAlive.end()));
    EXPECT_EQ(mergedAlive.size(), newerAlive.size() + kept.size());
    if (!c.tuio2) {
        EXPECT_EQ(osctest::fseq(*bundle), osctest::fseq(*newer));
        EXPECT_EQ(osctest::commands(*bundle).back(), "fseq");
    } else {
        EXPECT_EQ(bundle->messages.front().args.at(0).i, newer->messages.front().args.at(0).i);
        EXPECT_EQ(bundle->messages.back().address, "/tuio2/alv");
    }
}

const Step addTwo = [](CursorTable& t) {
    t.add(0, 1, 0.1, 0.1);
    t.add(0, 2, 0.2, 0.2);
};
const Step moveBoth = [](CursorTable& t) {
    t.move(0, 1, 0.15, 0.1);
    t.move(0, 2, 0.25, 0.2);
};
const Step moveSecond = [](CursorTable& t) { t.move(0, 2, 0.3, 0.2); };
const Step tap = [](CursorTable& t) {
    t.add(0, 7, 0.7, 0.7);
    t.remove(0, 7);
};
const Step addThird = [](CursorTable& t) { t.add(0, 3, 0.4, 0.4); };
const Step moveThird = [](CursorTable& t) { t.move(0, 3, 0.45, 0.4); };
const Step liftSecond = [](CursorTable& t) { t.remove(0, 2); };

std::vector<MergeCase> cases()
{
    std::vector<MergeCase> result;
    for (const auto& format : {std::make_pair(false, ""), std::make_pair(false, "korvo@10.0.0.1"),
                               std::make_pair(true, "korvo@10.0.0.1")}) {
        const bool tuio2 = format.first;
        const char* source = format.second;
        result.push_back({"moves", addTwo, {moveBoth, moveSecond, nothing}, tuio2, source, 2, 0});
        // The tap's only set is in the older frame, its removal in the newer: it stays listed once more.
        result.push_back({"tap", addTwo, {tap, moveSecond, nothing}, tuio2, source, 3, 1});
        result.push_back({"add_then_move", addTwo, {addThird, moveThird, nothing}, tuio2, source, 3, 0});
        result.push_back({"move_then_lift", addTwo, {moveBoth, liftSecond, nothing}, tuio2, source, 2, 1});
    }
    return result;
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameMergeTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<MergeCase>& info) {
                             const MergeCase& c = info.param;
                             return std::string(c.name) + (c.tuio2 ? "_tuio2" : *c.source ? "_source" : "");
                         });

// A tap kept listed by a merge stays listed through the merges of the frames that repeat the alive list,
// only while one of them is still to come: the last one merged in, its client removes it with the next.
TEST(FrameMerge, AKeptTapLeavesWithTheFramesThatFollowIt)
{
    const MergeCase c{"repeats", addTwo, {}, false, "", 0, 0};
    Frames frames(c);
    std::vector<Bytes> sent{frames.next(c.setup), frames.next(tap)};
    for (int i = 0; i <= CursorTable::aliveRepeats; ++i) {
        sent.push_back(frames.next(nothing)); // the removal, then the repeats
    }
    FrameMerger merger;
    FrameMerger::KeptList kept;
    Bytes queued = sent[1];
    std::vector<std::size_t> keptSizes;
    for (std::size_t i = 2; i < sent.size(); ++i) {
        FrameMerger::KeptList before = kept;
        ASSERT_TRUE(merger.merge(reinterpret_cast<const char*>(queued.data()), queued.size(), before,
                                 reinterpret_cast<const char*>(sent[i].data()), sent[i].size(), kept));
        queued.assign(merger.merged().begin(), merger.merged().end());
        keptSizes.push_back(kept.size());
    }
    // Kept through the removal and the first repeats; the frame that merges the last repeat drops it.
    EXPECT_EQ(keptSizes, (std::vector<std::size_t>{1, 1, 1, 0}));
    tuiotest::Client client;
    client.feed(*osctest::decodeBundle(sent[0]));
    client.feed(*osctest::decodeBundle(queued));
    EXPECT_EQ(client.cursors().size(), 2u) << client.describe();
}

TEST(FrameMerge, LeavesWhatIsNotOneCursorFrameOfOneProtocol)
{
    const MergeCase tuio11{"1.1", addTwo, {}, false, "", 0, 0};
    const MergeCase tuio2{"2.0", addTwo, {}, true, "korvo", 0, 0};
    Frames a(tuio11);
    Frames b(tuio2);
    const Bytes frame11 = a.next(addTwo);
    const Bytes frame2 = b.next(addTwo);
    const std::string text = "not a bundle";
    Bytes truncated = frame11;
    truncated.resize(truncated.size() - 8);
    FrameMerger merger;
    FrameMerger::KeptList kept;
    const auto merges = [&](const Bytes& older, const Bytes& newer) {
        return merger.merge(reinterpret_cast<const char*>(older.data()), older.size(), {},
                            reinterpret_cast<const char*>(newer.data()), newer.size(), kept);
    };
    EXPECT_TRUE(merges(frame11, frame11));
    EXPECT_FALSE(merges(frame11, frame2));
    EXPECT_FALSE(merges(frame2, frame11));
    EXPECT_FALSE(merges(frame11, Bytes(text.begin(), text.end())));
    EXPECT_FALSE(merges(truncated, frame11));
    EXPECT_FALSE(merges(frame11, truncated));
    // An announcement (fseq -1) stays a bundle of its own.
    Collect announcement;
    FrameEncoder encoder(false, 65536);
    encoder.encodeEmptyCursorBundle(-1, announcement);
    ASSERT_EQ(announcement.bundles.size(), 1u);
    EXPECT_FALSE(merges(announcement.bundles.front(), frame11));
    EXPECT_FALSE(merges(frame11, announcement.bundles.front()));
}

} // namespace
