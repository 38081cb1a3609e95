// Questions about the machine's processes, asked by the main widget's watchdog timers.
#ifndef KORVO_PLATFORM_PROCESSQUERIES_H
#define KORVO_PLATFORM_PROCESSQUERIES_H

#include <functional>
#include <string>
#include <vector>

// The process id of the driver helper of this program's own session, or -1 when there is none. On Linux,
// the helper at the other end of the driver library's event connection (-1 once that connection has
// ended); on Windows, where one driver serves the machine, the first running znkorvowu.
int korvoHelperProcessId();

// The file name (no folders) of the executable that owns the frontmost window, in UTF-8; empty when there
// is none or it cannot be found. (Standard types, so that the Windows code builds without Qt.)
std::string frontProcessFileName();

// Every name by which the application of the frontmost window can be listed, in UTF-8, the best first: the
// executable's file name; for a native Wayland window known only by its app_id, the app_id and the file names
// of the commands of its desktop file. Empty when there is no front window or it cannot be found.
std::vector<std::string> frontApplicationNames();

// Which source answered the last frontApplicationNames(), for the status the user sees: "sway IPC",
// "Hyprland IPC", "foreign-toplevel", "X11", "Windows", or "none: " and why.
std::string frontWindowSourceText();

// What the user can do so that native windows are seen on this desktop (on GNOME: the command that enables
// our shell extension), as the last frontApplicationNames() found it; empty when nothing.
std::string frontWindowSourceAdvice();

// Sets what is called, on the thread that asks frontApplicationNames(), when a source hears that the focus
// moved (GNOME's extension says so at once), so that the caller need not wait for its next poll to ask again.
// Sources that can only be polled never call it.
void onFrontWindowChanged(std::function<void()> handler);

#endif
