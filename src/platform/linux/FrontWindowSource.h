// The ways of learning which application owns the frontmost window on Linux: each desktop offers its own.
#ifndef KORVO_PLATFORM_LINUX_FRONTWINDOWSOURCE_H
#define KORVO_PLATFORM_LINUX_FRONTWINDOWSOURCE_H

#include <memory>
#include <string>
#include <vector>

namespace platform {

class FrontWindowSource
{
public:
    virtual ~FrontWindowSource() = default;
    // What the log calls it.
    virtual const char* name() const = 0;
    // What the status shows: a few words.
    virtual const char* label() const = 0;
    // False when it cannot answer on this desktop (no such compositor, no connection). Otherwise true, with
    // the names the front window's application can be listed by in *names (none: no window in front).
    virtual bool frontNames(std::vector<std::string>* names) = 0;
    // Whether the answers come from processes; sources that know only app_ids cannot tell XWayland windows.
    virtual bool knowsProcesses() const { return true; }
    // True while it may still come to answer (a script of ours being loaded): until then the desktop is not
    // called blind.
    virtual bool starting() const { return false; }
};

// sway's IPC at SWAYSOCK: the focused node's process.
std::unique_ptr<FrontWindowSource> makeSwayIpcSource();
// Hyprland's IPC (HYPRLAND_INSTANCE_SIGNATURE): the active window's process.
std::unique_ptr<FrontWindowSource> makeHyprlandIpcSource();
// The wlroots foreign-toplevel protocol on a Wayland connection of its own: the activated toplevel's app_id.
std::unique_ptr<FrontWindowSource> makeForeignToplevelSource();
// A script of ours that KWin runs (org.kde.KWin on the session bus): the active window's process.
std::unique_ptr<FrontWindowSource> makeKWinScriptSource();
// Our GNOME Shell extension over the session bus: the focused window's process, native or XWayland.
std::unique_ptr<FrontWindowSource> makeGnomeShellSource();
// The extension's uuids: the ES-module form for GNOME Shell 45 and later, then the form for 43 and 44.
extern const char* const gnomeShellExtensionUuids[2];
// The X server at DISPLAY (_NET_ACTIVE_WINDOW, _NET_WM_PID): X sessions and XWayland windows.
std::unique_ptr<FrontWindowSource> makeX11Source();

// The file name of the process's executable, as /proc/PID/exe names it; empty when it cannot be read (the
// process ended, belongs to another user, or is a kernel thread).
std::string executableFileName(long pid);

// The file names of the commands that the desktop files named after appId (appId.desktop, in the XDG data
// folders) run, without folders; empty when there is none.
std::vector<std::string> desktopEntryCommands(const std::string& appId);

} // namespace platform

#endif
