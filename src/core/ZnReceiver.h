// The driver link's operations under their Zn* names, each a thin forwarder to the session it is handed
// (see DriverSession.h for what each does). driverLock is not recursive: those that take it must not be
// called with it held.
#ifndef KORVO_ZNRECEIVER_H
#define KORVO_ZNRECEIVER_H

#include "DriverCallback.h"
#include "DriverSession.h"
#include "PointTransform.h"

#include <QString>
#include <QStringList>

// ---- Touch translation ----

// Removes the cursor of every contact that is down. Caller holds driverLock. Sends no frame.
inline void ZnReleaseAllContacts(DriverSession& session)
{
    session.releaseAllContacts();
}

// ---- Driver connection (each takes driverLock) ----

// Connects and registers ZnDataCallback; false when the helper cannot be reached. The requests to the helper
// are made without driverLock.
inline bool ZnInitializeKorvo(DriverSession& session)
{
    return session.initializeKorvo();
}
// Releases every contact and disconnects; with restoreMouseEmulation, first switches the driver's mouse
// emulation back on, retrying for about 2 s (the failure is logged).
inline void ZnTerminateKorvo(DriverSession& session, bool restoreMouseEmulation)
{
    session.terminateKorvo(restoreMouseEmulation);
}
inline void ZnUpdateDeviceRotations(DriverSession& session)
{
    session.updateDeviceRotations();
}
inline bool ZnDeviceRotationChanged(DriverSession& session)
{
    return session.deviceRotationChanged();
}

// ---- Mouse emulation and forwarding (GUI thread) ----

// Each decides under driverLock and sends the answer to the driver after releasing it.
inline void ZnApplyMouseEmulation(DriverSession& session)
{
    session.applyMouseEmulation();
}
inline void ZnSetFrontProcess(DriverSession& session, const QString& fileName)
{
    session.setFrontProcess(fileName);
}
inline void ZnSetFrontProcess(DriverSession& session, const QStringList& names) // any listed name counts
{
    session.setFrontProcess(names);
}
inline void ZnLoadReceiverSettings(DriverSession& session)
{
    session.loadReceiverSettings();
}
inline void ZnSetForwardingCondition(DriverSession& session, const char* name, bool value)
{
    session.setForwardingCondition(name, value);
}
inline bool ZnCalibrationToolRunning(DriverSession& session)
{
    return session.calibrationToolRunning();
}
// Reloads the mouse-emulation settings, then rebuilds the servers and routes from the destinations: a server
// whose destination stays keeps running; a wire that ends ends its fingers first, and they go on on the new.
inline bool ZnApplySettings(DriverSession& session)
{
    return session.applySettings();
}

// ---- Server registry ----

// Starts servers for the configured destinations that have none; keeps the running ones.
inline bool ZnInitializeTUIOServer(DriverSession& session)
{
    return session.initializeTUIOServer();
}
inline void ZnTerminateTUIOServer(DriverSession& session)
{
    session.terminateTUIOServer();
}
inline void ZnSendTUIOFrames(DriverSession& session)
{
    session.sendTUIOFrames();
}
// GUI thread, without the lock.
inline QString ZnTUIOServerStatus(const DriverSession& session)
{
    return session.tuioServerStatus();
}

#endif
