// The TUIO servers of a driver session, one per destination, and the per-display state they serve.
#ifndef KORVO_TUIOSERVERREGISTRY_H
#define KORVO_TUIOSERVERREGISTRY_H

#include "TUIOServer.h"

#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct ZnDeviceState
{
    std::int32_t rotatedCalibration = 0;                 // degrees the device was calibrated under
    std::int32_t rotation = 0;                           // the device's current rotation in degrees
    QMap<std::int32_t, bool> touching;                   // contact is down as far as cursors were forwarded
    QMap<std::int32_t, QPair<double, double>> positions; // last normalised position of each contact
};

// One server per destination: host texts that resolve to the same address and port share a server, its
// cursor table and its frame numbers. Changed only by the GUI thread; servers are resolved and created
// outside driverLock and swapped in under it (no name look-up or socket set-up ever waits inside the lock).
class TUIOServerRegistry
{
public:
    // lock is the session's driverLock (addServer takes it); deviceStates are the session's, whose touching
    // flags removeAllServers clears. tickClock: the clock of the servers it creates (nullptr: the system's).
    TUIOServerRegistry(std::mutex& lock, QMap<unsigned char, ZnDeviceState>& deviceStates,
                       const TickClock* tickClock = nullptr)
        : lock(lock), deviceStates(deviceStates), tickClock(tickClock)
    {
    }
    TUIOServerRegistry(const TUIOServerRegistry&) = delete;
    TUIOServerRegistry& operator=(const TUIOServerRegistry&) = delete;

    // Where a server sends: the resolved IPv4 address (host byte order) and port. A host that did not resolve
    // has address 0 and keeps its text, so that every such text is a destination (and a warning) of its own.
    struct Destination
    {
        std::uint32_t address = 0;
        int port = 0;
        QString unresolvedHost;
        bool operator==(const Destination& other) const
        {
            return address == other.address && port == other.port && unresolvedHost == other.unresolvedHost;
        }
    };

    // Servers resolved and created for a list of (host, port) settings, ready to be installed.
    struct Plan
    {
        struct Item
        {
            QString host;
            int port = 0;
            Destination destination;
            std::unique_ptr<TUIOServer> server; // none when another item or a running server serves it
            bool present = false;               // the (host, port) text was running already
            bool started = true; // its destination has a server that initialised (or the text was running)
        };
        std::vector<Item> items;
    };

    // Resolves and creates, without driverLock (GUI thread). keepRunning: (host, port) texts and
    // destinations that have a server already keep it; otherwise every destination gets a new server.
    Plan plan(const QVector<QPair<QString, int>>& settings, bool keepRunning) const;
    // With driverLock held. replaceAll: every running server first releases its cursors (their contacts are
    // no longer down) and says goodbye; then the plan's new servers announce themselves.
    void install(Plan& plan, bool replaceAll);

    // Finds or creates the server for (host, port); true when present or the new server initialised. Takes
    // driverLock itself (resolves outside it): never call it with the lock held.
    bool addServer(const QString& host, int port);
    // The server for a display under the current settings, or nullptr. Never creates one. The settings are
    // honoured as they change, but the route from a display to its server is kept until they do, so the
    // call allocates nothing.
    TUIOServer* serverForDevice(unsigned char device);
    // The server that holds the cursor of a display's contact, or nullptr: moves and the lift of a contact go
    // where its cursor was added, whatever the settings say meanwhile.
    TUIOServer* serverOfContact(unsigned char device, std::int32_t contact) const;
    // Clears every set flag of touching and removes the cursors of those contacts from their servers.
    void removeDeviceCursors(unsigned char device, QMap<std::int32_t, bool>& touching);
    void sendFrames();
    // Releases every server's cursors, then destroys the servers in order (each says goodbye).
    void removeAllServers();
    QString statusText() const;
    // "host:port" of each server, under the first text that led to it (as the status line names it), in the
    // order frames go out; a server that did not start is marked so.
    QStringList destinations() const;
    // Live cursors over all servers. With driverLock held.
    int liveCursorCount() const;
    // Milliseconds until a frame has something to send (see TUIOServer::msUntilDue); infinity without a
    // server that sends. With driverLock held.
    double msUntilDue() const;

    int count() const { return static_cast<int>(entries.size()); }
    // The stream transports (not owned; nullptr: none). They carry the first server's bundles: one stream of
    // frames can follow one cursor table only. With driverLock held.
    void setStreams(TUIOStreams* streams);
    // The wire format of servers installed from now on (see TUIOServer::setWireFormat).
    void setWireFormat(bool tuio2, const std::string& sourceName)
    {
        wireTuio2 = tuio2;
        wireSource = sourceName;
    }
    // For tests: the tick clock of servers created from now on (nullptr: the system's). Not owned.
    void setTickClock(const TickClock* clock) { tickClock = clock; }
    // The server that (host, port) as configured was started for, or nullptr.
    TUIOServer* server(const QString& host, int port) const;

private:
    struct Entry
    {
        QString host; // the first configured text that led here: the status line shows it
        int port = 0;
        Destination destination;
        std::unique_ptr<TUIOServer> server;
    };
    // A setting's stored value as last seen. unchanged() reads it again without allocating and tells
    // whether it is the same (recording it when not); an overridden key is fixed for the run.
    struct SeenText
    {
        bool known = false;
        bool found = false;
        std::string text;
        bool unchanged(unsigned char device, const char* key);
    };
    struct SeenNumber
    {
        bool known = false;
        bool found = false;
        std::uint32_t value = 0;
        bool unchanged(unsigned char device, const char* key);
    };
    struct Route
    {
        SeenText host;
        SeenNumber port;
        unsigned generation = 0;
        TUIOServer* server = nullptr;
    };

    TUIOServer* serverFor(const Destination& destination) const;

    std::mutex& lock;
    QMap<unsigned char, ZnDeviceState>& deviceStates;
    std::vector<Entry> entries; // in the order of (host, port)
    std::map<QPair<QString, int>, TUIOServer*> aliases;
    unsigned generation = 1; // counts changes of the servers, so that every cached route is looked up again
    SeenText ownHostSeen;
    bool ownHost = false;
    Route routes[256];
    const TickClock* tickClock = nullptr;
    TUIOStreams* streams = nullptr;
    bool wireTuio2 = false;
    std::string wireSource;
};

// Shows the warning about a server that could not start. The GUI installs one that queues a non-blocking
// message box on the GUI thread; without one the warning is only logged.
using ZnWarningPresenter = void (*)(const QString& title, const QString& text);
void ZnSetWarningPresenter(ZnWarningPresenter presenter);
// Warns about every item of plan whose server did not start; true when all started.
bool ZnReportServerFailures(const TUIOServerRegistry::Plan& plan);

#endif
