// What a client of the helper injects (OpInject): any local program of the user can connect to its socket
// and send any records.
#include "FuzzCheck.h"
#include "injection.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Checks injectionProblem() against a model of the helper's state: a few displays and one contact
// that is down. The input sets up that state first, and what is left becomes the payload. A
// refused payload ends the run; an accepted one is walked record by record to prove that each was
// acceptable.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    std::vector<unsigned char> displays(input.ConsumeIntegralInRange<std::size_t>(0, 4));
    for (unsigned char& d : displays)
        d = input.ConsumeIntegralInRange<unsigned char>(1, 255);
    const unsigned char downDevice = input.ConsumeIntegral<unsigned char>();
    const unsigned char downContact = input.ConsumeIntegral<unsigned char>();
    const auto isDown = [&](unsigned char device, unsigned char contact) {
        return device == downDevice && contact == downContact;
    };
    // Takes all remaining bytes, so everything else has to be drawn before it.
    const std::string payload = input.ConsumeRemainingBytesAsString();
    const std::string problem = znkorvo::injectionProblem(
        payload, displays, isDown, [](int device) { return "no display " + std::to_string(device); });
    if (!problem.empty())
        return 0;
    // Taken: every record is one the subscribers can use.
    FUZZ_CHECK(!payload.empty() && payload.size() % sizeof(ZnDataEvent) == 0);
    for (std::size_t at = 0; at < payload.size(); at += sizeof(ZnDataEvent)) {
        ZnDataEvent e;
        // Copied out because the payload's bytes need not be aligned for the struct.
        std::memcpy(&e, payload.data() + at, sizeof e);
        if (e.type == ZnEventQuitRequest)
            continue;
        const bool known = std::find(displays.begin(), displays.end(), e.device) != displays.end();
        if (e.type == ZnEventPosition || e.type == ZnEventPositionAlt) {
            FUZZ_CHECK(known && e.x >= 0 && e.x <= 65535 && e.y >= 0 && e.y <= 65535);
            continue;
        }
        FUZZ_CHECK(e.type == ZnEventTouchState);
        FUZZ_CHECK(e.touchState <= 1);
        // An unknown display passes only for a lift of the contact that is down, so a touch can
        // still end after its display has gone.
        FUZZ_CHECK(known || (e.touchState == 0 && isDown(e.device, e.contact)));
    }
    return 0;
}
