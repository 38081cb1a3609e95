// A touch screen's evdev event stream, as the helper's reader hands it on, into the contact records that go
// to every client: whatever the device sends, the records tell a consistent story.
#include "FuzzCheck.h"
#include "calibration.h"
#include "contactframe.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <linux/input.h>

#include <cstdint>
#include <vector>

namespace {

struct Kind
{
    std::uint16_t type, code;
};
// The events a touch screen sends, and one of each other kind.
const Kind kinds[] = {{EV_SYN, SYN_REPORT},         {EV_SYN, SYN_DROPPED},         {EV_ABS, ABS_MT_SLOT},
                      {EV_ABS, ABS_MT_TRACKING_ID}, {EV_ABS, ABS_MT_POSITION_X}, {EV_ABS, ABS_MT_POSITION_Y},
                      {EV_ABS, ABS_X},              {EV_ABS, ABS_Y},             {EV_KEY, BTN_TOUCH},
                      {EV_ABS, ABS_MT_PRESSURE},    {EV_MSC, MSC_TIMESTAMP},     {EV_KEY, BTN_TOOL_FINGER}};

// What clients were told so far, checked record by record.
struct Clients
{
    bool down[256] = {};
    int count = 0;

    void take(const std::vector<ZnDataEvent>& records, std::size_t from, unsigned char display, int slots)
    {
        bool placed[256] = {}; // positions of this report
        for (std::size_t i = from; i < records.size(); ++i) {
            const ZnDataEvent& e = records[i];
            FUZZ_CHECK(e.device == display);
            FUZZ_CHECK(e.contact < slots);
            if (e.type == ZnEventPosition) {
                FUZZ_CHECK(e.x >= 0 && e.x <= 65535 && e.y >= 0 && e.y <= 65535);
                placed[e.contact] = true;
                continue;
            }
            FUZZ_CHECK(e.type == ZnEventTouchState);
            FUZZ_CHECK(e.touchState <= 1);
            // A contact goes down once and up once, and its position comes before it goes down.
            FUZZ_CHECK(down[e.contact] != (e.touchState == 1));
            FUZZ_CHECK(e.touchState == 0 || placed[e.contact]);
            down[e.contact] = e.touchState == 1;
            count += e.touchState == 1 ? 1 : -1;
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const unsigned char display = input.ConsumeIntegralInRange<unsigned char>(1, 255);
    znkorvo::AxisRange x{input.ConsumeIntegral<std::int32_t>(), input.ConsumeIntegral<std::int32_t>()};
    znkorvo::AxisRange y{input.ConsumeIntegral<std::int32_t>(), input.ConsumeIntegral<std::int32_t>()};
    const bool multitouch = input.ConsumeBool();
    const int slots = input.ConsumeIntegralInRange<int>(-1, 300);
    const int kept = multitouch ? (slots < 1 ? 1 : slots > 256 ? 256 : slots) : 1;
    znkorvo::ContactFrame frame(display, x, y, multitouch, slots < 1 ? 1 : slots);
    if (input.ConsumeBool()) {
        // Only a matrix the helper takes from the settings file.
        znkorvo::Calibration c;
        for (double& v : c.m)
            v = input.ConsumeFloatingPoint<double>();
        znkorvo::Calibration taken;
        std::string why;
        if (znkorvo::parseCalibration(znkorvo::formatCalibration(c), &taken, &why))
            frame.setCalibration(taken);
    }
    Clients clients;
    std::vector<ZnDataEvent> records;
    while (input.remaining_bytes() > 0) {
        const Kind kind = input.ConsumeBool() ? input.PickValueInArray(kinds)
                                              : Kind{input.ConsumeIntegral<std::uint16_t>(),
                                                     input.ConsumeIntegral<std::uint16_t>()};
        const std::int32_t value = input.ConsumeIntegral<std::int32_t>();
        const std::size_t from = records.size();
        frame.apply(kind.type, kind.code, value, &records);
        clients.take(records, from, display, kept);
        FUZZ_CHECK(frame.down() == clients.count);
        if (records.size() > 4096)
            records.clear();
    }
    const std::size_t from = records.size();
    frame.releaseAll(&records);
    clients.take(records, from, display, kept);
    FUZZ_CHECK(frame.down() == 0 && clients.count == 0);
    return 0;
}
