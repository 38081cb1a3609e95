/*
 * Runs one calibration as a state machine that moves only when the caller hands in a touch, the
 * time or a decision. touch() gathers five points in order: the first four go to the fit together
 * with their targets, the fifth is its check, and the outcome is Result or Rejected. keep() and
 * revert() count only in Result, and a finished session takes nothing more.
 */
#include "calibrationsession.h"

namespace znkorvo {

CalibrationSession::CalibrationSession(unsigned display, Timing timing, long long nowMs)
    : display_(display), timing_(timing), lastActivity_(nowMs)
{
}

Point CalibrationSession::targetAt(int index)
{
    // Near the corners, an eighth in from each edge (far enough for a finger and a bezel), then the middle.
    static const Point kAt[kTargets] = {
        {0.125, 0.125}, {0.875, 0.125}, {0.875, 0.875}, {0.125, 0.875}, {0.5, 0.5}};
    return kAt[index < 0 ? 0 : index >= kTargets ? kTargets - 1 : index];
}

bool CalibrationSession::touch(unsigned display, double x, double y, long long nowMs)
{
    if (finished() || (display_ != 0 && display != display_))
        return false;
    // With 0 given, the first touch binds the session to its display. Touches from another display
    // are refused above, so they do not put off the idle deadline.
    display_ = display;
    lastActivity_ = nowMs;
    if (state_ == State::Rejected) {
        // Start again: this touch only dismisses the message.
        touched_.clear();
        why_.clear();
        state_ = State::Target;
        return true;
    }
    if (state_ != State::Target)
        return true;
    touched_.push_back({x, y});
    if (int(touched_.size()) < kTargets)
        return true;
    std::vector<Point> corners(touched_.begin(), touched_.begin() + 4), expected;
    for (int i = 0; i < 4; ++i)
        expected.push_back(targetAt(i));
    fit_ = fitCalibration(corners, expected, touched_[4], targetAt(4), kTolerance);
    if (!fit_.ok) {
        why_ = fit_.why;
        state_ = State::Rejected;
        return true;
    }
    state_ = State::Result;
    resultDeadline_ = nowMs + timing_.resultMs;
    return true;
}

void CalibrationSession::tick(long long nowMs)
{
    // Result has its own deadline and is left out of the idle test, so it lasts its full time even
    // when resultMs exceeds idleMs.
    if (state_ == State::Result && nowMs >= resultDeadline_)
        state_ = State::Reverted;
    else if (!finished() && state_ != State::Result && nowMs - lastActivity_ >= timing_.idleMs)
        state_ = State::Cancelled;
}

void CalibrationSession::keep()
{
    if (state_ == State::Result)
        state_ = State::Kept;
}

void CalibrationSession::revert()
{
    if (state_ == State::Result)
        state_ = State::Reverted;
}

void CalibrationSession::cancel()
{
    if (!finished())
        state_ = State::Cancelled;
}

} // namespace znkorvo
