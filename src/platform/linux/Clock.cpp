/*
 * Reads time through clock_gettime and sleeps through nanosleep; the functions share no state, so
 * they can be called in any order.
 */
#include "../Clock.h"

#include <sched.h>
#include <time.h>

namespace platform {

namespace {
constexpr std::uint64_t fileTimeTicksPerSecond = 10000000ULL;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t unixEpochInFileTimeSeconds = 11644473600ULL;
} // namespace

double tickCountMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Milliseconds with a microsecond fraction: moves within one millisecond still get distinct times, so
    // velocities never divide by zero.
    return static_cast<double>(static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000) / 1000.0;
}

std::uint64_t utcFileTime100ns()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Moves to the 1601 epoch before scaling: the Unix epoch itself gives 116444736000000000.
    return (static_cast<std::uint64_t>(ts.tv_sec) + unixEpochInFileTimeSeconds) * fileTimeTicksPerSecond +
           static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

double highResolutionSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void sleepMilliseconds(long ms)
{
    if (ms <= 0) {
        sched_yield();
        return;
    }
    // 1500 ms becomes 1 s and 500000000 ns, as nanosleep rejects a tv_nsec of a full second.
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    // A signal ends nanosleep early with the unslept time written back to ts, so each retry sleeps
    // only the rest.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

void sleepSeconds(double seconds)
{
    // Negated so that NaN also ends here instead of reaching the cast to time_t.
    if (!(seconds > 0)) {
        sched_yield();
        return;
    }
    const auto whole = static_cast<time_t>(seconds);
    timespec ts{whole, static_cast<long>((seconds - static_cast<double>(whole)) * 1e9)};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

} // namespace platform
