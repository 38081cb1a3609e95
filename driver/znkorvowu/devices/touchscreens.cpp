/*
 * Turns udev's input nodes into running TouchDevice objects and keeps that list current as nodes
 * come and go. Enumeration and monitor events both end in consider(), which filters a node, opens
 * it, obtains a display handle and starts it. Each turn of the loop pairs addPollFds() with
 * dispatch(): the first records which descriptors it appended and in what order, the second relies
 * on that record to match results to devices. Grab, palm size and calibrations are stored here as
 * well as passed on, so a screen that appears later gets the current values.
 */
#include "touchscreens.h"

#include "displayidentity.h"
#include "inputcaps.h"

#include <fcntl.h>
#include <libudev.h>
#include <sys/stat.h>

namespace znkorvo {

namespace {

// udev returns null for a property or attribute that is absent, and building a std::string from
// null is undefined, so null becomes empty text here.
std::string text(const char* s)
{
    return s ? s : "";
}

// The device number behind a path (symlinks such as /dev/input/by-id/... followed), 0 if none.
dev_t deviceNumber(const std::string& path)
{
    struct stat st
    {
    };
    // Only a character device counts: a regular file or a directory at the path yields 0, like a
    // path that does not exist.
    return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) ? st.st_rdev : 0;
}

// The capability bitmaps are properties of the parent input device, not of the event node, so the
// caller passes the parent.
InputCaps udevCaps(udev_device* input)
{
    InputCaps caps;
    parseKernelBitmap(text(udev_device_get_property_value(input, "PROP")), &caps.props);
    parseKernelBitmap(text(udev_device_get_property_value(input, "ABS")), &caps.abs);
    parseKernelBitmap(text(udev_device_get_property_value(input, "KEY")), &caps.keys);
    return caps;
}

} // namespace

TouchScreens::TouchScreens(Assign assign, Sink sink, Log log)
    : assign_(std::move(assign)), sink_(std::move(sink)), log_(std::move(log))
{
}

TouchScreens::~TouchScreens()
{
    devices_.clear();
    parked_.clear();
    if (monitor_)
        udev_monitor_unref(monitor_);
    if (udev_)
        udev_unref(udev_);
}

// The named paths are resolved first because consider() already needs them through wanted(). Only
// a missing udev context makes this return false; without a monitor the screens present now are
// still taken.
bool TouchScreens::start(const std::vector<std::string>& only)
{
    for (const std::string& p : only)
        only_.push_back({p, deviceNumber(p)});
    udev_ = udev_new();
    if (!udev_) {
        log_("cannot use udev: touch screens are not read");
        return false;
    }
    // The monitor first, so that a screen plugged in during the enumeration is not missed.
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (!monitor_ || udev_monitor_filter_add_match_subsystem_devtype(monitor_, "input", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor_) < 0) {
        log_("cannot watch udev for new touch screens: only those present now are read");
        if (monitor_)
            udev_monitor_unref(monitor_);
        // Null is what addPollFds() tests, so no monitor descriptor is polled from here on.
        monitor_ = nullptr;
    } else {
        // The loop reads it until it has nothing more: it must never wait.
        const int fd = udev_monitor_get_fd(monitor_);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    udev_enumerate* e = udev_enumerate_new(udev_);
    udev_enumerate_add_match_subsystem(e, "input");
    udev_enumerate_add_match_sysname(e, "event*");
    udev_enumerate_scan_devices(e);
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e))
    {
        if (udev_device* dev = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry))) {
            consider(dev);
            udev_device_unref(dev);
        }
    }
    udev_enumerate_unref(e);
    // wanted() marks a path as seen before the device is judged, so a named device that is no
    // touch screen gets its own message from consider() and not this one.
    for (const auto& p : only_)
        if (!p.seen)
            log_("no input device at " + p.path);
    return true;
}

// With no paths given every node is wanted. Otherwise a node matches by its path or by device
// number, so a by-id symlink leading to event5 matches /dev/input/event5. The loop goes on after a
// match so that two paths to the same node are both marked seen.
bool TouchScreens::wanted(udev_device* dev, const std::string& node)
{
    if (only_.empty())
        return true;
    const dev_t number = udev_device_get_devnum(dev);
    bool named = false;
    for (auto& p : only_)
        if (p.path == node || (p.number != 0 && p.number == number))
            named = p.seen = true;
    return named;
}

// Safe to call repeatedly for one device: a syspath already in the list is left alone. The monitor
// also delivers input devices that are not event nodes, and the sysname check drops those.
void TouchScreens::consider(udev_device* dev)
{
    const std::string sysname = text(udev_device_get_sysname(dev));
    const std::string node = text(udev_device_get_devnode(dev));
    if (sysname.compare(0, 5, "event") != 0 || node.empty() || !wanted(dev, node))
        return;
    const std::string syspath = text(udev_device_get_syspath(dev));
    for (const auto& d : devices_)
        if (d->syspath() == syspath)
            return;
    udev_device* input = udev_device_get_parent_with_subsystem_devtype(dev, "input", nullptr);
    const InputCaps caps = input ? udevCaps(input) : InputCaps{};
    // Either verdict is enough: the capabilities of the parent device or the property udev set on
    // the node.
    const bool touchScreen =
        isTouchScreen(caps) || text(udev_device_get_property_value(dev, "ID_INPUT_TOUCHSCREEN")) == "1";
    DeviceIds ids;
    ids.vendor = text(udev_device_get_property_value(dev, "ID_VENDOR_ID"));
    ids.product = text(udev_device_get_property_value(dev, "ID_MODEL_ID"));
    ids.serial = text(udev_device_get_property_value(dev, "ID_SERIAL_SHORT"));
    ids.path = text(udev_device_get_property_value(dev, "ID_PATH"));
    ids.name = input ? text(udev_device_get_sysattr_value(input, "name")) : "";
    if (!touchScreen) {
        if (!only_.empty())
            log_("not taking " + node + " (\"" + ids.name + "\"): not a touch screen");
        return;
    }
    auto d = std::make_unique<TouchDevice>(syspath, node, ids.name, sink_, log_);
    const TouchDevice::Probe probe = d->open(!only_.empty());
    if (probe == TouchDevice::Probe::NotATouchScreen)
        return;
    // An unreadable screen skips this block but is still kept, with display 0, so that
    // statusLines() shows it and a later change event can retry it.
    if (probe == TouchDevice::Probe::TouchScreen) {
        std::string identity = stableIdentity(ids);
        if (identity.empty())
            identity = "node " + node;
        // Handles already served by readable screens, so that the assigner can tell a second
        // screen with the same identity apart. With screens on displays 1 and 2 it receives {1,
        // 2}.
        std::vector<unsigned> taken;
        for (const auto& other : devices_)
            if (other->readable() && other->display() != 0)
                taken.push_back(other->display());
        const unsigned display = assign_(identity, alternateIdentity(identity, ids, node), d->name(), taken);
        if (display == 0) {
            log_("cannot take touch screen " + node + ": every display handle is taken");
            return;
        }
        // Calibration and palm size come before start(), because fingers already down are counted
        // from there and must be treated like later ones.
        applyCalibration(*d, display);
        d->setPalmSize(palmSize_);
        d->start(display);
        d->setGrab(grab_);
    }
    devices_.push_back(std::move(d));
}

void TouchScreens::setGrab(bool grab)
{
    grab_ = grab;
    for (auto& d : devices_)
        d->setGrab(grab);
}

void TouchScreens::setPalmSize(double mm)
{
    palmSize_ = mm;
    for (auto& d : devices_)
        d->setPalmSize(mm);
}

void TouchScreens::applyCalibration(TouchDevice& d, unsigned display)
{
    // The table has 256 entries, so 255 is the last display with a calibration of its own; higher
    // ones, and all while suspended, get the default.
    d.setCalibration(calibrationSuspended_ || display > 255 ? Calibration() : calibration_[display]);
}

void TouchScreens::setCalibration(unsigned display, const Calibration& c)
{
    if (display > 255)
        return;
    calibration_[display] = c;
    for (auto& d : devices_)
        if (d->display() == display)
            applyCalibration(*d, d->display());
}

// The stored calibrations stay untouched, so ending the suspension restores them, including any
// set in the meantime.
void TouchScreens::suspendCalibration(bool suspend)
{
    calibrationSuspended_ = suspend;
    for (auto& d : devices_)
        applyCalibration(*d, d->display());
}

void TouchScreens::addPollFds(std::vector<pollfd>* fds)
{
    // polled_ lists the readable devices in the order their descriptors are appended, after the
    // monitor's. If dispatch() gets first = 3 and the monitor was polled, fds[3] is the monitor
    // and fds[4] belongs to polled_[0].
    polled_.clear();
    monitorPolled_ = monitor_ != nullptr;
    if (monitorPolled_)
        fds->push_back({udev_monitor_get_fd(monitor_), POLLIN, 0});
    for (auto& d : devices_)
        if (d->readable()) {
            fds->push_back({d->fd(), POLLIN, 0});
            polled_.push_back(d.get());
        }
}

void TouchScreens::dispatch(const std::vector<pollfd>& fds, size_t first)
{
    size_t i = first;
    // The index moves past the monitor's entry even when it reported nothing; otherwise every
    // device would be matched with its neighbour's result.
    if (monitorPolled_ && i < fds.size() && (fds[i++].revents & POLLIN)) {
        while (udev_device* dev = udev_monitor_receive_device(monitor_)) {
            const std::string action = text(udev_device_get_action(dev));
            const std::string syspath = text(udev_device_get_syspath(dev));
            if (action == "change") // e.g. new permissions: a screen that could not be opened is tried again
                for (auto& d : devices_)
                    if (d->syspath() == syspath && !d->readable()) {
                        remove(syspath, "");
                        // remove() has just erased from devices_, so the loop over it must not
                        // continue. The entry had to go because consider() skips a syspath it
                        // already holds.
                        break;
                    }
            if (action == "add" || action == "change")
                consider(dev);
            else if (action == "remove")
                remove(syspath, "unplugged");
            udev_device_unref(dev);
        }
    }
    for (size_t k = 0; k < polled_.size() && i + k < fds.size(); ++k) {
        TouchDevice* d = polled_[k];
        bool parked = false;
        for (const auto& p : parked_)
            parked = parked || p.get() == d;
        // A device removed by a monitor event above is still allocated in parked_, so its pointer
        // can be compared but is not read. Errors and hang-ups also lead to read(), which closes a
        // failing node.
        if (parked || !(fds[i + k].revents & (POLLIN | POLLERR | POLLHUP)))
            continue;
        d->read();
        if (!d->readable())
            remove(d->syspath(), "");
    }
    // Emptied before parked_ so that no raw pointer outlives its device.
    polled_.clear();
    // The end of the turn: devices removed during it are freed now, when nothing refers to them any more.
    parked_.clear();
}

// Lifts the contacts, then moves the device to parked_ instead of destroying it. That keeps the
// syspath reference valid when the caller passes the device's own string, as dispatch() does. An
// empty why removes it without a log line.
void TouchScreens::remove(const std::string& syspath, const char* why)
{
    for (size_t k = 0; k < devices_.size(); ++k) {
        TouchDevice& d = *devices_[k];
        if (d.syspath() != syspath)
            continue;
        d.liftAll();
        if (*why)
            log_("touch screen " + d.node() + " (display " + std::to_string(d.display()) + ") " + why);
        parked_.push_back(std::move(devices_[k]));
        devices_.erase(devices_.begin() + long(k));
        return;
    }
}

std::string TouchScreens::statusLines() const
{
    std::string s;
    for (const auto& d : devices_) {
        const char* state = !d->readable() ? "unreadable" : d->grabbed() ? "grabbed" : "reading";
        s += "input=" + d->node() + " state=" + state + " display=" + std::to_string(d->display()) +
             " name=" + d->name() + "\n";
    }
    return s;
}

std::string TouchScreens::nodeOf(unsigned handle) const
{
    for (const auto& d : devices_)
        if (d->readable() && d->display() == handle)
            return d->node();
    return {};
}

} // namespace znkorvo
