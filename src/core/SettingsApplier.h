// The settings the session applies: read from the store, compared with what was applied last, and applied.
// What can wait on the system (name look-ups, listeners, new servers) is done before driverLock is taken;
// the rest takes effect in one step under it.
#ifndef KORVO_SETTINGSAPPLIER_H
#define KORVO_SETTINGSAPPLIER_H

#include "TUIOServerRegistry.h"
#include "TUIOStreams.h"
#include "ZnDriverApi.h"

#include <QString>
#include <QStringList>
#include <QVector>

class MouseEmulationRule;
class TUIONumbering;
class TouchRouter;

class SettingsApplier
{
public:
    // The settings, as read from the store (overrides included).
    struct Settings
    {
        struct Destination
        {
            unsigned char device = 0; // 0: the global destination
            QString host;
            int port = 0;
            bool operator==(const Destination& other) const
            {
                return device == other.device && host == other.host && port == other.port;
            }
        };
        bool ownHost = false;
        QVector<Destination> destinations;
        bool mouseEmulation = true;
        QStringList appsWithoutMouseEmulation;
        bool driverRate = false;
        // The stream listeners and the wire format.
        TUIOStreams::Config streams;
        bool tuio2 = false;
        QString sourceName;
        // A line for the log for each stored value that was refused (the default or "off" stands in).
        QStringList refused;
    };

    // None owned; all outlive the applier.
    SettingsApplier(const ZnDriverApi& api, TUIONumbering& numbering, TUIOStreams& streams,
                    TUIOServerRegistry& servers);

    // Through the API, without driverLock.
    Settings read() const;
    // The keys whose values differ between two readings.
    static QStringList changedKeys(const Settings& before, const Settings& after);
    // The keys that differ from what was applied last.
    QStringList changedSinceApplied(const Settings& now) const { return changedKeys(applied, now); }

    // A change made ready to take effect.
    struct Prepared
    {
        Settings settings;
        TUIOServerRegistry::Plan plan;
        bool sameWire = true;
        bool streamsChange = false;
        bool retireOthers = true;
    };
    // Without driverLock: reserves numbers ahead and resolves and creates the servers that are missing.
    // retireOthers: servers no longer configured end their cursors and say goodbye (else they keep running).
    Prepared prepare(const Settings& settings, bool retireOthers);
    // With driverLock held: every wire the change ends (another format, a destination or stream no longer
    // configured) ends its cursors. True when they still have frames to send (see
    // TUIOServerRegistry::endWires): the rest waits for them.
    bool endWires(const Prepared& prepared);
    // Without driverLock, once the old wires ended: the stream listeners (their clients stay connected
    // when nothing of theirs changed).
    void configureStreams(const Prepared& prepared);
    // With driverLock held, in one step: the servers, the routes, the contacts held down meanwhile (they
    // show on the new wires at once) and the driver rate.
    void install(Prepared& prepared, TouchRouter& router);
    // With driverLock held: the inputs of the mouse-emulation rule.
    static void installMouseEmulation(const Settings& settings, MouseEmulationRule& rule);
    // Without driverLock, after install: remembers what was applied and warns of every server that did not
    // start; true when all did.
    bool finish(const Prepared& prepared);
    void rememberMouseEmulation(const Settings& settings);
    // Logs the refusals of a reading that the last reading did not have: each bad value once per change,
    // however often the store is read.
    void reportRefusals(const Settings& settings);

private:
    const ZnDriverApi& api;
    TUIONumbering& numbering;
    TUIOStreams& streams;
    TUIOServerRegistry& servers;
    QStringList reportedRefusals;
    // What the last apply saw (GUI thread).
    Settings applied;
};

#endif
