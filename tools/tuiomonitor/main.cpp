// tuiomonitor [--port N] [--address A | --loopback] [--frames | --window]
// tuiomonitor (--tcp HOST:PORT | --websocket ws://HOST:PORT/) [--frames]
// Listens for TUIO 1.1 or 2.0 over UDP, or connects to a TCP or WebSocket server, and prints, one line per
// event, what a client sees from each sender; with --window it draws the live cursors instead.
#include "TouchView.h"
#include "TuioMonitor.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Written by the signal handler and read by the loops and timers below. volatile sig_atomic_t is
// the type a handler may portably write.
volatile std::sig_atomic_t stopRequested = 0;

// Does nothing but raise the flag, since printing, closing or quitting Qt is not allowed inside a
// signal handler. Each mode looks at the flag at least about every 200 ms while idle.
void requestStop(int)
{
    stopRequested = 1;
}

void usage(std::FILE* out)
{
    std::fputs(
        "Usage: tuiomonitor [--port N] [--address A | --loopback] [--frames | --window]\n"
        "       tuiomonitor (--tcp HOST:PORT | --websocket ws://HOST:PORT/) [--frames]\n"
        "Prints the TUIO 1.1 cursors (or TUIO 2.0 pointers) that arrive on a UDP port: added, moved and\n"
        "removed, per sender, and frames a client would drop as late.\n"
        "  --tcp H:P     connect to a TUIO TCP server instead (bundles after a 4-byte big-endian size)\n"
        "  --websocket U connect to a TUIO WebSocket server instead (one bundle per binary message)\n"
        "  --port N      UDP port to listen on (default 3333; 0 picks a free one)\n"
        "  --address A   local IPv4 address to listen on (default 0.0.0.0, every interface)\n"
        "  --loopback    listen on 127.0.0.1 only\n"
        "  --frames      also print every committed cursor frame (keep-alives included)\n"
        "  --window      open a window that draws the live cursors per sender, with frames per second,\n"
        "                the last fseq and the bundles a client would drop as late\n"
        "  -h, --help    print this help\n",
        out);
}

// Takes the whole text or nothing: "3333" passes, while "80x" stops at the x, an empty text has no
// digits and 70000 is out of range. port is left alone on failure.
bool parsePort(const char* text, int& port)
{
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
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
    // Has to exist before the widget, the notifier and the timer, which all depend on it.
    QApplication app(argc, argv);
    TouchView view;
    view.setWindowTitle(
        QStringLiteral("TUIO monitor - %1:%2").arg(QString::fromStdString(address)).arg(port));
    view.show();
    // Fires again as long as data is waiting, so the handler can read one datagram per call and
    // the window still gets its turn to repaint.
    QSocketNotifier readable(fd, QSocketNotifier::Read);
    QObject::connect(&readable, &QSocketNotifier::activated, [&view, fd] {
        // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut short.
        // static keeps it off the stack.
        static char buffer[65536];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        // The notifier can fire with nothing left to read; without MSG_DONTWAIT the call would
        // then block the whole window.
        const ssize_t n = recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0)
            return;
        char host[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
        // Compared with the size after feed, so the line below is printed when a datagram adds a
        // sender and not for each datagram.
        const int known = view.senders().size();
        const QString sender = QStringLiteral("%1:%2").arg(host).arg(ntohs(from.sin_port));
        view.feed(buffer, static_cast<std::size_t>(n), sender);
        if (view.senders().size() > known)
            std::printf("heard from %s\n", qPrintable(sender));
    });
    // A signal does not wake Qt's event loop to run code here, so the timer polls the flag.
    QTimer stopCheck;
    QObject::connect(&stopCheck, &QTimer::timeout, [] {
        if (stopRequested)
            QCoreApplication::quit();
    });
    stopCheck.start(200);
    app.exec();
    // The socket was opened by main, but this function closes it once the event loop has ended.
    close(fd);
    std::printf("stopped\n");
    return 0;
}

// Shared by the TCP and WebSocket clients, which have one fixed sender name for the whole
// connection.
void print(TuioMonitor& monitor, const char* data, std::size_t size, const std::string& sender)
{
    for (const TuioMonitorEvent& event : monitor.feed(data, size, sender)) {
        std::printf("%s\n", formatEvent(event).c_str());
    }
}

// A TCP client: each bundle follows its size as a 4-byte big-endian integer.
int runTcp(const std::string& hostPort, bool frames)
{
    // Splits at the last colon: "localhost:3333" gives the host "localhost" and, from the
    // character after the colon, the service "3333" for getaddrinfo.
    const std::size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos) {
        std::fprintf(stderr, "tuiomonitor: '%s' is not HOST:PORT\n", hostPort.c_str());
        return 2;
    }
    const std::string host = hostPort.substr(0, colon);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int fd = -1;
    if (getaddrinfo(host.c_str(), hostPort.c_str() + colon + 1, &hints, &found) == 0 && found != nullptr) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
        // Released only after connect, which still reads the address out of this list.
        freeaddrinfo(found);
    }
    if (fd < 0) {
        std::fprintf(stderr, "tuiomonitor: cannot connect to %s\n", hostPort.c_str());
        return 1;
    }
    std::printf("connected to %s\n", hostPort.c_str());
    TuioMonitor monitor(frames);
    std::string pending;
    static char buffer[65536];
    while (!stopRequested) {
        pollfd p{fd, POLLIN, 0};
        // 0 is the timeout and -1 an error such as an interrupting signal. Both go back to test
        // the stop flag.
        if (poll(&p, 1, 200) <= 0) {
            continue;
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // 0 means the server closed the connection, a negative value that reading failed. A bundle
        // still incomplete in pending is dropped.
        if (n <= 0) {
            std::printf("disconnected\n");
            break;
        }
        // TCP keeps no message boundaries: one read may end inside a size or a bundle, or hold
        // several bundles. Bytes therefore collect here until a bundle is complete.
        pending.append(buffer, static_cast<std::size_t>(n));
        while (pending.size() >= 4) {
            // Read as unsigned, because a plain char of 0x80 or more can be negative and would
            // spoil the sum. The bytes 0, 0, 1, 44 give 256 + 44 = 300.
            const auto* bytes = reinterpret_cast<const unsigned char*>(pending.data());
            const std::size_t size = (std::size_t{bytes[0]} << 24) | (std::size_t{bytes[1]} << 16) |
                                     (std::size_t{bytes[2]} << 8) | bytes[3];
            // For a size of 300 it waits until 304 bytes are there. The size stays in pending and
            // is decoded again after the next read.
            if (pending.size() < 4 + size) {
                break;
            }
            print(monitor, pending.data() + 4, size, hostPort);
            // Only after print, which reads straight from pending.
            pending.erase(0, 4 + size);
        }
    }
    close(fd);
    std::printf("stopped\n");
    return 0;
}

// A WebSocket client (Qt WebSockets): each binary message is one bundle.
int runWebSocket(int argc, char** argv, const QString& url, bool frames)
{
    // No window in this mode, so the event loop comes from QCoreApplication and no display is
    // needed.
    QCoreApplication app(argc, argv);
    TuioMonitor monitor(frames);
    QWebSocket socket;
    const std::string sender = url.toStdString();
    QObject::connect(&socket, &QWebSocket::connected,
                     [&] { std::printf("connected to %s\n", sender.c_str()); });
    QObject::connect(&socket, &QWebSocket::binaryMessageReceived, [&](const QByteArray& message) {
        print(monitor, message.constData(), static_cast<std::size_t>(message.size()), sender);
    });
    // A close frame from the server is a clean end; without one the connection was lost, and Qt's error
    // says how (its text reads "Unknown error" when there was none).
    bool connected = false, closing = false, failed = false;
    QString error;
    QObject::connect(&socket, &QWebSocket::connected, [&] { connected = true; });
    QObject::connect(&socket, &QWebSocket::aboutToClose, [&] { closing = true; });
    QObject::connect(&socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error),
                     [&](QAbstractSocket::SocketError) {
                         // Keeps the first error, so a later one does not hide the cause.
                         if (error.isEmpty())
                             error = socket.errorString();
                         // Before the connection stands this is the end of the run, with exit code
                         // 1. Afterwards the text is only kept, for the disconnected handler to
                         // print.
                         if (!connected) {
                             std::fprintf(stderr, "tuiomonitor: cannot connect to %s: %s\n", sender.c_str(),
                                          qPrintable(error));
                             failed = true;
                             QCoreApplication::quit();
                         }
                     });
    QObject::connect(&socket, &QWebSocket::disconnected, [&] {
        // A failed attempt has been reported by the error handler, so a disconnect that follows it
        // prints nothing.
        if (!connected)
            return;
        if (closing) {
            QString how = QStringLiteral("closed by the server");
            // Normal and going away are the ordinary endings and are shown without a number.
            // Another code, say 1011, reads "closed by the server with code 1011", followed by the
            // reason if one was given.
            if (socket.closeCode() != QWebSocketProtocol::CloseCodeNormal &&
                socket.closeCode() != QWebSocketProtocol::CloseCodeGoingAway)
                how += QStringLiteral(" with code %1").arg(int(socket.closeCode()));
            if (!socket.closeReason().isEmpty())
                how += QStringLiteral(": ") + socket.closeReason();
            std::printf("disconnected: %s\n", qPrintable(how));
        } else {
            std::printf("disconnected: %s\n",
                        error.isEmpty() ? "the connection ended without a close" : qPrintable(error));
        }
        QCoreApplication::quit();
    });
    QTimer stopCheck;
    QObject::connect(&stopCheck, &QTimer::timeout, [] {
        if (stopRequested)
            QCoreApplication::quit();
    });
    stopCheck.start(200);
    // Opened after all handlers are connected, so that none of its signals is missed.
    socket.open(QUrl(url));
    app.exec();
    // Only a connection that never came about gives 1; one that ended later counts as a normal
    // stop.
    if (failed)
        return 1;
    std::printf("stopped\n");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string tcp;
    std::string webSocket;
    int port = 3333;
    std::string address = "0.0.0.0";
    bool frames = false;
    bool window = false;
    // Options are applied from left to right, so the later of --address and --loopback wins. An
    // option that needs a value matches only if an argument follows: a final --port falls through
    // to the usage text and exit code 2.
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
        } else if (arg == "--tcp" && i + 1 < argc) {
            tcp = argv[++i];
        } else if (arg == "--websocket" && i + 1 < argc) {
            webSocket = argv[++i];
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

    // Line buffering lets each event show at once when the output goes to a pipe or file. It must
    // be set before anything is written to stdout.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // The client modes open no UDP socket, so --port, --address and --loopback have no effect
    // here.
    if (!tcp.empty() || !webSocket.empty()) {
        if (window || (!tcp.empty() && !webSocket.empty())) {
            usage(stderr);
            return 2;
        }
        // No SA_RESTART: a signal ends the wait at once.
        struct sigaction stop
        {
        };
        stop.sa_handler = requestStop;
        sigemptyset(&stop.sa_mask);
        sigaction(SIGINT, &stop, nullptr);
        sigaction(SIGTERM, &stop, nullptr);
        return tcp.empty() ? runWebSocket(argc, argv, QString::fromStdString(webSocket), frames)
                           : runTcp(tcp, frames);
    }

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    // inet_pton takes dotted IPv4 text only and returns 0 for a host name.
    if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
        std::fprintf(stderr, "tuiomonitor: '%s' is not an IPv4 address\n", address.c_str());
        return 2;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t localLength = sizeof local;
    // The tests run in order and stop at the first failure. getsockname then overwrites local with
    // the bound address, which is how the real port is known after --port 0.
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
    // The empty braces above zero the remaining fields, so no flags are set.
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    // Prints the port read back from the socket, not the one asked for.
    std::printf("listening on %s:%u\n", address.c_str(), static_cast<unsigned>(ntohs(local.sin_port)));
    // The handlers are already installed, so a signal also ends the window mode through its timer.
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
        // The port is part of the name, so two programs on one host are kept apart, and one that
        // restarts on another port counts as a new sender.
        const std::string sender = std::string(host) + ":" + std::to_string(ntohs(from.sin_port));
        for (const TuioMonitorEvent& event : monitor.feed(buffer, static_cast<std::size_t>(n), sender)) {
            std::printf("%s\n", formatEvent(event).c_str());
        }
    }
    close(fd);
    std::printf("stopped\n");
    return 0;
}
