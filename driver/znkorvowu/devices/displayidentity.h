// Which display handle a touch screen gets. Each display section of a real screen records the screen's
// stable identity under "device id"; the same screen finds its handle again after an unplug or a reboot,
// a screen never seen before gets the lowest handle that has no section yet.
#ifndef ZNKORVO_DISPLAYIDENTITY_H
#define ZNKORVO_DISPLAYIDENTITY_H

#include "inistore.h"

#include <functional>
#include <string>
#include <vector>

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

// A more specific identity for a screen whose identity another connected screen has already (two screens of
// one model with one serial, or none and no port): "path ID_PATH", else "node NODE". Empty when identity is
// already the most specific one.
std::string alternateIdentity(const std::string& identity, const DeviceIds& ids, const std::string& node);

// Finds or makes the display section of a screen: its alternate identity's display when one is recorded,
// else its identity's, unless another connected screen serves that one (taken): then a new display recorded
// by the alternate identity. A new screen gets the lowest free handle and a
// section named after it. 0 when no handle is left or the settings cannot be written (logged).
class DisplayAssigner
{
public:
    DisplayAssigner(std::string home, SettingsStore& settings, std::function<void(const std::string&)> log);
    unsigned operator()(const std::string& identity, const std::string& alternate, const std::string& name,
                        const std::vector<unsigned>& taken);

private:
    std::string home_;
    SettingsStore& settings_;
    std::function<void(const std::string&)> log_;
};

} // namespace znkorvo

#endif
