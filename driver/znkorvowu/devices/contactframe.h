// The contacts of one touch device, fed with its input events one by one. Each SYN_REPORT turns what changed
// since the previous report into driver event records: positions first, then touch states, so a client
// that adds a cursor on touch-down finds its position already stored.
//
// Contacts follow multitouch protocol B (ABS_MT_SLOT, ABS_MT_TRACKING_ID); protocol A devices are turned
// into B by mtdev before they get here. A single-touch screen (ABS_X, ABS_Y, BTN_TOUCH) is contact 0.
// Contact numbers are slot numbers; slots from 256 on are ignored (the record's contact byte ends there).
//
// Where the screen reports more than positions (ShapeAxes), every position record carries the contact's
// shape, normalised to the display, and a change of shape alone is a position record too. Palms are left out
// as libinput leaves them out: a contact whose tool is MT_TOOL_PALM, or whose major axis is longer than the
// palm size, is never handed on, or ends as a lift when it becomes one, and stays out until it lifts.
#ifndef ZNKORVO_CONTACTFRAME_H
#define ZNKORVO_CONTACTFRAME_H

#include "calibration.h"
#include "driver.h"
#include "protocol.h"

#include <cstdint>
#include <vector>

namespace znkorvo {

struct AxisRange
{
    int32_t min = 0;
    int32_t max = 0;
    int32_t resolution = 0; // units per millimetre, 0 when the device does not say
};

// The axes beyond the position that a multitouch screen reports (ABS_MT_*), with their ranges.
struct ShapeAxes
{
    bool major = false, minor = false; // ABS_MT_TOUCH_MAJOR/MINOR, else ABS_MT_WIDTH_MAJOR/MINOR
    bool widths = false;               // major and minor come from the WIDTH axes (no TOUCH axes)
    bool orientation = false, pressure = false, tool = false;
    AxisRange majorRange, orientationRange, pressureRange;
    bool any() const { return major || orientation || pressure || tool; }
};

// value on the axis scaled to driver units 0..65535; values outside the range are clamped. A range with
// max <= min gives 0.
int32_t scaleToDriver(int32_t value, AxisRange range);
// A calibration on the device's own values: normalised by the axis ranges, mapped, scaled to driver units.
struct RawCalibration
{
    RawCalibration() = default;
    RawCalibration(const Calibration& c, AxisRange x, AxisRange y);
    // Driver units, clamped to 0..65535.
    void toDriver(int32_t x, int32_t y, int32_t* ox, int32_t* oy) const;
    double k[6] = {};
};

class ContactFrame
{
public:
    static constexpr int kMaxContacts = 256;

    // multitouch: the device reports ABS_MT_* (its legacy ABS_X/ABS_Y/BTN_TOUCH are then ignored).
    // slots: its number of slots (1 for single-touch).
    ContactFrame(unsigned char display, AxisRange x, AxisRange y, bool multitouch, int slots);

    // One input event. SYN_REPORT appends the records of the frame to out (nothing when nothing changed).
    void apply(uint16_t type, uint16_t code, int32_t value, std::vector<ZnDataEvent>* out);
    // Lifts every contact that clients saw down (the device went away); appends the touch-ups to out.
    void releaseAll(std::vector<ZnDataEvent>* out);
    // Contacts that clients saw down.
    int down() const;
    // The axes beyond the position (multitouch only); set before the first event.
    void setShapeAxes(const ShapeAxes& axes);
    // Contacts whose major axis is longer than mm millimetres are palms (0: no limit). Needs a resolution of
    // the major axis or of the x axis; without one the limit cannot apply and false is returned.
    bool setPalmSize(double mm);
    // From the next record on, positions go through this map (normalised, before scaling and clamping); the
    // identity leaves the plain integer scaling.
    void setCalibration(const Calibration& c);

private:
    struct Slot
    {
        int32_t id = -1; // tracking id, -1 when not touching
        int32_t x = 0, y = 0;
        int32_t major = 0, minor = 0, orientation = 0, pressure = 0, tool = 0;
        bool palm = false; // this contact is (or was) a palm: left out until it lifts
        bool sameShape(const Slot& o) const
        {
            return major == o.major && minor == o.minor && orientation == o.orientation &&
                   pressure == o.pressure && tool == o.tool;
        }
    };
    void report(std::vector<ZnDataEvent>* out);
    ZnDataEvent record(uint32_t type, size_t slot) const;
    bool isPalm(const Slot& s) const;
    znproto::Shape shapeOf(const Slot& s) const;

    unsigned char display_;
    AxisRange xRange_, yRange_;
    RawCalibration calibration_;
    Calibration calibrationMap_; // its linear part turns the shape
    bool calibrated_ = false;
    ShapeAxes shapeAxes_;
    double palmMajor_ = 0; // in units of the major axis; 0: no limit
    bool multitouch_;
    size_t slot_ = 0;
    int32_t nextSingleId_ = 0;
    std::vector<Slot> now_, sent_; // the device's state, and what clients were told
};

} // namespace znkorvo

#endif
