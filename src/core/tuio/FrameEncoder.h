// Encodes a cursor table's frames as TUIO bundles: TUIO 1.1 /tuio/2Dcur (from prebuilt templates when there
// is no source message) or TUIO 2.0 /tuio2/frm, /tuio2/ptr, /tuio2/alv. A frame whose set messages do not fit
// one buffer goes out as several bundles of one frame number, each within the largest datagram of the
// destination's address family. Bundles are handed to a sink as they are finished; the buffer is reused, so
// the sink copies what it keeps. No socket and no clock besides the time tag source.
#ifndef KORVO_TUIO_FRAMEENCODER_H
#define KORVO_TUIO_FRAMEENCODER_H

#include "tuio/CursorTable.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace osc {
class OutboundPacketStream;
}

// The OSC/NTP time tag of the current UTC time: seconds since 1900 in the upper 32 bits, the fraction below.
std::uint64_t oscTimeTagNow();

class BundleSink
{
public:
    // One encoded bundle. last: false on all but the last bundle of a frame that needed several.
    virtual void bundle(const char* data, std::size_t size, bool last) = 0;

protected:
    ~BundleSink() = default;
};

class FrameEncoder
{
public:
    static constexpr int minBufferSize = 576;
    // The largest UDP payload of each family: 65535 less the IPv4 and UDP headers, or less the UDP header
    // only (IPv6 does not count its own header in the payload length).
    static constexpr int maxIPv4Datagram = 65507;
    static constexpr int maxIPv6Datagram = 65527;

    using TimeTagSource = std::uint64_t (*)();

    // ipv6: the destination's family; bufferSize is clamped to minBufferSize up to that family's largest
    // datagram. timeTag stamps every bundle.
    FrameEncoder(bool ipv6, int bufferSize, TimeTagSource timeTag = oscTimeTagNow);
    ~FrameEncoder();
    FrameEncoder(const FrameEncoder&) = delete;
    FrameEncoder& operator=(const FrameEncoder&) = delete;

    // TUIO 2.0 instead of 1.1, and the source (NAME@ADDRESS, or empty: none).
    void setFormat(bool tuio2, const std::string& source);
    bool tuio2() const { return useTuio2; }
    const std::string& source() const { return sourceName; }
    std::size_t capacity() const { return bufferSize; }

    // The frame the table prepared: the alive list of every cursor and the sets it marked. TUIO 2.0 leaves
    // out a set that a client would take for a new add (and keeps the table's note of what clients hold).
    void encodeFrame(CursorTable& table, std::int32_t frame, BundleSink& sink);
    // The frame encodeFrame just encoded, again, in bundles of at most limit bytes (for a path narrower than
    // the buffer): the same messages, each bundle with the whole alive list and the frame number. Where not
    // even the alive list and one set fit, as large as needed. Call before the table's finishFrame.
    void encodeFrameAgain(CursorTable& table, std::int32_t frame, std::size_t limit, BundleSink& sink);
    // Every cursor's set under frame, for a client that starts from here.
    void encodeWholeState(CursorTable& table, std::int32_t frame, BundleSink& sink);
    // The empty cursor bundle that opens and closes a stream of frames: TUIO 1.1 with fseq -1; TUIO 2.0
    // under tuio2Frame (clients take only frames newer than the last).
    void encodeEmptyCursorBundle(std::int32_t tuio2Frame, BundleSink& sink);
    // The object profile's bundle (no object, fseq); nothing in TUIO 2.0, which has no such profile.
    void encodeObjectBundle(std::int32_t fseq, BundleSink& sink);

private:
    enum class Pass
    {
        Frame,     // the sets the table marked; TUIO 2.0 decides which go out and unmarks the others
        Again,     // the sets that went out in the frame just encoded
        WholeState // every cursor's set
    };
    void encodeCursors(CursorTable& table, std::int32_t frame, Pass pass, BundleSink& sink);
    // Plain TUIO 1.1 cursor bundles are written from prebuilt templates; TUIO 2.0 and bundles with a source
    // message go through the packet builder.
    bool templated() const { return !useTuio2 && sourceName.empty(); }
    bool beginCursorBundle(const CursorTable& table, std::int32_t frame);
    void appendSet(const CursorTable::Cursor& cursor);
    // TUIO 2.0 leaves out what a client would take for a new add; repeat: an unchanged cursor repeated by
    // the keep-alive.
    void appendFrameSet(CursorTable::Cursor& cursor, bool repeat);
    void finishCursorBundle(const CursorTable& table, std::int32_t fseq, bool last, BundleSink& sink);
    std::size_t roomLeft() const;

    std::unique_ptr<char[]> buffer;
    std::size_t bufferSize = 0;
    std::size_t splitAt = 0; // the size cursor bundles are split at: bufferSize but for encodeFrameAgain
    std::size_t written = 0; // bytes of the templated bundle being built
    std::unique_ptr<osc::OutboundPacketStream> packet;
    TimeTagSource timeTag;
    bool useTuio2 = false;
    std::string sourceName;
};

#endif
