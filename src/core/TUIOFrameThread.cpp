#include "TUIOFrameThread.h"

#include <QThread>

#include <climits>
#include <utility>

TUIOFrameThread::TUIOFrameThread(FrameWake& wake, std::function<void()> tick,
                                 TUIOThreadWorker::QuietFor quietFor)
    : wake(wake), tick(std::move(tick)), quietFor(std::move(quietFor))
{
}

TUIOFrameThread::~TUIOFrameThread()
{
    requestStop();
    if (thread != nullptr) {
        thread->wait(ULONG_MAX);
        delete thread;
    }
}

void TUIOFrameThread::start()
{
    thread = new QThread();
    worker = new TUIOThreadWorker(wake, nullptr, tick, quietFor);
    worker->moveToThread(thread);
    // By name, so the connections live wholly inside QtCore. quit is direct: QThread::quit is thread-safe,
    // and the GUI thread's loop may have ended when the worker stops at shutdown, where a queued quit would
    // never arrive.
    QObject::connect(thread, SIGNAL(started()), worker, SLOT(process()));
    QObject::connect(worker, SIGNAL(finished()), thread, SLOT(quit()), Qt::DirectConnection);
    QObject::connect(worker, SIGNAL(finished()), worker, SLOT(deleteLater()));
    thread->start(QThread::InheritPriority);
}

void TUIOFrameThread::requestStop()
{
    // The worker deletes itself once it has seen the flag, so it is touched only the first time.
    if (worker != nullptr) {
        std::exchange(worker, nullptr)->requestStop();
    }
}

bool TUIOFrameThread::wait(unsigned long msecs)
{
    return thread == nullptr || thread->wait(msecs);
}
