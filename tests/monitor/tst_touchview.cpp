// The live touch view of tuiomonitor --window, offscreen: a recorded stream of two senders (bundles built
// with oscpack) is fed in, and the grabbed image must show exactly the live cursors' dots where their last
// positions say, with trails behind moved cursors and the per-sender figures.
#include "TouchView.h"

#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <oscpack/ip/UdpSocket.h>
#include <oscpack/osc/OscOutboundPacketStream.h>

#include <csignal>

#include <cmath>
#include <vector>

namespace {

// Builds TUIO cursor bundles in memory, feeds them to a TouchView under a hand-driven clock and
// checks both its bookkeeping and the pixels it paints. The recorded datagrams carry their
// sender's name and are played in list order, 20 ms apart; the test then counts pixels of each
// sender's colour in a grab of the widget. A second test checks a reset by one sender. The last
// one starts the real program and talks to it over UDP, so it has to read the port from the
// program's output before it can send.
struct Set
{
    int id;
    float x, y;
};

// Packs the alive list, one set message per entry of sets and the frame number into a single
// bundle. The two lists are independent: an id may be alive without a set, as in cursorBundle(4,
// {2}, {}), which means it is still down and has not moved.
QByteArray cursorBundle(int fseq, const std::vector<int>& alive, const std::vector<Set>& sets)
{
    char buffer[4096];
    osc::OutboundPacketStream p(buffer, sizeof buffer);
    p << osc::BeginBundleImmediate;
    p << osc::BeginMessage("/tuio/2Dcur") << "alive";
    for (int id : alive)
        p << static_cast<osc::int32>(id);
    p << osc::EndMessage;
    // The three zeros are the velocity in x and y and the motion acceleration, which a 2Dcur set
    // message must carry after the position.
    for (const Set& s : sets)
        p << osc::BeginMessage("/tuio/2Dcur") << "set" << static_cast<osc::int32>(s.id) << s.x << s.y << 0.0f
          << 0.0f << 0.0f << osc::EndMessage;
    p << osc::BeginMessage("/tuio/2Dcur") << "fseq" << static_cast<osc::int32>(fseq) << osc::EndMessage;
    p << osc::EndBundle;
    // Copies the bytes out, since buffer ends with this call.
    return QByteArray(p.Data(), static_cast<int>(p.Size()));
}

struct Datagram
{
    QString sender;
    QByteArray bytes;
};

const QString first = QStringLiteral("127.0.0.1:50001");
const QString second = QStringLiteral("127.0.0.1:50002");

// Session 1 moves and leaves, 2 moves, 3 stays put; one bundle arrives late; a second sender has one cursor.
std::vector<Datagram> recording()
{
    // The first sender's frames arrive as 1, 2, 3, 4, 3, 5. Session 1 drops out of the alive list
    // in frame 4, so the second frame 3 would bring it back if it were applied.
    return {
        {first, cursorBundle(1, {1}, {{1, 0.2f, 0.3f}})},
        {first, cursorBundle(2, {1}, {{1, 0.3f, 0.3f}})},
        {second, cursorBundle(1, {7}, {{7, 0.25f, 0.75f}})},
        {first, cursorBundle(3, {1, 2}, {{1, 0.4f, 0.3f}, {2, 0.8f, 0.8f}})},
        {first, cursorBundle(4, {2}, {})},
        {first, cursorBundle(3, {1, 2}, {{1, 0.5f, 0.5f}})}, // late: a client drops it
        {first, cursorBundle(5, {2, 3}, {{2, 0.8f, 0.6f}, {3, 0.5f, 0.5f}})},
    };
}

// Pixels of exactly color inside rect, and how many of them lie within radius of one of centres.
int countColor(const QImage& image, const QColor& color, const QRect& rect)
{
    // The bounds are inclusive because QRect::right() is left() + width() - 1. Just exact matches
    // count, so a pixel blended with the background at a smoothed edge does not.
    int n = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            n += image.pixelColor(x, y).rgb() == color.rgb() ? 1 : 0;
    return n;
}

// The area searched is a square, not a circle: radius 3 gives 7 by 7 pixels around centre. It is
// clipped so that no pixel outside the image is read.
int countColorNear(const QImage& image, const QColor& color, const QPoint& centre, int radius)
{
    return countColor(image, color,
                      QRect(centre - QPoint(radius, radius), QSize(2 * radius + 1, 2 * radius + 1))
                          .intersected(image.rect()));
}

} // namespace

class TestTouchView : public QObject
{
    Q_OBJECT

private slots:
    void drawsTheLiveCursorsOfEachSender()
    {
        TouchView view;
        qint64 now = 10000;
        // The lambda refers to now itself, so adding to now is all it takes to move the view's
        // time on.
        view.setClock([&now] { return now; });
        view.resize(640, 480);
        for (const Datagram& d : recording()) {
            view.feed(d.bytes.constData(), static_cast<std::size_t>(d.bytes.size()), d.sender);
            now += 20;
        }

        QCOMPARE(view.senders().keys(), (QList<QString>{first, second}));
        const TouchView::SenderState& a = view.senders()[first];
        const TouchView::SenderState& b = view.senders()[second];
        QCOMPARE(a.trails.keys(), (QList<int>{2, 3}));
        QCOMPARE(b.trails.keys(), QList<int>{7});
        QCOMPARE(a.lastFseq, 5);
        QCOMPARE(b.lastFseq, 1);
        // Frame 3 arriving after frame 4 is the late one. It is left out of the rate as well: six
        // bundles from the first sender give 5 frames per second.
        QCOMPARE(a.late, 1);
        QCOMPARE(b.late, 0);
        QCOMPARE(view.framesPerSecond(first), 5);
        QCOMPARE(view.framesPerSecond(second), 1);
        // The pixel counts below tell the senders apart by colour alone.
        QVERIFY(a.color != b.color);

        const QImage image = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
        if (!qEnvironmentVariableIsEmpty("TOUCHVIEW_SCREENSHOT"))
            image.save(qEnvironmentVariable("TOUCHVIEW_SCREENSHOT"));
        const QRect area = view.touchArea();
        const int r = TouchView::dotRadius;
        const int fullDot = static_cast<int>(3.14159 * r * r);
        struct Dot
        {
            const TouchView::SenderState* sender;
            QPointF at;
        };
        const Dot dots[] = {{&a, {0.8, 0.6}}, {&a, {0.5, 0.5}}, {&b, {0.25, 0.75}}};
        for (const Dot& dot : dots) {
            // The extra pixel on each side leaves room for rounding the centre to whole pixels. 80
            // percent of the disc's area is enough, as edge pixels may be blended: a radius of 10
            // would give 314 pixels and need more than 251.
            const int near = countColorNear(image, dot.sender->color, view.toWidget(dot.at), r + 1);
            QVERIFY2(
                near > fullDot * 8 / 10,
                qPrintable(
                    QStringLiteral("dot at %1,%2: %3 pixels").arg(dot.at.x()).arg(dot.at.y()).arg(near)));
        }
        // No dot anywhere else: every pixel of a sender's colour in the touch area belongs to one of its
        // dots.
        const int aNear = countColorNear(image, a.color, view.toWidget({0.8, 0.6}), r + 1) +
                          countColorNear(image, a.color, view.toWidget({0.5, 0.5}), r + 1);
        // The sum holds as long as the two squares do not overlap, or pixels would be counted
        // twice. It also requires trails to be painted in something other than the sender's exact
        // colour.
        QCOMPARE(countColor(image, a.color, area), aNear);
        QCOMPARE(countColor(image, b.color, area),
                 countColorNear(image, b.color, view.toWidget({0.25, 0.75}), r + 1));
        // Session 2's trail runs from (0.8, 0.8) to its dot; the removed session 1 left nothing behind.
        const QColor blank = image.pixelColor(view.toWidget({0.05, 0.95}));
        // This point is halfway between session 2's two positions, clear of the dot itself.
        QVERIFY(image.pixelColor(view.toWidget({0.8, 0.7})) != blank);
        QCOMPARE(image.pixelColor(view.toWidget({0.4, 0.3})), blank);
        QCOMPARE(image.pixelColor(view.toWidget({0.3, 0.3})), blank);

        // No bundle arrives in between, so the rate has to be worked out from the clock when it is
        // asked for.
        now += 2000; // quiet for two seconds
        QCOMPARE(view.framesPerSecond(first), 0);
    }

    void resetClearsTheSendersCursors()
    {
        TouchView view;
        const QByteArray touch = cursorBundle(1, {4}, {{4, 0.5f, 0.5f}});
        view.feed(touch.constData(), static_cast<std::size_t>(touch.size()), first);
        QCOMPARE(view.senders()[first].trails.size(), 1);
        // Frame number -1 with nothing alive is a reset. It must not be dropped as late although
        // -1 is below the last frame number, 1.
        const QByteArray reset = cursorBundle(-1, {}, {});
        view.feed(reset.constData(), static_cast<std::size_t>(reset.size()), first);
        QCOMPARE(view.senders()[first].trails.size(), 0);
    }

    // The program itself: --window listens, takes in what arrives and ends orderly on SIGTERM.
    void windowModeRuns()
    {
        QProcess monitor;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        QTemporaryDir runtime;
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        monitor.setProcessEnvironment(env);
        // Port 0 lets the system pick a free port, so parallel runs do not collide.
        monitor.start(QStringLiteral(TUIOMONITOR_PATH),
                      {QStringLiteral("--window"), QStringLiteral("--loopback"), QStringLiteral("--port"),
                       QStringLiteral("0")});
        QByteArray out;
        const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
        QRegularExpressionMatch match;
        // The output may come in pieces and is therefore collected. An early exit of the program
        // also ends the wait, and the check after it then shows what was printed.
        QVERIFY(QTest::qWaitFor(
            [&] {
                out += monitor.readAllStandardOutput();
                match = listening.match(QString::fromUtf8(out));
                return match.hasMatch() || monitor.state() == QProcess::NotRunning;
            },
            20000));
        QVERIFY2(match.hasMatch(), out.constData());
        UdpTransmitSocket socket(IpEndpointName("127.0.0.1", match.captured(1).toInt()));
        const QByteArray touch = cursorBundle(1, {4}, {{4, 0.5f, 0.5f}});
        socket.Send(touch.constData(), static_cast<std::size_t>(touch.size()));
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         out += monitor.readAllStandardOutput();
                         return out.contains("heard from 127.0.0.1:");
                     },
                     20000),
                 out.constData());
        QCOMPARE(::kill(static_cast<pid_t>(monitor.processId()), SIGTERM), 0);
        QVERIFY(monitor.waitForFinished(20000));
        // A process that SIGTERM kills outright is reported as CrashExit, so this shows that the
        // program handled the signal.
        QCOMPARE(monitor.exitStatus(), QProcess::NormalExit);
        QCOMPARE(monitor.exitCode(), 0);
        QVERIFY(monitor.readAllStandardOutput().contains("stopped"));
        QCOMPARE(monitor.readAllStandardError(), QByteArray());
    }
};

QTEST_MAIN(TestTouchView)
#include "tst_touchview.moc"
