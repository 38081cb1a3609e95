// The session's displays, each tried with a connection of its own: a name in the environment is no promise
// that its server runs (a Wayland session without XWayland, a display left over from a closed login).
#include "../DisplaySession.h"

#include <cstdlib>

#include <wayland-client-core.h>
#include <xcb/xcb.h>

namespace {

bool isSet(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

bool waylandAnswers()
{
    wl_display* display = wl_display_connect(nullptr);
    if (!display)
        return false;
    wl_display_disconnect(display);
    return true;
}

bool xAnswers()
{
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool ok = !xcb_connection_has_error(connection);
    xcb_disconnect(connection); // an errored connection must still be freed
    return ok;
}

} // namespace

std::string sessionDisplayPlatforms()
{
    if (isSet("QT_QPA_PLATFORM"))
        return {};
    std::string platforms;
    if (isSet("WAYLAND_DISPLAY") && waylandAnswers())
        platforms += "wayland;";
    if (isSet("DISPLAY") && xAnswers())
        platforms += "xcb;";
    return platforms + "offscreen";
}
