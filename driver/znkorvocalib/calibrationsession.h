// The calibration tool's course, without a window or a clock of its own: the caller hands in touches
// (normalised raw positions of one display) and the time, and shows what state() says.
//
//   crosses 1-4 near the corners, cross 5 in the middle (the check) -> the fit
//   fit rejected: says why; the next touch starts again
//   fit taken: the result is shown for resultMs; Keep stores it, Revert or the time running out does not
//   no touch for idleMs (or cancel()): ends, nothing changes
#ifndef ZNKORVO_CALIBRATIONSESSION_H
#define ZNKORVO_CALIBRATIONSESSION_H

#include "calibration.h"

#include <string>
#include <vector>

namespace znkorvo {

class CalibrationSession
{
public:
    enum class State
    {
        Target,   // waiting for a touch on target()
        Rejected, // the fit was refused: why(); a touch starts again
        Result,   // the fit is shown; keep() or revert(), else it reverts at the deadline
        Kept,     // ends: store calibration()
        Reverted, // ends: nothing changes
        Cancelled // ends: nothing changes
    };

    struct Timing
    {
        long long idleMs = 30000;
        long long resultMs = 10000;
    };

    // display: the one to calibrate, or 0 for the first one touched. Targets are normalised positions in the
    // window that covers the screen.
    CalibrationSession(unsigned display, Timing timing, long long nowMs);

    static constexpr double kTolerance = 0.02; // of the screen: half a centimetre on a typical panel

    // A finger lifted at (x, y) (raw, normalised) on display. False when the touch is not for this session.
    bool touch(unsigned display, double x, double y, long long nowMs);
    // Moves the clock on: idle and result deadlines.
    void tick(long long nowMs);
    void keep();
    void revert();
    void cancel();

    State state() const { return state_; }
    bool finished() const
    {
        return state_ == State::Kept || state_ == State::Reverted || state_ == State::Cancelled;
    }
    unsigned display() const { return display_; }
    int targetIndex() const { return int(touched_.size()); } // 0..4
    static constexpr int kTargets = 5;
    Point target() const { return targetAt(targetIndex()); }
    static Point targetAt(int index);
    const std::string& why() const { return why_; }
    const Calibration& calibration() const { return fit_.calibration; }
    const CalibrationFit& fit() const { return fit_; }
    // Milliseconds until the result reverts on its own (Result only).
    long long resultLeftMs(long long nowMs) const { return resultDeadline_ - nowMs; }

private:
    unsigned display_;
    Timing timing_;
    State state_ = State::Target;
    long long lastActivity_;
    long long resultDeadline_ = 0;
    std::vector<Point> touched_;
    CalibrationFit fit_;
    std::string why_;
};

} // namespace znkorvo

#endif
