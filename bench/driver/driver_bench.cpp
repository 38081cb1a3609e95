// Figures of the driver stand-in: a setting read of an unchanged file (the touch callback does four per
// event), events per second from "znkorvoctl play --speed 0" to a callback, and the delay from the helper
// sending an event to the callback running (the helper stamps each record with CLOCK_MONOTONIC), and how much
// a slow subscriber slows the play to a fast one; the timing of a played script, the time a request to a
// stuck helper takes, and the helper's CPU share while it is out of descriptors.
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
#include <unistd.h>
#include <vector>

namespace {

std::atomic<long> received{0};
std::atomic<bool> lifted{false}; // the touch state that ends a flood script arrived
std::mutex latencyMutex;
std::vector<long long> latencies;

void ZNAPI_CALL countEvent(uint32_t, const ZnDataEvent* e)
{
    if (e->type == ZnEventTouchState)
        lifted = true;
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

// A script of count moves spread over ten contacts, then a lift, for plays at full speed.
std::string writeMoves(const korvo_test::DriverFixture& driver, long count)
{
    std::string script = driver.home() + "../bench.txt";
    std::ofstream out(script);
    for (long i = 0; i < count; ++i)
        out << i / 10 << " move 1 " << i % 10 << " " << (i * 7) % 65536 << " " << (i * 13) % 65536 << "\n";
    out << count / 10 << " up 1 0\n";
    return script;
}

// The helper's peak resident memory in KiB, or -1.
long helperPeakKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// Seconds from the start of "play --speed 0" until the callback has seen the script's last event (the lift:
// moves of a callback that falls behind may be merged by the helper); -1 when play failed.
double playToCallback(const korvo_test::DriverFixture& driver, const std::string& script, long)
{
    received = 0;
    lifted = false;
    auto start = std::chrono::steady_clock::now();
    korvo_test::CommandResult r = driver.ctl({"play", script, "--speed", "0"});
    while (r.exitCode == 0 && !lifted.load())
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (r.exitCode != 0)
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A helper with this process's library counting its events, and a script of events moves; false (the
// benchmark marked as failed) when the helper does not come up.
bool startCounting(benchmark::State& state, korvo_test::DriverFixture& driver, long events,
                   std::string* script)
{
    if (!driver.startHelper() || !connect(countEvent)) {
        state.SkipWithError("no helper");
        return false;
    }
    *script = writeMoves(driver, events);
    return true;
}

void BM_PlayToCallback(benchmark::State& state)
{
    korvo_test::DriverFixture driver;
    const long events = state.range(0);
    std::string script;
    if (!startCounting(state, driver, events, &script))
        return;
    for (auto _ : state) {
        if (playToCallback(driver, script, events) < 0)
            state.SkipWithError("play failed");
    }
    state.SetItemsProcessed(state.iterations() * events);
    state.counters["delivered"] = double(received.load()) / double(events + 1); // of the last play
    state.counters["helper_peak_KiB"] = double(helperPeakKiB(driver.helperPid()));
    disconnect(countEvent);
}
BENCHMARK(BM_PlayToCallback)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A subscriber that takes one message every half second, as a client busy elsewhere would.
class SlowSubscriber
{
public:
    explicit SlowSubscriber(const std::string& home) : fd_(znkorvo::connectHelper(home, 2000))
    {
        znkorvo::Reply reply;
        if (fd_ >= 0 && znkorvo::request(fd_, znproto::OpSubscribe, 0, 0, nullptr, 0, &reply, 2000))
            reader_ = std::thread([this] {
                std::vector<char> buf(znproto::kMaxMessage);
                while (!stop_ && znkorvo::receiveMessage(fd_, buf.data(), buf.size(), 100) != 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
            });
    }
    ~SlowSubscriber()
    {
        stop_ = true;
        if (reader_.joinable())
            reader_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    SlowSubscriber(const SlowSubscriber&) = delete;
    SlowSubscriber& operator=(const SlowSubscriber&) = delete;

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// The time of a play to a fast callback with a slow subscriber beside it (the figure), and as "factor" that
// time over the same play without the slow one: the slow subscriber must not hold the others back.
void BM_PlayBesideSlowSubscriber(benchmark::State& state)
{
    korvo_test::DriverFixture driver;
    const long events = state.range(0);
    std::string script;
    if (!startCounting(state, driver, events, &script))
        return;
    double alone = 0, beside = 0;
    for (auto _ : state) {
        double a = playToCallback(driver, script, events);
        SlowSubscriber slow(driver.home());
        double b = playToCallback(driver, script, events);
        if (a < 0 || b < 0) {
            state.SkipWithError("play failed");
            break;
        }
        alone += a;
        beside += b;
        state.SetIterationTime(b);
    }
    if (alone > 0)
        state.counters["factor"] = beside / alone;
    state.counters["helper_peak_KiB"] = double(helperPeakKiB(driver.helperPid()));
    state.SetItemsProcessed(state.iterations() * events);
    disconnect(countEvent);
}
BENCHMARK(BM_PlayBesideSlowSubscriber)
    ->Arg(100000)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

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

// A played script keeps its timing: the time from the first record of a touch to its lift, for a script that
// lifts 1000 ms after the touch, played at double speed (the target is 500 ms).
std::mutex arrivalMutex;
std::vector<std::chrono::steady_clock::time_point> arrivals;

void ZNAPI_CALL stampArrival(uint32_t, const ZnDataEvent*)
{
    std::lock_guard<std::mutex> lock(arrivalMutex);
    arrivals.push_back(std::chrono::steady_clock::now());
}

void BM_PlayKeepsTheScriptsTiming(benchmark::State& state)
{
    korvo_test::DriverFixture driver;
    if (!driver.startHelper() || !connect(stampArrival)) {
        state.SkipWithError("no helper");
        return;
    }
    std::string script = driver.home() + "../timed.txt";
    std::ofstream(script) << "0 down 1 0 1 2\n1000 up 1 0\n";
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> lock(arrivalMutex);
            arrivals.clear();
        }
        driver.ctl({"play", script, "--speed", "2"});
        for (;;) {
            std::lock_guard<std::mutex> lock(arrivalMutex);
            if (arrivals.size() >= 3) {
                state.SetIterationTime(std::chrono::duration<double>(arrivals[2] - arrivals[0]).count());
                break;
            }
        }
    }
    disconnect(stampArrival);
}
BENCHMARK(BM_PlayKeepsTheScriptsTiming)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

// A request to a helper that takes nothing returns within the library's request timeout (500 ms), and later
// ones fail fast for a while after it.
void BM_RequestToStuckHelper(benchmark::State& state)
{
    korvo_test::DriverFixture driver;
    if (!driver.startHelper() || !connect(countEvent) || !driver.pauseHelper(true)) {
        state.SkipWithError("no helper");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(DLL_ZnApiMousePortInterfaceEnable(1));
        benchmark::DoNotOptimize(DLL_ZnApiProgramConcurrency("Korvo - ZNCALIB", 0, 1, 0));
    }
    driver.pauseHelper(false);
    disconnect(countEvent);
}
BENCHMARK(BM_RequestToStuckHelper)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The helper's CPU share (user + system time over elapsed time, 1.0 = one core) for about a second while
// waiting connections have used up its descriptors: it waits between tries to accept instead of spinning on
// them (target: well under 0.25).
void BM_HelperAtDescriptorLimit(benchmark::State& state)
{
    korvo_test::DriverFixture driver;
    if (access("/usr/bin/prlimit", X_OK) != 0) {
        state.SkipWithError("needs prlimit");
        return;
    }
    driver.setLauncher({"/usr/bin/prlimit", "--nofile=24", "--"}); // prlimit execs: the pid is the helper's
    std::vector<int> waiting;
    bool atLimit = driver.startHelper() && korvo_test::openWaitingConnections(driver.home(), 40, &waiting);
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         atLimit && driver.helperLog().find("cannot accept clients") == std::string::npos;)
        if (std::chrono::steady_clock::now() >= deadline)
            atLimit = false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!atLimit)
        state.SkipWithError("the helper did not reach its descriptor limit");
    for (auto _ : state) {
        if (!atLimit)
            break;
        long before = korvo_test::cpuTicks(driver.helperPid());
        auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        long used = korvo_test::cpuTicks(driver.helperPid()) - before;
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["helper_cpu_share"] = double(used) / double(sysconf(_SC_CLK_TCK)) / seconds;
    }
    for (int fd : waiting)
        close(fd);
}
BENCHMARK(BM_HelperAtDescriptorLimit)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
