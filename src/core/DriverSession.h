// The driver session: the connection to the driver, the translation of its events into cursors, mouse
// emulation and forwarding, and the TUIO servers. korvoMain (or a test) owns it and hands it to whoever needs
// it; the driver's callback reaches it through its slot (DriverCallback.h).
//
// driverLock guards deviceStates, forwardingConditions, the mouse-emulation inputs, tuioServers and every
// TUIOServer. It is not recursive, and nothing under it waits for the helper: requests are made after it is
// released.
#ifndef KORVO_DRIVERSESSION_H
#define KORVO_DRIVERSESSION_H

#include "DriverCallback.h"
#include "TUIOServerRegistry.h"
#include "TUIOStreams.h"
#include "ZnDriverApi.h"
#include "driver.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <atomic>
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

    // The settings the session applies, as read from the store (overrides included).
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
    };
    // Through the injected API, without driverLock.
    Settings readSettings() const;
    // The keys whose values differ between two readings.
    static QStringList changedKeys(const Settings& before, const Settings& after);

    // ---- The operations behind the Zn* functions of the same names (see ZnReceiver.h) ----
    // The driver's event. userValue: the connection the event belongs to (as registered).
    void dataCallback(std::uint32_t userValue, const ZnDataEvent* event);
    void releaseAllContacts(); // caller holds driverLock
    bool initializeKorvo();
    void terminateKorvo(bool restoreMouseEmulation);
    bool driverConnected() const { return connected.load(); }
    void updateDeviceRotations();
    bool deviceRotationChanged();
    void applyMouseEmulation();
    void setFrontProcess(const QString& fileName);
    // Several names of one front application (a Wayland app_id and its desktop file's command): any listed
    // one counts.
    void setFrontProcess(const QStringList& names);
    void loadReceiverSettings();
    void setForwardingCondition(const char* name, bool value);
    bool calibrationToolRunning();
    bool applySettings();
    QStringList followSettings();
    QString settingsFile() const;
    bool initializeTUIOServer();
    void terminateTUIOServer();
    void sendTUIOFrames();
    QString tuioServerStatus() const;
    QStringList tuioDestinations() const;
    int liveTouchCount();
    double tuioQuietMs();

private:
    void driverEvent(std::uint32_t userValue, const ZnDataEvent* event) override
    {
        dataCallback(userValue, event);
    }

    // Tests look at the state below through it (tests/support/core).
    friend struct DriverSessionProbe;

    // A std::mutex rather than a QMutex: Qt is not built with ThreadSanitizer, so a QMutex hand-over is
    // invisible to it, while pthread mutexes are seen.
    std::mutex driverLock;
    QMap<unsigned char, ZnDeviceState> deviceStates;
    // False while any forwarding condition is false: the callback then ignores all but the quit request and
    // the lost link. Written under driverLock, read anywhere.
    std::atomic<bool> forwardingEnabled{true};
    QMap<QString, bool> forwardingConditions;
    // The inputs of the mouse-emulation rule.
    bool mouseEmulationSetting = true;
    QStringList appsWithoutMouseEmulation;
    QStringList frontProcessNames;
    TUIONumbering& numbering;
    FrameWake& frameWake;
    // Before the servers, which hand it their bundles until they are gone.
    TUIOStreams tuioStreams;
    // Each piece has one writer: the session (the registry holds servers and routes, never display state).
    TUIOServerRegistry tuioServers;

    // The rule's answer. Caller holds driverLock.
    bool mouseEmulationWanted() const;
    // Gives every contact that is down without a cursor one on its display's route. Caller holds driverLock.
    void adoptHeldContacts();
    // Removes the cursor of every contact that is down, leaving the contact down. Caller holds driverLock.
    void releaseHeldCursors();
    void loadReceiverSettings(const Settings& settings);
    bool startServers(const Settings& settings, bool retireOthers);
    bool restoreMouseEmulationAtExit();

    const ZnDriverApi api;
    // True from a connection whose helper was alive after our callback was registered until the library
    // reports its loss or we close it. Written under driverLock; read anywhere.
    std::atomic<bool> connected{false};
    // Numbers the connections: registered as the callback's user value, so that a late record of an
    // earlier connection is known as such. Written under driverLock.
    std::uint32_t connection = 0;
    // Whether each cursor operation sends its frame at once; decided when settings are applied. Under
    // driverLock.
    bool driverRate = false;
    // What the last apply saw (GUI thread), and the settings folder of the connection.
    Settings applied;
    QString settingsFolder;
    // The fallback folder's warning was logged, and the driver's folder still holds no settings file.
    bool warnedOfFallbackFolder = false;
    // Last: freed first, so that no driver call reaches the members above while they are destroyed.
    DriverCallbackSlot callbackSlot{*this};
};

#endif
