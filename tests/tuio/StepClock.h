// A tick clock that moves only when a test moves it.
#ifndef KORVO_TESTS_STEP_CLOCK_H
#define KORVO_TESTS_STEP_CLOCK_H

#include "TUIOServer.h"

class StepClock final : public TickClock
{
public:
    explicit StepClock(double startMs = 100000) : now(startMs) {}
    double nowMs() const override { return now; }
    double now;
};

#endif
