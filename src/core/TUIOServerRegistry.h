// The TUIO servers of a driver session, one per destination, and the per-display state they serve.
#ifndef KORVO_TUIOSERVERREGISTRY_H
#define KORVO_TUIOSERVERREGISTRY_H

#include "TUIOServer.h"

class FrameWake;

#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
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
// Routes from displays to servers are decided when settings are applied; the touch path only looks them up.
class TUIOServerRegistry
{
public:
    // numbering and frameWake are not owned: the servers it creates draw their numbers from numbering, and
    // the frame worker is woken when servers are installed. tickClock: the clock of the servers it creates
    // (nullptr: the system's).
    TUIOServerRegistry(TUIONumbering& numbering, FrameWake& frameWake, const TickClock* tickClock = nullptr)
        : numbering(numbering), frameWake(frameWake), tickClock(tickClock)
    {
    }
    TUIOServerRegistry(const TUIOServerRegistry&) = delete;
    TUIOServerRegistry& operator=(const TUIOServerRegistry&) = delete;

    // Where a server sends: the resolved address (IPv4 or IPv6) and port. A host that did not resolve has no
    // address and keeps its text, so that every such text is a destination (and a warning) of its own.
    struct Destination
    {
        HostAddress address;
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
            QString lookupFailure;              // "cannot resolve HOST: REASON" when the look-up failed
            std::unique_ptr<TUIOServer> server; // none when another item or a running server serves it
            bool present = false;               // the (host, port) text was running already
            bool started = true; // its destination has a server that initialised (or the text was running)
        };
        std::vector<Item> items;
    };

    // Resolves and creates, without driverLock (GUI thread). keepRunning: (host, port) texts and
    // destinations that have a server already keep it; otherwise every destination gets a new server.
    Plan plan(const QVector<QPair<QString, int>>& settings, bool keepRunning) const;
    // With driverLock held, before install: the wires that end with this plan end their cursors now, as lifts
    // do (repeated in the next frames, then a goodbye), and stop serving touches. They are: every running
    // server when wholeWire (another wire format: a held finger starts again on the new servers), else those
    // the plan does not name when retireOthers; and the streams' server when streamsChange or wholeWire.
    // True when some of them still has frames to send: install only once wiresEnding() is false, so that the
    // new wire starts after the old one ended.
    bool endWires(const Plan& plan, bool retireOthers, bool wholeWire, bool streamsChange);
    // Whether an ended wire still sends its last frames (the frame worker sends them).
    bool wiresEnding() const { return !ending.empty(); }
    // Ends what is still ending at once (each says goodbye): when no frame worker sent its frames in time.
    void finishEnding() { ending.clear(); }
    // With driverLock held. Installs the plan's new servers (each announces itself). retireOthers: a running
    // server the plan does not name stops serving (it ends as endWires says).
    void install(Plan& plan, bool retireOthers);
    // With driverLock held: the routes of the touch path, decided from the applied settings. perDisplay:
    // each display has its own entry (displays without one have no server); otherwise every display goes
    // to global.
    void setRoutes(bool perDisplay, TUIOServer* global,
                   const std::vector<std::pair<unsigned char, TUIOServer*>>& displays);

    // The server a new touch of a display goes to, or nullptr. No settings are read and nothing allocates.
    TUIOServer* serverForDevice(unsigned char device) const
    {
        return perDisplay ? routes[device] : globalRoute;
    }
    // The server that holds the cursor of a display's contact, or nullptr: moves and the lift of a contact go
    // where its cursor was added, whatever the settings say meanwhile.
    TUIOServer* serverOfContact(unsigned char device, std::int32_t contact) const;
    // The server of the TCP and WebSocket streams, or nullptr: every display's touches, in one table.
    TUIOServer* streamServer() const { return streamsServer.get(); }
    // Removes the cursor of a display's contact from the servers that hold it, if any.
    void releaseCursor(unsigned char device, std::int32_t contact);
    // sendFrame on every server; an ended wire whose last frames went out says goodbye, one tick later.
    void sendFrames();
    // Destroys every server in order (each says goodbye). The caller released their contacts first.
    void removeAllServers();
    QString statusText() const;
    // "host:port" of each server, under the first text that led to it (as the status line names it), in the
    // order frames go out; a server that did not start is marked so.
    QStringList destinations() const;
    // Live touches that have a cursor (on a destination, or on the streams). With driverLock held.
    int liveCursorCount() const;
    // Milliseconds until a frame has something to send (see TUIOServer::msUntilDue); infinity without a
    // server that sends. With driverLock held.
    double msUntilDue() const;

    int count() const { return static_cast<int>(entries.size()); }
    // The stream transports (not owned; nullptr: none) and the address they listen on. Their server is
    // created when there is none (it announces itself); the UDP servers do not feed the streams. With
    // driverLock held.
    void setStreams(TUIOStreams* streams, const QString& listenAddress);
    // The wire format of servers installed from now on (see TUIOServer::setWireFormat).
    void setWireFormat(bool tuio2, const std::string& sourceName)
    {
        wireTuio2 = tuio2;
        wireSource = sourceName;
    }
    bool hasWireFormat(bool tuio2, const std::string& sourceName) const
    {
        return wireTuio2 == tuio2 && wireSource == sourceName;
    }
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

    TUIOServer* serverFor(const Destination& destination) const;
    // The source name of every server: the configured one, with an instance number when there are several.
    void nameSources();

    // Takes a server out of service: it ends its cursors and sends its last frames (else goodbye at once).
    void retire(std::unique_ptr<TUIOServer> server);

    std::vector<Entry> entries;                      // in the order of (host, port)
    std::vector<std::unique_ptr<TUIOServer>> ending; // ended wires still sending their last frames
    std::unique_ptr<TUIOServer> streamsServer;
    std::map<QPair<QString, int>, TUIOServer*> aliases;
    bool perDisplay = false;
    TUIOServer* globalRoute = nullptr;
    TUIOServer* routes[256] = {};
    TUIONumbering& numbering;
    FrameWake& frameWake;
    const TickClock* tickClock = nullptr;
    TUIOStreams* streamHub = nullptr;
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
