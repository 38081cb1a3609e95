#include "TUIOThreadWorker.h"

#include "Clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace {

class SystemFrameClock : public FrameClock
{
public:
    double nowSeconds() override { return platform::highResolutionSeconds(); }
    void sleepSeconds(double seconds) override { platform::sleepSeconds(seconds); }
    bool sleepUntilWoken(double seconds, FrameWake& wake) override { return wake.wait(seconds); }
};

constexpr double unlimitedSeconds = FrameWake::unlimitedSeconds;

} // namespace

FrameClock& FrameClock::system()
{
    static SystemFrameClock clock;
    return clock;
}

TUIOThreadWorker::TUIOThreadWorker(FrameWake& wake, FrameClock* clock, std::function<void()> tick,
                                   QuietFor quietFor)
    : clock(clock != nullptr ? clock : &FrameClock::system()), tick(std::move(tick)),
      quietFor(quietFor ? std::move(quietFor) : [] { return 0.0; }), wake(wake)
{
}

void TUIOThreadWorker::requestStop()
{
    // Read first: once the flag is out the worker may end and delete itself. The wake outlives it.
    FrameWake& sleeping = wake;
    stopFlag.store(true);
    sleeping.notify();
}

void TUIOThreadWorker::process()
{
    // Deadlines are absolute, so tick costs do not drift the schedule.
    double next = clock->nowSeconds();
    // Whoever set the flag may delete this worker once finished() is out: the loads are sequentially
    // consistent (acquire and more).
    while (!stopFlag.load()) {
        tick();
        const double ended = clock->nowSeconds();
        next += period;
        if (quietFor() > 0) {
            next = idleUntilDue(next);
        }
        // A late worker does not make up the ticks it missed: its next frame carries the state they would
        // have sent. Frames written back to back would reach a stream client that reads late in one read,
        // which common receivers drop whole.
        next = std::max(next, ended + minimumGap);
        const double remaining = next - clock->nowSeconds();
        if (remaining > 0) {
            clock->sleepSeconds(remaining);
        }
    }
    emit finished();
}

double TUIOThreadWorker::idleUntilDue(double next)
{
    // Armed before the second look: a cursor changed after that look notifies, one changed before it is seen.
    wake.arm();
    const double quiet = quietFor();
    if (quiet <= 0 || stopFlag.load()) {
        wake.disarm();
        return next;
    }
    // Ticks stay on the 60 Hz grid, so the keep-alive and the first frame after a wake go out at the tick
    // they would have had anyway: the wire sees no difference, only the empty ticks are skipped.
    const auto firstTickFrom = [this, next](double time) {
        const double periods = std::ceil((time - next) / period - 1e-9);
        return periods > 0 ? next + periods * period : next;
    };
    const double now = clock->nowSeconds();
    const double due =
        quiet >= unlimitedSeconds ? std::numeric_limits<double>::infinity() : firstTickFrom(now + quiet);
    if (clock->sleepUntilWoken(due - now, wake)) {
        // A stop ends the loop at once; an event goes out at the next tick of the grid.
        return stopFlag.load() ? clock->nowSeconds() : firstTickFrom(clock->nowSeconds());
    }
    return due;
}
