// Which display handle a touch screen gets. Each display section of a real screen records the screen's
// stable identity under "device id"; the same screen finds its handle again after an unplug or a reboot,
// a screen never seen before gets the lowest handle that has no section yet.
#ifndef ZNKORVO_DISPLAYIDENTITY_H
#define ZNKORVO_DISPLAYIDENTITY_H

#include "inistore.h"

#include <string>

namespace znkorvo {

constexpr const char* kDeviceIdKey = "device id";

// What udev knows about a device that stays the same across replugs and reboots.
struct DeviceIds
{
    std::string vendor, product, serial; // ID_VENDOR_ID, ID_MODEL_ID, ID_SERIAL_SHORT (hex ids as udev gives)
    std::string path;                    // ID_PATH: the port it is plugged into
    std::string name;                    // the kernel's device name
};

// "usb VVVV:PPPP SERIAL" when the device has a serial number (it keeps its display on any port), else
// "path ID_PATH" (two equal screens without serials are told apart by their ports), else
// "name VVVV:PPPP NAME". Empty when nothing is known.
std::string stableIdentity(const DeviceIds& ids);

// The handle of the display section that records identity, or 0.
unsigned displayOf(const IniData& ini, const std::string& identity);

// The lowest handle (1..255) without a display section, or 0 when all are taken.
unsigned freeDisplay(const IniData& ini);

} // namespace znkorvo

#endif
