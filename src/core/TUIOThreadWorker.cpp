#include "TUIOThreadWorker.h"

#include "Clock.h"
#include "ZnReceiver.h"

namespace {

class SystemFrameClock : public FrameClock
{
public:
    double nowSeconds() override { return platform::highResolutionSeconds(); }
    void sleepSeconds(double seconds) override { platform::sleepSeconds(seconds); }
};

} // namespace

FrameClock& FrameClock::system()
{
    static SystemFrameClock clock;
    return clock;
}

TUIOThreadWorker::TUIOThreadWorker(FrameClock* clock, std::function<void()> tick)
    : clock(clock != nullptr ? clock : &FrameClock::system()), tick(tick ? std::move(tick) : ZnSendTUIOFrames)
{
}

void TUIOThreadWorker::process()
{
    // Deadlines are absolute: a late tick is followed by ticks without sleep until the schedule caught up.
    double next = clock->nowSeconds();
    while (!stopRequested.load(std::memory_order_acquire)) { // acquire: the worker is deleted after it sees the flag
        next += period;
        tick();
        const double remaining = next - clock->nowSeconds();
        if (remaining > 0) {
            clock->sleepSeconds(remaining);
        }
    }
    emit finished();
}
