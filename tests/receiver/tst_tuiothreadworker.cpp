#include "TUIOThreadWorker.h"

#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>
#include <vector>

namespace {

// Time moves only when the worker sleeps or a tick spends it. An idle sleep ends early at the first of
// wakeTimes that falls within it, as the driver's event would end it.
class SteppedClock : public FrameClock
{
public:
    double now = 100.0;
    std::vector<double> sleeps;
    std::vector<double> wakeTimes; // ascending
    int idleSleeps = 0;
    double nowSeconds() override { return now; }
    void sleepSeconds(double seconds) override
    {
        sleeps.push_back(seconds);
        now += seconds;
    }
    bool sleepUntilWoken(double seconds, FrameWake&) override
    {
        ++idleSleeps;
        const auto wake = std::upper_bound(wakeTimes.begin(), wakeTimes.end(), now);
        if (wake != wakeTimes.end() && *wake < now + seconds) {
            now = *wake;
            return true;
        }
        now += seconds;
        return false;
    }
};

// One server as the worker sees it: events change it when their time has come, a tick sends a frame when
// something changed or a keep-alive is due (more than a second after the last bundle, as the server does).
struct ServerModel
{
    enum Kind
    {
        Down,
        Move,
        Up
    };
    SteppedClock& clock;
    std::vector<std::pair<double, Kind>> events; // ascending
    std::size_t applied = 0;
    bool down = false;
    bool changed = false;
    double lastSent;
    std::vector<double> sent;
    int ticks = 0;

    explicit ServerModel(SteppedClock& clock) : clock(clock), lastSent(clock.now) {}

    void apply()
    {
        for (; applied < events.size() && events[applied].first <= clock.now; ++applied) {
            down = events[applied].second != Up;
            changed = true;
        }
    }
    void tick()
    {
        ++ticks;
        apply();
        if (changed || clock.now - lastSent > 1.0) {
            sent.push_back(clock.now);
            lastSent = clock.now;
            changed = false;
        }
    }
    double quietSeconds()
    {
        apply();
        return down || changed ? 0.0 : std::max(0.0, lastSent + 1.0 - clock.now);
    }
};

// A gesture at 102.305 s (down, 20 moves, up), then nothing; the worker runs until 110 s.
struct IdleRun
{
    SteppedClock clock;
    ServerModel server{clock};
    FrameWake wake;

    explicit IdleRun(bool idles)
    {
        server.events.emplace_back(102.305, ServerModel::Down);
        for (int i = 1; i <= 20; ++i)
            server.events.emplace_back(102.305 + i * 0.01, ServerModel::Move);
        server.events.emplace_back(102.52, ServerModel::Up);
        for (const auto& event : server.events)
            clock.wakeTimes.push_back(event.first);
        TUIOThreadWorker* workerPtr = nullptr;
        TUIOThreadWorker worker(
            wake, &clock,
            [&] {
                server.tick();
                if (clock.now >= 110.0)
                    workerPtr->requestStop();
            },
            [&] { return idles ? server.quietSeconds() : 0.0; });
        workerPtr = &worker;
        worker.process();
    }
};

} // namespace

class TestTUIOThreadWorker : public QObject
{
    Q_OBJECT
private slots:
    void sleepsUntilAbsoluteDeadlines();
    void aLateTickIsFollowedByOneFrameNotACatchUp_data();
    void aLateTickIsFollowedByOneFrameNotACatchUp();
    void stopBeforeStartRunsNoTick();
    void stopsOnItsThreadAndEmitsFinishedOnce();
    void idleSkipsOnlyTheTicksThatSendNothing();
    void idleWorkerWakesForAnEventAndForAStop();

private:
    FrameWake wake;
};

void TestTUIOThreadWorker::sleepsUntilAbsoluteDeadlines()
{
    SteppedClock clock;
    TUIOThreadWorker* workerPtr = nullptr;
    int ticks = 0;
    TUIOThreadWorker worker(wake, &clock, [&] {
        clock.now += 0.004; // each tick costs 4 ms
        if (++ticks == 600) {
            workerPtr->requestStop();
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

void TestTUIOThreadWorker::aLateTickIsFollowedByOneFrameNotACatchUp_data()
{
    QTest::addColumn<double>("stall");
    QTest::addColumn<QVector<double>>("expectedAfter"); // tick times after the stalled one, in periods
    const double p = TUIOThreadWorker::period;
    // Tick 10 starts at 9 periods and ends stall later; the next tick comes half a period after its end
    // at the earliest, and the schedule goes on from there.
    QTest::newRow("stall of 5.4 periods") << 5.4 * p << QVector<double>{14.9, 15.9, 16.9, 17.9};
    QTest::newRow("stall of 0.8 periods") << 0.8 * p << QVector<double>{10.3, 11.3, 12.3, 13.3};
    // Ending half a period before its successor's time or earlier, it leaves the schedule as it is.
    QTest::newRow("stall of 0.3 periods") << 0.3 * p << QVector<double>{10, 11, 12, 13};
}

void TestTUIOThreadWorker::aLateTickIsFollowedByOneFrameNotACatchUp()
{
    QFETCH(double, stall);
    QFETCH(QVector<double>, expectedAfter);
    SteppedClock clock;
    TUIOThreadWorker* workerPtr = nullptr;
    std::vector<double> starts;
    std::vector<double> ends;
    TUIOThreadWorker worker(wake, &clock, [&] {
        starts.push_back(clock.now);
        if (starts.size() == 10) {
            clock.now += stall;
        }
        if (starts.size() == 30) {
            workerPtr->requestStop();
        }
        ends.push_back(clock.now);
    });
    workerPtr = &worker;
    worker.process();

    QCOMPARE(int(starts.size()), 30);
    const double p = TUIOThreadWorker::period;
    for (int i = 0; i < expectedAfter.size(); ++i) {
        const double at = (starts[10 + static_cast<std::size_t>(i)] - 100.0) / p;
        QVERIFY2(qAbs(at - expectedAfter[i]) < 1e-6,
                 qPrintable(QStringLiteral("tick %1 at %2 periods, expected %3")
                                .arg(11 + i)
                                .arg(at)
                                .arg(expectedAfter[i])));
    }
    for (std::size_t i = 1; i < starts.size(); ++i) {
        QVERIFY2(starts[i] - ends[i - 1] >= TUIOThreadWorker::minimumGap - 1e-9,
                 qPrintable(QStringLiteral("ticks %1 and %2 only %3 s apart")
                                .arg(i)
                                .arg(i + 1)
                                .arg(starts[i] - ends[i - 1])));
    }
}

void TestTUIOThreadWorker::stopBeforeStartRunsNoTick()
{
    SteppedClock clock;
    int ticks = 0;
    TUIOThreadWorker worker(wake, &clock, [&] { ++ticks; });
    QSignalSpy finished(&worker, &TUIOThreadWorker::finished);
    worker.requestStop();
    worker.process();
    QCOMPARE(ticks, 0);
    QCOMPARE(finished.count(), 1);
}

void TestTUIOThreadWorker::stopsOnItsThreadAndEmitsFinishedOnce()
{
    std::atomic<int> ticks{0};
    std::atomic<int> finishedCount{0}; // counted on the worker's thread: QSignalSpy is not thread-safe
    std::atomic<int> ticksAtFinish{-1};
    auto* thread = new QThread;
    auto* worker = new TUIOThreadWorker(wake, nullptr, [&ticks] { ++ticks; });
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &TUIOThreadWorker::process);
    connect(worker, &TUIOThreadWorker::finished, thread, &QThread::quit, Qt::DirectConnection);
    connect(worker, &TUIOThreadWorker::finished, worker, &QObject::deleteLater);
    connect(
        worker, &TUIOThreadWorker::finished, worker,
        [&finishedCount, &ticks, &ticksAtFinish] {
            ++finishedCount;
            ticksAtFinish = ticks.load();
        },
        Qt::DirectConnection);
    thread->start();

    QTRY_VERIFY_WITH_TIMEOUT(ticks.load() >= 3, 5000);
    worker->requestStop();
    QTRY_VERIFY_WITH_TIMEOUT(thread->isFinished(), 5000);
    QCOMPARE(finishedCount.load(), 1);
    // Finished is the worker's last word: no tick comes after it, up to the thread's end.
    QCOMPARE(ticks.load(), ticksAtFinish.load());
    delete thread;
}

// With nothing live the worker sleeps until the keep-alive is due, and an event wakes it: the frames go out
// at the very ticks a worker that never idles would send them.
void TestTUIOThreadWorker::idleSkipsOnlyTheTicksThatSendNothing()
{
    const IdleRun ticking(false);
    const IdleRun idle(true);

    QVERIFY(ticking.server.sent.size() > 10);
    QCOMPARE(idle.server.sent.size(), ticking.server.sent.size());
    for (std::size_t i = 0; i < idle.server.sent.size(); ++i)
        QVERIFY2(qAbs(idle.server.sent[i] - ticking.server.sent[i]) < 1e-6,
                 qPrintable(QStringLiteral("frame %1: %2 against %3")
                                .arg(i)
                                .arg(idle.server.sent[i], 0, 'f', 6)
                                .arg(ticking.server.sent[i], 0, 'f', 6)));
    // The first frame of the gesture goes out at the first tick after the event woke the worker.
    const auto first =
        std::find_if(idle.server.sent.begin(), idle.server.sent.end(), [](double t) { return t >= 102.305; });
    QVERIFY(first != idle.server.sent.end());
    QVERIFY(*first - 102.305 < TUIOThreadWorker::period);

    // Ten seconds at 60 Hz are 600 ticks; idle, the ticks are those that sent, those of the gesture (a
    // finger down keeps the worker ticking) and at most one more per keep-alive (a deadline on a tick).
    qInfo("ticks: %d always, %d idling; frames %d", ticking.server.ticks, idle.server.ticks,
          int(idle.server.sent.size()));
    QVERIFY(ticking.server.ticks >= 600);
    const int gestureTicks = int(0.22 / TUIOThreadWorker::period) + 2;
    QVERIFY2(idle.server.ticks <= int(idle.server.sent.size()) * 2 + gestureTicks,
             qPrintable(QString::number(idle.server.ticks)));
    QVERIFY(idle.clock.idleSleeps >= 8);
    QCOMPARE(ticking.clock.idleSleeps, 0);
}

// The real wait: an idle worker with no keep-alive ahead sleeps until notified, like the driver's callback
// does, and a stop ends it.
void TestTUIOThreadWorker::idleWorkerWakesForAnEventAndForAStop()
{
    std::atomic<int> ticks{0};
    std::atomic<bool> pending{false};
    auto* thread = new QThread;
    auto* worker = new TUIOThreadWorker(
        wake, nullptr,
        [&] {
            pending = false;
            ++ticks;
        },
        [&] { return pending ? 0.0 : std::numeric_limits<double>::infinity(); });
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &TUIOThreadWorker::process);
    connect(worker, &TUIOThreadWorker::finished, thread, &QThread::quit, Qt::DirectConnection);
    connect(worker, &TUIOThreadWorker::finished, worker, &QObject::deleteLater);
    thread->start();

    QTRY_COMPARE_WITH_TIMEOUT(ticks.load(), 1, 5000);
    for (int event = 2; event <= 4; ++event) {
        pending = true;
        wake.notify();
        QTRY_COMPARE_WITH_TIMEOUT(ticks.load(), event, 5000);
    }
    worker->requestStop();
    QTRY_VERIFY_WITH_TIMEOUT(thread->isFinished(), 5000);
    delete thread;
}

QTEST_GUILESS_MAIN(TestTUIOThreadWorker)
#include "tst_tuiothreadworker.moc"
