#include "DriverSession.h"

#include "TUIONumbering.h"
#include "TUIOThreadWorker.h"
#include "ZnReceiver.h"
#include "prefs.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QMetaObject>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#if defined(_WIN32)
const char* const ZnFallbackSettingsFolder = "C:\\Program Files\\Korvo";
#else
const char* const ZnFallbackSettingsFolder = "/opt/korvo";
#endif

namespace {

constexpr int settingsPathSize = 1024;
const char* const calibrationToolName = "Korvo - ZNCALIB";

bool sendsAtDriverRate()
{
    return prefGetSetting("tuio send packets at korvo rate", ZnPrefBool, 0).toBool();
}

struct DeviceRotation
{
    unsigned char device = 0;
    std::int32_t rotation = 0;
    std::int32_t calibration = 0;
};

// Reads a device's rotation and calibration angle; failed reads leave 0.
DeviceRotation readDeviceRotation(const ZnDriverApi& api, unsigned char device)
{
    int degrees = 0;
    std::uint32_t calibrated = 0;
    api.getRotate(device, &degrees);
    api.getSettingDWORD(device, "rotatedcalibration", &calibrated);
    return DeviceRotation{device, degrees, static_cast<std::int32_t>(calibrated)};
}

} // namespace

const ZnDriverApi& ZnDriverApi::library()
{
    static const ZnDriverApi api{DLL_ZnApiDefaultSettingsPath,
                                 DLL_ZnApiInit,
                                 DLL_ZnApiOpen,
                                 DLL_ZnApiHelperProcessId,
                                 DLL_ZnApiRegisterDataCallback,
                                 DLL_ZnApiUnregisterDataCallback,
                                 DLL_ZnApiClose,
                                 DLL_ZnApiTerminate,
                                 DLL_ZnApiGetRelativeDevice,
                                 DLL_ZnApiGetRotate,
                                 DLL_ZnApiGetSettingDWORD,
                                 DLL_ZnApiMousePortInterfaceEnable,
                                 DLL_ZnApiProgramConcurrency};
    return api;
}

DriverSession::DriverSession(const ZnDriverApi& api, const TickClock* tickClock)
    : tuioServers(driverLock, deviceStates, tickClock), api(api)
{
}

DriverSession::~DriverSession()
{
    ZnForgetSession(this);
}

void DriverSession::makeCurrent()
{
    ZnSetCurrentSession(this);
}

// ---- Touch translation ----

void DriverSession::dataCallback(const ZnDataEvent* event)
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
            releaseAllContacts();
            connected.store(false);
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

void DriverSession::releaseAllContacts()
{
    for (auto it = deviceStates.begin(); it != deviceStates.end(); ++it) {
        tuioServers.removeDeviceCursors(it.key(), it.value().touching);
    }
}

// ---- Driver connection ----

bool DriverSession::initializeKorvo()
{
    char folder[settingsPathSize] = {};
    api.defaultSettingsPath(folder, settingsPathSize);
    folder[settingsPathSize - 1] = '\0';

    // No separator is inserted: the driver reports its folder with one.
    if (!QFileInfo(QString::fromLocal8Bit(folder) + QLatin1String("znkorvo.ini")).isFile()) {
        qDebug()
            << "Warning: ZnApiDefaultSettingsPath did not return valid path to znkorvo.ini. Using platform "
               "default instead.";
        std::strncpy(folder, ZnFallbackSettingsFolder, settingsPathSize - 1);
    }
    // Connecting can wait on the helper: done before the lock is taken.
    api.init(folder);
    if (api.open() == 0) {
        qDebug() << "Critical error: ZnApiOpen failure.  Cannot receive touch events from the Korvo.";
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(driverLock);
        api.registerDataCallback(0, 0, ZnEventMask, ZnDataCallback);
        // A connection that ended before the callback was registered reported its loss to nobody; one that
        // ends from now on reports it to the callback, which waits for this lock and so comes after us.
        connected.store(api.helperProcessId() != -1);
    }

    updateDeviceRotations();
    return true;
}

// After a request timeout the library refuses every call for a second: keep asking for a while.
bool DriverSession::restoreMouseEmulationAtExit()
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(2);
    for (;;) {
        if (api.mousePortInterfaceEnable(1) != 0) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void DriverSession::terminateKorvo(bool restoreMouseEmulation)
{
    {
        std::lock_guard<std::mutex> lock(driverLock);
        releaseAllContacts();
        api.unregisterDataCallback(ZnDataCallback);
        connected.store(false);
    }
    // Requests to the helper can wait: made without the lock.
    if (restoreMouseEmulation && !restoreMouseEmulationAtExit()) {
        qDebug() << "Failed to switch the Korvo's mouse emulation back on at exit.";
    }
    api.close();
    api.terminate();
}

void DriverSession::updateDeviceRotations()
{
    // Read from the settings store before the lock is taken; only the results are stored under it.
    std::vector<DeviceRotation> read;
    for (int index = 0;; ++index) {
        const unsigned char device = api.getRelativeDevice(index);
        if (device == 0) {
            break;
        }
        read.push_back(readDeviceRotation(api, device));
    }
    std::lock_guard<std::mutex> lock(driverLock);
    for (const DeviceRotation& rotation : read) {
        ZnDeviceState& state = deviceStates[rotation.device];
        state.rotation = rotation.rotation;
        state.rotatedCalibration = rotation.calibration;
    }
}

bool DriverSession::deviceRotationChanged()
{
    std::vector<DeviceRotation> known;
    {
        std::lock_guard<std::mutex> lock(driverLock);
        for (auto it = deviceStates.cbegin(); it != deviceStates.cend(); ++it) {
            known.push_back(DeviceRotation{it.key(), it.value().rotation, it.value().rotatedCalibration});
        }
    }
    for (const DeviceRotation& rotation : known) {
        const DeviceRotation now = readDeviceRotation(api, rotation.device);
        if (now.rotation != rotation.rotation || now.calibration != rotation.calibration) {
            return true;
        }
    }
    return false;
}

// ---- Mouse emulation and forwarding ----

bool DriverSession::mouseEmulationWanted() const
{
    return forwardingEnabled.load(std::memory_order_relaxed) &&
           !appsWithoutMouseEmulation.contains(frontProcessName) && mouseEmulationSetting;
}

void DriverSession::applyMouseEmulation()
{
    bool on = false;
    {
        std::lock_guard<std::mutex> lock(driverLock);
        on = mouseEmulationWanted();
    }
    // Sent every time, so that the driver hears the current state even after it restarted.
    api.mousePortInterfaceEnable(on ? 1 : 0);
}

void DriverSession::setFrontProcess(const QString& fileName)
{
    {
        std::lock_guard<std::mutex> lock(driverLock);
        if (fileName.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive)) {
            frontProcessName = fileName.left(fileName.size() - 4);
        } else {
            frontProcessName = fileName;
        }
    }
    applyMouseEmulation();
}

void DriverSession::loadReceiverSettings()
{
    const QStringList apps =
        prefGetSetting("tuio apps without mouse emulation", ZnPrefStringList, 0).toStringList();
    const bool setting = prefGetSetting("tuio mouse emulation", ZnPrefBool, 0).toBool();
    {
        std::lock_guard<std::mutex> lock(driverLock);
        appsWithoutMouseEmulation = apps;
        mouseEmulationSetting = setting;
    }
    applyMouseEmulation();
}

void DriverSession::setForwardingCondition(const char* name, bool value)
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
            releaseAllContacts();
        }
    }
    applyMouseEmulation();
}

bool DriverSession::calibrationToolRunning()
{
    return api.programConcurrency(calibrationToolName, 0, 1, 0) == 0;
}

bool DriverSession::applySettings()
{
    loadReceiverSettings();
    applyMouseEmulation();
    // The servers are resolved and created outside the lock and swapped in under it.
    return restartTUIOServers();
}

// ---- Server registry ----

// The destinations the settings name: one per display with per-display destinations, else the global one.
QVector<QPair<QString, int>> DriverSession::configuredDestinations() const
{
    QVector<QPair<QString, int>> settings;
    const auto add = [&settings](unsigned char device) {
        settings.append(qMakePair(prefGetSetting("tuio host", ZnPrefString, device).toString(),
                                  prefGetSetting("tuio port", ZnPrefDWORD, device).toInt()));
    };
    if (prefGetSetting("tuio displays have own host", ZnPrefBool, 0).toBool()) {
        for (int index = 0;; ++index) {
            const unsigned char device = api.getRelativeDevice(index);
            if (device == 0) {
                break;
            }
            add(device);
        }
    } else {
        add(0);
    }
    return settings;
}

// Resolves and creates outside driverLock, swaps in under it, then warns about what did not start.
bool DriverSession::startServers(bool replaceAll)
{
    TUIONumbering::process().reserveAhead();
    // Listeners are set up here, outside the lock; clients stay connected when their settings did not change.
    tuioStreams.configure(TUIOStreams::configFromSettings());
    const QString protocol = prefGetSetting("tuio protocol", ZnPrefString, 0).toString().trimmed();
    const QString sourceName = prefGetSetting("tuio source name", ZnPrefString, 0).toString().trimmed();
    TUIOServerRegistry::Plan plan = tuioServers.plan(configuredDestinations(), !replaceAll);
    {
        std::lock_guard<std::mutex> lock(driverLock);
        tuioServers.setStreams(&tuioStreams);
        tuioServers.setWireFormat(protocol == QLatin1String("2.0"), sourceName.toStdString());
        tuioServers.install(plan, replaceAll);
    }
    return ZnReportServerFailures(plan);
}

bool DriverSession::initializeTUIOServer()
{
    return startServers(false);
}

bool DriverSession::restartTUIOServers()
{
    return startServers(true);
}

void DriverSession::terminateTUIOServer()
{
    {
        std::lock_guard<std::mutex> lock(driverLock);
        tuioServers.removeAllServers();
    }
    // After the servers' goodbyes, which reach the stream clients too.
    tuioStreams.stop();
}

void DriverSession::sendTUIOFrames()
{
    {
        std::lock_guard<std::mutex> lock(driverLock);
        tuioServers.sendFrames();
    }
    // Outside the lock: a new block of numbers is written to the state file when one is due.
    TUIONumbering::process().reserveAhead();
}

QString DriverSession::tuioServerStatus() const
{
    return tuioServers.statusText();
}

QStringList DriverSession::tuioDestinations() const
{
    return tuioServers.destinations();
}

int DriverSession::liveTouchCount()
{
    std::lock_guard<std::mutex> lock(driverLock);
    return tuioServers.liveCursorCount();
}

double DriverSession::tuioQuietMs()
{
    std::lock_guard<std::mutex> lock(driverLock);
    return tuioServers.msUntilDue();
}
