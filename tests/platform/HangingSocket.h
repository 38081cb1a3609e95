// The unix socket of a compositor or X server that hangs: it listens but never accepts (its backlog full),
// accepts and never answers, or answers without end. Header-only, for in-process and whole-program tests.
#ifndef KORVO_TESTS_HANGINGSOCKET_H
#define KORVO_TESTS_HANGINGSOCKET_H

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

class HangingSocket
{
public:
    enum class Mode
    {
        BacklogFull,
        NeverAnswers,
        EndlessReply
    };

    HangingSocket(const QString& path, Mode mode)
    {
        // An existing path is never replaced: it may be a live server's.
        QDir().mkpath(QFileInfo(path).path());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        if (static_cast<size_t>(name.size()) >= sizeof address.sun_path)
            return;
        std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return;
        unlinkPath = path; // ours from here on
        if (::listen(fd, mode == Mode::BacklogFull ? 0 : 64) != 0)
            return;
        if (mode == Mode::BacklogFull) {
            // Connections of our own fill the queue until the next connect would wait.
            for (int i = 0; i < 64; ++i) {
                const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                    const int error = errno;
                    ::close(client);
                    listening = error == EAGAIN;
                    return;
                }
                fillers.push_back(client);
            }
            return;
        }
        listening = true;
        if (mode == Mode::EndlessReply)
            thread = std::thread([this] { answerForEver(); });
    }
    ~HangingSocket()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
        for (int client : fillers)
            ::close(client);
        if (fd >= 0)
            ::close(fd);
        if (!unlinkPath.isEmpty())
            QFile::remove(unlinkPath);
    }
    HangingSocket(const HangingSocket&) = delete;
    HangingSocket& operator=(const HangingSocket&) = delete;

    bool ok() const { return listening; }

    // A hanging X server on the first free display number from 900 on (its DISPLAY in *display).
    static std::unique_ptr<HangingSocket> xServer(Mode mode, QByteArray* display)
    {
        for (int number = 900; number < 1000; ++number) {
            if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(number)))
                continue; // a server that may listen on the abstract name only
            auto server =
                std::make_unique<HangingSocket>(QStringLiteral("/tmp/.X11-unix/X%1").arg(number), mode);
            if (server->ok()) {
                *display = ":" + QByteArray::number(number);
                return server;
            }
        }
        return nullptr;
    }

private:
    // One client at a time gets a reply that never ends: what looks like JSON, then spaces.
    void answerForEver()
    {
        const QByteArray chunk = QByteArray("{\"pid\":") + QByteArray(65536, ' ');
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            while (!stop) {
                pollfd out{client, POLLOUT, 0};
                if (::poll(&out, 1, 100) <= 0)
                    continue;
                if (::send(client, chunk.constData(), static_cast<size_t>(chunk.size()), MSG_NOSIGNAL) < 0)
                    break; // the client gave up
            }
            ::close(client);
        }
    }

    QString unlinkPath;
    int fd = -1;
    bool listening = false;
    std::vector<int> fillers;
    std::atomic<bool> stop{false};
    std::thread thread;
};

#endif
