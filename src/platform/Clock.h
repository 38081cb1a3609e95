// Clocks and sleeping, as the system offers them.
#ifndef KORVO_PLATFORM_CLOCK_H
#define KORVO_PLATFORM_CLOCK_H

#include <cstdint>

namespace platform {

// Milliseconds of a monotonic counter, with microsecond resolution where the system has it (the tick times of
// cursors and keep-alives).
double tickCountMs();
// The UTC clock in 100-nanosecond units since 1601-01-01 (the Windows file-time scale on every system).
std::uint64_t utcFileTime100ns();
// Seconds of the high-resolution monotonic counter.
double highResolutionSeconds();
// Suspends the calling thread for ms milliseconds; 0 only yields the processor.
void sleepMilliseconds(long ms);
// Suspends the calling thread for about the given seconds, as finely as the system allows (whole
// milliseconds on Windows); a time of 0 or less only yields the processor.
void sleepSeconds(double seconds);

} // namespace platform

#endif
