// One touch screen: its node opened non-blocking, read with libevdev (protocol A through mtdev), resynced
// after SYN_DROPPED, grabbed or released. Every SYN_REPORT becomes one batch of records for the sink.
// Which display it serves is decided outside (the seat asks the settings); the device only carries it.
#ifndef ZNKORVO_TOUCHDEVICE_H
#define ZNKORVO_TOUCHDEVICE_H

#include "driver.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct libevdev;
struct mtdev;

namespace znkorvo {

class ContactFrame;
struct Calibration;

class TouchDevice
{
public:
    using Sink = std::function<void(const ZnDataEvent* events, size_t count)>;
    using Log = std::function<void(const std::string& line)>;

    TouchDevice(std::string syspath, std::string node, std::string name, Sink sink, Log log);
    // Closes the node; the kernel drops a grab with its descriptor.
    ~TouchDevice();
    TouchDevice(const TouchDevice&) = delete;
    TouchDevice& operator=(const TouchDevice&) = delete;

    enum class Probe
    {
        TouchScreen,
        NotATouchScreen, // closed again; logged only when explain is set
        Unreadable,      // error() says why; logged once
    };
    // Opens the node and reads its capabilities.
    Probe open(bool explain);
    // Starts handing its contacts on as records of display; fingers already down count from now on.
    void start(unsigned display);
    // Reads everything the node has (at most a turn's worth). A node that fails is closed and its
    // contacts are lifted.
    void read();
    // Lifts every contact clients saw down (the device goes away).
    void liftAll();
    // Positions go through c from the next report on (set before start(), it covers the first one too).
    void setCalibration(const Calibration& c);
    // Contacts larger than mm millimetres are left out as palms (0: no limit); kept for start() too.
    void setPalmSize(double mm);
    // EVIOCGRAB on or off; logged when it changes.
    void setGrab(bool grab);

    int fd() const { return fd_; }
    bool readable() const { return fd_ >= 0; }
    bool grabbed() const { return grabbed_; }
    unsigned display() const { return display_; }
    const std::string& syspath() const { return syspath_; }
    const std::string& node() const { return node_; }
    const std::string& name() const { return name_; }
    const std::string& error() const { return error_; }

private:
    void close();
    // sampleNs: the kernel's time of the event, stamped on the records a SYN_REPORT makes; -1: unknown.
    void feed(uint16_t type, uint16_t code, int32_t value, long long sampleNs);
    void resync();
    void fail(const std::string& why);

    std::string syspath_, node_, name_;
    Sink sink_;
    Log log_;
    unsigned display_ = 0;
    int fd_ = -1;
    libevdev* evdev_ = nullptr;
    mtdev* mt_ = nullptr; // protocol A only
    bool multitouch_ = false;
    int slots_ = 1;
    std::unique_ptr<ContactFrame> frame_;
    std::unique_ptr<Calibration> calibration_; // set before start()
    bool grabbed_ = false;
    double palmSize_ = 0;
    bool palmSizeLogged_ = false;
    std::string error_;
    std::vector<ZnDataEvent> batch_;
};

} // namespace znkorvo

#endif
