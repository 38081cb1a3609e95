#include "tuio/FrameEncoder.h"

#include "Clock.h"
#include "TUIO2Messages.h"

#include <oscpack/osc/OscOutboundPacketStream.h>

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>

namespace {

// One set message (56 bytes) plus the closing fseq message (32 bytes), both with their length prefixes.
constexpr std::size_t setAndFseqRoom = 88;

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

} // namespace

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

FrameEncoder::FrameEncoder(bool ipv6, int requestedSize, TimeTagSource timeTag) : timeTag(timeTag)
{
    const int maxSize = ipv6 ? maxIPv6Datagram : maxIPv4Datagram;
    const int size = std::clamp(requestedSize, minBufferSize, maxSize);
    bufferSize = static_cast<std::size_t>(size);
    splitAt = bufferSize;
    buffer.reset(new char[bufferSize]);
    packet = std::make_unique<osc::OutboundPacketStream>(buffer.get(), bufferSize);
}

FrameEncoder::~FrameEncoder() = default;

void FrameEncoder::setFormat(bool tuio2, const std::string& source)
{
    useTuio2 = tuio2;
    sourceName = source;
}

void FrameEncoder::encodeFrame(CursorTable& table, std::int32_t frame, BundleSink& sink)
{
    encodeCursors(table, frame, Pass::Frame, sink);
}

void FrameEncoder::encodeFrameAgain(CursorTable& table, std::int32_t frame, std::size_t limit,
                                    BundleSink& sink)
{
    splitAt = std::min(limit, bufferSize);
    encodeCursors(table, frame, Pass::Again, sink);
    splitAt = bufferSize;
}

void FrameEncoder::encodeWholeState(CursorTable& table, std::int32_t frame, BundleSink& sink)
{
    encodeCursors(table, frame, Pass::WholeState, sink);
}

void FrameEncoder::encodeCursors(CursorTable& table, std::int32_t frame, Pass pass, BundleSink& sink)
{
    CursorTable::Cursors& cursors = table.cursors();
    // Room for one more set message and the bundle's closing message.
    const std::size_t room =
        useTuio2 ? tuio2::pointerMessageSize + tuio2::aliveMessageSize(cursors.size()) : setAndFseqRoom;
    // Only a cursor table far beyond the driver's contact range leaves no room for the alive list; such a
    // frame is lost like a refused datagram, and the next one starts afresh.
    try {
        bool begun = beginCursorBundle(table, frame);
        if (splitAt < bufferSize && (!begun || roomLeft() < room)) {
            // A path too narrow for the alive list and one set: the kernel fragments what must be whole.
            splitAt = bufferSize;
            begun = beginCursorBundle(table, frame);
        }
        if (!begun) {
            return;
        }
        for (CursorTable::Cursor& cursor : cursors) {
            if (roomLeft() < room) {
                finishCursorBundle(table, frame, false, sink);
                beginCursorBundle(table, frame);
            }
            if (pass == Pass::WholeState) {
                appendSet(cursor);
                // The joining client holds this pointer as just added: no unchanged repeat until it moves.
                cursor.updatedAtClients = false;
            } else if (cursor.send == CursorTable::Send::None) {
                continue;
            } else if (pass == Pass::Again) {
                appendSet(cursor);
            } else {
                appendFrameSet(cursor, cursor.send == CursorTable::Send::Repeat);
            }
        }
        finishCursorBundle(table, frame, true, sink);
    } catch (...) {
        packet->Clear();
        written = 0;
    }
}

bool FrameEncoder::beginCursorBundle(const CursorTable& table, std::int32_t frame)
{
    const CursorTable::Cursors& cursors = table.cursors();
    if (!templated()) {
        // The packet builder throws only when the alive list alone outgrows the buffer.
        try {
            packet->Clear();
            if (useTuio2) {
                tuio2::beginFrame(*packet, frame, timeTag(), sourceName.c_str());
                return true;
            }
            *packet << osc::BeginBundle(timeTag());
            if (!sourceName.empty()) {
                *packet << osc::BeginMessage(cursorProfile) << "source" << sourceName.c_str()
                        << osc::EndMessage;
            }
            *packet << osc::BeginMessage(cursorProfile) << "alive";
            for (const CursorTable::Cursor& cursor : cursors) {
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
    if (16 + 4 + aliveSize + fseqMessageSize > splitAt) {
        return false;
    }
    char* at = buffer.get();
    std::memcpy(at, bundleHead, 8);
    const std::uint64_t tag = timeTag();
    at = putBigEndian(at + 8, static_cast<std::uint32_t>(tag >> 32));
    at = putBigEndian(at, static_cast<std::uint32_t>(tag));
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
    for (const CursorTable::Cursor& cursor : cursors) {
        at = putBigEndian(at, static_cast<std::uint32_t>(cursor.sessionId));
    }
    written = static_cast<std::size_t>(at - buffer.get());
    return true;
}

void FrameEncoder::appendFrameSet(CursorTable::Cursor& cursor, bool repeat)
{
    if (!useTuio2) {
        appendSet(cursor);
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
        // Unmarked, so that the frame encoded again for a narrower path leaves it out too.
        cursor.send = CursorTable::Send::None;
        return;
    }
    if (cursor.reported && !same) {
        cursor.updatedAtClients = true;
    }
    std::copy(values, values + 5, cursor.sentValues);
    appendSet(cursor);
}

void FrameEncoder::appendSet(const CursorTable::Cursor& cursor)
{
    if (!templated()) {
        if (useTuio2) {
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

void FrameEncoder::finishCursorBundle(const CursorTable& table, std::int32_t fseq, bool last,
                                      BundleSink& sink)
{
    if (!templated()) {
        if (useTuio2) {
            tuio2::beginAlive(*packet);
            for (const CursorTable::Cursor& cursor : table.cursors()) {
                *packet << static_cast<osc::int32>(cursor.sessionId);
            }
            tuio2::finishFrame(*packet);
        } else {
            *packet << osc::BeginMessage(cursorProfile) << "fseq" << static_cast<osc::int32>(fseq)
                    << osc::EndMessage << osc::EndBundle;
        }
        sink.bundle(packet->Data(), packet->Size(), last);
        return;
    }
    char* at = buffer.get() + written;
    std::memcpy(at, fseqTemplate, fseqMessageSize - 4);
    putBigEndian(at + fseqMessageSize - 4, static_cast<std::uint32_t>(fseq));
    written += fseqMessageSize;
    sink.bundle(buffer.get(), written, last);
    written = 0;
}

void FrameEncoder::encodeEmptyCursorBundle(std::int32_t tuio2Frame, BundleSink& sink)
{
    try {
        packet->Clear();
        if (useTuio2) {
            tuio2::beginFrame(*packet, tuio2Frame, timeTag(), sourceName.c_str());
            tuio2::beginAlive(*packet);
            tuio2::finishFrame(*packet);
        } else {
            *packet << osc::BeginBundle(timeTag());
            if (!sourceName.empty()) {
                *packet << osc::BeginMessage(cursorProfile) << "source" << sourceName.c_str()
                        << osc::EndMessage;
            }
            *packet << osc::BeginMessage(cursorProfile) << "alive" << osc::EndMessage
                    << osc::BeginMessage(cursorProfile) << "fseq" << static_cast<osc::int32>(-1)
                    << osc::EndMessage << osc::EndBundle;
        }
        sink.bundle(packet->Data(), packet->Size(), true);
    } catch (...) {
        packet->Clear();
    }
}

void FrameEncoder::encodeObjectBundle(std::int32_t fseq, BundleSink& sink)
{
    if (useTuio2) {
        return;
    }
    try {
        packet->Clear();
        *packet << osc::BeginBundle(timeTag()) << osc::BeginMessage(objectProfile) << "alive"
                << osc::EndMessage << osc::BeginMessage(objectProfile) << "fseq"
                << static_cast<osc::int32>(fseq) << osc::EndMessage << osc::EndBundle;
        sink.bundle(packet->Data(), packet->Size(), true);
    } catch (...) {
        packet->Clear();
    }
}

std::size_t FrameEncoder::roomLeft() const
{
    const std::size_t used = templated() ? written : packet->Size();
    return used < splitAt ? splitAt - used : 0;
}
