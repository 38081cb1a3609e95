#include "touchscreens.h"

#include "contactframe.h"
#include "displayidentity.h"
#include "inputcaps.h"
#include "protocol.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <libudev.h>
#include <mtdev-plumbing.h>
#include <mtdev.h>
#include <sys/stat.h>
#include <unistd.h>

namespace znkorvo {

namespace {

long long eventNs(const input_event& ev)
{
    return static_cast<long long>(ev.input_event_sec) * 1000000000LL +
           static_cast<long long>(ev.input_event_usec) * 1000LL;
}

constexpr int kEventsPerTurn = 4096; // then the other descriptors get their turn
constexpr int kProtocolASlots = 32;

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
    return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) ? st.st_rdev : 0;
}

InputCaps udevCaps(udev_device* input)
{
    InputCaps caps;
    parseKernelBitmap(text(udev_device_get_property_value(input, "PROP")), &caps.props);
    parseKernelBitmap(text(udev_device_get_property_value(input, "ABS")), &caps.abs);
    parseKernelBitmap(text(udev_device_get_property_value(input, "KEY")), &caps.keys);
    return caps;
}

InputCaps evdevCaps(libevdev* dev)
{
    InputCaps caps;
    for (unsigned p = 0; p < INPUT_PROP_CNT; ++p)
        caps.props[p] = libevdev_has_property(dev, p);
    for (unsigned c = 0; c < ABS_CNT; ++c)
        caps.abs[c] = libevdev_has_event_code(dev, EV_ABS, c);
    for (unsigned k : {BTN_TOUCH, BTN_TOOL_PEN, BTN_TOOL_FINGER})
        caps.keys[k] = libevdev_has_event_code(dev, EV_KEY, k);
    return caps;
}

AxisRange range(libevdev* dev, unsigned code)
{
    const input_absinfo* a = libevdev_get_abs_info(dev, code);
    return a ? AxisRange{a->minimum, a->maximum} : AxisRange{};
}

} // namespace

struct TouchScreens::Device
{
    std::string syspath, node, name, identity;
    unsigned display = 0;
    int fd = -1;
    libevdev* evdev = nullptr;
    mtdev* mt = nullptr; // protocol A only
    std::unique_ptr<ContactFrame> frame;
    bool grabbed = false;
    std::string error; // why it cannot be read

    void close()
    {
        if (mt)
            mtdev_delete(mt);
        if (evdev)
            libevdev_free(evdev);
        if (fd >= 0)
            ::close(fd);
        mt = nullptr;
        evdev = nullptr;
        fd = -1;
    }
    ~Device() { close(); }
};

TouchScreens::TouchScreens(std::string home, SettingsStore& settings, Sink sink, Log log)
    : home_(std::move(home)), settings_(settings), sink_(std::move(sink)), log_(std::move(log))
{
}

TouchScreens::~TouchScreens()
{
    devices_.clear();
    if (monitor_)
        udev_monitor_unref(monitor_);
    if (udev_)
        udev_unref(udev_);
}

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
    for (const auto& p : only_)
        if (!p.seen)
            log_("no input device at " + p.path);
    return true;
}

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

void TouchScreens::consider(udev_device* dev)
{
    const std::string sysname = text(udev_device_get_sysname(dev));
    const std::string node = text(udev_device_get_devnode(dev));
    if (sysname.compare(0, 5, "event") != 0 || node.empty() || !wanted(dev, node))
        return;
    const std::string syspath = text(udev_device_get_syspath(dev));
    for (const auto& d : devices_)
        if (d->syspath == syspath)
            return;
    udev_device* input = udev_device_get_parent_with_subsystem_devtype(dev, "input", nullptr);
    const InputCaps caps = input ? udevCaps(input) : InputCaps{};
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
    auto d = std::make_unique<Device>();
    d->syspath = syspath;
    d->node = node;
    d->name = ids.name;
    d->identity = stableIdentity(ids);
    if (d->identity.empty())
        d->identity = "node " + node;
    open(*d);
    if (d->fd >= 0 || !d->error.empty())
        devices_.push_back(std::move(d));
}

void TouchScreens::open(Device& d)
{
    d.fd = ::open(d.node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (d.fd < 0) {
        const int err = errno;
        d.error = std::strerror(err);
        std::string fix = err == EACCES || err == EPERM
                              ? "install the helper's udev rule (cmake --install) and log in again, or add "
                                "the user to the group of the device"
                              : "check the device";
        log_("cannot open touch screen " + d.node + " (\"" + d.name + "\"): " + d.error + "; " + fix);
        return;
    }
    int rc = libevdev_new_from_fd(d.fd, &d.evdev);
    if (rc < 0) {
        d.error = std::strerror(-rc);
        log_("cannot read touch screen " + d.node + " (\"" + d.name + "\"): " + d.error);
        d.close();
        return;
    }
    if (d.name.empty())
        d.name = text(libevdev_get_name(d.evdev));
    const InputCaps caps = evdevCaps(d.evdev);
    if (!isTouchScreen(caps)) {
        if (!only_.empty())
            log_("not taking " + d.node + " (\"" + d.name + "\"): not a touch screen");
        d.close();
        return;
    }
    const bool multitouch = hasMultitouch(caps);
    int slots = 1;
    if (multitouch && libevdev_has_event_code(d.evdev, EV_ABS, ABS_MT_SLOT)) {
        slots = libevdev_get_num_slots(d.evdev);
    } else if (multitouch) {
        d.mt = mtdev_new_open(d.fd); // protocol A: mtdev assigns slots and tracking ids
        if (!d.mt) {
            d.error = "mtdev cannot handle it";
            log_("cannot read touch screen " + d.node + " (\"" + d.name + "\"): " + d.error);
            d.close();
            return;
        }
        // mtdev hands out slots 0..31 (its own limit) when the device names none.
        slots = d.mt->caps.has_slot ? d.mt->caps.slot.maximum + 1 : kProtocolASlots;
    }
    d.display = displayFor(d.identity, d.name);
    if (d.display == 0) {
        d.error = "no free display handle";
        log_("cannot take touch screen " + d.node + ": every display handle is taken");
        d.close();
        return;
    }
    d.error.clear();
    d.frame = std::make_unique<ContactFrame>(
        static_cast<unsigned char>(d.display), range(d.evdev, multitouch ? ABS_MT_POSITION_X : ABS_X),
        range(d.evdev, multitouch ? ABS_MT_POSITION_Y : ABS_Y), multitouch, slots);
    log_("touch screen " + d.node + " (\"" + d.name + "\") is display " + std::to_string(d.display) + ", " +
         std::to_string(slots) + (multitouch ? (d.mt ? " contacts (protocol A)" : " slots") : " contact"));
    // Fingers already on the screen count from now on.
    const long long now = -1; // read from the device's state, not sampled at a known time
    if (!d.mt) {
        if (multitouch) {
            for (int s = 0; s < slots; ++s) {
                feed(d, EV_ABS, ABS_MT_SLOT, s, now);
                for (unsigned c : {ABS_MT_POSITION_X, ABS_MT_POSITION_Y, ABS_MT_TRACKING_ID})
                    feed(d, EV_ABS, uint16_t(c), libevdev_get_slot_value(d.evdev, unsigned(s), c), now);
            }
            feed(d, EV_ABS, ABS_MT_SLOT, libevdev_get_current_slot(d.evdev), now);
        } else {
            feed(d, EV_ABS, ABS_X, libevdev_get_event_value(d.evdev, EV_ABS, ABS_X), now);
            feed(d, EV_ABS, ABS_Y, libevdev_get_event_value(d.evdev, EV_ABS, ABS_Y), now);
            feed(d, EV_KEY, BTN_TOUCH, libevdev_get_event_value(d.evdev, EV_KEY, BTN_TOUCH), now);
        }
        feed(d, EV_SYN, SYN_REPORT, 0, now);
    }
    applyGrab(d);
}

unsigned TouchScreens::displayFor(const std::string& identity, const std::string& name)
{
    unsigned handle = 0, fresh = 0;
    settings_.with(home_, [&](const IniData& ini) {
        handle = displayOf(ini, identity);
        fresh = freeDisplay(ini);
    });
    if (handle != 0 || fresh == 0)
        return handle;
    // A screen never seen before: a display section of its own, named after the screen.
    if (!settings_.set(home_, fresh, kDeviceIdKey, IniValue::ofText(identity)) ||
        !settings_.set(home_, fresh, "device name", IniValue::ofText(name.empty() ? identity : name)) ||
        !settings_.set(home_, fresh, "rotation", IniValue::ofNumber(0)) ||
        !settings_.set(home_, fresh, "rotatedcalibration", IniValue::ofNumber(0))) {
        log_("cannot write the display of a new touch screen to " + home_ + "znkorvo.ini");
        return 0;
    }
    return fresh;
}

void TouchScreens::applyGrab(Device& d)
{
    if (!d.evdev || d.grabbed == grab_)
        return;
    if (libevdev_grab(d.evdev, grab_ ? LIBEVDEV_GRAB : LIBEVDEV_UNGRAB) == 0) {
        d.grabbed = grab_;
        log_(std::string(grab_ ? "grabbed " : "released ") + d.node +
             (grab_ ? ": its touches reach only TUIO clients" : ": the desktop gets its touches again"));
    } else if (grab_) {
        log_("cannot grab " + d.node + " (another program holds it): the desktop gets its touches too");
    }
}

void TouchScreens::setGrab(bool grab)
{
    grab_ = grab;
    for (auto& d : devices_)
        applyGrab(*d);
}

void TouchScreens::addPollFds(std::vector<pollfd>* fds)
{
    polled_.clear();
    monitorPolled_ = monitor_ != nullptr;
    if (monitorPolled_)
        fds->push_back({udev_monitor_get_fd(monitor_), POLLIN, 0});
    for (auto& d : devices_)
        if (d->fd >= 0) {
            fds->push_back({d->fd, POLLIN, 0});
            polled_.push_back(d.get());
        }
}

void TouchScreens::dispatch(const std::vector<pollfd>& fds, size_t first)
{
    size_t i = first;
    if (monitorPolled_ && i < fds.size() && (fds[i++].revents & POLLIN)) {
        while (udev_device* dev = udev_monitor_receive_device(monitor_)) {
            const std::string action = text(udev_device_get_action(dev));
            const std::string syspath = text(udev_device_get_syspath(dev));
            if (action == "change") // e.g. new permissions: a screen that could not be opened is tried again
                for (auto& d : devices_)
                    if (d->syspath == syspath && d->fd < 0) {
                        remove(syspath, "");
                        break;
                    }
            if (action == "add" || action == "change")
                consider(dev);
            else if (action == "remove")
                remove(syspath, "unplugged");
            udev_device_unref(dev);
        }
    }
    std::vector<std::string> gone;
    for (size_t k = 0; k < polled_.size() && i + k < fds.size(); ++k) {
        Device& d = *polled_[k];
        if (fds[i + k].revents & (POLLIN | POLLERR | POLLHUP)) {
            read(d);
            if (d.fd < 0)
                gone.push_back(d.syspath);
        }
    }
    polled_.clear();
    for (const std::string& s : gone)
        remove(s, "");
}

void TouchScreens::feed(Device& d, uint16_t type, uint16_t code, int32_t value, long long sampleNs)
{
    d.frame->apply(type, code, value, &batch_);
    if (!batch_.empty()) {
        if (sampleNs >= 0)
            for (ZnDataEvent& e : batch_)
                znproto::setSampleTime(e, sampleNs);
        sink_(batch_.data(), batch_.size());
        batch_.clear();
    }
}

void TouchScreens::read(Device& d)
{
    input_event ev;
    int rc = 0;
    for (int n = 0; n < kEventsPerTurn; ++n) {
        rc = libevdev_next_event(d.evdev, LIBEVDEV_READ_FLAG_NORMAL, &ev);
        if (rc == LIBEVDEV_READ_STATUS_SYNC) {
            // Events were lost: libevdev reads the device's state again and hands the difference over,
            // ending with a SYN_REPORT, so contacts that ended meanwhile are lifted and new ones appear.
            while ((rc = libevdev_next_event(d.evdev, LIBEVDEV_READ_FLAG_SYNC, &ev)) ==
                   LIBEVDEV_READ_STATUS_SYNC)
                feed(d, ev.type, ev.code, ev.value, eventNs(ev));
            feed(d, EV_SYN, SYN_REPORT, 0, eventNs(ev));
            continue;
        }
        if (rc != LIBEVDEV_READ_STATUS_SUCCESS)
            break;
        if (!d.mt) {
            feed(d, ev.type, ev.code, ev.value, eventNs(ev));
            continue;
        }
        mtdev_put_event(d.mt, &ev);
        while (!mtdev_empty(d.mt)) {
            input_event out;
            mtdev_get_event(d.mt, &out);
            feed(d, out.type, out.code, out.value, eventNs(out));
        }
    }
    if (rc < 0 && rc != -EAGAIN) {
        log_("touch screen " + d.node + " cannot be read any more: " + std::strerror(-rc));
        d.frame->releaseAll(&batch_);
        if (!batch_.empty())
            sink_(batch_.data(), batch_.size());
        batch_.clear();
        d.close();
    }
}

void TouchScreens::remove(const std::string& syspath, const char* why)
{
    for (size_t k = 0; k < devices_.size(); ++k) {
        Device& d = *devices_[k];
        if (d.syspath != syspath)
            continue;
        if (d.frame) {
            // Fingers that were down when the screen went away are lifted: no cursor stays behind.
            d.frame->releaseAll(&batch_);
            if (!batch_.empty())
                sink_(batch_.data(), batch_.size());
            batch_.clear();
        }
        if (*why)
            log_("touch screen " + d.node + " (display " + std::to_string(d.display) + ") " + why);
        devices_.erase(devices_.begin() + long(k));
        return;
    }
}

std::string TouchScreens::statusLines() const
{
    std::string s;
    for (const auto& d : devices_) {
        const char* state = d->fd < 0 ? "unreadable" : d->grabbed ? "grabbed" : "reading";
        s += "input=" + d->node + " state=" + state + " display=" + std::to_string(d->display) +
             " name=" + d->name + "\n";
    }
    return s;
}

std::string TouchScreens::displayDevice(const IniData& ini, unsigned handle) const
{
    for (const auto& d : devices_)
        if (d->fd >= 0 && d->display == handle)
            return d->node;
    const IniValue* id = ini.find(handle, kDeviceIdKey);
    return id && !id->number && !id->text.empty() ? "disconnected" : "none";
}

} // namespace znkorvo
