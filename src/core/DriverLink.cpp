#include "DriverLink.h"

#include "ProcessQueries.h"
#include "DriverSession.h"

#include <QDebug>
#include <QPointer>
#include <QTimer>

#include <memory>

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

DriverLink::~DriverLink()
{
    stop();
}

void DriverLink::startWatchdogs()
{
    const struct
    {
        void (DriverLink::*slot)();
        int interval;
    } periods[] = {
        {&DriverLink::checkFrontProcessChanged, 1000},
        {&DriverLink::checkKorvoCalibrating, 1000},
        {&DriverLink::checkKorvoState, 2000},
        {&DriverLink::checkMonitorRotation, 3000},
    };
    for (const auto& watchdog : periods) {
        auto* timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, watchdog.slot);
        timer->start(watchdog.interval);
        watchdogs << timer;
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

void DriverLink::stop()
{
    for (QTimer* timer : qAsConst(watchdogs))
        timer->stop();
    requests.stop();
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
    if (attemptOut)
        return;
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
    if (current == State::Connected || !attemptDue()) {
        stateTickEnds();
        return;
    }
    // Opening a connection waits on the helper: the attempt runs on the request thread, the tick ends with
    // its answer.
    attemptOut = true;
    auto helperPid = std::make_shared<int>(-1);
    requests.post(
        [this, helperPid] {
            session.terminateKorvo(false);
            if (session.initializeKorvo() && session.driverConnected())
                *helperPid = korvoHelperProcessId();
        },
        [this, helperPid] { attemptEnded(*helperPid); });
}

bool DriverLink::attemptDue()
{
    // After failures, retry at the next tick, then every second, then every fourth tick. Failed attempts
    // are not logged: the state line said it once.
    if (ticksUntilAttempt > 0) {
        --ticksUntilAttempt;
        return false;
    }
    return true;
}

void DriverLink::attemptEnded(int helperPid)
{
    attemptOut = false;
    if (helperPid != -1) {
        lastHelperPid = helperPid;
        failedAttempts = 0;
        ticksUntilAttempt = 0;
        const QString line = current == State::Waiting ? QStringLiteral("Connected to the Korvo driver")
                                                       : QStringLiteral("Reconnected to the Korvo");
        setState(State::Connected, line + QStringLiteral(", znkorvowu pid %1").arg(lastHelperPid));
    } else {
        ++failedAttempts;
        ticksUntilAttempt = (1 << qMin(failedAttempts - 1, 2)) - 1;
    }
    stateTickEnds();
}

void DriverLink::stateTickEnds()
{
    sendMouseEmulation();
    emit ticked();
}

void DriverLink::sendMouseEmulation()
{
    // Sent every time, so that the driver hears the current state even after it restarted; a send that
    // still waits will read the rule as it is by then.
    if (sendWaiting.exchange(true))
        return;
    requests.post([this] {
        sendWaiting.store(false);
        session.applyMouseEmulation();
    });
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
    if (probeOut)
        return;
    probeOut = true;
    auto running = std::make_shared<bool>(false);
    requests.post([this, running] { *running = session.calibrationToolRunning(); },
                  [this, running] {
                      probeOut = false;
                      if (*running != lastCalibrationProbe) {
                          session.setForwardingCondition("calibrate", !*running,
                                                         DriverSession::Send::ByCaller);
                          lastCalibrationProbe = *running;
                          sendMouseEmulation();
                      }
                      // Once a second: the tooltip's touch count stays current.
                      emit ticked();
                  });
}

void DriverLink::checkFrontProcessChanged()
{
    QStringList names;
    for (const std::string& name : frontApplicationNames())
        names << QString::fromStdString(name);
    if (names != lastFrontNames) {
        lastFrontNames = names;
        session.setFrontProcess(names, DriverSession::Send::ByCaller);
        sendMouseEmulation();
    }
}
