// What uninstalling the program removes: the whole of an install the user made (a cmake --install prefix,
// an unpacked package), never a package manager's files (that manager removes them), nothing of a build tree.
#ifndef KORVO_PLATFORM_UNINSTALL_H
#define KORVO_PLATFORM_UNINSTALL_H

#include <string>
#include <vector>

struct UninstallPlan
{
    std::string package;                  // the package that installed the program, or empty
    std::string buildFolder;              // the build tree the program runs from, or empty
    std::string executable;               // the program's own file; empty when it cannot be found
    std::string root;                     // the install's own top folder, where emptied folders go too; empty
                                          // for a system-wide prefix (/usr, /usr/local)
    std::vector<std::string> entries;     // every other file of this install that exists, the user's own
                                          // login entry among them
    std::string userUnit;                 // the helper's systemd user unit of this install, or empty
    std::vector<std::string> folders;     // the install's own folders, deepest first, removed once empty
    std::vector<std::string> leftForRoot; // files of this install only root may remove (the udev rule copy)
};

// The plan for the running program.
UninstallPlan uninstallPlan();
// The plan for the program file executable. An install is PREFIX/bin/korvo-tuio with the other programs
// beside it, the private library folder, the data, manual pages, menu entry, icon, extensions, user unit
// and udev rule below PREFIX, the login entry in PREFIX/etc/xdg/autostart (ROOT/etc for a PREFIX of
// ROOT/usr).
UninstallPlan uninstallPlanFor(const std::string& executable);

// The package (dpkg) that installed path, or empty when none did or dpkg is not there.
std::string packageOwning(const std::string& path);

// Of files, those this user may not remove (their folder is not writable for us). Checked before anything
// is removed, so that a root-owned install is left whole.
std::vector<std::string> unremovableFiles(const std::vector<std::string>& files);

// Stops and disables the helper's user unit when the user's systemd runs it from unitFile (and leaves a
// unit of another install alone).
void stopUserUnit(const std::string& unitFile);

// Removes files now; returns those that could not be removed.
std::vector<std::string> removeFiles(const std::vector<std::string>& files);

// After the files: removes the plan's own folders and the folders below its root that its files left
// empty (root itself stays). Folders that still hold anything stay.
void removeEmptyFolders(const UninstallPlan& plan);

#endif
