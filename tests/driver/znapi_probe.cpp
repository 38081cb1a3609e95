// A second API client for the tests, in a process of its own: "path" prints the settings folder look-up as
// "path=RESULT FOLDER"; "open" prints open=1 or open=0;
// "listen N MS" opens, registers, prints "ready", then one line per event until N events or MS milliseconds.
#include "driver.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {
std::atomic<int> received{0};

void ZNAPI_CALL onEvent(uint32_t, const ZnDataEvent* e)
{
    std::printf("event type=%u device=%u contact=%u x=%d y=%d touch=%u\n", e->type, e->device, e->contact,
                e->x, e->y, e->touchState);
    std::fflush(stdout);
    received.fetch_add(1);
}
} // namespace

int main(int argc, char** argv)
{
    char folder[1024] = {};
    int found = DLL_ZnApiDefaultSettingsPath(folder, sizeof folder);
    if (argc >= 2 && std::strcmp(argv[1], "path") == 0) {
        std::printf("path=%d %s\n", found, folder);
        return 0;
    }
    DLL_ZnApiInit(folder); // as the program does: after a failed look-up the library keeps its own home
    int opened = DLL_ZnApiOpen();
    if (argc >= 2 && std::strcmp(argv[1], "open") == 0) {
        std::printf("open=%d\n", opened);
        DLL_ZnApiTerminate();
        return 0;
    }
    if (argc < 4 || std::strcmp(argv[1], "listen") != 0 || !opened)
        return 2;
    int wanted = std::atoi(argv[2]);
    DLL_ZnApiRegisterDataCallback(0, 0, ZnEventMask, onEvent);
    std::printf("ready\n");
    std::fflush(stdout);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(argv[3]));
    while (received.load() < wanted && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    DLL_ZnApiUnregisterDataCallback(onEvent);
    DLL_ZnApiClose();
    DLL_ZnApiTerminate();
    return received.load() >= wanted ? 0 : 1;
}
