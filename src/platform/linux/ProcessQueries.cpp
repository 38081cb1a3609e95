// Process queries on Linux: the driver helper comes from the driver library, the frontmost window from the X server
// (EWMH _NET_ACTIVE_WINDOW and _NET_WM_PID). Without an X display (pure Wayland, a console) there is no
// frontmost window to report.
#include "../ProcessQueries.h"

#include "ProcLinks.h"
#include "driver.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

// XCB rather than Xlib: it reports protocol errors (a stale window id) per request and a broken connection
// as a state, where Xlib's default handlers end the process. Kept last, after the Qt headers.
#include <xcb/xcb.h>

namespace {

QByteArray baseName(const QByteArray& path)
{
    const int slash = path.lastIndexOf('/');
    return slash < 0 ? path : path.mid(slash + 1);
}

// The file name of the process's executable, as /proc/PID/exe names it; empty when it cannot be read
// (the process ended, belongs to another user, or is a kernel thread). A running program whose file was
// removed or replaced still answers with the name it was started from.
QByteArray executableFileName(long pid)
{
    QByteArray target =
        platform::readLink(("/proc/" + QByteArray::number(static_cast<qlonglong>(pid)) + "/exe").constData());
    if (target.endsWith(platform::deletedExecutableSuffix))
        target.chop(static_cast<int>(sizeof platform::deletedExecutableSuffix - 1));
    return baseName(target);
}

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
        int screenNumber = 0;
        xcb_connection_t* c = xcb_connect(display.constData(), &screenNumber);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c); // an errored connection must still be freed
            return;
        }
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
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

} // namespace

int korvoHelperProcessId()
{
    // Our own session's helper, from the peer credentials of the library's event connection: helpers of
    // other driver homes or users never count.
    return DLL_ZnApiHelperProcessId();
}

std::string frontProcessFileName()
{
    static std::mutex mutex;
    static XConnection x;
    const std::lock_guard<std::mutex> lock(mutex);

    uint32_t pid = activeWindowProcessId(x);
    if (pid == 0 && x.broken()) {
        // The server went away or restarted since the last call: try once more on a new connection.
        x.close();
        pid = activeWindowProcessId(x);
    }
    if (pid == 0 || pid > INT_MAX)
        return {};
    return QFile::decodeName(executableFileName(static_cast<long>(pid))).toStdString();
}
