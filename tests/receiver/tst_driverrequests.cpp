// The request thread of the driver link: requests run off the asking thread, one at a time in order, and
// their answers come back on the asking thread in the same order.
#include "DriverRequests.h"

#include <QTest>
#include <QThread>

#include <mutex>
#include <vector>

class TestDriverRequests : public QObject
{
    Q_OBJECT

private slots:
    void runInOrderOffTheAskingThread()
    {
        DriverRequests requests;
        QVERIFY(!requests.busy());
        std::mutex seenMutex;
        std::vector<int> worked;
        bool workedOnAskingThread = false;
        QList<int> answered;
        bool answeredElsewhere = false;
        QThread* const asking = QThread::currentThread();
        for (int n = 0; n < 5; ++n) {
            const auto work = [&, n] {
                std::lock_guard<std::mutex> lock(seenMutex);
                worked.push_back(n);
                workedOnAskingThread = workedOnAskingThread || QThread::currentThread() == asking;
            };
            const auto done = [&, n] {
                answered << n;
                answeredElsewhere = answeredElsewhere || QThread::currentThread() != asking;
            };
            // Every other one without an answer: it still keeps its place in line.
            if (n % 2 == 0)
                requests.post(work, done);
            else
                requests.post(work);
        }
        QVERIFY(requests.busy()); // nothing is answered before the event loop runs
        QVERIFY(QTest::qWaitFor([&requests] { return !requests.busy(); }, 15000));
        {
            std::lock_guard<std::mutex> lock(seenMutex);
            QCOMPARE(worked, (std::vector<int>{0, 1, 2, 3, 4}));
            QVERIFY(!workedOnAskingThread);
        }
        QCOMPARE(answered, (QList<int>{0, 2, 4}));
        QVERIFY(!answeredElsewhere);

        // After stop nothing runs.
        requests.stop();
        requests.post([&] {
            std::lock_guard<std::mutex> lock(seenMutex);
            worked.push_back(5);
        });
        QVERIFY(!requests.busy());
        std::lock_guard<std::mutex> lock(seenMutex);
        QCOMPARE(worked.size(), std::size_t(5));
    }
};

QTEST_GUILESS_MAIN(TestDriverRequests)
#include "tst_driverrequests.moc"
