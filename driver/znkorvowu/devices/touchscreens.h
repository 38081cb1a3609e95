// The machine's touch screens as display devices of the helper. udev names them (enumeration at start, a
// monitor for hot-plug), libevdev reads them (mtdev turns protocol A into slots), and every SYN_REPORT
// becomes one batch of records handed to the same sink as injected touches: the helper's broadcast.
//
// Everything runs on the helper's poll loop: addPollFds() before poll(), dispatch() after it. Nothing
// here blocks: device nodes are opened non-blocking and read until they have nothing more.
#ifndef ZNKORVO_TOUCHSCREENS_H
#define ZNKORVO_TOUCHSCREENS_H

#include "driver.h"
#include "inistore.h"

#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <vector>

struct udev;
struct udev_device;
struct udev_monitor;

namespace znkorvo {

class ContactFrame;

class TouchScreens
{
public:
    using Sink = std::function<void(const ZnDataEvent* events, size_t count)>;
    using Log = std::function<void(const std::string& line)>;

    // home and settings: the driver home and its store, where each screen's display section lives.
    TouchScreens(std::string home, SettingsStore& settings, Sink sink, Log log);
    // Closes every device; the kernel drops a grab with its descriptor.
    ~TouchScreens();
    TouchScreens(const TouchScreens&) = delete;
    TouchScreens& operator=(const TouchScreens&) = delete;

    // Takes the touch screens udev knows now and watches for new ones. only: device paths (/dev/input/...,
    // symlinks too) to take instead of every touch screen. False when udev cannot be used (logged).
    bool start(const std::vector<std::string>& only);

    // Appends the descriptors to wait on. Screens are always read: a client that cannot keep up is dropped
    // by the helper, never allowed to hold a screen back.
    void addPollFds(std::vector<pollfd>* fds);
    // Handles what poll() reported for the descriptors that addPollFds() appended, starting at first.
    void dispatch(const std::vector<pollfd>& fds, size_t first);

    // Grabs every screen (EVIOCGRAB: its touches reach only the helper's clients) or lets the desktop have
    // them again. New screens follow the last choice.
    void setGrab(bool grab);

    // One "input=NODE state=reading|grabbed|unreadable display=N name=NAME" line per screen seen.
    std::string statusLines() const;
    // What serves display handle: the node of its connected screen, "disconnected" for a recorded screen
    // that is not there, "none" for a display without a screen (injected touches only).
    std::string displayDevice(const IniData& ini, unsigned handle) const;

private:
    struct Device;
    void consider(udev_device* dev);
    void open(Device& d);
    void read(Device& d);
    // sampleNs: the kernel's time of the event, stamped on the records a SYN_REPORT makes; -1: unknown.
    void feed(Device& d, uint16_t type, uint16_t code, int32_t value, long long sampleNs);
    void remove(const std::string& syspath, const char* why);
    unsigned displayFor(const std::string& identity, const std::string& name);
    void applyGrab(Device& d);
    bool wanted(udev_device* dev, const std::string& node);

    std::string home_;
    SettingsStore& settings_;
    Sink sink_;
    Log log_;
    bool grab_ = false;
    struct Named
    {
        std::string path;
        dev_t number; // what the path leads to, 0 when it leads to no device node
        bool seen = false;
    };
    std::vector<Named> only_;
    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    std::vector<std::unique_ptr<Device>> devices_;
    std::vector<Device*> polled_; // the devices behind the descriptors of the last addPollFds()
    bool monitorPolled_ = false;
    std::vector<ZnDataEvent> batch_;
};

} // namespace znkorvo

#endif
