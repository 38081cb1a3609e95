/*
 * Turns driver coordinates into the range 0 to 1: two integer steps undo the calibration's
 * rotation and apply the current one, and the division comes last.
 */
#include "PointTransform.h"

namespace {

constexpr std::int32_t maxCoordinate = 65535;

} // namespace

int ZnQuarterTurn(int degrees)
{
    // In C++ % keeps the sign: -90 % 360 is -90, and adding 360 gives 270. The second % brings 90
    // + 360 back to 90.
    const int turn = ((degrees % 360) + 360) % 360;
    return turn % 90 == 0 ? turn : -1;
}

// Equal angles cancel out: with 90 and 90, (100, 200) becomes (200, 65435) and then (100, 200)
// again.
void ZnTransformPoint(std::int32_t x, std::int32_t y, int rotatedCalibration, int rotation, double* nx,
                      double* ny)
{
    // -90 is 270 and 450 is 90; what is no quarter turn is no rotation (logged when the rotations are read).
    rotatedCalibration = ZnQuarterTurn(rotatedCalibration);
    rotation = ZnQuarterTurn(rotation);
    std::int32_t x1 = x;
    std::int32_t y1 = y;
    switch (rotatedCalibration) {
    case 90:
        x1 = y;
        y1 = maxCoordinate - x;
        break;
    case 180:
        x1 = maxCoordinate - x;
        y1 = maxCoordinate - y;
        break;
    case 270:
        x1 = maxCoordinate - y;
        y1 = x;
        break;
    default:
        break;
    }

    std::int32_t x2 = x1;
    std::int32_t y2 = y1;
    switch (rotation) {
    case 90:
        x2 = maxCoordinate - y1;
        y2 = x1;
        break;
    case 180:
        x2 = maxCoordinate - x1;
        y2 = maxCoordinate - y1;
        break;
    case 270:
        x2 = y1;
        y2 = maxCoordinate - x1;
        break;
    default:
        break;
    }

    *nx = x2 / 65535.0;
    *ny = y2 / 65535.0;
}
