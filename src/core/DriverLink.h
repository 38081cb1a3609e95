// The driver-link controller: the watchdogs that keep the link to the driver healthy (connection and
// reconnection with back-off, display rotation, the calibration tool, the frontmost process) and the link's
// state, which the tray shows. Lives on the GUI thread; every session call it makes takes driverLock itself.
#ifndef KORVO_DRIVERLINK_H
#define KORVO_DRIVERLINK_H

#include <QObject>
#include <QString>
#include <QStringList>

class DriverSession;
class QTimer;

class DriverLink : public QObject
{
    Q_OBJECT
public:
    enum class State
    {
        Waiting,   // no driver yet since start-up
        Connected, // the event connection is alive
        Lost,      // it was alive and ended; reconnecting
    };
    Q_ENUM(State)

    // How long start-up waits for a driver before it tells the user: 30 s, or the milliseconds in
    // KORVO_STARTUP_PATIENCE_MS, read when the link is made. session (not owned) outlives the link.
    explicit DriverLink(DriverSession& session, QObject* parent = nullptr);
    int startupPatienceMs() const { return patienceMs; }

    // The first connection attempt (the session's initializeKorvo); true when it succeeded. Either way the
    // link is then Connected or Waiting, and one line says which.
    bool connectAtStart();
    // Starts the four watchdog timers and, while Waiting, the start-up patience timer.
    void startWatchdogs();

    State state() const { return current; }
    // The line for the tray menu and tooltip that tells the link's state.
    QString stateText() const;

public slots:
    void checkKorvoState();
    void checkMonitorRotation();
    void checkKorvoCalibrating();
    void checkFrontProcessChanged();

signals:
    void stateChanged(DriverLink::State state);
    // After every watchdog tick that may change what the tray shows (live touches, destinations).
    void ticked();
    // Start-up has waited startupPatienceMs and still no driver answered.
    void driverMissingAtStart();

private:
    // One connection attempt, or a skipped tick while backing off. True when the link is up afterwards.
    bool tryConnect();
    void setState(State state, const QString& logLine);

    DriverSession& session;
    State current = State::Waiting;
    int lastHelperPid = -1;    // the helper of our connection, recorded only while it was alive
    int failedAttempts = 0;    // since the link was last up
    int ticksUntilAttempt = 0; // watchdog ticks to skip before the next attempt
    bool lastCalibrationProbe = false;
    QStringList lastFrontNames;
    QTimer* patience = nullptr;
    int patienceMs = 30000;
};

#endif
