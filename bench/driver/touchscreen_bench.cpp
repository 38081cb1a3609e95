// Figures of the touch-screen road: znkorvowu reads an emulated 10-finger screen (umockdev, hosted in this
// process so that the benchmark writes the device's events itself and knows when) and an API client in this
// process takes the records.
//   BM_ScreenFrameToCallback  one SYN_REPORT written to the device node -> its record in the callback
//   BM_InjectedToCallback     one injected record (the znkorvoctl road) -> the callback, for comparison
//   BM_TenFingerThroughput    frames of 10 moving fingers written as fast as the road takes them
//   BM_PtyBaseline            what the emulated node (a pty) alone adds, write to a poll()ing reader
//   BM_IdleCpu                the helper's CPU time with one screen and no touches
#include "driver.h"
#include "driver_test_support.h"
#include "protocol.h"
#include "wire.h"

#include <benchmark/benchmark.h>
#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <linux/input.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string kDir = TOUCHSCREENS_DIR "/";

std::atomic<long> received{0};
std::atomic<long long> lastArrival{0};

void ZNAPI_CALL onEvent(uint32_t, const ZnDataEvent*)
{
    lastArrival.store(znkorvo::monotonicNs(), std::memory_order_relaxed);
    received.fetch_add(1, std::memory_order_release);
}

// The helper on an emulated screen-b (10 slots), with this process as its API client.
class EmulatedScreen
{
public:
    EmulatedScreen()
    {
        bed_ = umockdev_testbed_new(); // sets UMOCKDEV_DIR, which the helper inherits
        GError* error = nullptr;
        if (!umockdev_testbed_add_from_file(bed_, (kDir + "screen-b.umockdev").c_str(), &error) ||
            !umockdev_testbed_load_ioctl(bed_, "/dev/input/event5", (kDir + "screen-b.ioctl").c_str(),
                                         &error)) {
            if (error)
                g_error_free(error);
            return;
        }
        master_ = umockdev_testbed_get_dev_fd(bed_, "/dev/input/event5");
        if (master_ < 0 ||
            !driver_.startHelperWith({"/usr/bin/env", "LD_PRELOAD=libumockdev-preload.so.0"}, {}))
            return;
        for (int i = 0;
             i < 500 &&
             driver_.ctl({"status"}).out.find("input=/dev/input/event5 state=reading") == std::string::npos;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        char folder[1024];
        DLL_ZnApiDefaultSettingsPath(folder, sizeof folder);
        DLL_ZnApiInit(folder);
        ok_ = DLL_ZnApiOpen() && DLL_ZnApiRegisterDataCallback(0, 0, ZnEventMask, onEvent);
    }
    ~EmulatedScreen()
    {
        DLL_ZnApiUnregisterDataCallback(onEvent);
        DLL_ZnApiClose();
        DLL_ZnApiTerminate();
        driver_.stopHelper();
        g_object_unref(bed_);
    }
    bool ok() const { return ok_; }
    korvo_test::DriverFixture& driver() { return driver_; }

    // Writes input events to the device node, as the kernel would hand them to the helper.
    bool write(const std::vector<input_event>& events)
    {
        const char* p = reinterpret_cast<const char*>(events.data());
        size_t left = events.size() * sizeof(input_event);
        while (left > 0) {
            ssize_t n = ::write(master_, p, left);
            if (n <= 0)
                return false;
            p += n;
            left -= size_t(n);
        }
        return true;
    }

private:
    korvo_test::DriverFixture driver_;
    UMockdevTestbed* bed_ = nullptr;
    int master_ = -1;
    bool ok_ = false;
};

input_event ev(uint16_t type, uint16_t code, int32_t value)
{
    input_event e{};
    e.type = type;
    e.code = code;
    e.value = value;
    return e;
}

// Waits (bounded) until the callback has counted target records.
bool waitFor(long target, std::chrono::milliseconds bound = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (received.load(std::memory_order_acquire) < target)
        if (std::chrono::steady_clock::now() > deadline)
            return false;
    return true;
}

void report(benchmark::State& state, std::vector<long long>& ns)
{
    if (ns.empty())
        return;
    std::sort(ns.begin(), ns.end());
    state.counters["median_us"] = double(ns[ns.size() / 2]) / 1000.0;
    state.counters["p99_us"] = double(ns[ns.size() * 99 / 100]) / 1000.0;
}

void BM_ScreenFrameToCallback(benchmark::State& state)
{
    EmulatedScreen screen;
    if (!screen.ok()) {
        state.SkipWithError("no emulated screen");
        return;
    }
    received = 0;
    screen.write({ev(EV_ABS, ABS_MT_SLOT, 0), ev(EV_ABS, ABS_MT_TRACKING_ID, 1),
                  ev(EV_ABS, ABS_MT_POSITION_X, 100), ev(EV_SYN, SYN_REPORT, 0)});
    if (!waitFor(2)) { // position and touch-down
        state.SkipWithError("the screen's touch did not arrive");
        return;
    }
    std::vector<long long> ns;
    int x = 200;
    for (auto _ : state) {
        const long before = received.load();
        const long long start = znkorvo::monotonicNs();
        screen.write({ev(EV_ABS, ABS_MT_POSITION_X, x++ % 16000), ev(EV_SYN, SYN_REPORT, 0)});
        if (!waitFor(before + 1)) {
            state.SkipWithError("a frame did not arrive");
            return;
        }
        ns.push_back(lastArrival.load() - start);
    }
    report(state, ns);
}
BENCHMARK(BM_ScreenFrameToCallback)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_InjectedToCallback(benchmark::State& state)
{
    EmulatedScreen screen; // the same helper, so that both roads are measured alike
    if (!screen.ok()) {
        state.SkipWithError("no emulated screen");
        return;
    }
    const int fd = znkorvo::connectHelper(screen.driver().home(), 2000);
    std::vector<long long> ns;
    int x = 200;
    received = 0;
    for (auto _ : state) {
        ZnDataEvent e{};
        e.type = ZnEventPosition;
        e.device = 1;
        e.x = x++ % 65535;
        const long before = received.load();
        const long long start = znkorvo::monotonicNs();
        znkorvo::Reply reply;
        if (!znkorvo::request(fd, znproto::OpInject, 0, 0, &e, sizeof e, &reply, 2000) ||
            !waitFor(before + 1)) {
            state.SkipWithError("the injected record did not arrive");
            break;
        }
        ns.push_back(lastArrival.load() - start);
    }
    close(fd);
    report(state, ns);
}
BENCHMARK(BM_InjectedToCallback)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TenFingerThroughput(benchmark::State& state)
{
    EmulatedScreen screen;
    if (!screen.ok()) {
        state.SkipWithError("no emulated screen");
        return;
    }
    const long frames = state.range(0);
    std::vector<input_event> down;
    for (int s = 0; s < 10; ++s)
        for (input_event e : {ev(EV_ABS, ABS_MT_SLOT, s), ev(EV_ABS, ABS_MT_TRACKING_ID, 100 + s),
                              ev(EV_ABS, ABS_MT_POSITION_X, 1000 * s), ev(EV_ABS, ABS_MT_POSITION_Y, 500)})
            down.push_back(e);
    down.push_back(ev(EV_SYN, SYN_REPORT, 0));
    received = 0;
    screen.write(down);
    if (!waitFor(20)) {
        state.SkipWithError("the fingers did not arrive");
        return;
    }
    // Every frame moves all ten fingers: ten position records. The emulated node is a pty that holds 4 KiB
    // and hands a reader whatever is there, also part of an event, which no real evdev node does: each frame
    // is written once the previous one has arrived, so this is the rate of one frame at a time.
    std::vector<std::vector<input_event>> moves(static_cast<size_t>(frames));
    for (long f = 0; f < frames; ++f) {
        for (int s = 0; s < 10; ++s)
            for (input_event e :
                 {ev(EV_ABS, ABS_MT_SLOT, s), ev(EV_ABS, ABS_MT_POSITION_X, int(1000 * s + 1 + f % 900)),
                  ev(EV_ABS, ABS_MT_POSITION_Y, int(500 + f % 800))})
                moves[size_t(f)].push_back(e);
        moves[size_t(f)].push_back(ev(EV_SYN, SYN_REPORT, 0));
    }
    long lost = 0;
    for (auto _ : state) {
        // A frame whose records do not all come within 100 ms counts as lost (seen: about one in a few
        // hundred on the emulated node, cause not found) and the next one is written.
        for (long f = 0; f < frames; ++f) {
            const long before = received.load();
            if (!screen.write(moves[size_t(f)])) {
                state.SkipWithError("cannot write to the emulated screen");
                return;
            }
            if (!waitFor(before + 10, std::chrono::milliseconds(100)))
                ++lost;
        }
    }
    state.counters["lost_frames"] = double(lost);
    state.SetItemsProcessed(state.iterations() * frames *
                            31); // input events: 3 per finger and the SYN_REPORT
    state.counters["frames_per_s"] =
        benchmark::Counter(double(state.iterations() * frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TenFingerThroughput)->Arg(5000)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// The emulated node is a pty: what a pty alone adds from a write to a reader woken by poll(), as the helper
// is.
void BM_PtyBaseline(benchmark::State& state)
{
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        state.SkipWithError("no pty");
        return;
    }
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        char buf[4096];
        while (!stop) {
            pollfd p{slave, POLLIN, 0};
            if (poll(&p, 1, 100) > 0 && ::read(slave, buf, sizeof buf) > 0) {
                lastArrival.store(znkorvo::monotonicNs());
                received.fetch_add(1, std::memory_order_release);
            }
        }
    });
    std::vector<long long> ns;
    const std::vector<input_event> frame{ev(EV_ABS, ABS_MT_POSITION_X, 1), ev(EV_SYN, SYN_REPORT, 0)};
    received = 0;
    for (auto _ : state) {
        const long before = received.load();
        const long long start = znkorvo::monotonicNs();
        if (::write(master, frame.data(), frame.size() * sizeof(input_event)) < 0 || !waitFor(before + 1)) {
            state.SkipWithError("the pty did not deliver");
            break;
        }
        ns.push_back(lastArrival.load() - start);
    }
    stop = true;
    reader.join();
    close(master);
    close(slave);
    report(state, ns);
}
BENCHMARK(BM_PtyBaseline)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_IdleCpu(benchmark::State& state)
{
    EmulatedScreen screen;
    if (!screen.ok()) {
        state.SkipWithError("no emulated screen");
        return;
    }
    // The wrapper (env) has become the helper: its pid is the helper's.
    const pid_t helper = screen.driver().helperPid();
    for (auto _ : state) {
        const long before = korvo_test::cpuTicks(helper);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        state.counters["helper_cpu_ms_per_s"] =
            double(korvo_test::cpuTicks(helper) - before) * 1000.0 / double(sysconf(_SC_CLK_TCK)) / 5.0;
    }
}
BENCHMARK(BM_IdleCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
