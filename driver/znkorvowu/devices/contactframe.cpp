#include "contactframe.h"

#include <linux/input.h>

namespace znkorvo {

int32_t scaleToDriver(int32_t value, AxisRange range)
{
    if (range.max <= range.min || value <= range.min)
        return 0;
    if (value >= range.max)
        return 65535;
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
            slot_ = value >= 0 ? size_t(value) : now_.size();
            return;
        }
        if (slot_ >= now_.size())
            return;
        Slot& s = now_[slot_];
        if (code == ABS_MT_TRACKING_ID)
            s.id = value < 0 ? -1 : value;
        else if (code == ABS_MT_POSITION_X)
            s.x = value;
        else if (code == ABS_MT_POSITION_Y)
            s.y = value;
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
    } else {
        e.touchState = now_[slot].id >= 0 && now_[slot].id == sent_[slot].id ? 1 : 0;
    }
    return e;
}

void ContactFrame::report(std::vector<ZnDataEvent>* out)
{
    // A slot whose contact was replaced within the frame first ends the old contact.
    for (size_t i = 0; i < now_.size(); ++i)
        if (sent_[i].id >= 0 && now_[i].id >= 0 && now_[i].id != sent_[i].id) {
            sent_[i].id = -1;
            out->push_back(record(ZnEventTouchState, i));
        }
    for (size_t i = 0; i < now_.size(); ++i) {
        const Slot &n = now_[i], &s = sent_[i];
        if (n.id >= 0 && (n.id != s.id || n.x != s.x || n.y != s.y)) {
            out->push_back(record(ZnEventPosition, i));
            sent_[i].x = n.x;
            sent_[i].y = n.y;
        }
    }
    for (size_t i = 0; i < now_.size(); ++i)
        if (now_[i].id != sent_[i].id) {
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

void ContactFrame::setCalibration(const Calibration& c)
{
    calibration_ = RawCalibration(c, xRange_, yRange_);
    calibrated_ = !c.identity();
}

int ContactFrame::down() const
{
    int n = 0;
    for (const Slot& s : sent_)
        n += s.id >= 0;
    return n;
}

} // namespace znkorvo
