/*
 * Turns the raw events of one device into records by comparing two slot arrays of equal size: now_
 * takes each value as it arrives, sent_ holds what has been handed out. apply() only stores values
 * until a SYN_REPORT, when report() emits the differences through record(), which scales or
 * calibrates the position and attaches the ellipse computed by shapeOf(). The order inside
 * report() matters, because record() derives the touch state from both arrays. The palm size has
 * to be set after the shape axes, since it is converted with their resolution.
 */
#include "contactframe.h"

#include <algorithm>
#include <cmath>
#include <linux/input.h>

namespace znkorvo {

int32_t scaleToDriver(int32_t value, AxisRange range)
{
    if (range.max <= range.min || value <= range.min)
        return 0;
    if (value >= range.max)
        return 65535;
    // 64 bits, because the product passes the 32-bit limit from an offset of 32769 on. Adding half
    // the span rounds to nearest: 2048 on 0..4095 is 32775.502 and gives 32776.
    const int64_t span = int64_t(range.max) - range.min;
    return int32_t(((int64_t(value) - range.min) * 65535 + span / 2) / span);
}

namespace {

// 1 / span and the start of an axis, so that normalising is a multiply-add; an empty range gives 0.
void axisScale(AxisRange range, double* scale, double* offset)
{
    *scale = range.max > range.min ? 1.0 / (double(range.max) - range.min) : 0.0;
    *offset = -double(range.min) * *scale;
}

int32_t toDriver(double v) // v in driver units, clamped first: a calibrated edge may point off the screen
{
    // Written as a negation so that NaN gives 0 too instead of reaching the integer cast.
    if (!(v > 0.0))
        return 0;
    if (v >= 65535.0)
        return 65535;
    return int32_t(v + 0.5);
}

} // namespace

RawCalibration::RawCalibration(const Calibration& c, AxisRange xr, AxisRange yr)
{
    // The matrix on normalised positions, folded with the axis scaling and the scaling to driver units into
    // one map on the device's values: the per-event path is four multiply-adds.
    double sx, ox, sy, oy;
    axisScale(xr, &sx, &ox);
    axisScale(yr, &sy, &oy);
    for (int row = 0; row < 2; ++row) {
        const double* m = c.m + 3 * row;
        // m[0] * (x * sx + ox) + m[1] * (y * sy + oy) + m[2], times 65535, gathered by x, y and
        // constant. With the identity and an x range of 0..1000, row 0 becomes 65.535, 0, 0.
        k[3 * row + 0] = 65535.0 * m[0] * sx;
        k[3 * row + 1] = 65535.0 * m[1] * sy;
        k[3 * row + 2] = 65535.0 * (m[0] * ox + m[1] * oy + m[2]);
    }
}

void RawCalibration::toDriver(int32_t x, int32_t y, int32_t* ox, int32_t* oy) const
{
    *ox = znkorvo::toDriver(k[0] * x + k[1] * y + k[2]);
    *oy = znkorvo::toDriver(k[3] * x + k[4] * y + k[5]);
}

ContactFrame::ContactFrame(unsigned char display, AxisRange x, AxisRange y, bool multitouch, int slots)
    : display_(display), xRange_(x), yRange_(y), multitouch_(multitouch)
{
    // At least one slot, since the single-touch path uses now_[0] without a check.
    size_t n = slots < 1 ? 1 : slots > kMaxContacts ? size_t(kMaxContacts) : size_t(slots);
    now_.resize(n);
    sent_.resize(n);
}

void ContactFrame::apply(uint16_t type, uint16_t code, int32_t value, std::vector<ZnDataEvent>* out)
{
    if (type == EV_SYN) {
        if (code == SYN_REPORT)
            report(out);
        return;
    }
    if (multitouch_) {
        if (type != EV_ABS)
            return;
        if (code == ABS_MT_SLOT) {
            // A negative slot becomes an index just past the end, so the values that follow are
            // dropped below rather than written to the slot selected before.
            slot_ = value >= 0 ? size_t(value) : now_.size();
            return;
        }
        if (slot_ >= now_.size())
            return;
        Slot& s = now_[slot_];
        switch (code) {
        case ABS_MT_TRACKING_ID: {
            const int32_t id = value < 0 ? -1 : value;
            if (id != s.id)
                s.palm = false; // a new contact: judged afresh
            s.id = id;
            break;
        }
        case ABS_MT_POSITION_X:
            s.x = value;
            break;
        case ABS_MT_POSITION_Y:
            s.y = value;
            break;
        case ABS_MT_TOUCH_MAJOR:
        case ABS_MT_WIDTH_MAJOR:
            // Only the chosen axis family is stored; a screen with both would otherwise mix
            // contact size and tool size in one value.
            if (shapeAxes_.major && (code == ABS_MT_WIDTH_MAJOR) == shapeAxes_.widths)
                s.major = value;
            break;
        case ABS_MT_TOUCH_MINOR:
        case ABS_MT_WIDTH_MINOR:
            if (shapeAxes_.minor && (code == ABS_MT_WIDTH_MINOR) == shapeAxes_.widths)
                s.minor = value;
            break;
        case ABS_MT_ORIENTATION:
            // An axis that is not in use stays 0, so sameShape() does not report changes that no
            // record can carry.
            s.orientation = shapeAxes_.orientation ? value : 0;
            break;
        case ABS_MT_PRESSURE:
            s.pressure = shapeAxes_.pressure ? value : 0;
            break;
        case ABS_MT_TOOL_TYPE:
            s.tool = shapeAxes_.tool ? value : 0;
            break;
        default:
            break;
        }
        return;
    }
    Slot& s = now_[0];
    if (type == EV_ABS && code == ABS_X)
        s.x = value;
    else if (type == EV_ABS && code == ABS_Y)
        s.y = value;
    else if (type == EV_KEY && code == BTN_TOUCH && (value != 0) != (s.id >= 0))
        s.id = value != 0 ? (nextSingleId_++ & 0xffff) : -1;
}

// Judges the current values only; report() makes the verdict last until the contact ends.
bool ContactFrame::isPalm(const Slot& s) const
{
    return (shapeAxes_.tool && s.tool == MT_TOOL_PALM) ||
           (palmMajor_ > 0 && shapeAxes_.major && double(s.major) > palmMajor_);
}

znproto::Shape ContactFrame::shapeOf(const Slot& s) const
{
    znproto::Shape shape;
    shape.tool = shapeAxes_.tool && s.tool == MT_TOOL_PEN ? ZnToolPen : ZnToolFinger;
    if (shapeAxes_.pressure) {
        shape.fields |= ZnShapePressure;
        const AxisRange& p = shapeAxes_.pressureRange;
        // Scaled to 0..65535 and then to 0..1, so pressure outside the axis range is clamped.
        shape.pressure = float(scaleToDriver(s.pressure, p)) / 65535.0f;
    }
    if (!shapeAxes_.major)
        return shape;
    shape.fields |= ZnShapeSize | (shapeAxes_.orientation ? ZnShapeAngle : 0);
    // Lengths in units of the x axis; the y axis's units may differ (their resolutions tell by how much).
    const double xSpan = double(xRange_.max) - xRange_.min, ySpan = double(yRange_.max) - yRange_.min;
    if (xSpan <= 0 || ySpan <= 0)
        return shape;
    const double xRes = xRange_.resolution, yRes = yRange_.resolution;
    const double majorRes = shapeAxes_.majorRange.resolution;
    // Converts a length to x units: with 10 units per mm on the major axis and 40 on x, a length
    // of 20 becomes 80. When either resolution is unknown the units are taken as equal.
    const double majorToX = majorRes > 0 && xRes > 0 ? xRes / majorRes : 1.0;
    // The screen's height in x units: 3000 units at 20 per mm, with x at 40 per mm, give 6000.
    const double w = xSpan, h = xRes > 0 && yRes > 0 ? ySpan * xRes / yRes : ySpan;
    // Without a minor axis the contact is a circle.
    const int32_t major = std::max(0, s.major), minor = shapeAxes_.minor ? std::max(0, s.minor) : major;
    // Half lengths from here on; they are doubled again for width and height.
    double a = major * majorToX / 2, b = minor * majorToX / 2;
    // The orientation is a signed quarter turn clockwise from the y axis (north) at the axis's maximum.
    double theta = 0;
    if (shapeAxes_.orientation && shapeAxes_.orientationRange.max > 0)
        theta = double(s.orientation) / shapeAxes_.orientationRange.max * (M_PI / 2);
    // Keeps a the longer half; swapping the axes and adding a quarter turn describes the same
    // ellipse.
    if (b > a) {
        std::swap(a, b);
        theta += M_PI / 2;
    }
    // The ellipse as the matrix a^2 u u' + b^2 v v' (u its major axis, v its minor, y down), turned by the
    // calibration's linear part on the display's physical axes; its eigenvectors are the new axes.
    const double ux = std::sin(theta), uy = -std::cos(theta);
    double s00 = a * a * ux * ux + b * b * uy * uy;
    double s11 = a * a * uy * uy + b * b * ux * ux;
    double s01 = (a * a - b * b) * ux * uy;
    if (calibrated_) {
        const double* m = calibrationMap_.m;
        // The calibration works on normalised positions, so its mixed terms need the aspect ratio
        // to act on lengths. On a 1600 by 900 screen with m[1] = 1, l01 is 1.78: a whole height of
        // 900 becomes a whole width of 1600.
        const double l00 = m[0], l01 = m[1] * w / h, l10 = m[3] * h / w, l11 = m[4];
        // t is L * S; the lines after it multiply by the transpose of L, which keeps the matrix
        // symmetric, so s01 is enough for both mixed terms.
        const double t00 = l00 * s00 + l01 * s01, t01 = l00 * s01 + l01 * s11;
        const double t10 = l10 * s00 + l11 * s01, t11 = l10 * s01 + l11 * s11;
        s00 = t00 * l00 + t01 * l01;
        s01 = t00 * l10 + t01 * l11;
        s11 = t10 * l10 + t11 * l11;
    }
    if (std::fabs(s01) <= 1e-9 * (s00 + s11))
        s01 = 0; // rounding of an axis-aligned ellipse must not tip it past 0 to pi
    // mid + half and mid - half are the eigenvalues, the squared half lengths. With s00 = 9, s11 =
    // 4 and s01 = 0 they are 6.5 + 2.5 = 9 and 6.5 - 2.5 = 4, so the halves are 3 and 2.
    const double mid = (s00 + s11) / 2, half = std::hypot((s00 - s11) / 2, s01);
    double angle = 0.5 * std::atan2(2 * s01, s00 - s11);
    // An axis has no direction, so adding half a turn to a negative angle names the same ellipse
    // within 0..pi.
    if (angle < 0)
        angle += M_PI;
    const auto length = [](double v) { return float(std::min(double(znproto::kMaxShapeLength), v)); };
    shape.width = length(2 * std::sqrt(std::max(0.0, mid + half)) / w);
    // For a very thin ellipse rounding can push mid - half below 0, and the square root would be
    // NaN.
    shape.height = length(2 * std::sqrt(std::max(0.0, mid - half)) / h);
    // Rounding to float can land just above the limit.
    shape.angle = std::min(znproto::kPi, float(angle));
    return shape;
}

ZnDataEvent ContactFrame::record(uint32_t type, size_t slot) const
{
    ZnDataEvent e{};
    e.type = type;
    e.device = display_;
    e.contact = static_cast<unsigned char>(slot);
    if (type == ZnEventPosition && calibrated_) {
        calibration_.toDriver(now_[slot].x, now_[slot].y, &e.x, &e.y);
    } else if (type == ZnEventPosition) {
        e.x = scaleToDriver(now_[slot].x, xRange_);
        e.y = scaleToDriver(now_[slot].y, yRange_);
    }
    if (type == ZnEventPosition) {
        if (shapeAxes_.any())
            znproto::setShape(e, shapeOf(now_[slot]));
    } else {
        // Down only when both arrays hold the same live id, so callers update sent_ before they
        // ask for a touch record; otherwise a new touch would be recorded as a lift.
        e.touchState = now_[slot].id >= 0 && now_[slot].id == sent_[slot].id ? 1 : 0;
    }
    return e;
}

void ContactFrame::report(std::vector<ZnDataEvent>* out)
{
    // The palm mark lasts while the id does, even if the contact shrinks again, and is cleared
    // once the slot is empty.
    for (Slot& n : now_)
        n.palm = n.id >= 0 && (n.palm || isPalm(n));
    // A slot whose contact was replaced within the frame, or turned into a palm, first ends the old contact.
    for (size_t i = 0; i < now_.size(); ++i)
        if (sent_[i].id >= 0 && now_[i].id >= 0 && (now_[i].id != sent_[i].id || now_[i].palm)) {
            sent_[i].id = -1;
            out->push_back(record(ZnEventTouchState, i));
        }
    for (size_t i = 0; i < now_.size(); ++i) {
        const Slot &n = now_[i], &s = sent_[i];
        if (n.id >= 0 && !n.palm && (n.id != s.id || n.x != s.x || n.y != s.y || !n.sameShape(s))) {
            out->push_back(record(ZnEventPosition, i));
            // Everything but the id is marked as sent, so the last loop still sees that a
            // touch-down is due. A slot going from id 7 to 8 in one frame yields a lift, a
            // position and a touch-down.
            const int32_t id = s.id;
            sent_[i] = n;
            sent_[i].id = id;
        }
    }
    // A palm's sent id is already -1 here, so its own lift later makes no record.
    for (size_t i = 0; i < now_.size(); ++i)
        if (now_[i].id != sent_[i].id && !now_[i].palm) {
            sent_[i].id = now_[i].id;
            out->push_back(record(ZnEventTouchState, i));
        }
}

void ContactFrame::releaseAll(std::vector<ZnDataEvent>* out)
{
    for (size_t i = 0; i < now_.size(); ++i) {
        now_[i].id = -1;
        if (sent_[i].id >= 0) {
            sent_[i].id = -1;
            out->push_back(record(ZnEventTouchState, i));
        }
    }
}

void ContactFrame::setShapeAxes(const ShapeAxes& axes)
{
    shapeAxes_ = multitouch_ ? axes : ShapeAxes();
}

bool ContactFrame::setPalmSize(double mm)
{
    // Reset first, so a limit that cannot be applied leaves none rather than the previous one.
    palmMajor_ = 0;
    if (!(mm > 0))
        return true;
    const int32_t res =
        shapeAxes_.majorRange.resolution > 0 ? shapeAxes_.majorRange.resolution : xRange_.resolution;
    if (!shapeAxes_.major || res <= 0)
        return false;
    // 30 mm at 10 units per mm gives a limit of 300 axis units.
    palmMajor_ = mm * res;
    return true;
}

void ContactFrame::setCalibration(const Calibration& c)
{
    calibrationMap_ = c;
    // sent_ holds device values, not mapped ones, so a new calibration alone produces no record
    // for a resting contact.
    calibration_ = RawCalibration(c, xRange_, yRange_);
    calibrated_ = !c.identity();
}

int ContactFrame::down() const
{
    int n = 0;
    // Counts sent_ rather than now_, so palms and changes not yet reported are left out.
    for (const Slot& s : sent_)
        n += s.id >= 0;
    return n;
}

} // namespace znkorvo
