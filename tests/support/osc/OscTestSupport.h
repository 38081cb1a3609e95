// Test helpers for OSC/TUIO traffic: a strict OSC 1.0 bundle decoder (types i, f, s, t; no oscpack inside),
// a loopback UDP receiver with bounded waits, and TUIO 1.1 accessors.
//
//   osctest::UdpReceiver receiver;                 // bound to 127.0.0.1, free port
//   auto server = makeTestServer("127.0.0.1", receiver.port(), numbering); // tests/support/core
//   auto bundle = receiver.receiveBundle(1000);    // std::nullopt on timeout or bad bytes
//   if (bundle && osctest::isProfile(*bundle, osctest::cursorProfile)) {
//       auto ids = osctest::aliveIds(*bundle);      // session ids of the alive message
//       auto sets = osctest::setMessages(*bundle);  // TuioSet per set message
//       auto frame = osctest::fseq(*bundle);        // the fseq value
//   }
#ifndef KORVO_TESTS_OSC_TEST_SUPPORT_H
#define KORVO_TESTS_OSC_TEST_SUPPORT_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace osctest {

using Bytes = std::vector<std::uint8_t>;

// One argument. type is the OSC type tag ('i', 'f', 's' or 't'); the matching field holds the value.
struct OscArgument
{
    char type = 0;
    std::int32_t i = 0;
    float f = 0;
    std::string s;
    std::uint64_t t = 0; // a time tag
};

struct OscMessage
{
    std::string address;
    std::string types; // the type tag string without its leading comma, e.g. "sifffff"
    std::vector<OscArgument> args;
    std::size_t size = 0; // bytes on the wire including the 4-byte length prefix of the bundle element
};

struct OscBundle
{
    std::uint64_t timeTag = 0; // NTP format: seconds since 1900 above, fraction below
    std::vector<OscMessage> messages;
};

// Decodes one datagram holding one bundle of messages. Strict: element sizes, zero padding, type tags
// and argument lengths must all be exact. On failure returns nullopt and, if error is given, why.
std::optional<OscBundle> decodeBundle(const Bytes& bytes, std::string* error = nullptr);
std::optional<OscBundle> decodeBundle(const void* data, std::size_t size, std::string* error = nullptr);

// Big-endian readers, for checks of the raw bytes.
std::uint32_t readUint32(const Bytes& bytes, std::size_t offset);
std::uint64_t readUint64(const Bytes& bytes, std::size_t offset);
float readFloat(const Bytes& bytes, std::size_t offset);

// The OSC time tag of the current UTC time, computed independently of the code under test.
std::uint64_t ntpTimeTagNow();
// Seconds between two NTP time tags (b - a).
double ntpSecondsBetween(std::uint64_t a, std::uint64_t b);

// --- TUIO 1.1 ---
inline constexpr const char* cursorProfile = "/tuio/2Dcur";
inline constexpr const char* objectProfile = "/tuio/2Dobj";

struct TuioSet
{
    std::int32_t sessionId = 0;
    float x = 0, y = 0, xSpeed = 0, ySpeed = 0, accel = 0;
};

// True when the bundle has messages and all of them are addressed to profile.
bool isProfile(const OscBundle& bundle, const std::string& profile);
// The ids of the profile's alive message (nullopt when there is none or it is malformed).
std::optional<std::vector<std::int32_t>> aliveIds(const OscBundle& bundle,
                                                  const std::string& profile = cursorProfile);
// The profile's set messages of the cursor form ("set", i, f, f, f, f, f), in order; malformed ones are
// skipped.
std::vector<TuioSet> setMessages(const OscBundle& bundle, const std::string& profile = cursorProfile);
// The value of the profile's fseq message (nullopt when there is none).
std::optional<std::int32_t> fseq(const OscBundle& bundle, const std::string& profile = cursorProfile);
// The TUIO command (first string argument) of every message, in order: e.g. {"alive", "set", "fseq"}.
std::vector<std::string> commands(const OscBundle& bundle);

// A UDP socket bound to a loopback port (0 = a free one), receiving with bounded waits.
class UdpReceiver
{
public:
    explicit UdpReceiver(std::uint16_t port = 0);
    // Bound to the IPv6 loopback ::1 instead of 127.0.0.1.
    struct IPv6
    {
    };
    UdpReceiver(IPv6, std::uint16_t port = 0);
    ~UdpReceiver();
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    // False when the socket could not be created or bound (port() is then 0).
    bool isOpen() const { return fd >= 0; }
    std::uint16_t port() const { return boundPort; }

    // The next datagram, or nullopt when none arrives within timeoutMs (0 = only what is queued now).
    // sender, if given, receives "a.b.c.d:port" (IPv6: "[address]:port").
    std::optional<Bytes> receive(int timeoutMs, std::string* sender = nullptr);
    // The next datagram decoded as a bundle; nullopt on timeout or on bytes that do not decode.
    std::optional<OscBundle> receiveBundle(int timeoutMs, std::string* error = nullptr);
    // Every datagram that arrives until none has come for quietMs (bounded by maxCount).
    std::vector<Bytes> drain(int quietMs, std::size_t maxCount = 100000);

private:
    void open(int family, std::uint16_t port);

    int fd = -1;
    std::uint16_t boundPort = 0;
};

// Receives cursor bundles until one satisfies accept (true) or timeoutMs passes (false); other bundles and
// bytes that do not decode are skipped.
bool waitForCursorBundle(UdpReceiver& receiver, int timeoutMs,
                         const std::function<bool(const OscBundle&)>& accept);

// A TCP client of a TUIO stream (each bundle after its size, 4 bytes big-endian) that reads as the reference
// TUIO 1.1 TcpReceiver does: a thread of its own calls recv() over and over and takes what one call returns
// only when it is exactly one framed bundle; a read that holds more than one bundle, or part of one, is
// dropped whole. So it loses what a server writes back to back or in pieces.
class OneReadTcpReceiver
{
public:
    // Connects to 127.0.0.1:port (check isConnected()).
    explicit OneReadTcpReceiver(std::uint16_t port);
    ~OneReadTcpReceiver();
    OneReadTcpReceiver(const OneReadTcpReceiver&) = delete;
    OneReadTcpReceiver& operator=(const OneReadTcpReceiver&) = delete;

    bool isConnected() const { return fd >= 0; }
    // The next bundle taken, or nullopt when none was taken within timeoutMs.
    std::optional<Bytes> receive(int timeoutMs);
    // Reads dropped so far, and whether the server ended the stream.
    int droppedReads() const;
    bool ended() const;

private:
    void run();

    int fd = -1;
    mutable std::mutex lock;
    std::condition_variable arrived;
    std::deque<Bytes> taken;  // guarded by lock
    int dropped = 0;          // guarded by lock
    bool streamEnded = false; // guarded by lock
    std::thread reader;
};

// Sends one datagram from a fresh socket to 127.0.0.1:port; false when sending fails.
bool sendDatagram(std::uint16_t port, const Bytes& bytes);

} // namespace osctest

#endif
