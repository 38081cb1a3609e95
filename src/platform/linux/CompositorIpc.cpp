// The front window from the IPC sockets of sway and Hyprland: both name the focused window's process, for
// native Wayland and XWayland windows alike. One short connection per question, each step bounded in time, so
// that a stuck compositor cannot hang the caller.
#include "FrontWindowSource.h"
#include "FrontWindowReports.h"

#include <QByteArray>

#include <chrono>
#include <climits>
#include <cmath>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr int kTimeoutMs = 500;
// Far above a real reply (sway's tree of a crowded desktop is a few hundred kilobytes).
constexpr int kMaxReply = 16 * 1024 * 1024;

using Clock = std::chrono::steady_clock;

class Socket
{
public:
    // Connects without blocking: a compositor that listens but never accepts (its backlog full) answers
    // EAGAIN at once, one that accepts late gets until the deadline.
    explicit Socket(const std::string& path)
    {
        sockaddr_un address{};
        if (path.empty() || path.size() >= sizeof address.sun_path)
            return;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size());
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
            !(errno == EINPROGRESS && connected())) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Socket()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool isOpen() const { return fd >= 0; }

    bool sendAll(const QByteArray& data)
    {
        int sent = 0;
        while (sent < data.size()) {
            if (!waitFor(POLLOUT))
                return false;
            const ssize_t n =
                ::send(fd, data.constData() + sent, static_cast<size_t>(data.size() - sent), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            if (n > 0)
                sent += static_cast<int>(n);
        }
        return true;
    }

    // Appends what arrives until *out holds at least size bytes (size < 0: until the peer closes); false
    // when more than kMaxReply bytes come.
    bool receive(QByteArray* out, int size)
    {
        char buffer[16384];
        while (size < 0 || out->size() < size) {
            if (out->size() > kMaxReply)
                return false;
            if (!waitFor(POLLIN))
                return false;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n == 0)
                return size < 0;
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            if (n > 0)
                out->append(buffer, static_cast<int>(n));
        }
        return true;
    }

private:
    bool connected()
    {
        int error = 0;
        socklen_t size = sizeof error;
        return waitFor(POLLOUT) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }

    bool waitFor(short events)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        return r > 0 || (r < 0 && errno == EINTR);
    }

    int fd = -1;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
};

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

void addProcessName(long pid, std::vector<std::string>* names)
{
    const std::string name = pid > 0 ? executableFileName(pid) : std::string();
    if (!name.empty())
        names->push_back(name);
}

class SwayIpcSource : public FrontWindowSource
{
public:
    const char* name() const override { return "sway's IPC (SWAYSOCK)"; }
    const char* label() const override { return "sway IPC"; }

    bool frontNames(std::vector<std::string>* names) override
    {
        names->clear();
        Socket socket(environment("SWAYSOCK"));
        if (!socket.isOpen())
            return false;
        // "i3-ipc", payload length, message type (GET_TREE), all in the host's byte order.
        const char magic[] = "i3-ipc";
        const std::uint32_t header[2] = {0, 4};
        QByteArray request(magic, 6);
        request.append(reinterpret_cast<const char*>(header), sizeof header);
        QByteArray reply;
        if (!socket.sendAll(request) || !socket.receive(&reply, 14) || !reply.startsWith(magic))
            return false;
        std::uint32_t length = 0;
        std::memcpy(&length, reply.constData() + 6, sizeof length);
        if (length > static_cast<std::uint32_t>(kMaxReply) ||
            !socket.receive(&reply, 14 + static_cast<int>(length)))
            return false;
        long pid = 0;
        if (!swayFocusedPid(reply.mid(14, static_cast<int>(length)), &pid))
            return false;
        addProcessName(pid, names);
        return true;
    }
};

class HyprlandIpcSource : public FrontWindowSource
{
public:
    const char* name() const override { return "Hyprland's IPC (HYPRLAND_INSTANCE_SIGNATURE)"; }
    const char* label() const override { return "Hyprland IPC"; }

    bool frontNames(std::vector<std::string>* names) override
    {
        names->clear();
        const std::string signature = environment("HYPRLAND_INSTANCE_SIGNATURE");
        if (signature.empty() || signature.find('/') != std::string::npos)
            return false;
        // Newer releases keep the socket in the runtime folder, older ones in /tmp.
        const std::string runtime = environment("XDG_RUNTIME_DIR");
        for (const std::string& folder :
             {runtime.empty() ? std::string() : runtime + "/hypr", std::string("/tmp/hypr")}) {
            if (folder.empty())
                continue;
            Socket socket(folder + "/" + signature + "/.socket.sock");
            if (!socket.isOpen())
                continue;
            QByteArray reply;
            if (!socket.sendAll(QByteArrayLiteral("j/activewindow")) || !socket.receive(&reply, -1))
                return false;
            long pid = 0;
            if (!hyprlandActivePid(reply, &pid))
                return false;
            addProcessName(pid, names);
            return true;
        }
        return false;
    }
};

} // namespace

std::unique_ptr<FrontWindowSource> makeSwayIpcSource()
{
    return std::make_unique<SwayIpcSource>();
}

std::unique_ptr<FrontWindowSource> makeHyprlandIpcSource()
{
    return std::make_unique<HyprlandIpcSource>();
}

} // namespace platform
