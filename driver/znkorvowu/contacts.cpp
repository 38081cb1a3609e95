/*
 * Stores the latest position, shape and touch state by device and contact as remember() is fed,
 * and answers queries from that map. liftsOutside() and present() build new records and leave the
 * map as it is, so a lift they return counts here only once it is passed to remember(). Entries
 * stay after a lift, which is why both walks skip contacts that are up.
 */
#include "contacts.h"

#include "clientqueue.h"

#include <algorithm>

namespace znkorvo {

void ContactMemory::remember(const ZnDataEvent& e)
{
    // The shift binds tighter than the or: device 2, contact 5 gives 0x0205.
    const uint16_t key = uint16_t(e.device << 8 | e.contact);
    if (isPosition(e)) {
        Contact& c = contacts_[key];
        c.x = e.x;
        c.y = e.y;
        c.positioned = true;
        // Set anew with each position, so a position without a shape drops the earlier one.
        c.shaped = znproto::shape(e, &c.shape);
    } else if (e.type == ZnEventTouchState) {
        // May create an entry without a position, which present() then leaves out.
        contacts_[key].down = e.touchState != 0;
    }
}

bool ContactMemory::isDown(unsigned char device, unsigned char contact) const
{
    const auto it = contacts_.find(uint16_t(device << 8 | contact));
    return it != contacts_.end() && it->second.down;
}

bool ContactMemory::anyDown() const
{
    return std::any_of(contacts_.begin(), contacts_.end(), [](const auto& kv) { return kv.second.down; });
}

std::vector<ZnDataEvent> ContactMemory::liftsOutside(const std::vector<unsigned char>& displays) const
{
    std::vector<ZnDataEvent> lifts;
    for (const auto& [key, contact] : contacts_) {
        if (!contact.down)
            continue;
        const auto device = static_cast<unsigned char>(key >> 8);
        if (std::find(displays.begin(), displays.end(), device) != displays.end())
            continue;
        ZnDataEvent e{};
        e.device = device;
        e.contact = static_cast<unsigned char>(key & 0xff);
        e.type = ZnEventTouchState;
        e.touchState = 0;
        lifts.push_back(e);
    }
    return lifts;
}

std::vector<ZnDataEvent> ContactMemory::present() const
{
    std::vector<ZnDataEvent> present;
    for (const auto& [key, contact] : contacts_) {
        if (!contact.down || !contact.positioned)
            continue;
        ZnDataEvent e{};
        e.device = static_cast<unsigned char>(key >> 8);
        e.contact = static_cast<unsigned char>(key & 0xff);
        e.type = ZnEventPosition;
        e.x = contact.x;
        e.y = contact.y;
        if (contact.shaped)
            znproto::setShape(e, contact.shape);
        present.push_back(e);
        // Cleared so that the position's coordinates and shape do not leak into the touch record.
        e = ZnDataEvent{};
        e.device = static_cast<unsigned char>(key >> 8);
        e.contact = static_cast<unsigned char>(key & 0xff);
        e.type = ZnEventTouchState;
        e.touchState = 1;
        present.push_back(e);
    }
    return present;
}

} // namespace znkorvo
