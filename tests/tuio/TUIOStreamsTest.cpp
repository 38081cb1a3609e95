// The stream transports as their clients see them: WebSocket messages (Qt's client) and TCP frames (a plain
// socket reading the 4-byte size prefix), decoded by the tests' own OSC decoder and compared with what the
// same server sent over UDP.
#include "TUIONumbering.h"
#include "TestServer.h"
#include "TUIOServer.h"
#include "TUIOStreams.h"
#include "TUIOThreadWorker.h"

#include "OscTestSupport.h"
#include "StepClock.h"
#include "Tuio2TestClient.h"
#include "TuioTestClient.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QWebSocket>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
// From the sanitizers' allocator interface, whose header this compiler does not ship.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using osctest::Bytes;

namespace {

constexpr int waitMs = 10000;

// Runs the test thread's events until done() holds or timeoutMs passed.
bool waitFor(const std::function<bool()>& done, int timeoutMs = waitMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        ::usleep(1000);
    }
    return true;
}

// A plain TCP connection to 127.0.0.1:port; -1 on failure.
int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        return fd;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return -1;
}

// Reads exactly size bytes within timeoutMs; false on timeout, end of stream or error.
bool readExactly(int fd, std::uint8_t* data, std::size_t size, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    std::size_t done = 0;
    while (done < size) {
        pollfd p{fd, POLLIN, 0};
        const int left = timeoutMs - static_cast<int>(timer.elapsed());
        if (left <= 0 || ::poll(&p, 1, left) <= 0) {
            return false;
        }
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool sendAll(int fd, const void* data, std::size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A WebSocket opening handshake written by hand, for clients that misbehave afterwards. True when the server
// answered 101.
bool webSocketHandshake(int fd, int port, const char* origin = nullptr)
{
    std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (origin != nullptr) {
        request += std::string("Origin: ") + origin + "\r\n";
    }
    request += "\r\n";
    if (!sendAll(fd, request.data(), request.size())) {
        return false;
    }
    std::string response;
    std::uint8_t byte = 0;
    while (response.size() < 4096 && response.find("\r\n\r\n") == std::string::npos) {
        if (!readExactly(fd, &byte, 1, waitMs)) {
            return false;
        }
        response.push_back(static_cast<char>(byte));
    }
    return response.rfind("HTTP/1.1 101", 0) == 0;
}

// One stream client: the bundles it received, in order.
class Reader
{
public:
    virtual ~Reader() = default;
    virtual bool connected() const = 0;
    // The next bundle's bytes, or nullopt when none came within timeoutMs.
    virtual std::optional<Bytes> next(int timeoutMs) = 0;
};

class TcpReader final : public Reader
{
public:
    explicit TcpReader(int port) : fd(connectTo(port)) {}
    ~TcpReader() override
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    bool connected() const override { return fd >= 0; }
    // Whether the server ends the stream (an orderly end, not a reset) within timeoutMs, with nothing more.
    bool endsWithin(int timeoutMs)
    {
        pollfd p{fd, POLLIN, 0};
        char byte = 0;
        return ::poll(&p, 1, timeoutMs) == 1 && ::recv(fd, &byte, 1, 0) == 0;
    }
    std::optional<Bytes> next(int timeoutMs) override
    {
        std::uint8_t prefix[4];
        if (!readExactly(fd, prefix, 4, timeoutMs)) {
            return std::nullopt;
        }
        const std::uint32_t size = osctest::readUint32(Bytes(prefix, prefix + 4), 0);
        if (size > 65536) {
            ADD_FAILURE() << "size prefix " << size;
            return std::nullopt;
        }
        Bytes bytes(size);
        if (!readExactly(fd, bytes.data(), size, waitMs)) {
            return std::nullopt;
        }
        return bytes;
    }

private:
    int fd;
};

class WebSocketReader final : public Reader
{
public:
    explicit WebSocketReader(int port, const QString& origin = QString()) : socket(origin)
    {
        QObject::connect(&socket, &QWebSocket::binaryMessageReceived, [this](const QByteArray& message) {
            messages.emplace_back(message.begin(), message.end());
        });
        QObject::connect(&socket, &QWebSocket::disconnected, [this] { ended = true; });
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(port)));
        waitFor([this] { return ended || socket.state() == QAbstractSocket::ConnectedState; });
    }
    bool connected() const override { return socket.state() == QAbstractSocket::ConnectedState; }
    std::optional<Bytes> next(int timeoutMs) override
    {
        if (!waitFor([this] { return !messages.empty(); }, timeoutMs)) {
            return std::nullopt;
        }
        Bytes bytes = std::move(messages.front());
        messages.pop_front();
        return bytes;
    }

private:
    QWebSocket socket;
    std::deque<Bytes> messages;
    bool ended = false;
};

enum class Transport
{
    WebSocket,
    Tcp
};

std::string nameOf(const ::testing::TestParamInfo<Transport>& info)
{
    return info.param == Transport::WebSocket ? "WebSocket" : "Tcp";
}

// Memory in use, in kB: under AddressSanitizer the live heap (its quarantine keeps freed memory resident),
// otherwise the resident set.
long residentKb()
{
#ifdef __SANITIZE_ADDRESS__
    return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#endif
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

class StreamsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(receiver.isOpen());
        TUIOStreams::Config config;
        config.webSocketPort = 0;
        config.tcpPort = 0;
        ASSERT_TRUE(streams.configure(config));
        ASSERT_GT(streams.webSocketPort(), 0);
        ASSERT_GT(streams.tcpPort(), 0);
        server = makeTestServer("127.0.0.1", receiver.port(), numbering, &clock, 65536);
        ASSERT_TRUE(server->isInitialized());
        server->setStreams(&streams);
        receiver.drain(30);
    }
    void TearDown() override
    {
        server.reset();
        streams.stop();
    }

    std::unique_ptr<Reader> connect(Transport transport)
    {
        const int before = streams.clientCount();
        std::unique_ptr<Reader> reader;
        if (transport == Transport::WebSocket) {
            reader = std::make_unique<WebSocketReader>(streams.webSocketPort());
        } else {
            reader = std::make_unique<TcpReader>(streams.tcpPort());
        }
        EXPECT_TRUE(reader->connected());
        EXPECT_TRUE(waitFor([&] { return streams.clientCount() > before; }));
        return reader;
    }

    // A frame at the next tick, once the stream thread took the one before: frames closer together than it
    // writes are merged, and these tests follow each one.
    void frame()
    {
        clock.now += 16;
        ASSERT_TRUE(waitFor([this] { return streams.queuedBundles() == 0; }));
        server->sendFrame();
    }

    StepClock clock;
    TUIONumbering numbering;
    osctest::UdpReceiver receiver;
    FrameWake wake;
    TUIOStreams streams{&wake};
    std::unique_ptr<TUIOServer> server;
};

class StreamTransportTest : public StreamsTest, public ::testing::WithParamInterface<Transport>
{
};

// The cursor bundles among datagrams: the object keep-alives go to UDP only.
std::vector<Bytes> cursorBundles(const std::vector<Bytes>& datagrams)
{
    std::vector<Bytes> result;
    for (const Bytes& datagram : datagrams) {
        const std::optional<osctest::OscBundle> bundle = osctest::decodeBundle(datagram);
        if (bundle && osctest::isProfile(*bundle, osctest::cursorProfile)) {
            result.push_back(datagram);
        }
    }
    return result;
}

TEST_P(StreamTransportTest, CarriesTheSameCursorBundlesAsUdpInOrder)
{
    std::unique_ptr<Reader> reader = connect(GetParam());
    frame(); // the whole state (no cursors) that the new client starts from
    server->addCursor(3, 0.25, 0.5);
    frame();
    for (int i = 1; i <= 20; ++i) {
        server->moveCursor(3, 0.25 + i * 0.01, 0.5);
        frame();
        clock.now += 1100; // now and then a keep-alive with the object bundle
        if (i % 5 == 0) {
            frame();
        }
    }
    server->removeCursor(3);
    frame();
    frame();

    const std::vector<Bytes> datagrams = cursorBundles(receiver.drain(100));
    ASSERT_GE(datagrams.size(), 25u);
    tuiotest::Client client;
    // First the whole state for the new client alone: nothing was due on UDP at that frame.
    const std::optional<Bytes> whole = reader->next(waitMs);
    ASSERT_TRUE(whole);
    const std::optional<osctest::OscBundle> wholeState = osctest::decodeBundle(*whole);
    ASSERT_TRUE(wholeState);
    EXPECT_EQ(osctest::aliveIds(*wholeState), std::vector<std::int32_t>{});
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        const std::optional<Bytes> bundle = reader->next(waitMs);
        ASSERT_TRUE(bundle) << "stream bundle " << i << " of " << datagrams.size() << " missing";
        ASSERT_EQ(*bundle, datagrams[i]) << "bundle " << i;
        const std::optional<osctest::OscBundle> decoded = osctest::decodeBundle(*bundle);
        ASSERT_TRUE(decoded);
        EXPECT_TRUE(client.feed(*decoded));
    }
    EXPECT_FALSE(reader->next(50));
    EXPECT_EQ(client.count(tuiotest::Event::Added), 1) << client.describe();
    // 20 moves, and the stop that each fifth move's keep-alive finds (the finger rested 1.1 s).
    EXPECT_EQ(client.count(tuiotest::Event::Updated), 24) << client.describe();
    EXPECT_EQ(client.count(tuiotest::Event::Removed), 1) << client.describe();
}

TEST_P(StreamTransportTest, AClientConnectingMidGestureSeesTheLiveCursorInItsFirstBundle)
{
    server->addCursor(1, 0.1, 0.2);
    server->addCursor(2, 0.3, 0.4);
    frame();
    server->moveCursor(2, 0.35, 0.45);
    frame();
    frame();
    std::unique_ptr<Reader> reader = connect(GetParam());
    frame(); // nothing moved: only the new client's request makes this frame carry the set messages
    const std::optional<Bytes> first = reader->next(waitMs);
    ASSERT_TRUE(first);
    const std::optional<osctest::OscBundle> bundle = osctest::decodeBundle(*first);
    ASSERT_TRUE(bundle);
    tuiotest::Client client;
    EXPECT_TRUE(client.feed(*bundle));
    ASSERT_EQ(client.cursors().size(), 2u) << client.describe();
    const osctest::TuioSet& moved = client.cursors().rbegin()->second;
    EXPECT_FLOAT_EQ(moved.x, 0.35f);
    EXPECT_FLOAT_EQ(moved.y, 0.45f);
}

TEST_P(StreamTransportTest, AClientThatNeverReadsIsClosedWhileUdpAndAnotherClientKeepEveryFrame)
{
    // A WebSocket client that completes its handshake, then reads nothing, with a small receive window.
    const int slow = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(slow, 0);
    const int small = 4096;
    ::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(streams.webSocketPort()));
    ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(webSocketHandshake(slow, streams.webSocketPort()));
    ASSERT_TRUE(waitFor([&] { return streams.clientCount() == 1; }));
    std::unique_ptr<Reader> reader = connect(GetParam());

    for (int contact = 0; contact < 40; ++contact) {
        server->addCursor(contact, 0.01 * contact, 0.5);
    }
    tuiotest::Client udpClient;
    tuiotest::Client streamClient;
    int frames = 0;
    int udpBundles = 0;
    int streamBundles = 0;
    bool dropped = false;
    // Frames with every cursor moving until the slow client is dropped, a batch at a time so that the
    // readers keep up.
    for (int batch = 0; batch < 400 && !(dropped = streams.clientCount() == 1); ++batch) {
        for (int i = 0; i < 20; ++i, ++frames) {
            for (int contact = 0; contact < 40; ++contact) {
                server->moveCursor(contact, 0.01 * contact, 0.5 + 0.0001 * (frames % 1000));
            }
            frame();
        }
        for (const Bytes& datagram : cursorBundles(receiver.drain(5))) {
            const auto bundle = osctest::decodeBundle(datagram);
            ASSERT_TRUE(bundle);
            udpClient.feed(*bundle);
            ++udpBundles;
        }
        while (streamBundles < udpBundles) {
            const std::optional<Bytes> bytes = reader->next(waitMs);
            ASSERT_TRUE(bytes) << "after " << streamBundles << " bundles";
            const auto bundle = osctest::decodeBundle(*bytes);
            ASSERT_TRUE(bundle);
            EXPECT_TRUE(streamClient.feed(*bundle));
            ++streamBundles;
        }
    }
    EXPECT_TRUE(dropped) << "the client that never reads is still connected after " << frames << " frames";
    EXPECT_EQ(udpClient.droppedFrames(), 0);
    EXPECT_EQ(streamClient.droppedFrames(), 0);
    // Every frame's bundle reached UDP and the reading client: one update per cursor per frame.
    EXPECT_EQ(udpClient.count(tuiotest::Event::Updated), 40 * frames - 40);
    EXPECT_EQ(streamClient.count(tuiotest::Event::Updated), udpClient.count(tuiotest::Event::Updated));
    EXPECT_EQ(streamClient.cursors().size(), 40u);
    ::close(slow);
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamTransportTest,
                         ::testing::Values(Transport::WebSocket, Transport::Tcp), nameOf);

// Real time for the worker's ticks, but an idle sleep that only a wake ends: with the servers' clock standing
// still no keep-alive ever comes due, so nothing but the wake can make an idle worker send.
class WakeOnlyFrameClock final : public FrameClock
{
public:
    double nowSeconds() override { return FrameClock::system().nowSeconds(); }
    void sleepSeconds(double seconds) override { FrameClock::system().sleepSeconds(seconds); }
    bool sleepUntilWoken(double, FrameWake& wake) override
    {
        return wake.wait(std::numeric_limits<double>::infinity());
    }
};

struct StillCase
{
    const char* name;
    Transport transport;
    bool fingerHeld;
};

void PrintTo(const StillCase& still, std::ostream* out)
{
    *out << still.name;
}

// The real frame worker sends the server's frames, as in the program.
class StreamWorkerTest : public StreamsTest, public ::testing::WithParamInterface<StillCase>
{
protected:
    void startWorker()
    {
        worker = std::make_unique<TUIOThreadWorker>(
            wake, &frameClock,
            [this] {
                const std::lock_guard<std::mutex> guard(serverLock);
                server->sendFrame();
            },
            [this] {
                const std::lock_guard<std::mutex> guard(serverLock);
                return server->msUntilDue() / 1000.0;
            });
        thread = std::thread([this] { worker->process(); });
    }
    void TearDown() override
    {
        if (thread.joinable()) {
            worker->requestStop();
            thread.join();
        }
        StreamsTest::TearDown();
    }

    WakeOnlyFrameClock frameClock;
    std::mutex serverLock; // the driver lock's part
    std::unique_ptr<TUIOThreadWorker> worker;
    std::thread thread;
};

// Nothing moves (a finger held still, or none at all): a client that connects still gets the whole current
// state at the next tick, without waiting for a movement or a keep-alive.
TEST_P(StreamWorkerTest, AClientConnectingWhileNothingMovesGetsTheCurrentState)
{
    const StillCase& still = GetParam();
    if (still.fingerHeld) {
        const std::lock_guard<std::mutex> guard(serverLock);
        server->addCursor(7, 0.4, 0.6);
    }
    startWorker();
    // The finger's add has gone out; from now on no frame has anything to send.
    tuiotest::Client udpClient;
    ASSERT_TRUE(waitFor([&] {
        for (const Bytes& datagram : receiver.drain(5)) {
            const auto bundle = osctest::decodeBundle(datagram);
            if (bundle) {
                udpClient.feed(*bundle);
            }
        }
        return udpClient.cursors().size() == (still.fingerHeld ? 1u : 0u);
    }));

    std::unique_ptr<Reader> reader = connect(still.transport);
    const std::optional<Bytes> first = reader->next(waitMs);
    ASSERT_TRUE(first) << "no state reached the client that connected while nothing moved";
    const std::optional<osctest::OscBundle> bundle = osctest::decodeBundle(*first);
    ASSERT_TRUE(bundle);
    const auto alive = osctest::aliveIds(*bundle);
    ASSERT_TRUE(alive);
    tuiotest::Client client;
    EXPECT_TRUE(client.feed(*bundle));
    if (still.fingerHeld) {
        ASSERT_EQ(client.cursors().size(), 1u) << client.describe();
        EXPECT_FLOAT_EQ(client.cursors().begin()->second.x, 0.4f);
        EXPECT_FLOAT_EQ(client.cursors().begin()->second.y, 0.6f);
    } else {
        EXPECT_TRUE(alive->empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamWorkerTest,
                         ::testing::Values(StillCase{"WebSocketFingerHeld", Transport::WebSocket, true},
                                           StillCase{"WebSocketNoFinger", Transport::WebSocket, false},
                                           StillCase{"TcpFingerHeld", Transport::Tcp, true},
                                           StillCase{"TcpNoFinger", Transport::Tcp, false}),
                         [](const ::testing::TestParamInfo<StillCase>& info) { return info.param.name; });

// Bundles published straight to the streams, without a server: each source's own whole state, then its
// frames.
class StreamSourceTest : public ::testing::TestWithParam<Transport>
{
protected:
    void SetUp() override
    {
        TUIOStreams::Config config;
        config.webSocketPort = 0;
        config.tcpPort = 0;
        ASSERT_TRUE(streams.configure(config));
    }

    std::unique_ptr<Reader> connect()
    {
        const int before = streams.clientCount();
        std::unique_ptr<Reader> reader;
        if (GetParam() == Transport::WebSocket) {
            reader = std::make_unique<WebSocketReader>(streams.webSocketPort());
        } else {
            reader = std::make_unique<TcpReader>(streams.tcpPort());
        }
        EXPECT_TRUE(reader->connected());
        EXPECT_TRUE(waitFor([&] { return streams.clientCount() > before; }));
        return reader;
    }

    void publish(int source, const std::string& text, TUIOStreams::Delivery delivery, bool ends = true)
    {
        streams.publish(source, text.data(), text.size(), delivery, ends);
    }

    // Every bundle the reader gets until none comes for a while.
    static std::vector<std::string> received(Reader& reader)
    {
        std::vector<std::string> texts;
        while (const std::optional<Bytes> bytes = reader.next(texts.empty() ? waitMs : 300)) {
            texts.emplace_back(bytes->begin(), bytes->end());
        }
        return texts;
    }

    FrameWake wake;
    TUIOStreams streams{&wake};
};

TEST_P(StreamSourceTest, EachClientStartsEverySourceFromItsWholeStateThenGetsEveryFrameInOrder)
{
    using D = TUIOStreams::Delivery;
    const int a = streams.addSource();
    const int b = streams.addSource();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_NE(a, b);
    EXPECT_FALSE(streams.wantsWholeState(a)) << "no client yet";

    std::unique_ptr<Reader> first = connect();
    EXPECT_TRUE(streams.wantsWholeState(a));
    EXPECT_TRUE(streams.wantsWholeState(b));
    publish(a, "a frame 1", D::Frame); // before its whole state: nobody has a's state yet
    publish(a, "a whole 1", D::WholeState);
    EXPECT_FALSE(streams.wantsWholeState(a));
    EXPECT_TRUE(streams.wantsWholeState(b));
    publish(b, "b whole 1 (1/2)", D::WholeState, false);
    publish(b, "b whole 1 (2/2)", D::WholeState);
    EXPECT_FALSE(streams.wantsWholeState(b));
    publish(a, "a frame 2", D::Frame);
    publish(b, "b frame 2", D::Frame);
    // Sent before the second client comes, which could otherwise start from these whole states too.
    std::vector<std::string> firstGot;
    for (int i = 0; i < 5; ++i) {
        const std::optional<Bytes> bytes = first->next(waitMs);
        ASSERT_TRUE(bytes);
        firstGot.emplace_back(bytes->begin(), bytes->end());
    }

    std::unique_ptr<Reader> second = connect();
    EXPECT_TRUE(streams.wantsWholeState(a));
    EXPECT_TRUE(streams.wantsWholeState(b));
    publish(a, "a frame 3", D::Frame);
    publish(a, "a whole 3", D::WholeState);
    publish(b, "b frame 3", D::Frame);
    publish(b, "b whole 3 (1/2)", D::WholeState, false);
    publish(b, "b whole 3 (2/2)", D::WholeState);
    publish(a, "a frame 4", D::Frame);
    publish(b, "b frame 4", D::Frame);

    // A source that goes, and one that comes in its place: everyone waits for the new one's whole state.
    streams.removeSource(a);
    publish(a, "a frame after removal", D::Frame);
    const int c = streams.addSource();
    ASSERT_GE(c, 0);
    EXPECT_TRUE(streams.wantsWholeState(c));
    publish(c, "c frame 1", D::Frame);
    publish(c, "c whole 1", D::WholeState);
    publish(c, "c frame 2", D::Frame);

    const std::vector<std::string> firstExpected = {
        "a whole 1", "b whole 1 (1/2)", "b whole 1 (2/2)", "a frame 2", "b frame 2", "a frame 3",
        "b frame 3", "a frame 4",       "b frame 4",       "c whole 1", "c frame 2"};
    const std::vector<std::string> secondExpected = {"a whole 3", "b whole 3 (1/2)", "b whole 3 (2/2)",
                                                     "a frame 4", "b frame 4",       "c whole 1",
                                                     "c frame 2"};
    for (const std::string& text : received(*first)) {
        firstGot.push_back(text);
    }
    EXPECT_EQ(firstGot, firstExpected);
    EXPECT_EQ(received(*second), secondExpected);
}

// Published faster than the streams' thread can hand on, bundles are lost now and then for everyone: a client
// then waits for a new whole state and never gets a frame that does not follow what it has.
TEST_P(StreamSourceTest, AfterLostBundlesAClientResumesOnlyFromAWholeState)
{
    const int source = streams.addSource();
    std::unique_ptr<Reader> reader = connect();
    const int frames = 10000;
    for (int i = 1; i <= frames; ++i) {
        publish(source, "F" + std::to_string(i), TUIOStreams::Delivery::Frame);
        if (streams.wantsWholeState(source)) {
            publish(source, "W" + std::to_string(i), TUIOStreams::Delivery::WholeState);
        }
    }
    // Bundles lost at the very end: the whole state after the last frame, once the ring has room.
    while (streams.wantsWholeState(source)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        publish(source, "W" + std::to_string(frames), TUIOStreams::Delivery::WholeState);
    }
    int wholeStates = 0;
    int have = -1; // the frame whose state the client has; -1: none yet
    int received = 0;
    while (const std::optional<Bytes> bytes = reader->next(received == 0 ? waitMs : 500)) {
        ++received;
        const std::string text(bytes->begin(), bytes->end());
        const int index = std::stoi(text.substr(1));
        if (text[0] == 'W') {
            ++wholeStates;
            ASSERT_GE(index, have) << "a whole state older than what the client has";
        } else {
            ASSERT_EQ(index, have + 1) << "frame " << index << " after the state of " << have;
        }
        have = index;
    }
    EXPECT_GE(wholeStates, 1);
    EXPECT_EQ(have, frames) << "the client did not reach the last frame";
    std::cout << received << " bundles received, " << wholeStates << " whole states\n";
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamSourceTest, ::testing::Values(Transport::WebSocket, Transport::Tcp),
                         nameOf);

TEST_F(StreamsTest, GarbageManyConnectionsAndAHugeMessageLeaveItServingWithFlatMemory)
{
    const auto churn = [this](int rounds) {
        for (int i = 0; i < rounds; ++i) {
            const bool webSocket = i % 2 == 0;
            const int fd = connectTo(webSocket ? streams.webSocketPort() : streams.tcpPort());
            ASSERT_GE(fd, 0);
            if (i % 3 == 0) {
                const char garbage[] = "\x81\xff garbage \r\n\r\n\x00\x01 not a handshake";
                sendAll(fd, garbage, sizeof garbage);
            } else if (webSocket && i % 3 == 1) {
                ASSERT_TRUE(webSocketHandshake(fd, streams.webSocketPort()));
                const unsigned char badFrame[] = {0x82, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
                sendAll(fd, badFrame, sizeof badFrame);
            }
            ::close(fd);
        }
    };
    churn(100); // warm-up: what the first connections allocate for good
    const long before = residentKb();
    churn(1000);

    // One 64 MB binary message, masked as a client must: the server closes the connection long before its
    // end.
    const int fd = connectTo(streams.webSocketPort());
    ASSERT_TRUE(webSocketHandshake(fd, streams.webSocketPort()));
    const std::uint64_t size = 64ULL << 20;
    std::vector<unsigned char> head = {0x82, 0xff};
    for (int shift = 56; shift >= 0; shift -= 8) {
        head.push_back(static_cast<unsigned char>(size >> shift));
    }
    head.insert(head.end(), {1, 2, 3, 4});
    ASSERT_TRUE(sendAll(fd, head.data(), head.size()));
    const std::vector<char> chunk(1 << 20, 'x');
    std::uint64_t sent = 0;
    while (sent < size && sendAll(fd, chunk.data(), chunk.size())) {
        sent += chunk.size();
    }
    EXPECT_LT(sent, size) << "the whole 64 MB message was accepted";
    ::close(fd);
    ASSERT_TRUE(waitFor([&] { return streams.clientCount() == 0; }));
    const long after = residentKb();
    EXPECT_LT(after - before, 16 * 1024)
        << "resident memory grew from " << before << " kB to " << after << " kB";

    // Still serving: a new client gets the next frame.
    std::unique_ptr<Reader> reader = connect(Transport::Tcp);
    server->addCursor(1, 0.5, 0.5);
    frame();
    const std::optional<Bytes> bundle = reader->next(waitMs);
    ASSERT_TRUE(bundle);
    const auto decoded = osctest::decodeBundle(*bundle);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(osctest::setMessages(*decoded).size(), 1u);
}

TEST_F(StreamsTest, PagesOfForeignOriginsAreRefused)
{
    WebSocketReader foreign(streams.webSocketPort(), QStringLiteral("http://example.com"));
    EXPECT_FALSE(foreign.connected());
    // What a sandboxed frame of any site sends.
    WebSocketReader opaque(streams.webSocketPort(), QStringLiteral("null"));
    EXPECT_FALSE(opaque.connected());
    WebSocketReader local(streams.webSocketPort(), QStringLiteral("http://localhost:8080"));
    EXPECT_TRUE(local.connected());
    EXPECT_TRUE(waitFor([&] { return streams.clientCount() == 1; }));
}

struct GoodbyeCase
{
    const char* name;
    bool switchOff; // the stream is switched off rather than the whole hub stopped
};

// Clients learn that the program goes: WebSocket clients by a close frame saying "going away" (browsers
// otherwise report 1006, an abnormal end), TCP clients by the stream's end after the last bundle.
TEST(StreamGoodbye, ClientsAreToldWhenTheProgramStopsOrTheStreamIsSwitchedOff)
{
    for (const GoodbyeCase& c : {GoodbyeCase{"stop", false}, GoodbyeCase{"switched off", true}}) {
        SCOPED_TRACE(c.name);
        TUIOStreams streams;
        TUIOStreams::Config config;
        config.webSocketPort = 0;
        config.tcpPort = 0;
        ASSERT_TRUE(streams.configure(config));
        const int source = streams.addSource();

        // A plain socket, to see the frames as they are on the wire.
        const int webSocket = connectTo(streams.webSocketPort());
        ASSERT_TRUE(webSocketHandshake(webSocket, streams.webSocketPort()));
        TcpReader tcp(streams.tcpPort());
        ASSERT_TRUE(tcp.connected());
        ASSERT_TRUE(waitFor([&] { return streams.clientCount() == 2; }));

        const std::string last = "the last bundle";
        streams.publish(source, last.data(), last.size(), TUIOStreams::Delivery::WholeState);
        std::thread stopper([&] {
            if (c.switchOff) {
                streams.configure(TUIOStreams::Config{});
            } else {
                streams.stop();
            }
        });
        const struct Joiner
        {
            std::thread& thread;
            ~Joiner() { thread.join(); }
        } joiner{stopper};
        // The bundle as a binary frame, then a close frame with the code 1001 and a reason.
        std::uint8_t head[2] = {};
        ASSERT_TRUE(readExactly(webSocket, head, 2, waitMs));
        EXPECT_EQ(head[0], 0x82);
        Bytes payload(head[1] & 0x7f);
        ASSERT_TRUE(readExactly(webSocket, payload.data(), payload.size(), waitMs));
        EXPECT_EQ(std::string(payload.begin(), payload.end()), last);
        ASSERT_TRUE(readExactly(webSocket, head, 2, waitMs));
        EXPECT_EQ(head[0], 0x88);
        Bytes close(head[1] & 0x7f);
        ASSERT_GE(close.size(), 2u);
        ASSERT_TRUE(readExactly(webSocket, close.data(), close.size(), waitMs));
        EXPECT_EQ(close[0] * 256 + close[1], 1001);
        ::close(webSocket);

        const std::optional<Bytes> bundle = tcp.next(waitMs);
        ASSERT_TRUE(bundle);
        EXPECT_EQ(std::string(bundle->begin(), bundle->end()), last);
        EXPECT_TRUE(tcp.endsWithin(waitMs));
    }
}

// A receiver that takes only a read holding exactly one framed bundle, as common TUIO TCP receivers do, gets
// every bundle of a client that sends at frame pace: size and bundle leave together, without waiting for the
// acknowledgement of the one before.
TEST(StreamTcp, EachBundleArrivesInAReadOfItsOwn)
{
    TUIOStreams streams;
    TUIOStreams::Config config;
    config.tcpPort = 0;
    ASSERT_TRUE(streams.configure(config));
    const int source = streams.addSource();
    osctest::OneReadTcpReceiver receiver(static_cast<std::uint16_t>(streams.tcpPort()));
    ASSERT_TRUE(receiver.isConnected());
    ASSERT_TRUE(waitFor([&] { return streams.clientCount() == 1; }));
    const int bundles = 20;
    for (int i = 0; i < bundles; ++i) {
        const std::string text = "bundle " + std::to_string(i);
        streams.publish(source, text.data(), text.size(),
                        i == 0 ? TUIOStreams::Delivery::WholeState : TUIOStreams::Delivery::Frame);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int i = 0; i < bundles; ++i) {
        const std::optional<Bytes> bundle = receiver.receive(i == 0 ? waitMs : 1000);
        ASSERT_TRUE(bundle) << "bundle " << i << " of " << bundles << "; " << receiver.droppedReads()
                            << " reads dropped";
        EXPECT_EQ(std::string(bundle->begin(), bundle->end()), "bundle " + std::to_string(i));
    }
    EXPECT_EQ(receiver.droppedReads(), 0);
}

// Frames published faster than the stream thread writes (a frame at each driver event, or two ticks of a
// worker that ran late) reach a receiver that takes only a read holding exactly one bundle as one write each:
// the newer frame is merged into the one still queued. Every tap is seen added and removed, and a finger held
// throughout ends where it was last moved to.
class StreamBurstTest : public ::testing::TestWithParam<bool>
{
};

TEST_P(StreamBurstTest, FramesBackToBackReachAOneReadReceiverAsOneBundlePerRead)
{
    const bool tuio2 = GetParam();
    TUIOStreams streams;
    TUIOStreams::Config config;
    config.tcpPort = 0;
    ASSERT_TRUE(streams.configure(config));
    StepClock clock;
    TUIONumbering numbering;
    osctest::UdpReceiver udp;
    ASSERT_TRUE(udp.isOpen());
    std::unique_ptr<TUIOServer> server = makeTestServer("127.0.0.1", udp.port(), numbering, &clock, 65536);
    server->setWireFormat(tuio2, tuio2 ? "korvo" : "");
    server->setStreams(&streams);
    osctest::OneReadTcpReceiver receiver(static_cast<std::uint16_t>(streams.tcpPort()));
    ASSERT_TRUE(receiver.isConnected());
    ASSERT_TRUE(waitFor([&] { return streams.clientCount() == 1; }));

    tuiotest::Client client; // TUIO 1.1
    tuiotest::Tuio2Client client2;
    const auto tick = [&] {
        clock.now += 16;
        server->sendFrame();
    };
    const auto feedUntil = [&](const std::function<bool()>& done) {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < waitMs) {
            // The frame worker's ticks go on meanwhile: they bring the alive lists that end the taps.
            if (const std::optional<Bytes> bytes = receiver.receive(16)) {
                const std::optional<osctest::OscBundle> bundle = osctest::decodeBundle(*bytes);
                ASSERT_TRUE(bundle);
                if (tuio2) {
                    client2.feed(*bundle);
                } else {
                    client.feed(*bundle);
                }
            } else {
                tick();
            }
        }
    };
    const auto removed = [&] { return tuio2 ? client2.removes : client.count(tuiotest::Event::Removed); };
    const auto added = [&] {
        if (!tuio2) {
            return client.count(tuiotest::Event::Added);
        }
        int count = 0;
        for (const auto& entry : client2.adds) {
            count += entry.second;
        }
        return count;
    };

    server->addCursor(0, 50, 0.5, 0.5);
    tick();
    const int taps = 10;
    for (int tap = 0; tap < taps; ++tap) {
        // A tap between two driver events, the held finger moving at each: three frames back to back.
        server->addCursor(0, tap + 1, 0.05 + tap * 0.09, 0.3);
        server->moveCursor(0, 50, 0.5, 0.5 + 0.01 * tap);
        clock.now += 1;
        server->sendFrame();
        server->removeCursor(0, tap + 1);
        server->moveCursor(0, 50, 0.5 + 0.01 * tap, 0.5 + 0.01 * tap);
        clock.now += 1;
        server->sendFrame();
        clock.now += 1;
        server->sendFrame();
        feedUntil([&] { return removed() >= tap + 1; });
        ASSERT_EQ(removed(), tap + 1) << receiver.droppedReads() << " reads dropped; " << client.describe();
    }
    EXPECT_EQ(receiver.droppedReads(), 0);
    EXPECT_EQ(added(), taps + 1) << client.describe();
    EXPECT_EQ(removed(), taps) << client.describe();
    if (!tuio2) {
        ASSERT_EQ(client.cursors().size(), 1u) << client.describe();
        EXPECT_FLOAT_EQ(client.cursors().begin()->second.x, 0.5f + 0.01f * (taps - 1));
        EXPECT_FLOAT_EQ(client.cursors().begin()->second.y, 0.5f + 0.01f * (taps - 1));
    }
    server.reset();
    streams.stop();
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamBurstTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Tuio2" : "Tuio11");
                         });

// The log lines written while one is alive.
class LogCapture
{
public:
    LogCapture()
    {
        lines().clear();
        previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext&, const QString& text) { lines().append(text); });
    }
    ~LogCapture() { qInstallMessageHandler(previous); }
    static QStringList& lines()
    {
        static QStringList captured;
        return captured;
    }

private:
    QtMessageHandler previous = nullptr;
};

// A settings file as the driver library reads it: each value's text as written in the file.
std::map<std::string, std::string>& storedTexts()
{
    static std::map<std::string, std::string> texts;
    return texts;
}

ZnDriverApi settingsApi()
{
    ZnDriverApi api{};
    api.getSettingDWORD = [](unsigned char, const char*, std::uint32_t*) { return 0; };
    api.getSettingSZ = [](unsigned char, const char* name, char* buffer, int size) {
        const auto found = storedTexts().find(name);
        if (found == storedTexts().end() || size <= 0) {
            return 0;
        }
        std::snprintf(buffer, static_cast<std::size_t>(size), "%s", found->second.c_str());
        return 1;
    };
    return api;
}

struct PortCase
{
    const char* written;
    int port;            // -1: off
    const char* refused; // the line for the log that names the key and the value, or nullptr: none
};

TEST(StreamSettings, APortThatIsNotOneTurnsOnlyThatStreamOffAndSaysSoAsWritten)
{
    const PortCase cases[] = {
        {"3343", 3343, nullptr},
        {"1", 1, nullptr},
        {"65535", 65535, nullptr},
        {"0x0D0F", 3343, nullptr},
        {"0", -1, nullptr},
        {"65536", -1, "Setting \"tuio tcp port\" is 65536, not a port from 1 to 65535 (0: off)"},
        {"110659", -1, "Setting \"tuio tcp port\" is 110659, not a port from 1 to 65535"},
        {"4294967295", -1, "Setting \"tuio tcp port\" is 4294967295, not a port from 1 to 65535"},
        {"-1", -1, "Setting \"tuio tcp port\" is -1, not a port from 1 to 65535"},
        {"banana", -1, "Setting \"tuio tcp port\" is banana, not a port from 1 to 65535"},
        {"4294967297", -1, "Setting \"tuio tcp port\" is 4294967297, not a port from 1 to 65535"},
        {"99999999999999999999999", -1, "is 99999999999999999999999, not a port"},
    };
    const ZnDriverApi api = settingsApi();
    for (const PortCase& c : cases) {
        storedTexts() = {{"tuio tcp port", c.written}, {"tuio websocket port", "3343"}};
        const LogCapture log;
        QStringList refused;
        const TUIOStreams::Config config = TUIOStreams::configFromSettings(api, &refused);
        EXPECT_EQ(config.tcpPort, c.port) << c.written;
        EXPECT_EQ(config.webSocketPort, 3343) << c.written;
        if (c.refused != nullptr) {
            ASSERT_EQ(refused.size(), 1) << c.written;
            EXPECT_TRUE(refused.front().contains(QString::fromUtf8(c.refused))) << refused.front().toStdString();
        } else {
            EXPECT_TRUE(refused.isEmpty()) << refused.join('\n').toStdString();
        }
        // The caller logs, once per change.
        EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();
    }
}

struct AddressCase
{
    const char* address;
    const char* reason;
};

TEST(StreamSettings, AListenAddressThatFailsSaysWhy)
{
    const AddressCase cases[] = {
        {"kiosk.example.org", "not an IP address"},
        {"256.1.1.1", "not an IP address"},
        // An address of no interface here (TEST-NET-1).
        {"192.0.2.1", "address is not available"},
    };
    for (const AddressCase& c : cases) {
        const LogCapture log;
        TUIOStreams streams;
        TUIOStreams::Config config;
        config.listenAddress = QString::fromUtf8(c.address);
        config.tcpPort = 0;
        config.webSocketPort = 0;
        EXPECT_FALSE(streams.configure(config)) << c.address;
        EXPECT_EQ(streams.tcpPort(), 0);
        EXPECT_EQ(streams.webSocketPort(), 0);
        for (const char* what : {"TCP", "WebSocket"}) {
            const QString line = QStringLiteral("Cannot listen for TUIO %1 clients on %2 port 0 : ")
                                     .arg(QLatin1String(what), QString::fromUtf8(c.address));
            const QStringList found = log.lines().filter(line);
            ASSERT_EQ(found.size(), 1) << log.lines().join('\n').toStdString();
            EXPECT_TRUE(found.front().contains(QLatin1String(c.reason), Qt::CaseInsensitive))
                << found.front().toStdString();
        }
    }
}

TEST(StreamPorts, APortInUseIsReportedAndOffMeansNoListener)
{
    TUIOStreams first;
    TUIOStreams::Config config;
    config.tcpPort = 0;
    ASSERT_TRUE(first.configure(config));
    TUIOStreams second;
    config.tcpPort = first.tcpPort();
    EXPECT_FALSE(second.configure(config));
    EXPECT_EQ(second.tcpPort(), 0);
    TUIOStreams::Config off;
    EXPECT_TRUE(second.configure(off));
    EXPECT_EQ(second.webSocketPort(), 0);
    EXPECT_EQ(second.tcpPort(), 0);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
