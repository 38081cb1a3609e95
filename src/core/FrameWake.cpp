/*
 * Carries wake-ups to a sleeping worker with two flags: idle lets notify() skip the lock, and
 * notified, under the mutex, keeps a wake-up that comes before wait().
 */
#include "FrameWake.h"

#include <algorithm>
#include <chrono>

void FrameWake::notify()
{
    // Only the first notifier after arm() pays for the lock and the system call.
    if (idle.load() && idle.exchange(false)) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            notified = true;
        }
        woken.notify_one();
    }
}

void FrameWake::arm()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        notified = false;
    }
    // Last, after notified is cleared: in the other order, a notify() between the two steps would
    // have its wake-up wiped.
    idle.store(true);
}

void FrameWake::disarm()
{
    idle.store(false);
}

bool FrameWake::wait(double seconds)
{
    std::unique_lock<std::mutex> lock(mutex);
    const auto isNotified = [this] { return notified; };
    bool result = true;
    if (seconds >= unlimitedSeconds) {
        woken.wait(lock, isNotified);
    } else {
        result = woken.wait_for(lock, std::chrono::duration<double>(std::max(seconds, 0.0)), isNotified);
    }
    idle.store(false);
    return result;
}
