// Figures of the driver stand-in: a setting read of an unchanged file (the touch callback does four per
// event), events per second from "znkorvoctl play --speed 0" to a callback, and the delay from the helper
// sending an event to the callback running (the helper stamps each record with CLOCK_MONOTONIC).
#include "driver.h"
#include "driver_test_support.h"
#include "protocol.h"
#include "wire.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::atomic<long> received{0};
std::mutex latencyMutex;
std::vector<long long> latencies;

void ZNAPI_CALL countEvent(uint32_t, const ZnDataEvent*)
{
    received.fetch_add(1, std::memory_order_relaxed);
}

void ZNAPI_CALL timeEvent(uint32_t, const ZnDataEvent* e)
{
    long long sent = 0;
    std::memcpy(&sent, reinterpret_cast<const char*>(e) + znproto::kStampOffset, sizeof sent);
    long long delay = znkorvo::monotonicNs() - sent;
    std::lock_guard<std::mutex> lock(latencyMutex);
    latencies.push_back(delay);
    received.fetch_add(1);
}

bool connect(ZnDataCallbackFunction cb)
{
    char folder[1024];
    DLL_ZnApiDefaultSettingsPath(folder, sizeof folder);
    DLL_ZnApiInit(folder);
    return DLL_ZnApiOpen() && DLL_ZnApiRegisterDataCallback(0, 0, ZnEventMask, cb);
}

void disconnect(ZnDataCallbackFunction cb)
{
    DLL_ZnApiUnregisterDataCallback(cb);
    DLL_ZnApiClose();
    DLL_ZnApiTerminate();
}

void BM_GetSettingSZ_UnchangedFile(benchmark::State& state)
{
    korvo_test::DriverFixture driver;
    char folder[1024];
    DLL_ZnApiDefaultSettingsPath(folder, sizeof folder);
    DLL_ZnApiInit(folder);
    for (int i = 0; i < 20; ++i)
        DLL_ZnApiSetSettingSZ(0, ("other key " + std::to_string(i)).c_str(), "filler");
    DLL_ZnApiSetSettingSZ(0, "tuio send packets at korvo rate", "false");
    char buffer[512];
    for (auto _ : state) {
        int ok = DLL_ZnApiGetSettingSZ(0, "tuio send packets at korvo rate", buffer, sizeof buffer);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(buffer);
    }
    DLL_ZnApiTerminate();
}
BENCHMARK(BM_GetSettingSZ_UnchangedFile);
BENCHMARK(BM_GetSettingSZ_UnchangedFile)->Threads(2);

void BM_PlayToCallback(benchmark::State& state)
{
    korvo_test::DriverFixture driver;
    if (!driver.startHelper() || !connect(countEvent)) {
        state.SkipWithError("no helper");
        return;
    }
    const long events = state.range(0);
    std::string script = driver.home() + "../bench.txt";
    {
        std::ofstream out(script);
        for (long i = 0; i < events; ++i)
            out << i / 10 << " move 1 " << i % 10 << " " << (i * 7) % 65536 << " " << (i * 13) % 65536
                << "\n";
    }
    for (auto _ : state) {
        received = 0;
        korvo_test::CommandResult r = driver.ctl({"play", script, "--speed", "0"});
        while (r.exitCode == 0 && received.load() < events)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (r.exitCode != 0)
            state.SkipWithError("play failed");
    }
    state.SetItemsProcessed(state.iterations() * events);
    disconnect(countEvent);
}
BENCHMARK(BM_PlayToCallback)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DeliveryLatency(benchmark::State& state)
{
    korvo_test::DriverFixture driver;
    if (!driver.startHelper() || !connect(timeEvent)) {
        state.SkipWithError("no helper");
        return;
    }
    // Events spread out in time (one every 2 ms), so each one's delay is measured without a queue in front.
    std::string script = driver.home() + "../latency.txt";
    const long events = 500;
    {
        std::ofstream out(script);
        for (long i = 0; i < events; ++i)
            out << i * 2 << " move 1 0 " << i << " " << i << "\n";
    }
    for (auto _ : state) {
        received = 0;
        driver.ctl({"play", script});
        while (received.load() < events)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    disconnect(timeEvent);
    std::lock_guard<std::mutex> lock(latencyMutex);
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        state.counters["median_us"] = double(latencies[latencies.size() / 2]) / 1000.0;
        state.counters["p99_us"] = double(latencies[latencies.size() * 99 / 100]) / 1000.0;
        state.counters["max_us"] = double(latencies.back()) / 1000.0;
    }
    latencies.clear();
}
BENCHMARK(BM_DeliveryLatency)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
