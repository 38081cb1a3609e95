// The driver session with a fake driver API: which requests each operation makes, with which answer, and
// that none of them is made while driverLock is held.
#include "ReceiverTestEnvironment.h"

#include <QtTest>

#include <future>
#include <memory>

namespace {

// The session under test; the fakes are plain functions, as the library's are.
DriverSession* tested = nullptr;
QStringList requests;
QByteArray settingsFolder;

// Whether another thread could take the lock just now (this thread holding it would make try_lock undefined).
bool lockIsFree()
{
    return std::async(std::launch::async,
                      [] {
                          if (!tested->driverLock.try_lock()) {
                              return false;
                          }
                          tested->driverLock.unlock();
                          return true;
                      })
        .get();
}

void record(const QString& request)
{
    requests << request + (lockIsFree() ? QString() : QStringLiteral(" UNDER THE LOCK"));
}

int ZNAPI_CALL fakeDefaultSettingsPath(char* buffer, int bufferSize)
{
    qstrncpy(buffer, settingsFolder.constData(), static_cast<unsigned>(bufferSize));
    return 1;
}
int ZNAPI_CALL fakeInit(const char*)
{
    record(QStringLiteral("init"));
    return 1;
}
int ZNAPI_CALL fakeOpen()
{
    record(QStringLiteral("open"));
    return 1;
}
int ZNAPI_CALL fakeHelperProcessId()
{
    return 4321;
}
int ZNAPI_CALL fakeRegister(std::uint32_t, std::uint32_t, std::uint32_t, ZnDataCallbackFunction)
{
    return 1;
}
int ZNAPI_CALL fakeUnregister(ZnDataCallbackFunction)
{
    return 1;
}
int ZNAPI_CALL fakeClose()
{
    record(QStringLiteral("close"));
    return 1;
}
int ZNAPI_CALL fakeTerminate()
{
    record(QStringLiteral("terminate"));
    return 1;
}
unsigned char ZNAPI_CALL fakeRelativeDevice(int index)
{
    return index == 0 ? 1 : 0;
}
int ZNAPI_CALL fakeRotate(unsigned char, int* degrees)
{
    record(QStringLiteral("rotation"));
    *degrees = 90;
    return 1;
}
int ZNAPI_CALL fakeSettingDWORD(unsigned char, const char* name, std::uint32_t* value)
{
    record(QString::fromUtf8(name));
    *value = 0;
    return 1;
}
int ZNAPI_CALL fakeMouseEmulation(int enable)
{
    record(QStringLiteral("mouse emulation %1").arg(enable));
    return 1;
}
int ZNAPI_CALL fakeProgramConcurrency(const char* name, int, int, int)
{
    record(QStringLiteral("is running: ") + QString::fromUtf8(name));
    return 1;
}

const ZnDriverApi fakeApi{fakeDefaultSettingsPath,
                          fakeInit,
                          fakeOpen,
                          fakeHelperProcessId,
                          fakeRegister,
                          fakeUnregister,
                          fakeClose,
                          fakeTerminate,
                          fakeRelativeDevice,
                          fakeRotate,
                          fakeSettingDWORD,
                          fakeMouseEmulation,
                          fakeProgramConcurrency};

using Operation = void (*)();

} // namespace

Q_DECLARE_METATYPE(Operation)

class TestSession : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void requestsAreMadeWithoutTheLock_data();
    void requestsAreMadeWithoutTheLock();
    void zeroWithoutACurrentSession();

private:
    std::unique_ptr<ReceiverTestEnvironment> env;
    std::unique_ptr<DriverSession> session;
};

void TestSession::initTestCase()
{
    env = std::make_unique<ReceiverTestEnvironment>();
    env->session.reset(); // this test's sessions use the fake API
    settingsFolder = env->home.path().toUtf8() + '/';
}

void TestSession::init()
{
    prefSetSetting("tuio mouse emulation", true, ZnPrefBool, 0);
    prefSetSetting("tuio apps without mouse emulation", QStringList{QStringLiteral("xclock")},
                   ZnPrefStringList, 0);
    session = std::make_unique<DriverSession>(fakeApi);
    tested = session.get();
    session->makeCurrent();
    requests.clear();
}

void TestSession::cleanup()
{
    session.reset();
    tested = nullptr;
}

void TestSession::cleanupTestCase()
{
    env.reset();
}

void TestSession::requestsAreMadeWithoutTheLock_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<QStringList>("expected");
    const auto row = [](const char* name, Operation operation, const QStringList& expected) {
        QTest::newRow(name) << operation << expected;
    };
    row("connect", [] { ZnInitializeKorvo(); },
        {QStringLiteral("init"), QStringLiteral("open"), QStringLiteral("rotation"),
         QStringLiteral("rotatedcalibration")});
    row("disconnect", [] { ZnTerminateKorvo(true); },
        {QStringLiteral("mouse emulation 1"), QStringLiteral("close"), QStringLiteral("terminate")});
    row("load settings", [] { ZnLoadReceiverSettings(); }, {QStringLiteral("mouse emulation 1")});
    row("apply settings", [] { ZnApplySettings(); },
        {QStringLiteral("mouse emulation 1"), QStringLiteral("mouse emulation 1")});
    row("listed front process",
        [] {
            ZnLoadReceiverSettings();
            ZnSetFrontProcess(QStringLiteral("xclock.exe"));
        },
        {QStringLiteral("mouse emulation 1"), QStringLiteral("mouse emulation 0")});
    row("forwarding stops", [] { ZnSetForwardingCondition("calibration", false); },
        {QStringLiteral("mouse emulation 0")});
    row("calibration tool", [] { ZnCalibrationToolRunning(); },
        {QStringLiteral("is running: Korvo - ZNCALIB")});
    row("rotation check",
        [] {
            ZnUpdateDeviceRotations();
            ZnDeviceRotationChanged();
        },
        {QStringLiteral("rotation"), QStringLiteral("rotatedcalibration"), QStringLiteral("rotation"),
         QStringLiteral("rotatedcalibration")});
}

void TestSession::requestsAreMadeWithoutTheLock()
{
    QFETCH(Operation, operation);
    QFETCH(QStringList, expected);
    operation();
    QCOMPARE(requests, expected);
}

void TestSession::zeroWithoutACurrentSession()
{
    session.reset();
    QVERIFY(!ZnInitializeKorvo());
    QVERIFY(!ZnApplySettings());
    QCOMPARE(ZnTUIOServerStatus(), QString());
    ZnApplyMouseEmulation();
    const ZnDataEvent down = makeEvent(ZnEventTouchState, 1, 2, 0, 0, 1);
    ZnDataCallback(0, &down);
    QCOMPARE(requests, QStringList());
}

QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
