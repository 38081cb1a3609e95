#include "injection.h"

#include "protocol.h"

#include <cstring>

namespace znkorvo {

std::string injectionProblem(const std::string& payload, const std::vector<unsigned char>& displays,
                             const std::function<bool(unsigned char, unsigned char)>& isDown,
                             const std::function<std::string(int)>& noDisplay)
{
    if (payload.empty() || payload.size() % sizeof(ZnDataEvent) != 0)
        return "malformed event list";
    for (size_t at = 0; at < payload.size(); at += sizeof(ZnDataEvent)) {
        ZnDataEvent e;
        std::memcpy(&e, payload.data() + at, sizeof e);
        bool known = false;
        for (unsigned char d : displays)
            known = known || d == e.device;
        switch (e.type) {
        case ZnEventPosition:
        case ZnEventPositionAlt:
            if (!known)
                return noDisplay(e.device);
            if (e.x < 0 || e.x > 65535 || e.y < 0 || e.y > 65535)
                return "coordinates must be 0 to 65535";
            if (znproto::Shape shape; znproto::shape(e, &shape) && !znproto::validShape(shape))
                return "a shape takes a finger or pen, an angle of 0 to pi, width and height of 0 to 16 and a "
                       "pressure of 0 to 1";
            break;
        case ZnEventTouchState:
            // A lift of a contact that is down is always taken: its display may be missing from the file
            // only for the moment of a damaged write, and a refused lift would leave its cursor alive.
            if (!known && e.touchState == 0 && isDown(e.device, e.contact))
                break;
            if (!known)
                return noDisplay(e.device);
            if (e.touchState > 1)
                return "touch state must be 0 or 1";
            break;
        case ZnEventQuitRequest:
            break;
        default:
            return "unknown event type " + std::to_string(e.type);
        }
    }
    return std::string();
}

} // namespace znkorvo
