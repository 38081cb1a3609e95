/*
 * Reads the Windows clocks and sleeps; the high-resolution clock falls back to the wall clock, so
 * only differences between its values have a meaning.
 */
#include "../Clock.h"

#include <windows.h>

namespace platform {

double tickCountMs()
{
    // GetTickCount wraps after 49.7 days, which would stop the keep-alives.
    return static_cast<double>(GetTickCount64());
}

std::uint64_t utcFileTime100ns()
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

double highResolutionSeconds()
{
    static LARGE_INTEGER frequency;
    // Both statics are set on the first call only; the counter's frequency is fixed while the
    // system runs.
    static const bool haveCounter = QueryPerformanceFrequency(&frequency) != 0;
    if (haveCounter) {
        LARGE_INTEGER counter;
        QueryPerformanceCounter(&counter);
        return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
    }
    return static_cast<double>(utcFileTime100ns()) / 10000000.0;
}

void sleepMilliseconds(long ms)
{
    // A negative value cast to DWORD would sleep for weeks, so it becomes 0.
    Sleep(ms > 0 ? static_cast<DWORD>(ms) : 0);
}

void sleepSeconds(double seconds)
{
    // Whole milliseconds, truncated: Sleep has no finer unit.
    sleepMilliseconds(seconds > 0 ? static_cast<long>(seconds * 1000.0) : 0);
}

} // namespace platform
