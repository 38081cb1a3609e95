// The driver session: the connection to the driver, the translation of its events into cursors, mouse
// emulation and forwarding, and the TUIO servers. One object, created by korvoMain (or a test) and made
// current, so that the Zn* functions of ZnReceiver.h and the driver's callback reach it.
//
// driverLock guards deviceStates, forwardingConditions, the mouse-emulation inputs, tuioServers and every
// TUIOServer. It is not recursive, and nothing under it waits for the helper: requests are made after it is
// released.
#ifndef KORVO_DRIVERSESSION_H
#define KORVO_DRIVERSESSION_H

#include "TUIOServerRegistry.h"
#include "TUIOStreams.h"
#include "driver.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <mutex>

// The operations of the driver's API library that the session calls. library() holds the real ones; tests
// pass their own to watch or refuse requests. Settings go through the preference store (prefs.h) instead.
struct ZnDriverApi
{
    int(ZNAPI_CALL* defaultSettingsPath)(char* buffer, int bufferSize);
    int(ZNAPI_CALL* init)(const char* settingsFolder);
    int(ZNAPI_CALL* open)();
    int(ZNAPI_CALL* helperProcessId)();
    int(ZNAPI_CALL* registerDataCallback)(std::uint32_t userValue, std::uint32_t reserved,
                                          std::uint32_t eventMask, ZnDataCallbackFunction callback);
    int(ZNAPI_CALL* unregisterDataCallback)(ZnDataCallbackFunction callback);
    int(ZNAPI_CALL* close)();
    int(ZNAPI_CALL* terminate)();
    unsigned char(ZNAPI_CALL* getRelativeDevice)(int index);
    int(ZNAPI_CALL* getRotate)(unsigned char device, int* degrees);
    int(ZNAPI_CALL* getSettingDWORD)(unsigned char device, const char* name, std::uint32_t* value);
    int(ZNAPI_CALL* mousePortInterfaceEnable)(int enable);
    int(ZNAPI_CALL* programConcurrency)(const char* programName, int reserved1, int reserved2, int reserved3);

    static const ZnDriverApi& library();
};

class DriverSession
{
public:
    // tickClock (not owned) times the TUIO servers; nullptr means TickClock::system().
    explicit DriverSession(const ZnDriverApi& api = ZnDriverApi::library(),
                           const TickClock* tickClock = nullptr);
    // Stops being the current session first (waiting for calls forwarded to it), then stops its servers.
    ~DriverSession();
    DriverSession(const DriverSession&) = delete;
    DriverSession& operator=(const DriverSession&) = delete;

    // The Zn* functions and the driver's callback forward to this session from now on.
    void makeCurrent();

    // ---- The operations behind the Zn* functions of the same names (see ZnReceiver.h) ----
    void dataCallback(const ZnDataEvent* event);
    void releaseAllContacts(); // caller holds driverLock
    bool initializeKorvo();
    void terminateKorvo(bool restoreMouseEmulation);
    bool driverConnected() const { return connected.load(); }
    void updateDeviceRotations();
    bool deviceRotationChanged();
    void applyMouseEmulation();
    void setFrontProcess(const QString& fileName);
    void loadReceiverSettings();
    void setForwardingCondition(const char* name, bool value);
    bool calibrationToolRunning();
    bool applySettings();
    bool initializeTUIOServer();
    bool restartTUIOServers();
    void terminateTUIOServer();
    void sendTUIOFrames();
    QString tuioServerStatus() const;
    QStringList tuioDestinations() const;
    int liveTouchCount();
    double tuioQuietMs();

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
    QString frontProcessName;
    // Before the servers, which hand it their bundles until they are gone.
    TUIOStreams tuioStreams;
    TUIOServerRegistry tuioServers;

private:
    // The rule's answer. Caller holds driverLock.
    bool mouseEmulationWanted() const;
    bool startServers(bool replaceAll);
    QVector<QPair<QString, int>> configuredDestinations() const;
    bool restoreMouseEmulationAtExit();

    const ZnDriverApi api;
    // True from a connection whose helper was alive after our callback was registered until the library
    // reports its loss or we close it. Written under driverLock; read anywhere.
    std::atomic<bool> connected{false};
};

#endif
