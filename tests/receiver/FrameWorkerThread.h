// The frame worker on a thread of its own, wired as the main widget wires it, for tests of the running core.
#ifndef KORVO_TESTS_FRAME_WORKER_THREAD_H
#define KORVO_TESTS_FRAME_WORKER_THREAD_H

#include "DriverSession.h"
#include "TUIOThreadWorker.h"
#include "ZnReceiver.h"

#include <QThread>
#include <QtTest>

#include <utility>

class FrameWorkerThread
{
public:
    // wake: the one handed to the session the worker sends for (not owned).
    explicit FrameWorkerThread(FrameWake& wake) : wake(wake) {}
    ~FrameWorkerThread() { stop(); }

    // Sends session's frames, as korvoMain's worker does; session outlives the worker.
    void start(DriverSession& session)
    {
        thread = new QThread;
        worker = new TUIOThreadWorker(
            wake, nullptr, [&session] { ZnSendTUIOFrames(session); },
            [&session] { return session.tuioQuietMs() / 1000.0; });
        worker->moveToThread(thread);
        // By name: the connections then live wholly inside QtCore, whose cross-thread hand-overs
        // ThreadSanitizer cannot see (a functor connection is freed from code of this binary instead).
        QObject::connect(thread, SIGNAL(started()), worker, SLOT(process()));
        QObject::connect(worker, SIGNAL(finished()), thread, SLOT(quit()));
        QObject::connect(worker, SIGNAL(finished()), worker, SLOT(deleteLater()));
        thread->start();
    }

    // Asks the worker to stop and waits (bounded) for its thread; true when it finished or none ran.
    bool stop()
    {
        if (thread == nullptr) {
            return true;
        }
        worker->requestStop();
        // finished() reaches the thread's quit() through this thread's event loop, as in the program.
        QThread* running = std::exchange(thread, nullptr);
        worker = nullptr;
        const bool finished = QTest::qWaitFor([running] { return running->isFinished(); }, 5000);
        if (finished) {
            delete running;
        }
        return finished;
    }

private:
    FrameWake& wake;
    QThread* thread = nullptr;
    TUIOThreadWorker* worker = nullptr;
};

#endif
