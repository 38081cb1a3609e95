#include "DriverSessionProbe.h"
#include "ReceiverTestEnvironment.h"

#include "../tuio/StderrCapture.h"

#include <QtTest>

#include <memory>

namespace {

QStringList shownWarnings;

void recordWarning(const QString& title, const QString& text)
{
    shownWarnings << title + QLatin1Char('|') + text;
}

const char* const unresolvableHost = "no-such-host.invalid";

} // namespace

class TestRegistry : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void statusText_data();
    void statusText();
    void textsResolvingToOneDestinationShareAServer();
    void serversAreOrderedByHostThenPort();
    void failedServerShowsOneWarningAndStaysRegistered();
    void startingTwiceKeepsTheServers();
    void routesAreDecidedWhenSettingsAreApplied();
    void releaseAllContactsRemovesOnlyContactsThatAreDown();
    void terminateEmptiesTheRegistry();

private:
    std::unique_ptr<ReceiverTestEnvironment> env;
};

void TestRegistry::initTestCase()
{
    env = std::make_unique<ReceiverTestEnvironment>();
    ZnSetWarningPresenter(recordWarning);
}

void TestRegistry::init()
{
    env->freshSession();
    env->bundles(30); // the goodbyes of the previous test's servers
    shownWarnings.clear();
    prefSetSetting("tuio host", QStringLiteral("127.0.0.1"), ZnPrefString, 0);
    prefSetSetting("tuio port", int(env->receiver.port()), ZnPrefDWORD, 0);
    prefSetSetting("tuio displays have own host", false, ZnPrefBool, 0);
}

void TestRegistry::cleanupTestCase()
{
    ZnSetWarningPresenter(nullptr);
    env.reset();
}

void TestRegistry::statusText_data()
{
    QTest::addColumn<QStringList>("hosts"); // each "host" is started on its own port
    QTest::addColumn<QString>("expected");

    QTest::newRow("none") << QStringList() << "TUIO server not running";
    QTest::newRow("one running") << QStringList{"127.0.0.1"} << "TUIO Server running on 127.0.0.1:%1";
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
    QCOMPARE(ZnTUIOServerStatus(), expected.contains("%1") ? expected.arg(env->receiver.port()) : expected);
}

void TestRegistry::textsResolvingToOneDestinationShareAServer()
{
    const int port = env->receiver.port();
    QVERIFY(DriverSessionProbe::addServer(*env->session, "localhost", port));
    QVERIFY(DriverSessionProbe::addServer(*env->session, "LOCALHOST", port));
    QVERIFY(DriverSessionProbe::addServer(*env->session, "127.0.0.1", port));
    QCOMPARE(DriverSessionProbe::servers(*env->session).count(), 1);
    QCOMPARE(int(env->bundles(30).size()), 2); // one announcement: empty cursor and object bundles
    // The destination is listed once, under the first text that led to it.
    QCOMPARE(ZnTUIOServerStatus(), QStringLiteral("TUIO Server running on localhost:%1").arg(port));
    QVERIFY(DriverSessionProbe::addServer(*env->session, "127.0.0.1", port + 1));
    QCOMPARE(DriverSessionProbe::servers(*env->session).count(), 2);
    std::lock_guard<std::mutex> lock(DriverSessionProbe::lock(*env->session));
    QVERIFY(DriverSessionProbe::servers(*env->session).server("localhost", port) != nullptr);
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
    QCOMPARE(ZnTUIODestinations(), expected);
}

void TestRegistry::failedServerShowsOneWarningAndStaysRegistered()
{
    prefSetSetting("tuio host", QString::fromLatin1(unresolvableHost), ZnPrefString, 0);
    prefSetSetting("tuio port", 4444, ZnPrefDWORD, 0);

    StderrCapture errors;
    QTest::ignoreMessage(QtDebugMsg, "Failed to initialize TUIO server!");
    QVERIFY(!ZnInitializeTUIOServer());
    // The resolver's reason follows the host, on the error stream and in the box.
    const QString said = QString::fromStdString(errors.finish());
    QVERIFY2(said.startsWith(QStringLiteral("cannot resolve no-such-host.invalid: ")) &&
                 said.endsWith('\n') && said.count('\n') == 1 && said.size() > 40,
             qPrintable(said));
    const QString failure = said.trimmed();
    QCOMPARE(shownWarnings,
             QStringList{QStringLiteral("Korvo-TUIO-Server|Korvo-TUIO-Server failed to start due "
                                        "to a critical error.\nReason: ") +
                         failure +
                         QStringLiteral("\nTry configuring the TUIO server to use a "
                                        "different host and port in the Settings window.")});
    QCOMPARE(ZnTUIOServerStatus(), QStringLiteral("TUIO server not running"));
    std::lock_guard<std::mutex> lock(DriverSessionProbe::lock(*env->session));
    QCOMPARE(DriverSessionProbe::servers(*env->session).count(), 1);
    QVERIFY(DriverSessionProbe::servers(*env->session).serverForDevice(1) != nullptr);
}

void TestRegistry::startingTwiceKeepsTheServers()
{
    QVERIFY(ZnInitializeTUIOServer());
    env->bundles(30);
    std::vector<TUIOServer*> before;
    {
        std::lock_guard<std::mutex> lock(DriverSessionProbe::lock(*env->session));
        before.push_back(DriverSessionProbe::servers(*env->session).serverForDevice(0));
    }
    QVERIFY(ZnInitializeTUIOServer());
    QVERIFY(env->bundles(30).empty()); // no new server announced itself
    std::lock_guard<std::mutex> lock(DriverSessionProbe::lock(*env->session));
    QCOMPARE(DriverSessionProbe::servers(*env->session).count(), 1);
    QCOMPARE(DriverSessionProbe::servers(*env->session).serverForDevice(0), before[0]);
}

void TestRegistry::routesAreDecidedWhenSettingsAreApplied()
{
    const int port = env->receiver.port();
    QVERIFY(ZnApplySettings());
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
    QCOMPARE(routeOf(3), global);

    // Per display: the enumerated display 1 names the second port; display 3 is not enumerated and has no
    // route. Nothing changes until the settings are applied.
    prefSetSetting("tuio displays have own host", true, ZnPrefBool, 0);
    prefSetSetting("tuio host", QStringLiteral("127.0.0.1"), ZnPrefString, 1);
    prefSetSetting("tuio port", port + 1, ZnPrefDWORD, 1);
    QCOMPARE(routeOf(1), global);
    QCOMPARE(ZnFollowSettings(),
             (QStringList{QStringLiteral("tuio displays have own host"), QStringLiteral("tuio port")}));
    QVERIFY(serverOf(port + 1) != nullptr);
    QCOMPARE(routeOf(1), serverOf(port + 1));
    QCOMPARE(routeOf(3), nullptr);
    QCOMPARE(ZnFollowSettings(), QStringList()); // applied already: nothing to do
}

void TestRegistry::releaseAllContactsRemovesOnlyContactsThatAreDown()
{
    QVERIFY(ZnInitializeTUIOServer());
    {
        std::lock_guard<std::mutex> lock(DriverSessionProbe::lock(*env->session));
        TUIOServer* server = DriverSessionProbe::servers(*env->session).serverForDevice(1);
        server->addCursor(1, 2, 0.5, 0.5);
        server->addCursor(1, 5, 0.25, 0.25);
        server->sendFrame();
        DriverSessionProbe::deviceStates(*env->session)[1].touching =
            QMap<std::int32_t, bool>{{2, true}, {5, false}};
    }
    env->bundles(30);

    {
        std::lock_guard<std::mutex> lock(DriverSessionProbe::lock(*env->session));
        env->session->releaseAllContacts();
        QCOMPARE(DriverSessionProbe::deviceStates(*env->session)[1].touching,
                 (QMap<std::int32_t, bool>{{2, false}, {5, false}}));
    }
    QVERIFY(env->bundles(30).empty()); // no frame of its own
    ZnSendTUIOFrames();
    const auto bundles = env->cursorBundles(30);
    QCOMPARE(int(bundles.size()), 1);
    QCOMPARE(osctest::aliveIds(bundles[0])->size(), 1u); // contact 5 stays
}

void TestRegistry::terminateEmptiesTheRegistry()
{
    QVERIFY(ZnInitializeTUIOServer());
    env->bundles(30);
    ZnTerminateTUIOServer();
    const auto goodbye = env->bundles(30);
    QCOMPARE(int(goodbye.size()), 2); // the empty cursor and object bundles
    QCOMPARE(*osctest::fseq(goodbye[0]), -1);
    std::lock_guard<std::mutex> lock(DriverSessionProbe::lock(*env->session));
    QCOMPARE(DriverSessionProbe::servers(*env->session).count(), 0);
    QCOMPARE(DriverSessionProbe::servers(*env->session).serverForDevice(0), nullptr);
}

QTEST_GUILESS_MAIN(TestRegistry)
#include "tst_registry.moc"
