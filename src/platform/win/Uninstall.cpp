// On Windows the installer's own uninstaller removes the entries; only the program's file is ours to
// remove (SelfRemoval), so the plan names that file and no package and no entries.
#include "../Uninstall.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>

UninstallPlan uninstallPlanFor(const std::string& executable)
{
    UninstallPlan plan;
    plan.executable = executable;
    return plan;
}

UninstallPlan uninstallPlan()
{
    UninstallPlan plan;
    wchar_t path[MAX_PATH];
    // A result of MAX_PATH means the path was cut short and would name another file.
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return plan;
    const int size = WideCharToMultiByte(CP_UTF8, 0, path, int(length), nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return plan;
    plan.executable.assign(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, path, int(length), &plan.executable[0], size, nullptr, nullptr);
    return plan;
}

std::string packageOwning(const std::string&)
{
    return std::string();
}

std::vector<std::string> unremovableFiles(const std::vector<std::string>&)
{
    return {};
}

void stopUserUnit(const std::string&) {}

void removeEmptyFolders(const UninstallPlan&) {}

std::vector<std::string> removeFiles(const std::vector<std::string>& files)
{
    std::vector<std::string> failed;
    for (const std::string& file : files) {
        if (std::remove(file.c_str()) != 0)
            failed.push_back(file);
    }
    return failed;
}
