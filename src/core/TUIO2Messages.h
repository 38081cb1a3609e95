// The TUIO 2.0 messages of a pointer frame: /tuio2/frm, one /tuio2/ptr per changed pointer, /tuio2/alv.
#ifndef KORVO_TUIO2MESSAGES_H
#define KORVO_TUIO2MESSAGES_H

#include <cstddef>
#include <cstdint>

namespace osc {
class OutboundPacketStream;
}

namespace tuio2 {

// Bytes of one /tuio2/ptr message with its length prefix.
constexpr std::size_t pointerMessageSize = 88;
// Bytes of the /tuio2/alv message with its length prefix, for count session ids.
constexpr std::size_t aliveMessageSize(std::size_t count)
{
    return 4 + 12 + (count + 2 + 3) / 4 * 4 + 4 * count;
}

// Begins the bundle and appends /tuio2/frm: frame id, the bundle's time tag, dimension (0: the sender knows
// no pixel size, positions are normalised) and source.
void beginFrame(osc::OutboundPacketStream& packet, std::int32_t frameId, std::uint64_t timeTag,
                const char* source);
// /tuio2/ptr: session id, type/user id 0 (a finger of nobody in particular), component id, x, y, angle,
// shear, radius and pressure 0, x and y speed, pressure speed 0, motion acceleration, pressure acceleration
// 0.
void appendPointer(osc::OutboundPacketStream& packet, std::int32_t sessionId, std::int32_t componentId,
                   float x, float y, float xSpeed, float ySpeed, float motionAccel);
// Begins /tuio2/alv; the caller streams the session ids as osc::int32, then calls finishFrame.
void beginAlive(osc::OutboundPacketStream& packet);
// Ends /tuio2/alv and the bundle.
void finishFrame(osc::OutboundPacketStream& packet);

} // namespace tuio2

#endif
