// TUIO 2.0 on the wire, and source names in both versions: datagrams decoded by the tests' own decoder.
#include "TUIONumbering.h"
#include "TUIOServer.h"

#include "OscTestSupport.h"
#include "Tuio2TestClient.h"
#include "StepClock.h"

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <iterator>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

using osctest::Bytes;

namespace {

constexpr int quietMs = 30;

Bytes text(const char* literal, std::size_t size)
{
    return Bytes(reinterpret_cast<const std::uint8_t*>(literal),
                 reinterpret_cast<const std::uint8_t*>(literal) + size);
}
#define RAW(literal) text(literal, sizeof(literal) - 1)

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

Bytes be32(std::uint32_t value)
{
    return Bytes{std::uint8_t(value >> 24), std::uint8_t(value >> 16), std::uint8_t(value >> 8),
                 std::uint8_t(value)};
}

// The bundle's time tag (offset 8) and the frame message's copy of it (offset 44) zeroed, after checking that
// the two are the same.
Bytes withoutTimeTags(Bytes bytes)
{
    EXPECT_GE(bytes.size(), 52u);
    if (bytes.size() < 52) {
        return bytes;
    }
    EXPECT_EQ(osctest::readUint64(bytes, 8), osctest::readUint64(bytes, 44));
    for (std::size_t i = 0; i < 8; ++i) {
        bytes[8 + i] = 0;
        bytes[44 + i] = 0;
    }
    return bytes;
}

const Bytes head = RAW("#bundle\0\0\0\0\0\0\0\0\0");

// /tuio2/frm: frame id, time tag (zeroed), dimension 0, and the source named without a name set.
Bytes frm(std::uint32_t frame)
{
    return join({RAW("\0\0\0\x3c/tuio2/frm\0\0,itis\0\0\0"), be32(frame), Bytes(8, 0), be32(0),
                 RAW("korvo-tuio:0@0x7F000001\0")});
}

// /tuio2/ptr: session, type/user 0, component, x, y, angle, shear, radius, pressure, x speed, y speed,
// pressure speed, motion acceleration, pressure acceleration (floats by their bits).
Bytes ptr(std::uint32_t session, std::uint32_t component, std::uint32_t x, std::uint32_t y,
          std::uint32_t xSpeed, std::uint32_t ySpeed, std::uint32_t accel)
{
    Bytes message =
        join({RAW("\0\0\0\x54/tuio2/ptr\0\0,iiifffffffffff\0"), be32(session), be32(0), be32(component)});
    for (std::uint32_t bits : std::array<std::uint32_t, 11>{x, y, 0, 0, 0, 0, xSpeed, ySpeed, 0, accel, 0}) {
        message = join({message, be32(bits)});
    }
    return message;
}

const Bytes alvNone = RAW("\0\0\0\x10/tuio2/alv\0\0,\0\0\0");
const Bytes alv21 = RAW("\0\0\0\x18/tuio2/alv\0\0,ii\0\0\0\0\x02\0\0\0\x01");

constexpr std::uint32_t f0_125 = 0x3e000000u, f0_25 = 0x3e800000u, f0_5 = 0x3f000000u, f0_75 = 0x3f400000u,
                        fMinus0_5 = 0xbf000000u, f1 = 0x3f800000u;

class WireFormatTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(receiver.isOpen()); }

    void start(bool tuio2, const std::string& source)
    {
        server =
            std::make_unique<TUIOServer>(resolveHost("127.0.0.1"), receiver.port(), false, numbering, &clock);
        ASSERT_TRUE(server->isInitialized());
        server->setWireFormat(tuio2, source);
        server->announce();
    }

    std::vector<Bytes> received() { return receiver.drain(quietMs); }

    StepClock clock;
    TUIONumbering numbering;
    osctest::UdpReceiver receiver;
    std::unique_ptr<TUIOServer> server;
};

struct Step
{
    const char* name;
    void (*action)(std::unique_ptr<TUIOServer>&, StepClock&);
    std::vector<Bytes> datagrams; // with their time tags zeroed
};

// Every TUIO 2.0 bundle of one run: frame ids and session ids count from 1; there is no object profile.
TEST_F(WireFormatTest, Tuio2BundlesHaveTheExactBytes)
{
    start(true, "");
    const std::vector<Step> steps = {
        {"announcement: a frame of its own with an empty alive list",
         [](std::unique_ptr<TUIOServer>&, StepClock&) {},
         {join({head, frm(1), alvNone})}},
        {"first frame: a pointer message per added contact in contact order, then the alive list",
         [](std::unique_ptr<TUIOServer>& server, StepClock&) {
             server->addCursor(7, 0.75, 0.125);
             server->addCursor(3, 0.5, 0.25);
             server->sendFrame();
         },
         {join({head, frm(2), ptr(2, 3, f0_5, f0_25, 0, 0, 0), ptr(1, 7, f0_75, f0_125, 0, 0, 0), alv21})}},
        {"a move: speed and acceleration as in TUIO 1.1",
         [](std::unique_ptr<TUIOServer>& server, StepClock& clock) {
             clock.now += 500;
             server->moveCursor(3, 0.25, 0.25);
             server->sendFrame();
         },
         {join({head, frm(3), ptr(2, 3, f0_25, f0_25, fMinus0_5, 0, f1), alv21})}},
        {"keep-alive: the moved pointer again, at rest without motion; not the one unchanged since its add, "
         "which clients would take for a new add; no object bundle",
         [](std::unique_ptr<TUIOServer>& server, StepClock& clock) {
             clock.now += 1001;
             server->sendFrame();
         },
         {join({head, frm(4), ptr(2, 3, f0_25, f0_25, 0, 0, 0), alv21})}},
        {"goodbye: a new frame with an empty alive list",
         [](std::unique_ptr<TUIOServer>& server, StepClock&) { server.reset(); },
         {join({head, frm(5), alvNone})}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.action(server, clock);
        std::vector<Bytes> datagrams = received();
        for (Bytes& datagram : datagrams) {
            datagram = withoutTimeTags(datagram);
        }
        EXPECT_EQ(datagrams, step.datagrams);
    }
}

// TUIO 2.0 always names a source, NAME:INSTANCE@0xADDRESS; TUIO 1.1 only a name that is set, NAME@ADDRESS.
TEST(SourceString, FollowsEachVersionsForm)
{
    struct Case
    {
        bool tuio2;
        std::string name;
        int instance;
        std::string address;
        std::string expected;
    };
    for (const Case& c : {
             Case{true, "", -1, "127.0.0.1", "korvo-tuio:0@0x7F000001"},
             Case{true, "table", 2, "10.1.2.254", "table:2@0x0A0102FE"},
             Case{true, "t", -1, "::1", "t:0@0x00000000000000000000000000000001"},
             Case{true, "", 1, "", "korvo-tuio:1"},
             Case{false, "", 1, "127.0.0.1", ""},
             Case{false, "table", -1, "127.0.0.1", "table@127.0.0.1"},
             Case{false, "table", 1, "", "table:1"},
         }) {
        EXPECT_EQ(TUIOServer::sourceString(c.tuio2, c.name, c.instance, c.address), c.expected)
            << c.name << " " << c.instance << " " << c.address;
    }
}

// A source name goes out first in every TUIO 1.1 cursor bundle, in the frame message of 2.0, with the address
// it is sent from.
TEST_F(WireFormatTest, SourceNamesCarryTheSendingAddress)
{
    struct Case
    {
        bool tuio2;
        std::vector<std::string> commands; // 1.1: the cursor bundle's commands; 2.0: the message addresses
    };
    for (const Case& c : {Case{false, {"source", "alive", "set", "fseq"}},
                          Case{true, {"/tuio2/frm", "/tuio2/ptr", "/tuio2/alv"}}}) {
        SCOPED_TRACE(c.tuio2 ? "TUIO 2.0" : "TUIO 1.1");
        start(c.tuio2, "table-1");
        const std::vector<Bytes> announcement = received();
        ASSERT_FALSE(announcement.empty());
        server->addCursor(1, 0.5, 0.5);
        server->sendFrame();
        const std::vector<Bytes> datagrams = received();
        ASSERT_EQ(datagrams.size(), 1u);
        for (const Bytes& datagram : {announcement.front(), datagrams.front()}) {
            const auto bundle = osctest::decodeBundle(datagram);
            ASSERT_TRUE(bundle);
            const osctest::OscMessage& first = bundle->messages.front();
            if (c.tuio2) {
                ASSERT_EQ(first.address, "/tuio2/frm");
                EXPECT_EQ(first.args.at(3).s, "table-1:0@0x7F000001");
            } else {
                EXPECT_EQ(first.address, osctest::cursorProfile);
                ASSERT_EQ(first.types, "ss");
                EXPECT_EQ(first.args[0].s, "source");
                EXPECT_EQ(first.args[1].s, "table-1@127.0.0.1");
            }
        }
        const auto bundle = osctest::decodeBundle(datagrams.front());
        ASSERT_TRUE(bundle);
        std::vector<std::string> seen;
        for (const osctest::OscMessage& message : bundle->messages) {
            seen.push_back(c.tuio2 ? message.address : message.args.at(0).s);
        }
        EXPECT_EQ(seen, c.commands);
        server.reset();
        received();
    }
}

// Ten seconds of two resting fingers, one that never moved and one that moved once, with the once-a-second
// keep-alives: the client adds each once, and the moved one is still repeated.
TEST_F(WireFormatTest, Tuio2ClientsSeeOneAddPerRestingFinger)
{
    start(true, "");
    received();
    tuiotest::Tuio2Client client;
    const auto frameAt = [&](double ms) {
        clock.now = ms;
        server->sendFrame();
        for (const Bytes& bytes : received()) {
            const auto bundle = osctest::decodeBundle(bytes);
            ASSERT_TRUE(bundle);
            client.feed(*bundle);
        }
    };
    const double t0 = clock.now;
    server->addCursor(1, 0.25, 0.25);
    server->addCursor(2, 0.5, 0.5);
    frameAt(t0);
    server->moveCursor(2, 0.55, 0.5);
    frameAt(t0 + 16);
    int repeatsOfTheMovedOne = 0;
    for (double ms = 32; ms <= 10000; ms += 50) {
        clock.now = t0 + ms;
        server->sendFrame();
        // Loopback datagrams are queued by the time the send returns.
        for (const Bytes& bytes : receiver.drain(0)) {
            const auto bundle = osctest::decodeBundle(bytes);
            ASSERT_TRUE(bundle);
            for (const osctest::OscMessage& message : bundle->messages) {
                repeatsOfTheMovedOne += message.address == "/tuio2/ptr" && message.args.at(0).i == 2 ? 1 : 0;
            }
            client.feed(*bundle);
        }
    }
    EXPECT_EQ(client.adds, (std::map<std::int32_t, int>{{1, 1}, {2, 1}}));
    EXPECT_EQ(client.removes, 0);
    // Its stop, then about one keep-alive a second.
    EXPECT_GE(repeatsOfTheMovedOne, 9);
}

} // namespace
