// The arguments of a front-window report on our KWin script's object: any client of the session bus can
// send one, with any arguments.
#include "DBusArguments.h"
#include "FuzzCheck.h"
#include "linux/FrontWindowReports.h"
#include "linux/KWinScriptSource.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const QVariantList arguments = fuzzdbus::arguments(input);
    long pid = -1;
    QString resourceClass;
    const QString problem = platform::kwinReportProblem(arguments, &pid, &resourceClass);
    if (!problem.isEmpty())
        return 0;
    FUZZ_CHECK(arguments.size() == 3);
    FUZZ_CHECK(pid >= 0 && pid <= platform::kwinscript::maxPid);
    FUZZ_CHECK(resourceClass.size() <= platform::kwinscript::maxClassLength);
    return 0;
}
