#include "calibration.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace znkorvo {

namespace {

// Below this the map squeezes the screen to (nearly) a line: nothing could be touched across it.
constexpr double kMinDeterminant = 1e-6;
// Where a corner of the screen may be mapped, in screen widths and heights.
constexpr double kCornerLow = -1;
constexpr double kCornerHigh = 2;

double determinant(const Calibration& c)
{
    return c.m[0] * c.m[4] - c.m[1] * c.m[3];
}

// Solves the 3x3 system a * x = b by Cramer's rule; false when singular.
bool solve3(const double a[3][3], const double b[3], double x[3])
{
    auto det = [](const double m[3][3]) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
               m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    const double d = det(a);
    if (std::fabs(d) < 1e-12)
        return false;
    for (int k = 0; k < 3; ++k) {
        double t[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                t[i][j] = j == k ? b[i] : a[i][j];
        x[k] = det(t) / d;
    }
    return true;
}

} // namespace

bool Calibration::identity() const
{
    static const double id[6] = {1, 0, 0, 0, 1, 0};
    for (int i = 0; i < 6; ++i)
        if (m[i] != id[i])
            return false;
    return true;
}

bool parseCalibration(const std::string& text, Calibration* out, std::string* why)
{
    Calibration c;
    // from_chars: the same text means the same numbers whatever the process's locale.
    const char* p = text.data();
    const char* const end = p + text.size();
    auto blanks = [&] {
        while (p < end && (*p == ' ' || *p == '\t'))
            ++p;
    };
    for (int i = 0; i < 6; ++i) {
        blanks();
        if (p < end && *p == '+')
            ++p;
        double v = 0;
        const auto r = std::from_chars(p, end, v);
        if (r.ec != std::errc() || !std::isfinite(v) || (r.ptr < end && *r.ptr != ' ' && *r.ptr != '\t')) {
            *why = "expected six numbers \"a b c d e f\", found " + std::to_string(i) + " before \"" +
                   std::string(p, end) + "\"";
            return false;
        }
        c.m[i] = v;
        p = r.ptr;
    }
    blanks();
    if (p != end) {
        *why = "expected six numbers \"a b c d e f\", found more";
        return false;
    }
    // Values that are finite each can still overflow together (1e300 * 1e300).
    const double det = determinant(c);
    if (!std::isfinite(det)) {
        *why = "the values are too large to map a touch";
        return false;
    }
    if (std::fabs(det) < kMinDeterminant) {
        *why = "the map cannot be inverted (it folds the screen onto a line)";
        return false;
    }
    // A corner of the screen mapped far outside it is a misplaced decimal point, not a calibration: no
    // touch could reach most of the screen.
    for (const Point corner : {Point{0, 0}, Point{1, 0}, Point{0, 1}, Point{1, 1}}) {
        double x, y;
        c.apply(corner.x, corner.y, &x, &y);
        if (!(x >= kCornerLow && x <= kCornerHigh && y >= kCornerLow && y <= kCornerHigh)) {
            char where[160];
            std::snprintf(where, sizeof where, "it maps the screen's corner (%g, %g) to (%g, %g), beyond %g..%g",
                          corner.x, corner.y, x, y, kCornerLow, kCornerHigh);
            *why = where;
            return false;
        }
    }
    *out = c;
    return true;
}

std::string formatCalibration(const Calibration& c)
{
    std::string s;
    for (int i = 0; i < 6; ++i) {
        char buf[32];
        // A fit's rounding noise (1e-16 where a term is zero) would only make the text harder to read.
        const double v = std::fabs(c.m[i]) < 1e-9 ? 0.0 : c.m[i];
        const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 9);
        if (i)
            s += ' ';
        s.append(buf, r.ptr);
    }
    return s;
}

CalibrationFit fitCalibration(const std::vector<Point>& touched, const std::vector<Point>& expected,
                              Point checkTouched, Point checkExpected, double tolerance)
{
    CalibrationFit fit;
    const size_t n = touched.size();
    if (n < 3 || expected.size() != n) {
        fit.why = "too few points";
        return fit;
    }
    // Normal equations of x' = a*x + b*y + c (and the same for y'): (A^T A) p = A^T t with rows (x, y, 1).
    double ata[3][3] = {}, atx[3] = {}, aty[3] = {};
    for (size_t i = 0; i < n; ++i) {
        const double row[3] = {touched[i].x, touched[i].y, 1.0};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c)
                ata[r][c] += row[r] * row[c];
            atx[r] += row[r] * expected[i].x;
            aty[r] += row[r] * expected[i].y;
        }
    }
    double px[3], py[3];
    if (!solve3(ata, atx, px) || !solve3(ata, aty, py)) {
        fit.why = "the touches lie on one line";
        return fit;
    }
    Calibration c;
    c.m[0] = px[0], c.m[1] = px[1], c.m[2] = px[2];
    c.m[3] = py[0], c.m[4] = py[1], c.m[5] = py[2];
    if (std::fabs(determinant(c)) < kMinDeterminant) {
        fit.why = "the touches lie on one line";
        return fit;
    }
    fit.calibration = c;
    for (size_t i = 0; i < n; ++i) {
        double x, y;
        c.apply(touched[i].x, touched[i].y, &x, &y);
        fit.residual = std::fmax(fit.residual, std::hypot(x - expected[i].x, y - expected[i].y));
    }
    double mx, my;
    c.apply(checkTouched.x, checkTouched.y, &mx, &my);
    fit.middleError = std::hypot(mx - checkExpected.x, my - checkExpected.y);
    if (fit.residual > tolerance) {
        fit.why = "the touches do not fit one another (a finger slipped?)";
        return fit;
    }
    if (fit.middleError > tolerance) {
        fit.why = "the check in the middle missed its cross";
        return fit;
    }
    fit.ok = true;
    return fit;
}

} // namespace znkorvo
