#include "TUIOThreadWorker.h"

#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <vector>

namespace {

// Time moves only when the worker sleeps or a tick spends it.
class SteppedClock : public FrameClock
{
public:
    double now = 100.0;
    std::vector<double> sleeps;
    double nowSeconds() override { return now; }
    void sleepSeconds(double seconds) override
    {
        sleeps.push_back(seconds);
        now += seconds;
    }
};

} // namespace

class TestTUIOThreadWorker : public QObject
{
    Q_OBJECT
private slots:
    void sleepsUntilAbsoluteDeadlines();
    void catchesUpAfterALateTick();
    void stopBeforeStartRunsNoTick();
    void stopsOnItsThreadAndEmitsFinishedOnce();
};

void TestTUIOThreadWorker::sleepsUntilAbsoluteDeadlines()
{
    SteppedClock clock;
    TUIOThreadWorker* workerPtr = nullptr;
    int ticks = 0;
    TUIOThreadWorker worker(&clock, [&] {
        clock.now += 0.004; // each tick costs 4 ms
        if (++ticks == 600) {
            workerPtr->stopRequested = true;
        }
    });
    workerPtr = &worker;
    worker.process();

    QCOMPARE(ticks, 600);
    QCOMPARE(int(clock.sleeps.size()), 600);
    for (double sleep : clock.sleeps) {
        QVERIFY(qAbs(sleep - (TUIOThreadWorker::period - 0.004)) < 1e-9);
    }
    // 600 ticks take exactly ten seconds: the deadlines do not drift with the tick cost.
    QVERIFY(qAbs(clock.now - 110.0) < 1e-6);
}

void TestTUIOThreadWorker::catchesUpAfterALateTick()
{
    SteppedClock clock;
    TUIOThreadWorker* workerPtr = nullptr;
    int ticks = 0;
    TUIOThreadWorker worker(&clock, [&] {
        ++ticks;
        if (ticks == 10) {
            clock.now += 0.09; // a stall of 5.4 periods
        }
        if (ticks == 60) {
            workerPtr->stopRequested = true;
        }
    });
    workerPtr = &worker;
    worker.process();

    // Ticks 10 to 14 overran their deadlines and ran back to back; every other tick slept.
    QCOMPARE(int(clock.sleeps.size()), 60 - 5);
    QVERIFY(qAbs(clock.now - (100.0 + 60 * TUIOThreadWorker::period)) < 1e-6);
}

void TestTUIOThreadWorker::stopBeforeStartRunsNoTick()
{
    SteppedClock clock;
    int ticks = 0;
    TUIOThreadWorker worker(&clock, [&] { ++ticks; });
    QSignalSpy finished(&worker, &TUIOThreadWorker::finished);
    worker.stopRequested = true;
    worker.process();
    QCOMPARE(ticks, 0);
    QCOMPARE(finished.count(), 1);
}

void TestTUIOThreadWorker::stopsOnItsThreadAndEmitsFinishedOnce()
{
    std::atomic<int> ticks{0};
    std::atomic<int> finishedCount{0}; // counted on the worker's thread: QSignalSpy is not thread-safe
    auto* thread = new QThread;
    auto* worker = new TUIOThreadWorker(nullptr, [&ticks] { ++ticks; });
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &TUIOThreadWorker::process);
    connect(worker, &TUIOThreadWorker::finished, thread, &QThread::quit);
    connect(worker, &TUIOThreadWorker::finished, worker, &QObject::deleteLater);
    connect(
        worker, &TUIOThreadWorker::finished, worker, [&finishedCount] { ++finishedCount; },
        Qt::DirectConnection);
    thread->start();

    QTRY_VERIFY_WITH_TIMEOUT(ticks.load() >= 3, 5000);
    worker->stopRequested = true;
    QTRY_VERIFY_WITH_TIMEOUT(thread->isFinished(), 5000);
    QCOMPARE(finishedCount.load(), 1);
    const int ticksAtStop = ticks.load();
    QTest::qWait(100);
    QCOMPARE(ticks.load(), ticksAtStop);
    delete thread;
}

QTEST_GUILESS_MAIN(TestTUIOThreadWorker)
#include "tst_tuiothreadworker.moc"
