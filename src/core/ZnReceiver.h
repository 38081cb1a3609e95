// The driver link as free functions: each Zn* function forwards to the current DriverSession (see
// DriverSession.h), which korvoMain creates and makes current; without one they do nothing and return false
// or an empty value. driverLock is not recursive: the Zn* functions that take it must not be called with it
// held.
#ifndef KORVO_ZNRECEIVER_H
#define KORVO_ZNRECEIVER_H

#include "DriverSession.h"
#include "driver.h"

#include <QString>
#include <QStringList>

#include <cstdint>

// The session the Zn* functions and ZnDataCallback forward to, or nullptr. Changing it waits until every
// call forwarded to the previous one has returned, so the previous one may be destroyed right after.
void ZnSetCurrentSession(DriverSession* session);
// Sets no current session if session is the current one (as above); otherwise does nothing.
void ZnForgetSession(const DriverSession* session);

// ---- Touch translation ----

// Registered with the driver for event mask 0x203, with the connection's number as userValue. Takes
// driverLock for each event; reads no settings (what they decide was fixed when they were applied).
void ZNAPI_CALL ZnDataCallback(std::uint32_t userValue, const ZnDataEvent* event);
// degrees as 0, 90, 180 or 270 (-90 is 270, 450 is 90); -1 for an angle that is no quarter turn.
int ZnQuarterTurn(int degrees);
// Driver units (0..65535) to normalised coordinates: undoes the calibration rotation, applies the current
// one. Rotations are taken as quarter turns (ZnQuarterTurn); any other angle counts as no rotation.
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

// Each decides under driverLock and sends the answer to the driver after releasing it.
void ZnApplyMouseEmulation();
void ZnSetFrontProcess(const QString& fileName);
void ZnSetFrontProcess(const QStringList& names); // any listed name counts
void ZnLoadReceiverSettings();
void ZnSetForwardingCondition(const char* name, bool value); // takes driverLock
bool ZnCalibrationToolRunning();
// Reloads the mouse-emulation settings, then rebuilds the servers and routes from the destinations: a server
// whose destination stays keeps running, a finger that is down stays with its server until it lifts.
bool ZnApplySettings();
// Applies the settings as ZnApplySettings does when they differ from what was last applied (a change made by
// anyone: the dialog, a script, an editor); logs one line naming the changed keys. Those keys, or none.
QStringList ZnFollowSettings();
// The settings file of the connection ("znkorvo.ini" in the folder given to the driver), or empty.
QString ZnSettingsFile();

// ---- Server registry ----

// Starts servers for the configured destinations that have none; keeps the running ones.
bool ZnInitializeTUIOServer();
// Rebuilds the servers and routes for the current settings, in one step under driverLock: servers that are no
// longer configured say goodbye once their held fingers have lifted.
bool ZnRestartTUIOServers();
void ZnTerminateTUIOServer();
void ZnSendTUIOFrames();
QString ZnTUIOServerStatus();     // GUI thread, without the lock
QStringList ZnTUIODestinations(); // GUI thread, without the lock
int ZnLiveTouchCount();           // takes driverLock
// Milliseconds the frame worker may sleep: 0 while a cursor is live or changed, else until the next
// keep-alive. Takes driverLock.
double ZnTUIOQuietMs();

#endif
