// The TUIO monitor's client view, fed with a real TUIOServer's datagrams, and the tool itself on a free port.
#include "TUIONumbering.h"
#include "TestServer.h"
#include "TUIOServer.h"
#include "TuioMonitor.h"

#include "OscTestSupport.h"
#include "StepClock.h"

#include <gtest/gtest.h>
#include <oscpack/osc/OscOutboundPacketStream.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using Kind = TuioMonitorEvent::Kind;

namespace {

// The monitor lives as long as the test and keeps its cursors per sender, so each step of a test
// builds on the frames fed before it.
class TuioMonitorTest : public ::testing::Test
{
protected:
    // Feeds every datagram that arrived to the monitor; keeps the datagrams for replays.
    std::vector<TuioMonitorEvent> pump()
    {
        std::vector<TuioMonitorEvent> events;
        std::string sender;
        // Ends at the first receive that yields nothing, so one call collects all that a sendFrame
        // produced, even when it came as several datagrams.
        while (std::optional<osctest::Bytes> bytes = receiver.receive(30, &sender)) {
            datagrams.push_back(*bytes);
            // Kept because the monitor tells servers apart by this name: a replay or a cursorCount
            // under another name would meet a different state.
            senderName = sender;
            for (TuioMonitorEvent& event :
                 monitor.feed(reinterpret_cast<const char*>(bytes->data()), bytes->size(), sender)) {
                events.push_back(event);
            }
        }
        return events;
    }

    // Reduces events to their kinds, so that one comparison checks their number, their order and
    // what they are.
    static std::vector<Kind> kinds(const std::vector<TuioMonitorEvent>& events)
    {
        std::vector<Kind> result;
        for (const TuioMonitorEvent& event : events) {
            result.push_back(event.kind);
        }
        return result;
    }

    StepClock clock{50000};
    osctest::UdpReceiver receiver;
    TuioMonitor monitor;
    std::vector<osctest::Bytes> datagrams;
    std::string senderName;
};

TEST_F(TuioMonitorTest, ShowsAddedMovedRemovedAndLateFramesOfAServer)
{
    ASSERT_TRUE(receiver.isOpen());
    // A numbering of its own: frame numbers and session ids both start at 1.
    TUIONumbering numbering;
    auto server = makeTestServer("127.0.0.1", receiver.port(), numbering, &clock, 65536);
    // Nothing was sent by the test yet: starting the server is enough to give the client one
    // reset.
    EXPECT_EQ(kinds(pump()), std::vector<Kind>{Kind::Reset});
    EXPECT_EQ(senderName.rfind("127.0.0.1:", 0), 0u);

    server->addCursor(4, 0.5, 0.25);
    server->sendFrame();
    std::vector<TuioMonitorEvent> events = pump();
    // An ASSERT and not an EXPECT, because the lines below read events[0], which must exist.
    ASSERT_EQ(kinds(events), std::vector<Kind>{Kind::Added});
    EXPECT_EQ(events[0].sessionId, 1);
    EXPECT_EQ(events[0].fseq, 1);
    EXPECT_FLOAT_EQ(events[0].x, 0.5f);
    EXPECT_FLOAT_EQ(events[0].y, 0.25f);

    clock.now += 100;
    server->moveCursor(4, 0.6, 0.25);
    server->sendFrame();
    events = pump();
    ASSERT_EQ(kinds(events), std::vector<Kind>{Kind::Moved});
    EXPECT_EQ(events[0].fseq, 2);
    EXPECT_FLOAT_EQ(events[0].x, 0.6f);
    // The step from 0.5 to 0.6 in 100 ms gives a speed of 0.1 / 0.1 = 1, and the change of speed
    // from 0 to 1 in the same time gives 1 / 0.1 = 10. The positions are floats, hence the
    // tolerance.
    EXPECT_NEAR(events[0].xSpeed, 1.0, 1e-5);
    EXPECT_NEAR(events[0].accel, 10.0, 1e-4);
    EXPECT_EQ(formatEvent(events[0]),
              senderName + " fseq 2 move   session 1 x 0.600000 y 0.250000 vx 1.000000 vy 0.000000 "
                           "accel 10.000000");
    // The newest datagram at this point is the move, with fseq 2. It is copied now because the
    // next pump appends to the list.
    const osctest::Bytes frameOne = datagrams.back();

    server->removeCursor(4);
    server->sendFrame();
    events = pump();
    ASSERT_EQ(kinds(events), std::vector<Kind>{Kind::Removed});
    EXPECT_EQ(events[0].fseq, 3);
    EXPECT_EQ(monitor.cursorCount(senderName), 0u);

    // A frame that arrives after a newer one is dropped by clients: its cursor does not come back.
    events = monitor.feed(reinterpret_cast<const char*>(frameOne.data()), frameOne.size(), senderName);
    // Frame 2 comes after frame 3, so it yields a single late event that names both numbers, and
    // its cursor is not applied.
    ASSERT_EQ(kinds(events), std::vector<Kind>{Kind::Late});
    EXPECT_EQ(events[0].fseq, 2);
    EXPECT_EQ(events[0].newestFseq, 3);
    EXPECT_EQ(monitor.cursorCount(senderName), 0u);

    // Stopping the server removes its cursors at every client.
    server->addCursor(9, 0.1, 0.1);
    server->sendFrame();
    EXPECT_EQ(kinds(pump()), std::vector<Kind>{Kind::Added});
    // Destroys the server. Its last datagrams are still in the receiver's socket, so the pump
    // below finds the removal first and then the reset.
    server.reset();
    EXPECT_EQ(kinds(pump()), (std::vector<Kind>{Kind::Removed, Kind::Reset}));
    EXPECT_EQ(monitor.cursorCount(senderName), 0u);
}

// Frame numbers as a client judges them: positive ones behind the newest are late, unless more than 100
// behind (a restarted server); 0 and -1 always pass.
TEST(TuioMonitorLateRule, FollowsTheClientRule)
{
    struct Case
    {
        std::int32_t fseq;
        bool late;
    };
    // One monitor sees these in order, so each verdict depends on the rows before it. 3 is behind
    // 5 and late, while 5 again is equal and passes. 99 is 101 behind 200, so it passes and
    // becomes the newest; that is why 98, only 1 behind it, is late.
    const std::vector<Case> cases = {{5, false},  {3, true},    {5, false},  {0, false},
                                     {-1, false}, {200, false}, {99, false}, {98, true}};
    TuioMonitor monitor;
    char buffer[256];
    for (const Case& c : cases) {
        SCOPED_TRACE("fseq " + std::to_string(c.fseq));
        osc::OutboundPacketStream packet(buffer, sizeof buffer);
        // An alive message without ids and no set message: a frame that passes changes no cursor,
        // so only the frame number decides the outcome.
        packet << osc::BeginBundleImmediate << osc::BeginMessage("/tuio/2Dcur") << "alive" << osc::EndMessage
               << osc::BeginMessage("/tuio/2Dcur") << "fseq" << static_cast<osc::int32>(c.fseq)
               << osc::EndMessage << osc::EndBundle;
        const std::vector<TuioMonitorEvent> events = monitor.feed(packet.Data(), packet.Size(), "s");
        // A frame that passes may yield no event at all, so the emptiness check has to come before
        // events[0].
        const bool late = !events.empty() && events[0].kind == Kind::Late;
        EXPECT_EQ(late, c.late);
    }
}

TEST(TuioMonitorMalformed, ReportsUndecodableDatagrams)
{
    TuioMonitor monitor;
    // A bundle whose element claims 127 bytes where only 0 follow.
    const std::string garbage("#bundle\0\0\0\0\0\0\0\0\1\0\0\0\x7f", 20);
    // The length of 20 given above keeps the zero bytes in the string: 8 for the bundle tag, 8 for
    // the time tag and 4 for the element size, whose last byte 0x7f is the 127.
    const std::vector<TuioMonitorEvent> events = monitor.feed(garbage.data(), garbage.size(), "s");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::Malformed);
}

// The tool itself: started on a free loopback port, it prints the cursor of a server and ends on SIGTERM.
TEST(TuioMonitorTool, PrintsCursorsAndStopsOnSigterm)
{
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Port 0 lets the system choose, so parallel runs do not collide; the tool prints the port it
    // got, and the test reads it from there.
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(TUIOMONITOR_PATH, "tuiomonitor", "--loopback", "--port", "0", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);

    std::string text;
    // Reads until needle appears or timeoutMs passes.
    auto readUntil = [&](const std::string& needle, int timeoutMs) {
        // Text grows over all calls, so output that arrived together with an earlier needle is not
        // lost for a later one.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (text.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char chunk[512];
                const ssize_t n = ::read(out[0], chunk, sizeof chunk);
                if (n <= 0) {
                    break;
                }
                text.append(chunk, static_cast<std::size_t>(n));
            }
        }
        return text.find(needle) != std::string::npos;
    };

    // Waits for the whole first line, since a port number cut off in the middle would parse as a
    // wrong port.
    EXPECT_TRUE(readUntil("\n", 5000));
    const std::string prefix = "listening on 127.0.0.1:";
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    // stoi stops at the first character that is not a digit, so the rest of the output does no
    // harm.
    const int port = std::stoi(text.substr(prefix.size()));
    {
        // The end of this block destroys the server, and that is what makes the tool print the
        // removal awaited after it.
        StepClock clock{50000};
        TUIONumbering numbering;
        TUIOServer server(resolveHost("127.0.0.1"), port, true, numbering, &clock, 65536);
        server.addCursor(2, 0.75, 0.5);
        server.sendFrame();
        EXPECT_TRUE(readUntil("add    session 1 x 0.750000 y 0.500000\n", 5000)) << text;
    }
    EXPECT_TRUE(readUntil("remove session 1\n", 5000)) << text;

    ::kill(pid, SIGTERM);
    EXPECT_TRUE(readUntil("stopped\n", 5000)) << text;
    int status = 0;
    pid_t done = 0;
    // waitpid returns 0 while the tool still runs, so this gives it up to 50 times 100 ms to end.
    for (int i = 0; i < 50 && done == 0; ++i) {
        done = ::waitpid(pid, &status, WNOHANG);
        if (done == 0) {
            ::usleep(100000);
        }
    }
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "tuiomonitor did not end on SIGTERM";
    } else {
        // WIFEXITED is false for a process killed by the signal itself, so this demands that the
        // tool handles SIGTERM and leaves with 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ::close(out[0]);
}

} // namespace
