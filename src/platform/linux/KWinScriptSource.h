// The front window from KWin (KDE Plasma, Wayland and X11): KWin tells no ordinary client which window is
// active, but it runs scripts that any client of the session bus loads. Ours reports each newly active window
// back to us over the bus; we take reports only from the connection that owns org.kde.KWin.
#ifndef KORVO_PLATFORM_LINUX_KWINSCRIPTSOURCE_H
#define KORVO_PLATFORM_LINUX_KWINSCRIPTSOURCE_H

#include "FrontWindowSource.h"

#include <QDBusConnection>

namespace platform {
namespace kwinscript {

// Where the script's reports arrive on our connection: Activated(pid, resource class, caption), pid 0 and
// empty strings for "no window". The pid comes as whatever number type KWin's script engine makes of it, and
// the interface describes it as a variant (which is taken too); FrontWindowReports.h checks a report.
constexpr char reportPath[] = "/KorvoTuio/FrontWindow";
constexpr char reportInterface[] = "org.korvo.tuio.FrontWindow";
constexpr char reportMethod[] = "Activated";
// The kernel's ceiling for process ids (PID_MAX_LIMIT): a report above it is refused.
constexpr long maxPid = 4194304;
// Reports with a longer resource class are refused (the caption is not used; the bus caps message sizes).
constexpr int maxClassLength = 256;

// The name our script is loaded under by the program whose connection has the unique name service: ours
// alone, as unique names are never reused on a bus, so a script left behind by a program that crashed cannot
// collide with a later one.
QString pluginName(const QString& service);

// The script text that reports to service (our connection's unique name) at reportPath. Handles KWin 5
// (clientActivated, activeClient) and KWin 6 (windowActivated, activeWindow).
QString scriptText(const QString& service);

} // namespace kwinscript

// The KWin source on bus: it loads its script when org.kde.KWin appears there (also later, when KWin is
// restarted, offering it again shortly until that KWin's scripting answers), and unloads it when the
// application is about to quit or the source is destroyed.
std::unique_ptr<FrontWindowSource> makeKWinScriptSource(const QDBusConnection& bus);

} // namespace platform

#endif
