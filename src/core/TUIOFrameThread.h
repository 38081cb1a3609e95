// The frame worker on a thread of its own, for the program's life: korvoMain owns it.
#ifndef KORVO_TUIOFRAMETHREAD_H
#define KORVO_TUIOFRAMETHREAD_H

#include "TUIOThreadWorker.h"

#include <functional>

class QThread;

class TUIOFrameThread
{
public:
    // As TUIOThreadWorker takes them; wake must outlive this object.
    TUIOFrameThread(FrameWake& wake, std::function<void()> tick, TUIOThreadWorker::QuietFor quietFor);
    // Stops the worker and waits for its thread.
    ~TUIOFrameThread();
    TUIOFrameThread(const TUIOFrameThread&) = delete;
    TUIOFrameThread& operator=(const TUIOFrameThread&) = delete;

    // Starts the thread. Called once.
    void start();
    // Flags the worker to stop; returns at once. The thread ends after the tick in progress.
    void requestStop();
    // Waits up to msecs for the thread to end (after requestStop); true when it has ended or never ran.
    bool wait(unsigned long msecs);

private:
    FrameWake& wake;
    std::function<void()> tick;
    TUIOThreadWorker::QuietFor quietFor;
    QThread* thread = nullptr;
    TUIOThreadWorker* worker = nullptr; // deletes itself once finished
};

#endif
