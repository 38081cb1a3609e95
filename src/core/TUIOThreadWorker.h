// Sends every TUIO server's frame 60 times a second, on a thread of its own; sleeps while nothing is due. A
// late worker sends one frame of the current state, never the ticks it missed back to back.
#ifndef KORVO_TUIOTHREADWORKER_H
#define KORVO_TUIOTHREADWORKER_H

#include "FrameWake.h"

#include <QObject>

#include <atomic>
#include <functional>

// Time and sleep for the worker's schedule; the real one uses the high-resolution monotonic clock.
class FrameClock
{
public:
    virtual ~FrameClock() = default;
    virtual double nowSeconds() = 0;
    virtual void sleepSeconds(double seconds) = 0;
    // Sleeps until wake is notified or seconds passed; true when woken.
    virtual bool sleepUntilWoken(double seconds, FrameWake& wake) = 0;
    static FrameClock& system();
};

class TUIOThreadWorker : public QObject
{
    Q_OBJECT
public:
    static constexpr double period = 1.0 / 60.0;
    // The least time from the end of one tick to the start of the next: after a late tick the schedule moves.
    static constexpr double minimumGap = period / 2;

    // How long nothing is due: 0 while a tick has something to send, else the seconds until the next
    // keep-alive (infinity when none ever is).
    using QuietFor = std::function<double()>;

    // wake (not owned; it must outlive the worker) ends an idle sleep. tick sends what is due (the session's
    // frames); quietFor says how long nothing is (none: the worker never idles). clock is not owned (nullptr:
    // the system clock).
    TUIOThreadWorker(FrameWake& wake, FrameClock* clock, std::function<void()> tick, QuietFor quietFor = {});

    // Thread-safe; the loop ends after the tick in progress, or at once when idle.
    void requestStop();

signals:
    void finished();

public slots:
    void process();

private:
    // Sleeps through the ticks that would send nothing; returns the time of the next tick.
    double idleUntilDue(double next);

    std::atomic<bool> stopFlag{false};
    FrameClock* clock;
    std::function<void()> tick;
    QuietFor quietFor;
    FrameWake& wake;
};

#endif
