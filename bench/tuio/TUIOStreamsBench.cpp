// What the stream transports cost the touch road: one frame (10 cursors moved, then sendFrame) to a drained
// UDP port alone, and to the same port plus 10 WebSocket clients that read everything, in the same run.
// The sending thread's allocations are counted by replacing the global operator new; the streams' own thread
// sends to the clients and is not timed here.
#include "TUIONumbering.h"
#include "TUIOServer.h"
#include "TUIOStreams.h"

#include "../CountingNew.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using bench::allocationCount;

namespace {

constexpr int cursorCount = 10;

// Sockets read and discarded by a thread of their own.
class Drain
{
public:
    ~Drain()
    {
        stop = true;
        if (reader.joinable()) {
            reader.join();
        }
        for (int fd : fds) {
            ::close(fd);
        }
    }
    void start()
    {
        reader = std::thread([this] {
            static char buffer[65536];
            std::vector<pollfd> polls;
            for (int fd : fds) {
                polls.push_back(pollfd{fd, POLLIN, 0});
            }
            while (!stop.load(std::memory_order_relaxed)) {
                if (::poll(polls.data(), polls.size(), 100) > 0) {
                    for (const pollfd& p : polls) {
                        if (p.revents & POLLIN) {
                            ::recv(p.fd, buffer, sizeof buffer, 0);
                        }
                    }
                }
            }
        });
    }
    std::vector<int> fds;

private:
    std::atomic<bool> stop{false};
    std::thread reader;
};

int loopbackSocket(int type, int port)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (type == SOCK_DGRAM && port == 0) {
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    return fd;
}

int portOf(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A WebSocket client: the opening handshake, then only reading (by the drain).
int webSocketClient(int port)
{
    const int fd = loopbackSocket(SOCK_STREAM, port);
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string response;
    char byte = 0;
    while (response.find("\r\n\r\n") == std::string::npos && ::recv(fd, &byte, 1, 0) == 1) {
        response.push_back(byte);
    }
    return fd;
}

void frames(benchmark::State& state, int webSocketClients, int tcpClients = 0)
{
    Drain drain;
    const int udp = loopbackSocket(SOCK_DGRAM, 0);
    drain.fds.push_back(udp);
    TUIOStreams streams;
    TUIOStreams::Config config;
    config.webSocketPort = 0;
    config.tcpPort = 0;
    if (webSocketClients + tcpClients > 0 && !streams.configure(config)) {
        state.SkipWithError("cannot listen");
        return;
    }
    for (int i = 0; i < webSocketClients; ++i) {
        drain.fds.push_back(webSocketClient(streams.webSocketPort()));
    }
    for (int i = 0; i < tcpClients; ++i) {
        drain.fds.push_back(loopbackSocket(SOCK_STREAM, streams.tcpPort()));
    }
    while (streams.clientCount() < webSocketClients + tcpClients) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    drain.start();

    TUIONumbering numbering; // kept in no file: a benchmark is not a run of the program
    TUIOServer server(resolveHost("127.0.0.1"), portOf(udp), true, numbering);
    if (!server.isInitialized()) {
        state.SkipWithError("server not initialised");
        return;
    }
    server.setStreams(&streams);
    for (int c = 0; c < cursorCount; ++c) {
        server.addCursor(c, 0.5, 0.5);
    }
    server.sendFrame();
    double x = 0;
    // Warm-up: the ring's buffers reach the frame's size.
    for (int i = 0; i < 200; ++i) {
        server.moveCursor(0, x += 0.001, 0.5);
        server.sendFrame();
    }

    const std::size_t allocationsBefore = allocationCount;
    for (auto _ : state) {
        x = x < 0.99 ? x + 0.001 : 0;
        for (int c = 0; c < cursorCount; ++c) {
            server.moveCursor(c, x, 1 - x);
        }
        server.sendFrame();
    }
    const double count = static_cast<double>(state.iterations());
    state.counters["allocs_per_frame"] = static_cast<double>(allocationCount - allocationsBefore) / count;
    state.counters["clients_left"] = streams.clientCount();
}

void BM_FrameToUdp(benchmark::State& state)
{
    frames(state, 0);
}
void BM_FrameToUdpAnd10WebSockets(benchmark::State& state)
{
    frames(state, 10);
}

void BM_FrameToUdpAnd10WebSocketsAnd10Tcp(benchmark::State& state)
{
    frames(state, 10, 10);
}

BENCHMARK(BM_FrameToUdp);
BENCHMARK(BM_FrameToUdpAnd10WebSockets);
BENCHMARK(BM_FrameToUdpAnd10WebSocketsAnd10Tcp);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv); // the streams' thread runs a Qt event loop
    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    return 0;
}
