// Driver coordinates to normalised ones: pure arithmetic, no state, no lock.
#ifndef KORVO_POINTTRANSFORM_H
#define KORVO_POINTTRANSFORM_H

#include <cstdint>

// degrees as 0, 90, 180 or 270 (-90 is 270, 450 is 90); -1 for an angle that is no quarter turn.
int ZnQuarterTurn(int degrees);
// Driver units (0..65535) to normalised coordinates: undoes the calibration rotation, applies the current
// one. Rotations are taken as quarter turns (ZnQuarterTurn); any other angle counts as no rotation.
void ZnTransformPoint(std::int32_t x, std::int32_t y, int rotatedCalibration, int rotation, double* nx,
                      double* ny);

#endif
