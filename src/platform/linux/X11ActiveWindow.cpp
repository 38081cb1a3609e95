// The front window from the X server: EWMH _NET_ACTIVE_WINDOW and _NET_WM_PID. On X sessions it sees every
// window; under a Wayland compositor only XWayland windows (the active window is None while a native window
// has the focus).
#include "BoundedConnect.h"
#include "FrontWindowSource.h"

#include <QByteArray>

#include <climits>
#include <cstdlib>
#include <cstring>

// XCB rather than Xlib: it reports protocol errors (a stale window id) per request and a broken connection
// as a state, where Xlib's default handlers end the process. Kept last, after the Qt headers.
#include <xcb/xcb.h>

namespace platform {
namespace {

// The X connection is kept open between calls (the front window is asked for every second) and opened
// again when it broke or DISPLAY changed.
class XConnection
{
public:
    ~XConnection() { close(); }
    XConnection() = default;
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    // The live connection, or nullptr when no X server can be reached.
    xcb_connection_t* get()
    {
        const QByteArray display = qgetenv("DISPLAY");
        if (connection && (xcb_connection_has_error(connection) || display != displayName))
            close();
        if (!connection && !display.isEmpty())
            open(display);
        return connection;
    }

    bool broken() const { return connection && xcb_connection_has_error(connection); }

    void close()
    {
        if (connection)
            xcb_disconnect(connection);
        connection = nullptr;
        root = XCB_NONE;
        activeWindowAtom = XCB_ATOM_NONE;
        pidAtom = XCB_ATOM_NONE;
    }

    xcb_window_t root = XCB_NONE;
    xcb_atom_t activeWindowAtom = XCB_ATOM_NONE;
    xcb_atom_t pidAtom = XCB_ATOM_NONE;

private:
    void open(const QByteArray& display)
    {
        // An X server that accepts but never answers holds xcb_connect for ever: while one such attempt
        // hangs, no other is started.
        static std::atomic<bool> hanging{false};
        auto screenNumber = std::make_shared<int>(0);
        xcb_connection_t* c = connectWithin<xcb_connection_t>(
            [display, screenNumber] { return xcb_connect(display.constData(), screenNumber.get()); },
            &xcb_disconnect, std::chrono::milliseconds(500), &hanging);
        if (!c)
            return;
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c); // an errored connection must still be freed
            return;
        }
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < *screenNumber && screens.rem > 0; ++i)
            xcb_screen_next(&screens);
        if (screens.rem <= 0) {
            xcb_disconnect(c);
            return;
        }
        const xcb_intern_atom_cookie_t activeCookie = xcb_intern_atom(
            c, 0, static_cast<uint16_t>(std::strlen("_NET_ACTIVE_WINDOW")), "_NET_ACTIVE_WINDOW");
        const xcb_intern_atom_cookie_t pidCookie =
            xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen("_NET_WM_PID")), "_NET_WM_PID");
        xcb_intern_atom_reply_t* active = xcb_intern_atom_reply(c, activeCookie, nullptr);
        xcb_intern_atom_reply_t* pid = xcb_intern_atom_reply(c, pidCookie, nullptr);
        if (active && pid) {
            connection = c;
            displayName = display;
            root = screens.data->root;
            activeWindowAtom = active->atom;
            pidAtom = pid->atom;
        } else {
            xcb_disconnect(c);
        }
        std::free(active);
        std::free(pid);
    }

    xcb_connection_t* connection = nullptr;
    QByteArray displayName;
};

// The first 32-bit value of a window property of any type (xprop writes CARDINAL where window managers
// write WINDOW); false when the window is gone, the property is missing or has another format.
bool readCardinal(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, uint32_t* value)
{
    const xcb_get_property_cookie_t cookie =
        xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1);
    xcb_generic_error_t* error = nullptr;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, &error);
    std::free(error);
    bool found = false;
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
        std::memcpy(value, xcb_get_property_value(reply), sizeof *value);
        found = true;
    }
    std::free(reply);
    return found;
}

// The process id behind the active window, 0 when there is none.
uint32_t activeWindowProcessId(XConnection& x)
{
    xcb_connection_t* c = x.get();
    if (!c)
        return 0;
    uint32_t window = 0;
    if (!readCardinal(c, x.root, x.activeWindowAtom, &window) || window == XCB_NONE)
        return 0;
    uint32_t pid = 0;
    if (!readCardinal(c, window, x.pidAtom, &pid))
        return 0;
    return pid;
}

class X11Source : public FrontWindowSource
{
public:
    const char* name() const override { return "the X server (_NET_ACTIVE_WINDOW)"; }
    const char* label() const override { return "X11"; }

    bool frontNames(std::vector<std::string>* names) override
    {
        names->clear();
        uint32_t pid = activeWindowProcessId(x);
        if (pid == 0 && x.broken()) {
            // The server went away or restarted since the last call: try once more on a new connection.
            x.close();
            pid = activeWindowProcessId(x);
        }
        if (!x.get())
            return false;
        if (pid != 0 && pid <= INT_MAX) {
            const std::string name = executableFileName(static_cast<long>(pid));
            if (!name.empty())
                names->push_back(name);
        }
        return true;
    }

private:
    XConnection x;
};

} // namespace

std::unique_ptr<FrontWindowSource> makeX11Source()
{
    return std::make_unique<X11Source>();
}

} // namespace platform
