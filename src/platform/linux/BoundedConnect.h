// Connections whose library call cannot be given a time limit (xcb_connect waits for the server's setup
// reply, wl_display_connect for a compositor that accepts late), made on a thread of their own.
#ifndef KORVO_PLATFORM_LINUX_BOUNDEDCONNECT_H
#define KORVO_PLATFORM_LINUX_BOUNDEDCONNECT_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

// connect() on a thread of its own, waited for up to timeout. Its result, or nullptr when it took longer:
// the thread is then left to end by itself and release() what it got late. While such an attempt still
// hangs, *hanging (static storage) is true and the next call gives nullptr at once instead of starting
// another.
template <class T>
T* connectWithin(std::function<T*()> connect, void (*release)(T*), std::chrono::milliseconds timeout,
                 std::atomic<bool>* hanging, bool* timedOut = nullptr)
{
    if (timedOut)
        *timedOut = false;
    if (hanging->load())
        return nullptr;
    struct Attempt
    {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        bool abandoned = false;
        T* result = nullptr;
    };
    const auto attempt = std::make_shared<Attempt>();
    std::thread([attempt, connect = std::move(connect), release, hanging] {
        T* result = connect();
        std::lock_guard<std::mutex> lock(attempt->mutex);
        if (attempt->abandoned) {
            if (result)
                release(result);
            hanging->store(false);
            return;
        }
        attempt->result = result;
        attempt->done = true;
        attempt->finished.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(attempt->mutex);
    if (!attempt->finished.wait_for(lock, timeout, [&] { return attempt->done; })) {
        attempt->abandoned = true;
        hanging->store(true);
        if (timedOut)
            *timedOut = true;
        return nullptr;
    }
    return attempt->result;
}

} // namespace platform

#endif
