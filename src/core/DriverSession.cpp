#include "DriverSession.h"

#include "FrameWake.h"
#include "PointTransform.h"
#include "TUIONumbering.h"
#include "prefs.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QMetaObject>
#include <QVector>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#if defined(_WIN32)
const char* const ZnFallbackSettingsFolder = "C:\\Program Files\\Korvo";
#else
const char* const ZnFallbackSettingsFolder = "/opt/korvo";
#endif

namespace {

constexpr int settingsPathSize = 1024;
const char* const calibrationToolName = "Korvo - ZNCALIB";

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

DriverSession::DriverSession(TUIONumbering& numbering, FrameWake& frameWake, const ZnDriverApi& api,
                             const TickClock* tickClock)
    : numbering(numbering), frameWake(frameWake), tuioStreams(&frameWake),
      tuioServers(numbering, frameWake, tickClock), api(api)
{
}

std::uint32_t DriverSession::callbackUserValue()
{
    std::lock_guard<std::mutex> lock(driverLock);
    return callbackSlot.userValue(connection);
}

// ---- Touch translation ----

void DriverSession::dataCallback(std::uint32_t userValue, const ZnDataEvent* event)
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
            // An earlier connection's last word, delivered after we connected again: ours is fine.
            if (userValue != callbackSlot.userValue(connection)) {
                return;
            }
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

    // The driver's time of the sample, where it has one; the servers time the others by their arrival.
    std::int64_t sampleNs = 0;
    const double sampleMs =
        api.eventSampleTime != nullptr && api.eventSampleTime(event, &sampleNs) != 0 && sampleNs >= 0
            ? static_cast<double>(sampleNs) / 1e6
            : TUIOServer::arrivalTime;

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

    // A contact's moves and lift go to the server that holds its cursor; only a new cursor takes the route
    // decided when the settings were applied.
    TUIOServer* server = nullptr;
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
                server->addCursor(device, contact, position.first, position.second, sampleMs);
                operated = true;
            }
        } else if ((server = tuioServers.serverOfContact(device, contact)) != nullptr) {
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
        if (!touching.value()) {
            break;
        }
        if ((server = tuioServers.serverOfContact(device, contact)) != nullptr) {
            server->moveCursor(device, contact, x, y, sampleMs);
            operated = true;
        } else if ((server = tuioServers.serverForDevice(device)) != nullptr) {
            // Down while no server took it (held when the program started): it starts here.
            server->addCursor(device, contact, x, y, sampleMs);
            operated = true;
        }
        break;
    }
    default:
        break;
    }

    if (operated) {
        // An idle frame worker sleeps until the next keep-alive: this frame is due at its next tick.
        frameWake.notify();
        if (driverRate) {
            server->sendFrame();
        }
    }
}

void DriverSession::adoptHeldContacts()
{
    for (auto device = deviceStates.cbegin(); device != deviceStates.cend(); ++device) {
        TUIOServer* server = tuioServers.serverForDevice(device.key());
        if (server == nullptr) {
            continue;
        }
        const QMap<std::int32_t, bool>& touching = device.value().touching;
        for (auto contact = touching.cbegin(); contact != touching.cend(); ++contact) {
            if (contact.value() && tuioServers.serverOfContact(device.key(), contact.key()) == nullptr) {
                const QPair<double, double> position = device.value().positions.value(contact.key());
                server->addCursor(device.key(), contact.key(), position.first, position.second);
            }
        }
    }
}

void DriverSession::releaseHeldCursors()
{
    for (auto device = deviceStates.cbegin(); device != deviceStates.cend(); ++device) {
        const QMap<std::int32_t, bool>& touching = device.value().touching;
        for (auto contact = touching.cbegin(); contact != touching.cend(); ++contact) {
            if (contact.value()) {
                tuioServers.releaseCursor(device.key(), contact.key());
            }
        }
    }
}

void DriverSession::releaseAllContacts()
{
    for (auto device = deviceStates.begin(); device != deviceStates.end(); ++device) {
        QMap<std::int32_t, bool>& touching = device.value().touching;
        for (auto contact = touching.begin(); contact != touching.end(); ++contact) {
            if (contact.value()) {
                contact.value() = false;
                tuioServers.releaseCursor(device.key(), contact.key());
            }
        }
    }
}

// ---- Driver connection ----

bool DriverSession::initializeKorvo()
{
    char folder[settingsPathSize] = {};
    api.defaultSettingsPath(folder, settingsPathSize);
    folder[settingsPathSize - 1] = '\0';
    const QString driverFolder = QString::fromLocal8Bit(folder);

    // No separator is inserted: the driver reports its folder with one.
    if (!QFileInfo(QString::fromLocal8Bit(folder) + QLatin1String("znkorvo.ini")).isFile()) {
        // Said once, not at every attempt while the program waits for a driver that has not written it yet.
        if (!warnedOfFallbackFolder) {
            qDebug() << "Warning: ZnApiDefaultSettingsPath did not return valid path to znkorvo.ini. Using "
                        "platform default instead.";
        }
        warnedOfFallbackFolder = true;
        std::strncpy(folder, ZnFallbackSettingsFolder, settingsPathSize - 1);
    } else {
        warnedOfFallbackFolder = false;
    }
    // Connecting can wait on the helper: done before the lock is taken. A fallback folder that does not
    // exist is refused, and the library goes on reading the driver's folder, where a helper that has not
    // started yet (a new account's login) writes the file later: that is the file to follow.
    const bool taken = api.init(folder) != 0;
    {
        std::lock_guard<std::mutex> lock(driverLock);
        settingsFolder = taken || driverFolder.isEmpty() ? QString::fromLocal8Bit(folder) : driverFolder;
        // Registered before the connection opens: the helper hands a new subscriber the fingers already down
        // at once, and the library delivers only to callbacks registered by then.
        api.registerDataCallback(callbackSlot.userValue(++connection), 0, ZnEventMask, ZnDataCallback);
    }
    // A failure is not logged here: the driver link says once that the driver is missing, not per attempt.
    if (api.open() == 0) {
        api.unregisterDataCallback(ZnDataCallback);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(driverLock);
        // A connection that ends from now on reports it to the callback, which waits for this lock and so
        // comes after us; one that ended already leaves no helper to name.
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
        // The transform knows quarter turns only: say so rather than ignore a stored angle silently.
        for (const std::int32_t degrees : {read.back().rotation, read.back().calibration}) {
            if (ZnQuarterTurn(degrees) < 0) {
                qDebug() << "Display" << int(device) << "has a rotation of" << degrees
                         << "degrees, which is no multiple of 90; it is treated as 0.";
            }
        }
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
           std::none_of(frontProcessNames.cbegin(), frontProcessNames.cend(),
                        [this](const QString& name) { return appsWithoutMouseEmulation.contains(name); }) &&
           mouseEmulationSetting;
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
    setFrontProcess(QStringList{fileName});
}

void DriverSession::setFrontProcess(const QStringList& names)
{
    QStringList stripped;
    for (const QString& name : names)
        stripped << (name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive) ? name.left(name.size() - 4)
                                                                               : name);
    {
        std::lock_guard<std::mutex> lock(driverLock);
        frontProcessNames = stripped;
    }
    applyMouseEmulation();
}

void DriverSession::loadReceiverSettings()
{
    loadReceiverSettings(readSettings());
    applyMouseEmulation();
}

void DriverSession::loadReceiverSettings(const Settings& settings)
{
    {
        std::lock_guard<std::mutex> lock(driverLock);
        appsWithoutMouseEmulation = settings.appsWithoutMouseEmulation;
        mouseEmulationSetting = settings.mouseEmulation;
    }
    applied.mouseEmulation = settings.mouseEmulation;
    applied.appsWithoutMouseEmulation = settings.appsWithoutMouseEmulation;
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
    const Settings settings = readSettings();
    loadReceiverSettings(settings);
    applyMouseEmulation();
    // The servers are resolved and created outside the lock and swapped in under it.
    return startServers(settings, true);
}

QStringList DriverSession::followSettings()
{
    const Settings settings = readSettings();
    const QStringList changed = changedKeys(applied, settings);
    if (changed.isEmpty()) {
        return changed;
    }
    loadReceiverSettings(settings);
    applyMouseEmulation();
    startServers(settings, true);
    qDebug().noquote() << "Settings changed in the store (" + changed.join(QStringLiteral(", ")) +
                              "), applied:"
                       << tuioServerStatus();
    return changed;
}

QString DriverSession::settingsFile() const
{
    if (settingsFolder.isEmpty())
        return QString();
    // The driver reports its folder with a separator; the fallback has none.
    return settingsFolder + (settingsFolder.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) +
           QLatin1String("znkorvo.ini");
}

DriverSession::Settings DriverSession::readSettings() const
{
    Settings settings;
    settings.ownHost = prefGetSetting(api, "tuio displays have own host", ZnPrefBool, 0).toBool();
    const auto add = [this, &settings](unsigned char device) {
        settings.destinations.append(
            Settings::Destination{device, prefGetSetting(api, "tuio host", ZnPrefString, device).toString(),
                                  prefGetSetting(api, "tuio port", ZnPrefDWORD, device).toInt()});
    };
    if (settings.ownHost) {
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
    settings.mouseEmulation = prefGetSetting(api, "tuio mouse emulation", ZnPrefBool, 0).toBool();
    settings.appsWithoutMouseEmulation =
        prefGetSetting(api, "tuio apps without mouse emulation", ZnPrefStringList, 0).toStringList();
    settings.driverRate = prefGetSetting(api, "tuio send packets at korvo rate", ZnPrefBool, 0).toBool();
    settings.streams = TUIOStreams::configFromSettings(api);
    settings.tuio2 =
        prefGetSetting(api, "tuio protocol", ZnPrefString, 0).toString().trimmed() == QLatin1String("2.0");
    settings.sourceName = prefGetSetting(api, "tuio source name", ZnPrefString, 0).toString().trimmed();
    return settings;
}

QStringList DriverSession::changedKeys(const Settings& before, const Settings& after)
{
    QStringList keys;
    if (before.ownHost != after.ownHost) {
        keys << QStringLiteral("tuio displays have own host");
    }
    const QVector<Settings::Destination>& was = before.destinations;
    const QVector<Settings::Destination>& now = after.destinations;
    bool host = false;
    bool port = false;
    bool displays = was.size() != now.size();
    for (int i = 0; !displays && i < now.size(); ++i) {
        displays = was[i].device != now[i].device;
        host = host || was[i].host != now[i].host;
        port = port || was[i].port != now[i].port;
    }
    const TUIOStreams::Config& streamsWere = before.streams;
    const TUIOStreams::Config& streamsNow = after.streams;
    // In the order the log line names them.
    const std::pair<const char*, bool> changes[] = {
        {"displays", displays && before.ownHost == after.ownHost},
        {"tuio host", host},
        {"tuio port", port},
        {"tuio mouse emulation", before.mouseEmulation != after.mouseEmulation},
        {"tuio apps without mouse emulation",
         before.appsWithoutMouseEmulation != after.appsWithoutMouseEmulation},
        {"tuio send packets at korvo rate", before.driverRate != after.driverRate},
        {"tuio websocket port", streamsWere.webSocketPort != streamsNow.webSocketPort},
        {"tuio tcp port", streamsWere.tcpPort != streamsNow.tcpPort},
        {"tuio listen address", streamsWere.listenAddress != streamsNow.listenAddress},
        {"tuio websocket origins", streamsWere.extraOrigins != streamsNow.extraOrigins},
        {"tuio protocol", before.tuio2 != after.tuio2},
        {"tuio source name", before.sourceName != after.sourceName},
    };
    for (const auto& [key, changed] : changes) {
        if (changed) {
            keys << QString::fromLatin1(key);
        }
    }
    return keys;
}

// ---- Server registry ----

// Resolves and creates outside driverLock, swaps in and decides the routes under it, then warns about what
// did not start.
bool DriverSession::startServers(const Settings& settings, bool retireOthers)
{
    numbering.reserveAhead();
    // Listeners are set up here, outside the lock; clients stay connected when their settings did not change.
    tuioStreams.configure(settings.streams);
    const std::string sourceName = settings.sourceName.toStdString();
    // A server speaks one wire format for its life: another format means new servers for every destination
    // (a finger that is down stays with its old server until it lifts).
    const bool sameWire = tuioServers.hasWireFormat(settings.tuio2, sourceName);
    QVector<QPair<QString, int>> destinations;
    for (const Settings::Destination& destination : settings.destinations) {
        destinations.append(qMakePair(destination.host, destination.port));
    }
    TUIOServerRegistry::Plan plan = tuioServers.plan(destinations, sameWire);
    std::vector<std::pair<unsigned char, TUIOServer*>> displays;
    {
        std::lock_guard<std::mutex> lock(driverLock);
        if (!sameWire) {
            // A held finger's cursor ends in the old format (its server says goodbye with no cursor left) and
            // starts again in the new one below: no client keeps a cursor that nothing would remove.
            releaseHeldCursors();
        }
        tuioServers.setWireFormat(settings.tuio2, sourceName);
        tuioServers.install(plan, retireOthers || !sameWire);
        tuioServers.setStreams(&tuioStreams);
        TUIOServer* global = nullptr;
        for (const Settings::Destination& destination : settings.destinations) {
            TUIOServer* server = tuioServers.server(destination.host, destination.port);
            if (settings.ownHost) {
                displays.emplace_back(destination.device, server);
            } else {
                global = server;
            }
        }
        tuioServers.setRoutes(settings.ownHost, global, displays);
        // The helper hands over the fingers already down as soon as the program connects, which is before
        // the first servers exist.
        adoptHeldContacts();
        driverRate = settings.driverRate;
    }
    applied.ownHost = settings.ownHost;
    applied.destinations = settings.destinations;
    applied.driverRate = settings.driverRate;
    applied.streams = settings.streams;
    applied.tuio2 = settings.tuio2;
    applied.sourceName = settings.sourceName;
    return ZnReportServerFailures(plan);
}

bool DriverSession::initializeTUIOServer()
{
    return startServers(readSettings(), false);
}

void DriverSession::terminateTUIOServer()
{
    {
        std::lock_guard<std::mutex> lock(driverLock);
        releaseAllContacts();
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
    numbering.reserveAhead();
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
