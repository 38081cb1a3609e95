// The helper's per-event path for a touch screen: one contact moves, one SYN_REPORT, one position record, as
// the screen has it (plain scaling) and through a calibration matrix. Reports the allocations per frame.
#include "CountingNew.h"
#include "calibration.h"
#include "devices/contactframe.h"

#include <benchmark/benchmark.h>
#include <linux/input.h>

namespace {

void run(benchmark::State& state, bool calibrated)
{
    znkorvo::ContactFrame frame(2, {0, 16383}, {0, 9599}, true, 10);
    if (calibrated) {
        znkorvo::Calibration c;
        const double m[6] = {1.02, 0.01, -0.012, -0.008, 0.97, 0.02};
        for (int i = 0; i < 6; ++i)
            c.m[i] = m[i];
        frame.setCalibration(c);
    }
    std::vector<ZnDataEvent> out;
    out.reserve(64);
    frame.apply(EV_ABS, ABS_MT_SLOT, 0, &out);
    frame.apply(EV_ABS, ABS_MT_TRACKING_ID, 1, &out);
    frame.apply(EV_SYN, SYN_REPORT, 0, &out);
    out.clear();
    int32_t x = 0;
    const std::size_t before = bench::allocationCount;
    for (auto _ : state) {
        x = (x + 7) & 16383;
        frame.apply(EV_ABS, ABS_MT_POSITION_X, x, &out);
        frame.apply(EV_ABS, ABS_MT_POSITION_Y, 4800, &out);
        frame.apply(EV_SYN, SYN_REPORT, 0, &out);
        benchmark::DoNotOptimize(out.data());
        out.clear();
    }
    state.counters["allocs/frame"] =
        benchmark::Counter(double(bench::allocationCount - before), benchmark::Counter::kAvgIterations);
}

void BM_ScreenFrame_Plain(benchmark::State& state)
{
    run(state, false);
}
BENCHMARK(BM_ScreenFrame_Plain);

void BM_ScreenFrame_Calibrated(benchmark::State& state)
{
    run(state, true);
}
BENCHMARK(BM_ScreenFrame_Calibrated);

} // namespace

BENCHMARK_MAIN();
