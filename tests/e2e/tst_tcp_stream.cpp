// The real program and driver helper against a TCP client that reads as the reference TUIO 1.1 TcpReceiver
// does (one recv() must hold exactly one framed bundle) and applies the late-frame rule: every gesture must
// arrive whole, on a loaded machine too.
#include "DesktopSession.h"
#include "OscTestSupport.h"
#include "ProgramRun.h"
#include "StandInDriver.h"
#include "TuioTestClient.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

namespace {

int freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QString coordinate(double value)
{
    // Scales 0..1 to 0..65535 and cuts off the fraction: 0.5 gives 32767.5 and so "32767", 1.0
    // gives "65535".
    return QString::number(static_cast<int>(value * 65535));
}

// Feeds every bundle taken until accept() holds or timeoutMs passed.
bool pumpUntil(osctest::OneReadTcpReceiver& receiver, tuiotest::Client& client,
               const std::function<bool(const tuiotest::Client&)>& accept, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // The condition is tested before the deadline, so one that already holds succeeds whatever the
    // timeout. A read that brings nothing, or bytes that don't decode, is skipped and the wait
    // goes on.
    while (!accept(client)) {
        if (deadline.hasExpired())
            return false;
        // The short wait brings the loop back to the deadline even when nothing arrives.
        if (const std::optional<osctest::Bytes> bytes = receiver.receive(50)) {
            if (const std::optional<osctest::OscBundle> bundle = osctest::decodeBundle(*bytes))
                client.feed(*bundle);
        }
    }
    return true;
}

} // namespace

class TcpStreamTest : public QObject
{
    Q_OBJECT

private slots:
    void everyGestureArrivesWhole_data()
    {
        QTest::addColumn<QString>("gesture");
        QTest::newRow("drag") << QStringLiteral("drag");
        // No "up" is ever sent in this row: the finger's removal has to come from the program as
        // it shuts down.
        QTest::newRow("finger held through the exit") << QStringLiteral("exit");
    }

    // Two busy loops compete for the processors with the program's threads: a frame worker that runs late
    // must still send one frame per write, so that 10 rounds of 10 quick taps, each at a client of its own,
    // all arrive whole.
    void tenQuickTapsUnderLoadArriveWhole()
    {
        StandInDriver driver;
        QVERIFY(driver.start());
        QTemporaryDir runtime;
        ProgramRun program;
        program.start(headlessEnvironment(driver.environment(), runtime.path()),
                      {QStringLiteral("-p"), QString::number(freePort()), QStringLiteral("--tcp-port"),
                       QString::number(freePort())});
        // The port to connect to is captured from the log line, not remembered from the arguments.
        const QRegularExpressionMatch listening =
            program.match(QStringLiteral("Listening for TUIO TCP clients on \\S+ port (\\d+)"), 20000);
        QVERIFY2(listening.hasMatch(), qPrintable(program.text()));
        QVERIFY2(program.waitForLog(QStringLiteral("Running\\.\\.\\."), 20000), qPrintable(program.text()));

        std::atomic<bool> loaded{true};
        std::vector<std::thread> busy;
        for (int i = 0; i < 2; ++i) {
            busy.emplace_back([&loaded] {
                while (loaded.load(std::memory_order_relaxed)) {
                }
            });
        }
        // QVERIFY returns from the function when it fails, and destroying a thread that is still
        // joinable ends the process. The guard stands after the vector, so on every way out it
        // stops and joins the threads before the vector goes.
        const auto unload = qScopeGuard([&] {
            loaded.store(false);
            for (std::thread& thread : busy)
                thread.join();
        });
        const auto control = [&driver](const QStringList& words) { return driver.control(words); };
        constexpr int rounds = 10;
        constexpr int taps = 10;
        // Rounds that fail are collected, so the final message shows how many of the 10 broke and
        // the events of each.
        QStringList failures;
        for (int round = 0; round < rounds; ++round) {
            osctest::OneReadTcpReceiver receiver(static_cast<std::uint16_t>(listening.captured(1).toInt()));
            QVERIFY(receiver.isConnected());
            // The whole state (no cursor) that a client that joins starts from.
            QVERIFY2(receiver.receive(10000), qPrintable(program.text()));
            // The first bundle is only waited for, not fed, so the counts start at zero.
            tuiotest::Client client;
            for (int tap = 0; tap < taps; ++tap) {
                // The numbers 0 to 4 are used in turn: tap 5 takes number 0 again, which went up
                // at the end of tap 0. The first coordinate moves from 0.05 to 0.86 over the ten
                // taps.
                QVERIFY(control({QStringLiteral("down"), QStringLiteral("1"), QString::number(tap % 5),
                                 coordinate(0.05 + tap * 0.09), coordinate(0.3)}));
                QVERIFY(control({QStringLiteral("up"), QStringLiteral("1"), QString::number(tap % 5)}));
            }
            const bool whole = pumpUntil(
                receiver, client,
                [](const tuiotest::Client& c) {
                    // With >= a surplus event ends the wait too. An eleventh Added then fails the
                    // exact comparison below instead of running into the timeout.
                    return c.count(tuiotest::Event::Added) >= taps &&
                           c.count(tuiotest::Event::Removed) >= taps;
                },
                10000);
            if (!whole || client.count(tuiotest::Event::Added) != taps ||
                client.count(tuiotest::Event::Removed) != taps || !client.cursors().empty())
                failures << QStringLiteral("round %1: %2 reads dropped; events:\n%3")
                                .arg(round + 1)
                                .arg(receiver.droppedReads())
                                .arg(QString::fromStdString(client.describe()));
        }
        QVERIFY2(failures.isEmpty(), qPrintable(QStringLiteral("%1 of %2 rounds not whole:\n%3")
                                                    .arg(failures.size())
                                                    .arg(rounds)
                                                    .arg(failures.join(QLatin1Char('\n')))));
    }

    // Runs once per data row, each time with a driver and program of its own. The rows differ only
    // in how the finger leaves, by an "up" or by the program's exit; both must end with one Added,
    // one Removed and no cursor left.
    void everyGestureArrivesWhole()
    {
        QFETCH(QString, gesture);
        StandInDriver driver;
        QVERIFY(driver.start());
        QTemporaryDir runtime;
        ProgramRun program;
        program.start(headlessEnvironment(driver.environment(), runtime.path()),
                      {QStringLiteral("-p"), QString::number(freePort()), QStringLiteral("--tcp-port"),
                       QString::number(freePort())});
        const QRegularExpressionMatch listening =
            program.match(QStringLiteral("Listening for TUIO TCP clients on \\S+ port (\\d+)"), 20000);
        QVERIFY2(listening.hasMatch(), qPrintable(program.text()));
        QVERIFY2(program.waitForLog(QStringLiteral("Running\\.\\.\\."), 20000), qPrintable(program.text()));

        osctest::OneReadTcpReceiver receiver(static_cast<std::uint16_t>(listening.captured(1).toInt()));
        QVERIFY(receiver.isConnected());
        tuiotest::Client client;
        // The whole state (no cursor) that a client that joins starts from.
        QVERIFY2(receiver.receive(10000), qPrintable(program.text()));

        const auto control = [&driver](const QStringList& words) { return driver.control(words); };
        int fingers = 1;
        if (gesture == QLatin1String("drag")) {
            QVERIFY(control({QStringLiteral("down"), QStringLiteral("1"), QStringLiteral("0"),
                             coordinate(0.1), coordinate(0.5)}));
            // Twenty moves of 0.04 take the finger from 0.1 to 0.9.
            for (int step = 1; step <= 20; ++step) {
                QVERIFY(control({QStringLiteral("move"), QStringLiteral("1"), QStringLiteral("0"),
                                 coordinate(0.1 + step * 0.04), coordinate(0.5)}));
            }
            QVERIFY(control({QStringLiteral("up"), QStringLiteral("1"), QStringLiteral("0")}));
        } else {
            QVERIFY(control({QStringLiteral("down"), QStringLiteral("1"), QStringLiteral("0"),
                             coordinate(0.4), coordinate(0.6)}));
            // The client must have seen the finger before the signal is sent; otherwise the
            // program could exit without ever having reported it, and there would be no removal to
            // wait for.
            QVERIFY2(pumpUntil(
                         receiver, client,
                         [](const tuiotest::Client& c) { return c.count(tuiotest::Event::Added) == 1; },
                         10000),
                     client.describe().c_str());
            // SIGINT can be handled, so the program gets the chance to lift the finger and send
            // that before it ends.
            QCOMPARE(::kill(static_cast<pid_t>(program.process.processId()), SIGINT), 0);
            // Once the process is gone it can send nothing more. What it wrote before is still
            // delivered by TCP, so the removal is read after the exit.
            QVERIFY(program.process.waitForFinished(20000));
        }
        const bool whole = pumpUntil(
            receiver, client,
            [fingers](const tuiotest::Client& c) {
                return c.count(tuiotest::Event::Added) >= fingers &&
                       c.count(tuiotest::Event::Removed) >= fingers;
            },
            10000);
        QVERIFY2(whole, qPrintable(QStringLiteral("%1 reads dropped; events:\n%2\nprogram:\n%3")
                                       .arg(receiver.droppedReads())
                                       .arg(QString::fromStdString(client.describe()))
                                       .arg(program.text())));
        QCOMPARE(client.count(tuiotest::Event::Added), fingers);
        QCOMPARE(client.count(tuiotest::Event::Removed), fingers);
        QVERIFY(client.cursors().empty());
        if (gesture == QLatin1String("exit")) {
            // After the exit the client must also see the connection end, not just the last
            // bundle; this is polled for up to 10 seconds.
            const QDeadlineTimer deadline(10000);
            while (!receiver.ended() && !deadline.hasExpired())
                QThread::msleep(10);
            QVERIFY(receiver.ended());
        }
    }
};

QTEST_GUILESS_MAIN(TcpStreamTest)
#include "tst_tcp_stream.moc"
