// Sends every TUIO server's frame 60 times a second, on a thread of its own.
#ifndef KORVO_TUIOTHREADWORKER_H
#define KORVO_TUIOTHREADWORKER_H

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
    static FrameClock& system();
};

class TUIOThreadWorker : public QObject
{
    Q_OBJECT
public:
    static constexpr double period = 1.0 / 60.0;

    // clock is not owned (nullptr: the system clock); tick defaults to ZnSendTUIOFrames.
    explicit TUIOThreadWorker(FrameClock* clock = nullptr, std::function<void()> tick = {});

    // Set by the GUI thread; the loop ends after the tick in progress.
    std::atomic<bool> stopRequested{false};

signals:
    void finished();

public slots:
    void process();

private:
    FrameClock* clock;
    std::function<void()> tick;
};

#endif
