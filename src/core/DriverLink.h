// The driver-link controller: the watchdogs that keep the link to the driver healthy (connection and
// reconnection with back-off, display rotation, the calibration tool, the frontmost process) and the link's
// state, which the tray shows. Lives on the GUI thread; every session call it makes takes driverLock itself.
// What can wait on the helper (connection attempts, the calibration probe, mouse emulation) runs on its
// request thread, and the watchdog decides on the answer when it comes back: a stopped or hung helper never
// holds the GUI thread.
#ifndef KORVO_DRIVERLINK_H
#define KORVO_DRIVERLINK_H

#include "DriverRequests.h"

#include <QObject>
#include <QString>
#include <QList>
#include <QStringList>

#include <atomic>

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
    // stop().
    ~DriverLink() override;
    int startupPatienceMs() const { return patienceMs; }

    // The first connection attempt (the session's initializeKorvo); true when it succeeded. Either way the
    // link is then Connected or Waiting, and one line says which.
    bool connectAtStart();
    // Starts the four watchdog timers and, while Waiting, the start-up patience timer.
    void startWatchdogs();
    // Stops the watchdogs and drops their requests that wait; returns once the one in progress (if any) has
    // ended. Before the session's own last requests (terminateKorvo at exit): none of ours comes after them.
    void stop();
    // True while a watchdog's request to the driver waits, runs, or its answer is not decided on yet.
    bool requestsPending() { return requests.busy(); }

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
    // Whether this tick makes a connection attempt; false while backing off.
    bool attemptDue();
    // The attempt's answer: the helper's pid when the link is up, else -1.
    void attemptEnded(int helperPid);
    // The end of checkKorvoState's tick: the driver hears the rule's answer, the tray is refreshed.
    void stateTickEnds();
    // Has the rule's current answer sent to the driver; one waiting send stands for any number asked.
    void sendMouseEmulation();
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
    // A watchdog whose request is still out skips its tick, as a busy GUI thread would have.
    bool attemptOut = false;
    bool probeOut = false;
    // A send of the mouse emulation waits its turn: it reads the rule when it runs. Cleared there.
    std::atomic<bool> sendWaiting{false};
    QList<QTimer*> watchdogs;
    // Last: stopped first, before the members its requests use are gone.
    DriverRequests requests;
};

#endif
