// The calibration matrix text of a display, as a person writes it in the settings file.
#include "FuzzCheck.h"
#include "calibration.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace {

void checkTaken(const znkorvo::Calibration& c)
{
    for (const double v : c.m)
        FUZZ_CHECK(std::isfinite(v));
    // Every corner of the screen stays near it, so no touch lands in a corner of its own.
    for (const double cx : {0.0, 1.0}) {
        for (const double cy : {0.0, 1.0}) {
            double x = 0, y = 0;
            c.apply(cx, cy, &x, &y);
            FUZZ_CHECK(x >= -1 && x <= 2 && y >= -1 && y <= 2);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    znkorvo::Calibration taken;
    std::string why;
    if (!znkorvo::parseCalibration(text, &taken, &why)) {
        FUZZ_CHECK(!why.empty()); // a refusal always says why: it goes into the status line
        return 0;
    }
    checkTaken(taken);
    // What the calibration tool writes of a matrix it took is taken again.
    znkorvo::Calibration again;
    why.clear();
    FUZZ_CHECK(znkorvo::parseCalibration(znkorvo::formatCalibration(taken), &again, &why));
    checkTaken(again);
    return 0;
}
