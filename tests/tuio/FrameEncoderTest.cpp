// The frame encoder on its own: exact bytes of each protocol against an encoding written out here, and the
// split of a frame that outgrows the datagram limit of its address family.
#include "TUIONumbering.h"
#include "tuio/CursorTable.h"
#include "tuio/FrameEncoder.h"

#include "OscTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

using osctest::Bytes;

namespace {

// Checks FrameEncoder against a second OSC encoding built here by hand, so an error in the encoder
// can't hide behind the same error in the expectation. The small builders stack up: numbers and
// strings go into a message, messages into a bundle, and the result is compared byte for byte with
// what the encoder hands to a Collect sink. Both sides stamp the same constant time tag, without
// which no two runs would give equal bytes. The split tests go the other way: they decode each
// bundle and count what it carries, since they fix the rules of a split and not where it falls.
constexpr std::uint64_t timeTag = 0x0123456789abcdefULL;

// Handed to the encoder in place of a clock, so its time tags equal the ones message() and
// bundle() write.
std::uint64_t fixedTimeTag()
{
    return timeTag;
}

struct Bundle
{
    Bytes bytes;
    bool last;
};

// Copies the bytes during the call, so the checks can run after later encodes, and keeps the last
// flag that marks the end of a frame.
struct Collect final : BundleSink
{
    void bundle(const char* data, std::size_t size, bool last) override
    {
        bundles.push_back({Bytes(reinterpret_cast<const std::uint8_t*>(data),
                                 reinterpret_cast<const std::uint8_t*>(data) + size),
                           last});
    }
    std::vector<Bundle> bundles;
};

// OSC 1.0 pieces, written out independently of the encoder.
void put32(Bytes& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}
void putString(Bytes& out, const std::string& text)
{
    out.insert(out.end(), text.begin(), text.end());
    // At least one zero is written even when the text already fills whole words: "fseq" takes 8
    // bytes, "set" takes 4. The padding counts from the start of out, so out must be a multiple of
    // 4 long beforehand.
    do {
        out.push_back(0);
    } while (out.size() % 4 != 0);
}
void putFloat(Bytes& out, float value)
{
    // Copies the bit pattern, not the value, so that put32 can fix the byte order: 0.5 goes out as
    // 3f 00 00 00.
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    put32(out, bits);
}

// One message: its length, then address, type tags and arguments ('i', 'f', 's', 't').
struct Arg
{
    char type;
    // A double holds every 32-bit integer exactly, so one field serves both 'i' and 'f'.
    double number;
    std::string text;
};
// The body is built first because its size has to precede it; that size leaves out the four length
// bytes themselves.
Bytes message(const std::string& address, const std::vector<Arg>& args)
{
    Bytes body;
    putString(body, address);
    std::string tags = ",";
    for (const Arg& arg : args) {
        tags += arg.type;
    }
    putString(body, tags);
    for (const Arg& arg : args) {
        switch (arg.type) {
        case 'i':
            // Goes through the signed type because converting a negative double straight to
            // unsigned is undefined. The -1 of an announcement becomes ff ff ff ff.
            put32(body, static_cast<std::uint32_t>(static_cast<std::int32_t>(arg.number)));
            break;
        case 'f':
            putFloat(body, static_cast<float>(arg.number));
            break;
        case 't':
            // Takes the file's constant and ignores the argument's number, which is why frm() can
            // pass 0.
            put32(body, static_cast<std::uint32_t>(timeTag >> 32));
            put32(body, static_cast<std::uint32_t>(timeTag));
            break;
        default:
            putString(body, arg.text);
        }
    }
    Bytes out;
    put32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
// The header is 16 bytes, 8 for the padded name and 8 for the time tag. The messages already start
// with their lengths, so they are simply appended.
Bytes bundle(const std::vector<Bytes>& messages)
{
    Bytes out;
    putString(out, "#bundle");
    put32(out, static_cast<std::uint32_t>(timeTag >> 32));
    put32(out, static_cast<std::uint32_t>(timeTag));
    for (const Bytes& m : messages) {
        out.insert(out.end(), m.begin(), m.end());
    }
    return out;
}
Arg i(double v)
{
    return {'i', v, {}};
}
Arg f(double v)
{
    return {'f', v, {}};
}
Arg s(const std::string& v)
{
    return {'s', 0, v};
}

Bytes cur(const std::vector<Arg>& args)
{
    return message("/tuio/2Dcur", args);
}
// The three motion values are zero because the cursors compared here are added and never moved.
Bytes set11(int id, double x, double y)
{
    return cur({s("set"), i(id), f(x), f(y), f(0), f(0), f(0)});
}
// Fourteen arguments, three integers and eleven floats, of which only the position is nonzero for
// a resting cursor.
Bytes ptr(int id, int contact, double x, double y)
{
    return message("/tuio2/ptr", {i(id), i(0), i(contact), f(x), f(y), f(0), f(0), f(0), f(0), f(0), f(0),
                                  f(0), f(0), f(0)});
}
Bytes frm(int frame, const std::string& source)
{
    return message("/tuio2/frm", {i(frame), {'t', 0, {}}, i(0), s(source)});
}

// Two cursors (sessions 1 and 2, contacts 4 and 9) added, one frame numbered 7.
struct BytesCase
{
    const char* name;
    bool tuio2;
    std::string source;
    bool wholeState;
    Bytes expected;
};

void PrintTo(const BytesCase& c, std::ostream* os)
{
    *os << c.name;
}

class FrameBytesTest : public ::testing::TestWithParam<BytesCase>
{
};

TEST_P(FrameBytesTest, EqualTheOscEncodingWrittenOut)
{
    const BytesCase& c = GetParam();
    TUIONumbering numbering;
    CursorTable table(numbering, 0);
    FrameEncoder encoder(false, 65536, fixedTimeTag);
    encoder.setFormat(c.tuio2, c.source);
    table.add(0, 4, 0.5, 0.25);
    table.add(0, 9, 0.125, 1.0);
    Collect sink;
    const CursorTable::Frame frame = table.prepareFrame(10);
    ASSERT_TRUE(frame.due);
    if (c.wholeState) {
        // Finishing first means the whole state is asked for when the cursors have already been
        // through a frame; both sets are still expected.
        table.finishFrame(10, frame);
        encoder.encodeWholeState(table, 7, sink);
    } else {
        // Encoded before any finishFrame, while the marks set by prepareFrame still stand.
        encoder.encodeFrame(table, 7, sink);
    }
    ASSERT_EQ(sink.bundles.size(), 1u);
    EXPECT_EQ(sink.bundles[0].bytes, c.expected);
    EXPECT_TRUE(sink.bundles[0].last);
}

const Bytes alive11 = cur({s("alive"), i(1), i(2)});
const Bytes sets11[] = {set11(1, 0.5, 0.25), set11(2, 0.125, 1.0)};
const Bytes fseq7 = cur({s("fseq"), i(7)});
const Bytes ptrs[] = {ptr(1, 4, 0.5, 0.25), ptr(2, 9, 0.125, 1.0)};
const Bytes alv = message("/tuio2/alv", {i(1), i(2)});

// The whole-state row of TUIO 1.1 expects the same bytes as the plain frame. A source adds a
// leading message in TUIO 1.1, but in TUIO 2.0 it only fills the last argument of the frame
// message.
INSTANTIATE_TEST_SUITE_P(
    Protocols, FrameBytesTest,
    ::testing::Values(
        BytesCase{"tuio11_templates", false, "", false, bundle({alive11, sets11[0], sets11[1], fseq7})},
        BytesCase{"tuio11_whole_state", false, "", true, bundle({alive11, sets11[0], sets11[1], fseq7})},
        BytesCase{"tuio11_source", false, "korvo@127.0.0.1", false,
                  bundle({cur({s("source"), s("korvo@127.0.0.1")}), alive11, sets11[0], sets11[1], fseq7})},
        BytesCase{"tuio2", true, "", false, bundle({frm(7, ""), ptrs[0], ptrs[1], alv})},
        BytesCase{"tuio2_source", true, "korvo:2@::1", true,
                  bundle({frm(7, "korvo:2@::1"), ptrs[0], ptrs[1], alv})}),
    [](const ::testing::TestParamInfo<BytesCase>& info) { return info.param.name; });

TEST(FrameEncoderBytes, EmptyAndObjectBundles)
{
    FrameEncoder encoder(false, 65536, fixedTimeTag);
    Collect sink;
    encoder.encodeEmptyCursorBundle(-1, sink);
    encoder.encodeObjectBundle(12, sink);
    encoder.setFormat(false, "k@10.0.0.1");
    encoder.encodeEmptyCursorBundle(-1, sink);
    encoder.setFormat(true, "k@10.0.0.1");
    encoder.encodeEmptyCursorBundle(31, sink);
    encoder.encodeObjectBundle(32, sink); // TUIO 2.0 has no object profile
    const Bytes obj =
        bundle({message("/tuio/2Dobj", {s("alive")}), message("/tuio/2Dobj", {s("fseq"), i(12)})});
    const std::vector<Bytes> expected = {
        bundle({cur({s("alive")}), cur({s("fseq"), i(-1)})}), obj,
        bundle({cur({s("source"), s("k@10.0.0.1")}), cur({s("alive")}), cur({s("fseq"), i(-1)})}),
        bundle({frm(31, "k@10.0.0.1"), message("/tuio2/alv", {})})};
    // Five encodes give four bundles, as the object call under TUIO 2.0 must add none. Stopping
    // here on a mismatch also keeps the indexing below in range.
    ASSERT_EQ(sink.bundles.size(), expected.size());
    for (std::size_t n = 0; n < expected.size(); ++n) {
        EXPECT_EQ(sink.bundles[n].bytes, expected[n]) << "bundle " << n;
    }
}

TEST(FrameEncoderLimits, TheBufferIsClampedToTheFamilysLargestDatagram)
{
    const struct
    {
        bool ipv6;
        int requested;
        std::size_t capacity;
    } rows[] = {{false, 100, 576}, {false, 65536, 65507}, {true, 65536, 65527}, {true, 1000, 1000}};
    // The upper limits are 65535 less the headers: 20 for IPv4 and 8 for UDP give 65507, while
    // IPv6 leaves out its own header and gives 65527. A request of 100 is raised to 576, and 1000
    // passes unchanged.
    for (const auto& row : rows) {
        EXPECT_EQ(FrameEncoder(row.ipv6, row.requested).capacity(), row.capacity)
            << (row.ipv6 ? "IPv6 " : "IPv4 ") << row.requested;
    }
}

struct SplitCase
{
    const char* name;
    bool ipv6;
    int buffer;
    int cursors;
    bool tuio2;
    bool wholeState;
};

void PrintTo(const SplitCase& c, std::ostream* os)
{
    *os << c.name;
}

class FrameSplitTest : public ::testing::TestWithParam<SplitCase>
{
};

// Every bundle within the limit, each whole with the full alive list and the frame's number, every cursor's
// set in exactly one of them, and only the last marked as the end.
TEST_P(FrameSplitTest, EveryBundleFitsAndCarriesTheFrame)
{
    const SplitCase& c = GetParam();
    TUIONumbering numbering;
    CursorTable table(numbering, 0);
    FrameEncoder encoder(c.ipv6, c.buffer, fixedTimeTag);
    encoder.setFormat(c.tuio2, "");
    for (int n = 0; n < c.cursors; ++n) {
        // Spreads the cursors over devices so that every key is distinct: number 1199 is contact
        // 175 of device 4.
        table.add(static_cast<unsigned char>(n / 256), n % 256, 0.5, 0.5);
    }
    Collect sink;
    const CursorTable::Frame frame = table.prepareFrame(10);
    if (c.wholeState) {
        table.finishFrame(10, frame);
        encoder.encodeWholeState(table, 42, sink);
    } else {
        encoder.encodeFrame(table, 42, sink);
    }
    ASSERT_GT(sink.bundles.size(), 1u) << "the case must need a split";
    std::map<std::int32_t, int> setsPerSession;
    for (std::size_t n = 0; n < sink.bundles.size(); ++n) {
        const Bundle& b = sink.bundles[n];
        EXPECT_LE(b.bytes.size(), encoder.capacity());
        EXPECT_EQ(b.last, n + 1 == sink.bundles.size());
        std::string error;
        const auto decoded = osctest::decodeBundle(b.bytes, &error);
        ASSERT_TRUE(decoded) << error;
        // Stays 0 if a bundle has no alive list, so a missing list fails the check below too.
        std::size_t alive = 0;
        for (const osctest::OscMessage& m : decoded->messages) {
            // Only TUIO 1.1 messages start with a string command; for the rest this is empty and
            // the address decides.
            const std::string command = m.args.empty() || m.args[0].type != 's' ? "" : m.args[0].s;
            if (m.address == "/tuio2/ptr") {
                ++setsPerSession[m.args[0].i];
            } else if (m.address == "/tuio2/frm") {
                EXPECT_EQ(m.args[0].i, 42);
            } else if (m.address == "/tuio2/alv") {
                alive = m.args.size();
            } else if (command == "set") {
                ++setsPerSession[m.args[1].i];
            } else if (command == "fseq") {
                EXPECT_EQ(m.args[1].i, 42);
            } else if (command == "alive") {
                alive = m.args.size() - 1;
            }
        }
        EXPECT_EQ(alive, static_cast<std::size_t>(c.cursors)) << "bundle " << n;
    }
    // The size catches cursors left out of all bundles, the loop those sent twice; together they
    // prove exactly one set each.
    ASSERT_EQ(setsPerSession.size(), static_cast<std::size_t>(c.cursors));
    for (const auto& [session, count] : setsPerSession) {
        EXPECT_EQ(count, 1) << "session " << session;
    }
}

// The counts are chosen to overflow. A TUIO 1.1 set takes 56 bytes with its length, so 1200 need
// 67200; a TUIO 2.0 pointer takes 88, so 800 need 70400. Both exceed 65527. At 576 bytes, the
// header, the alive list of 20 and the frame number take 176, leaving room for 7 sets in a bundle.
INSTANTIATE_TEST_SUITE_P(Limits, FrameSplitTest,
                         ::testing::Values(SplitCase{"small_buffer_tuio11", false, 576, 20, false, false},
                                           SplitCase{"small_buffer_tuio2", false, 576, 20, true, false},
                                           SplitCase{"small_buffer_whole_state", false, 576, 20, false, true},
                                           SplitCase{"ipv4_limit_tuio11", false, 65536, 1200, false, false},
                                           SplitCase{"ipv6_limit_tuio11", true, 65536, 1200, false, false},
                                           SplitCase{"ipv4_limit_tuio2", false, 65536, 800, true, false},
                                           SplitCase{"ipv6_limit_tuio2_whole_state", true, 65536, 800, true,
                                                     true}),
                         [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

} // namespace
