#include "DisplayLoss.h"

#include <QCoreApplication>
#include <QDebug>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace displayloss {
namespace {

// Messages come from every thread: what the handler reads is atomic, guarded by the mutex, or set before it
// is installed.
std::atomic<QtMessageHandler> previousHandler{nullptr};
std::thread::id guiThread;
std::atomic<bool> lossSeen{false};
std::atomic<bool> lossPosted{false};

std::function<void()> shutdownSteps; // GUI thread only
enum class Stage
{
    NotStarted,
    Running,
    Done
};
std::mutex stageMutex;
std::condition_variable stageChanged;
Stage stage = Stage::NotStarted;

bool isLossWarning(QtMsgType type, const QString& message)
{
    return type == QtWarningMsg &&
           (message.startsWith(QLatin1String("The Wayland connection broke")) ||
            message.startsWith(QLatin1String("The Wayland connection experienced a fatal error")) ||
            message.startsWith(QLatin1String("The X11 connection broke")));
}

[[noreturn]] void endProcess()
{
    std::fflush(nullptr);
    ::_exit(1);
}

void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (const QtMessageHandler previous = previousHandler.load())
        previous(type, context, message);
    if (!isLossWarning(type, message))
        return;
    if (!lossSeen.exchange(true))
        qDebug() << "The display connection broke... exiting...";
    if (std::this_thread::get_id() == guiThread) {
        // Further up this stack the GUI thread may be in the middle of the shutdown already: it never
        // touches the display, so that cannot be, and the process ends here either way.
        runShutdown();
        endProcess();
    }
    // Another of Qt's threads: the GUI thread's timers may be calling into the session right now, so the
    // shutdown is handed to it, and this thread is held, since Qt ends the process when the handler returns.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    if (!lossPosted.exchange(true)) {
        QMetaObject::invokeMethod(
            app,
            [] {
                runShutdown();
                endProcess();
            },
            Qt::QueuedConnection);
    }
    std::unique_lock<std::mutex> lock(stageMutex);
    stageChanged.wait(lock, [] { return stage == Stage::Done; });
    lock.unlock();
    endProcess();
}

} // namespace

void watch()
{
    guiThread = std::this_thread::get_id();
    // A new run in this process: the last one's steps referred to objects that are gone.
    shutdownSteps = nullptr;
    stage = Stage::NotStarted;
    lossSeen = false;
    lossPosted = false;
    const QtMessageHandler previous = qInstallMessageHandler(messageHandler);
    if (previous != messageHandler) // not from an earlier run in this process
        previousHandler = previous;
}

void setShutdown(std::function<void()> shutdown)
{
    shutdownSteps = std::move(shutdown);
}

void runShutdown()
{
    {
        const std::lock_guard<std::mutex> lock(stageMutex);
        if (stage != Stage::NotStarted)
            return;
        stage = Stage::Running;
    }
    if (shutdownSteps)
        shutdownSteps();
    {
        const std::lock_guard<std::mutex> lock(stageMutex);
        stage = Stage::Done;
    }
    stageChanged.notify_all();
}

} // namespace displayloss
