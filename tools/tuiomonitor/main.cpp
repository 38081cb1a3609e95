// tuiomonitor [--port N] [--address A | --loopback] [--frames | --window]
// Listens for TUIO 1.1 over UDP and prints, one line per event, what a client sees from each sender; with
// --window it draws the live cursors instead.
#include "TouchView.h"
#include "TuioMonitor.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int)
{
    stopRequested = 1;
}

void usage(std::FILE* out)
{
    std::fputs(
        "Usage: tuiomonitor [--port N] [--address A | --loopback] [--frames | --window]\n"
        "Prints the TUIO 1.1 cursors that arrive on a UDP port: added, moved and removed, per sender,\n"
        "and frames a client would drop as late.\n"
        "  --port N      UDP port to listen on (default 3333; 0 picks a free one)\n"
        "  --address A   local IPv4 address to listen on (default 0.0.0.0, every interface)\n"
        "  --loopback    listen on 127.0.0.1 only\n"
        "  --frames      also print every committed cursor frame (keep-alives included)\n"
        "  --window      open a window that draws the live cursors per sender, with frames per second,\n"
        "                the last fseq and the bundles a client would drop as late\n",
        out);
}

bool parsePort(const char* text, int& port)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 65535) {
        return false;
    }
    port = static_cast<int>(value);
    return true;
}

// The live view: reads the socket whenever it has datagrams, until the window closes or a signal arrives.
int runWindow(int argc, char** argv, int fd, const std::string& address, unsigned port)
{
    QApplication app(argc, argv);
    TouchView view;
    view.setWindowTitle(
        QStringLiteral("TUIO monitor - %1:%2").arg(QString::fromStdString(address)).arg(port));
    view.show();
    QSocketNotifier readable(fd, QSocketNotifier::Read);
    QObject::connect(&readable, &QSocketNotifier::activated, [&view, fd] {
        static char buffer[65536];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0)
            return;
        char host[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
        const int known = view.senders().size();
        const QString sender = QStringLiteral("%1:%2").arg(host).arg(ntohs(from.sin_port));
        view.feed(buffer, static_cast<std::size_t>(n), sender);
        if (view.senders().size() > known)
            std::printf("heard from %s\n", qPrintable(sender));
    });
    QTimer stopCheck;
    QObject::connect(&stopCheck, &QTimer::timeout, [] {
        if (stopRequested)
            QCoreApplication::quit();
    });
    stopCheck.start(200);
    app.exec();
    close(fd);
    std::printf("stopped\n");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    int port = 3333;
    std::string address = "0.0.0.0";
    bool frames = false;
    bool window = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            if (!parsePort(argv[++i], port)) {
                std::fprintf(stderr, "tuiomonitor: invalid port '%s'\n", argv[i]);
                return 2;
            }
        } else if (arg == "--address" && i + 1 < argc) {
            address = argv[++i];
        } else if (arg == "--loopback") {
            address = "127.0.0.1";
        } else if (arg == "--frames") {
            frames = true;
        } else if (arg == "--window") {
            window = true;
        } else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }

    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
        std::fprintf(stderr, "tuiomonitor: '%s' is not an IPv4 address\n", address.c_str());
        return 2;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t localLength = sizeof local;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
        std::fprintf(stderr, "tuiomonitor: cannot listen on %s:%d: %s\n", address.c_str(), port,
                     std::strerror(errno));
        return 1;
    }

    // No SA_RESTART: a signal ends the wait at once.
    struct sigaction action
    {
    };
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    std::printf("listening on %s:%u\n", address.c_str(), static_cast<unsigned>(ntohs(local.sin_port)));
    if (window)
        return runWindow(argc, argv, fd, address, ntohs(local.sin_port));

    TuioMonitor monitor(frames);
    static char buffer[65536];
    while (!stopRequested) {
        pollfd p{fd, POLLIN, 0};
        // The timeout closes the gap between the flag test and the wait.
        if (poll(&p, 1, 200) <= 0) {
            continue;
        }
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n =
            recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            continue;
        }
        char host[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
        const std::string sender = std::string(host) + ":" + std::to_string(ntohs(from.sin_port));
        for (const TuioMonitorEvent& event : monitor.feed(buffer, static_cast<std::size_t>(n), sender)) {
            std::printf("%s\n", formatEvent(event).c_str());
        }
    }
    close(fd);
    std::printf("stopped\n");
    return 0;
}
