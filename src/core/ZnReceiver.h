// The driver link: connection, touch translation, mouse emulation and forwarding, and the registry of
// TUIO servers.
//
// Process-wide state guarded by driverLock: deviceStates, forwardingConditions, tuioServers and every
// TUIOServer. driverLock is not recursive: the Zn* functions that take it must not be called with it held.
#ifndef KORVO_ZNRECEIVER_H
#define KORVO_ZNRECEIVER_H

#include "TUIOServer.h"
#include "driver.h"

#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

// The one lock of the program. A std::mutex rather than a QMutex: Qt is not built with ThreadSanitizer,
// so a QMutex hand-over is invisible to it, while pthread mutexes are seen.
extern std::mutex driverLock;

// ---- Touch translation ----

struct ZnDeviceState
{
    std::int32_t rotatedCalibration = 0;                 // degrees the device was calibrated under
    std::int32_t rotation = 0;                           // the device's current rotation in degrees
    QMap<std::int32_t, bool> touching;                   // contact is down as far as cursors were forwarded
    QMap<std::int32_t, QPair<double, double>> positions; // last normalised position of each contact
};

extern QMap<unsigned char, ZnDeviceState> deviceStates;
// False while any forwarding condition is false: the callback then ignores all but the quit request.
extern std::atomic<bool> forwardingEnabled;

// Registered with the driver for event mask 0x203. Takes driverLock for each event.
void ZNAPI_CALL ZnDataCallback(std::uint32_t userValue, const ZnDataEvent* event);
// Driver units (0..65535) to normalised coordinates: undoes the calibration rotation, applies the current
// one.
void ZnTransformPoint(std::int32_t x, std::int32_t y, int rotatedCalibration, int rotation, double* nx,
                      double* ny);
// Removes the cursor of every contact that is down. Caller holds driverLock. Sends no frame.
void ZnReleaseAllContacts();

// ---- Driver connection (each takes driverLock) ----

// The folder handed to DLL_ZnApiInit when the driver's own folder holds no znkorvo.ini.
extern const char* const ZnFallbackSettingsFolder;

// Connects and registers ZnDataCallback; false when the helper cannot be reached. The requests to the helper
// are made without driverLock.
bool ZnInitializeKorvo();
// Releases every contact and disconnects; with restoreMouseEmulation, first switches the driver's mouse
// emulation back on, retrying for about 2 s (the failure is logged).
void ZnTerminateKorvo(bool restoreMouseEmulation);
// True while the event connection of the last ZnInitializeKorvo is alive. Cleared at once when the library
// reports the link lost (every contact is released then) and by ZnTerminateKorvo. Safe on any thread.
bool ZnDriverConnected();
void ZnUpdateDeviceRotations();
bool ZnDeviceRotationChanged();

// ---- Mouse emulation and forwarding (GUI thread) ----

extern bool mouseEmulationSetting;
extern QStringList appsWithoutMouseEmulation;
extern QString frontProcessName;
extern QMap<QString, bool> forwardingConditions;

void ZnApplyMouseEmulation();
void ZnSetFrontProcess(const QString& fileName);
void ZnLoadReceiverSettings();
void ZnSetForwardingCondition(const char* name, bool value); // takes driverLock
bool ZnCalibrationToolRunning();
bool ZnApplySettings(); // takes driverLock twice, then starts the servers

// ---- Server registry ----

class TUIOServerRegistry
{
public:
    using Key = QPair<QString, int>; // host as configured, port

    // Finds or creates the server for (host, port); true when present or the new server initialised.
    bool addServer(const QString& host, int port);
    // The server for a display under the current settings (read afresh), or nullptr. Never creates one.
    TUIOServer* serverForDevice(unsigned char device) const;
    // Clears every set flag of touching and removes those cursors, when the device has a server.
    void removeDeviceCursors(unsigned char device, QMap<std::int32_t, bool>& touching);
    void sendFrames();
    void removeAllServers();
    QString statusText() const;

    int count() const { return static_cast<int>(servers.size()); }
    TUIOServer* server(const QString& host, int port) const;

private:
    std::map<Key, std::unique_ptr<TUIOServer>> servers;
};

extern TUIOServerRegistry tuioServers;

bool ZnInitializeTUIOServer();
void ZnTerminateTUIOServer();
void ZnSendTUIOFrames();
QString ZnTUIOServerStatus(); // GUI thread, without the lock

// Shows the warning about a server that could not start. The GUI installs one that queues a non-blocking
// message box on the GUI thread; without one the warning is only logged. Called with driverLock held.
using ZnWarningPresenter = void (*)(const QString& title, const QString& text);
void ZnSetWarningPresenter(ZnWarningPresenter presenter);

#endif
