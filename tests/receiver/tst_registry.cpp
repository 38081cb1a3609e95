/*
 * Checks the set of TUIO servers that a driver session holds: which destinations share a server,
 * how they are ordered and reported, which server a device is routed to, and how changes in the
 * settings store reach it. One environment with a loopback receiver lives for the whole run, while
 * init() gives each test a fresh session and known settings. Tests add servers directly through
 * DriverSessionProbe or have them started from the settings, then look at both the registry and
 * the bundles that arrived. Reading the bundles also drains them, so where a test drains decides
 * what its next check counts.
 */
#include "DriverSessionProbe.h"
#include "ReceiverTestEnvironment.h"

#include "../tuio/StderrCapture.h"

#include <QTcpServer>
#include <QtTest>

#include <memory>

namespace {

// Filled by recordWarning() and emptied in init(). The test compares the whole list, so a second
// warning fails it just as a missing one does.
QStringList shownWarnings;

// Takes the presenter's place, because this program runs without a GUI and a warning has to be
// readable afterwards. The bar keeps title and text apart in one string.
void recordWarning(const QString& title, const QString& text)
{
    shownWarnings << title + QLatin1Char('|') + text;
}

// The .invalid top-level domain is reserved and never delegated, so the lookup fails without
// depending on a name that somebody could register.
const char* const unresolvableHost = "no-such-host.invalid";

} // namespace

// Qt Test runs init() and cleanup() around each row of a data-driven test, not once per function,
// so no row inherits another row's session.
class TestRegistry : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void statusText_data();
    void statusText();
    void textsResolvingToOneDestinationShareAServer();
    void serversAreOrderedByHostThenPort();
    void ipv6DestinationIsBracketed();
    void failedServerShowsOneWarningAndStaysRegistered();
    void startingTwiceKeepsTheServers();
    void routesAreDecidedWhenSettingsAreApplied();
    void streamAndWireSettingsAreFollowed_data();
    void streamAndWireSettingsAreFollowed();
    void aBadSettingIsLoggedOncePerChange_data();
    void aBadSettingIsLoggedOncePerChange();
    void releaseAllContactsRemovesOnlyContactsThatAreDown();
    void terminateEmptiesTheRegistry();

private:
    // Shared by the tests from initTestCase() to cleanupTestCase(). The receiver therefore
    // outlives a test, and bundles left unread by one test would be counted by the next.
    std::unique_ptr<ReceiverTestEnvironment> env;
};

void TestRegistry::initTestCase()
{
    env = std::make_unique<ReceiverTestEnvironment>();
    ZnSetWarningPresenter(recordWarning);
}

void TestRegistry::init()
{
    // Replacing the session has to come before the drain: the old servers say goodbye as they go,
    // and draining first would leave those bundles to the new test.
    env->freshSession();
    env->bundles(30); // the goodbyes of the previous test's servers
    shownWarnings.clear();
    // The stored settings survive a change of session, so they are written again for each test.
    // The last argument 0 addresses the global values; the routing test uses 1 for the values of
    // display 1.
    prefSetSetting("tuio host", QStringLiteral("127.0.0.1"), ZnPrefString, 0);
    prefSetSetting("tuio port", int(env->receiver.port()), ZnPrefDWORD, 0);
    prefSetSetting("tuio displays have own host", false, ZnPrefBool, 0);
    prefSetSetting("tuio websocket port", 0, ZnPrefDWORD, 0);
    prefSetSetting("tuio tcp port", 0, ZnPrefDWORD, 0);
    prefSetSetting("tuio protocol", QString(), ZnPrefString, 0);
    prefSetSetting("tuio source name", QString(), ZnPrefString, 0);
}

void TestRegistry::cleanup()
{
    // An override wins over the store, and init() writes only the store, so one left behind would
    // fix the protocol for the tests that follow. Qt Test calls cleanup() after a failed test too,
    // which a line at the end of the test body would not achieve.
    prefOverrides.remove(QStringLiteral("tuio protocol"));
}

void TestRegistry::cleanupTestCase()
{
    // Undoes initTestCase() in reverse order: the presenter goes first, then the environment.
    ZnSetWarningPresenter(nullptr);
    env.reset();
}

void TestRegistry::statusText_data()
{
    QTest::addColumn<QStringList>("hosts"); // each "host" is started on its own port
    // %1 stands for the receiver's port, which is known only at run time.
    QTest::addColumn<QString>("expected");

    QTest::newRow("none") << QStringList() << "TUIO server not running";
    QTest::newRow("one running") << QStringList{"127.0.0.1"} << "TUIO Server running on 127.0.0.1:%1";
    // A single failed server reads the same as no server; only the mixture in the last row gets a
    // text of its own.
    QTest::newRow("one failed") << QStringList{unresolvableHost} << "TUIO server not running";
    QTest::newRow("two running") << QStringList{"127.0.0.1", "127.0.0.1"} << "Multiple TUIO servers running";
    QTest::newRow("one of two failed")
        << QStringList{"127.0.0.1", unresolvableHost} << "Some or all TUIO servers not running";
}

void TestRegistry::statusText()
{
    QFETCH(QStringList, hosts);
    QFETCH(QString, expected);

    StderrCapture errors; // the failed server's own error line
    int port = env->receiver.port();
    for (const QString& host : hosts) {
        DriverSessionProbe::addServer(*env->session, host, port++);
    }
    // QString::arg() warns when the string has no place marker, so the port is filled in only for
    // the row that has one.
    QCOMPARE(ZnTUIOServerStatus(*env->session), expected.contains("%1") ? expected.arg(env->receiver.port()) : expected);
}

// A server's identity is the resolved address and the port, not the text. Two spellings of
// localhost and the plain address must all end at one server, and addServer() reports success for
// the repeats as well.
void TestRegistry::textsResolvingToOneDestinationShareAServer()
{
    const int port = env->receiver.port();
    QVERIFY(DriverSessionProbe::addServer(*env->session, "localhost", port));
    QVERIFY(DriverSessionProbe::addServer(*env->session, "LOCALHOST", port));
    QVERIFY(DriverSessionProbe::addServer(*env->session, "127.0.0.1", port));
    QCOMPARE(DriverSessionProbe::servers(*env->session).count(), 1);
    QCOMPARE(int(env->bundles(30).size()), 2); // one announcement: empty cursor and object bundles
    // The destination is listed once, under the first text that led to it.
    QCOMPARE(ZnTUIOServerStatus(*env->session), QStringLiteral("TUIO Server running on localhost:%1").arg(port));
    // The port belongs to the identity: the same address on the next port gets a second server.
    QVERIFY(DriverSessionProbe::addServer(*env->session, "127.0.0.1", port + 1));
    QCOMPARE(DriverSessionProbe::servers(*env->session).count(), 2);
    // The lookups below hand out plain pointers into the registry, so the lock is held until they
    // have been compared.
    std::lock_guard<std::mutex> lock(DriverSessionProbe::lock(*env->session));
    QVERIFY(DriverSessionProbe::servers(*env->session).server("localhost", port) != nullptr);
    // A text that was not the first to name the destination still finds the server, although the
    // status shows only the first.
    QCOMPARE(DriverSessionProbe::servers(*env->session).server("LOCALHOST", port),
             DriverSessionProbe::servers(*env->session).server("localhost", port));
    QCOMPARE(DriverSessionProbe::servers(*env->session).server("127.0.0.1", port),
             DriverSessionProbe::servers(*env->session).server("localhost", port));
    QVERIFY(DriverSessionProbe::servers(*env->session).server("127.0.0.1", port + 1) !=
            DriverSessionProbe::servers(*env->session).server("localhost", port));
}

void TestRegistry::serversAreOrderedByHostThenPort()
{
    const int port = env->receiver.port();
    for (const auto& text :
         {qMakePair(QStringLiteral("localhost"), port + 1), qMakePair(QStringLiteral("127.0.0.2"), port),
          qMakePair(QStringLiteral("127.0.0.1"), port + 2), qMakePair(QStringLiteral("127.0.0.1"), port)}) {
        QVERIFY(DriverSessionProbe::addServer(*env->session, text.first, text.second));
    }
    const QStringList expected{
        QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("127.0.0.1:%1").arg(port + 2),
        QStringLiteral("127.0.0.2:%1").arg(port), QStringLiteral("localhost:%1").arg(port + 1)};
    QCOMPARE(env->session->tuioDestinations(), expected);
}

// An IPv6 address contains colons itself, so without brackets the port could not be told from the
// last group of the address.
void TestRegistry::ipv6DestinationIsBracketed()
{
    const int port = env->receiver.port();
    StderrCapture errors; // where IPv6 is missing, the server's own error line
    // A failed start is taken to mean that the machine lacks IPv6, and QSKIP leaves the test here.
    if (!DriverSessionProbe::addServer(*env->session, "::1", port))
        QSKIP("this host has no IPv6 loopback");
    QCOMPARE(ZnTUIOServerStatus(*env->session), QStringLiteral("TUIO Server running on [::1]:%1").arg(port));
    QCOMPARE(env->session->tuioDestinations(), QStringList{QStringLiteral("[::1]:%1").arg(port)});
}

void TestRegistry::failedServerShowsOneWarningAndStaysRegistered()
{
    // These replace the values from init(), and the next init() puts them back. The name fails to
    // resolve, so the port plays no part in the reason that is reported.
    prefSetSetting("tuio host", QString::fromLatin1(unresolvableHost), ZnPrefString, 0);
    prefSetSetting("tuio port", 4444, ZnPrefDWORD, 0);

    StderrCapture errors;
    // Has to precede the call that logs. It also acts as a check: Qt Test fails the test if the
    // announced message never comes.
    QTest::ignoreMessage(QtDebugMsg, "Failed to initialize TUIO server!");
    QVERIFY(!ZnInitializeTUIOServer(*env->session));
    // The resolver's reason follows the host, on the error stream and in the box.
    const QString said = QString::fromStdString(errors.finish());
    // The resolver's wording differs between systems, so only its presence is tested. The fixed
    // beginning has 37 characters and the newline adds one, so a size above 40 means a reason of
    // at least three characters.
    QVERIFY2(said.startsWith(QStringLiteral("cannot resolve no-such-host.invalid: ")) &&
                 said.endsWith('\n') && said.count('\n') == 1 && said.size() > 40,
             qPrintable(said));
    const QString failure = said.trimmed();
    // The box must repeat the very line from the error stream, without its newline.
    QCOMPARE(shownWarnings,
             QStringList{QStringLiteral("Korvo-TUIO-Server|Korvo-TUIO-Server failed to start due "
                                        "to a critical error.\nReason: ") +
                         failure +
                         QStringLiteral("\nTry configuring the TUIO server to use a "
                                        "different host and port in the Settings window.")});
    QCOMPARE(ZnTUIOServerStatus(*env->session), QStringLiteral("TUIO server not running"));
    std::lock_guard<std::mutex> lock(DriverSessionProbe::lock(*env->session));
    // The failed server still counts and is still the route of device 1, so a caller that gets a
    // server back must not conclude that it is running.
    QCOMPARE(DriverSessionProbe::servers(*env->session).count(), 1);
    QVERIFY(DriverSessionProbe::servers(*env->session).serverForDevice(1) != nullptr);
}

void TestRegistry::startingTwiceKeepsTheServers()
{
    QVERIFY(ZnInitializeTUIOServer(*env->session));
    // Takes the announcement of the first start out of the way, so that the drain after the second
    // start shows only what that start sent.
    env->bundles(30);
    std::vector<TUIOServer*> before;
    {
        // The scope ends before the second start: a std::mutex is not recursive, and a start that
        // takes it again on this thread would hang.
        std::lock_guard<std::mutex> lock(DriverSessionProbe::lock(*env->session));
        before.push_back(DriverSessionProbe::servers(*env->session).serverForDevice(0));
    }
    QVERIFY(ZnInitializeTUIOServer(*env->session));
    QVERIFY(env->bundles(30).empty()); // no new server announced itself
    std::lock_guard<std::mutex> lock(DriverSessionProbe::lock(*env->session));
    QCOMPARE(DriverSessionProbe::servers(*env->session).count(), 1);
    // The pointer is compared, not followed. Equality alone could also come from a new server at a
    // reused address; the empty drain above rules that out.
    QCOMPARE(DriverSessionProbe::servers(*env->session).serverForDevice(0), before[0]);
}

void TestRegistry::routesAreDecidedWhenSettingsAreApplied()
{
    const int port = env->receiver.port();
    QVERIFY(ZnApplySettings(*env->session));
    // Both helpers take the lock for a single lookup and release it, so that settings can be
    // applied between two calls.
    const auto routeOf = [this](unsigned char device) {
        std::lock_guard<std::mutex> lock(DriverSessionProbe::lock(*env->session));
        return DriverSessionProbe::servers(*env->session).serverForDevice(device);
    };
    const auto serverOf = [this](int serverPort) {
        std::lock_guard<std::mutex> lock(DriverSessionProbe::lock(*env->session));
        return DriverSessionProbe::servers(*env->session).server(QStringLiteral("127.0.0.1"), serverPort);
    };
    TUIOServer* global = serverOf(port);
    QVERIFY(global != nullptr);
    QCOMPARE(routeOf(1), global);
    // While the displays share one destination, a device that is not enumerated has a route as
    // well.
    QCOMPARE(routeOf(3), global);

    // Per display: the enumerated display 1 names the second port; display 3 is not enumerated and has no
    // route. Nothing changes until the settings are applied.
    prefSetSetting("tuio displays have own host", true, ZnPrefBool, 0);
    prefSetSetting("tuio host", QStringLiteral("127.0.0.1"), ZnPrefString, 1);
    prefSetSetting("tuio port", port + 1, ZnPrefDWORD, 1);
    // The store already holds the new values, but the route must still be the old one.
    QCOMPARE(routeOf(1), global);
    QCOMPARE(env->session->followSettings(),
             (QStringList{QStringLiteral("tuio displays have own host"), QStringLiteral("tuio port")}));
    QVERIFY(serverOf(port + 1) != nullptr);
    QCOMPARE(routeOf(1), serverOf(port + 1));
    QCOMPARE(routeOf(3), nullptr);
    QCOMPARE(env->session->followSettings(), QStringList()); // applied already: nothing to do
}

namespace {

// A port nobody listens on right now.
int freePort()
{
    // Listening without naming a port lets the system choose a free one. The probe closes on
    // return, leaving the port for the caller; 0 means that listening failed.
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost) ? probe.serverPort() : 0;
}

} // namespace

void TestRegistry::streamAndWireSettingsAreFollowed_data()
{
    // The two port rows must leave the UDP server running, the protocol and source name rows must
    // replace it, and the overridden row must change nothing.
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QVariant>("value");   // an int is written as a number, 0 meaning a free port
    QTest::addColumn<QString>("override"); // of "tuio protocol", or none
    QTest::addColumn<QStringList>("changed");
    QTest::addColumn<QString>("announcement"); // the new server's first message: "address command", or none

    QTest::newRow("websocket port") << QByteArray("tuio websocket port") << QVariant(0) << QString()
                                    << QStringList{"tuio websocket port"} << QString();
    QTest::newRow("tcp port") << QByteArray("tuio tcp port") << QVariant(0) << QString()
                              << QStringList{"tuio tcp port"} << QString();
    QTest::newRow("protocol") << QByteArray("tuio protocol") << QVariant(QStringLiteral("2.0")) << QString()
                              << QStringList{"tuio protocol"} << QStringLiteral("/tuio2/frm");
    QTest::newRow("source name") << QByteArray("tuio source name") << QVariant(QStringLiteral("table"))
                                 << QString() << QStringList{"tuio source name"}
                                 << QStringLiteral("/tuio/2Dcur source");
    // The store goes to 2.0 while the command line holds 1.1, so the value in force stays the same
    // and no key is reported.
    QTest::newRow("overridden protocol") << QByteArray("tuio protocol") << QVariant(QStringLiteral("2.0"))
                                         << QStringLiteral("1.1") << QStringList() << QString();
}

// A change of the store that nobody announced is applied as a Save applies it, except where the command
// line overrides it.
void TestRegistry::streamAndWireSettingsAreFollowed()
{
    QFETCH(QByteArray, key);
    QFETCH(QVariant, value);
    QFETCH(QString, override);
    QFETCH(QStringList, changed);
    QFETCH(QString, announcement);

    // Set before the first start, so that the server already runs with the overridden protocol and
    // the later write is the only change under test.
    if (!override.isEmpty()) {
        prefSetOverride(key.constData(), override);
    }
    QVERIFY(ZnApplySettings(*env->session));
    env->bundles(30);
    TUIOServer* before = nullptr;
    {
        std::lock_guard<std::mutex> lock(DriverSessionProbe::lock(*env->session));
        before = DriverSessionProbe::servers(*env->session).serverForDevice(0);
    }
    QVERIFY(before != nullptr);

    // The type of the value selects the way it is written: the port rows carry an int, the others
    // a string.
    const bool number = value.type() == QVariant::Int;
    const int port = number ? freePort() : 0;
    QVERIFY(!number || port > 0);
    QVERIFY(number ? prefSetSetting(key.constData(), port, ZnPrefDWORD, 0)
                   : prefSetSetting(key.constData(), value, ZnPrefString, 0));
    // followSettings() names the keys whose changes it has just applied; an empty list means that
    // nothing in force differed.
    QCOMPARE(env->session->followSettings(), changed);

    const TUIOStreams& streams = DriverSessionProbe::streams(*env->session);
    // Both streams are checked in each row, so opening one port must not open the other.
    QCOMPARE(streams.webSocketPort(), key == "tuio websocket port" ? port : 0);
    QCOMPARE(streams.tcpPort(), key == "tuio tcp port" ? port : 0);
    const auto announced = env->bundles(30);
    if (announcement.isEmpty()) {
        QVERIFY(announced.empty()); // the server kept running
        std::lock_guard<std::mutex> lock(DriverSessionProbe::lock(*env->session));
        QCOMPARE(DriverSessionProbe::servers(*env->session).serverForDevice(0), before);
    } else {
        // After the old server's goodbye, the new one speaks the new format.
        const auto said = [](const osctest::OscBundle& bundle) {
            // Needs a bundle with at least one message, which the search below tests before it
            // calls this.
            const osctest::OscMessage& first = bundle.messages.front();
            QString text = QString::fromStdString(first.address);
            // A first argument is appended only if it is a string: the cursor message gives
            // "/tuio/2Dcur source", while a frame message that begins with a number gives just
            // "/tuio2/frm".
            if (!first.args.empty() && first.args[0].type == 's') {
                text += QLatin1Char(' ') + QString::fromStdString(first.args[0].s);
            }
            return text;
        };
        // Searched for rather than expected at a fixed place, since the goodbye bundles of the old
        // server come first.
        const auto found = std::find_if(announced.begin(), announced.end(), [&](const osctest::OscBundle& b) {
            return !b.messages.empty() && said(b) == announcement;
        });
        QVERIFY2(found != announced.end(), qPrintable(said(announced.back())));
        if (key == "tuio source name") {
            // The configured name is the part before the @, so the comparison stops there.
            QVERIFY(QString::fromStdString(found->messages.front().args.at(1).s).startsWith("table@"));
        }
    }
    QCOMPARE(env->session->followSettings(), QStringList()); // applied already: nothing to do
}

void TestRegistry::aBadSettingIsLoggedOncePerChange_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("bad");   // as written in the file
    QTest::addColumn<QByteArray>("worse"); // another bad value
    // A null value has a meaning of its own: write() then stores the receiver's port as a number.
    QTest::addColumn<QByteArray>("good");
    QTest::newRow("tcp port as text") << QByteArray("tuio tcp port") << QByteArray("banana") << QByteArray("-1")
                                      << QByteArray("0");
    // 4294967297 is 2^32 + 1, which would turn into the plausible port 1 if it were cut to 32
    // bits. 70000 fits 32 bits but lies above the highest port, 65535.
    QTest::newRow("websocket port beyond 32 bits")
        << QByteArray("tuio websocket port") << QByteArray("4294967297") << QByteArray("70000") << QByteArray("0");
    QTest::newRow("udp port as text") << QByteArray("tuio port") << QByteArray("banana") << QByteArray("apple")
                                      << QByteArray();
    QTest::newRow("boolean") << QByteArray("tuio mouse emulation") << QByteArray("maybe") << QByteArray("2")
                             << QByteArray("yes");
}

// However often the store is read (a start reads it several times, and every change anywhere in the file
// reads it again), a bad value is logged once, and again only when it changes.
void TestRegistry::aBadSettingIsLoggedOncePerChange()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, bad);
    QFETCH(QByteArray, worse);
    QFETCH(QByteArray, good);
    // Stops at "not " because what follows depends on the kind of setting. For the first row it
    // is: Setting "tuio tcp port" is banana, not
    const auto line = [&key](const QByteArray& value) {
        return "Setting \"" + key.toStdString() + "\" is " + value.toStdString() + ", not ";
    };
    const auto count = [](const std::string& text, const std::string& what) {
        int n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    // QVERIFY returns from the lambda only, not from the test: a failed write marks the test as
    // failed and the sequence goes on. For the same reason the lambda has to return void.
    const auto write = [this, &key](const QByteArray& value) {
        if (value.isNull()) {
            QVERIFY(prefSetSetting(key.constData(), int(env->receiver.port()), ZnPrefDWORD, 0));
        } else {
            QVERIFY(prefSetSetting(key.constData(), QString::fromUtf8(value), ZnPrefString, 0));
        }
    };

    // A Qt message handler is a plain function pointer, so the lambda cannot capture and needs a
    // static to write to. It keeps its text between rows, hence the clear().
    static QString logged;
    logged.clear();
    // No check that returns from this function stands between here and the point where the
    // previous handler is put back, as such a return would leave this one installed.
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) { logged += text + QLatin1Char('\n'); });
    write(bad);
    ZnApplySettings(*env->session);
    env->session->loadReceiverSettings();
    env->session->followSettings();
    // Changes an unrelated setting, so that the store is read again while the bad value stays as
    // it was.
    prefSetSetting("tuio source name", QStringLiteral("another change"), ZnPrefString, 0);
    env->session->followSettings();
    write(worse);
    env->session->followSettings();
    env->session->followSettings();
    write(good);
    env->session->followSettings();
    // The first bad value returns after a good one, which counts as a change and is logged again.
    // That makes two lines for it and one for the worse value.
    write(bad);
    env->session->followSettings();
    write(good);
    env->session->followSettings();
    qInstallMessageHandler(previous);
    const std::string log = logged.toStdString();
    QCOMPARE(count(log, line(bad)), 2);
    QCOMPARE(count(log, line(worse)), 1);
    // Counts the common beginning, so a complaint about a good value or about another setting
    // would push the total above 3.
    QCOMPARE(count(log, "Setting \""), 3);
}

void TestRegistry::releaseAllContactsRemovesOnlyContactsThatAreDown()
{
    QVERIFY(ZnInitializeTUIOServer(*env->session));
    {
        std::lock_guard<std::mutex> lock(DriverSessionProbe::lock(*env->session));
        TUIOServer* server = DriverSessionProbe::servers(*env->session).serverForDevice(1);
        // Both contacts get a cursor and are sent once, so the receiver knows two before the
        // release.
        server->addCursor(1, 2, 0.5, 0.5);
        server->addCursor(1, 5, 0.25, 0.25);
        server->sendFrame();
        // Sets the state directly: contact 2 is down, contact 5 has a cursor but is not touching.
        DriverSessionProbe::deviceStates(*env->session)[1].touching =
            QMap<std::int32_t, bool>{{2, true}, {5, false}};
    }
    env->bundles(30);

    {
        std::lock_guard<std::mutex> lock(DriverSessionProbe::lock(*env->session));
        // Called with the lock held, unlike the Zn functions around it.
        env->session->releaseAllContacts();
        // Releasing clears the flag and keeps the entry.
        QCOMPARE(DriverSessionProbe::deviceStates(*env->session)[1].touching,
                 (QMap<std::int32_t, bool>{{2, false}, {5, false}}));
    }
    QVERIFY(env->bundles(30).empty()); // no frame of its own
    // The removal waited in the server and goes out with this frame: of two cursors one is left.
    ZnSendTUIOFrames(*env->session);
    const auto bundles = env->cursorBundles(30);
    QCOMPARE(int(bundles.size()), 1);
    QCOMPARE(osctest::aliveIds(bundles[0])->size(), 1u); // contact 5 stays
}

void TestRegistry::terminateEmptiesTheRegistry()
{
    QVERIFY(ZnInitializeTUIOServer(*env->session));
    env->bundles(30);
    ZnTerminateTUIOServer(*env->session);
    const auto goodbye = env->bundles(30);
    QCOMPARE(int(goodbye.size()), 2); // the empty cursor and object bundles
    // -1 lies outside the running count of ordinary frames.
    QCOMPARE(*osctest::fseq(goodbye[0]), -1);
    std::lock_guard<std::mutex> lock(DriverSessionProbe::lock(*env->session));
    QCOMPARE(DriverSessionProbe::servers(*env->session).count(), 0);
    // With the registry empty a device has no route, so the lookup gives null instead of a pointer
    // to a server that is gone.
    QCOMPARE(DriverSessionProbe::servers(*env->session).serverForDevice(0), nullptr);
}

QTEST_GUILESS_MAIN(TestRegistry)
#include "tst_registry.moc"
