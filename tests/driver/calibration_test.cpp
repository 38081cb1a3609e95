// The calibration fit and the stored matrix text, without a helper.
#include "calibration.h"
#include "calibrationsession.h"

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
                      FitCase{
                          "small rotation",
                          {std::cos(kAngle), -std::sin(kAngle), 0.02, std::sin(kAngle), std::cos(kAngle), 0},
                          0,
                          true},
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
    // The edges of where a corner may go.
    for (const char* good : {"3 0 -1 0 3 -1", "-2 0 1 0 1 0", "0.001 0 0 0 0.001 0"}) {
        why.clear();
        EXPECT_TRUE(znkorvo::parseCalibration(good, &back, &why)) << good << ": " << why;
    }
    for (const char* bad : {"", "x", "1 0 0 0 1", "1 0 0 0 1 0 0", "1,0,0,0,1,0", "1 0 0 0 1 0x",
                            "nan 0 0 0 1 0", "0 0 0 0 0 0", "1 2 0 2 4 0",
                            // Overflow: each value finite, the map not.
                            "1e300 0 0 0 1e300 0", "1.7e308 1.7e308 0 1.7e308 -1.7e308 0", "1e400 0 0 0 1 0",
                            "inf 0 0 0 1 0",
                            // A corner far outside the screen: a misplaced decimal point.
                            "10 0 0 0 1 0", "1 0 0 0 1 -5", "1 0 0 0 -1.5 0", "1e200 0 0 0 1e-200 0"}) {
        why.clear();
        EXPECT_FALSE(znkorvo::parseCalibration(bad, &back, &why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

} // namespace

// The tool's course, on a clock of the test's own.
namespace {

using znkorvo::CalibrationSession;
using State = CalibrationSession::State;

// Touches every cross where a screen skewed by x' = 0.9x + 0.05, y' = 1.1y - 0.05 reports it.
void touchAll(CalibrationSession& s, long long& now, unsigned display = 2)
{
    for (int i = 0; i < CalibrationSession::kTargets; ++i) {
        const Point t = s.target();
        now += 1000;
        EXPECT_TRUE(s.touch(display, 0.9 * t.x + 0.05, 1.1 * t.y - 0.05, now));
    }
}

TEST(Session, FirstTouchedDisplayIsCalibratedAndKeepStoresTheFit)
{
    long long now = 0;
    CalibrationSession s(0, {}, now);
    touchAll(s, now);
    ASSERT_EQ(s.state(), State::Result) << s.why();
    EXPECT_EQ(s.display(), 2u);
    EXPECT_FALSE(s.touch(3, 0.5, 0.5, now)); // another screen is not this session's
    double x, y;
    s.calibration().apply(0.9 * 0.3 + 0.05, 1.1 * 0.6 - 0.05, &x, &y);
    EXPECT_NEAR(x, 0.3, 1e-9);
    EXPECT_NEAR(y, 0.6, 1e-9);
    s.tick(now + 9999);
    EXPECT_EQ(s.state(), State::Result);
    s.keep();
    EXPECT_EQ(s.state(), State::Kept);
}

TEST(Session, EndsWithoutStoringOnTimeoutsAndCancel)
{
    struct Case
    {
        const char* name;
        int touches;      // crosses touched before the clock runs on
        long long waitMs; // then this long without a touch
        State expected;
    };
    for (const Case& c : {Case{"idle before the first touch", 0, 30000, State::Cancelled},
                          Case{"idle after two crosses", 2, 30000, State::Cancelled},
                          Case{"not idle long enough", 2, 29999, State::Target},
                          Case{"result not answered", 5, 10000, State::Reverted},
                          Case{"result, still waiting", 5, 9999, State::Result}}) {
        long long now = 0;
        CalibrationSession s(2, {}, now);
        for (int i = 0; i < c.touches; ++i) {
            const Point t = s.target();
            s.touch(2, t.x, t.y, now);
        }
        s.tick(now + c.waitMs);
        EXPECT_EQ(s.state(), c.expected) << c.name;
    }
    CalibrationSession s(2, {}, 0);
    s.cancel();
    EXPECT_EQ(s.state(), State::Cancelled);
    s.keep();
    EXPECT_EQ(s.state(), State::Cancelled);
}

TEST(Session, AMissedCheckIsRejectedAndTheNextTouchStartsAgain)
{
    long long now = 0;
    CalibrationSession s(0, {}, now);
    for (int i = 0; i < 4; ++i) {
        const Point t = s.target();
        s.touch(1, t.x, t.y, ++now);
    }
    s.touch(1, 0.7, 0.5, ++now); // the middle cross touched a fifth of the screen off
    ASSERT_EQ(s.state(), State::Rejected);
    EXPECT_FALSE(s.why().empty());
    s.touch(1, 0.1, 0.1, ++now);
    EXPECT_EQ(s.state(), State::Target);
    EXPECT_EQ(s.targetIndex(), 0);
    touchAll(s, now, 1);
    EXPECT_EQ(s.state(), State::Result);
}

} // namespace
