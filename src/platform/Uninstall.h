// What uninstalling the program removes: its own file and the entries its install put beside it, unless a
// package manager installed it (then that manager removes it).
#ifndef KORVO_PLATFORM_UNINSTALL_H
#define KORVO_PLATFORM_UNINSTALL_H

#include <string>
#include <vector>

struct UninstallPlan
{
    std::string package;              // the package that installed the program, or empty
    std::string executable;           // the program's own file; empty when it cannot be found
    std::vector<std::string> entries; // the menu entry, icon and login entries of this install that exist
};

// Looks at where the running program lives: PREFIX/bin/korvo-tuio has its menu entry and icon in
// PREFIX/share, its login entry in PREFIX/etc/xdg/autostart (/etc/xdg/autostart for /usr), and the user's
// own copy of the login entry in the user's autostart folder.
UninstallPlan uninstallPlan();

// The package (dpkg) that installed path, or empty when none did or dpkg is not there.
std::string packageOwning(const std::string& path);

// Of files, those this user may not remove (their folder is not writable for us). Checked before anything
// is removed, so that a root-owned install is left whole.
std::vector<std::string> unremovableFiles(const std::vector<std::string>& files);

// Removes files now; returns those that could not be removed.
std::vector<std::string> removeFiles(const std::vector<std::string>& files);

#endif
