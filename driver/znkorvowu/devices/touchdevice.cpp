/*
 * Reads one touch screen node and passes its records to sink_. open() probes the node and chooses
 * between plain libevdev and mtdev, start() builds the ContactFrame and feeds it the current
 * state, and read() then drains waiting events through feed(), which hands over each finished
 * batch. start() needs an open() that returned TouchScreen, and read() does nothing before start()
 * or after close(). Errors while reading end in fail(), which lifts the contacts and closes the
 * node.
 */
#include "touchdevice.h"

#include "contactframe.h"
#include "inputcaps.h"
#include "protocol.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <mtdev-plumbing.h>
#include <mtdev.h>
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

InputCaps evdevCaps(libevdev* dev)
{
    InputCaps caps;
    for (unsigned p = 0; p < INPUT_PROP_CNT; ++p)
        caps.props[p] = libevdev_has_property(dev, p);
    for (unsigned c = 0; c < ABS_CNT; ++c)
        caps.abs[c] = libevdev_has_event_code(dev, EV_ABS, c);
    // Only the keys that isTouchScreen() tests; the other key bits stay 0.
    for (unsigned k : {BTN_TOUCH, BTN_TOOL_PEN, BTN_TOOL_FINGER})
        caps.keys[k] = libevdev_has_event_code(dev, EV_KEY, k);
    return caps;
}

AxisRange range(libevdev* dev, unsigned code)
{
    const input_absinfo* a = libevdev_get_abs_info(dev, code);
    // A missing axis gives the empty range 0..0, which scales every value to 0.
    return a ? AxisRange{a->minimum, a->maximum, a->resolution} : AxisRange{};
}

ShapeAxes shapeAxes(libevdev* dev)
{
    auto has = [dev](unsigned code) { return libevdev_has_event_code(dev, EV_ABS, code) != 0; };
    ShapeAxes axes;
    // The contact's own size where the screen has it, else the size of the tool that approaches.
    axes.widths = !has(ABS_MT_TOUCH_MAJOR) && has(ABS_MT_WIDTH_MAJOR);
    axes.major = has(axes.widths ? ABS_MT_WIDTH_MAJOR : ABS_MT_TOUCH_MAJOR);
    // Taken from the same family as the major axis, and never without it, as the shape is built on
    // the major axis.
    axes.minor = axes.major && has(axes.widths ? ABS_MT_WIDTH_MINOR : ABS_MT_TOUCH_MINOR);
    axes.majorRange = range(dev, axes.widths ? ABS_MT_WIDTH_MAJOR : ABS_MT_TOUCH_MAJOR);
    axes.orientation = has(ABS_MT_ORIENTATION);
    axes.orientationRange = range(dev, ABS_MT_ORIENTATION);
    // An empty range could only ever yield pressure 0, so the axis then counts as absent.
    axes.pressure = has(ABS_MT_PRESSURE) && range(dev, ABS_MT_PRESSURE).max > range(dev, ABS_MT_PRESSURE).min;
    axes.pressureRange = range(dev, ABS_MT_PRESSURE);
    axes.tool = has(ABS_MT_TOOL_TYPE);
    return axes;
}

std::string shapeText(const ShapeAxes& a)
{
    std::string s;
    if (a.major)
        s += a.widths ? (a.minor ? " width major/minor" : " width major")
                      : (a.minor ? " touch major/minor" : " touch major");
    if (a.orientation)
        s += " orientation";
    if (a.pressure)
        s += " pressure";
    if (a.tool)
        s += " tool type";
    return s.empty() ? s : ";" + s;
}

// The values start() reads for each slot. A code left out would stay at its default for a resting
// finger until the device reports a change.
constexpr unsigned kSlotCodes[] = {
    ABS_MT_POSITION_X,  ABS_MT_POSITION_Y,  ABS_MT_TOUCH_MAJOR, ABS_MT_TOUCH_MINOR, ABS_MT_WIDTH_MAJOR,
    ABS_MT_WIDTH_MINOR, ABS_MT_ORIENTATION, ABS_MT_PRESSURE,    ABS_MT_TOOL_TYPE,   ABS_MT_TRACKING_ID};

} // namespace

TouchDevice::TouchDevice(std::string syspath, std::string node, std::string name, Sink sink, Log log)
    : syspath_(std::move(syspath)), node_(std::move(node)), name_(std::move(name)), sink_(std::move(sink)),
      log_(std::move(log))
{
}

TouchDevice::~TouchDevice()
{
    close();
}

void TouchDevice::close()
{
    // mtdev and libevdev are released while the descriptor they work on is still open. The members
    // are reset below, so a second call, such as the destructor's after fail(), does nothing.
    if (mt_)
        mtdev_close_delete(mt_);
    if (evdev_)
        libevdev_free(evdev_);
    if (fd_ >= 0)
        ::close(fd_);
    mt_ = nullptr;
    evdev_ = nullptr;
    fd_ = -1;
    grabbed_ = false;
}

TouchDevice::Probe TouchDevice::open(bool explain)
{
    // Non-blocking, because read() goes on until the device has nothing more to give and must not
    // wait there.
    fd_ = ::open(node_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        // Kept at once, since later calls may overwrite errno.
        const int err = errno;
        error_ = std::strerror(err);
        std::string fix = err == EACCES || err == EPERM
                              ? "install the helper's udev rule (cmake --install) and log in again, or add "
                                "the user to the group of the device"
                              : "check the device";
        log_("cannot open touch screen " + node_ + " (\"" + name_ + "\"): " + error_ + "; " + fix);
        return Probe::Unreadable;
    }
    int rc = libevdev_new_from_fd(fd_, &evdev_);
    if (rc < 0) {
        error_ = std::strerror(-rc);
        log_("cannot read touch screen " + node_ + " (\"" + name_ + "\"): " + error_);
        close();
        return Probe::Unreadable;
    }
    if (name_.empty())
        name_ = text(libevdev_get_name(evdev_));
    const InputCaps caps = evdevCaps(evdev_);
    if (!isTouchScreen(caps)) {
        if (explain)
            log_("not taking " + node_ + " (\"" + name_ + "\"): not a touch screen");
        close();
        return Probe::NotATouchScreen;
    }
    multitouch_ = hasMultitouch(caps);
    slots_ = 1;
    if (multitouch_ && libevdev_has_event_code(evdev_, EV_ABS, ABS_MT_SLOT)) {
        slots_ = libevdev_get_num_slots(evdev_);
    } else if (multitouch_) {
        mt_ = mtdev_new_open(fd_); // protocol A: mtdev assigns slots and tracking ids
        if (!mt_) {
            error_ = "mtdev cannot handle it";
            log_("cannot read touch screen " + node_ + " (\"" + name_ + "\"): " + error_);
            close();
            return Probe::Unreadable;
        }
        // mtdev hands out slots 0..31 (its own limit) when the device names none.
        slots_ = mt_->caps.has_slot ? mt_->caps.slot.maximum + 1 : kProtocolASlots;
    }
    error_.clear();
    return Probe::TouchScreen;
}

void TouchDevice::start(unsigned display)
{
    display_ = display;
    frame_ = std::make_unique<ContactFrame>(
        static_cast<unsigned char>(display), range(evdev_, multitouch_ ? ABS_MT_POSITION_X : ABS_X),
        range(evdev_, multitouch_ ? ABS_MT_POSITION_Y : ABS_Y), multitouch_, slots_);
    const ShapeAxes axes = multitouch_ ? shapeAxes(evdev_) : ShapeAxes();
    // Before setPalmSize(), which takes its resolution from these axes, and before the first
    // event.
    frame_->setShapeAxes(axes);
    // A calibration that came before the frame existed was held back for this moment.
    if (calibration_)
        frame_->setCalibration(*calibration_);
    calibration_.reset();
    log_("touch screen " + node_ + " (\"" + name_ + "\") is display " + std::to_string(display) + ", " +
         std::to_string(slots_) + (multitouch_ ? (mt_ ? " contacts (protocol A)" : " slots") : " contact") +
         shapeText(axes));
    setPalmSize(palmSize_);
    // Fingers already on the screen count from now on (protocol A has no state to read: its next frame).
    if (mt_)
        return;
    const long long now = -1; // read from the device's state, not sampled at a known time
    if (multitouch_) {
        for (int s = 0; s < slots_; ++s) {
            // Selects the slot first, since the values that follow go to whichever slot was named
            // last.
            feed(EV_ABS, ABS_MT_SLOT, s, now);
            for (unsigned c : kSlotCodes)
                feed(EV_ABS, uint16_t(c), libevdev_get_slot_value(evdev_, unsigned(s), c), now);
        }
        // Back to the device's own current slot: the kernel names a slot only when it changes, so
        // without this the next values would land in the last slot read above.
        feed(EV_ABS, ABS_MT_SLOT, libevdev_get_current_slot(evdev_), now);
    } else {
        feed(EV_ABS, ABS_X, libevdev_get_event_value(evdev_, EV_ABS, ABS_X), now);
        feed(EV_ABS, ABS_Y, libevdev_get_event_value(evdev_, EV_ABS, ABS_Y), now);
        feed(EV_KEY, BTN_TOUCH, libevdev_get_event_value(evdev_, EV_KEY, BTN_TOUCH), now);
    }
    // A single report after all slots, so resting fingers appear together in one frame.
    feed(EV_SYN, SYN_REPORT, 0, now);
}

// The frame adds to batch_ only on a SYN_REPORT, so the time stamped on a record is that of its
// report, not of the single axis value. A negative time leaves the records unstamped.
void TouchDevice::feed(uint16_t type, uint16_t code, int32_t value, long long sampleNs)
{
    frame_->apply(type, code, value, &batch_);
    if (!batch_.empty()) {
        if (sampleNs >= 0)
            for (ZnDataEvent& e : batch_)
                znproto::setSampleTime(e, sampleNs);
        // sink_ gets a pointer into batch_, which is cleared and reused right after the call.
        sink_(batch_.data(), batch_.size());
        batch_.clear();
    }
}

void TouchDevice::resync()
{
    input_event ev;
    if (!mt_) {
        // libevdev reads the device's state again and hands the difference over, ending with a SYN_REPORT,
        // so contacts that ended meanwhile are lifted and new ones appear.
        while (libevdev_next_event(evdev_, LIBEVDEV_READ_FLAG_SYNC, &ev) == LIBEVDEV_READ_STATUS_SYNC)
            feed(ev.type, ev.code, ev.value, eventNs(ev));
        // If the difference already ended with a report, this one finds nothing changed and sends
        // nothing.
        feed(EV_SYN, SYN_REPORT, 0, eventNs(ev));
        return;
    }
    // Protocol A keeps no contact state in the kernel: what was lost cannot be read back. Every contact is
    // lifted and mtdev starts afresh, so fingers still down come back as new contacts with the next frame.
    while (libevdev_next_event(evdev_, LIBEVDEV_READ_FLAG_SYNC, &ev) == LIBEVDEV_READ_STATUS_SYNC) {
    }
    // Lifting first also resets the ids in the frame, so a finger counts as new even if the fresh
    // mtdev gives it the same id as before.
    liftAll();
    mtdev_close_delete(mt_);
    mt_ = mtdev_new_open(fd_);
    // fail() lifts again, but the sent ids are already -1, so no contact is lifted twice.
    if (!mt_)
        fail("mtdev cannot handle it");
}

void TouchDevice::read()
{
    if (fd_ < 0 || !frame_)
        return;
    input_event ev;
    int rc = 0;
    // The descriptor is checked on each pass because resync() can fail and close the device inside
    // the loop.
    for (int n = 0; n < kEventsPerTurn && fd_ >= 0; ++n) {
        rc = libevdev_next_event(evdev_, LIBEVDEV_READ_FLAG_NORMAL, &ev);
        if (rc == LIBEVDEV_READ_STATUS_SYNC) {
            resync();
            continue;
        }
        // Leaves the loop both when no event is waiting (-EAGAIN) and on a real error; the check
        // after the loop tells them apart.
        if (rc != LIBEVDEV_READ_STATUS_SUCCESS)
            break;
        if (!mt_) {
            feed(ev.type, ev.code, ev.value, eventNs(ev));
            continue;
        }
        mtdev_put_event(mt_, &ev);
        // One event put in may give several or none back, so the queue is emptied before the next
        // read.
        while (!mtdev_empty(mt_)) {
            input_event out;
            mtdev_get_event(mt_, &out);
            feed(out.type, out.code, out.value, eventNs(out));
        }
    }
    // A device closed by resync() has already been through fail() and is not failed a second time.
    // An unplugged device ends up here with an error other than -EAGAIN.
    if (fd_ >= 0 && rc < 0 && rc != -EAGAIN)
        fail(std::strerror(-rc));
}

void TouchDevice::fail(const std::string& why)
{
    log_("touch screen " + node_ + " cannot be read any more: " + why);
    liftAll();
    close();
}

void TouchDevice::liftAll()
{
    if (!frame_)
        return;
    // Fingers that were down are lifted: no cursor stays behind.
    frame_->releaseAll(&batch_);
    // Sent without going through feed(), so these lifts carry no sample time.
    if (!batch_.empty())
        sink_(batch_.data(), batch_.size());
    batch_.clear();
}

void TouchDevice::setCalibration(const Calibration& c)
{
    if (frame_)
        frame_->setCalibration(c);
    else
        calibration_ = std::make_unique<Calibration>(c);
}

void TouchDevice::setPalmSize(double mm)
{
    const bool changed = mm != palmSize_;
    palmSize_ = mm;
    // Logs the first time the limit cannot apply and again for each new size. start() passes the
    // stored size, so changed is false there and the flag lets that first message through. A size
    // of 0 is accepted by the frame and logs nothing.
    if (frame_ && !frame_->setPalmSize(mm) && (changed || !palmSizeLogged_)) {
        log_("touch screen " + node_ + " gives no size in millimetres: the palm size does not apply to it");
        palmSizeLogged_ = true;
    }
}

void TouchDevice::setGrab(bool grab)
{
    // Without an open device the request is dropped, not remembered, and close() clears grabbed_,
    // so a grab has to be asked for again after reopening.
    if (!evdev_ || grabbed_ == grab)
        return;
    if (libevdev_grab(evdev_, grab ? LIBEVDEV_GRAB : LIBEVDEV_UNGRAB) == 0) {
        grabbed_ = grab;
        log_(std::string(grab ? "grabbed " : "released ") + node_ +
             (grab ? ": its touches reach only TUIO clients" : ": the desktop gets its touches again"));
    } else if (grab) {
        // grabbed_ stays false, so the next call with true tries again.
        log_("cannot grab " + node_ + " (another program holds it): the desktop gets its touches too");
    }
}

} // namespace znkorvo
