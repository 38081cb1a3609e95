// Whether the driver's own mouse emulation should be on, and whether driver events are forwarded at all:
// forwarding stops while any of its conditions (the calibration tool running) is false, and mouse emulation
// is on only while forwarding runs, the setting wants it and no listed application is in front. Not
// thread-safe except forwarding(): written with the session's driverLock held.
#ifndef KORVO_MOUSEEMULATIONRULE_H
#define KORVO_MOUSEEMULATIONRULE_H

#include <QMap>
#include <QString>
#include <QStringList>

#include <atomic>

class MouseEmulationRule
{
public:
    // Any thread: the driver's callback reads it without the lock.
    bool forwarding() const { return forwardingEnabled.load(std::memory_order_relaxed); }
    // Sets one condition; true while forwarding is stopped afterwards (the contacts that are down must go).
    bool setCondition(const QString& name, bool value);

    void setSettings(bool mouseEmulation, const QStringList& appsWithoutMouseEmulation);
    // Several names of one front application (a Wayland app_id and its desktop file's command): any listed
    // one counts. A trailing ".exe" is ignored.
    void setFrontProcess(const QStringList& names);
    const QStringList& frontProcess() const { return frontProcessNames; }

    // The rule's answer.
    bool mouseEmulationWanted() const;

private:
    // Tests set the flag alone through it (tests/support/core).
    friend struct DriverSessionProbe;

    std::atomic<bool> forwardingEnabled{true};
    QMap<QString, bool> conditions;
    bool mouseEmulationSetting = true;
    QStringList appsWithoutMouseEmulation;
    QStringList frontProcessNames;
};

#endif
