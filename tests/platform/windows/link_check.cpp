// Links every function of the Windows platform code into one program, so that the cross build also checks
// the libraries they need. Never run: it is built only to prove the code compiles and links.
#include "Clock.h"
#include "DisplaySession.h"
#include "ProcessQueries.h"
#include "SelfRemoval.h"
#include "Uninstall.h"

#include <cstdio>

int main(int argc, char**)
{
    std::printf("%d %s %d %f %f\n", korvoHelperProcessId(), frontProcessFileName().c_str(),
                static_cast<int>(frontApplicationNames().size()), platform::tickCountMs(),
                platform::highResolutionSeconds());
    std::printf("%llu\n", static_cast<unsigned long long>(platform::utcFileTime100ns()));
    std::printf("%s\n", sessionDisplayPlatforms().c_str());
    platform::sleepSeconds(0.0);
    platform::sleepMilliseconds(0);
    const UninstallPlan plan = uninstallPlan();
    std::printf("%s %zu %zu %zu\n", packageOwning(plan.executable).c_str(),
                unremovableFiles(plan.entries).size(), removeFiles({}).size(), plan.entries.size());
    // Only with an argument, so that a stray run never removes anything.
    return argc > 1 && deleteOwnExecutable() ? 0 : 1;
}
