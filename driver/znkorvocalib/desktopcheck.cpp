/*
 * Answers whether a display server accepts a connection, by opening one and closing it at once.
 * QT_QPA_PLATFORM selects the probe: Xlib for X11, a plain Unix socket for Wayland, none for other
 * platforms. The probes take their addresses from the environment and write *why only when they
 * fail.
 */
#include "desktopcheck.h"

#include <cstdlib>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <X11/Xlib.h>

namespace znkorvo {

namespace {

// An unset variable and an empty one both come back as "", so callers need a single test.
std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool x11Reachable(std::string* why)
{
    const std::string name = env("DISPLAY");
    if (name.empty()) {
        *why = "no desktop: DISPLAY is not set (run it inside a desktop session, or set DISPLAY or "
               "QT_QPA_PLATFORM=wayland)";
        return false;
    }
    Display* display = XOpenDisplay(name.c_str());
    if (display == nullptr) {
        *why = "cannot connect to the X server at DISPLAY=" + name;
        return false;
    }
    XCloseDisplay(display);
    return true;
}

bool waylandReachable(std::string* why)
{
    std::string name = env("WAYLAND_DISPLAY");
    if (name.empty())
        name = "wayland-0";
    std::string path = name;
    // An absolute name is the socket's path itself; otherwise "wayland-0" under "/run/user/1000"
    // becomes "/run/user/1000/wayland-0".
    if (name.front() != '/') {
        const std::string runtime = env("XDG_RUNTIME_DIR");
        if (runtime.empty()) {
            *why = "no desktop: XDG_RUNTIME_DIR is not set, so there is no Wayland compositor to find";
            return false;
        }
        path = runtime + "/" + name;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that fills sun_path is refused too: the copy below adds no terminator and relies on a
    // zero byte left over from the initialisation.
    if (path.size() >= sizeof address.sun_path) {
        *why = "the Wayland socket's path is too long: " + path;
        return false;
    }
    path.copy(address.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!ok)
        *why = "no Wayland compositor answers at " + path;
    return ok;
}

} // namespace

bool desktopReachable(std::string* why)
{
    const std::string platform = env("QT_QPA_PLATFORM");
    // Qt picks the first of several listed that works: not for us to second-guess.
    if (platform.find(';') != std::string::npos)
        return true;
    if (platform.empty() || platform.compare(0, 3, "xcb") == 0)
        return x11Reachable(why);
    // Only the prefix is compared, so "wayland-egl" is probed as well.
    if (platform.compare(0, 7, "wayland") == 0)
        return waylandReachable(why);
    return true;
}

} // namespace znkorvo
