#include "ZnReceiver.h"

#include "TUIOThreadWorker.h"
#include "prefs.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QMetaObject>

#include <chrono>
#include <cstring>
#include <thread>

std::mutex driverLock;

QMap<unsigned char, ZnDeviceState> deviceStates;
std::atomic<bool> forwardingEnabled{true};

namespace {
// True from a connection whose helper was alive after our callback was registered until the library reports
// its loss or we close it. Written under driverLock; read anywhere.
std::atomic<bool> driverConnected{false};
} // namespace

bool ZnDriverConnected()
{
    return driverConnected.load();
}

bool mouseEmulationSetting = true;
QStringList appsWithoutMouseEmulation;
QString frontProcessName;
QMap<QString, bool> forwardingConditions;

#if defined(_WIN32)
const char* const ZnFallbackSettingsFolder = "C:\\Program Files\\Korvo";
#else
const char* const ZnFallbackSettingsFolder = "/opt/korvo";
#endif

namespace {

constexpr std::int32_t maxCoordinate = 65535;
constexpr int settingsPathSize = 1024;
const char* const calibrationToolName = "Korvo - ZNCALIB";

bool sendsAtDriverRate()
{
    return prefGetSetting("tuio send packets at korvo rate", ZnPrefBool, 0).toBool();
}

// Reads a device's rotation and calibration angle; failed reads leave 0.
void readDeviceRotation(unsigned char device, std::int32_t* rotation, std::int32_t* calibration)
{
    int degrees = 0;
    std::uint32_t calibrated = 0;
    DLL_ZnApiGetRotate(device, &degrees);
    DLL_ZnApiGetSettingDWORD(device, "rotatedcalibration", &calibrated);
    *rotation = degrees;
    *calibration = static_cast<std::int32_t>(calibrated);
}

} // namespace

// ---- Touch translation ----

void ZnTransformPoint(std::int32_t x, std::int32_t y, int rotatedCalibration, int rotation, double* nx,
                      double* ny)
{
    std::int32_t x1 = x;
    std::int32_t y1 = y;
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

void ZNAPI_CALL ZnDataCallback(std::uint32_t /*userValue*/, const ZnDataEvent* event)
{
    if (event == nullptr) {
        return;
    }
    if (event->type == ZnEventQuitRequest) {
        // This runs on the driver's thread: the quit has to be queued to the GUI thread's loop.
        if (QCoreApplication* app = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(app, "quit", Qt::QueuedConnection);
        }
    }
    if (event->type == ZnEventLinkLost) {
        {
            std::lock_guard<std::mutex> lock(driverLock);
            // No cursor outlives the link: the next frame lists none alive.
            ZnReleaseAllContacts();
            driverConnected.store(false);
        }
        qDebug() << "Lost the connection to the Korvo driver; released all touches, reconnecting.";
        return;
    }
    if (!forwardingEnabled.load(std::memory_order_relaxed)) {
        return;
    }

    std::lock_guard<std::mutex> lock(driverLock);
    // Forwarding may have stopped while this event waited for the lock; its contacts were released then.
    if (!forwardingEnabled.load(std::memory_order_relaxed)) {
        return;
    }
    const unsigned char device = event->device;
    ZnDeviceState& state = deviceStates[device];
    const std::int32_t contact = event->contact;
    auto touching = state.touching.find(contact);
    if (touching == state.touching.end()) {
        touching = state.touching.insert(contact, false);
    }

    // A contact's moves and lift go to the server that holds its cursor; only a new cursor (or a contact
    // that has none) follows the settings.
    TUIOServer* server = nullptr;
    const auto serverOfContact = [&] {
        server = tuioServers.serverOfContact(device, contact);
        if (server == nullptr) {
            server = tuioServers.serverForDevice(device);
        }
        return server;
    };
    bool operated = false;
    switch (event->type) {
    case ZnEventTouchState: {
        const bool down = event->touchState != 0;
        if (down == touching.value()) {
            break;
        }
        touching.value() = down;
        if (down) {
            server = tuioServers.serverForDevice(device);
            if (server != nullptr) {
                const QPair<double, double>& position = state.positions[contact];
                server->addCursor(device, contact, position.first, position.second);
                operated = true;
            }
        } else if (serverOfContact() != nullptr) {
            server->removeCursor(device, contact);
            operated = true;
        }
        break;
    }
    case ZnEventPosition:
    case ZnEventPositionAlt: {
        double x = 0.0;
        double y = 0.0;
        ZnTransformPoint(event->x, event->y, state.rotatedCalibration, state.rotation, &x, &y);
        state.positions[contact] = qMakePair(x, y);
        if (touching.value() && serverOfContact() != nullptr) {
            server->moveCursor(device, contact, x, y);
            operated = true;
        }
        break;
    }
    default:
        break;
    }

    if (operated) {
        // An idle frame worker sleeps until the next keep-alive: this frame is due at its next tick.
        FrameWake::process().notify();
        if (sendsAtDriverRate()) {
            server->sendFrame();
        }
    }
}

void ZnReleaseAllContacts()
{
    for (auto it = deviceStates.begin(); it != deviceStates.end(); ++it) {
        tuioServers.removeDeviceCursors(it.key(), it.value().touching);
    }
}

// ---- Driver connection ----

bool ZnInitializeKorvo()
{
    char folder[settingsPathSize] = {};
    DLL_ZnApiDefaultSettingsPath(folder, settingsPathSize);
    folder[settingsPathSize - 1] = '\0';

    // No separator is inserted: the driver reports its folder with one.
    if (!QFileInfo(QString::fromLocal8Bit(folder) + QLatin1String("znkorvo.ini")).isFile()) {
        qDebug()
            << "Warning: ZnApiDefaultSettingsPath did not return valid path to znkorvo.ini. Using platform "
               "default instead.";
        std::strncpy(folder, ZnFallbackSettingsFolder, settingsPathSize - 1);
    }
    // Connecting can wait on the helper: done before the lock is taken.
    DLL_ZnApiInit(folder);
    if (DLL_ZnApiOpen() == 0) {
        qDebug() << "Critical error: ZnApiOpen failure.  Cannot receive touch events from the Korvo.";
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(driverLock);
        DLL_ZnApiRegisterDataCallback(0, 0, ZnEventMask, ZnDataCallback);
        // A connection that ended before the callback was registered reported its loss to nobody; one that
        // ends from now on reports it to the callback, which waits for this lock and so comes after us.
        driverConnected.store(DLL_ZnApiHelperProcessId() != -1);
    }

    ZnUpdateDeviceRotations();
    return true;
}

namespace {

// After a request timeout the library refuses every call for a second: keep asking for a while.
bool restoreMouseEmulation()
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(2);
    for (;;) {
        if (DLL_ZnApiMousePortInterfaceEnable(1) != 0) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace

void ZnTerminateKorvo(bool restoreMouseEmulation)
{
    {
        std::lock_guard<std::mutex> lock(driverLock);
        ZnReleaseAllContacts();
        DLL_ZnApiUnregisterDataCallback(ZnDataCallback);
        driverConnected.store(false);
    }
    // Requests to the helper can wait: made without the lock.
    if (restoreMouseEmulation && !::restoreMouseEmulation()) {
        qDebug() << "Failed to switch the Korvo's mouse emulation back on at exit.";
    }
    DLL_ZnApiClose();
    DLL_ZnApiTerminate();
}

void ZnUpdateDeviceRotations()
{
    std::lock_guard<std::mutex> lock(driverLock);
    for (int index = 0;; ++index) {
        const unsigned char device = DLL_ZnApiGetRelativeDevice(index);
        if (device == 0) {
            break;
        }
        ZnDeviceState& state = deviceStates[device];
        readDeviceRotation(device, &state.rotation, &state.rotatedCalibration);
    }
}

bool ZnDeviceRotationChanged()
{
    std::lock_guard<std::mutex> lock(driverLock);
    for (auto it = deviceStates.cbegin(); it != deviceStates.cend(); ++it) {
        std::int32_t rotation = 0;
        std::int32_t calibration = 0;
        readDeviceRotation(it.key(), &rotation, &calibration);
        if (rotation != it.value().rotation || calibration != it.value().rotatedCalibration) {
            return true;
        }
    }
    return false;
}

// ---- Mouse emulation and forwarding ----

void ZnApplyMouseEmulation()
{
    const bool on = forwardingEnabled.load(std::memory_order_relaxed) &&
                    !appsWithoutMouseEmulation.contains(frontProcessName) && mouseEmulationSetting;
    // Sent every time, so that the driver hears the current state even after it restarted.
    DLL_ZnApiMousePortInterfaceEnable(on ? 1 : 0);
}

void ZnSetFrontProcess(const QString& fileName)
{
    if (fileName.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive)) {
        frontProcessName = fileName.left(fileName.size() - 4);
    } else {
        frontProcessName = fileName;
    }
    ZnApplyMouseEmulation();
}

void ZnLoadReceiverSettings()
{
    appsWithoutMouseEmulation =
        prefGetSetting("tuio apps without mouse emulation", ZnPrefStringList, 0).toStringList();
    mouseEmulationSetting = prefGetSetting("tuio mouse emulation", ZnPrefBool, 0).toBool();
    ZnApplyMouseEmulation();
}

void ZnSetForwardingCondition(const char* name, bool value)
{
    {
        std::lock_guard<std::mutex> lock(driverLock);
        forwardingConditions.insert(QString::fromUtf8(name), value);
        bool all = true;
        for (bool condition : qAsConst(forwardingConditions)) {
            all = all && condition;
        }
        forwardingEnabled.store(all, std::memory_order_relaxed);
        if (!all) {
            ZnReleaseAllContacts();
        }
    }
    // A request to the helper: not under the lock.
    ZnApplyMouseEmulation();
}

bool ZnCalibrationToolRunning()
{
    return DLL_ZnApiProgramConcurrency(calibrationToolName, 0, 1, 0) == 0;
}

bool ZnApplySettings()
{
    {
        std::lock_guard<std::mutex> lock(driverLock);
        ZnLoadReceiverSettings();
        ZnApplyMouseEmulation();
    }
    // The servers are resolved and created outside the lock and swapped in under it.
    return ZnRestartTUIOServers();
}
