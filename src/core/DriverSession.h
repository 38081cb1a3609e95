// The driver session ties the pieces that turn the driver's events into TUIO and owns the lock they share:
// the connection to the driver, the touch router (TouchRouter.h), the mouse-emulation rule with the
// forwarding conditions (MouseEmulationRule.h), the settings applier (SettingsApplier.h), the streams and
// the TUIO servers. korvoMain (or a test) owns it and hands it to whoever needs it; the driver's callback
// reaches it through its slot (DriverCallback.h).
//
// driverLock guards the router, the rule and the registry with every TUIOServer in it. It is not recursive,
// and nothing under it waits for the helper or the system: requests, settings reads, look-ups and socket
// set-up are made after it is released.
#ifndef KORVO_DRIVERSESSION_H
#define KORVO_DRIVERSESSION_H

#include "DriverCallback.h"
#include "MouseEmulationRule.h"
#include "SettingsApplier.h"
#include "TUIOServerRegistry.h"
#include "TUIOStreams.h"
#include "TouchRouter.h"
#include "ZnDriverApi.h"
#include "driver.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class FrameWake;
class TUIONumbering;

// The folder handed to DLL_ZnApiInit when the driver's own folder holds no znkorvo.ini.
extern const char* const ZnFallbackSettingsFolder;

class DriverSession : private DriverEventTarget
{
public:
    // numbering (frame numbers and session ids) and frameWake (the frame worker's) are not owned and outlive
    // the session. tickClock (not owned) times the TUIO servers; nullptr means TickClock::system().
    DriverSession(TUIONumbering& numbering, FrameWake& frameWake,
                  const ZnDriverApi& api = ZnDriverApi::library(), const TickClock* tickClock = nullptr);
    // Frees its callback slot first (waiting for the driver's calls in progress), then stops its servers.
    ~DriverSession() = default;
    DriverSession(const DriverSession&) = delete;
    DriverSession& operator=(const DriverSession&) = delete;

    // The user value of the connection registered last (or to come, before the first): a record handed to
    // ZnDataCallback with it reaches this session.
    std::uint32_t callbackUserValue();

    // ---- Touch translation ----

    // The driver's event. userValue: the connection the event belongs to (as registered). Takes driverLock
    // for each event; reads no settings (what they decide was fixed when they were applied).
    void dataCallback(std::uint32_t userValue, const ZnDataEvent* event);
    // Removes the cursor of every contact that is down. Caller holds driverLock. Sends no frame.
    void releaseAllContacts();

    // ---- Driver connection (each takes driverLock) ----
    // Any thread, one connection call at a time: the driver link makes its attempts off the GUI thread.

    // Connects and registers ZnDataCallback; false when the helper cannot be reached.
    bool initializeKorvo();
    // Releases every contact and disconnects; with restoreMouseEmulation, first switches the driver's mouse
    // emulation back on, retrying for about 2 s (the failure is logged).
    void terminateKorvo(bool restoreMouseEmulation);
    // True while the event connection of the last initializeKorvo is alive. Cleared at once when the library
    // reports the link lost (every contact is released then) and by terminateKorvo. Safe on any thread.
    bool driverConnected() const { return connected.load(); }
    void updateDeviceRotations();
    bool deviceRotationChanged();
    // The settings file of the connection ("znkorvo.ini" in the folder given to the driver), or empty. Not
    // while a connection attempt runs (the driver link hands its end to the GUI thread first).
    QString settingsFile() const;

    // ---- Mouse emulation and forwarding (GUI thread) ----

    // Each decides under driverLock and sends the answer to the driver after releasing it.
    void applyMouseEmulation();
    // Whether a change of the rule's inputs is sent at once (the call waits for the helper's answer), or is
    // left to the caller, who has applyMouseEmulation run where waiting does no harm.
    enum class Send
    {
        Now,
        ByCaller,
    };
    void setFrontProcess(const QString& fileName);
    // Several names of one front application (a Wayland app_id and its desktop file's command): any listed
    // one counts.
    void setFrontProcess(const QStringList& names, Send send = Send::Now);
    void loadReceiverSettings();
    void setForwardingCondition(const char* name, bool value, Send send = Send::Now);
    // Asks the helper; waits for its answer. Any thread.
    bool calibrationToolRunning();

    // ---- Settings and servers (GUI thread) ----

    // Reads the settings and applies them: the mouse-emulation inputs, the servers and routes (a server whose
    // destination stays keeps running; a wire that ends sends its fingers' ends first, waiting for the frame
    // worker at most maxWireEnding, and the fingers go on on the new wire), the driver rate. True when every
    // server started.
    bool applySettings();
    // Applies the settings as applySettings does when they differ from what was last applied (a change made
    // by anyone: the dialog, a script, an editor); logs one line naming the changed keys. Those keys, or
    // none.
    QStringList followSettings();
    // Starts servers for the configured destinations that have none; keeps the running ones.
    bool initializeTUIOServer();
    void terminateTUIOServer();
    // One tick of the frame worker: every server's frame.
    void sendTUIOFrames();
    QString tuioServerStatus() const;     // GUI thread, without the lock
    QStringList tuioDestinations() const; // GUI thread, without the lock
    int liveTouchCount();                 // takes driverLock
    // Milliseconds the frame worker may sleep: 0 while a cursor is live or changed, else until the next
    // keep-alive. Takes driverLock.
    double tuioQuietMs();

private:
    void driverEvent(std::uint32_t userValue, const ZnDataEvent* event) override
    {
        dataCallback(userValue, event);
    }

    // Tests look at the state below through it (tests/support/core).
    friend struct DriverSessionProbe;

    // Reads the store and logs what it refused that the last reading did not.
    SettingsApplier::Settings readSettings();
    // Applies read; withMouseEmulation: the rule's inputs too, and the driver is told the answer.
    bool apply(const SettingsApplier::Settings& read, bool withMouseEmulation, bool retireOthers);
    bool restoreMouseEmulationAtExit();

    // A std::mutex rather than a QMutex: Qt is not built with ThreadSanitizer, so a QMutex hand-over is
    // invisible to it, while pthread mutexes are seen.
    std::mutex driverLock;
    // Signalled by the frame worker when the last ended wire said goodbye; an apply waits for it, bounded.
    std::condition_variable wiresEnded;
    static constexpr std::chrono::milliseconds maxWireEnding{500};
    const ZnDriverApi api;
    TUIONumbering& numbering;
    // Before the servers, which hand it their bundles until they are gone.
    TUIOStreams tuioStreams;
    // Each piece has one writer: the session (the registry holds servers and routes, never display state).
    TUIOServerRegistry tuioServers;
    TouchRouter router;
    MouseEmulationRule rule;
    SettingsApplier settings;

    // True from a connection whose helper was alive after our callback was registered until the library
    // reports its loss or we close it. Written under driverLock; read anywhere.
    std::atomic<bool> connected{false};
    // Numbers the connections: registered (with the slot) as the callback's user value, so that a late
    // record of an earlier connection is known as such. Written under driverLock.
    std::uint32_t connection = 0;
    // The settings folder of the connection.
    QString settingsFolder;
    // The fallback folder's warning was logged, and the driver's folder still holds no settings file.
    bool warnedOfFallbackFolder = false;
    // Last: freed first, so that no driver call reaches the members above while they are destroyed.
    DriverCallbackSlot callbackSlot{*this};
};

#endif
