#include "DriverSession.h"

#include "PointTransform.h"
#include "TUIONumbering.h"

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

// Reads a device's rotation and calibration angle; failed reads leave 0.
TouchRouter::Rotation readDeviceRotation(const ZnDriverApi& api, unsigned char device)
{
    int degrees = 0;
    std::uint32_t calibrated = 0;
    api.getRotate(device, &degrees);
    api.getSettingDWORD(device, "rotatedcalibration", &calibrated);
    return TouchRouter::Rotation{device, degrees, static_cast<std::int32_t>(calibrated)};
}

} // namespace

DriverSession::DriverSession(TUIONumbering& numbering, FrameWake& frameWake, const ZnDriverApi& api,
                             const TickClock* tickClock)
    : api(api), numbering(numbering), tuioStreams(&frameWake), tuioServers(numbering, frameWake, tickClock),
      router(tuioServers, frameWake), settings(this->api, numbering, tuioStreams, tuioServers)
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
            router.releaseAllContacts();
            connected.store(false);
        }
        qDebug() << "Lost the connection to the Korvo driver; released all touches, reconnecting.";
        return;
    }
    if (!rule.forwarding()) {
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
    if (!rule.forwarding()) {
        return;
    }
    router.route(*event, sampleMs);
}

void DriverSession::releaseAllContacts()
{
    router.releaseAllContacts();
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
        router.releaseAllContacts();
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
    std::vector<TouchRouter::Rotation> read;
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
    for (const TouchRouter::Rotation& rotation : read) {
        router.setRotation(rotation);
    }
}

bool DriverSession::deviceRotationChanged()
{
    std::vector<TouchRouter::Rotation> known;
    {
        std::lock_guard<std::mutex> lock(driverLock);
        known = router.rotations();
    }
    for (const TouchRouter::Rotation& rotation : known) {
        const TouchRouter::Rotation now = readDeviceRotation(api, rotation.device);
        if (now.rotation != rotation.rotation || now.calibration != rotation.calibration) {
            return true;
        }
    }
    return false;
}

QString DriverSession::settingsFile() const
{
    if (settingsFolder.isEmpty())
        return QString();
    // The driver reports its folder with a separator; the fallback has none.
    return settingsFolder + (settingsFolder.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) +
           QLatin1String("znkorvo.ini");
}

// ---- Mouse emulation and forwarding ----

void DriverSession::applyMouseEmulation()
{
    bool on = false;
    {
        std::lock_guard<std::mutex> lock(driverLock);
        on = rule.mouseEmulationWanted();
    }
    // Sent every time, so that the driver hears the current state even after it restarted.
    api.mousePortInterfaceEnable(on ? 1 : 0);
}

void DriverSession::setFrontProcess(const QString& fileName)
{
    setFrontProcess(QStringList{fileName});
}

void DriverSession::setFrontProcess(const QStringList& names, Send send)
{
    {
        std::lock_guard<std::mutex> lock(driverLock);
        rule.setFrontProcess(names);
    }
    if (send == Send::Now) {
        applyMouseEmulation();
    }
}

void DriverSession::loadReceiverSettings()
{
    const SettingsApplier::Settings read = readSettings();
    {
        std::lock_guard<std::mutex> lock(driverLock);
        SettingsApplier::installMouseEmulation(read, rule);
    }
    settings.rememberMouseEmulation(read);
    applyMouseEmulation();
}

void DriverSession::setForwardingCondition(const char* name, bool value, Send send)
{
    {
        std::lock_guard<std::mutex> lock(driverLock);
        if (rule.setCondition(QString::fromUtf8(name), value)) {
            router.releaseAllContacts();
        }
    }
    if (send == Send::Now) {
        applyMouseEmulation();
    }
}

bool DriverSession::calibrationToolRunning()
{
    return api.programConcurrency(calibrationToolName, 0, 1, 0) == 0;
}

// ---- Settings and servers ----

SettingsApplier::Settings DriverSession::readSettings()
{
    const SettingsApplier::Settings read = settings.read();
    settings.reportRefusals(read);
    return read;
}

bool DriverSession::apply(const SettingsApplier::Settings& read, bool withMouseEmulation, bool retireOthers)
{
    SettingsApplier::Prepared prepared = settings.prepare(read, retireOthers);
    {
        std::unique_lock<std::mutex> lock(driverLock);
        // The frame worker sends the ended wires' last frames, a tick apart; the new wires start after them.
        if (settings.endWires(prepared) &&
            !wiresEnded.wait_for(lock, maxWireEnding, [this] { return !tuioServers.wiresEnding(); })) {
            tuioServers.finishEnding();
        }
    }
    settings.configureStreams(prepared);
    {
        std::lock_guard<std::mutex> lock(driverLock);
        if (withMouseEmulation) {
            SettingsApplier::installMouseEmulation(prepared.settings, rule);
        }
        settings.install(prepared, router);
    }
    if (withMouseEmulation) {
        settings.rememberMouseEmulation(prepared.settings);
        applyMouseEmulation();
    }
    return settings.finish(prepared);
}

bool DriverSession::applySettings()
{
    return apply(readSettings(), true, true);
}

QStringList DriverSession::followSettings()
{
    const SettingsApplier::Settings read = readSettings();
    const QStringList changed = settings.changedSinceApplied(read);
    if (changed.isEmpty()) {
        return changed;
    }
    apply(read, true, true);
    qDebug().noquote() << "Settings changed in the store (" + changed.join(QStringLiteral(", ")) +
                              "), applied:"
                       << tuioServerStatus();
    return changed;
}

bool DriverSession::initializeTUIOServer()
{
    return apply(readSettings(), false, false);
}

void DriverSession::terminateTUIOServer()
{
    {
        std::lock_guard<std::mutex> lock(driverLock);
        router.releaseAllContacts();
        tuioServers.removeAllServers();
    }
    // After the servers' goodbyes, which reach the stream clients too.
    tuioStreams.stop();
}

void DriverSession::sendTUIOFrames()
{
    bool ended = false;
    {
        std::lock_guard<std::mutex> lock(driverLock);
        const bool wasEnding = tuioServers.wiresEnding();
        tuioServers.sendFrames();
        ended = wasEnding && !tuioServers.wiresEnding();
    }
    if (ended) {
        wiresEnded.notify_all();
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
