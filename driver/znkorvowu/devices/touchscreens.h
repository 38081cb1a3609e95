// The machine's touch screens as display devices of the helper: the seat. udev names them (enumeration at
// start, a monitor for hot-plug); each one is a TouchDevice (open, read, resync, grab); the display each one
// serves comes from the settings (DisplayAssigner). Records go to the same sink as injected touches: the
// helper's broadcast.
//
// Everything runs on the helper's poll loop: addPollFds() before poll(), dispatch() after it. Nothing
// here blocks. A device that goes away during a dispatch is parked and freed when the dispatch ends, so
// nothing reads a device after its removal, whatever else poll() reported in the same turn.
#ifndef ZNKORVO_TOUCHSCREENS_H
#define ZNKORVO_TOUCHSCREENS_H

#include "calibration.h"
#include "driver.h"
#include "inistore.h"
#include "touchdevice.h"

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

class TouchScreens
{
public:
    using Sink = TouchDevice::Sink;
    using Log = TouchDevice::Log;
    // The display handle of a screen (identity: its stable identity; alternate: a more specific one for a
    // screen whose identity another connected screen already has; name: its name), 0 when none can be had.
    using Assign = std::function<unsigned(const std::string& identity, const std::string& alternate,
                                          const std::string& name, const std::vector<unsigned>& taken)>;

    TouchScreens(Assign assign, Sink sink, Log log);
    // Closes every device; the kernel drops a grab with its descriptor.
    ~TouchScreens();
    TouchScreens(const TouchScreens&) = delete;
    TouchScreens& operator=(const TouchScreens&) = delete;

    // Takes the touch screens udev knows now and watches for new ones. only: device paths (/dev/input/...,
    // symlinks too) to take instead of every touch screen. False when udev cannot be used (logged).
    bool start(const std::vector<std::string>& only);

    // Appends the descriptors to wait on. Screens are always read: a client that cannot keep up never holds
    // a screen back.
    void addPollFds(std::vector<pollfd>* fds);
    // Handles what poll() reported for the descriptors that addPollFds() appended, starting at first.
    void dispatch(const std::vector<pollfd>& fds, size_t first);

    // Grabs every screen (EVIOCGRAB: its touches reach only the helper's clients) or lets the desktop have
    // them again. New screens follow the last choice.
    void setGrab(bool grab);

    // The calibration of a display's screens (identity: none), from their next report on.
    void setCalibration(unsigned display, const Calibration& c);
    // While suspended, every screen hands on its uncalibrated positions (the calibration tool reads them).
    void suspendCalibration(bool suspend);

    // Contacts larger than mm millimetres are left out as palms on every screen, new ones too (0: no limit).
    void setPalmSize(double mm);

    // One "input=NODE state=reading|grabbed|unreadable display=N name=NAME" line per screen seen.
    std::string statusLines() const;
    // The node of the connected screen that serves handle, or empty.
    std::string nodeOf(unsigned handle) const;

private:
    void consider(udev_device* dev);
    void remove(const std::string& syspath, const char* why);
    bool wanted(udev_device* dev, const std::string& node);

    Assign assign_;
    Sink sink_;
    Log log_;
    bool grab_ = false;
    double palmSize_ = 0;
    Calibration calibration_[256];
    bool calibrationSuspended_ = false;
    void applyCalibration(TouchDevice& d, unsigned display);
    struct Named
    {
        std::string path;
        dev_t number; // what the path leads to, 0 when it leads to no device node
        bool seen = false;
    };
    std::vector<Named> only_;
    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    std::vector<std::unique_ptr<TouchDevice>> devices_;
    std::vector<std::unique_ptr<TouchDevice>> parked_; // removed during this dispatch: freed at its end
    std::vector<TouchDevice*> polled_;                 // the devices behind the last addPollFds()
    bool monitorPolled_ = false;
};

} // namespace znkorvo

#endif
