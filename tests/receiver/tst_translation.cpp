/*
 * Feeds driver events into a receiver session and checks the TUIO bundles that reach a UDP
 * receiver. One environment serves the whole run and gets a fresh session before each test. An
 * event goes through the data callback, which records touches and positions per device and contact
 * and operates the cursors. The result goes out at once with the driver rate on, and otherwise
 * when a test sends a frame. Tests look at the device states under the session's lock and release
 * it before feeding an event on the same thread, since the callback takes that lock too.
 */
#include "DriverSessionProbe.h"
#include "ReceiverTestEnvironment.h"

#include "../tuio/StderrCapture.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

using osctest::OscBundle;

class TestTranslation : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void downAddsAtTheLastPosition();
    void downWithoutPositionAddsAtOrigin();
    void repeatedStatesDoNothing();
    void alternativePositionTypeMoves();
    void currentRotationApplies();
    void quitRequestIsQueuedToTheApplication();
    void forwardingOffChangesNothing();
    void devicesSharingAServerKeepTheirOwnCursors();
    void driverRateSendsEachChangeAtOnce();
    void withoutDriverRateOnlyTicksSend();
    void contactDownWithoutServerAppearsOnceAServerExists();
    void releaseAllContactsRemovesCursorsWithoutAFrame();
    void lostLinkReleasesEveryContact();
    void touchRacingTheEndOfForwardingIsDropped();
    void protocolChangeMovesAHeldFingerToTheNewProtocol();

private:
    // Sends one frame by hand and returns the cursor bundles that follow. An empty result means
    // the frame had no cursor change to report and no repeat left to send.
    std::vector<OscBundle> frame()
    {
        ZnSendTUIOFrames(*env->session);
        return env->cursorBundles(30);
    }
    // The frames that repeat the alive list after the live cursors changed.
    void settle()
    {
        // A change goes out in one frame and is repeated in three more. Tests run these off before
        // they expect an empty frame.
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(int(frame().size()), 1);
        }
    }

    std::unique_ptr<ReceiverTestEnvironment> env;
};

void TestTranslation::initTestCase()
{
    env = std::make_unique<ReceiverTestEnvironment>();
    QVERIFY(env->receiver.isOpen());
}

// The settings come before the fresh session, which is to start with them. Ending the old server
// and starting the new one send bundles of their own; these are read away at the end, so a test
// sees only what it caused. Settings not listed here stay as the last test left them, so a test
// that changes another one puts it back.
void TestTranslation::init()
{
    prefSetSetting("tuio send packets at korvo rate", false, ZnPrefBool, 0);
    prefSetSetting("tuio protocol", QString(), ZnPrefString, 0);
    prefSetSetting("tuio port", int(env->receiver.port()), ZnPrefDWORD, 0);
    env->freshSession(); // the old one's servers say goodbye
    QVERIFY(ZnInitializeTUIOServer(*env->session));
    env->bundles(30);
}

void TestTranslation::cleanupTestCase()
{
    env.reset();
}

void TestTranslation::downAddsAtTheLastPosition()
{
    // A position is remembered while the contact is up and used when it goes down. 13107 is 65535
    // / 5 and 26214 twice that, so the cursor appears at 0.2 and 0.4.
    feed(*env->session, makeEvent(ZnEventPosition, 1, 3, 13107, 26214));
    QVERIFY(frame().empty()); // a contact that is up is not a cursor

    feed(*env->session, makeEvent(ZnEventTouchState, 1, 3, 0, 0, 1));
    auto bundles = frame();
    QCOMPARE(int(bundles.size()), 1);
    QCOMPARE(osctest::aliveIds(bundles[0])->size(), 1u);
    auto sets = osctest::setMessages(bundles[0]);
    QCOMPARE(int(sets.size()), 1);
    // The wire carries 32-bit floats, so the expected double is narrowed the same way.
    QCOMPARE(sets[0].x, float(0.2));
    QCOMPARE(sets[0].y, float(0.4));

    feed(*env->session, makeEvent(ZnEventPosition, 1, 3, 65535, 0));
    sets = osctest::setMessages(frame().at(0));
    QCOMPARE(int(sets.size()), 1);
    QCOMPARE(sets[0].x, 1.0f);
    QCOMPARE(sets[0].y, 0.0f);

    feed(*env->session, makeEvent(ZnEventTouchState, 1, 3, 0, 0, 0));
    bundles = frame();
    // The lift still sends a bundle: an empty alive list is what tells clients that the cursor is
    // gone.
    QCOMPARE(int(bundles.size()), 1);
    QVERIFY(osctest::aliveIds(bundles[0])->empty());
}

void TestTranslation::downWithoutPositionAddsAtOrigin()
{
    // No position came before this touch. Had 500 been taken for one, the cursor would stand near
    // 0.0076 and not at 0.
    feed(*env->session,
         makeEvent(ZnEventTouchState, 2, 9, 500, 500, 1)); // a touch event's x and y are not positions
    const auto sets = osctest::setMessages(frame().at(0));
    QCOMPARE(int(sets.size()), 1);
    QCOMPARE(sets[0].x, 0.0f);
    QCOMPARE(sets[0].y, 0.0f);
}

void TestTranslation::repeatedStatesDoNothing()
{
    feed(*env->session, makeEvent(ZnEventTouchState, 1, 1, 0, 0, 1));
    QCOMPARE(int(frame().size()), 1);
    settle();

    // Repeats and unknown event types must send nothing and also write nothing to stderr.
    StderrCapture errors;
    feed(*env->session, makeEvent(ZnEventTouchState, 1, 1, 0, 0, 1));
    QVERIFY(frame().empty());
    feed(*env->session, makeEvent(ZnEventTouchState, 1, 1, 0, 0, 0));
    QCOMPARE(int(frame().size()), 1);
    settle();
    feed(*env->session, makeEvent(ZnEventTouchState, 1, 1, 0, 0, 0));
    QVERIFY(frame().empty());
    feed(*env->session, makeEvent(12345, 1, 1, 0, 0, 1)); // unknown types change nothing
    QVERIFY(frame().empty());
    QCOMPARE(QString::fromStdString(errors.finish()), QString());
}

void TestTranslation::alternativePositionTypeMoves()
{
    feed(*env->session, makeEvent(ZnEventTouchState, 1, 4, 0, 0, 1));
    frame();
    feed(*env->session, makeEvent(ZnEventPositionAlt, 1, 4, 0, 65535));
    const auto sets = osctest::setMessages(frame().at(0));
    QCOMPARE(int(sets.size()), 1);
    QCOMPARE(sets[0].y, 1.0f);
}

void TestTranslation::currentRotationApplies()
{
    {
        // The state is changed under the lock, and the block ends before the events are fed
        // because the callback locks the same mutex. Indexing creates the entry for device 1,
        // which no event has named yet.
        std::lock_guard<std::mutex> lock(DriverSessionProbe::lock(*env->session));
        DriverSessionProbe::deviceStates(*env->session)[1].rotation = 90;
    }
    feed(*env->session, makeEvent(ZnEventPosition, 1, 0, 0, 0));
    feed(*env->session, makeEvent(ZnEventTouchState, 1, 0, 0, 0, 1));
    const auto sets = osctest::setMessages(frame().at(0));
    QCOMPARE(int(sets.size()), 1);
    // A rotation of 90 takes the origin to full scale in x: (0, 0) becomes (65535, 0), or 1 and 0.
    QCOMPARE(sets[0].x, 1.0f);
    QCOMPARE(sets[0].y, 0.0f);
}

void TestTranslation::quitRequestIsQueuedToTheApplication()
{
    // Delivered on another thread, as the driver does; the loop below ends only through the queued quit.
    DriverSession& session = *env->session;
    // Joined before the loop starts. A direct quit has no effect on a loop that is not running
    // yet, so the guard would end it with 1; a queued quit is still waiting when exec begins and
    // gives 0.
    std::thread driverThread([&session] { feed(session, makeEvent(ZnEventQuitRequest, 5, 6)); });
    driverThread.join();
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    guard.start(5000);
    QCOMPARE(QCoreApplication::exec(), 0);

    std::lock_guard<std::mutex> lock(DriverSessionProbe::lock(*env->session));
    QVERIFY(DriverSessionProbe::deviceStates(*env->session).contains(5));
    // The default of true makes a missing entry fail, so the event must have recorded contact 6 as
    // up.
    QCOMPARE(DriverSessionProbe::deviceStates(*env->session)[5].touching.value(6, true), false);
    QVERIFY(DriverSessionProbe::deviceStates(*env->session)[5].positions.isEmpty());
}

void TestTranslation::forwardingOffChangesNothing()
{
    DriverSessionProbe::setForwardingEnabled(*env->session, false);
    feed(*env->session, makeEvent(ZnEventPosition, 1, 2, 100, 100));
    feed(*env->session, makeEvent(ZnEventTouchState, 1, 2, 0, 0, 1));
    // Switched on again before the frame, so an empty frame shows that the events were dropped and
    // not merely held back.
    DriverSessionProbe::setForwardingEnabled(*env->session, true);
    QVERIFY(frame().empty());
    std::lock_guard<std::mutex> lock(DriverSessionProbe::lock(*env->session));
    QVERIFY(DriverSessionProbe::deviceStates(*env->session).isEmpty());
}

void TestTranslation::devicesSharingAServerKeepTheirOwnCursors()
{
    // One finger on each of two displays that share the global destination, both contact 0.
    StderrCapture errors;
    feed(*env->session, makeEvent(ZnEventPosition, 1, 0, 0, 0));
    feed(*env->session, makeEvent(ZnEventTouchState, 1, 0, 0, 0, 1));
    feed(*env->session, makeEvent(ZnEventPosition, 2, 0, 65535, 65535));
    feed(*env->session, makeEvent(ZnEventTouchState, 2, 0, 0, 0, 1));
    auto bundles = frame();
    QCOMPARE(int(bundles.size()), 1);
    const std::vector<std::int32_t> both = *osctest::aliveIds(bundles[0]);
    QCOMPARE(int(both.size()), 2);
    QCOMPARE(int(osctest::setMessages(bundles[0]).size()), 2);

    // The second display's move and lift act on its own cursor only.
    feed(*env->session, makeEvent(ZnEventPosition, 2, 0, 65535, 0));
    bundles = frame();
    auto sets = osctest::setMessages(bundles.at(0));
    QCOMPARE(int(sets.size()), 1);
    // The alive list has the cursors in the order they were added, so both[1] belongs to device 2.
    QCOMPARE(sets[0].sessionId, both[1]);
    QCOMPARE(sets[0].x, 1.0f);
    QCOMPARE(sets[0].y, 0.0f);
    feed(*env->session, makeEvent(ZnEventTouchState, 2, 0, 0, 0, 0));
    bundles = frame();
    QCOMPARE(*osctest::aliveIds(bundles.at(0)), std::vector<std::int32_t>{both[0]});
    QCOMPARE(QString::fromStdString(errors.finish()), QString());
}

void TestTranslation::driverRateSendsEachChangeAtOnce()
{
    prefSetSetting("tuio send packets at korvo rate", true, ZnPrefBool, 0);
    QVERIFY(ZnApplySettings(*env->session)); // the switch is decided when the settings are applied

    feed(*env->session, makeEvent(ZnEventPosition, 1, 1, 100, 100)); // no cursor operated: nothing sent
    QVERIFY(env->cursorBundles(30).empty());
    feed(*env->session, makeEvent(ZnEventTouchState, 1, 1, 0, 0, 1));
    QCOMPARE(int(env->cursorBundles(30).size()), 1);
    // Five moves, five bundles: the first one goes from x 100 to 0, so it is a change as well.
    for (int i = 0; i < 5; ++i) {
        feed(*env->session, makeEvent(ZnEventPosition, 1, 1, 1000 * i, 100));
    }
    QCOMPARE(int(env->cursorBundles(30).size()), 5);
    feed(*env->session, makeEvent(ZnEventTouchState, 1, 1, 0, 0, 1)); // already down: no operation, no frame
    QVERIFY(env->cursorBundles(30).empty());
    feed(*env->session, makeEvent(ZnEventTouchState, 1, 1, 0, 0, 0));
    const auto bundles = env->cursorBundles(30);
    QCOMPARE(int(bundles.size()), 1);
    QVERIFY(osctest::aliveIds(bundles[0])->empty());
}

void TestTranslation::withoutDriverRateOnlyTicksSend()
{
    feed(*env->session, makeEvent(ZnEventTouchState, 1, 1, 0, 0, 1));
    for (int i = 0; i < 5; ++i) {
        feed(*env->session, makeEvent(ZnEventPosition, 1, 1, 1000 * i, 100));
    }
    QVERIFY(env->cursorBundles(30).empty());
    // The touch and the five moves fold into one bundle with one set message, at the last
    // position, x 4000.
    const auto bundles = frame();
    QCOMPARE(int(bundles.size()), 1);
    const auto sets = osctest::setMessages(bundles[0]);
    QCOMPARE(int(sets.size()), 1);
    QCOMPARE(sets[0].x, float(4000 / 65535.0));
}

void TestTranslation::contactDownWithoutServerAppearsOnceAServerExists()
{
    // Per-display destinations with no display enumerated: no display has a server.
    prefSetSetting("tuio displays have own host", true, ZnPrefBool, 0);
    QVERIFY(ZnApplySettings(*env->session));
    feed(*env->session, makeEvent(ZnEventTouchState, 1, 8, 0, 0, 1));
    {
        std::lock_guard<std::mutex> lock(DriverSessionProbe::lock(*env->session));
        // The touch is recorded although there is no server to give it a cursor; the later server
        // can show the contact only because of this record.
        QVERIFY(DriverSessionProbe::deviceStates(*env->session)[1].touching.value(8));
    }
    prefSetSetting("tuio displays have own host", false, ZnPrefBool, 0);
    QVERIFY(ZnApplySettings(*env->session));
    env->bundles(30); // the old server's goodbye, the new one's announcement

    // The held contact is a cursor of the new server: it moves and lifts like any other.
    StderrCapture errors;
    // No second touch event is fed, so the cursor checked below has to come from the recorded
    // touch.
    feed(*env->session, makeEvent(ZnEventPosition, 1, 8, 13107, 26214));
    auto bundles = frame();
    QCOMPARE(int(bundles.size()), 1);
    QCOMPARE(osctest::aliveIds(bundles[0])->size(), 1u);
    const auto sets = osctest::setMessages(bundles[0]);
    QCOMPARE(int(sets.size()), 1);
    QCOMPARE(sets[0].x, float(0.2));
    QCOMPARE(sets[0].y, float(0.4));
    feed(*env->session, makeEvent(ZnEventTouchState, 1, 8, 0, 0, 0));
    bundles = frame();
    QCOMPARE(int(bundles.size()), 1);
    QVERIFY(osctest::aliveIds(bundles[0])->empty());
    QCOMPARE(QString::fromStdString(errors.finish()), QString());
}

void TestTranslation::releaseAllContactsRemovesCursorsWithoutAFrame()
{
    feed(*env->session, makeEvent(ZnEventTouchState, 1, 2, 0, 0, 1));
    feed(*env->session, makeEvent(ZnEventTouchState, 1, 5, 0, 0, 1));
    feed(*env->session, makeEvent(ZnEventTouchState, 1, 5, 0, 0, 0));
    QCOMPARE(osctest::aliveIds(frame().at(0))->size(), 2u); // contact 5's tap is shown once
    {
        std::lock_guard<std::mutex> lock(DriverSessionProbe::lock(*env->session));
        // Called with the lock held, here and in the racing test below. It marks the contacts up
        // and sends nothing itself; the next frame carries the empty alive list.
        ZnReleaseAllContacts(*env->session);
        QVERIFY(!DriverSessionProbe::deviceStates(*env->session)[1].touching.value(2));
        QVERIFY(!DriverSessionProbe::deviceStates(*env->session)[1].touching.value(5));
    }
    QVERIFY(env->cursorBundles(30).empty());
    const auto bundles = frame();
    QCOMPARE(int(bundles.size()), 1);
    QVERIFY(osctest::aliveIds(bundles[0])->empty());
}

void TestTranslation::lostLinkReleasesEveryContact()
{
    feed(*env->session, makeEvent(ZnEventTouchState, 1, 2, 0, 0, 1));
    feed(*env->session, makeEvent(ZnEventTouchState, 3, 4, 0, 0, 1));
    QCOMPARE(osctest::aliveIds(frame().at(0))->size(), std::size_t(2));
    // Registered before the event is fed; the test also fails if the message does not come.
    QTest::ignoreMessage(QtDebugMsg,
                         "Lost the connection to the Korvo driver; released all touches, reconnecting.");
    // Device and contact are 0 here, yet the contacts of devices 1 and 3 are both released: the
    // loss is not tied to one display.
    feed(*env->session, makeEvent(ZnEventLinkLost, 0, 0));
    QVERIFY(!env->session->driverConnected());
    {
        std::lock_guard<std::mutex> lock(DriverSessionProbe::lock(*env->session));
        QVERIFY(!DriverSessionProbe::deviceStates(*env->session)[1].touching.value(2));
        QVERIFY(!DriverSessionProbe::deviceStates(*env->session)[3].touching.value(4));
    }
    const auto bundles = frame();
    QCOMPARE(int(bundles.size()), 1);
    QVERIFY(osctest::aliveIds(bundles[0])->empty());
}

namespace {

// The scheduler state of one of this process's threads, as /proc shows it ('S' while it waits on a lock).
char threadState(pid_t tid)
{
    // The thread name in parentheses may itself hold spaces and brackets, so the search is for the
    // last bracket. The state letter follows after a space: in "12 (x) S 1" the bracket is at 5
    // and the S at 7. A file that does not open or a line cut short gives '?', which the caller's
    // wait takes as not waiting yet.
    QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
    if (!stat.open(QIODevice::ReadOnly))
        return '?';
    const QByteArray line = stat.readAll();
    const int close = line.lastIndexOf(')');
    return close > 0 && close + 2 < line.size() ? line.at(close + 2) : '?';
}

} // namespace

// A touch that passed the forwarding check and then waited for the lock while forwarding stopped (the
// calibration tool started, every contact released) must not add a cursor whose lift would be ignored.
void TestTranslation::touchRacingTheEndOfForwardingIsDropped()
{
    std::atomic<pid_t> tid{0};
    std::thread driverThread;
    // Asked before the lock is held: the event is to wait for it inside the callback.
    const std::uint32_t userValue = env->session->callbackUserValue();
    {
        // Taken before the thread starts, so the event cannot get through first.
        std::unique_lock<std::mutex> lock(DriverSessionProbe::lock(*env->session));
        driverThread = std::thread([&tid, userValue] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            const ZnDataEvent down = makeEvent(ZnEventTouchState, 1, 6, 0, 0, 1);
            ZnDataCallback(userValue, &down);
        });
        // The id is checked first, as there is no /proc entry to read until the thread has stored
        // it. Turning forwarding off before the thread sleeps could let the plain forwarding check
        // drop the event, which is not the case under test.
        QTRY_VERIFY_WITH_TIMEOUT(tid != 0 && threadState(tid) == 'S',
                                 10000); // blocked on DriverSessionProbe::lock(*env->session)
        // What ZnSetForwardingCondition does under the lock.
        DriverSessionProbe::setForwardingEnabled(*env->session, false);
        // Both steps belong in one locked stretch. The touch goes on when the lock is released and
        // has to look at forwarding again, or it would add a cursor after the release.
        ZnReleaseAllContacts(*env->session);
    }
    // Outside the block, since the thread can finish only once the lock is free.
    driverThread.join();
    DriverSessionProbe::setForwardingEnabled(*env->session, true);
    std::lock_guard<std::mutex> lock(DriverSessionProbe::lock(*env->session));
    // value(1) adds no entry, so a device that was not recorded at all passes as well.
    QVERIFY(!DriverSessionProbe::deviceStates(*env->session).value(1).touching.value(6));
}

void TestTranslation::protocolChangeMovesAHeldFingerToTheNewProtocol()
{
    feed(*env->session, makeEvent(ZnEventPosition, 1, 6, 13107, 26214));
    feed(*env->session, makeEvent(ZnEventTouchState, 1, 6, 0, 0, 1));
    const auto added = frame();
    QCOMPARE(int(added.size()), 1);
    QCOMPARE(osctest::aliveIds(added[0])->size(), 1u);

    prefSetSetting("tuio protocol", QStringLiteral("2.0"), ZnPrefString, 0);
    QVERIFY(ZnApplySettings(*env->session));
    // The TUIO 1.1 cursor ends: the old server's goodbye lists nothing alive.
    bool ended = false;
    // An fseq of -1 together with an empty alive list marks the goodbye and sets it apart from a
    // numbered frame in which a cursor was lifted.
    for (const OscBundle& bundle : env->bundles(30)) {
        const auto alive = osctest::aliveIds(bundle);
        ended = ended || (alive && alive->empty() && osctest::fseq(bundle) == -1);
    }
    QVERIFY(ended);

    // The next frame adds the held finger in TUIO 2.0, where it is; its lift removes it there.
    const auto pointerIds = [](const std::vector<OscBundle>& bundles, const char* address) {
        // A pointer message has further integers after the session id, so the loop stops at the
        // first; an alive message is all ids and is read to its end.
        std::vector<std::int32_t> ids;
        for (const OscBundle& bundle : bundles) {
            for (const osctest::OscMessage& message : bundle.messages) {
                if (message.address == address) {
                    for (const osctest::OscArgument& argument : message.args) {
                        if (argument.type == 'i') {
                            ids.push_back(argument.i);
                        }
                        if (message.address == "/tuio2/ptr") {
                            break; // the session id only
                        }
                    }
                }
            }
        }
        return ids;
    };
    ZnSendTUIOFrames(*env->session);
    const auto moved = env->bundles(30);
    const auto pointers = pointerIds(moved, "/tuio2/ptr");
    QCOMPARE(int(pointers.size()), 1);
    // The alive list must name exactly the pointer that was sent: the same finger, once.
    QCOMPARE(pointerIds(moved, "/tuio2/alv"), pointers);
    const osctest::OscMessage* pointer = nullptr;
    for (const osctest::OscMessage& message : moved.at(0).messages) {
        pointer = message.address == "/tuio2/ptr" ? &message : pointer;
    }
    QVERIFY(pointer != nullptr);
    // Arguments 3 and 4 of a TUIO 2.0 pointer are x and y, after three ids. The values show that
    // the position fed before the change was kept.
    QCOMPARE(pointer->args.at(3).f, float(0.2));
    QCOMPARE(pointer->args.at(4).f, float(0.4));

    feed(*env->session, makeEvent(ZnEventTouchState, 1, 6, 0, 0, 0));
    ZnSendTUIOFrames(*env->session);
    const auto lifted = env->bundles(30);
    QCOMPARE(int(lifted.size()), 1);
    QVERIFY(pointerIds(lifted, "/tuio2/alv").empty());
}

QTEST_GUILESS_MAIN(TestTranslation)
#include "tst_translation.moc"
