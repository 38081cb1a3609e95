// The last position (and shape) of every contact and whether it is down, from the events the helper hands
// out: a subscriber that arrives now is told of every contact that is down, and a lift that arrives for a
// display that just left the file is still taken.
#ifndef ZNKORVOWU_CONTACTS_H
#define ZNKORVOWU_CONTACTS_H

#include "protocol.h"

#include <cstdint>
#include <map>
#include <vector>

namespace znkorvo {

class ContactMemory
{
public:
    void remember(const ZnDataEvent& e);
    bool isDown(unsigned char device, unsigned char contact) const;
    bool anyDown() const;
    // Lifts for the contacts that are down on a device not among displays.
    std::vector<ZnDataEvent> liftsOutside(const std::vector<unsigned char>& displays) const;
    // A position (with its shape) and a touch-down for each contact that is down and has a position,
    // unstamped.
    std::vector<ZnDataEvent> present() const;

private:
    struct Contact
    {
        int32_t x = 0, y = 0;
        bool positioned = false;
        bool shaped = false;
        znproto::Shape shape;
        bool down = false;
    };
    std::map<uint16_t, Contact> contacts_; // by device << 8 | contact
};

} // namespace znkorvo

#endif
