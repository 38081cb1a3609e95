// The driver session with a fake driver API: which requests each operation makes, with which answer, and
// that none of them (settings reads included) is made while driverLock is held.
#include "DriverSessionProbe.h"
#include "ReceiverTestEnvironment.h"

#include <QtTest>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The session under test; the fakes are plain functions, as the library's are.
DriverSession* tested = nullptr;
// In the order they were made. A mark for the lock makes an entry differ from the expected text,
// so comparing the lists checks the locking too.
QStringList requests;
QStringList settingsReads; // "tuio ..." keys as read, each marked when made under the lock
QByteArray settingsFolder;
// Given as the answer for "tuio port", so that the session's packets reach the environment's
// receiver.
int receiverPort = 0;
// One entry per registration, the last being the current connection. Tests pass these to
// ZnDataCallback() to play the driver.
std::vector<std::uint32_t> registeredUserValues;

// Whether another thread could take the lock just now (this thread holding it would make try_lock undefined).
bool lockIsFree()
{
    // launch::async forces a new thread; a deferred call would run on this one inside get(). The
    // other thread gives the lock back at once, and get() waits for it, so the probe leaves
    // nothing held.
    return std::async(std::launch::async,
                      [] {
                          if (!DriverSessionProbe::lock(*tested).try_lock()) {
                              return false;
                          }
                          DriverSessionProbe::lock(*tested).unlock();
                          return true;
                      })
        .get();
}

void record(const QString& request)
{
    // Settings reads go to a list of their own, so the expected requests need not name them. The
    // test is on the beginning of the text: "rotatedcalibration" and "write tuio port" both count
    // as requests.
    QStringList& list = request.startsWith(QLatin1String("tuio ")) ? settingsReads : requests;
    list << request + (lockIsFree() ? QString() : QStringLiteral(" UNDER THE LOCK"));
}

int ZNAPI_CALL fakeDefaultSettingsPath(char* buffer, int bufferSize)
{
    // qstrncpy() cuts the text to the buffer and still ends it with a null character.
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
// Keeps the user value rather than recording a request, so registrations do not appear in the
// expected lists.
int ZNAPI_CALL fakeRegister(std::uint32_t userValue, std::uint32_t, std::uint32_t, ZnDataCallbackFunction)
{
    registeredUserValues.push_back(userValue);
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
    // Index 0 is device 1 and other indexes give 0, so there is a single display. That is why each
    // rotation check in the expected lists asks once.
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
    *value = qstrcmp(name, "tuio port") == 0 ? static_cast<std::uint32_t>(receiverPort) : 0;
    return 1;
}
// Packets go at the driver's rate, so that the touch path has every reason to look at a setting.
int ZNAPI_CALL fakeSettingSZ(unsigned char, const char* name, char* buffer, int bufferSize)
{
    record(QString::fromUtf8(name));
    const char* text = "";
    if (qstrcmp(name, "tuio send packets at korvo rate") == 0 || qstrcmp(name, "tuio mouse emulation") == 0) {
        text = "true";
    } else if (qstrcmp(name, "tuio apps without mouse emulation") == 0) {
        text = "xclock";
    }
    qstrncpy(buffer, text, static_cast<unsigned>(bufferSize));
    // A name without a text here yields an empty buffer and 0, whereas the numeric fake answers 1
    // for each name.
    return *text != '\0';
}
// Writes are recorded but not stored: reading the name again gives the same answer as before.
int ZNAPI_CALL fakeSetSettingDWORD(unsigned char, const char* name, std::uint32_t)
{
    record(QStringLiteral("write ") + QString::fromUtf8(name));
    return 1;
}
int ZNAPI_CALL fakeSetSettingSZ(unsigned char, const char* name, const char*)
{
    record(QStringLiteral("write ") + QString::fromUtf8(name));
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

// The fields are filled by position, so the order has to match ZnDriverApi. Several of these
// functions share a signature, and swapping two of them would compile without complaint.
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
                          fakeProgramConcurrency,
                          fakeSettingSZ,
                          fakeSetSettingDWORD,
                          fakeSetSettingSZ};

using Operation = void (*)();

// Holds the first touch event until released; counts the position events that reach it.
struct HoldingTarget : DriverEventTarget
{
    // Guards the fields below, which the driver thread, the freeing thread and the test all use.
    std::mutex mutex;
    // Signals in both directions: the target reports that it was entered, and the test reports
    // that it may go on.
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    bool returned = false;
    int positions = 0;

    void driverEvent(std::uint32_t, const ZnDataEvent* event) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Position events pass straight through even while a touch event is held, which lets the
        // test probe whether records still arrive.
        if (event->type == ZnEventPosition) {
            ++positions;
            return;
        }
        entered = true;
        changed.notify_all();
        // Waiting gives up the mutex, so positions can still be counted while this call is held.
        changed.wait(lock, [this] { return released; });
        // Set as the last step of the held call, still under the mutex, so whoever sees it knows
        // that the target's work is over.
        returned = true;
    }
    int positionCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return positions;
    }
};

} // namespace

// Lets the function pointer type serve as a test data column. The macro specializes a Qt template
// and therefore stands at global scope.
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
    void freeingACallbackSlotWaitsForTheCallInProgress();
    void touchPathReadsNoSettings();
    void lateLinkLostOfAnEarlierConnectionIsIgnored();

private:
    std::unique_ptr<ReceiverTestEnvironment> env;
    FrameWake frameWake;
    TUIONumbering numbering;
    // Built from numbering and frameWake; declared after them, it is destroyed before them.
    std::unique_ptr<DriverSession> session;
};

void TestSession::initTestCase()
{
    env = std::make_unique<ReceiverTestEnvironment>();
    env->session.reset(); // this test's sessions use the fake API
    settingsFolder = env->home.path().toUtf8() + '/';
    receiverPort = env->receiver.port();
}

void TestSession::init()
{
    session = std::make_unique<DriverSession>(numbering, frameWake, fakeApi);
    tested = session.get();
    // Cleared after construction, so the lists hold only what the test itself sets off.
    requests.clear();
    settingsReads.clear();
    registeredUserValues.clear();
}

void TestSession::cleanup()
{
    // The plain pointer is cleared last, because a request made during destruction would still go
    // through record(), which reaches the lock by way of it.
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
    // Turns each lambda without captures into the Operation pointer that the column holds;
    // streamed directly, a lambda would have a type of its own.
    const auto row = [](const char* name, Operation operation, const QStringList& expected) {
        QTest::newRow(name) << operation << expected;
    };
    row("connect", [] { ZnInitializeKorvo(*tested); },
        {QStringLiteral("init"), QStringLiteral("open"), QStringLiteral("rotation"),
         QStringLiteral("rotatedcalibration")});
    // Mouse emulation is switched back on before the driver is closed, and closing comes before
    // terminating.
    row("disconnect", [] { ZnTerminateKorvo(*tested, true); },
        {QStringLiteral("mouse emulation 1"), QStringLiteral("close"), QStringLiteral("terminate")});
    row("load settings", [] { ZnLoadReceiverSettings(*tested); }, {QStringLiteral("mouse emulation 1")});
    row("apply settings", [] { ZnApplySettings(*tested); }, {QStringLiteral("mouse emulation 1")});
    row("listed front process",
        [] {
            ZnLoadReceiverSettings(*tested);
            // The fake lists "xclock", so this also shows that the name matches with ".exe"
            // attached. Loading turns emulation on, and the listed process then turns it off.
            ZnSetFrontProcess(*tested, QStringLiteral("xclock.exe"));
        },
        {QStringLiteral("mouse emulation 1"), QStringLiteral("mouse emulation 0")});
    row("forwarding stops", [] { ZnSetForwardingCondition(*tested, "calibration", false); },
        {QStringLiteral("mouse emulation 0")});
    row("calibration tool", [] { ZnCalibrationToolRunning(*tested); },
        {QStringLiteral("is running: Korvo - ZNCALIB")});
    row("rotation check",
        [] {
            // Each of the two calls asks for the rotation and the calibration afresh, so the pair
            // appears twice.
            ZnUpdateDeviceRotations(*tested);
            ZnDeviceRotationChanged(*tested);
        },
        {QStringLiteral("rotation"), QStringLiteral("rotatedcalibration"), QStringLiteral("rotation"),
         QStringLiteral("rotatedcalibration")});
}

void TestSession::requestsAreMadeWithoutTheLock()
{
    QFETCH(Operation, operation);
    QFETCH(QStringList, expected);
    operation();
    // Fails on a missing, extra or reordered request, and on one made under the lock.
    QCOMPARE(requests, expected);
    QVERIFY2(settingsReads.filter(QStringLiteral("UNDER THE LOCK")).isEmpty(),
             qPrintable(settingsReads.join('\n')));
}

// The driver does not wait for a call in progress when its callback is unregistered: the receiver of the
// call must outlive it all the same.
void TestSession::freeingACallbackSlotWaitsForTheCallInProgress()
{
    HoldingTarget target;
    auto slot = std::make_unique<DriverCallbackSlot>(target);
    // Fetched while the slot exists; afterwards the number is all that the driver's side has, and
    // it may arrive after the slot is gone.
    const std::uint32_t userValue = slot->userValue(1);
    const ZnDataEvent down = makeEvent(ZnEventTouchState, 1, 2, 0, 0, 1);
    std::thread driverThread([userValue, &down] { ZnDataCallback(userValue, &down); });
    // Results are gathered here and checked after both joins. A failed QVERIFY would return with
    // threads still joinable, and destroying such a std::thread ends the program.
    bool entered = false;
    {
        std::unique_lock<std::mutex> lock(target.mutex);
        entered =
            target.changed.wait_for(lock, std::chrono::seconds(30), [&target] { return target.entered; });
    }
    bool returnedFirst = false;
    std::thread freeing([&slot, &target, &returnedFirst] {
        // Has to block until the held call has left the target. If it came back early, returned
        // would still be false when it is read next.
        slot.reset();
        std::lock_guard<std::mutex> lock(target.mutex);
        returnedFirst = target.returned;
    });
    // Once a record no longer reaches the target, the slot is being freed: only then may the held call end.
    const ZnDataEvent move = makeEvent(ZnEventPosition, 1, 2, 10, 10);
    const bool freeingBegan = QTest::qWaitFor(
        [&target, userValue, &move] {
            const int before = target.positionCount();
            ZnDataCallback(userValue, &move);
            // Say four positions were counted: if one more record leaves the count at four, the
            // slot no longer passes records on. While it still does, the count rises and the probe
            // is repeated.
            return target.positionCount() == before;
        },
        30000);
    {
        std::lock_guard<std::mutex> lock(target.mutex);
        // Done whether or not the earlier waits succeeded, since otherwise the held call would
        // never end and the join below would hang.
        target.released = true;
    }
    target.changed.notify_all();
    driverThread.join();
    freeing.join();
    QVERIFY(entered);
    QVERIFY(freeingBegan);
    QVERIFY(returnedFirst);
}

void TestSession::touchPathReadsNoSettings()
{
    QVERIFY(ZnInitializeKorvo(*tested));
    QVERIFY(ZnApplySettings(*tested));
    // Proves that the key is read when settings are applied, so that the empty list further down
    // has something to say.
    QVERIFY(settingsReads.contains(QStringLiteral("tuio send packets at korvo rate")));
    QVERIFY2(settingsReads.filter(QStringLiteral("UNDER THE LOCK")).isEmpty(),
             qPrintable(settingsReads.join('\n')));
    env->bundles(30);
    // From here on the list shows only reads made by the touch path.
    settingsReads.clear();

    const std::uint32_t connection = registeredUserValues.back();
    // A position comes before the touch, then down, move and up: four records, for which three
    // cursor bundles are expected.
    for (const ZnDataEvent& event :
         {makeEvent(ZnEventPosition, 1, 2, 1000, 2000), makeEvent(ZnEventTouchState, 1, 2, 0, 0, 1),
          makeEvent(ZnEventPosition, 1, 2, 3000, 2000), makeEvent(ZnEventTouchState, 1, 2, 0, 0, 0)}) {
        ZnDataCallback(connection, &event);
    }
    QCOMPARE(settingsReads, QStringList());
    // The driver rate was decided when the settings were applied: each operation sent its frame at once.
    QCOMPARE(int(env->cursorBundles(30).size()), 3);
}

void TestSession::lateLinkLostOfAnEarlierConnectionIsIgnored()
{
    QVERIFY(ZnInitializeKorvo(*tested));
    QVERIFY(ZnApplySettings(*tested));
    const std::uint32_t first = registeredUserValues.back();
    // The helper restarted: the watchdog connects again, and a finger goes down on the new connection.
    ZnTerminateKorvo(*tested, false);
    QVERIFY(ZnInitializeKorvo(*tested));
    const std::uint32_t second = registeredUserValues.back();
    // The number is what tells the connections apart. If it were reused, a late record of the
    // first would pass for one of the second.
    QVERIFY(second != first);
    const ZnDataEvent down = makeEvent(ZnEventTouchState, 1, 2, 0, 0, 1);
    ZnDataCallback(second, &down);
    QCOMPARE(tested->liveTouchCount(), 1);

    // The old event thread passed its check before the reconnect and delivers its record only now.
    ZnDataEvent lost{};
    lost.type = ZnEventLinkLost;
    // The first connection is already terminated, so its number must lead to no effect: the link
    // stays up and the finger stays down.
    ZnDataCallback(first, &lost);
    QVERIFY(tested->driverConnected());
    QCOMPARE(tested->liveTouchCount(), 1);

    // The current connection's own record still counts.
    ZnDataCallback(second, &lost);
    // Losing the link also ends the touches in progress, since no record of the finger lifting can
    // follow on it.
    QVERIFY(!tested->driverConnected());
    QCOMPARE(tested->liveTouchCount(), 0);
}

QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
