/*
 * Passes the Zn* calls on to the one published session, and holds the arithmetic that turns raw
 * coordinates into normalized ones. A call goes through forward(), which counts it in, loads the
 * session pointer and runs the given lambda on it, or skips the lambda when there is no session.
 * ZnSetCurrentSession() and ZnForgetSession() change the pointer through publish(), which waits
 * for the counted calls to end. The coordinate functions share no state and need no session.
 */
#include "ZnReceiver.h"

#include <chrono>
#include <limits>
#include <thread>

namespace {

// An axis is mirrored as maxCoordinate - v, so 0 and 65535 swap and the range 0 to 65535 maps onto
// itself. Nothing is clamped: an input outside the range gives a result outside 0 to 1.
constexpr std::int32_t maxCoordinate = 65535;

// The current session, published so that the driver's thread and the frame worker find it. Every forwarded
// call counts itself in before it reads the pointer and out when done: a change of session waits until the
// count drops to zero, and every call counted in after the change sees the new pointer (sequentially
// consistent order), so the old session is no longer reached once the change returns.
std::atomic<DriverSession*> currentSession{nullptr};
std::atomic<int> forwardedCalls{0};

class Forwarded
{
public:
    Forwarded() { forwardedCalls.fetch_add(1); }
    ~Forwarded() { forwardedCalls.fetch_sub(1); }
    // A copy would count out a second time for a single count in, and the count could reach zero
    // while a call is still running.
    Forwarded(const Forwarded&) = delete;
    Forwarded& operator=(const Forwarded&) = delete;
    DriverSession* session() const { return currentSession.load(); }
};

template <typename Result, typename Call> Result forward(Result fallback, Call call)
{
    // A named local, so the call stays counted until the lambda has returned. An unnamed temporary
    // would count out again at the end of this line.
    const Forwarded forwarded;
    DriverSession* session = forwarded.session();
    return session != nullptr ? call(*session) : fallback;
}

template <typename Call> void forward(Call call)
{
    const Forwarded forwarded;
    if (DriverSession* session = forwarded.session()) {
        call(*session);
    }
}

// Must not be reached from inside a forwarded call: that call stays counted until it returns, so
// the loop below would wait for it forever.
void publish(DriverSession* session, const DriverSession* expected, bool onlyIfExpected)
{
    DriverSession* current = currentSession.load();
    if (onlyIfExpected && current != expected) {
        return;
    }
    // Stored before the wait, so that calls arriving meanwhile get the new pointer and only the
    // earlier ones have to finish.
    currentSession.store(session);
    // Only at start and shutdown: a short poll until the calls that reached the old session are over.
    while (forwardedCalls.load() != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

// A null session is allowed: later calls then return their fallbacks or do nothing.
void ZnSetCurrentSession(DriverSession* session)
{
    publish(session, nullptr, false);
}

// Does nothing when another session has been published since, so a late farewell from the old one
// leaves its successor in place.
void ZnForgetSession(const DriverSession* session)
{
    publish(nullptr, session, true);
}

// ---- Touch translation ----

int ZnQuarterTurn(int degrees)
{
    // The remainder keeps the sign of degrees, hence the added 360: -90 gives -90, then 270, and
    // 270 stays. 45 stays 45, is no multiple of 90 and returns -1.
    const int turn = ((degrees % 360) + 360) % 360;
    return turn % 90 == 0 ? turn : -1;
}

void ZnTransformPoint(std::int32_t x, std::int32_t y, int rotatedCalibration, int rotation, double* nx,
                      double* ny)
{
    // -90 is 270 and 450 is 90; what is no quarter turn is no rotation (logged when the rotations are read).
    rotatedCalibration = ZnQuarterTurn(rotatedCalibration);
    // A result of -1 matches no case in the switches below and leaves the point as it is.
    rotation = ZnQuarterTurn(rotation);
    std::int32_t x1 = x;
    std::int32_t y1 = y;
    // Calibration goes first and turns the opposite way to rotation, so equal angles cancel out.
    // With 90 for both, (0, 100) becomes (100, 65535) here and (0, 100) again in the second
    // switch.
    switch (rotatedCalibration) {
    case 90:
        x1 = y;
        y1 = maxCoordinate - x;
        break;
    case 180:
        x1 = maxCoordinate - x;
        y1 = maxCoordinate - y;
        break;
    case 270:
        x1 = maxCoordinate - y;
        y1 = x;
        break;
    default:
        break;
    }

    std::int32_t x2 = x1;
    std::int32_t y2 = y1;
    switch (rotation) {
    case 90:
        x2 = maxCoordinate - y1;
        y2 = x1;
        break;
    case 180:
        x2 = maxCoordinate - x1;
        y2 = maxCoordinate - y1;
        break;
    case 270:
        x2 = y1;
        y2 = maxCoordinate - x1;
        break;
    default:
        break;
    }

    *nx = x2 / 65535.0;
    *ny = y2 / 65535.0;
}

void ZNAPI_CALL ZnDataCallback(std::uint32_t userValue, const ZnDataEvent* event)
{
    // The event is handled before the callback returns, on the calling thread; with no session it
    // is dropped.
    forward([userValue, event](DriverSession& session) { session.dataCallback(userValue, event); });
}

void ZnReleaseAllContacts()
{
    forward([](DriverSession& session) { session.releaseAllContacts(); });
}

// ---- Driver connection ----

bool ZnInitializeKorvo()
{
    // The first argument also fixes the result type, and false here can mean either a failed
    // connection or no session.
    return forward(false, [](DriverSession& session) { return session.initializeKorvo(); });
}

void ZnTerminateKorvo(bool restoreMouseEmulation)
{
    forward(
        [restoreMouseEmulation](DriverSession& session) { session.terminateKorvo(restoreMouseEmulation); });
}

bool ZnDriverConnected()
{
    return forward(false, [](DriverSession& session) { return session.driverConnected(); });
}

void ZnUpdateDeviceRotations()
{
    forward([](DriverSession& session) { session.updateDeviceRotations(); });
}

bool ZnDeviceRotationChanged()
{
    return forward(false, [](DriverSession& session) { return session.deviceRotationChanged(); });
}

// ---- Mouse emulation and forwarding ----

void ZnApplyMouseEmulation()
{
    forward([](DriverSession& session) { session.applyMouseEmulation(); });
}

void ZnSetFrontProcess(const QString& fileName)
{
    // Capturing by reference works because the lambda runs before forward() returns, while the
    // caller's string still exists.
    forward([&fileName](DriverSession& session) { session.setFrontProcess(fileName); });
}

void ZnSetFrontProcess(const QStringList& names)
{
    forward([&names](DriverSession& session) { session.setFrontProcess(names); });
}

void ZnLoadReceiverSettings()
{
    forward([](DriverSession& session) { session.loadReceiverSettings(); });
}

void ZnSetForwardingCondition(const char* name, bool value)
{
    forward([name, value](DriverSession& session) { session.setForwardingCondition(name, value); });
}

bool ZnCalibrationToolRunning()
{
    return forward(false, [](DriverSession& session) { return session.calibrationToolRunning(); });
}

bool ZnApplySettings()
{
    return forward(false, [](DriverSession& session) { return session.applySettings(); });
}

QStringList ZnFollowSettings()
{
    return forward(QStringList(), [](DriverSession& session) { return session.followSettings(); });
}

QString ZnSettingsFile()
{
    return forward(QString(), [](DriverSession& session) { return session.settingsFile(); });
}

// ---- Server registry ----

bool ZnInitializeTUIOServer()
{
    return forward(false, [](DriverSession& session) { return session.initializeTUIOServer(); });
}

bool ZnRestartTUIOServers()
{
    return forward(false, [](DriverSession& session) { return session.restartTUIOServers(); });
}

void ZnTerminateTUIOServer()
{
    forward([](DriverSession& session) { session.terminateTUIOServer(); });
}

void ZnSendTUIOFrames()
{
    forward([](DriverSession& session) { session.sendTUIOFrames(); });
}

QString ZnTUIOServerStatus()
{
    return forward(QString(), [](DriverSession& session) { return session.tuioServerStatus(); });
}

QStringList ZnTUIODestinations()
{
    return forward(QStringList(), [](DriverSession& session) { return session.tuioDestinations(); });
}

int ZnLiveTouchCount()
{
    return forward(0, [](DriverSession& session) { return session.liveTouchCount(); });
}

double ZnTUIOQuietMs()
{
    // Without a session nothing is ever due, which infinity expresses. A fallback of 0 would say
    // that something is due right now.
    return forward(std::numeric_limits<double>::infinity(),
                   [](DriverSession& session) { return session.tuioQuietMs(); });
}
