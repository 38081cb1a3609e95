/*
 * Builds identity strings for touch screens and maps them to display sections in the settings.
 * stableIdentity() and alternateIdentity() make the strings, displayOf() and freeDisplay() search
 * the sections, and DisplayAssigner combines the searches, writing a new section only when no
 * recorded display is usable. Handle 0 means none throughout.
 */
#include "displayidentity.h"

#include <algorithm>

namespace znkorvo {

std::string stableIdentity(const DeviceIds& ids)
{
    // Empty only when both ids are missing, so a lone colon never counts as an identity.
    const std::string vp = ids.vendor.empty() && ids.product.empty() ? "" : ids.vendor + ":" + ids.product;
    if (!ids.serial.empty() && ids.serial != "noserial" && !vp.empty())
        return "usb " + vp + " " + ids.serial;
    if (!ids.path.empty())
        return "path " + ids.path;
    if (!vp.empty() || !ids.name.empty())
        return "name " + vp + " " + ids.name;
    return {};
}

unsigned displayOf(const IniData& ini, const std::string& identity)
{
    if (identity.empty())
        return 0;
    for (unsigned char d : ini.displays()) {
        const IniValue* v = ini.find(d, kDeviceIdKey);
        // A value stored as a number does not match, whatever its text.
        if (v && !v->number && v->text == identity)
            return d;
    }
    return 0;
}

unsigned freeDisplay(const IniData& ini)
{
    // A wider type than the handle's: an unsigned char would wrap to 0 and never reach 256.
    for (unsigned d = 1; d < 256; ++d)
        if (!ini.hasSection(d))
            return d;
    return 0;
}

std::string alternateIdentity(const std::string& identity, const DeviceIds& ids, const std::string& node)
{
    // Steps from a serial or name to the port, and from the port to the node.
    if (!ids.path.empty() && identity.compare(0, 5, "path ") != 0)
        return "path " + ids.path;
    return identity.compare(0, 5, "node ") != 0 ? "node " + node : std::string();
}

DisplayAssigner::DisplayAssigner(std::string home, SettingsStore& settings,
                                 std::function<void(const std::string&)> log)
    : home_(std::move(home)), settings_(settings), log_(std::move(log))
{
}

unsigned DisplayAssigner::operator()(const std::string& identity, const std::string& alternate,
                                     const std::string& name, const std::vector<unsigned>& taken)
{
    const auto free = [&](unsigned h) {
        return h != 0 && std::find(taken.begin(), taken.end(), h) == taken.end();
    };
    unsigned own = 0, other = 0, fresh = 0;
    // One with() call for the three lookups, so they all read the same ini data.
    settings_.with(home_, [&](const IniData& ini) {
        own = displayOf(ini, identity);
        other = alternate.empty() ? 0 : displayOf(ini, alternate);
        fresh = freeDisplay(ini);
    });
    // The more specific identity first: a screen recorded by its port finds that display even when it is
    // plugged in alone, or before its twin.
    if (free(other))
        return other;
    if (free(own))
        return own;
    // If identity has a display, that one is taken by another screen. With own = 3 in taken, the
    // new section records alternate, and without an alternate the screen gets 0.
    const std::string& recorded = own == 0 ? identity : alternate;
    if (fresh == 0 || recorded.empty())
        return 0;
    // A screen never seen before: a display section of its own, named after the screen.
    if (!settings_.set(home_, fresh, kDeviceIdKey, IniValue::ofText(recorded)) ||
        !settings_.set(home_, fresh, "device name", IniValue::ofText(name.empty() ? recorded : name)) ||
        !settings_.set(home_, fresh, "rotation", IniValue::ofNumber(0)) ||
        !settings_.set(home_, fresh, "rotatedcalibration", IniValue::ofNumber(0))) {
        log_("cannot write the display of a new touch screen to " + home_ + "znkorvo.ini");
        return 0;
    }
    return fresh;
}

} // namespace znkorvo
