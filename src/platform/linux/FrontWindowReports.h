// What desktops tell us about their front window, checked as plain functions of what arrived: the arguments
// of a D-Bus message (GNOME Shell's extension, our KWin script) and the payload of a compositor's IPC reply
// (sway, Hyprland). No I/O: each takes the text or arguments and says which process they name, if any.
#ifndef KORVO_PLATFORM_LINUX_FRONTWINDOWREPORTS_H
#define KORVO_PLATFORM_LINUX_FRONTWINDOWREPORTS_H

#include <QByteArray>
#include <QString>
#include <QVariantList>

namespace platform {

// GNOME Shell's extension: the process id of a reply's or signal's arguments (pid, wmClass, appId), when the
// pid can name a process; 0 otherwise (also when no window has the focus). *wellFormed: the arguments had
// that form.
long gnomeFocusedPid(const QVariantList& arguments, bool* wellFormed);

// Our KWin script's report (pid: a whole number, bare or in a variant; resource class; caption): why it is
// refused, or empty when it is taken, with *pid and *resourceClass set.
QString kwinReportProblem(const QVariantList& arguments, long* pid, QString* resourceClass);

// The process id of the focused window in sway's GET_TREE reply (its JSON payload) in *pid, 0 for none;
// false when the payload is not a JSON object.
bool swayFocusedPid(const QByteArray& tree, long* pid);
// The process id in Hyprland's "j/activewindow" reply in *pid, 0 for none; false when the reply is not a JSON
// object.
bool hyprlandActivePid(const QByteArray& reply, long* pid);

} // namespace platform

#endif
