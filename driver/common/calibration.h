// A touch screen's calibration: an affine map on positions normalised to 0..1 (before rotation), in
// libinput's layout  x' = a*x + b*y + c,  y' = d*x + e*y + f.  Stored per display as the text "a b c d e f"
// under kCalibrationKey. Also the least-squares fit that the calibration tool makes from touched points.
#ifndef ZNKORVO_CALIBRATION_H
#define ZNKORVO_CALIBRATION_H

#include <cstdint>
#include <string>
#include <vector>

namespace znkorvo {

constexpr const char* kCalibrationKey = "calibration matrix";

struct Calibration
{
    double m[6] = {1, 0, 0, 0, 1, 0};
    bool identity() const;

    // Normalised position in, normalised position out (not clamped).
    void apply(double nx, double ny, double* ox, double* oy) const
    {
        *ox = m[0] * nx + m[1] * ny + m[2];
        *oy = m[3] * nx + m[4] * ny + m[5];
    }
};

// Parses "a b c d e f" (blanks between, nothing else). False, with *why, for anything else, for a map that
// cannot be inverted (it would fold the screen onto a line) or overflows, and for one that maps a corner of
// the screen beyond -1..2 (a misplaced decimal point).
bool parseCalibration(const std::string& text, Calibration* out, std::string* why);
// "a b c d e f", each number with enough digits to round-trip.
std::string formatCalibration(const Calibration& c);

struct Point
{
    double x = 0, y = 0;
};

struct CalibrationFit
{
    bool ok = false;
    Calibration calibration;
    double residual = 0;    // largest distance of a fitted point from its target (normalised units)
    double middleError = 0; // distance of the mapped check point from its target
    std::string why;        // why the fit was rejected
};

// The affine map from touched to expected points by least squares (at least 3 points, not on one line),
// then checked: every fitted point within tolerance of its target, and the check point (touched
// checkTouched, expected checkExpected) too. Positions are normalised (0..1).
CalibrationFit fitCalibration(const std::vector<Point>& touched, const std::vector<Point>& expected,
                              Point checkTouched, Point checkExpected, double tolerance);

} // namespace znkorvo

#endif
