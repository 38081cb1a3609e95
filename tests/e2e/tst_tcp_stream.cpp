// The real program and driver helper against a TCP client that reads as the reference TUIO 1.1 TcpReceiver
// does (one recv() must hold exactly one framed bundle) and applies the late-frame rule: every gesture must
// arrive whole.
#include "DesktopSession.h"
#include "OscTestSupport.h"
#include "ProgramRun.h"
#include "StandInDriver.h"
#include "TuioTestClient.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {

int freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QString coordinate(double value)
{
    return QString::number(static_cast<int>(value * 65535));
}

// Feeds every bundle taken until accept() holds or timeoutMs passed.
bool pumpUntil(osctest::OneReadTcpReceiver& receiver, tuiotest::Client& client,
               const std::function<bool(const tuiotest::Client&)>& accept, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!accept(client)) {
        if (deadline.hasExpired())
            return false;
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
        QTest::newRow("10 quick taps") << QStringLiteral("taps");
        QTest::newRow("finger held through the exit") << QStringLiteral("exit");
    }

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
            for (int step = 1; step <= 20; ++step) {
                QVERIFY(control({QStringLiteral("move"), QStringLiteral("1"), QStringLiteral("0"),
                                 coordinate(0.1 + step * 0.04), coordinate(0.5)}));
            }
            QVERIFY(control({QStringLiteral("up"), QStringLiteral("1"), QStringLiteral("0")}));
        } else if (gesture == QLatin1String("taps")) {
            fingers = 10;
            for (int tap = 0; tap < fingers; ++tap) {
                QVERIFY(control({QStringLiteral("down"), QStringLiteral("1"), QString::number(tap % 5),
                                 coordinate(0.05 + tap * 0.09), coordinate(0.3)}));
                QVERIFY(control({QStringLiteral("up"), QStringLiteral("1"), QString::number(tap % 5)}));
            }
        } else {
            QVERIFY(control({QStringLiteral("down"), QStringLiteral("1"), QStringLiteral("0"),
                             coordinate(0.4), coordinate(0.6)}));
            QVERIFY2(pumpUntil(
                         receiver, client,
                         [](const tuiotest::Client& c) { return c.count(tuiotest::Event::Added) == 1; },
                         10000),
                     client.describe().c_str());
            QCOMPARE(::kill(static_cast<pid_t>(program.process.processId()), SIGINT), 0);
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
            const QDeadlineTimer deadline(10000);
            while (!receiver.ended() && !deadline.hasExpired())
                QThread::msleep(10);
            QVERIFY(receiver.ended());
        }
    }
};

QTEST_GUILESS_MAIN(TcpStreamTest)
#include "tst_tcp_stream.moc"
