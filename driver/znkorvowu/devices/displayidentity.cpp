#include "displayidentity.h"

namespace znkorvo {

std::string stableIdentity(const DeviceIds& ids)
{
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
        if (v && !v->number && v->text == identity)
            return d;
    }
    return 0;
}

unsigned freeDisplay(const IniData& ini)
{
    for (unsigned d = 1; d < 256; ++d)
        if (!ini.hasSection(d))
            return d;
    return 0;
}

} // namespace znkorvo
