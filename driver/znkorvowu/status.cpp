// The helper's status text, as znkorvoctl status shows it: one "key=value" line each.
#include "helper.h"
#include "home.h"

#include <unistd.h>

namespace znkorvo {

std::string Helper::displayDevice(const IniData& ini, unsigned handle) const
{
    // The node of its connected screen, "disconnected" for a recorded screen that is not there, "none" for a
    // display without a screen (injected touches only).
    std::string node = screens_.nodeOf(handle);
    if (!node.empty())
        return node;
    // Only a non-empty text counts as a recorded screen; a number or an empty text gives "none".
    const IniValue* id = ini.find(handle, kDeviceIdKey);
    return id && !id->number && !id->text.empty() ? "disconnected" : "none";
}

std::string Helper::status()
{
    // Clients closed during this turn stay in clients_ until run erases them, so fd is tested as
    // well.
    int subscribers = 0;
    for (const auto& c : clients_)
        subscribers += c->fd >= 0 && c->subscriber;
    std::string s = "pid=" + std::to_string(getpid()) + "\n";
    s += "home=" + home_ + "\n";
    // A negative value means that neither on nor off has been set.
    s += "mouse_emulation=" + (mouseEmulation_ < 0 ? std::string("unset") : std::to_string(mouseEmulation_)) +
         "\n";
    s += std::string("calibration=") + (calibrating_ ? "on" : "off") + "\n";
    s += "clients=" + std::to_string(subscribers) + "\n";
    std::string problem = settings_.problem(home_);
    if (!problem.empty())
        s += "settings_problem=" + problem + "\n";
    settings_.with(home_, [&](const IniData& d) {
        for (unsigned char dev : d.displays()) {
            const IniValue* name = d.find(dev, "device name");
            const IniValue* rot = d.find(dev, "rotation");
            const IniValue* cal = d.find(dev, "rotatedcalibration");
            std::string shown = name ? (name->number ? std::to_string(name->num) : name->text) : "";
            // A line break in a name would start a line of its own and break the
            // one-entry-per-line form. The name also comes last on its line, so that spaces in it
            // cannot be taken for the start of another key.
            for (char& ch : shown)
                if (ch == '\n' || ch == '\r')
                    ch = ' ';
            // Numbers are stored unsigned and shown signed: 4294967206 appears as -90. A missing
            // value or a text shows as 0.
            s += "display=" + std::to_string(dev) +
                 " rotation=" + std::to_string(rot && rot->number ? int32_t(rot->num) : 0) +
                 " rotatedcalibration=" + std::to_string(cal && cal->number ? int32_t(cal->num) : 0) +
                 " device=" + displayDevice(d, dev) + " name=" + shown + "\n";
        }
        // A second pass, so that the display lines stay together ahead of the calibrated lines.
        for (unsigned char dev : d.displays()) {
            const DisplayCalibration& dc = calibrations_[dev];
            std::string line = "calibrated=" + std::to_string(dev) + (dc.calibrated ? " yes" : " no");
            if (!dc.ignored.empty())
                line += " (ignored: " + dc.ignored + ")";
            // The reason for ignoring a calibration must stay on one line too.
            for (char& ch : line)
                if (ch == '\n' || ch == '\r')
                    ch = ' ';
            s += line + "\n";
        }
    });
    return s + screens_.statusLines();
}

} // namespace znkorvo
