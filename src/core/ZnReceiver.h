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
#include <QVector>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
bool ZnApplySettings(); // takes driverLock, then replaces the servers (ZnRestartTUIOServers)

// ---- Server registry ----

// One server per destination: host texts that resolve to the same address and port share a server, its
// cursor table and its frame numbers. Changed only by the GUI thread; servers are resolved and created
// outside driverLock and swapped in under it (no name look-up or socket set-up ever waits inside the lock).
class TUIOServerRegistry
{
public:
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
    // "host:port" of each server, under the first text that led to it (as the status line names it); a
    // server that did not start is marked so.
    QStringList destinations() const;
    // Live cursors over all servers. With driverLock held.
    int liveCursorCount() const;
    // Milliseconds until a frame has something to send (see TUIOServer::msUntilDue); infinity without a
    // server that sends. With driverLock held.
    double msUntilDue() const;

    int count() const { return static_cast<int>(entries.size()); }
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

    std::vector<Entry> entries; // in the order of (host, port)
    std::map<QPair<QString, int>, TUIOServer*> aliases;
    unsigned generation = 1; // counts changes of the servers, so that every cached route is looked up again
    SeenText ownHostSeen;
    bool ownHost = false;
    Route routes[256];
    const TickClock* tickClock = nullptr;
};

extern TUIOServerRegistry tuioServers;

// Starts servers for the configured destinations that have none; keeps the running ones.
bool ZnInitializeTUIOServer();
// Replaces every server by new ones for the current settings, in one step under driverLock: the old servers
// release their cursors and say goodbye just before the new ones announce themselves.
bool ZnRestartTUIOServers();
void ZnTerminateTUIOServer();
void ZnSendTUIOFrames();
QString ZnTUIOServerStatus();     // GUI thread, without the lock
QStringList ZnTUIODestinations(); // GUI thread, without the lock
int ZnLiveTouchCount();           // takes driverLock
// Milliseconds the frame worker may sleep: 0 while a cursor is live or changed, else until the next
// keep-alive. Takes driverLock.
double ZnTUIOQuietMs();

// Shows the warning about a server that could not start. The GUI installs one that queues a non-blocking
// message box on the GUI thread; without one the warning is only logged. Called with driverLock held.
using ZnWarningPresenter = void (*)(const QString& title, const QString& text);
void ZnSetWarningPresenter(ZnWarningPresenter presenter);

#endif
