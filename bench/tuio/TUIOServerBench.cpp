// Cost of one frame on the hot path: every cursor moved, then sendFrame (encode and send one bundle).
// Destinations: a loopback port drained by a reader thread, and a port where nobody listens (the kernel
// answers with ICMP port unreachable and every other send fails). Allocations are counted by replacing the
// global operator new of this program.
#include "TUIONumbering.h"
#include "TUIOServer.h"

#include "../CountingNew.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <netinet/in.h>
#include <new>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using bench::allocationCount;

namespace {

// A loopback UDP socket on a free port; with drain, a thread reads and discards everything that arrives.
class LoopbackPort
{
public:
    explicit LoopbackPort(bool drain)
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        if (!drain) {
            // Nobody listens on the port from now on.
            ::close(fd);
            fd = -1;
            return;
        }
        timeval timeout{0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        reader = std::thread([this] {
            static char buffer[65536];
            while (!stop.load(std::memory_order_relaxed)) {
                if (::recv(fd, buffer, sizeof buffer, 0) > 0) {
                    received.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    ~LoopbackPort()
    {
        stop = true;
        if (reader.joinable()) {
            reader.join();
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }

    int port = 0;
    std::atomic<std::size_t> received{0};

private:
    int fd = -1;
    std::atomic<bool> stop{false};
    std::thread reader;
};

void frame(benchmark::State& state, bool drained)
{
    const int cursorCount = static_cast<int>(state.range(0));
    LoopbackPort destination(drained);
    TUIONumbering numbering; // kept in no file: a benchmark is not a run of the program
    TUIOServer server("127.0.0.1", destination.port, 65536, nullptr, &numbering);
    if (!server.isInitialized()) {
        state.SkipWithError("server not initialised");
        return;
    }
    for (int c = 0; c < cursorCount; ++c) {
        server.addCursor(c, 0.5, 0.5);
    }
    server.sendFrame();

    double x = 0;
    const std::size_t allocationsBefore = allocationCount;
    for (auto _ : state) {
        x = x < 0.99 ? x + 0.001 : 0;
        for (int c = 0; c < cursorCount; ++c) {
            server.moveCursor(c, x, 1 - x);
        }
        server.sendFrame();
    }
    const std::size_t allocations = allocationCount - allocationsBefore;
    const double frames = static_cast<double>(state.iterations());
    state.counters["allocs_per_frame"] = static_cast<double>(allocations) / frames;
    state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    if (drained) {
        state.counters["received_share"] = static_cast<double>(destination.received.load()) / frames;
    }
}

void BM_FrameToDrainedReceiver(benchmark::State& state)
{
    frame(state, true);
}
void BM_FrameToNobodyListening(benchmark::State& state)
{
    frame(state, false);
}

// The floor under every frame: one send() of a datagram as large as the frame of 10 cursors (688 bytes)
// on a connected socket, without any encoding.
void BM_BareSendOfTenCursorFrameSize(benchmark::State& state)
{
    LoopbackPort destination(state.range(0) != 0);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(destination.port));
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    static char datagram[16 + 80 + 10 * 56 + 32] = {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(::send(fd, datagram, sizeof datagram, 0));
    }
    ::close(fd);
}

BENCHMARK(BM_BareSendOfTenCursorFrameSize)->ArgName("drained")->Arg(1)->Arg(0);
BENCHMARK(BM_FrameToDrainedReceiver)->Arg(1)->Arg(10)->Arg(50)->Arg(256);
BENCHMARK(BM_FrameToNobodyListening)->Arg(1)->Arg(10)->Arg(50)->Arg(256);

} // namespace

BENCHMARK_MAIN();
