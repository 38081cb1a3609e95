// Wakes the frame worker from an idle sleep. notify() costs one atomic load unless the worker is idle, never
// allocates, and may be called with driverLock held. korvoMain owns the one of the program and hands it to
// the session (whose callback, registry and streams notify) and to the worker.
#ifndef KORVO_FRAMEWAKE_H
#define KORVO_FRAMEWAKE_H

#include <atomic>
#include <condition_variable>
#include <mutex>

class FrameWake
{
public:
    void notify();

    // Worker side. From arm() on, notify() ends the next wait (or makes it return at once).
    void arm();
    void disarm();
    // Waits until notified or seconds passed (at or beyond unlimitedSeconds: no time limit); true when
    // notified.
    bool wait(double seconds);

    // Far beyond any keep-alive: a wait this long has no time limit.
    static constexpr double unlimitedSeconds = 1e9;

private:
    std::atomic<bool> idle{false};
    std::mutex mutex;
    std::condition_variable woken;
    bool notified = false;
};

#endif
