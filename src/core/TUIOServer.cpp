#include "TUIOServer.h"

#include "Clock.h"
#include "TUIO2Messages.h"
#include "TUIONumbering.h"
#include "TUIOStreams.h"

#include <oscpack/ip/IpEndpointName.h>
#include <oscpack/ip/UdpSocket.h>
#include <oscpack/osc/OscOutboundPacketStream.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int maxBufferSize = 65536;
constexpr int minBufferSize = 576;
// One set message (56 bytes) plus the closing fseq message (32 bytes), both with their length prefixes.
constexpr std::size_t setAndFseqRoom = 88;
constexpr double keepAliveIntervalMs = 1000.0;
// The least time between two events of one cursor (one microsecond).
constexpr double minTickStepMs = 0.001;

constexpr char cursorProfile[] = "/tuio/2Dcur";
constexpr char objectProfile[] = "/tuio/2Dobj";

class SystemTickClock final : public TickClock
{
public:
    double nowMs() const override { return platform::tickCountMs(); }
};

void reportSocketFailure()
{
    std::fputs("Failed to create OSC socket.  TUIOServer is not initialized!\n", stderr);
}

// The first IPv4 address of host in host byte order, or 0 (0.0.0.0) when it does not resolve. oscpack's own
// look-up uses gethostbyname, which is not thread-safe and turns failures into 0.0.0.0 silently.
std::uint32_t systemResolveIPv4(const char* host)
{
    if (host == nullptr || *host == '\0') {
        return 0;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &result) != 0 || result == nullptr) {
        return 0;
    }
    std::uint32_t address = 0;
    for (const addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
            address = ntohl(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
            break;
        }
    }
    freeaddrinfo(result);
    return address;
}

std::atomic<HostResolver> hostResolver{nullptr};

// The address datagrams to address:port leave from, as text ("" when unknown). Connecting a datagram socket
// sends nothing; it only picks the route.
std::string localAddressFor(std::uint32_t address, int port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::string();
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(address);
    remote.sin_port = htons(static_cast<std::uint16_t>(port));
    sockaddr_in local{};
    socklen_t length = sizeof local;
    char text[INET_ADDRSTRLEN] = "";
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    }
    ::close(fd);
    return text;
}

} // namespace

const TickClock& TickClock::system()
{
    static const SystemTickClock clock;
    return clock;
}

std::uint64_t oscTimeTagNow()
{
    constexpr std::uint64_t ticksPerSecond = 10000000ULL;
    // 1601-01-01 to 1900-01-01, in 100-ns units.
    constexpr std::uint64_t ntpEpoch = 9435484800ULL * ticksPerSecond;
    const std::uint64_t sinceNtpEpoch = platform::utcFileTime100ns() - ntpEpoch;
    const std::uint64_t seconds = (sinceNtpEpoch / ticksPerSecond) & 0xFFFFFFFFULL;
    // rem < 2^24, so rem * 2^32 fits in 64 bits and the integer division truncates exactly.
    const std::uint64_t fraction = ((sinceNtpEpoch % ticksPerSecond) << 32) / ticksPerSecond;
    return (seconds << 32) | fraction;
}

std::uint32_t resolveHostIPv4(const char* host)
{
    const HostResolver resolver = hostResolver.load(std::memory_order_acquire);
    return resolver != nullptr ? resolver(host) : systemResolveIPv4(host);
}

void setHostResolver(HostResolver resolver)
{
    hostResolver.store(resolver, std::memory_order_release);
}

TUIOServer::TUIOServer(const char* host, int port, const TickClock* clock)
    : TUIOServer(host, port, maxBufferSize, clock)
{
}

TUIOServer::TUIOServer(const char* host, int port, int requestedBufferSize, const TickClock* clock,
                       TUIONumbering* numbering)
    : clock(clock != nullptr ? clock : &TickClock::system()),
      numbering(numbering != nullptr ? numbering : &TUIONumbering::process())
{
    // Room for every contact number the driver hands out, so that adding cursors does not allocate.
    cursors.reserve(256);
    initialize(resolveHostIPv4(host), port, requestedBufferSize, true);
}

TUIOServer::TUIOServer(std::uint32_t address, int port, bool announceNow, const TickClock* clock,
                       TUIONumbering* numbering)
    : clock(clock != nullptr ? clock : &TickClock::system()),
      numbering(numbering != nullptr ? numbering : &TUIONumbering::process())
{
    cursors.reserve(256);
    initialize(address, port, maxBufferSize, announceNow);
}

TUIOServer::~TUIOServer()
{
    sendEmptyProfileBundle(cursorProfile);
    sendEmptyProfileBundle(objectProfile);
}

void TUIOServer::initialize(std::uint32_t address, int port, int requestedBufferSize, bool announceNow)
{
    const int size = requestedBufferSize > maxBufferSize   ? maxBufferSize
                     : requestedBufferSize < minBufferSize ? minBufferSize
                                                           : requestedBufferSize;
    socket.reset();
    packet.reset();
    buffer.reset();

    // oscpack cuts ports to 16 bits and sends to 0.0.0.0 as if it were this host: refuse both.
    if (address == 0 || port < 1 || port > 65535) {
        reportSocketFailure();
    } else {
        try {
            socket = std::make_unique<UdpTransmitSocket>(IpEndpointName(address, port));
            buffer.reset(new char[static_cast<std::size_t>(size)]);
            packet =
                std::make_unique<osc::OutboundPacketStream>(buffer.get(), static_cast<std::size_t>(size));
            localAddress = localAddressFor(address, port);
        } catch (...) {
            reportSocketFailure();
            socket.reset();
        }
    }

    changed = false;
    lastCursorBundleMs = lastObjectBundleMs = lastFullUpdateMs = clock->nowMs();

    if (announceNow) {
        announce();
    }
}

void TUIOServer::announce()
{
    sendEmptyProfileBundle(cursorProfile);
    sendEmptyProfileBundle(objectProfile);
}

void TUIOServer::setWireFormat(bool useTuio2, const std::string& sourceName)
{
    tuio2 = useTuio2;
    source = sourceName.empty() ? std::string() : sourceName + '@' + localAddress;
}

bool TUIOServer::isInitialized() const
{
    return socket && buffer && packet;
}

namespace {
template <typename Iterator>
Iterator lowerBound(Iterator begin, Iterator end, unsigned char device, int contactId)
{
    return std::lower_bound(begin, end, std::make_pair(device, contactId),
                            [](const auto& cursor, const auto& key) {
                                return std::make_pair(cursor.device, cursor.contactId) < key;
                            });
}
} // namespace

TUIOServer::Cursors::iterator TUIOServer::findLive(unsigned char device, std::int32_t contactId)
{
    auto it = lowerBound(cursors.begin(), cursors.end(), device, contactId);
    while (it != cursors.end() && it->device == device && it->contactId == contactId && it->lifted) {
        ++it;
    }
    return it != cursors.end() && it->device == device && it->contactId == contactId ? it : cursors.end();
}

TUIOServer::Cursors::const_iterator TUIOServer::findLive(unsigned char device, std::int32_t contactId) const
{
    return const_cast<TUIOServer*>(this)->findLive(device, contactId);
}

bool TUIOServer::hasCursor(unsigned char device, int contactId) const
{
    return findLive(device, contactId) != cursors.end();
}

void TUIOServer::addCursor(unsigned char device, int contactId, double x, double y)
{
    if (findLive(device, contactId) != cursors.end()) {
        std::fprintf(stderr,
                     "TUIOServer error: attempting to add cursor that already exists, cursorID = %d\n",
                     contactId);
        return;
    }
    TUIOCursorState cursor;
    cursor.sessionId = numbering->nextSession();
    cursor.device = device;
    cursor.contactId = contactId;
    cursor.x = cursor.lastX = x;
    cursor.y = cursor.lastY = y;
    cursor.timeMs = cursor.lastTimeMs = clock->nowMs();
    // After any lifted cursor of the same key that is still to be sent.
    auto position = lowerBound(cursors.begin(), cursors.end(), device, contactId);
    while (position != cursors.end() && position->device == device && position->contactId == contactId) {
        ++position;
    }
    cursors.insert(position, cursor);
    changed = true;
}

void TUIOServer::moveCursor(unsigned char device, int contactId, double x, double y)
{
    const auto it = findLive(device, contactId);
    if (it == cursors.end()) {
        std::fprintf(stderr,
                     "TUIOServer error: attempting to move cursor that does not exist, cursorID = %d\n",
                     contactId);
        return;
    }
    it->x = x;
    it->y = y;
    // Two events never share a tick time, so a velocity never divides by zero.
    it->timeMs = std::max(clock->nowMs(), it->timeMs + minTickStepMs);
    it->changed = true;
    changed = true;
}

void TUIOServer::removeCursor(unsigned char device, int contactId)
{
    const auto it = findLive(device, contactId);
    if (it == cursors.end()) {
        std::fprintf(stderr,
                     "TUIOServer error: attempting to remove cursor that does not exist, cursorID = %d\n",
                     contactId);
        return;
    }
    if ((!it->reported || it->changed) && isInitialized()) {
        // A tap shorter than a frame, or a last move not sent yet: the next frame still shows the cursor
        // where it was lifted, the one after removes it.
        it->lifted = true;
    } else {
        cursors.erase(it);
    }
    changed = true;
}

void TUIOServer::sendFrame()
{
    if (!isInitialized()) {
        return;
    }
    const double now = clock->nowMs();
    // Every bundle of one call shares one frame number, taken only when something goes out.
    std::int32_t fseq = 0;
    bool numbered = false;
    const auto frameNumber = [&] {
        if (!numbered) {
            fseq = numbering->nextFrame();
            numbered = true;
        }
        return fseq;
    };

    // A stream client that just connected starts from a frame that lists every cursor.
    const bool stateWanted = streams != nullptr && streams->takeStateRequest();
    if (changed || stateWanted || now - lastCursorBundleMs > keepAliveIntervalMs) {
        const bool fullUpdate = stateWanted || now - lastFullUpdateMs > keepAliveIntervalMs;
        sendingFullState = fullUpdate;
        const std::int32_t frame = frameNumber();
        bundleFrame = frame;
        // Room for one more set message and the bundle's closing message.
        const std::size_t room =
            tuio2 ? tuio2::pointerMessageSize + tuio2::aliveMessageSize(cursors.size()) : setAndFseqRoom;
        try {
            beginCursorBundle();
            for (TUIOCursorState& cursor : cursors) {
                if (packet->Capacity() - packet->Size() < room) {
                    finishCursorBundle(frame);
                    beginCursorBundle();
                }
                if (cursor.changed) {
                    updateMotion(cursor);
                    appendSetMessage(cursor);
                } else if (fullUpdate) {
                    appendSetMessage(cursor);
                }
            }
            finishCursorBundle(frame);
        } catch (...) {
            // Only a cursor table far beyond the driver's contact range fills the buffer; the frame is lost
            // like a refused datagram, and the next one starts afresh.
            packet->Clear();
        }
        sendingFullState = false;
        changed = false;
        for (TUIOCursorState& cursor : cursors) {
            cursor.changed = false;
            cursor.reported = true;
            // A lifted cursor was in this frame; the next one lists the table without it.
            changed = changed || cursor.lifted;
        }
        if (changed) {
            cursors.erase(std::remove_if(cursors.begin(), cursors.end(),
                                         [](const TUIOCursorState& cursor) { return cursor.lifted; }),
                          cursors.end());
        }
        lastCursorBundleMs = now;
        if (fullUpdate) {
            lastFullUpdateMs = now;
        }
    }

    if (now - lastObjectBundleMs > keepAliveIntervalMs) {
        sendObjectBundle(frameNumber());
        lastObjectBundleMs = now;
    }
}

double TUIOServer::msUntilDue() const
{
    if (!isInitialized()) {
        return std::numeric_limits<double>::infinity();
    }
    if (changed || !cursors.empty() || (streams != nullptr && streams->stateRequested())) {
        return 0;
    }
    // sendFrame sends a keep-alive once more than the interval has passed.
    const double due = std::min(lastCursorBundleMs, lastObjectBundleMs) + keepAliveIntervalMs;
    return std::max(0.0, due - clock->nowMs());
}

void TUIOServer::beginCursorBundle()
{
    packet->Clear();
    if (tuio2) {
        tuio2::beginFrame(*packet, bundleFrame, oscTimeTagNow(), source.c_str());
        return;
    }
    *packet << osc::BeginBundle(oscTimeTagNow());
    if (!source.empty()) {
        *packet << osc::BeginMessage(cursorProfile) << "source" << source.c_str() << osc::EndMessage;
    }
    *packet << osc::BeginMessage(cursorProfile) << "alive";
    for (const TUIOCursorState& cursor : cursors) {
        *packet << static_cast<osc::int32>(cursor.sessionId);
    }
    *packet << osc::EndMessage;
}
void TUIOServer::appendSetMessage(const TUIOCursorState& cursor)
{
    if (tuio2) {
        tuio2::appendPointer(*packet, cursor.sessionId, cursor.contactId, static_cast<float>(cursor.x),
                             static_cast<float>(cursor.y), static_cast<float>(cursor.xSpeed),
                             static_cast<float>(cursor.ySpeed), static_cast<float>(cursor.motionAccel));
        return;
    }
    *packet << osc::BeginMessage(cursorProfile) << "set" << static_cast<osc::int32>(cursor.sessionId)
            << static_cast<float>(cursor.x) << static_cast<float>(cursor.y)
            << static_cast<float>(cursor.xSpeed) << static_cast<float>(cursor.ySpeed)
            << static_cast<float>(cursor.motionAccel) << osc::EndMessage;
}

void TUIOServer::finishCursorBundle(std::int32_t fseq)
{
    if (tuio2) {
        tuio2::beginAlive(*packet);
        for (const TUIOCursorState& cursor : cursors) {
            *packet << static_cast<osc::int32>(cursor.sessionId);
        }
        tuio2::finishFrame(*packet);
        sendPacket();
        return;
    }
    *packet << osc::BeginMessage(cursorProfile) << "fseq" << static_cast<osc::int32>(fseq) << osc::EndMessage
            << osc::EndBundle;
    sendPacket();
}

void TUIOServer::sendObjectBundle(std::int32_t fseq)
{
    if (tuio2) {
        return; // TUIO 2.0 has no object profile to keep alive
    }
    try {
        packet->Clear();
        *packet << osc::BeginBundle(oscTimeTagNow()) << osc::BeginMessage(objectProfile) << "alive"
                << osc::EndMessage << osc::BeginMessage(objectProfile) << "fseq"
                << static_cast<osc::int32>(fseq) << osc::EndMessage << osc::EndBundle;
        sendPacket();
    } catch (...) {
        packet->Clear();
    }
}

void TUIOServer::sendEmptyProfileBundle(const char* address)
{
    if (!isInitialized()) {
        return;
    }
    const bool cursorBundle = std::strcmp(address, cursorProfile) == 0;
    if (tuio2 && !cursorBundle) {
        return;
    }
    // An empty alive list is a whole state too.
    sendingFullState = cursorBundle;
    try {
        packet->Clear();
        if (tuio2) {
            // A frame id of its own: TUIO 2.0 clients take only frames newer than the last one.
            tuio2::beginFrame(*packet, numbering->nextFrame(), oscTimeTagNow(), source.c_str());
            tuio2::beginAlive(*packet);
            tuio2::finishFrame(*packet);
            sendPacket();
            sendingFullState = false;
            return;
        }
        *packet << osc::BeginBundle(oscTimeTagNow());
        if (cursorBundle && !source.empty()) {
            *packet << osc::BeginMessage(cursorProfile) << "source" << source.c_str() << osc::EndMessage;
        }
        *packet << osc::BeginMessage(address) << "alive" << osc::EndMessage << osc::BeginMessage(address)
                << "fseq" << static_cast<osc::int32>(-1) << osc::EndMessage << osc::EndBundle;
        sendPacket();
    } catch (...) {
        packet->Clear();
    }
    sendingFullState = false;
}

void TUIOServer::sendPacket()
{
    // oscpack ignores the result of send(): a refused datagram (nobody listening) is simply lost.
    socket->Send(packet->Data(), packet->Size());
    if (streams != nullptr) {
        streams->publish(packet->Data(), packet->Size(), sendingFullState);
    }
}

void TUIOServer::updateMotion(TUIOCursorState& cursor)
{
    const double dx = cursor.x - cursor.lastX;
    const double dy = cursor.y - cursor.lastY;
    double dt = (cursor.timeMs - cursor.lastTimeMs) / 1000.0;
    if (!(dt > 0)) {
        dt = 1;
    }
    cursor.xSpeed = dx / dt;
    cursor.ySpeed = dy / dt;
    const double speed = std::sqrt(dx * dx + dy * dy) / dt;
    cursor.motionSpeed = speed;
    cursor.motionAccel = (speed - cursor.lastMotionSpeed) / dt;
    cursor.lastX = cursor.x;
    cursor.lastY = cursor.y;
    cursor.lastMotionSpeed = speed;
    cursor.lastTimeMs = cursor.timeMs;
}
