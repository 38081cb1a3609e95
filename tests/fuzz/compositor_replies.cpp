// The JSON replies of sway's IPC (GET_TREE) and Hyprland's ("j/activewindow"): whoever serves the socket
// named in the environment writes them.
#include "FuzzCheck.h"
#include "linux/FrontWindowReports.h"

#include <climits>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray reply = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<int>(size));
    long pid = -1;
    const bool sway = platform::swayFocusedPid(reply, &pid);
    FUZZ_CHECK(pid >= 0 && pid <= INT_MAX && (sway || pid == 0));
    pid = -1;
    const bool hyprland = platform::hyprlandActivePid(reply, &pid);
    FUZZ_CHECK(pid >= 0 && pid <= INT_MAX && (hyprland || pid == 0));
    FUZZ_CHECK(sway == hyprland); // both are "a JSON object or not"
    return 0;
}
