/*
 * Writes a TUIO 2.0 frame bundle piece by piece into a packet stream the caller owns. The calls
 * nest as OSC does: beginFrame opens the bundle, appendPointer adds complete messages, beginAlive
 * leaves its message open and finishFrame closes both.
 */
#include "TUIO2Messages.h"

#include <oscpack/osc/OscOutboundPacketStream.h>

namespace tuio2 {

void beginFrame(osc::OutboundPacketStream& packet, std::int32_t frameId, std::uint64_t timeTag,
                const char* source)
{
    packet << osc::BeginBundle(timeTag) << osc::BeginMessage("/tuio2/frm") << static_cast<osc::int32>(frameId)
           << osc::TimeTag(timeTag) << static_cast<osc::int32>(0) << source << osc::EndMessage;
}

void appendPointer(osc::OutboundPacketStream& packet, std::int32_t sessionId, std::int32_t componentId,
                   float x, float y, float xSpeed, float ySpeed, float motionAccel)
{
    // Fourteen arguments of four bytes: 4 for the length prefix, 12 for the padded address, 16 for
    // the type tags and 56 make the 88 of pointerMessageSize.
    packet << osc::BeginMessage("/tuio2/ptr") << static_cast<osc::int32>(sessionId)
           << static_cast<osc::int32>(0) << static_cast<osc::int32>(componentId) << x << y << 0.0f << 0.0f
           << 0.0f << 0.0f << xSpeed << ySpeed << 0.0f << motionAccel << 0.0f << osc::EndMessage;
}

void beginAlive(osc::OutboundPacketStream& packet)
{
    packet << osc::BeginMessage("/tuio2/alv");
}

void finishFrame(osc::OutboundPacketStream& packet)
{
    packet << osc::EndMessage << osc::EndBundle;
}

} // namespace tuio2
