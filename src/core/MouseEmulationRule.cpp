/*
 * Keeps its inputs as they arrive and works out mouse emulation whenever it is asked; forwarding
 * alone is worked out in advance, so that reading it is a single atomic load.
 */
#include "MouseEmulationRule.h"

#include <algorithm>

bool MouseEmulationRule::setCondition(const QString& name, bool value)
{
    conditions.insert(name, value);
    // A name stays in the map once set, so one false condition stops forwarding until that same
    // name is set to true.
    const bool all =
        std::all_of(conditions.cbegin(), conditions.cend(), [](bool condition) { return condition; });
    forwardingEnabled.store(all, std::memory_order_relaxed);
    return !all;
}

void MouseEmulationRule::setSettings(bool mouseEmulation, const QStringList& apps)
{
    mouseEmulationSetting = mouseEmulation;
    appsWithoutMouseEmulation = apps;
}

void MouseEmulationRule::setFrontProcess(const QStringList& names)
{
    frontProcessNames.clear();
    for (const QString& name : names)
        frontProcessNames << (name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive)
                                  ? name.left(name.size() - 4)
                                  : name);
}

bool MouseEmulationRule::mouseEmulationWanted() const
{
    return forwarding() &&
           std::none_of(frontProcessNames.cbegin(), frontProcessNames.cend(),
                        [this](const QString& name) { return appsWithoutMouseEmulation.contains(name); }) &&
           mouseEmulationSetting;
}
