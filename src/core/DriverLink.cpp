#include "DriverLink.h"

#include "ProcessQueries.h"
#include "DriverSession.h"

#include <QDebug>
#include <QPointer>
#include <QTimer>

DriverLink::DriverLink(DriverSession& session, QObject* parent) : QObject(parent), session(session)
{
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("KORVO_STARTUP_PATIENCE_MS", &ok);
    if (ok && ms > 0)
        patienceMs = ms;
}

bool DriverLink::connectAtStart()
{
    if (session.initializeKorvo() && session.driverConnected()) {
        lastHelperPid = korvoHelperProcessId();
        setState(State::Connected,
                 QStringLiteral("Connected to the Korvo driver, znkorvowu pid %1").arg(lastHelperPid));
        return true;
    }
    // A helper started as a login service may come a little after us: wait for it rather than give up.
    ++failedAttempts;
    setState(State::Waiting,
             QString::fromUtf8("No Korvo driver answers yet: waiting for the Korvo driver\u2026"));
    return false;
}

void DriverLink::startWatchdogs()
{
    const struct
    {
        void (DriverLink::*slot)();
        int interval;
    } watchdogs[] = {
        {&DriverLink::checkFrontProcessChanged, 1000},
        {&DriverLink::checkKorvoCalibrating, 1000},
        {&DriverLink::checkKorvoState, 2000},
        {&DriverLink::checkMonitorRotation, 3000},
    };
    for (const auto& watchdog : watchdogs) {
        auto* timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, watchdog.slot);
        timer->start(watchdog.interval);
    }
    // A source that hears of a change of focus (GNOME's extension) need not wait for the next tick.
    const QPointer<DriverLink> self(this);
    onFrontWindowChanged([self] {
        if (self)
            QMetaObject::invokeMethod(self, &DriverLink::checkFrontProcessChanged, Qt::QueuedConnection);
    });
    if (current == State::Waiting) {
        patience = new QTimer(this);
        patience->setSingleShot(true);
        // A coarse timer may fire up to 5 % early; the whole patience is promised free of boxes.
        patience->setTimerType(Qt::PreciseTimer);
        connect(patience, &QTimer::timeout, this, [this] {
            if (current == State::Waiting)
                emit driverMissingAtStart();
        });
        patience->start(patienceMs);
    }
}

QString DriverLink::stateText() const
{
    switch (current) {
    case State::Connected:
        return QStringLiteral("Korvo driver connected");
    case State::Waiting:
        return QString::fromUtf8("waiting for the Korvo driver\u2026");
    case State::Lost:
        break;
    }
    return QString::fromUtf8("Korvo driver not connected, retrying\u2026");
}

void DriverLink::setState(State state, const QString& logLine)
{
    if (!logLine.isEmpty())
        qDebug().noquote() << logLine;
    if (state == current)
        return;
    current = state;
    emit stateChanged(state);
}

void DriverLink::checkKorvoState()
{
    // korvoHelperProcessId names the helper of our own connection (-1 once it has ended), so helpers of
    // other homes or users never count.
    const int pid = korvoHelperProcessId();
    const bool linkUp = session.driverConnected() && pid != -1;
    if (current == State::Connected && !(linkUp && pid == lastHelperPid)) {
        // The driver's thread has logged the loss already when the library reported it; a helper replaced
        // between two ticks under a live connection is said here.
        setState(State::Lost, linkUp ? QStringLiteral("znkorvowu pid changed, is now %1. Reinitializing "
                                                      "connection to Korvo.")
                                           .arg(pid)
                                     : QString());
        failedAttempts = 0;
        ticksUntilAttempt = 0;
    }
    if (current != State::Connected && tryConnect()) {
        const QString line = current == State::Waiting ? QStringLiteral("Connected to the Korvo driver")
                                                       : QStringLiteral("Reconnected to the Korvo");
        setState(State::Connected, line + QStringLiteral(", znkorvowu pid %1").arg(lastHelperPid));
    }
    session.applyMouseEmulation();
    emit ticked();
}

bool DriverLink::tryConnect()
{
    // After failures, retry at the next tick, then every second, then every fourth tick. Failed attempts
    // are not logged: the state line said it once.
    if (ticksUntilAttempt > 0) {
        --ticksUntilAttempt;
        return false;
    }
    session.terminateKorvo(false);
    if (session.initializeKorvo() && session.driverConnected()) {
        lastHelperPid = korvoHelperProcessId();
        failedAttempts = 0;
        ticksUntilAttempt = 0;
        return true;
    }
    ++failedAttempts;
    ticksUntilAttempt = (1 << qMin(failedAttempts - 1, 2)) - 1;
    return false;
}

void DriverLink::checkMonitorRotation()
{
    if (session.deviceRotationChanged()) {
        qDebug() << "Korvo device rotation has changed, updating...";
        session.updateDeviceRotations();
    }
}

void DriverLink::checkKorvoCalibrating()
{
    const bool running = session.calibrationToolRunning();
    if (running != lastCalibrationProbe) {
        session.setForwardingCondition("calibrate", !running);
        lastCalibrationProbe = running;
    }
    // Once a second: the tooltip's touch count stays current.
    emit ticked();
}

void DriverLink::checkFrontProcessChanged()
{
    QStringList names;
    for (const std::string& name : frontApplicationNames())
        names << QString::fromStdString(name);
    if (names != lastFrontNames) {
        lastFrontNames = names;
        session.setFrontProcess(names);
    }
}
