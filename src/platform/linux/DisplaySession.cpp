// The session's displays, each tried with a connection of its own: a name in the environment is no promise
// that its server runs (a Wayland session without XWayland, a display left over from a closed login).
#include "../DisplaySession.h"

#include "BoundedConnect.h"

#include <QDebug>

#include <cstdlib>

#include <wayland-client-core.h>
#include <xcb/xcb.h>

namespace {

bool isSet(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

// A server that accepts but never answers (a hung session, a stale socket) would hold the start for ever.
constexpr std::chrono::milliseconds kPatience{2000};

bool waylandAnswers()
{
    static std::atomic<bool> hanging{false};
    bool timedOut = false;
    wl_display* display = platform::connectWithin<wl_display>(
        [] { return wl_display_connect(nullptr); }, &wl_display_disconnect, kPatience, &hanging, &timedOut);
    if (timedOut)
        qWarning().noquote() << "The Wayland compositor at WAYLAND_DISPLAY=" +
                                    qEnvironmentVariable("WAYLAND_DISPLAY") +
                                    " did not accept a connection within 2 s: not using it";
    if (!display)
        return false;
    wl_display_disconnect(display);
    return true;
}

bool xAnswers()
{
    static std::atomic<bool> hanging{false};
    bool timedOut = false;
    xcb_connection_t* connection = platform::connectWithin<xcb_connection_t>(
        [] { return xcb_connect(nullptr, nullptr); }, &xcb_disconnect, kPatience, &hanging, &timedOut);
    if (timedOut)
        qWarning().noquote() << "The X server at DISPLAY=" + qEnvironmentVariable("DISPLAY") +
                                    " did not answer within 2 s: not using it";
    if (!connection)
        return false;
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
