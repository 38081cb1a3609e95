// Settings changed while a finger is held, as TUIO clients judge them: TUIO 1.1 and 2.0 clients over UDP, a
// TCP client that takes only reads holding exactly one bundle, and a WebSocket client, each behind a relay of
// the test's own that drops the first bundle ending a cursor the client holds. The real helper, library and
// core, with the frame worker running.
#include "DriverSessionProbe.h"
#include "FrameWorkerThread.h"
#include "OscTestSupport.h"
#include "ReceiverTestEnvironment.h" // makeEvent, feed
#include "TUIONumbering.h"
#include "Tuio2TestClient.h"
#include "TuioTestClient.h"
#include "ZnReceiver.h"
#include "driver_test_support.h"
#include "prefs.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QNetworkDatagram>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>
#include <QWebSocket>
#include <QtTest>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// Listening without a port lets the system pick an unused one. The probe closes on return, so the
// number can be taken by the stream it is meant for. Nothing reserves it meanwhile: two calls may
// give the same port, which init checks for. Zero means that listening failed.
int freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost) ? probe.serverPort() : 0;
}

// What one client sees: a TUIO 1.1 and a TUIO 2.0 client read the same bundles, each taking only its own
// protocol. While armed, the relay in front of them drops the first bundle that would end a cursor either
// holds.
class Listener
{
public:
    explicit Listener(std::string name) : name(std::move(name)) {}

    // Passes a bundle to both clients unless it is the first, since arming, that would end a held
    // cursor. That one is lost whole and the relay disarms itself, so the client can learn of the
    // end only from a later bundle that repeats it.
    void take(const osctest::OscBundle& bundle)
    {
        if (armed && endsHeldCursor(bundle)) {
            armed = false;
            ++relayDrops;
            return;
        }
        v11.feed(bundle);
        v20.feed(bundle);
    }
    int live(bool tuio2) const { return int(tuio2 ? v20.live().size() : v11.cursors().size()); }
    int removed(bool tuio2) const { return tuio2 ? v20.removes : v11.count(tuiotest::Event::Removed); }
    std::string describe() const
    {
        return name + ": 1.1 live " + std::to_string(live(false)) + ", 2.0 live " +
               std::to_string(live(true)) + ", relay drops " + std::to_string(relayDrops) + "\n" +
               v11.describe();
    }

    const std::string name;
    bool armed = false;
    int relayDrops = 0;

private:
    // A cursor ends by being left out of an alive list, so the held ids are looked up in the
    // bundle's list. With cursor 7 held, a list of 8 alone or an empty list counts as an end, and
    // one of 7 and 8 does not. A bundle without an alive list ends nothing, nor does one that
    // arrives while nothing is held.
    bool endsHeldCursor(const osctest::OscBundle& bundle) const
    {
        if (const auto alive = osctest::aliveIds(bundle)) {
            for (const auto& cursor : v11.cursors()) {
                if (std::find(alive->begin(), alive->end(), cursor.first) == alive->end()) {
                    return true;
                }
            }
        }
        for (const osctest::OscMessage& message : bundle.messages) {
            if (message.address != "/tuio2/alv") {
                continue;
            }
            std::set<std::int32_t> ids;
            for (const osctest::OscArgument& argument : message.args) {
                ids.insert(argument.i);
            }
            for (std::int32_t id : v20.live()) {
                if (ids.count(id) == 0) {
                    return true;
                }
            }
        }
        return false;
    }

    tuiotest::Client v11;
    tuiotest::Tuio2Client v20;
};

// A WebSocket client of the streams; its messages are read by pumping the test's event loop.
class WebSocketClient
{
public:
    // The handlers are connected before the socket opens. Opening returns at once: the handshake,
    // the messages and the close are handled later, when pump runs the event loop.
    explicit WebSocketClient(int port)
    {
        QObject::connect(&socket, &QWebSocket::binaryMessageReceived,
                         [this](const QByteArray& message) { messages.push_back(message); });
        QObject::connect(&socket, &QWebSocket::disconnected, [this] { ended = true; });
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(port)));
    }
    bool connected() const { return socket.state() == QAbstractSocket::ConnectedState; }
    QWebSocket socket;
    std::deque<QByteArray> messages;
    bool ended = false;
};

} // namespace

// A data row is one full life of driver, session and clients: init builds them, set writes the
// preferences, the test starts the session and its worker, and cleanup takes everything down.
// Bundles reach the listeners only through pump, so a wait for a listener's state has to go
// through it or pumpUntil.
class TestTransitions : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void heldFingerThroughAChange_data();
    void heldFingerThroughAChange();
    void tuio2NamesASourceWithoutOneSet();

private:
    // "key=value key=value": protocol, port (A or B), host, source, ownhost, rate (0 or 1), tcp, ws (on or
    // off), display2 (its section with the destination 127.0.0.1 port A or B, or none), finger (the display
    // the finger goes down on). Display 1's own destination is always 127.0.0.1, port B.
    void set(const QString& settings);
    // The UDP client a new touch of display goes to.
    std::string destinationOf(int display) const;
    void connectStreams();
    // Feeds every listener what arrived, for at least ms.
    void pump(int ms);
    bool pumpUntil(const std::function<bool()>& done, int timeoutMs);
    std::string describe() const;

    QTemporaryDir state;
    std::unique_ptr<korvo_test::DriverFixture> driver;
    std::unique_ptr<osctest::UdpReceiver> udpA, udpB;
    // Port A on another loopback address.
    std::unique_ptr<QUdpSocket> udpC;
    int fingerDisplay = 1;
    int tcpPort = 0;
    int webSocketPort = 0;
    // Shared by the session and the worker, and declared before both, so it outlives them.
    FrameWake frameWake;
    std::unique_ptr<TUIONumbering> numbering;
    std::unique_ptr<DriverSession> session;
    FrameWorkerThread workerThread{frameWake};

    std::unique_ptr<osctest::OneReadTcpReceiver> tcp;
    std::unique_ptr<WebSocketClient> webSocket;
    // By name: udpA, udpB, tcp, ws; a stream client closed by a change is kept as "tcp (closed)".
    std::map<std::string, Listener> listeners;
};

// Runs before init builds the numbering from its default state file, so that state placed by the
// XDG convention lands in the temporary directory and not in the user's own.
void TestTransitions::initTestCase()
{
    QVERIFY(state.isValid());
    ::setenv("XDG_STATE_HOME", state.path().toUtf8().constData(), 1);
}

// The order follows what each step needs: udpC takes its port number from udpA, the settings need
// the ports, and the session needs the numbering. The base settings are written last, and a row
// lays its own over them.
void TestTransitions::init()
{
    driver = std::make_unique<korvo_test::DriverFixture>();
    QVERIFY(driver->ok());
    udpA = std::make_unique<osctest::UdpReceiver>();
    udpB = std::make_unique<osctest::UdpReceiver>();
    QVERIFY(udpA->isOpen() && udpB->isOpen());
    udpC = std::make_unique<QUdpSocket>();
    // Same port as udpA on a second loopback address, so a change of host alone moves the
    // datagrams from one socket to the other.
    QVERIFY2(udpC->bind(QHostAddress(QStringLiteral("127.0.0.2")), udpA->port()),
             qPrintable(udpC->errorString()));
    tcpPort = freePort();
    webSocketPort = freePort();
    QVERIFY(tcpPort > 0 && webSocketPort > 0 && tcpPort != webSocketPort);
    QVERIFY(driver->startHelper());
    numbering = std::make_unique<TUIONumbering>(TUIONumbering::defaultStateFile());
    session = std::make_unique<DriverSession>(*numbering, frameWake, ZnDriverApi::library());
    listeners.clear();
    for (const char* name : {"udpA", "udpB", "udpC", "tcp", "ws"}) {
        listeners.emplace(name, Listener(name));
    }
    // Written for display 1, not globally, so it counts only while displays have their own host.
    // Switching that setting moves a finger on display 1 between port A, the global destination,
    // and port B.
    prefSetSetting("tuio host", QStringLiteral("127.0.0.1"), ZnPrefString, 1);
    prefSetSetting("tuio port", int(udpB->port()), ZnPrefDWORD, 1);
    set("protocol=1.1 host=127.0.0.1 port=A source= ownhost=0 rate=0 tcp=on ws=on display2=none finger=1");
}

void TestTransitions::cleanup()
{
    // The worker uses the session, so it stops first. The stream clients go next, then the server
    // and the session, then the numbering the session was given, and the driver last.
    QVERIFY(workerThread.stop());
    webSocket.reset();
    tcp.reset();
    ZnTerminateKorvo(*session, true);
    ZnTerminateTUIOServer(*session);
    session.reset();
    numbering.reset();
    udpA.reset();
    udpB.reset();
    udpC.reset();
    driver.reset();
}

// Writes the items from left to right into the preferences; a running session takes them over at
// ZnApplySettings. What follows the first = is the value, so source= writes an empty name. An item
// that cannot be written, or whose key is unknown, fails the test with its own text, and the items
// after it stay unwritten.
void TestTransitions::set(const QString& settings)
{
    for (const QString& item : settings.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString key = item.section(QLatin1Char('='), 0, 0);
        const QString value = item.section(QLatin1Char('='), 1);
        bool written = false;
        if (key == "protocol") {
            written = prefSetSetting("tuio protocol", value, ZnPrefString, 0);
        } else if (key == "host") {
            written = prefSetSetting("tuio host", value, ZnPrefString, 0);
        } else if (key == "port") {
            written = prefSetSetting("tuio port", int((value == "A" ? udpA : udpB)->port()), ZnPrefDWORD, 0);
        } else if (key == "source") {
            written = prefSetSetting("tuio source name", value, ZnPrefString, 0);
        } else if (key == "ownhost") {
            written = prefSetSetting("tuio displays have own host", value == "1", ZnPrefBool, 0);
        } else if (key == "rate") {
            written = prefSetSetting("tuio send packets at korvo rate", value == "1", ZnPrefBool, 0);
        } else if (key == "tcp") {
            written = prefSetSetting("tuio tcp port", value == "on" ? tcpPort : 0, ZnPrefDWORD, 0);
        } else if (key == "ws") {
            written =
                prefSetSetting("tuio websocket port", value == "on" ? webSocketPort : 0, ZnPrefDWORD, 0);
        } else if (key == "display2" && value == "none") {
            // The section, and the display with it.
            const std::string ini = driver->readIni();
            // Cuts from this header to the next one. With [display 2], a host line and then
            // [display 3], end is the newline before [display 3], and end + 1 keeps its bracket,
            // so the later section moves up whole. Without a later section everything from begin
            // on goes. Where the section is absent already, nothing is written and the item
            // succeeds.
            const std::size_t begin = ini.find("[display 2]");
            const std::size_t end = begin == std::string::npos ? begin : ini.find("\n[", begin);
            written = begin == std::string::npos ||
                      driver->writeIni(ini.substr(0, begin) +
                                       (end == std::string::npos ? "" : ini.substr(end + 1)));
        } else if (key == "display2") {
            written = prefSetSetting("tuio host", QStringLiteral("127.0.0.1"), ZnPrefString, 2) &&
                      prefSetSetting("tuio port", int((value == "A" ? udpA : udpB)->port()), ZnPrefDWORD, 2);
        } else if (key == "finger") {
            fingerDisplay = value.toInt();
            written = fingerDisplay == 1 || fingerDisplay == 2;
        }
        QVERIFY2(written, qPrintable(item));
    }
}

// Opens the clients that are not open yet and whose stream has a port, then waits until the server
// counts them, since a touch sent earlier could miss one. Clients that are still connected are
// kept and already counted: two streams on a new session take expected from 0 to 2, and a second
// call with both connected leaves it at 2.
void TestTransitions::connectStreams()
{
    TUIOStreams& streams = DriverSessionProbe::streams(*session);
    int expected = streams.clientCount();
    if (!tcp && streams.tcpPort() > 0) {
        tcp = std::make_unique<osctest::OneReadTcpReceiver>(std::uint16_t(streams.tcpPort()));
        QVERIFY(tcp->isConnected());
        ++expected;
    }
    if (!webSocket && streams.webSocketPort() > 0) {
        webSocket = std::make_unique<WebSocketClient>(streams.webSocketPort());
        ++expected;
    }
    QVERIFY(pumpUntil([&] { return streams.clientCount() == expected; }, 10000));
}

// The body runs before the clock is looked at, so pump(0) is one full turn over all the sources.
// The listeners are touched on the test's thread only and need no lock.
void TestTransitions::pump(int ms)
{
    QElapsedTimer timer;
    timer.start();
    do {
        const auto feed = [this](const std::string& name, const void* data, std::size_t size) {
            if (const auto bundle = osctest::decodeBundle(data, size)) {
                listeners.at(name).take(*bundle);
            }
        };
        while (const auto bytes = udpA->receive(0)) {
            feed("udpA", bytes->data(), bytes->size());
        }
        while (const auto bytes = udpB->receive(0)) {
            feed("udpB", bytes->data(), bytes->size());
        }
        while (udpC->hasPendingDatagrams()) {
            const QNetworkDatagram datagram = udpC->receiveDatagram();
            feed("udpC", datagram.data().constData(), std::size_t(datagram.data().size()));
        }
        if (tcp) {
            while (const auto bytes = tcp->receive(0)) {
                feed("tcp", bytes->data(), bytes->size());
            }
        }
        // WebSocket messages are queued while events are processed here, and taken from the queue
        // right after, in order.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        if (webSocket) {
            while (!webSocket->messages.empty()) {
                const QByteArray message = webSocket->messages.front();
                webSocket->messages.pop_front();
                feed("ws", message.constData(), std::size_t(message.size()));
            }
        }
        // Waits for the next datagram on A, bounded: the other sources are read at the next turn.
        if (const auto bytes = udpA->receive(2)) {
            feed("udpA", bytes->data(), bytes->size());
        }
    } while (timer.elapsed() < ms);
}

// The condition is tested before the first turn, and after each turn before the clock. One that
// already holds costs nothing, and one met in the last turn still counts.
bool TestTransitions::pumpUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        pump(0);
    }
    return true;
}

// Follows the settings: device 0 stands for the global ones, used unless displays have their own
// host. The port is looked at first, as port B belongs to udpB alone; for port A the host decides,
// and localhost counts as udpA. With the base settings and ownhost=1, display 1 gives udpB.
std::string TestTransitions::destinationOf(int display) const
{
    const unsigned char device =
        prefGetSetting("tuio displays have own host", ZnPrefBool, 0).toBool() ? (unsigned char)display : 0;
    if (prefGetSetting("tuio port", ZnPrefDWORD, device).toInt() != udpA->port()) {
        return "udpB";
    }
    return prefGetSetting("tuio host", ZnPrefString, device).toString() == "127.0.0.2" ? "udpC" : "udpA";
}

std::string TestTransitions::describe() const
{
    std::string text;
    for (const auto& listener : listeners) {
        text += listener.second.describe();
    }
    return text;
}

// The clients in liveAfter hold exactly one cursor once things settle; those not named hold none.
// kept is stricter: there the cursor went on without being removed. A client that held the finger
// and is not in kept must have been sent its end, even if it holds the finger again afterwards, as
// in the protocol rows.
void TestTransitions::heldFingerThroughAChange_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("liveAfter"); // the clients that hold the finger after the change
    QTest::addColumn<QString>("kept");      // the clients whose wire the change leaves alone
    QTest::addColumn<bool>("tuio2After");

    QTest::newRow("protocol 1.1 to 2.0") << ""
                                         << "protocol=2.0"
                                         << "udpA tcp ws"
                                         << "" << true;
    QTest::newRow("protocol 2.0 to 1.1") << "protocol=2.0"
                                         << "protocol=1.1"
                                         << "udpA tcp ws"
                                         << "" << false;
    QTest::newRow("udp port") << ""
                              << "port=B"
                              << "udpB tcp ws"
                              << "tcp ws" << false;
    // The name stands for the address already in use, so no cursor may end.
    QTest::newRow("host, same destination") << ""
                                            << "host=localhost"
                                            << "udpA tcp ws"
                                            << "udpA tcp ws" << false;
    QTest::newRow("source name, 1.1") << ""
                                      << "source=table"
                                      << "udpA tcp ws"
                                      << "" << false;
    QTest::newRow("source name, 2.0") << "protocol=2.0"
                                      << "source=table"
                                      << "udpA tcp ws"
                                      << "" << true;
    QTest::newRow("own host on") << ""
                                 << "ownhost=1"
                                 << "udpB tcp ws"
                                 << "tcp ws" << false;
    QTest::newRow("own host off") << "ownhost=1"
                                  << "ownhost=0"
                                  << "udpA tcp ws"
                                  << "tcp ws" << false;
    // Turning off one stream closes the clients of the other too: ws here is the client that
    // connects afterwards, and only udpA sees no break.
    QTest::newRow("tcp stream off") << ""
                                    << "tcp=off"
                                    << "udpA ws"
                                    << "udpA" << false;
    QTest::newRow("websocket stream on") << "ws=off"
                                         << "ws=on"
                                         << "udpA tcp ws"
                                         << "udpA" << false;
    QTest::newRow("driver rate on") << ""
                                    << "rate=1"
                                    << "udpA tcp ws"
                                    << "udpA tcp ws" << false;
    QTest::newRow("driver rate off") << "rate=1"
                                     << "rate=0"
                                     << "udpA tcp ws"
                                     << "udpA tcp ws" << false;
    QTest::newRow("host, another address") << ""
                                           << "host=127.0.0.2"
                                           << "udpC tcp ws"
                                           << "tcp ws" << false;
    QTest::newRow("display added, finger on another") << "ownhost=1"
                                                      << "display2=A"
                                                      << "udpB tcp ws"
                                                      << "udpB tcp ws" << false;
    // Both displays start on port B and the finger is on display 2, so udpB loses it and udpA gets
    // it.
    QTest::newRow("display given its own destination") << "ownhost=1 display2=B finger=2"
                                                       << "display2=A"
                                                       << "udpA tcp ws"
                                                       << "tcp ws" << false;
    QTest::newRow("display removed, finger on it") << "ownhost=1 display2=A finger=2"
                                                   << "display2=none"
                                                   << ""
                                                   << "" << false;
    // Display 1 still uses port B after the removal, so the destination stays while the cursor of
    // display 2 on it has to end.
    QTest::newRow("display removed, destination shared") << "ownhost=1 display2=B finger=2"
                                                         << "display2=none"
                                                         << ""
                                                         << "" << false;
}

// Holds a finger, changes the settings, checks the clients and lifts. An armed relay loses the
// first end it meets, so a row passes only if ends are repeated.
void TestTransitions::heldFingerThroughAChange()
{
    QFETCH(QString, before);
    QFETCH(QString, change);
    QFETCH(QString, liveAfter);
    QFETCH(QString, kept);
    QFETCH(bool, tuio2After);

    set(before);
    // The row's settings are written before this, so the session starts with them. The stream
    // ports are known once the server is up, which is why the clients connect last.
    QVERIFY(ZnInitializeKorvo(*session));
    ZnLoadReceiverSettings(*session);
    QVERIFY(ZnInitializeTUIOServer(*session));
    workerThread.start(*session);
    connectStreams();
    const bool tuio2Before = prefGetSetting("tuio protocol", ZnPrefString, 0).toString() == "2.0";
    std::set<std::string> liveBefore{destinationOf(fingerDisplay)};
    if (tcp) {
        liveBefore.insert("tcp");
    }
    if (webSocket) {
        liveBefore.insert("ws");
    }

    QCOMPARE(driver->ctl({"down", std::to_string(fingerDisplay), "0", "1000", "1000"}).exitCode, 0);
    // The change has to meet a held finger, so this waits until the expected clients show one
    // cursor in the old protocol.
    QVERIFY2(pumpUntil(
                 [&] {
                     return std::all_of(liveBefore.begin(), liveBefore.end(), [&](const std::string& name) {
                         return listeners.at(name).live(tuio2Before) == 1;
                     });
                 },
                 10000),
             describe().c_str());

    // The change, with every relay armed.
    std::map<std::string, int> removedBefore;
    std::set<std::string> heldBefore;
    for (auto& listener : listeners) {
        listener.second.armed = true;
        removedBefore[listener.first] = listener.second.removed(tuio2After);
        if (listener.second.live(tuio2Before) == 1) {
            heldBefore.insert(listener.first);
        }
    }
    set(change);
    QVERIFY(ZnApplySettings(*session));
    // Listeners that change close every stream client; each keeps what it saw, and a new one connects.
    if (change.startsWith("tcp=") || change.startsWith("ws=")) {
        // A closing client still has to be told that its cursor ended, and more than once since
        // the relay drops the first time; pump reads those bundles while this waits.
        QVERIFY(pumpUntil([&] { return (!tcp || tcp->ended()) && (!webSocket || webSocket->ended); }, 10000));
        // Reads what is left under the old names; after the renaming below it would count for the
        // new clients.
        pump(50);
        for (const std::string name : {"tcp", "ws"}) {
            // The copy keeps the old client's cursors, so the checks below also demand that a
            // closed client ends up holding nothing. Only the key gets the suffix. The name inside
            // is const, which rules out assigning over the old entry, hence erase and emplace. The
            // new listener starts unarmed and with no drops.
            listeners.emplace(name + " (closed)", listeners.at(name));
            listeners.erase(name);
            listeners.emplace(name, Listener(name));
            // The demand for a dropped end moves to the closed client; the new one held nothing
            // before the change.
            if (heldBefore.erase(name) != 0) {
                heldBefore.insert(name + " (closed)");
            }
        }
        tcp.reset();
        webSocket.reset();
    }
    connectStreams();

    const QStringList expectedLive = liveAfter.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // Asks for one cursor in the new protocol on the named clients, none on the others, and none
    // in the other protocol anywhere. After 1.1 to 2.0, udpA must show 1 live in 2.0 and 0 in 1.1,
    // and udpB 0 in both.
    const auto settled = [&] {
        for (const auto& listener : listeners) {
            const bool live = expectedLive.contains(QString::fromStdString(listener.first));
            if (listener.second.live(tuio2After) != (live ? 1 : 0) ||
                listener.second.live(!tuio2After) != 0) {
                return false;
            }
        }
        return true;
    };
    QVERIFY2(pumpUntil(settled, 5000), describe().c_str());
    // A second look after a pause catches a cursor that comes back, ends late or is added twice.
    pump(100);
    QVERIFY2(settled(), describe().c_str());

    const QStringList keptNames = kept.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const auto& listener : listeners) {
        if (keptNames.contains(QString::fromStdString(listener.first))) {
            // Never removed, nothing ended.
            QVERIFY2(listener.second.removed(tuio2After) == removedBefore[listener.first],
                     describe().c_str());
            // The relay was armed, so one end sent to a kept client would show here, although the
            // client itself did not get that bundle and its removal count stayed the same.
            QCOMPARE(listener.second.relayDrops, 0);
        } else if (heldBefore.count(listener.first) != 0) {
            // The wire this client held the finger on ended: its first end was lost, the repeats ended it.
            QVERIFY2(listener.second.relayDrops == 1, describe().c_str());
        }
    }

    // The lift, with every relay armed again: no cursor is left anywhere.
    for (auto& listener : listeners) {
        listener.second.armed = true;
    }
    // The driver refuses touches of a display that is gone.
    const bool displayGone = fingerDisplay == 2 && driver->readIni().find("[display 2]") == std::string::npos;
    // ctl reports the refusal with exit code 1. In these rows the cursors ended with the display,
    // so the wait below is over at its first check.
    QCOMPARE(driver->ctl({"up", std::to_string(fingerDisplay), "0"}).exitCode, displayGone ? 1 : 0);
    // The lift's repeats go out a frame apart; the bound leaves room for a loaded machine and stays well
    // within the once-a-second keep-alive, which would repair a lost end on its own.
    const auto noneLive = [&] {
        return std::all_of(listeners.begin(), listeners.end(), [](const auto& listener) {
            return listener.second.live(false) == 0 && listener.second.live(true) == 0;
        });
    };
    QElapsedTimer sinceLift;
    sinceLift.start();
    if (!pumpUntil(noneLive, 500)) {
        // How late, for the message.
        const bool late = pumpUntil(noneLive, 2000);
        // The second wait decides only the wording: the row has failed whether or not the cursors
        // end later.
        QFAIL((describe() + "tcp dropped reads " + std::to_string(tcp ? tcp->droppedReads() : 0) +
               (late ? ", all ended after " + std::to_string(sinceLift.elapsed()) + " ms" : ", never ended"))
                  .c_str());
    }
}

// A TUIO 2.0 client that splits the source string NAME:INSTANCE@0xADDRESS finds one without any name set,
// over UDP and on the streams.
void TestTransitions::tuio2NamesASourceWithoutOneSet()
{
    set("protocol=2.0 ws=off");
    QVERIFY(ZnInitializeKorvo(*session));
    ZnLoadReceiverSettings(*session);
    QVERIFY(ZnInitializeTUIOServer(*session));
    workerThread.start(*session);
    connectStreams();
    QVERIFY(tcp);
    QCOMPARE(driver->ctl({"down", "1", "0", "1000", "1000"}).exitCode, 0);

    static const QRegularExpression form(QStringLiteral("^([^:@]+):(\\d+)@0x([0-9A-F]{8})$"));
    // Distinct source strings by transport: a second entry in a set means that the string changed
    // between frames.
    std::map<std::string, std::set<QString>> sources;
    const auto collect = [&sources](const std::string& where, const osctest::Bytes& bytes) {
        const auto bundle = osctest::decodeBundle(bytes);
        QVERIFY(bundle);
        for (const osctest::OscMessage& message : bundle->messages) {
            if (message.address == "/tuio2/frm") {
                // In TUIO 2.0 the source is the last argument of the frame message, so its type is
                // checked before the string is read.
                QCOMPARE(message.types.back(), 's');
                sources[where].insert(QString::fromStdString(message.args.back().s));
            }
        }
    };
    QElapsedTimer timer;
    timer.start();
    while ((sources["udp"].empty() || sources["tcp"].empty()) && timer.elapsed() < 10000) {
        if (const auto bytes = udpA->receive(5)) {
            collect("udp", *bytes);
        }
        if (const auto bytes = tcp->receive(5)) {
            collect("tcp", *bytes);
        }
    }
    for (const char* where : {"udp", "tcp"}) {
        // One string for all the frames seen, and at least one, which the dereference below relies
        // on.
        QCOMPARE(int(sources[where].size()), 1);
        const QRegularExpressionMatch match = form.match(*sources[where].begin());
        QVERIFY2(match.hasMatch(), qPrintable(*sources[where].begin()));
        QCOMPARE(match.captured(1), QStringLiteral("korvo-tuio"));
        QCOMPARE(match.captured(2), QStringLiteral("0"));
        // The loopback address with two hex digits per part: 127 is 7F, and 0, 0 and 1 are 00, 00
        // and 01.
        QCOMPARE(match.captured(3), QStringLiteral("7F000001"));
    }
}

QTEST_GUILESS_MAIN(TestTransitions)
#include "tst_transitions.moc"
