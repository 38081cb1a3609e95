// The arguments of GNOME Shell's extension's answer and focus signal: any client that takes the
// extension's bus name can send them.
#include "DBusArguments.h"
#include "FuzzCheck.h"
#include "linux/FrontWindowReports.h"

#include <climits>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const QVariantList arguments = fuzzdbus::arguments(input);
    bool wellFormed = true;
    const long pid = platform::gnomeFocusedPid(arguments, &wellFormed);
    FUZZ_CHECK(pid >= 0 && pid <= INT_MAX);
    FUZZ_CHECK(wellFormed || pid == 0);
    FUZZ_CHECK(!wellFormed || arguments.size() == 3);
    return 0;
}
