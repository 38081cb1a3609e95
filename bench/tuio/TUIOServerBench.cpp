// Cost of one frame on the hot path: every cursor moved, then sendFrame (encode and send one bundle).
//
// Three figures per cursor count, all against one loopback receiver that a reader thread drains:
//   BM_BareSend      the floor: one send() of a datagram as large as the frame, on a connected socket
//   BM_Frame         the whole frame; x_bare_send is its time over BM_BareSend's of the same size (both
//                    in CPU time of the sending thread, so that a loaded machine's waits do not count)
//   BM_EncodeOnly    the frame with send() answered at once (this program replaces send(), so the library's
//                    own calls land here), i.e. moves, clock reads and encoding alone
// BM_FrameToNobodyListening sends where nobody listens (the kernel answers with ICMP port unreachable).
// Allocations are counted by replacing the global operator new of this program.
#include "TUIONumbering.h"
#include "TUIOServer.h"

#include "../CountingNew.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <ctime>
#include <cstdlib>
#include <map>
#include <netinet/in.h>
#include <new>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using bench::allocationCount;

namespace {
std::atomic<bool> sendIsFree{false};
} // namespace

// Every send() of this program, the UDP library's included. With sendIsFree it only reports success, so
// that a frame's cost without the system call can be measured.
extern "C" ssize_t send(int fd, const void* data, size_t size, int flags)
{
    if (sendIsFree.load(std::memory_order_relaxed)) {
        return static_cast<ssize_t>(size);
    }
    return static_cast<ssize_t>(::syscall(SYS_sendto, fd, data, size, flags, nullptr, 0));
}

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

// The one drained receiver of every benchmark of this run.
LoopbackPort& drainedReceiver()
{
    static LoopbackPort port(true);
    return port;
}

// Bytes of a frame that moves all of n cursors: bundle head and time tag, alive, n set messages, fseq.
std::size_t frameSize(int n)
{
    const std::size_t count = static_cast<std::size_t>(n);
    return 16 + (4 + 12 + 4 * ((count + 3 + 3) / 4) + 8 + 4 * count) + 56 * count + 32;
}

double threadCpuNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// Nanoseconds per bare send, by cursor count, for the frames' ratio.
std::map<int, double>& bareSendNs()
{
    static std::map<int, double> times;
    return times;
}

void BM_BareSend(benchmark::State& state)
{
    const int cursorCount = static_cast<int>(state.range(0));
    LoopbackPort& destination = drainedReceiver();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(destination.port));
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    static char datagram[65536] = {};
    const std::size_t size = frameSize(cursorCount);
    const double start = threadCpuNs();
    for (auto _ : state) {
        benchmark::DoNotOptimize(::send(fd, datagram, size, 0));
    }
    if (state.iterations() > 0) {
        bareSendNs()[cursorCount] = (threadCpuNs() - start) / static_cast<double>(state.iterations());
    }
    state.counters["bytes"] = static_cast<double>(size);
    ::close(fd);
}

void frame(benchmark::State& state, LoopbackPort& destination, bool freeSend, bool versusBareSend)
{
    const int cursorCount = static_cast<int>(state.range(0));
    TUIONumbering numbering; // kept in no file: a benchmark is not a run of the program
    TUIOServer server(resolveHost("127.0.0.1"), destination.port, true, numbering);
    if (!server.isInitialized()) {
        state.SkipWithError("server not initialised");
        return;
    }
    for (int c = 0; c < cursorCount; ++c) {
        server.addCursor(c, 0.5, 0.5);
    }
    server.sendFrame();

    double x = 0;
    sendIsFree = freeSend;
    const std::size_t allocationsBefore = allocationCount;
    const double start = threadCpuNs();
    for (auto _ : state) {
        x = x < 0.99 ? x + 0.001 : 0;
        for (int c = 0; c < cursorCount; ++c) {
            server.moveCursor(c, x, 1 - x);
        }
        server.sendFrame();
    }
    const double elapsedNs = threadCpuNs() - start;
    sendIsFree = false;
    const std::size_t allocations = allocationCount - allocationsBefore;
    const double frames = static_cast<double>(state.iterations());
    state.counters["allocs_per_frame"] = static_cast<double>(allocations) / frames;
    const auto bare = bareSendNs().find(cursorCount);
    if (versusBareSend && bare != bareSendNs().end() && bare->second > 0) {
        state.counters["x_bare_send"] = elapsedNs / frames / bare->second;
    }
}

void BM_Frame(benchmark::State& state)
{
    LoopbackPort& destination = drainedReceiver();
    const std::size_t before = destination.received.load();
    frame(state, destination, false, true);
    // Datagrams still in flight when the loop ended are not counted: a share a little below 1 is normal.
    state.counters["received_share"] =
        static_cast<double>(destination.received.load() - before) / static_cast<double>(state.iterations());
}

void BM_EncodeOnly(benchmark::State& state)
{
    frame(state, drainedReceiver(), true, false);
}

void BM_FrameToNobodyListening(benchmark::State& state)
{
    LoopbackPort destination(false);
    frame(state, destination, false, false);
}

// The baseline of each size runs before the frames that divide by it.
BENCHMARK(BM_BareSend)->ArgName("cursors")->Arg(1)->Arg(10)->Arg(50)->Arg(256);
BENCHMARK(BM_Frame)->ArgName("cursors")->Arg(1)->Arg(10)->Arg(50)->Arg(256);
BENCHMARK(BM_EncodeOnly)->ArgName("cursors")->Arg(1)->Arg(10)->Arg(50)->Arg(256);
BENCHMARK(BM_FrameToNobodyListening)->ArgName("cursors")->Arg(1)->Arg(10)->Arg(50)->Arg(256);

} // namespace

BENCHMARK_MAIN();
