// The TUIO cursor server as a client sees it: datagrams received on a loopback socket and decoded by the
// tests' own OSC decoder.
#include "TUIONumbering.h"
#include "TestServer.h"
#include "TUIOServer.h"

#include "OscTestSupport.h"
#include "StepClock.h"
#include "StderrCapture.h"
#include "TuioTestClient.h"

#include <gtest/gtest.h>
#include <oscpack/osc/OscOutboundPacketStream.h>

#include <sys/socket.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using osctest::Bytes;
using osctest::OscBundle;

namespace {

constexpr int quietMs = 30;
constexpr int fullBuffer = 65536;

Bytes bytesOf(const char* text, std::size_t size)
{
    return Bytes(reinterpret_cast<const std::uint8_t*>(text),
                 reinterpret_cast<const std::uint8_t*>(text) + size);
}
#define BYTES(literal) bytesOf(literal, sizeof(literal) - 1)

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The datagram with its 8 time-tag bytes (offset 8) zeroed, for comparison with literal bytes.
Bytes withoutTimeTag(Bytes bytes)
{
    for (std::size_t i = 8; i < 16 && i < bytes.size(); ++i) {
        bytes[i] = 0;
    }
    return bytes;
}

const Bytes bundleHead = BYTES("#bundle\0"
                               "\0\0\0\0\0\0\0\0");

Bytes emptyAnnouncement(const char* profileWithNul)
{
    const Bytes profile = bytesOf(profileWithNul, 12);
    return concat({bundleHead, BYTES("\0\0\0\x18"), profile, BYTES(",s\0\0alive\0\0\0"), BYTES("\0\0\0\x1c"),
                   profile, BYTES(",si\0fseq\0\0\0\0\xff\xff\xff\xff")});
}

std::size_t aliveSize(std::size_t n)
{
    return 4 + 12 + 4 * ((n + 3 + 3) / 4) + 8 + 4 * n;
}

// Set in a run of this binary that runSelf started: the test body runs there, in the changed surroundings.
bool innerRun()
{
    return qEnvironmentVariableIsSet("KORVO_TEST_INNER_RUN");
}

// Runs one test of this binary again under wrapper (a program and its arguments that run the rest of the
// command line in other surroundings: a network or a user of its own). The exit code, or -1 when it did not
// run to its end or did not pass the test there; output gets what it wrote.
int runSelf(const QStringList& wrapper, const QString& test, QString* output)
{
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KORVO_TEST_INNER_RUN"), QStringLiteral("1"));
    run.setProcessEnvironment(env);
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start(wrapper.first(),
              wrapper.mid(1) + QStringList{QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget(),
                                           QStringLiteral("--gtest_filter=") + test});
    const bool finished = run.waitForFinished(60000);
    *output = QString::fromLocal8Bit(run.readAll());
    if (!finished) {
        run.kill();
        run.waitForFinished(5000);
        return -1;
    }
    if (run.exitStatus() != QProcess::NormalExit) {
        return -1;
    }
    // A run that found no such test, or skipped it, did not show anything.
    return run.exitCode() == 0 && !output->contains(QStringLiteral("[  PASSED  ] 1 test.")) ? -1
                                                                                            : run.exitCode();
}

// True when program runs with args and ends with 0.
bool runs(const QString& program, const QStringList& args)
{
    QProcess run;
    run.start(program, args);
    if (!run.waitForFinished(30000)) {
        run.kill();
        run.waitForFinished(5000);
        return false;
    }
    return run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0;
}

std::string runOrFail(const QString& program, const QStringList& args)
{
    return runs(program, args) ? std::string()
                               : (program + QLatin1Char(' ') + args.join(QLatin1Char(' '))).toStdString();
}

class TUIOServerTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(receiver.isOpen()); }

    // Starts a server at the receiver and checks its two announcement bundles.
    void start(int bufferSize = fullBuffer)
    {
        server = makeTestServer("127.0.0.1", receiver.port(), numbering, &clock, bufferSize);
        ASSERT_TRUE(server->isInitialized());
        const std::vector<OscBundle> announce = received();
        ASSERT_EQ(announce.size(), 2u);
        EXPECT_TRUE(osctest::isProfile(announce[0], osctest::cursorProfile));
        EXPECT_TRUE(osctest::isProfile(announce[1], osctest::objectProfile));
    }

    std::vector<OscBundle> received()
    {
        std::vector<OscBundle> bundles;
        for (const Bytes& bytes : receiver.drain(quietMs)) {
            std::string error;
            std::optional<OscBundle> bundle = osctest::decodeBundle(bytes, &error);
            if (!bundle) {
                ADD_FAILURE() << "undecodable datagram: " << error;
                continue;
            }
            bundles.push_back(*bundle);
        }
        return bundles;
    }

    std::vector<OscBundle> frame()
    {
        server->sendFrame();
        return received();
    }

    // The one cursor bundle of a frame (fails the test when the frame held anything else).
    OscBundle cursorFrame()
    {
        const std::vector<OscBundle> bundles = frame();
        if (bundles.size() != 1 || !osctest::isProfile(bundles[0], osctest::cursorProfile)) {
            ADD_FAILURE() << "expected one cursor bundle, got " << bundles.size() << " bundles";
            return OscBundle{};
        }
        return bundles[0];
    }

    // After the live cursors changed, the next three frames repeat their alive list and nothing else; then
    // an idle server is silent.
    void expectAliveRepeats(const std::vector<std::int32_t>& ids, int left = 3)
    {
        for (int repeat = 0; repeat < left; ++repeat) {
            const OscBundle bundle = cursorFrame();
            EXPECT_EQ(osctest::aliveIds(bundle), ids) << "repeat " << repeat;
            EXPECT_EQ(osctest::commands(bundle), (std::vector<std::string>{"alive", "fseq"}))
                << "repeat " << repeat;
        }
        EXPECT_TRUE(frame().empty());
    }

    StepClock clock;
    // Kept in no file: frame numbers and session ids start at 1 in every test.
    TUIONumbering numbering;
    osctest::UdpReceiver receiver;
    std::unique_ptr<TUIOServer> server;
};

TEST(OscTimeTag, IsTheCurrentUtcTimeSince1900)
{
    const std::uint64_t before = osctest::ntpTimeTagNow();
    const std::uint64_t tag = oscTimeTagNow();
    const std::uint64_t after = osctest::ntpTimeTagNow();
    // The clocks differ in resolution (100 ns against 1 ns), hence the small slack.
    EXPECT_GE(osctest::ntpSecondsBetween(before, tag), -1e-6);
    EXPECT_GE(osctest::ntpSecondsBetween(tag, after), -1e-6);
}

TEST_F(TUIOServerTest, AnnouncementBundlesHaveTheExactBytesAndATimeTagOfNow)
{
    server = makeTestServer("127.0.0.1", receiver.port(), numbering, &clock, fullBuffer);
    ASSERT_TRUE(server->isInitialized());
    const std::optional<Bytes> cursor = receiver.receive(1000);
    const std::optional<Bytes> object = receiver.receive(1000);
    ASSERT_TRUE(cursor && object);
    EXPECT_EQ(withoutTimeTag(*cursor), emptyAnnouncement("/tuio/2Dcur\0"));
    EXPECT_EQ(withoutTimeTag(*object), emptyAnnouncement("/tuio/2Dobj\0"));
    EXPECT_EQ(cursor->size(), 16u + 28 + 32);
    EXPECT_LT(
        std::fabs(osctest::ntpSecondsBetween(osctest::readUint64(*cursor, 8), osctest::ntpTimeTagNow())),
        2.0);

    server.reset();
    const std::vector<Bytes> goodbye = receiver.drain(quietMs);
    ASSERT_EQ(goodbye.size(), 2u);
    EXPECT_EQ(withoutTimeTag(goodbye[0]), emptyAnnouncement("/tuio/2Dcur\0"));
    EXPECT_EQ(withoutTimeTag(goodbye[1]), emptyAnnouncement("/tuio/2Dobj\0"));
}

// Big-endian pieces of a message, for the rows below.
Bytes be32(std::uint32_t value)
{
    return Bytes{std::uint8_t(value >> 24), std::uint8_t(value >> 16), std::uint8_t(value >> 8),
                 std::uint8_t(value)};
}

Bytes cursorSet(std::uint32_t session, std::array<std::uint32_t, 5> floatBits)
{
    Bytes message =
        concat({BYTES("\0\0\0\x34"), BYTES("/tuio/2Dcur\0"), BYTES(",sifffff\0\0\0\0set\0"), be32(session)});
    for (std::uint32_t bits : floatBits) {
        message = concat({message, be32(bits)});
    }
    return message;
}

Bytes fseqMessage(const char* profileWithNul, std::uint32_t frame)
{
    return concat(
        {BYTES("\0\0\0\x1c"), bytesOf(profileWithNul, 12), BYTES(",si\0fseq\0\0\0\0"), be32(frame)});
}

// The bytes of every kind of bundle, in one run of a server: session ids and frame numbers count from 1 (a
// new run goes on above the previous one), and the cursor keep-alive repeats the set message of every live
// cursor.
struct WireStep
{
    const char* name;
    void (*action)(TUIOServer&, StepClock&);
    std::vector<Bytes> datagrams; // without their time tags
};

TEST_F(TUIOServerTest, EveryBundleHasTheExactBytes)
{
    start();
    const Bytes cursorAlive21 = concat({BYTES("\0\0\0\x24"), BYTES("/tuio/2Dcur\0"),
                                        BYTES(",sii\0\0\0\0alive\0\0\0"), BYTES("\0\0\0\x02\0\0\0\x01")});
    const Bytes objectKeepAlive = concat({bundleHead, BYTES("\0\0\0\x18"), BYTES("/tuio/2Dobj\0"),
                                          BYTES(",s\0\0alive\0\0\0"), fseqMessage("/tuio/2Dobj\0", 3)});
    // x 0.25, y 0.25, x speed -0.5, y speed 0, accel (0.5 - 0) / 0.5 s = 1.
    const Bytes movedThree = cursorSet(2, {0x3e800000u, 0x3e800000u, 0xbf000000u, 0, 0x3f800000u});
    const std::vector<WireStep> steps = {
        {"first frame: contact 3 holds session 2, contact 7 session 1, both lists follow the contacts",
         [](TUIOServer& server, StepClock&) {
             server.addCursor(7, 0.75, 0.125);
             server.addCursor(3, 0.5, 0.25);
         },
         {concat({bundleHead, BYTES("\0\0\0\x24"), BYTES("/tuio/2Dcur\0"), BYTES(",sii\0\0\0\0alive\0\0\0"),
                  BYTES("\0\0\0\x02\0\0\0\x01"), BYTES("\0\0\0\x34"), BYTES("/tuio/2Dcur\0"),
                  BYTES(",sifffff\0\0\0\0set\0\0\0\0\x02"), BYTES("\x3f\0\0\0\x3e\x80\0\0"),
                  BYTES("\0\0\0\0\0\0\0\0\0\0\0\0"), BYTES("\0\0\0\x34"), BYTES("/tuio/2Dcur\0"),
                  BYTES(",sifffff\0\0\0\0set\0\0\0\0\x01"), BYTES("\x3f\x40\0\0\x3e\0\0\0"),
                  BYTES("\0\0\0\0\0\0\0\0\0\0\0\0"), BYTES("\0\0\0\x1c"), BYTES("/tuio/2Dcur\0"),
                  BYTES(",si\0fseq\0\0\0\0\0\0\0\x01")})}},
        {"a move: one set message, negative speed in IEEE single precision",
         [](TUIOServer& server, StepClock& clock) {
             clock.now += 500; // the move arrives with this frame
             server.moveCursor(3, 0.25, 0.25);
         },
         {concat({bundleHead, cursorAlive21, movedThree, fseqMessage("/tuio/2Dcur\0", 2)})}},
        {"keep-alives: the set message of every live cursor, resting ones without motion, and the object "
         "bundle",
         [](TUIOServer&, StepClock& clock) { clock.now += 1001; },
         {concat({bundleHead, cursorAlive21, cursorSet(2, {0x3e800000u, 0x3e800000u, 0, 0, 0}),
                  cursorSet(1, {0x3f400000u, 0x3e000000u, 0, 0, 0}), fseqMessage("/tuio/2Dcur\0", 3)}),
          objectKeepAlive}},
    };
    for (const WireStep& step : steps) {
        SCOPED_TRACE(step.name);
        step.action(*server, clock);
        server->sendFrame();
        std::vector<Bytes> datagrams = receiver.drain(quietMs);
        for (Bytes& datagram : datagrams) {
            datagram = withoutTimeTag(datagram);
        }
        EXPECT_EQ(datagrams, step.datagrams);
    }
}

// The bundles written from templates are byte for byte what the OSC library makes of the same content, for
// every padding of the alive message's type tags.
class TemplateBytesTest : public TUIOServerTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(TemplateBytesTest, CursorBundleEqualsTheOscLibrarysEncoding)
{
    start();
    const int n = GetParam();
    for (int contact = 0; contact < n; ++contact) {
        server->addCursor(contact, 0.1 + 0.07 * contact, 0.9 - 0.05 * contact);
    }
    clock.now += 1001; // with no cursor this frame is the keep-alive
    server->sendFrame();
    const std::vector<Bytes> datagrams = receiver.drain(quietMs);
    ASSERT_GE(datagrams.size(), 1u);
    const Bytes& sent = datagrams[0];
    ASSERT_GE(sent.size(), 16u);
    std::uint64_t timeTag = 0;
    for (std::size_t i = 8; i < 16; ++i) {
        timeTag = (timeTag << 8) | sent[i];
    }
    std::vector<char> buffer(fullBuffer);
    osc::OutboundPacketStream expected(buffer.data(), buffer.size());
    expected << osc::BeginBundle(timeTag) << osc::BeginMessage("/tuio/2Dcur") << "alive";
    for (int i = 1; i <= n; ++i) {
        expected << osc::int32(i);
    }
    expected << osc::EndMessage;
    for (int contact = 0; contact < n; ++contact) {
        expected << osc::BeginMessage("/tuio/2Dcur") << "set" << osc::int32(contact + 1)
                 << static_cast<float>(0.1 + 0.07 * contact) << static_cast<float>(0.9 - 0.05 * contact)
                 << 0.0f << 0.0f << 0.0f << osc::EndMessage;
    }
    expected << osc::BeginMessage("/tuio/2Dcur") << "fseq" << osc::int32(1) << osc::EndMessage
             << osc::EndBundle;
    EXPECT_EQ(sent, bytesOf(expected.Data(), expected.Size()));
}

INSTANTIATE_TEST_SUITE_P(IdCounts, TemplateBytesTest, ::testing::Values(0, 1, 2, 3, 4, 5, 9, 256));

// Message sizes as listed for the alive message: 4 + 12 + 4 ceil((n + 3) / 4) + 8 + 4n.
class AliveSizeTest : public TUIOServerTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(AliveSizeTest, MessageSizesFollowTheIdCount)
{
    start();
    const int n = GetParam();
    for (int contact = 0; contact < n; ++contact) {
        server->addCursor(contact, 0.5, 0.5);
    }
    clock.now += 1001; // with no cursor this frame is the keep-alive
    const std::vector<OscBundle> bundles = frame();
    ASSERT_GE(bundles.size(), 1u);
    const OscBundle& cursors = bundles[0];
    ASSERT_EQ(cursors.messages.size(), static_cast<std::size_t>(n) + 2);
    EXPECT_EQ(cursors.messages.front().types, "s" + std::string(static_cast<std::size_t>(n), 'i'));
    EXPECT_EQ(cursors.messages.front().size, aliveSize(static_cast<std::size_t>(n)));
    for (int i = 1; i <= n; ++i) {
        EXPECT_EQ(cursors.messages[static_cast<std::size_t>(i)].types, "sifffff");
        EXPECT_EQ(cursors.messages[static_cast<std::size_t>(i)].size, 56u);
    }
    EXPECT_EQ(cursors.messages.back().types, "si");
    EXPECT_EQ(cursors.messages.back().size, 32u);
}

INSTANTIATE_TEST_SUITE_P(IdCounts, AliveSizeTest, ::testing::Values(0, 1, 2, 4, 5, 8, 9, 33));

TEST_F(TUIOServerTest, SessionIdsCountPerServerAndAliveFollowsContactIds)
{
    start();
    server->addCursor(7, 0.1, 0.1);
    server->addCursor(3, 0.2, 0.2);
    server->addCursor(200, 0.3, 0.3);
    OscBundle bundle = cursorFrame();
    EXPECT_EQ(osctest::aliveIds(bundle), (std::vector<std::int32_t>{2, 1, 3}));
    EXPECT_EQ(osctest::commands(bundle), (std::vector<std::string>{"alive", "set", "set", "set", "fseq"}));

    // Ids are never reused, not even for the same contact number.
    server->removeCursor(3);
    server->addCursor(3, 0.2, 0.2);
    server->removeCursor(200);
    bundle = cursorFrame();
    EXPECT_EQ(osctest::aliveIds(bundle), (std::vector<std::int32_t>{4, 1}));
    const std::vector<osctest::TuioSet> sets = osctest::setMessages(bundle);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].sessionId, 4);

    server->removeCursor(3);
    server->removeCursor(7);
    bundle = cursorFrame();
    EXPECT_EQ(osctest::aliveIds(bundle), std::vector<std::int32_t>{});
    EXPECT_EQ(osctest::commands(bundle), (std::vector<std::string>{"alive", "fseq"}));
}

TEST_F(TUIOServerTest, SetMessagesOnlyForCursorsChangedSinceTheLastFrame)
{
    start();
    for (int contact = 0; contact < 4; ++contact) {
        server->addCursor(contact, 0.1 * contact, 0.5);
    }
    EXPECT_EQ(osctest::setMessages(cursorFrame()).size(), 4u);

    server->moveCursor(2, 0.9, 0.5);
    server->moveCursor(0, 0.8, 0.5);
    const OscBundle bundle = cursorFrame();
    EXPECT_EQ(osctest::aliveIds(bundle), (std::vector<std::int32_t>{1, 2, 3, 4}));
    const std::vector<osctest::TuioSet> sets = osctest::setMessages(bundle);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].sessionId, 1);
    EXPECT_FLOAT_EQ(sets[0].x, 0.8f);
    EXPECT_EQ(sets[1].sessionId, 3);
    EXPECT_FLOAT_EQ(sets[1].x, 0.9f);

    // The frame of the moves was the first after the adds: two more repeat the alive list. Then nothing
    // changed and no keep-alive is due: nothing goes out and the frame number stays.
    expectAliveRepeats({1, 2, 3, 4}, 2);
    server->moveCursor(1, 0.3, 0.3);
    EXPECT_EQ(osctest::fseq(cursorFrame()), 5);
}

// Velocity and acceleration over a sequence of moves with the driver's sample times: each step moves the
// cursor (one or more times), then sends a frame and checks the one set message.
struct MotionStep
{
    std::vector<std::array<double, 3>> moves; // sample time (ms), x, y
    double frameAtMs;
    float x, y, xSpeed, ySpeed, accel;
};

TEST_F(TUIOServerTest, VelocityAndAccelerationSpanTheMovesBetweenSetMessages)
{
    start();
    const double t0 = clock.now;
    server->addCursor(0, 5, 0.5, 0.5, 2000);
    const std::vector<MotionStep> steps = {
        // The first set carries no motion.
        {{}, 10, 0.5f, 0.5f, 0, 0, 0},
        // 0.1 to the right in 100 ms: 1 unit/s, from 0 to 1 unit/s in 0.1 s.
        {{{100, 0.6, 0.5}}, 120, 0.6f, 0.5f, 1, 0, 10},
        // Moved twice before the frame: reported once, from the last reported position over the time
        // from the previous reported sample to the last one (300 ms): 0.4 right and 0.3 up is 0.5 in 0.3 s.
        {{{250, 0.3, 0.1}, {400, 1.0, 0.2}},
         420,
         1.0f,
         0.2f,
         0.4f / 0.3f,
         -0.3f / 0.3f,
         (0.5f / 0.3f - 1) / 0.3f},
        // A sample with the same time as the previous one (a driver fault): the interval is floored as for
        // arrival times, at the time a finger needs for 0.1 at 10 units/s.
        {{{400, 0.9, 0.2}}, 500, 0.9f, 0.2f, -10, 0, (10 - 0.5f / 0.3f) / 0.01f},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const MotionStep& step = steps[i];
        for (const auto& move : step.moves) {
            clock.now = t0 + move[0] + 7; // arrival times play no part
            server->moveCursor(0, 5, move[1], move[2], 2000 + move[0]);
        }
        clock.now = t0 + step.frameAtMs;
        const std::vector<osctest::TuioSet> sets = osctest::setMessages(cursorFrame());
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_FLOAT_EQ(sets[0].x, step.x);
        EXPECT_FLOAT_EQ(sets[0].y, step.y);
        EXPECT_NEAR(sets[0].xSpeed, step.xSpeed, 1e-5 * std::max(1.0f, std::fabs(step.xSpeed)));
        EXPECT_NEAR(sets[0].ySpeed, step.ySpeed, 1e-5 * std::max(1.0f, std::fabs(step.ySpeed)));
        EXPECT_NEAR(sets[0].accel, step.accel, 1e-4 * std::max(1.0f, std::fabs(step.accel)));
    }
}

// Keep-alives and frame numbers over time, with nothing but the steps below touching the server.
struct KeepAliveStep
{
    double atMs;                    // since the server was created
    bool addCursor;                 // add contact 1 (first time) before sending
    std::vector<std::string> kinds; // "cur:<fseq>:<set count>" or "obj:<fseq>" per bundle, in order
};

TEST_F(TUIOServerTest, KeepAlivesFollowTheThousandMillisecondRule)
{
    const double t0 = clock.now;
    start();
    const std::vector<KeepAliveStep> steps = {
        {1000, false, {}},                   // not more than 1000 ms yet
        {1001, false, {"cur:1:0", "obj:1"}}, // both keep-alives, one frame number
        {1500, true, {"cur:2:1"}},           // a change: cursor bundle only
        {1516, false, {"cur:3:0"}},          // the new alive list, three times
        {1532, false, {"cur:4:0"}},
        {1548, false, {"cur:5:0"}},
        {1549, false, {}},
        {2001, false, {}},          // objects 1000 ms ago
        {2002, false, {"obj:6"}},   // object keep-alive alone still counts a frame
        {2548, false, {}},          // cursor 1000 ms ago
        {2549, false, {"cur:7:1"}}, // cursor keep-alive: alive list and the live cursor's set
        {2550, false, {}},
    };
    for (const KeepAliveStep& step : steps) {
        SCOPED_TRACE("at " + std::to_string(step.atMs) + " ms");
        clock.now = t0 + step.atMs;
        if (step.addCursor) {
            server->addCursor(1, 0.5, 0.5);
        }
        std::vector<std::string> kinds;
        for (const OscBundle& bundle : frame()) {
            if (osctest::isProfile(bundle, osctest::cursorProfile)) {
                kinds.push_back("cur:" + std::to_string(osctest::fseq(bundle).value_or(-99)) + ":" +
                                std::to_string(osctest::setMessages(bundle).size()));
            } else if (osctest::isProfile(bundle, osctest::objectProfile)) {
                EXPECT_EQ(osctest::aliveIds(bundle, osctest::objectProfile), std::vector<std::int32_t>{});
                kinds.push_back("obj:" +
                                std::to_string(osctest::fseq(bundle, osctest::objectProfile).value_or(-99)));
            } else {
                kinds.push_back("?");
            }
        }
        EXPECT_EQ(kinds, step.kinds);
    }
}

TEST_F(TUIOServerTest, FrameWhoseSetMessagesDoNotFitIsSplitWithTheSameFrameNumber)
{
    // 576 bytes: bundle head 16 + alive (10 ids) 80 + 8 set messages of 56 + fseq 32 = 576 exactly.
    start(576);
    for (int contact = 0; contact < 10; ++contact) {
        server->addCursor(contact, contact / 10.0, 0.5);
    }
    const std::vector<Bytes> datagrams = [&] {
        server->sendFrame();
        return receiver.drain(quietMs);
    }();
    ASSERT_EQ(datagrams.size(), 2u);
    EXPECT_EQ(datagrams[0].size(), 576u);
    const std::vector<std::int32_t> all = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::vector<std::int32_t> reported;
    for (const Bytes& bytes : datagrams) {
        const std::optional<OscBundle> bundle = osctest::decodeBundle(bytes);
        ASSERT_TRUE(bundle);
        EXPECT_EQ(osctest::aliveIds(*bundle), all);
        EXPECT_EQ(osctest::fseq(*bundle), 1);
        for (const osctest::TuioSet& set : osctest::setMessages(*bundle)) {
            reported.push_back(set.sessionId);
        }
    }
    EXPECT_EQ(osctest::setMessages(*osctest::decodeBundle(datagrams[0])).size(), 8u);
    EXPECT_EQ(reported, all);

    // The next frame numbers on from there.
    server->moveCursor(9, 0.1, 0.1);
    EXPECT_EQ(osctest::fseq(cursorFrame()), 2);
}

TEST_F(TUIOServerTest, CursorTableBeyondTheBufferLosesFramesButNeverThrows)
{
    start(576);
    for (int contact = 0; contact < 300; ++contact) {
        server->addCursor(contact, 0.5, 0.5);
    }
    EXPECT_NO_THROW(server->sendFrame());
    for (int contact = 0; contact < 299; ++contact) {
        server->removeCursor(contact);
    }
    received();
    const OscBundle bundle = cursorFrame();
    EXPECT_EQ(osctest::aliveIds(bundle), std::vector<std::int32_t>{300});
}

// More cursors than one datagram holds: every datagram stays within the family's limit and arrives, and the
// frame reports every cursor under one frame number.
struct FamilyLimit
{
    const char* name;
    bool ipv6;
    std::size_t limit;
};

class DatagramLimitTest : public TUIOServerTest, public ::testing::WithParamInterface<FamilyLimit>
{
};

TEST_P(DatagramLimitTest, ASplitFrameFitsTheFamilysLargestDatagram)
{
    const FamilyLimit& family = GetParam();
    std::unique_ptr<osctest::UdpReceiver> ipv6;
    if (family.ipv6) {
        ipv6 = std::make_unique<osctest::UdpReceiver>(osctest::UdpReceiver::IPv6{});
        if (!ipv6->isOpen()) {
            GTEST_SKIP() << "this host has no IPv6 loopback";
        }
    }
    osctest::UdpReceiver& to = family.ipv6 ? *ipv6 : receiver;
    server = makeTestServer(family.ipv6 ? "::1" : "127.0.0.1", to.port(), numbering, &clock, fullBuffer);
    ASSERT_TRUE(server->isInitialized());
    to.drain(quietMs);
    constexpr int count = 1200;
    for (int contact = 0; contact < count; ++contact) {
        server->addCursor(std::uint8_t(contact / 256), contact % 256, contact / double(count), 0.5);
    }
    server->sendFrame();
    const std::vector<Bytes> datagrams = to.drain(quietMs);
    ASSERT_GE(datagrams.size(), 2u);
    std::set<std::int32_t> reported;
    for (const Bytes& bytes : datagrams) {
        EXPECT_LE(bytes.size(), family.limit);
        const std::optional<OscBundle> bundle = osctest::decodeBundle(bytes);
        ASSERT_TRUE(bundle);
        EXPECT_EQ(osctest::aliveIds(*bundle)->size(), std::size_t(count));
        EXPECT_EQ(osctest::fseq(*bundle), 1);
        for (const osctest::TuioSet& set : osctest::setMessages(*bundle)) {
            reported.insert(set.sessionId);
        }
    }
    EXPECT_EQ(reported.size(), std::size_t(count));
    EXPECT_EQ(server->failedSends(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, DatagramLimitTest,
                         ::testing::Values(FamilyLimit{"ipv4", false, 65507},
                                           FamilyLimit{"ipv6", true, 65527}),
                         [](const ::testing::TestParamInfo<FamilyLimit>& info) { return info.param.name; });

// Destinations that must leave the server uninitialised and silent. Hosts that do not resolve would
// otherwise become 0.0.0.0, which delivers to this host, and ports would be cut to 16 bits: both are aimed
// at the receiver here, so anything that leaks out is caught.
struct BadDestination
{
    const char* name;
    std::string host;
    bool nearReceiver; // port is added to the receiver's port
    int port;
    bool lookupFails; // the line names the host and the resolver's reason instead of the socket
};

class BadDestinationTest : public TUIOServerTest, public ::testing::WithParamInterface<BadDestination>
{
};

TEST_P(BadDestinationTest, ReportsTheSocketFailureAndNeverSends)
{
    const BadDestination& bad = GetParam();
    const int port = bad.nearReceiver ? receiver.port() + bad.port : bad.port;
    StderrCapture capture;
    TUIOServer failed(resolveHost(bad.host.c_str()), port, true, numbering, &clock, fullBuffer);
    const std::string said = capture.finish();
    if (bad.lookupFails) {
        const std::string start =
            "cannot resolve " + (bad.host.empty() ? std::string("\"\"") : bad.host) + ": ";
        EXPECT_EQ(said.rfind(start, 0), 0u) << said;
        EXPECT_GT(said.size(), start.size() + 1) << "no reason given: " << said;
        EXPECT_EQ(said.back(), '\n');
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    } else {
        EXPECT_EQ(said, "Failed to create OSC socket.  TUIOServer is not initialized!\n");
    }
    EXPECT_FALSE(failed.isInitialized());

    failed.addCursor(1, 0.5, 0.5);
    failed.sendFrame();
    clock.now += 5000;
    failed.sendFrame();
    EXPECT_TRUE(receiver.drain(quietMs).empty());
}

std::ostream& operator<<(std::ostream& out, const BadDestination& bad)
{
    return out << bad.name;
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, BadDestinationTest,
    ::testing::Values(BadDestination{"unresolvable", "no-such-host.invalid", true, 0, true},
                      BadDestination{"any_address", "0.0.0.0", true, 0, false},
                      BadDestination{"any_address_ipv6", "::", true, 0, false},
                      BadDestination{"empty_host", "", true, 0, true},
                      BadDestination{"bad_dotted", "256.1.1.1", true, 0, true},
                      BadDestination{"port_0", "127.0.0.1", false, 0, false},
                      BadDestination{"port_minus_1", "127.0.0.1", false, -1, false},
                      BadDestination{"port_70000", "127.0.0.1", false, 70000, false},
                      BadDestination{"port_wraps_to_receiver", "127.0.0.1", true, 65536, false},
                      BadDestination{"negative_port_wraps_to_receiver", "127.0.0.1", true, -65536, false}),
    [](const ::testing::TestParamInfo<BadDestination>& info) { return std::string(info.param.name); });

TEST_F(TUIOServerTest, HostNamesResolveToTheirIPv4Address)
{
    server = makeTestServer("localhost", receiver.port(), numbering, &clock, fullBuffer);
    ASSERT_TRUE(server->isInitialized());
    // A name with an IPv4 address goes there, even where it has an IPv6 one too.
    EXPECT_EQ(received().size(), 2u);
}

// An IPv6 literal is a destination like any other: the announcement and a cursor arrive on ::1.
TEST_F(TUIOServerTest, IPv6DestinationsReceiveFrames)
{
    osctest::UdpReceiver ipv6(osctest::UdpReceiver::IPv6{});
    if (!ipv6.isOpen()) {
        GTEST_SKIP() << "this host has no IPv6 loopback";
    }
    server = makeTestServer("::1", ipv6.port(), numbering, &clock, fullBuffer);
    ASSERT_TRUE(server->isInitialized());
    std::string sender;
    const auto announcement = ipv6.receive(5000, &sender);
    ASSERT_TRUE(announcement.has_value());
    EXPECT_EQ(sender.rfind("[::1]:", 0), 0u) << sender;
    ipv6.drain(quietMs);
    server->addCursor(4, 0.25, 0.75);
    server->sendFrame();
    const auto bundle = ipv6.receiveBundle(5000);
    ASSERT_TRUE(bundle.has_value());
    const auto sets = osctest::setMessages(*bundle);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_FLOAT_EQ(sets[0].x, 0.25f);
    EXPECT_FLOAT_EQ(sets[0].y, 0.75f);
}

TEST_F(TUIOServerTest, DestinationWithNobodyListeningNeverStopsTheServer)
{
    // A port that was free a moment ago: sends draw ICMP port-unreachable answers, which make every other
    // send on the connected socket fail.
    std::uint16_t port = 0;
    {
        osctest::UdpReceiver probe;
        ASSERT_TRUE(probe.isOpen());
        port = probe.port();
    }
    server = makeTestServer("127.0.0.1", port, numbering, &clock, fullBuffer);
    ASSERT_TRUE(server->isInitialized());
    for (int contact = 0; contact < 10; ++contact) {
        server->addCursor(contact, 0.5, 0.5);
    }
    constexpr int frames = 300;
    for (int i = 0; i < frames; ++i) {
        clock.now += 16;
        server->moveCursor(i % 10, (i % 100) / 100.0, 0.5);
        server->sendFrame();
    }

    osctest::UdpReceiver late(port);
    ASSERT_TRUE(late.isOpen()) << "port " << port << " was taken meanwhile";
    // The first send after the refusals may report the pending error and be dropped: send until one arrives.
    std::optional<OscBundle> bundle;
    for (int attempt = 0; attempt < 5 && !bundle; ++attempt) {
        clock.now += 16;
        server->moveCursor(3, 0.25, 0.75);
        server->sendFrame();
        bundle = late.receiveBundle(200);
    }
    ASSERT_TRUE(bundle);
    EXPECT_EQ(osctest::aliveIds(*bundle)->size(), 10u);
    // Refused frames counted like sent ones (300, plus the object keep-alives every 1000 ms that share them).
    EXPECT_GE(osctest::fseq(*bundle).value_or(-1), frames);
}

// The three cursor errors: the exact line, and no change that would send a frame.
struct CursorError
{
    const char* name;
    void (*operation)(TUIOServer&);
    const char* line;
};

class CursorErrorTest : public TUIOServerTest, public ::testing::WithParamInterface<CursorError>
{
};

TEST_P(CursorErrorTest, WritesTheErrorLineAndChangesNothing)
{
    start();
    server->addCursor(42, 0.25, 0.75);
    ASSERT_EQ(osctest::aliveIds(cursorFrame()), std::vector<std::int32_t>{1});

    StderrCapture capture;
    GetParam().operation(*server);
    EXPECT_EQ(capture.finish(), GetParam().line);
    // Only the repeats of the add's alive list go out.
    expectAliveRepeats({1});

    // The live cursor keeps its session id and position.
    server->moveCursor(42, 0.25, 0.75);
    const OscBundle bundle = cursorFrame();
    EXPECT_EQ(osctest::aliveIds(bundle), std::vector<std::int32_t>{1});
    ASSERT_EQ(osctest::setMessages(bundle).size(), 1u);
    EXPECT_EQ(osctest::setMessages(bundle)[0].xSpeed, 0.0f);
}

std::ostream& operator<<(std::ostream& out, const CursorError& error)
{
    return out << error.name;
}

INSTANTIATE_TEST_SUITE_P(
    Operations, CursorErrorTest,
    ::testing::Values(
        CursorError{"add_existing", [](TUIOServer& s) { s.addCursor(42, 0.9, 0.9); },
                    "TUIOServer error: attempting to add cursor that already exists, cursorID = 42\n"},
        CursorError{"move_missing", [](TUIOServer& s) { s.moveCursor(-7, 0.9, 0.9); },
                    "TUIOServer error: attempting to move cursor that does not exist, cursorID = -7\n"},
        CursorError{"remove_missing", [](TUIOServer& s) { s.removeCursor(43); },
                    "TUIOServer error: attempting to remove cursor that does not exist, cursorID = 43\n"}),
    [](const ::testing::TestParamInfo<CursorError>& info) { return std::string(info.param.name); });

} // namespace

namespace {

TEST_F(TUIOServerTest, TapShorterThanAFrameIsSentOnceThenRemoved)
{
    start();
    server->addCursor(4, 0.25, 0.75);
    server->removeCursor(4);
    // The same contact down again before the frame: a second cursor of its own.
    server->addCursor(4, 0.5, 0.5);
    OscBundle bundle = cursorFrame();
    EXPECT_EQ(osctest::aliveIds(bundle), (std::vector<std::int32_t>{1, 2}));
    const std::vector<osctest::TuioSet> sets = osctest::setMessages(bundle);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_FLOAT_EQ(sets[0].x, 0.25f);
    EXPECT_FLOAT_EQ(sets[1].x, 0.5f);
    // The next frame, with nothing else changed, lists the table without the tap.
    EXPECT_EQ(osctest::aliveIds(cursorFrame()), std::vector<std::int32_t>{2});
    expectAliveRepeats({2});

    // A lift right after a move that no frame carried yet: the last position goes out first.
    server->moveCursor(4, 0.75, 0.5);
    server->removeCursor(4);
    bundle = cursorFrame();
    EXPECT_EQ(osctest::aliveIds(bundle), std::vector<std::int32_t>{2});
    ASSERT_EQ(osctest::setMessages(bundle).size(), 1u);
    EXPECT_FLOAT_EQ(osctest::setMessages(bundle)[0].x, 0.75f);
    EXPECT_EQ(osctest::aliveIds(cursorFrame()), std::vector<std::int32_t>{});
}

// A wire that ends ends its cursors as lifts: one bundle per frame, the alive list without them repeated, and
// the server is done only after the last repeat. A cursor no frame showed yet goes out once first.
TEST_F(TUIOServerTest, EndedCursorsGoOutAsLiftsDo)
{
    start();
    server->addCursor(1, 0.25, 0.25);
    server->addCursor(2, 0.5, 0.5);
    EXPECT_EQ(osctest::aliveIds(cursorFrame()), (std::vector<std::int32_t>{1, 2}));
    expectAliveRepeats({1, 2});
    server->addCursor(3, 0.75, 0.75);
    server->endCursors();
    EXPECT_EQ(server->liveCursorCount(), 0);
    EXPECT_TRUE(server->ending());
    const OscBundle first = cursorFrame();
    EXPECT_EQ(osctest::aliveIds(first), std::vector<std::int32_t>{3});
    EXPECT_EQ(osctest::setMessages(first).size(), 1u);
    EXPECT_EQ(osctest::aliveIds(cursorFrame()), std::vector<std::int32_t>{});
    for (int repeat = 0; repeat < CursorTable::aliveRepeats; ++repeat) {
        EXPECT_TRUE(server->ending()) << "repeat " << repeat;
        EXPECT_EQ(osctest::aliveIds(cursorFrame()), std::vector<std::int32_t>{}) << "repeat " << repeat;
    }
    EXPECT_FALSE(server->ending());
    EXPECT_TRUE(frame().empty());
}

TEST_F(TUIOServerTest, CursorsAreKeyedByDisplayAndContact)
{
    start();
    StderrCapture errors;
    server->addCursor(1, 0, 0.1, 0.1);
    server->addCursor(2, 0, 0.9, 0.9);
    EXPECT_EQ(osctest::aliveIds(cursorFrame()), (std::vector<std::int32_t>{1, 2}));
    server->moveCursor(2, 0, 0.8, 0.8);
    OscBundle bundle = cursorFrame();
    ASSERT_EQ(osctest::setMessages(bundle).size(), 1u);
    EXPECT_EQ(osctest::setMessages(bundle)[0].sessionId, 2);
    server->removeCursor(2, 0);
    EXPECT_EQ(osctest::aliveIds(cursorFrame()), std::vector<std::int32_t>{1});
    EXPECT_TRUE(server->hasCursor(1, 0));
    EXPECT_FALSE(server->hasCursor(2, 0));
    EXPECT_EQ(errors.finish(), "");
}

TEST_F(TUIOServerTest, EveryLiveCursorIsRepeatedOnceASecondEvenWhileOthersMove)
{
    start();
    server->addCursor(1, 0.1, 0.1); // held still from here on
    server->addCursor(2, 0.5, 0.5);
    cursorFrame();
    // 60 frames a second with only contact 2 moving: no keep-alive is ever due.
    int fullUpdates = 0;
    for (int i = 1; i <= 70; ++i) {
        clock.now += 1000.0 / 60;
        server->moveCursor(2, 0.5 + i / 1000.0, 0.5);
        std::vector<osctest::TuioSet> sets;
        for (const OscBundle& bundle : frame()) { // the object keep-alive comes along once a second
            if (osctest::isProfile(bundle, osctest::cursorProfile)) {
                sets = osctest::setMessages(bundle);
            }
        }
        fullUpdates += sets.size() == 2 ? 1 : 0;
        if (sets.size() == 2) {
            EXPECT_EQ(sets[0].sessionId, 1);
            EXPECT_FLOAT_EQ(sets[0].x, 0.1f);
            EXPECT_EQ(sets[0].xSpeed, 0.0f);
        }
    }
    EXPECT_EQ(fullUpdates, 1); // after a little more than one second, once
}

TEST_F(TUIOServerTest, ServersSharingANumberingNeverRepeatOrGoBack)
{
    osctest::UdpReceiver other;
    ASSERT_TRUE(other.isOpen());
    start();
    TUIOServer second(resolveHost("127.0.0.1"), other.port(), true, numbering, &clock, fullBuffer);
    other.drain(quietMs);
    std::vector<std::int32_t> here;
    std::vector<std::int32_t> there;
    for (int i = 0; i < 3; ++i) {
        server->addCursor(i, 0.5, 0.5);
        second.addCursor(i, 0.5, 0.5);
        server->sendFrame();
        second.sendFrame();
        here.push_back(*osctest::fseq(received().at(0)));
        there.push_back(*osctest::fseq(*osctest::decodeBundle(*other.receive(1000))));
    }
    EXPECT_EQ(here, (std::vector<std::int32_t>{1, 3, 5}));
    EXPECT_EQ(there, (std::vector<std::int32_t>{2, 4, 6}));
    // A server that replaces one (a Save) goes on from there.
    server = makeTestServer("127.0.0.1", receiver.port(), numbering, &clock, fullBuffer);
    received();
    server->addCursor(0, 0.5, 0.5);
    const OscBundle bundle = cursorFrame();
    EXPECT_EQ(osctest::fseq(bundle), 7);
    EXPECT_EQ(osctest::aliveIds(bundle), std::vector<std::int32_t>{7}); // three ids each went to both
}

// Nobody listened for a while, so the kernel holds a refusal (ICMP port unreachable) for the socket's next
// send; then a client starts. The first frame it should get arrives, round after round.
TEST(TUIOServerSend, TheFirstFrameAfterAClientStartsArrives)
{
    StepClock clock;
    TUIONumbering numbering;
    std::uint16_t port = 0;
    {
        osctest::UdpReceiver probe; // a free port, closed again
        ASSERT_TRUE(probe.isOpen());
        port = probe.port();
    }
    TUIOServer server(resolveHost("127.0.0.1"), port, true, numbering, &clock, fullBuffer);
    ASSERT_TRUE(server.isInitialized());
    for (int round = 0; round < 10; ++round) {
        // Refused: nobody listens. Each round one frame more, so that whichever datagram of them went out
        // last, the refusal for it waits in some rounds.
        server.addCursor(1, 0.5, 0.5);
        for (int frame = 0; frame <= round; ++frame) {
            server.moveCursor(1, 0.5, 0.1 * frame);
            server.sendFrame();
        }
        server.removeCursor(1);
        server.sendFrame();
        osctest::UdpReceiver client(port);
        ASSERT_TRUE(client.isOpen());
        server.addCursor(2, 0.25, 0.75);
        server.sendFrame();
        bool arrived = false;
        while (const auto bundle = client.receiveBundle(2000)) {
            const auto sets = osctest::setMessages(*bundle);
            if (!sets.empty() && sets[0].x == 0.25f) {
                arrived = true;
                break;
            }
        }
        EXPECT_TRUE(arrived) << "round " << round;
        server.removeCursor(2);
        server.sendFrame();
    }
    // The refusals were for datagrams nobody wanted; none of the retries failed.
    EXPECT_EQ(server.failedSends(), 0u);
}

// A send the network refuses for another reason (here a route that forbids the destination) is counted for
// every datagram and logged once when it starts failing and once when it works again.
TEST(TUIOServerSend, OtherFailuresAreCountedAndLoggedOncePerChange)
{
    const QString test = QStringLiteral("TUIOServerSend.OtherFailuresAreCountedAndLoggedOncePerChange");
    if (!innerRun()) {
        // Routes are changed: in a network of the test's own.
        if (!runs(QStringLiteral("unshare"), {QStringLiteral("-rn"), QStringLiteral("true")})) {
            GTEST_SKIP() << "no network namespace of our own (unshare -rn) here";
        }
        QString output;
        const int code = runSelf({QStringLiteral("unshare"), QStringLiteral("-rn")}, test, &output);
        EXPECT_EQ(code, 0) << output.toStdString();
        return;
    }
    const QString ip = QStringLiteral("ip");
    ASSERT_EQ(runOrFail(ip, {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
                             QStringLiteral("up")}),
              "");
    ASSERT_EQ(runOrFail(ip, {QStringLiteral("addr"), QStringLiteral("add"), QStringLiteral("10.9.0.1/24"),
                             QStringLiteral("dev"), QStringLiteral("lo")}),
              "");
    const QStringList forbid{QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("prohibit"),
                             QStringLiteral("10.9.0.2/32")};
    const QStringList allow{QStringLiteral("route"), QStringLiteral("del"), QStringLiteral("prohibit"),
                            QStringLiteral("10.9.0.2/32")};
    StepClock clock;
    TUIONumbering numbering;
    StderrCapture capture;
    TUIOServer server(resolveHost("10.9.0.2"), 3333, true, numbering, &clock, fullBuffer);
    ASSERT_TRUE(server.isInitialized());
    const auto frames = [&](int count) {
        for (int i = 0; i < count; ++i) {
            server.addCursor(1, 0.5, 0.5);
            server.sendFrame();
            server.removeCursor(1);
            server.sendFrame();
        }
    };
    frames(3); // nobody listens there: refusals, retried
    EXPECT_EQ(server.failedSends(), 0u);
    ASSERT_EQ(runOrFail(ip, forbid), "");
    frames(3);
    EXPECT_EQ(server.failedSends(), 6u);
    ASSERT_EQ(runOrFail(ip, allow), "");
    frames(2);
    EXPECT_EQ(server.failedSends(), 6u);
    ASSERT_EQ(runOrFail(ip, forbid), "");
    frames(1);
    EXPECT_EQ(server.failedSends(), 8u);
    const QString log = QString::fromStdString(capture.finish());
    EXPECT_EQ(
        log.count(QStringLiteral(
            "TUIOServer: sending to 10.9.0.2:3333 failed: Permission denied (1 datagrams lost so far)\n")),
        1)
        << log.toStdString();
    EXPECT_EQ(log.count(QStringLiteral(
                  "TUIOServer: sending to 10.9.0.2:3333 works again (6 datagrams lost so far)\n")),
              1)
        << log.toStdString();
    EXPECT_EQ(log.count(QStringLiteral("failed: Permission denied (7 datagrams lost so far)\n")), 1)
        << log.toStdString();
    EXPECT_EQ(log.count(QLatin1Char('\n')), 3) << log.toStdString();
}

// A destination beyond a link of MTU 1280 (a veth pair between two network namespaces of the test's own): a
// frame of many cursors leaves as datagrams within the path's MTU, each a whole bundle with the frame's full
// alive list and number, so that no fragment is on the wire and every cursor arrives.
struct NarrowPath
{
    const char* name;
    bool ipv6;
    bool tuio2;
};

std::ostream& operator<<(std::ostream& out, const NarrowPath& path)
{
    return out << path.name;
}

class NarrowPathTest : public ::testing::TestWithParam<NarrowPath>
{
};

// A counter of the IP layer of this process's network namespace ("FragCreates" in /proc/net/snmp, or
// "Ip6FragCreates" in /proc/net/snmp6); -1 when it cannot be read.
long long ipCounter(bool ipv6, const std::string& name)
{
    std::ifstream file(ipv6 ? "/proc/net/snmp6" : "/proc/net/snmp");
    std::string line;
    if (ipv6) {
        while (std::getline(file, line)) {
            std::istringstream words(line);
            std::string key;
            long long value = 0;
            if (words >> key >> value && key == name) {
                return value;
            }
        }
        return -1;
    }
    // Two "Ip:" lines: the names, then the values.
    std::vector<std::string> names;
    while (std::getline(file, line)) {
        if (line.rfind("Ip: ", 0) != 0) {
            continue;
        }
        std::istringstream words(line.substr(4));
        if (names.empty()) {
            for (std::string word; words >> word;) {
                names.push_back(word);
            }
            continue;
        }
        for (const std::string& key : names) {
            long long value = 0;
            if (!(words >> value)) {
                return -1;
            }
            if (key == name) {
                return value;
            }
        }
    }
    return -1;
}

TEST_P(NarrowPathTest, NoDatagramIsFragmentedAndEveryCursorArrives)
{
    const NarrowPath& path = GetParam();
    const QString test = QStringLiteral("Paths/NarrowPathTest.NoDatagramIsFragmentedAndEveryCursorArrives/") +
                         QString::fromLatin1(path.name);
    if (!innerRun()) {
        if (!runs(QStringLiteral("unshare"), {QStringLiteral("-rn"), QStringLiteral("true")})) {
            GTEST_SKIP() << "no network namespace of our own (unshare -rn) here";
        }
        QString output;
        const int code = runSelf({QStringLiteral("unshare"), QStringLiteral("-rn")}, test, &output);
        if (output.contains(QStringLiteral("no veth pair here"))) {
            GTEST_SKIP() << output.toStdString();
        }
        EXPECT_EQ(code, 0) << output.toStdString();
        return;
    }
    const QString ip = QStringLiteral("ip");
    const QString family = path.ipv6 ? QStringLiteral("-6") : QStringLiteral("-4");
    const QString near = path.ipv6 ? QStringLiteral("fd77::1/64") : QStringLiteral("10.77.0.1/24");
    const QString far = path.ipv6 ? QStringLiteral("fd77::2/64") : QStringLiteral("10.77.0.2/24");
    const QStringList noDad = path.ipv6 ? QStringList{QStringLiteral("nodad")} : QStringList{};
    ASSERT_EQ(runOrFail(ip, {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
                             QStringLiteral("up")}),
              "");

    // The receiving end lives in a namespace of its own, entered by a thread: a socket keeps the namespace
    // it was made in, and so does a program the thread starts.
    std::promise<long> receiverThread;
    std::promise<void> linkMade;
    std::promise<std::pair<int, std::string>> receiverReady; // socket, or -1 and what failed
    std::thread receiverSide([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            receiverThread.set_value(-1);
            return;
        }
        receiverThread.set_value(static_cast<long>(::syscall(SYS_gettid)));
        linkMade.get_future().wait();
        std::string failed;
        for (const QStringList& args :
             {QStringList{QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
                          QStringLiteral("up")},
              QStringList{QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("kb"),
                          QStringLiteral("mtu"), QStringLiteral("1280"), QStringLiteral("up")},
              QStringList{family, QStringLiteral("addr"), QStringLiteral("add"), far, QStringLiteral("dev"),
                          QStringLiteral("kb")} +
                  noDad}) {
            if (failed.empty()) {
                failed = runOrFail(ip, args);
            }
        }
        const int fd = ::socket(path.ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage any{};
        any.ss_family = static_cast<sa_family_t>(path.ipv6 ? AF_INET6 : AF_INET);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&any),
                             path.ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) != 0) {
            failed += " socket";
        }
        receiverReady.set_value({fd, failed});
    });
    const long tid = receiverThread.get_future().get();
    if (tid < 0 || !runs(ip, {QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("ka"),
                              QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"),
                              QStringLiteral("name"), QStringLiteral("kb"), QStringLiteral("netns"),
                              QString::number(tid)})) {
        linkMade.set_value();
        receiverSide.join();
        GTEST_SKIP() << "no veth pair here";
    }
    linkMade.set_value();
    const std::pair<int, std::string> ready = receiverReady.get_future().get();
    receiverSide.join();
    const int fd = ready.first;
    ASSERT_EQ(ready.second, "");
    ASSERT_EQ(runOrFail(ip, {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("ka"),
                             QStringLiteral("mtu"), QStringLiteral("1280"), QStringLiteral("up")}),
              "");
    ASSERT_EQ(runOrFail(ip, QStringList{family, QStringLiteral("addr"), QStringLiteral("add"), near,
                                        QStringLiteral("dev"), QStringLiteral("ka")} +
                                noDad),
              "");
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    const int port = ntohs(path.ipv6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    // Every datagram that arrives (the first within firstMs) until none came for 200 ms, with its size as it
    // was sent.
    const auto drain = [fd](int firstMs) {
        std::vector<Bytes> datagrams;
        std::vector<std::uint8_t> buffer(65536);
        pollfd waiting{fd, POLLIN, 0};
        while (::poll(&waiting, 1, datagrams.empty() ? firstMs : 200) == 1) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
            if (n < 0) {
                break;
            }
            datagrams.emplace_back(buffer.begin(), buffer.begin() + std::min<ssize_t>(n, 65536));
        }
        return datagrams;
    };

    StepClock clock;
    TUIONumbering numbering;
    TUIOServer server(resolveHost(path.ipv6 ? "fd77::2" : "10.77.0.2"), port, false, numbering, &clock,
                      fullBuffer);
    ASSERT_TRUE(server.isInitialized());
    server.setWireFormat(path.tuio2, path.tuio2 ? "korvo" : "");
    server.announce();
    // The first datagrams wait for the neighbour's address; the announcement opens the way.
    ASSERT_FALSE(drain(5000).empty());
    const long long fragmentsBefore = ipCounter(path.ipv6, path.ipv6 ? "Ip6FragCreates" : "FragCreates");
    ASSERT_GE(fragmentsBefore, 0);

    constexpr int count = 150;
    for (int contact = 0; contact < count; ++contact) {
        server.addCursor(contact, contact / double(count), 0.5);
    }
    clock.now += 16;
    server.sendFrame();
    const std::vector<Bytes> datagrams = drain(5000);
    const std::size_t limit = 1280 - (path.ipv6 ? 48 : 28);
    ASSERT_GE(datagrams.size(), 2u);
    std::set<std::int32_t> reported;
    std::optional<std::int32_t> frame;
    for (const Bytes& bytes : datagrams) {
        EXPECT_LE(bytes.size(), limit);
        const std::optional<osctest::OscBundle> bundle = osctest::decodeBundle(bytes);
        ASSERT_TRUE(bundle);
        std::size_t alive = 0;
        for (const osctest::OscMessage& message : bundle->messages) {
            const bool tuio11Set = message.address == "/tuio/2Dcur" && message.args.at(0).s == "set";
            if (tuio11Set || message.address == "/tuio2/ptr") {
                reported.insert(message.args.at(tuio11Set ? 1 : 0).i);
            } else if (message.address == "/tuio/2Dcur" && message.args.at(0).s == "alive") {
                alive = message.args.size() - 1;
            } else if (message.address == "/tuio2/alv") {
                alive = message.args.size();
            }
            const bool frameNumber = message.address == "/tuio2/frm" ||
                                     (message.address == "/tuio/2Dcur" && message.args.at(0).s == "fseq");
            if (frameNumber) {
                const std::int32_t number = message.args.at(path.tuio2 ? 0 : 1).i;
                EXPECT_EQ(frame.value_or(number), number) << "every part carries the frame's number";
                frame = number;
            }
        }
        EXPECT_EQ(alive, std::size_t(count)) << "every part lists every live cursor";
    }
    EXPECT_EQ(reported.size(), std::size_t(count));
    EXPECT_EQ(ipCounter(path.ipv6, path.ipv6 ? "Ip6FragCreates" : "FragCreates"), fragmentsBefore);
    EXPECT_EQ(server.failedSends(), 0u);
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Paths, NarrowPathTest,
                         ::testing::Values(NarrowPath{"ipv4", false, false}, NarrowPath{"ipv6", true, false},
                                           NarrowPath{"ipv4_tuio2", false, true}),
                         [](const ::testing::TestParamInfo<NarrowPath>& info) { return info.param.name; });

// The numbering across runs of the program: each row is a state file as a previous run left it, and what the
// next run hands out first.
struct NumberingCase
{
    const char* name;
    const char* file; // nullptr: no file
    std::uint64_t firstFrame, firstSession;
};

class NumberingTest : public ::testing::TestWithParam<NumberingCase>
{
};

std::ostream& operator<<(std::ostream& out, const NumberingCase& c)
{
    return out << c.name;
}

TEST_P(NumberingTest, ANewRunStartsPastTheLastReservation)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.path() + QStringLiteral("/korvo-tuio/numbering");
    const NumberingCase& c = GetParam();
    if (c.file != nullptr) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.file);
    }
    {
        TUIONumbering run(path);
        EXPECT_EQ(run.nextFrame(), TUIONumbering::wireNumber(c.firstFrame));
        EXPECT_EQ(run.nextSession(), TUIONumbering::wireNumber(c.firstSession));
        // The reservation is on disk before any number is used, as a killed run leaves it.
        TUIONumbering killedAfterThis(path);
        EXPECT_EQ(killedAfterThis.nextFrame(),
                  TUIONumbering::wireNumber(c.firstFrame + TUIONumbering::blockSize));
        // Half a block later the running one reserves ahead, above the block the other run took (and goes on
        // above it): the next run starts above both.
        for (std::uint64_t i = 0; i < TUIONumbering::blockSize / 2; ++i) {
            run.nextFrame();
        }
        run.reserveAhead();
        TUIONumbering next(path);
        EXPECT_EQ(next.nextFrame(), TUIONumbering::wireNumber(c.firstFrame + 3 * TUIONumbering::blockSize));
        EXPECT_EQ(run.nextFrame(), TUIONumbering::wireNumber(c.firstFrame + 2 * TUIONumbering::blockSize));
    }
}

INSTANTIATE_TEST_SUITE_P(
    StateFiles, NumberingTest,
    ::testing::Values(NumberingCase{"first_run", nullptr, 1, 1},
                      NumberingCase{"after_a_run", "frame 70000\nsession 65600\n", 70000, 65600},
                      // Reservations past the 32-bit limit come out from 1 again.
                      NumberingCase{"near_the_limit", "frame 2147483600\nsession 2147483647\n", 2147483600,
                                    2147483647}),
    [](const ::testing::TestParamInfo<NumberingCase>& info) { return std::string(info.param.name); });

// A state file that cannot be used as it is: each row damages the file a run left behind, then two more runs
// send taps to one client that stayed up. It must see every tap (no late frame), no session id twice, and
// the numbers of each run go forward; the first of the two runs says once, with the path and the reason, what
// is wrong, and the second says nothing more when the file could be replaced.
struct UnusableFile
{
    enum Kind
    {
        Content,
        ReadOnlyFile,
        Directory,
        Fifo,
        ReadOnlyFolder,
        ReadOnlyFolderWithFile,
    };
    const char* name;
    Kind kind;
    const char* content; // for Content
    const char* reason;  // in the log line; nullptr: the file is fine, nothing is logged
    bool replaced;       // the next run finds a good file again
};

std::ostream& operator<<(std::ostream& out, const UnusableFile& c)
{
    return out << c.name;
}

class UnusableNumberingFileTest : public ::testing::TestWithParam<UnusableFile>
{
};

TEST_P(UnusableNumberingFileTest, NoNumberTwiceNoLateFrameOneLogLine)
{
    if (::geteuid() == 0 && !innerRun()) {
        // Permissions do not bind root: as an ordinary user.
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const QStringList asNobody{QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"),
                                   QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups")};
        const QString test =
            QString::fromStdString(std::string(info->test_suite_name()) + '.' + info->name());
        if (!runs(asNobody.first(),
                  asNobody.mid(1) + QStringList{QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget(),
                                                QStringLiteral("--gtest_list_tests")})) {
            GTEST_SKIP() << "the user nobody cannot run this test binary here (setpriv missing, or a private "
                            "folder on its path)";
        }
        QString output;
        const int code = runSelf(asNobody, test, &output);
        EXPECT_EQ(code, 0) << output.toStdString();
        return;
    }
    const UnusableFile& c = GetParam();
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString folder = home.path() + QStringLiteral("/korvo-tuio");
    const QString path = folder + QStringLiteral("/numbering");
    const QByteArray file = QFile::encodeName(path);
    osctest::UdpReceiver receiver;
    ASSERT_TRUE(receiver.isOpen());
    StepClock clock;
    tuiotest::Client client;
    std::vector<std::size_t> runStarts; // index of each run's first event
    const auto run = [&](int taps) {
        runStarts.push_back(client.events().size());
        StderrCapture capture;
        TUIONumbering numbering(path);
        {
            TUIOServer server(resolveHost("127.0.0.1"), receiver.port(), true, numbering, &clock, fullBuffer);
            for (int i = 0; i < taps; ++i) {
                server.addCursor(0, 0.5, 0.5);
                server.sendFrame();
                server.removeCursor(0);
                server.sendFrame();
            }
        }
        client.pump(receiver, quietMs);
        return QString::fromStdString(capture.finish());
    };
    // The last number the client saw, so that the next run starts only once the clock has passed it.
    const auto waitForTheClock = [&] {
        std::int32_t last = 0;
        for (const tuiotest::Event& event : client.events()) {
            last = std::max({last, event.fseq, event.sessionId});
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (TUIONumbering::clockNumber() <= last && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };

    EXPECT_EQ(run(3), QString());
    switch (c.kind) {
    case UnusableFile::Content: {
        QFile damaged(path);
        ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
        damaged.write(c.content);
        break;
    }
    case UnusableFile::ReadOnlyFile:
        ASSERT_EQ(::chmod(file.constData(), 0400), 0);
        break;
    case UnusableFile::Directory:
        ASSERT_TRUE(QFile::remove(path));
        ASSERT_EQ(::mkdir(file.constData(), 0700), 0);
        break;
    case UnusableFile::Fifo:
        ASSERT_TRUE(QFile::remove(path));
        ASSERT_EQ(::mkfifo(file.constData(), 0600), 0);
        break;
    case UnusableFile::ReadOnlyFolder:
        ASSERT_TRUE(QFile::remove(path));
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0500), 0);
        break;
    case UnusableFile::ReadOnlyFolderWithFile:
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0500), 0);
        break;
    }
    waitForTheClock();
    const QString first = run(3);
    waitForTheClock();
    const QString second = run(3);
    ::chmod(QFile::encodeName(folder).constData(), 0700);

    if (c.reason == nullptr) {
        EXPECT_EQ(first, QString());
    } else {
        EXPECT_EQ(first.count(QLatin1Char('\n')), 1) << first.toStdString();
        EXPECT_TRUE(first.startsWith(QStringLiteral("TUIO numbering: ") + path + QStringLiteral(": ")))
            << first.toStdString();
        EXPECT_TRUE(first.contains(QString::fromUtf8(c.reason))) << first.toStdString();
    }
    if (c.replaced) {
        EXPECT_EQ(second, QString());
    } else {
        EXPECT_EQ(second.count(QLatin1Char('\n')), c.reason == nullptr ? 0 : 1) << second.toStdString();
    }

    EXPECT_EQ(client.droppedFrames(), 0) << client.describe();
    EXPECT_EQ(client.count(tuiotest::Event::Added), 9) << client.describe();
    std::vector<std::int32_t> sessions;
    for (const tuiotest::Event& event : client.events()) {
        if (event.kind == tuiotest::Event::Added) {
            sessions.push_back(event.sessionId);
        }
    }
    std::sort(sessions.begin(), sessions.end());
    EXPECT_EQ(std::adjacent_find(sessions.begin(), sessions.end()), sessions.end()) << client.describe();
    runStarts.push_back(client.events().size());
    for (std::size_t r = 0; r + 1 < runStarts.size(); ++r) {
        for (std::size_t i = runStarts[r] + 1; i < runStarts[r + 1]; ++i) {
            EXPECT_GE(client.events()[i].fseq, client.events()[i - 1].fseq) << "run " << r << "\n"
                                                                            << client.describe();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    StateFiles, UnusableNumberingFileTest,
    ::testing::Values(
        UnusableFile{"minus_one", UnusableFile::Content, "frame -1\nsession -1\n",
                     "frame \"-1\" is not a whole number from 1 to 2147483647; replaced", true},
        UnusableFile{"minus_five", UnusableFile::Content, "frame 70000\nsession -5\n",
                     "session \"-5\" is not a whole number from 1 to 2147483647; replaced", true},
        UnusableFile{"two_to_the_64_minus_one", UnusableFile::Content,
                     "frame 18446744073709551615\nsession 18446744073709551615\n",
                     "frame \"18446744073709551615\" is not a whole number", true},
        UnusableFile{"two_to_the_31", UnusableFile::Content, "frame 2147483648\nsession 2147483648\n",
                     "frame \"2147483648\" is not a whole number", true},
        UnusableFile{"garbage", UnusableFile::Content,
                     "\x7f"
                     "ELF\x02\x01garbage",
                     "no \"frame\" line", true},
        UnusableFile{"empty", UnusableFile::Content, "", "is empty; replaced; numbers start from the clock",
                     true},
        UnusableFile{"read_only", UnusableFile::ReadOnlyFile, nullptr,
                     "cannot be written (Permission denied); numbers start above it", false},
        UnusableFile{"directory", UnusableFile::Directory, nullptr,
                     "(Is a directory); numbers start from the clock", false},
        UnusableFile{"fifo", UnusableFile::Fifo, nullptr, "is not a regular file", false},
        UnusableFile{"read_only_folder", UnusableFile::ReadOnlyFolder, nullptr,
                     "cannot be opened (Permission denied); numbers start from the clock at", false},
        // A file kept in place needs no writable folder.
        UnusableFile{"read_only_folder_with_file", UnusableFile::ReadOnlyFolderWithFile, nullptr, nullptr,
                     true}),
    [](const ::testing::TestParamInfo<UnusableFile>& info) { return std::string(info.param.name); });

TEST(Numbering, WrapsToOneBeforeTheSignedLimit)
{
    // A run whose state file says the last one got that far.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.path() + QStringLiteral("/numbering");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("frame 2147483646\nsession 2147483647\n");
    file.close();
    TUIONumbering numbering(path);
    EXPECT_EQ(numbering.nextFrame(), 2147483646);
    EXPECT_EQ(numbering.nextFrame(), 2147483647);
    EXPECT_EQ(numbering.nextFrame(), 1);
    EXPECT_EQ(numbering.nextFrame(), 2);
    EXPECT_EQ(numbering.nextSession(), 2147483647);
    EXPECT_EQ(numbering.nextSession(), 1);
}

} // namespace
