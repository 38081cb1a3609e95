// On Windows the installer's own uninstaller removes the entries; only the program's file is ours to
// remove (SelfRemoval), so the plan names no package and no entries.
#include "../Uninstall.h"

#include <cstdio>

UninstallPlan uninstallPlan()
{
    return UninstallPlan{};
}

std::string packageOwning(const std::string&)
{
    return std::string();
}

std::vector<std::string> unremovableFiles(const std::vector<std::string>&)
{
    return {};
}

std::vector<std::string> removeFiles(const std::vector<std::string>& files)
{
    std::vector<std::string> failed;
    for (const std::string& file : files) {
        if (std::remove(file.c_str()) != 0)
            failed.push_back(file);
    }
    return failed;
}
