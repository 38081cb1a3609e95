/*
 * Each request passes through two queues under one mutex: post fills waiting, run does the work on
 * its thread and moves done into finished, and deliver empties that on the owner's thread. Work
 * and dones run with the mutex released, so a slow one holds up neither post nor busy. Once stop
 * has set stopped, nothing clears it.
 */
#include "DriverRequests.h"

#include <QMetaObject>

DriverRequests::DriverRequests(QObject* parent) : QObject(parent) {}

DriverRequests::~DriverRequests()
{
    stop();
}

void DriverRequests::post(std::function<void()> work, std::function<void()> done)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped)
        return;
    if (!thread.joinable())
        thread = std::thread(&DriverRequests::run, this);
    waiting.push_back(Request{std::move(work), std::move(done)});
    wake.notify_one();
}

bool DriverRequests::busy()
{
    std::lock_guard<std::mutex> lock(mutex);
    return running || !waiting.empty() || !finished.empty();
}

void DriverRequests::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
        waiting.clear();
        wake.notify_one();
    }
    // Joined without the mutex, which run must take again after its work.
    if (thread.joinable())
        thread.join();
    std::lock_guard<std::mutex> lock(mutex);
    // Only after the join: the last running request may still have added its done.
    finished.clear();
}

void DriverRequests::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return stopped || !waiting.empty(); });
        if (stopped)
            return;
        Request request = std::move(waiting.front());
        waiting.pop_front();
        running = true;
        lock.unlock();
        request.work();
        lock.lock();
        // Cleared under the same lock that queues done, so busy sees no gap between them.
        running = false;
        if (request.done) {
            // One wake-up of the owner's loop carries every done that is waiting.
            const bool first = finished.empty();
            finished.push_back(std::move(request.done));
            // If others were queued, a deliver is still due or looping and takes this one too.
            if (first)
                QMetaObject::invokeMethod(this, "deliver", Qt::QueuedConnection);
        }
    }
}

void DriverRequests::deliver()
{
    for (;;) {
        std::function<void()> done;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (finished.empty())
                return;
            done = std::move(finished.front());
            finished.pop_front();
        }
        // Outside the lock: a done may ask for more.
        done();
    }
}
