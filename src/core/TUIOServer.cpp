#include "TUIOServer.h"

#include "Clock.h"
#include "TUIO2Messages.h"
#include "TUIONumbering.h"
#include "TUIOStreams.h"

#include <oscpack/osc/OscOutboundPacketStream.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include <arpa/inet.h>
#include <sys/socket.h>

namespace {

constexpr int minBufferSize = 576;
// The largest UDP payload of each family: 65535 less the IPv4 and UDP headers, or less the UDP header only
// (IPv6 does not count its own header in the payload length).
constexpr int maxIPv4Datagram = 65507;
constexpr int maxIPv6Datagram = 65527;
// One set message (56 bytes) plus the closing fseq message (32 bytes), both with their length prefixes.
constexpr std::size_t setAndFseqRoom = 88;
constexpr double keepAliveIntervalMs = 1000.0;
// Frames after a change of the live cursors that list them again: a datagram lost with a lift (or an add) is
// repaired within a few frames rather than at the next keep-alive.
constexpr int aliveRepeats = 3;
// Arrival times say little about when a sample was taken: samples that are read together arrive together,
// and the driver's own sample times bunch the same way. An interval between two samples counts as at least a
// millisecond, and at least as long as a finger needs for the distance at maxFingerSpeed display sizes a
// second.
constexpr double minArrivalStepMs = 1.0;
constexpr double maxFingerSpeed = 10.0;
// A moving cursor that had no sample for this long has stopped: its next set carries no motion. Longer than
// a frame, so that a screen sampling slower than the frames, or frames sent at the driver's rate between
// its samples, never stop a moving finger.
constexpr double restAfterMs = 30.0;

constexpr char cursorProfile[] = "/tuio/2Dcur";
constexpr char objectProfile[] = "/tuio/2Dobj";

// The fixed bytes of the cursor bundle's messages, as the OSC encoding lays them out: each message's length
// (big-endian), address, type tags and command, padded to 4 bytes. Only the arguments are written per frame.
constexpr char bundleHead[] = "#bundle"; // 8 bytes with its zero, then the time tag
// The set message: length 52, address, type tags, "set"; then the session id, x, y, X, Y and m.
constexpr std::size_t setMessageSize = 56;
constexpr std::size_t setArgumentsAt = 4 + 12 + 12 + 4;
constexpr char setTemplate[setArgumentsAt + 1] = "\0\0\0\x34"
                                                 "/tuio/2Dcur\0"
                                                 ",sifffff\0\0\0\0"
                                                 "set"; // the literal's zero ends the command
// The fseq message: length 28, address, type tags, "fseq"; then the frame number.
constexpr std::size_t fseqMessageSize = 32;
constexpr char fseqTemplate[fseqMessageSize - 4 + 1] = "\0\0\0\x1c"
                                                       "/tuio/2Dcur\0"
                                                       ",si\0"
                                                       "fseq\0\0\0";
// The alive message's address and command (12 and 8 bytes with the literals' zeros); its type tags and ids
// follow the cursor count.
constexpr char aliveAddress[] = "/tuio/2Dcur";
constexpr char aliveCommand[] = "alive\0\0";

inline char* putBigEndian(char* at, std::uint32_t value)
{
    value = htonl(value);
    std::memcpy(at, &value, 4);
    return at + 4;
}

inline char* putFloat(char* at, double value)
{
    const float single = static_cast<float>(value);
    std::uint32_t bits;
    std::memcpy(&bits, &single, 4);
    return putBigEndian(at, bits);
}

class SystemTickClock final : public TickClock
{
public:
    double nowMs() const override { return platform::tickCountMs(); }
};

void reportSocketFailure()
{
    std::fputs("Failed to create OSC socket.  TUIOServer is not initialized!\n", stderr);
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

TUIOServer::TUIOServer(const HostLookup& destination, int port, bool announceNow, TUIONumbering& numbering,
                       const TickClock* clock, int bufferSize)
    : clock(clock != nullptr ? clock : &TickClock::system()), numbering(&numbering)
{
    // Room for every contact number the driver hands out, so that adding cursors does not allocate.
    cursors.reserve(256);
    initialize(destination, port, bufferSize, announceNow);
}

TUIOServer::~TUIOServer()
{
    sendEmptyProfileBundle(cursorProfile);
    sendEmptyProfileBundle(objectProfile);
    setStreams(nullptr);
}

void TUIOServer::initialize(const HostLookup& destination, int port, int requestedBufferSize,
                            bool announceNow)
{
    const int maxBufferSize = destination.resolved() && destination.address.family() == AF_INET6
                                  ? maxIPv6Datagram
                                  : maxIPv4Datagram;
    const int size = requestedBufferSize > maxBufferSize   ? maxBufferSize
                     : requestedBufferSize < minBufferSize ? minBufferSize
                                                           : requestedBufferSize;
    socket.reset();
    // The cursor table and its bundles do not depend on UDP: stream clients hear them whatever UDP does.
    buffer.reset(new char[static_cast<std::size_t>(size)]);
    bufferSize = static_cast<std::size_t>(size);
    packet = std::make_unique<osc::OutboundPacketStream>(buffer.get(), static_cast<std::size_t>(size));

    if (!destination.resolved()) {
        std::fprintf(stderr, "%s\n", destination.failure().c_str());
    } else {
        // Refuses the unspecified address (it would send to this host) and ports outside 1..65535.
        auto opened = std::make_unique<DatagramSocket>(destination.address, port);
        if (opened->isOpen()) {
            localAddress = opened->localAddress();
            socket = std::move(opened);
        } else {
            reportSocketFailure();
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
    source = sourceName.empty() || localAddress.empty() ? sourceName : sourceName + '@' + localAddress;
}

bool TUIOServer::isInitialized() const
{
    return socket != nullptr;
}

bool TUIOServer::sends() const
{
    return socket != nullptr || streams != nullptr;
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

void TUIOServer::addCursor(unsigned char device, int contactId, double x, double y, double sampleMs)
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
    cursor.timeMs = sampleMs;
    cursor.driverTime = sampleMs >= 0;
    // After any lifted cursor of the same key that is still to be sent.
    auto position = lowerBound(cursors.begin(), cursors.end(), device, contactId);
    while (position != cursors.end() && position->device == device && position->contactId == contactId) {
        ++position;
    }
    cursors.insert(position, cursor);
    changed = true;
    aliveChanged = true;
}

void TUIOServer::moveCursor(unsigned char device, int contactId, double x, double y, double sampleMs)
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
    it->timeMs = sampleMs;
    it->driverTime = sampleMs >= 0;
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
    if ((!it->reported || it->changed) && sends()) {
        // A tap shorter than a frame, or a last move not sent yet: the next frame still shows the cursor
        // where it was lifted, the one after removes it.
        it->lifted = true;
    } else {
        cursors.erase(it);
        aliveChanged = true;
    }
    changed = true;
}

void TUIOServer::sendFrame()
{
    if (!sends()) {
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

    if (!changed && anyMoving) {
        changed = anyCursorComesToRest(now);
    }
    if (changed || repeatsLeft > 0 || now - lastCursorBundleMs > keepAliveIntervalMs) {
        const bool fullUpdate = now - lastFullUpdateMs > keepAliveIntervalMs;
        const std::int32_t frame = frameNumber();
        bundleFrame = frame;
        // Room for one more set message and the bundle's closing message.
        const std::size_t room =
            tuio2 ? tuio2::pointerMessageSize + tuio2::aliveMessageSize(cursors.size()) : setAndFseqRoom;
        // Only a cursor table far beyond the driver's contact range leaves no room for the alive list; such a
        // frame is lost like a refused datagram, and the next one starts afresh.
        try {
            if (beginCursorBundle()) {
                for (TUIOCursorState& cursor : cursors) {
                    if (roomLeft() < room) {
                        finishCursorBundle(frame);
                        beginCursorBundle();
                    }
                    if (cursor.changed) {
                        updateMotion(cursor, now);
                        appendFrameSet(cursor, false);
                    } else if (comesToRest(cursor, now)) {
                        // From its stop on, a resting cursor's sets carry no motion.
                        cursor.xSpeed = cursor.ySpeed = cursor.motionSpeed = cursor.motionAccel = 0;
                        cursor.moving = false;
                        appendFrameSet(cursor, false);
                    } else if (fullUpdate) {
                        appendFrameSet(cursor, true);
                    }
                }
                finishCursorBundle(frame);
            }
        } catch (...) {
            packet->Clear();
            written = 0;
        }
        if (aliveChanged) {
            repeatsLeft = aliveRepeats;
            aliveChanged = false;
        } else if (repeatsLeft > 0) {
            --repeatsLeft;
        }
        changed = false;
        anyMoving = false;
        for (TUIOCursorState& cursor : cursors) {
            cursor.changed = false;
            cursor.reported = true;
            anyMoving = anyMoving || cursor.moving;
            // A lifted cursor was in this frame; the next one lists the table without it.
            changed = changed || cursor.lifted;
        }
        if (changed) {
            aliveChanged = true;
            cursors.erase(std::remove_if(cursors.begin(), cursors.end(),
                                         [](const TUIOCursorState& cursor) { return cursor.lifted; }),
                          cursors.end());
        }
        lastCursorBundleMs = now;
        if (fullUpdate) {
            lastFullUpdateMs = now;
        }
    }

    // A stream client that joined starts from the state after this frame, under its number.
    if (streams != nullptr && streams->wantsWholeState(streamSource)) {
        sendWholeState(frameNumber());
    }

    if (now - lastObjectBundleMs > keepAliveIntervalMs) {
        sendObjectBundle(frameNumber());
        lastObjectBundleMs = now;
    }
}

void TUIOServer::sendWholeState(std::int32_t frame)
{
    publishing = TUIOStreams::Delivery::WholeState;
    bundleFrame = frame;
    const std::size_t room =
        tuio2 ? tuio2::pointerMessageSize + tuio2::aliveMessageSize(cursors.size()) : setAndFseqRoom;
    try {
        if (beginCursorBundle()) {
            for (TUIOCursorState& cursor : cursors) {
                if (roomLeft() < room) {
                    endsWholeState = false;
                    finishCursorBundle(frame);
                    beginCursorBundle();
                }
                appendSetMessage(cursor);
                // The joining client holds this pointer as just added: no unchanged repeat until it moves.
                cursor.updatedAtClients = false;
            }
            endsWholeState = true;
            finishCursorBundle(frame);
        }
    } catch (...) {
        packet->Clear();
        written = 0;
    }
    endsWholeState = true;
    publishing = TUIOStreams::Delivery::Frame;
}

void TUIOServer::setStreams(TUIOStreams* newStreams)
{
    if (newStreams == streams) {
        return;
    }
    if (streams != nullptr && streamSource >= 0) {
        streams->removeSource(streamSource);
    }
    streams = newStreams;
    // Its own source: clients start it from its whole state, and its frames never wait for another table's.
    streamSource = streams != nullptr ? streams->addSource() : -1;
    if (streamSource < 0) {
        streams = nullptr;
    }
}

double TUIOServer::msUntilDue() const
{
    if (!sends()) {
        return std::numeric_limits<double>::infinity();
    }
    if (changed || repeatsLeft > 0 || !cursors.empty() ||
        (streams != nullptr && streams->wantsWholeState(streamSource))) {
        return 0;
    }
    // sendFrame sends a keep-alive once more than the interval has passed.
    const double due = std::min(lastCursorBundleMs, lastObjectBundleMs) + keepAliveIntervalMs;
    return std::max(0.0, due - clock->nowMs());
}

bool TUIOServer::beginCursorBundle()
{
    if (!templated()) {
        // The packet builder throws only when the alive list alone outgrows the buffer.
        try {
            packet->Clear();
            if (tuio2) {
                tuio2::beginFrame(*packet, bundleFrame, oscTimeTagNow(), source.c_str());
                return true;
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
        } catch (...) {
            packet->Clear();
            return false;
        }
        return true;
    }
    const std::size_t ids = cursors.size();
    const std::size_t tags = (ids + 3 + 3) & ~std::size_t(3); // ",s", one i per id, the zero; padded
    const std::size_t aliveSize = sizeof aliveAddress + tags + sizeof aliveCommand + 4 * ids;
    written = 0;
    if (16 + 4 + aliveSize + fseqMessageSize > bufferSize) {
        return false;
    }
    char* at = buffer.get();
    std::memcpy(at, bundleHead, 8);
    const std::uint64_t timeTag = oscTimeTagNow();
    at = putBigEndian(at + 8, static_cast<std::uint32_t>(timeTag >> 32));
    at = putBigEndian(at, static_cast<std::uint32_t>(timeTag));
    at = putBigEndian(at, static_cast<std::uint32_t>(aliveSize));
    std::memcpy(at, aliveAddress, sizeof aliveAddress);
    at += sizeof aliveAddress;
    at[0] = ',';
    at[1] = 's';
    std::memset(at + 2, 'i', ids);
    std::memset(at + 2 + ids, 0, tags - 2 - ids);
    at += tags;
    std::memcpy(at, aliveCommand, sizeof aliveCommand);
    at += sizeof aliveCommand;
    for (const TUIOCursorState& cursor : cursors) {
        at = putBigEndian(at, static_cast<std::uint32_t>(cursor.sessionId));
    }
    written = static_cast<std::size_t>(at - buffer.get());
    return true;
}

void TUIOServer::appendFrameSet(TUIOCursorState& cursor, bool repeat)
{
    if (!tuio2) {
        appendSetMessage(cursor);
        return;
    }
    // TUIO 2.0 clients in the reference library's manner take a pointer message whose values equal what
    // they hold for a pointer never updated since its add for a new add. So a pointer goes out again
    // unchanged only once a changed one has followed its add; a set that changes nothing is left out.
    const float values[5] = {static_cast<float>(cursor.x), static_cast<float>(cursor.y),
                             static_cast<float>(cursor.xSpeed), static_cast<float>(cursor.ySpeed),
                             static_cast<float>(cursor.motionAccel)};
    const bool same = cursor.reported && std::equal(values, values + 5, cursor.sentValues);
    if (repeat ? !cursor.updatedAtClients : same) {
        return;
    }
    if (cursor.reported && !same) {
        cursor.updatedAtClients = true;
    }
    std::copy(values, values + 5, cursor.sentValues);
    appendSetMessage(cursor);
}

void TUIOServer::appendSetMessage(const TUIOCursorState& cursor)
{
    if (!templated()) {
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
        return;
    }
    char* at = buffer.get() + written;
    std::memcpy(at, setTemplate, setArgumentsAt);
    at = putBigEndian(at + setArgumentsAt, static_cast<std::uint32_t>(cursor.sessionId));
    at = putFloat(at, cursor.x);
    at = putFloat(at, cursor.y);
    at = putFloat(at, cursor.xSpeed);
    at = putFloat(at, cursor.ySpeed);
    putFloat(at, cursor.motionAccel);
    written += setMessageSize;
}

void TUIOServer::finishCursorBundle(std::int32_t fseq)
{
    if (!templated()) {
        if (tuio2) {
            tuio2::beginAlive(*packet);
            for (const TUIOCursorState& cursor : cursors) {
                *packet << static_cast<osc::int32>(cursor.sessionId);
            }
            tuio2::finishFrame(*packet);
        } else {
            *packet << osc::BeginMessage(cursorProfile) << "fseq" << static_cast<osc::int32>(fseq)
                    << osc::EndMessage << osc::EndBundle;
        }
        sendPacket();
        return;
    }
    char* at = buffer.get() + written;
    std::memcpy(at, fseqTemplate, fseqMessageSize - 4);
    putBigEndian(at + fseqMessageSize - 4, static_cast<std::uint32_t>(fseq));
    written += fseqMessageSize;
    sendDatagram(buffer.get(), written);
    written = 0;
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
        sendObjectPacket();
    } catch (...) {
        packet->Clear();
    }
}

void TUIOServer::sendEmptyProfileBundle(const char* address)
{
    if (!sends()) {
        return;
    }
    const bool cursorBundle = std::strcmp(address, cursorProfile) == 0;
    if (tuio2 && !cursorBundle) {
        return;
    }
    try {
        packet->Clear();
        if (tuio2) {
            // A frame id of its own: TUIO 2.0 clients take only frames newer than the last one.
            tuio2::beginFrame(*packet, numbering->nextFrame(), oscTimeTagNow(), source.c_str());
            tuio2::beginAlive(*packet);
            tuio2::finishFrame(*packet);
            sendPacket();
            return;
        }
        *packet << osc::BeginBundle(oscTimeTagNow());
        if (cursorBundle && !source.empty()) {
            *packet << osc::BeginMessage(cursorProfile) << "source" << source.c_str() << osc::EndMessage;
        }
        *packet << osc::BeginMessage(address) << "alive" << osc::EndMessage << osc::BeginMessage(address)
                << "fseq" << static_cast<osc::int32>(-1) << osc::EndMessage << osc::EndBundle;
        if (cursorBundle) {
            sendPacket();
        } else {
            sendObjectPacket();
        }
    } catch (...) {
        packet->Clear();
    }
}

void TUIOServer::sendPacket()
{
    sendDatagram(packet->Data(), packet->Size());
}

void TUIOServer::sendObjectPacket()
{
    // Object bundles keep UDP clients' object lists alive; no object is ever sent, and on a stream they would
    // only follow a cursor bundle in the same write, which receivers that take one bundle per read drop.
    if (socket) {
        sendUdp(packet->Data(), packet->Size());
    }
}

void TUIOServer::sendDatagram(const char* data, std::size_t size)
{
    // A whole state is for the stream clients that wait for it; UDP clients had every frame.
    if (socket && publishing == TUIOStreams::Delivery::Frame) {
        sendUdp(data, size);
    }
    if (streams != nullptr) {
        streams->publish(streamSource, data, size, publishing, endsWholeState);
    }
}

void TUIOServer::sendUdp(const char* data, std::size_t size)
{
    int error = socket->send(data, size);
    if (error == ECONNREFUSED) {
        // The kernel reports an earlier datagram that found nobody listening; this one did not leave yet.
        error = socket->send(data, size);
    }
    if (error != 0) {
        ++sendFailures;
    }
    if (error != lastSendError) {
        if (error != 0) {
            std::fprintf(stderr, "TUIOServer: sending to %s failed: %s (%" PRIu64 " datagrams lost so far)\n",
                         socket->name().c_str(), std::strerror(error), sendFailures);
        } else {
            std::fprintf(stderr,
                         "TUIOServer: sending to %s works again (%" PRIu64 " datagrams lost so far)\n",
                         socket->name().c_str(), sendFailures);
        }
        lastSendError = error;
    }
}

std::size_t TUIOServer::roomLeft() const
{
    return templated() ? bufferSize - written : packet->Capacity() - packet->Size();
}

void TUIOServer::updateMotion(TUIOCursorState& cursor, double frameMs)
{
    const double timeMs = cursor.driverTime ? cursor.timeMs : frameMs;
    cursor.timeMs = timeMs;
    if (!cursor.reported || cursor.driverTime != cursor.lastDriverTime) {
        // The first set shows where the finger is, not how it got there; nor does a set whose time cannot
        // be set against the previous one's (the driver's clock against arrival).
        cursor.xSpeed = cursor.ySpeed = cursor.motionSpeed = cursor.motionAccel = 0;
        cursor.moving = false;
        cursor.lastX = cursor.x;
        cursor.lastY = cursor.y;
        cursor.lastTimeMs = timeMs;
        cursor.lastDriverTime = cursor.driverTime;
        return;
    }
    const double dx = cursor.x - cursor.lastX;
    const double dy = cursor.y - cursor.lastY;
    const double distance = std::sqrt(dx * dx + dy * dy);
    // The driver's sample times bunch as arrivals do (samples read out together get near-equal stamps).
    const double dtMs =
        std::max({timeMs - cursor.lastTimeMs, minArrivalStepMs, distance * 1000.0 / maxFingerSpeed});
    const double perSecond = 1000.0 / dtMs;
    const double speed = distance * perSecond;
    cursor.xSpeed = dx * perSecond;
    cursor.ySpeed = dy * perSecond;
    cursor.motionAccel = (speed - cursor.motionSpeed) * perSecond;
    cursor.motionSpeed = speed;
    cursor.moving = speed != 0 || cursor.motionAccel != 0;
    cursor.movedAtMs = frameMs;
    cursor.lastX = cursor.x;
    cursor.lastY = cursor.y;
    cursor.lastTimeMs = timeMs;
}

bool TUIOServer::comesToRest(const TUIOCursorState& cursor, double frameMs)
{
    return cursor.moving && !cursor.changed && !cursor.lifted && frameMs - cursor.movedAtMs >= restAfterMs;
}

bool TUIOServer::anyCursorComesToRest(double frameMs) const
{
    return std::any_of(cursors.begin(), cursors.end(),
                       [frameMs](const TUIOCursorState& cursor) { return comesToRest(cursor, frameMs); });
}
