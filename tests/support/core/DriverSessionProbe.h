// Test access to a driver session's private state: its lock, its per-display state (the touch router's),
// the forwarding flag (the mouse-emulation rule's) and its servers. Tests only; the program reaches the
// session through its operations.
#ifndef KORVO_TESTS_DRIVERSESSIONPROBE_H
#define KORVO_TESTS_DRIVERSESSIONPROBE_H

#include "DriverSession.h"

#include <QMap>
#include <QPair>
#include <QString>

#include <mutex>

struct DriverSessionProbe
{
    static std::mutex& lock(DriverSession& session) { return session.driverLock; }
    // With lock() held.
    static QMap<unsigned char, ZnDeviceState>& deviceStates(DriverSession& session)
    {
        return session.router.deviceStates;
    }
    static TUIOServerRegistry& servers(DriverSession& session) { return session.tuioServers; }
    static const TUIOStreams& streams(const DriverSession& session) { return session.tuioStreams; }
    static TUIOStreams& streams(DriverSession& session) { return session.tuioStreams; }
    static bool forwardingEnabled(const DriverSession& session)
    {
        return session.rule.forwardingEnabled.load();
    }
    // Only the flag, not the conditions behind it (no contact is released, nothing is asked of the driver).
    static void setForwardingEnabled(DriverSession& session, bool enabled)
    {
        session.rule.forwardingEnabled = enabled;
    }
    static QString frontProcessName(DriverSession& session)
    {
        std::lock_guard<std::mutex> guard(session.driverLock);
        return session.rule.frontProcess().value(0);
    }
    // A copy of one display's state, taken under the lock.
    static ZnDeviceState deviceState(DriverSession& session, unsigned char device)
    {
        std::lock_guard<std::mutex> guard(session.driverLock);
        return session.router.deviceStates.value(device);
    }
    static bool hasDevice(DriverSession& session, unsigned char device)
    {
        std::lock_guard<std::mutex> guard(session.driverLock);
        return session.router.deviceStates.contains(device);
    }

    // Finds or creates the server for (host, port), as a start would; true when present or the new server
    // initialised. Resolves outside the lock.
    static bool addServer(DriverSession& session, const QString& host, int port)
    {
        TUIOServerRegistry::Plan planned = session.tuioServers.plan({qMakePair(host, port)}, true);
        {
            std::lock_guard<std::mutex> guard(session.driverLock);
            session.tuioServers.install(planned, false);
        }
        return planned.items.front().started;
    }
};

#endif
