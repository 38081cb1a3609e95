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
    void serverForDeviceFollowsTheSettings();
    void removeDeviceCursorsRemovesOnlyContactsThatAreDown();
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
        env->session->tuioServers.addServer(host, port++);
    }
    QCOMPARE(ZnTUIOServerStatus(), expected.contains("%1") ? expected.arg(env->receiver.port()) : expected);
}

void TestRegistry::textsResolvingToOneDestinationShareAServer()
{
    const int port = env->receiver.port();
    QVERIFY(env->session->tuioServers.addServer("localhost", port));
    QVERIFY(env->session->tuioServers.addServer("LOCALHOST", port));
    QVERIFY(env->session->tuioServers.addServer("127.0.0.1", port));
    QCOMPARE(env->session->tuioServers.count(), 1);
    QCOMPARE(int(env->bundles(30).size()), 2); // one announcement: empty cursor and object bundles
    // The destination is listed once, under the first text that led to it.
    QCOMPARE(ZnTUIOServerStatus(), QStringLiteral("TUIO Server running on localhost:%1").arg(port));
    QVERIFY(env->session->tuioServers.addServer("127.0.0.1", port + 1));
    QCOMPARE(env->session->tuioServers.count(), 2);
    std::lock_guard<std::mutex> lock(env->session->driverLock);
    QVERIFY(env->session->tuioServers.server("localhost", port) != nullptr);
    QCOMPARE(env->session->tuioServers.server("LOCALHOST", port),
             env->session->tuioServers.server("localhost", port));
    QCOMPARE(env->session->tuioServers.server("127.0.0.1", port),
             env->session->tuioServers.server("localhost", port));
    QVERIFY(env->session->tuioServers.server("127.0.0.1", port + 1) !=
            env->session->tuioServers.server("localhost", port));
}

void TestRegistry::serversAreOrderedByHostThenPort()
{
    const int port = env->receiver.port();
    for (const auto& text :
         {qMakePair(QStringLiteral("localhost"), port + 1), qMakePair(QStringLiteral("127.0.0.2"), port),
          qMakePair(QStringLiteral("127.0.0.1"), port + 2), qMakePair(QStringLiteral("127.0.0.1"), port)}) {
        QVERIFY(env->session->tuioServers.addServer(text.first, text.second));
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
    std::lock_guard<std::mutex> lock(env->session->driverLock);
    QCOMPARE(env->session->tuioServers.count(), 1);
    QVERIFY(env->session->tuioServers.serverForDevice(1) != nullptr);
}

void TestRegistry::startingTwiceKeepsTheServers()
{
    QVERIFY(ZnInitializeTUIOServer());
    env->bundles(30);
    std::vector<TUIOServer*> before;
    {
        std::lock_guard<std::mutex> lock(env->session->driverLock);
        before.push_back(env->session->tuioServers.serverForDevice(0));
    }
    QVERIFY(ZnInitializeTUIOServer());
    QVERIFY(env->bundles(30).empty()); // no new server announced itself
    std::lock_guard<std::mutex> lock(env->session->driverLock);
    QCOMPARE(env->session->tuioServers.count(), 1);
    QCOMPARE(env->session->tuioServers.serverForDevice(0), before[0]);
}

void TestRegistry::serverForDeviceFollowsTheSettings()
{
    const int port = env->receiver.port();
    env->session->tuioServers.addServer("127.0.0.1", port);
    env->session->tuioServers.addServer("127.0.0.1", port + 1);
    std::lock_guard<std::mutex> lock(env->session->driverLock);
    TUIOServer* global = env->session->tuioServers.server("127.0.0.1", port);
    TUIOServer* second = env->session->tuioServers.server("127.0.0.1", port + 1);

    QCOMPARE(env->session->tuioServers.serverForDevice(3), global);

    // Per display: device 3 names the second server, device 4 has nothing of its own and gets the
    // built-in default, which has no server here (no fall-back to the driver-wide destination).
    prefSetSetting("tuio displays have own host", true, ZnPrefBool, 0);
    prefSetSetting("tuio host", QStringLiteral("127.0.0.1"), ZnPrefString, 3);
    prefSetSetting("tuio port", port + 1, ZnPrefDWORD, 3);
    QCOMPARE(env->session->tuioServers.serverForDevice(3), second);
    QCOMPARE(env->session->tuioServers.serverForDevice(4), nullptr);

    // Read afresh on every call.
    prefSetSetting("tuio port", port, ZnPrefDWORD, 3);
    QCOMPARE(env->session->tuioServers.serverForDevice(3), global);
}

void TestRegistry::removeDeviceCursorsRemovesOnlyContactsThatAreDown()
{
    QVERIFY(ZnInitializeTUIOServer());
    {
        std::lock_guard<std::mutex> lock(env->session->driverLock);
        TUIOServer* server = env->session->tuioServers.serverForDevice(1);
        server->addCursor(1, 2, 0.5, 0.5);
        server->addCursor(1, 5, 0.25, 0.25);
        server->sendFrame();
    }
    env->bundles(30);

    QMap<std::int32_t, bool> touching{{2, true}, {5, false}};
    {
        std::lock_guard<std::mutex> lock(env->session->driverLock);
        env->session->tuioServers.removeDeviceCursors(1, touching);
    }
    QCOMPARE(touching, (QMap<std::int32_t, bool>{{2, false}, {5, false}}));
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
    std::lock_guard<std::mutex> lock(env->session->driverLock);
    QCOMPARE(env->session->tuioServers.count(), 0);
    QCOMPARE(env->session->tuioServers.serverForDevice(0), nullptr);
}

QTEST_GUILESS_MAIN(TestRegistry)
#include "tst_registry.moc"
