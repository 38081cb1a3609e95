#include "OscTestSupport.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace osctest {

OneReadTcpReceiver::OneReadTcpReceiver(std::uint16_t port)
{
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        fd = -1;
    }
    if (fd >= 0) {
        reader = std::thread([this] { run(); });
    }
}

OneReadTcpReceiver::~OneReadTcpReceiver()
{
    if (fd >= 0) {
        // Ends the reader's recv().
        ::shutdown(fd, SHUT_RDWR);
        reader.join();
        ::close(fd);
    }
}

void OneReadTcpReceiver::run()
{
    // A receiver that keeps up: on a loaded machine a reader woken late finds two frames in one read and
    // drops both, as the reference receiver would, whatever the sender did. Where the system allows it,
    // real-time priority wakes it as soon as a frame arrives; elsewhere it reads as any thread does.
    sched_param realTime{};
    realTime.sched_priority = 10;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &realTime);
    // As large as the biggest bundle a server may send, and its size.
    std::vector<std::uint8_t> buffer(65536 + 4);
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            const std::lock_guard<std::mutex> guard(lock);
            streamEnded = true;
            arrived.notify_all();
            return;
        }
        const std::size_t read = static_cast<std::size_t>(n);
        const std::lock_guard<std::mutex> guard(lock);
        if (read >= 4 && std::size_t{readUint32(buffer, 0)} + 4 == read) {
            taken.emplace_back(buffer.begin() + 4, buffer.begin() + static_cast<std::ptrdiff_t>(read));
            arrived.notify_all();
        } else {
            ++dropped;
        }
    }
}

std::optional<Bytes> OneReadTcpReceiver::receive(int timeoutMs)
{
    std::unique_lock<std::mutex> guard(lock);
    if (!arrived.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                          [this] { return !taken.empty() || streamEnded; }) ||
        taken.empty()) {
        return std::nullopt;
    }
    Bytes bundle = std::move(taken.front());
    taken.pop_front();
    return bundle;
}

int OneReadTcpReceiver::droppedReads() const
{
    const std::lock_guard<std::mutex> guard(lock);
    return dropped;
}

bool OneReadTcpReceiver::ended() const
{
    const std::lock_guard<std::mutex> guard(lock);
    return streamEnded;
}

} // namespace osctest
