// The calibration fit and the stored matrix text, without a helper.
#include "calibration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using znkorvo::Calibration;
using znkorvo::Point;

namespace {

// Where the tool shows its crosses (normalised), the last one the check in the middle.
const std::vector<Point> kTargets{{0.1, 0.1}, {0.9, 0.1}, {0.1, 0.9}, {0.9, 0.9}};
const Point kMiddle{0.5, 0.5};
constexpr double kTolerance = 0.02;

struct FitCase
{
    const char* name;
    double skew[6]; // the screen reports a touch at target t as skew(t)
    double noise;   // uniform, +- this much on each touched coordinate
    bool ok;
};

Point through(const double m[6], Point p)
{
    return {m[0] * p.x + m[1] * p.y + m[2], m[3] * p.x + m[4] * p.y + m[5]};
}

class Fit : public ::testing::TestWithParam<FitCase>
{
};

TEST_P(Fit, MapsTouchedOntoTargets)
{
    const FitCase& c = GetParam();
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> jitter(-c.noise, c.noise);
    auto touch = [&](Point t) {
        Point p = through(c.skew, t);
        return Point{p.x + jitter(rng), p.y + jitter(rng)};
    };
    std::vector<Point> touched;
    for (Point t : kTargets)
        touched.push_back(touch(t));
    const auto fit = znkorvo::fitCalibration(touched, kTargets, touch(kMiddle), kMiddle, kTolerance);
    ASSERT_EQ(fit.ok, c.ok) << fit.why << " residual " << fit.residual << " middle " << fit.middleError;
    if (!c.ok) {
        EXPECT_FALSE(fit.why.empty());
        return;
    }
    // Anywhere on the screen, not only at the crosses: a point the screen reports lands on its target.
    for (Point t : {Point{0, 0}, Point{1, 1}, Point{0.3, 0.7}, Point{0.8, 0.25}}) {
        double x, y;
        const Point raw = through(c.skew, t);
        fit.calibration.apply(raw.x, raw.y, &x, &y);
        EXPECT_NEAR(x, t.x, c.noise * 4 + 1e-9) << c.name;
        EXPECT_NEAR(y, t.y, c.noise * 4 + 1e-9) << c.name;
    }
}

const double kAngle = 3 * M_PI / 180;

INSTANTIATE_TEST_SUITE_P(
    Cases, Fit,
    ::testing::Values(FitCase{"identity", {1, 0, 0, 0, 1, 0}, 0, true},
                      FitCase{"offset", {1, 0, 0.04, 0, 1, -0.03}, 0, true},
                      FitCase{"scale", {0.8, 0, 0.1, 0, 1.15, -0.05}, 0, true},
                      FitCase{"swapped axes", {0, 1, 0, 1, 0, 0}, 0, true},
                      FitCase{"mirrored x", {-1, 0, 1, 0, 1, 0}, 0, true},
                      FitCase{"mirrored y", {1, 0, 0, 0, -1, 1}, 0, true},
                      FitCase{"small rotation",
                              {std::cos(kAngle), -std::sin(kAngle), 0.02, std::sin(kAngle), std::cos(kAngle), 0},
                              0, true},
                      FitCase{"noisy points", {0.9, 0.02, 0.05, -0.01, 1.1, -0.02}, 0.003, true},
                      FitCase{"too noisy", {1, 0, 0, 0, 1, 0}, 0.05, false},
                      FitCase{"all on a line", {1, 0, 0, 1, 0, 0}, 0, false},
                      FitCase{"all on one point", {0, 0, 0.5, 0, 0, 0.5}, 0, false}),
    [](const ::testing::TestParamInfo<FitCase>& info) {
        std::string n = info.param.name;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

TEST(Fit, MiddleCheckCatchesAMissedCross)
{
    std::vector<Point> touched = kTargets;
    const auto fit = znkorvo::fitCalibration(touched, kTargets, {0.6, 0.5}, kMiddle, kTolerance);
    EXPECT_FALSE(fit.ok);
    EXPECT_NEAR(fit.middleError, 0.1, 1e-9);
}

TEST(MatrixText, RoundTripsAndRefusesWhatIsNotAMap)
{
    Calibration c;
    c.m[0] = 1.0123456789;
    c.m[2] = -0.25;
    c.m[4] = 0.9;
    Calibration back;
    std::string why;
    ASSERT_TRUE(znkorvo::parseCalibration(znkorvo::formatCalibration(c), &back, &why)) << why;
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(back.m[i], c.m[i], 1e-8);
    EXPECT_EQ(znkorvo::formatCalibration(Calibration()), "1 0 0 0 1 0");
    EXPECT_TRUE(znkorvo::parseCalibration("  1\t0 0 0 +1 0 ", &back, &why)) << why;
    EXPECT_TRUE(back.identity());
    for (const char* bad : {"", "x", "1 0 0 0 1", "1 0 0 0 1 0 0", "1,0,0,0,1,0", "1 0 0 0 1 0x", "nan 0 0 0 1 0",
                            "0 0 0 0 0 0", "1 2 0 2 4 0"}) {
        why.clear();
        EXPECT_FALSE(znkorvo::parseCalibration(bad, &back, &why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

} // namespace
