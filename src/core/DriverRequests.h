// Requests to the driver that may wait on its helper (up to the library's reply timeout, longer for a
// connection) run here on a thread of their own, one at a time in the order they were asked, so that the
// thread that asks never waits. What a request found is handed back to the thread that owns this object,
// through its event loop, in the same order.
#ifndef KORVO_DRIVERREQUESTS_H
#define KORVO_DRIVERREQUESTS_H

#include <QObject>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class DriverRequests : public QObject
{
    Q_OBJECT
public:
    explicit DriverRequests(QObject* parent = nullptr);
    // stop().
    ~DriverRequests() override;

    // Runs work on the request thread after every request asked before it, then done (may be empty) on the
    // owner's thread. Owner's thread only; does nothing once stopped.
    void post(std::function<void()> work, std::function<void()> done = {});
    // True while a request waits, runs, or its done has not run yet. Owner's thread only.
    bool busy();
    // Drops the requests that wait and every done not run yet, waits for the one that runs, and ends the
    // thread. Nothing is run after it returns. Owner's thread only.
    void stop();

private slots:
    void deliver();

private:
    struct Request
    {
        std::function<void()> work;
        std::function<void()> done;
    };
    void run();

    // A std::mutex rather than a QMutex: ThreadSanitizer sees the hand-over of each request's data.
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Request> waiting;
    std::deque<std::function<void()>> finished; // dones for the owner's thread, in order
    bool running = false;
    bool stopped = false;
    std::thread thread; // started with the first request
};

#endif
