// tuiomonitor as a stream client: over TCP and over WebSocket, in TUIO 1.1 and 2.0, it shows the cursors of
// a server that sends through the stream transports.
#include "TUIONumbering.h"
#include "TUIOServer.h"
#include "TUIOStreams.h"

#include "OscTestSupport.h"
#include "StepClock.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <csignal>
#include <ostream>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Case
{
    // The name also becomes the last part of the test's name, so it has to be unique and made of
    // letters and digits.
    const char* name;
    bool webSocket;
    bool tuio2;
};

// GoogleTest finds this by argument-dependent lookup and shows the name in its output, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class MonitorStreamTest : public ::testing::TestWithParam<Case>
{
protected:
    // Runs after a failed ASSERT as well, so a monitor that is still running does not outlive its
    // test. The check matters: kill with -1 would signal every process this user may signal.
    void TearDown() override
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) {
            ::close(out);
        }
    }

    // Returns void because the ASSERT macros leave the function with a plain return.
    void startMonitor(const std::string& option, const std::string& target)
    {
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        pid = ::fork();
        ASSERT_GE(pid, 0);
        // Only standard output goes into the pipe. _exit leaves a failed child without running the
        // exit handlers it inherited from the test, and 127 is the shell's code for a command that
        // could not be run.
        if (pid == 0) {
            ::dup2(pipeFds[1], 1);
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            ::execl(TUIOMONITOR_PATH, "tuiomonitor", option.c_str(), target.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        // With the parent's copy of the write end closed, a read returns 0 once the monitor is
        // gone. A copy left open would hide that end.
        out = pipeFds[0];
    }

    // Reads the monitor's output until needle appears or timeoutMs passes.
    bool readUntil(const std::string& needle, int timeoutMs = 10000)
    {
        // Text keeps everything read so far over all calls, so a needle that came along with an
        // earlier chunk is found without reading again.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (text.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out, POLLIN, 0};
            // Waiting in slices of 100 ms lets the loop look at the deadline even when the monitor
            // prints nothing. A closed pipe also wakes poll, and the read of 0 bytes then ends the
            // loop early.
            if (::poll(&p, 1, 100) > 0) {
                char chunk[512];
                const ssize_t n = ::read(out, chunk, sizeof chunk);
                if (n <= 0) {
                    break;
                }
                text.append(chunk, static_cast<std::size_t>(n));
            }
        }
        return text.find(needle) != std::string::npos;
    }

    pid_t pid = -1;
    int out = -1;
    std::string text;
};

TEST_P(MonitorStreamTest, ShowsAWholeGesture)
{
    const Case c = GetParam();
    // Gives the server a real UDP port to send to; the monitor itself is pointed only at the
    // stream port.
    osctest::UdpReceiver receiver;
    TUIOStreams streams;
    // Only the transport under test gets port 0, which asks for a free port; the real number is
    // read back after configure.
    TUIOStreams::Config config;
    (c.webSocket ? config.webSocketPort : config.tcpPort) = 0;
    ASSERT_TRUE(streams.configure(config));
    const int port = c.webSocket ? streams.webSocketPort() : streams.tcpPort();
    if (c.webSocket) {
        startMonitor("--websocket", "ws://127.0.0.1:" + std::to_string(port) + "/");
    } else {
        startMonitor("--tcp", "127.0.0.1:" + std::to_string(port));
    }
    ASSERT_TRUE(readUntil("connected to")) << text;
    // The monitor can report its connection before this side has counted it. Frames sent in that
    // gap could miss the client, so wait up to 1000 times 10 ms.
    for (int i = 0; i < 1000 && streams.clientCount() == 0; ++i) {
        ::usleep(10000);
    }
    ASSERT_EQ(streams.clientCount(), 1);

    StepClock clock{50000};
    TUIONumbering numbering;
    {
        // The server holds pointers to the streams and the clock, so it lives in a block of its
        // own and is gone before streams.stop().
        TUIOServer server(resolveHost("127.0.0.1"), receiver.port(), false, numbering, &clock);
        server.setWireFormat(c.tuio2, "");
        server.setStreams(&streams);
        server.announce();
        server.addCursor(2, 0.75, 0.5);
        server.sendFrame();
        EXPECT_TRUE(readUntil("add    session 1 x 0.750000 y 0.500000\n")) << text;
        clock.now += 100;
        server.moveCursor(2, 0.5, 0.5);
        server.sendFrame();
        // From x 0.75 to 0.5 in 100 ms of the stepped clock is -0.25 / 0.1 = -2.5 per second.
        EXPECT_TRUE(readUntil("move   session 1 x 0.500000 y 0.500000 vx -2.500000")) << text;
        server.removeCursor(2);
        server.sendFrame();
        EXPECT_TRUE(readUntil("remove session 1\n")) << text;
    }
    // Text still holds the whole output, so these two checks cover every frame of the gesture.
    EXPECT_EQ(text.find("malformed"), std::string::npos) << text;
    EXPECT_EQ(text.find("late"), std::string::npos) << text;

    // The server going away ends the connection; the monitor says so, a clean close as one, and ends.
    // (The reset line above ends in "or stopped" too.)
    streams.stop();
    EXPECT_TRUE(readUntil("\nstopped\n")) << text;
    // A WebSocket close can carry a reason, which the monitor prints; plain TCP has none, so its
    // line is bare. The leading newline ties the match to the start of a line.
    EXPECT_NE(text.find(c.webSocket ? "\ndisconnected: closed by the server: korvo-tuio stops serving\n"
                                    : "\ndisconnected\n"),
              std::string::npos)
        << text;
    // Polls for up to 100 times 50 ms, so a monitor that hangs cannot block the test run.
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
        ::usleep(50000);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    // Tells TearDown that there is no process left to kill.
    pid = -1;
}

// Nothing listens on the port (bound, never listening): the monitor says it cannot connect and ends with 1.
TEST(MonitorStreamRefused, WebSocketSaysItCannotConnect)
{
    // Stays open until the monitor has ended: the bound socket keeps the port from being given to
    // another program that might listen on it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The address was bound with port 0, so the system picked the port and getsockname tells which
    // one.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    int errPipe[2];
    ASSERT_EQ(::pipe(errPipe), 0);
    const std::string url = "ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // This time standard error is captured, since the message about the failed connection is
    // expected there.
    if (pid == 0) {
        ::dup2(errPipe[1], 2);
        ::close(errPipe[0]);
        ::close(errPipe[1]);
        ::execl(TUIOMONITOR_PATH, "tuiomonitor", "--websocket", url.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(errPipe[1]);
    std::string err;
    char chunk[512];
    // Until the monitor ends (its end of the pipe closes), within a generous bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{errPipe[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = ::read(errPipe[0], chunk, sizeof chunk);
        if (n <= 0)
            break;
        err.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(errPipe[0]);
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 200 && (ended = ::waitpid(pid, &status, WNOHANG)) == 0; ++i)
        ::usleep(50000);
    // FAIL leaves the test at once, so the child is killed and reaped before it.
    if (ended != pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "tuiomonitor did not end: " << err;
    }
    ::close(fd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << err;
    // rfind from position 0 is a test for a prefix: the message has to open with this text, and
    // the reason follows it.
    EXPECT_EQ(err.rfind("tuiomonitor: cannot connect to " + url + ": ", 0), 0u) << err;
    EXPECT_EQ(err.find("Unknown error"), std::string::npos) << err;
}

// The suite and case names combine to Streams/MonitorStreamTest.ShowsAWholeGesture/Tcp11 and so
// on, which is what a test filter has to match.
INSTANTIATE_TEST_SUITE_P(Streams, MonitorStreamTest,
                         ::testing::Values(Case{"Tcp11", false, false}, Case{"Tcp20", false, true},
                                           Case{"WebSocket11", true, false}, Case{"WebSocket20", true, true}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv); // the streams' thread runs a Qt event loop
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
