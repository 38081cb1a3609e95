// Cost of one frame on the hot path: every cursor moved, then sendFrame (encode and send one bundle).
//
// Figures per cursor count, all against one loopback receiver that a reader thread drains:
//   BM_BareSend      the floor on its own: one send() of a datagram as large as the frame, on a connected
//                    socket
//   BM_Frame         the whole frame, with a bare send of the same size right after it in the same loop;
//                    x_bare_send is the frame's time over the bare send's, both in CPU time of the sending
//                    thread and both from this one run, so that a loaded machine's waits and its changing
//                    load weigh on both alike. The benchmark's own time counts the pair.
//   BM_EncodeOnly    the frame with send() answered at once (this program replaces send(), so the library's
//                    own calls land here), i.e. moves, clock reads and encoding alone
// BM_FrameToNobodyListening sends where nobody listens (the kernel answers with ICMP port unreachable).
// The sender never runs further ahead of the reader than the receive buffer holds, so no datagram is lost
// (received_share is 1); the waits for the reader cost the sending thread no CPU time.
// Allocations are counted by replacing the global operator new of this program.
#include "TUIONumbering.h"
#include "TUIOServer.h"

#include "../CountingNew.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <netinet/in.h>
#include <new>
#include <sys/socket.h>
#include <sys/uio.h>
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

// A loopback UDP socket on a free port; with drain, a thread reads and discards everything that arrives, many
// datagrams a call, from a receive buffer as large as the system lets it be.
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
        // Beyond the system's limit only with the right to raise it (root); the kernel doubles the figure.
        int wanted = 8 * 1024 * 1024;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0) {
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
        }
        socklen_t size = sizeof receiveBuffer;
        ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, &size);
        timeval timeout{0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        reader = std::thread([this] {
            constexpr unsigned batch = 64;
            static char buffers[batch][65536];
            iovec parts[batch];
            mmsghdr messages[batch];
            while (!stop.load(std::memory_order_relaxed)) {
                for (unsigned i = 0; i < batch; ++i) {
                    parts[i] = {buffers[i], sizeof buffers[i]};
                    messages[i] = {};
                    messages[i].msg_hdr.msg_iov = &parts[i];
                    messages[i].msg_hdr.msg_iovlen = 1;
                }
                const int count = ::recvmmsg(fd, messages, batch, MSG_WAITFORONE, nullptr);
                if (count > 0) {
                    received.fetch_add(static_cast<std::size_t>(count), std::memory_order_release);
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

    // How many datagrams of size bytes may wait unread without the buffer overflowing, with room to spare
    // (each one also takes the kernel's bookkeeping).
    std::size_t unreadAllowed(std::size_t size) const
    {
        return std::max<std::size_t>(1, static_cast<std::size_t>(receiveBuffer) / (size + 1024) / 2);
    }
    // Waits, without using the processor, until at most allowed of sent datagrams are unread; false when
    // the reader has not caught up within a second.
    bool waitForReader(std::size_t sent, std::size_t allowed) const
    {
        for (int wait = 0; wait < 20000; ++wait) {
            const std::size_t arrived = received.load(std::memory_order_acquire);
            if (arrived >= sent || sent - arrived <= allowed) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return false;
    }

    // The count once nothing more arrives for a while (at most two seconds): a server's announcement and
    // farewell bundles, and datagrams of an earlier benchmark still in flight, are in it.
    std::size_t settled() const
    {
        std::size_t count = received.load(std::memory_order_acquire);
        for (int wait = 0; wait < 100; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const std::size_t now = received.load(std::memory_order_acquire);
            if (now == count) {
                break;
            }
            count = now;
        }
        return count;
    }

    int port = 0;
    std::atomic<std::size_t> received{0};

private:
    int fd = -1;
    int receiveBuffer = 0;
    std::atomic<bool> stop{false};
    std::thread reader;
};

// The one drained receiver of every benchmark of this run.
LoopbackPort& drainedReceiver()
{
    static LoopbackPort port(true);
    return port;
}

// A UDP socket connected to destination's port on the loopback address.
int connectedSocket(const LoopbackPort& destination)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(destination.port));
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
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

void BM_BareSend(benchmark::State& state)
{
    const int cursorCount = static_cast<int>(state.range(0));
    LoopbackPort& destination = drainedReceiver();
    const int fd = connectedSocket(destination);
    static char datagram[65536] = {};
    const std::size_t size = frameSize(cursorCount);
    const std::size_t allowed = destination.unreadAllowed(size);
    std::size_t sent = destination.settled();
    for (auto _ : state) {
        benchmark::DoNotOptimize(::send(fd, datagram, size, 0));
        if (++sent % 16 == 0 && !destination.waitForReader(sent, allowed)) {
            state.SkipWithError("the receiver does not keep up");
            break;
        }
    }
    destination.waitForReader(sent, 0); // none of these left for the next benchmark to count
    state.counters["bytes"] = static_cast<double>(size);
    ::close(fd);
}

// bareSendAlongside: a bare send of the frame's size follows each frame (see the top of the file).
void frame(benchmark::State& state, LoopbackPort& destination, bool freeSend, bool bareSendAlongside)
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
    const int bareFd = bareSendAlongside ? connectedSocket(destination) : -1;
    static char datagram[65536] = {};
    const std::size_t size = frameSize(cursorCount);
    const bool paced = bareSendAlongside;
    const std::size_t allowed = destination.unreadAllowed(size);
    // Counted from here: the server's announcement and the first frame have arrived. A large frame may go
    // out as several datagrams: one more frame tells how many.
    std::size_t receivedBefore = 0;
    std::size_t datagramsPerFrame = 1;
    if (paced) {
        const std::size_t announced = destination.settled();
        server.sendFrame();
        receivedBefore = destination.settled();
        datagramsPerFrame = std::max<std::size_t>(1, receivedBefore - announced);
    }
    std::size_t sent = receivedBefore;

    double x = 0;
    std::size_t iteration = 0;
    double frameNs = 0;
    double bareNs = 0;
    sendIsFree = freeSend;
    const std::size_t allocationsBefore = allocationCount;
    for (auto _ : state) {
        x = x < 0.99 ? x + 0.001 : 0;
        // The thread's CPU clock is a system call: read only where the pair is timed, so that the other
        // modes measure the frame alone.
        const double start = bareFd >= 0 ? threadCpuNs() : 0;
        for (int c = 0; c < cursorCount; ++c) {
            server.moveCursor(c, x, 1 - x);
        }
        server.sendFrame();
        if (bareFd >= 0) {
            const double framed = threadCpuNs();
            frameNs += framed - start;
            benchmark::DoNotOptimize(::send(bareFd, datagram, size, 0));
            bareNs += threadCpuNs() - framed;
        }
        sent += datagramsPerFrame + (bareFd >= 0 ? 1 : 0);
        if (paced && ++iteration % 8 == 0 && !destination.waitForReader(sent, allowed)) {
            state.SkipWithError("the receiver does not keep up");
            break;
        }
    }
    sendIsFree = false;
    const std::size_t allocations = allocationCount - allocationsBefore;
    const double frames = static_cast<double>(state.iterations());
    state.counters["allocs_per_frame"] = static_cast<double>(allocations) / frames;
    if (bareFd >= 0) {
        ::close(bareFd);
        state.counters["frame_cpu_ns"] = frameNs / frames;
        state.counters["bare_send_cpu_ns"] = bareNs / frames;
        if (bareNs > 0) {
            state.counters["x_bare_send"] = frameNs / bareNs;
        }
        // Everything sent has arrived once the reader caught up; a share below 1 means lost datagrams.
        destination.waitForReader(sent, 0);
        state.counters["datagrams_per_frame"] = static_cast<double>(datagramsPerFrame);
        state.counters["received_share"] = static_cast<double>(destination.received.load() - receivedBefore) /
                                           static_cast<double>(sent - receivedBefore);
    }
}

void BM_Frame(benchmark::State& state)
{
    frame(state, drainedReceiver(), false, true);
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

BENCHMARK(BM_BareSend)->ArgName("cursors")->Arg(1)->Arg(10)->Arg(50)->Arg(256);
BENCHMARK(BM_Frame)->ArgName("cursors")->Arg(1)->Arg(10)->Arg(50)->Arg(256);
BENCHMARK(BM_EncodeOnly)->ArgName("cursors")->Arg(1)->Arg(10)->Arg(50)->Arg(256);
BENCHMARK(BM_FrameToNobodyListening)->ArgName("cursors")->Arg(1)->Arg(10)->Arg(50)->Arg(256);

} // namespace

BENCHMARK_MAIN();
