// The numbering state file that every run of the program reads at start (it may be damaged or edited).
#include "FuzzCheck.h"
#include "TUIONumbering.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::uint64_t frame = 0, session = 0;
    std::string problem;
    if (!TUIONumbering::parseState(reinterpret_cast<const char*>(data), size, &frame, &session, &problem)) {
        FUZZ_CHECK(!problem.empty());
        // One line of text in the log, whatever the file holds.
        for (const char c : problem)
            FUZZ_CHECK(c >= ' ' && c <= '~');
        return 0;
    }
    const auto last = static_cast<std::uint64_t>(TUIONumbering::lastNumber);
    FUZZ_CHECK(frame >= 1 && frame <= last && session >= 1 && session <= last);
    // What a run writes back reads the same.
    char text[64];
    const int length = std::snprintf(text, sizeof text, "frame %" PRIu64 "\nsession %" PRIu64 "\n", frame, session);
    std::uint64_t frameAgain = 0, sessionAgain = 0;
    FUZZ_CHECK(TUIONumbering::parseState(text, static_cast<std::size_t>(length), &frameAgain, &sessionAgain,
                                         &problem));
    FUZZ_CHECK(frameAgain == frame && sessionAgain == session);
    return 0;
}
