// The touch script that "znkorvoctl play" reads from a file or its standard input.
#include "FuzzCheck.h"
#include "protocol.h"
#include "script.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::vector<znkorvo::ScriptStep> steps;
    std::string error;
    if (!znkorvo::parseScript(in, &steps, &error)) {
        FUZZ_CHECK(error.compare(0, 5, "line ") == 0 || error == "cannot read the script");
        return 0;
    }
    // What is played is what the script may say: time never goes back, and every record is one the
    // helper takes from a client.
    std::uint32_t last = 0;
    for (const znkorvo::ScriptStep& step : steps) {
        FUZZ_CHECK(step.timeMs >= last && step.timeMs <= 0x7fffffffu);
        last = step.timeMs;
        FUZZ_CHECK(step.events.size() == 1 || step.events.size() == 2);
        for (const ZnDataEvent& e : step.events) {
            if (e.type == ZnEventQuitRequest) {
                FUZZ_CHECK(step.events.size() == 1);
                continue;
            }
            FUZZ_CHECK(e.type == ZnEventPosition || e.type == ZnEventTouchState);
            FUZZ_CHECK(e.device >= 1);
            FUZZ_CHECK(e.x >= 0 && e.x <= 65535 && e.y >= 0 && e.y <= 65535);
            FUZZ_CHECK(e.touchState <= 1);
            znproto::Shape shape;
            if (znproto::shape(e, &shape))
                FUZZ_CHECK(znproto::validShape(shape));
        }
    }
    return 0;
}
