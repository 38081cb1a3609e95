// Figures of the touch pipeline:
//  - events per second through ZnDataCallback with one server, settings reads included;
//  - the delay from an event injected into the driver helper to the TUIO datagram at a loopback receiver,
//    with packets at the driver's rate;
//  - the frame worker's ticks over 10 s and its tick-to-tick jitter;
//  - the CPU time of an idle program and the idle worker thread's wake-ups per second over 60 s
//    (BM_IdleWorkerCpu, run it with --benchmark_filter=Idle).
#include "OscTestSupport.h"
#include "ReceiverTestEnvironment.h" // makeEvent
#include "TUIOThreadWorker.h"
#include "ZnReceiver.h"
#include "driver_test_support.h"
#include "prefs.h"
#include "protocol.h"
#include "wire.h"

#include "../CountingNew.h"

#include <benchmark/benchmark.h>

#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

using bench::allocationCount;

namespace {

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * double(values.size())))];
}

// A private driver home with the program's settings pointing at a draining receiver.
struct Setup
{
    korvo_test::DriverFixture driver;
    osctest::UdpReceiver receiver;
    std::thread drainer;
    std::atomic<bool> stop{false};
    FrameWake frameWake;
    TUIONumbering numbering; // kept in no file: a benchmark is not a run of the program
    DriverSession session{numbering, frameWake};

    explicit Setup(bool driverRate)
    {
        DLL_ZnApiInit(driver.home().c_str());
        prefSetSetting("tuio port", int(receiver.port()), ZnPrefDWORD, 0);
        prefSetSetting("tuio send packets at korvo rate", driverRate, ZnPrefBool, 0);
        ZnInitializeTUIOServer(session);
        drainer = std::thread([this] {
            while (!stop) {
                receiver.receive(50);
            }
        });
    }
    ~Setup()
    {
        ZnTerminateTUIOServer(session);
        stop = true;
        drainer.join();
        DLL_ZnApiTerminate();
    }
};

void BM_DataCallback(benchmark::State& state)
{
    Setup setup(state.range(0) != 0);
    const std::uint32_t userValue = setup.session.callbackUserValue();
    const ZnDataEvent down = makeEvent(ZnEventTouchState, 1, 0, 0, 0, 1);
    ZnDataCallback(userValue, &down);
    int x = 0;
    const std::size_t allocationsBefore = allocationCount;
    for (auto _ : state) {
        const ZnDataEvent move = makeEvent(ZnEventPosition, 1, 0, x, 1000);
        ZnDataCallback(userValue, &move);
        x = (x + 7) & 0xffff;
    }
    state.counters["allocs_per_event"] =
        double(allocationCount - allocationsBefore) / double(state.iterations());
    const ZnDataEvent up = makeEvent(ZnEventTouchState, 1, 0, 0, 0, 0);
    ZnDataCallback(userValue, &up);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DataCallback)->Arg(0)->ArgName("driverRate");

// Whole touches: down, one move, up. A touch-down finds its display's server under the current settings.
void BM_DataCallbackTouches(benchmark::State& state)
{
    Setup setup(false);
    const std::uint32_t userValue = setup.session.callbackUserValue();
    int x = 0;
    const std::size_t allocationsBefore = allocationCount;
    for (auto _ : state) {
        const ZnDataEvent down = makeEvent(ZnEventTouchState, 1, 0, 0, 0, 1);
        const ZnDataEvent move = makeEvent(ZnEventPosition, 1, 0, x, 1000);
        const ZnDataEvent up = makeEvent(ZnEventTouchState, 1, 0, 0, 0, 0);
        ZnDataCallback(userValue, &down);
        ZnDataCallback(userValue, &move);
        ZnDataCallback(userValue, &up);
        ZnSendTUIOFrames(setup.session);
        x = (x + 7) & 0xffff;
    }
    state.counters["allocs_per_event"] =
        double(allocationCount - allocationsBefore) / double(3 * state.iterations());
    state.SetItemsProcessed(3 * state.iterations());
}
BENCHMARK(BM_DataCallbackTouches);
BENCHMARK(BM_DataCallback)->Arg(1)->ArgName("driverRate");

// One event at a time: injected into the helper, delivered by the library, translated and sent at once,
// received. The time runs from the inject request to the datagram's arrival.
void BM_InjectToDatagram(benchmark::State& state)
{
    korvo_test::DriverFixture driver;
    osctest::UdpReceiver receiver;
    FrameWake frameWake;
    TUIONumbering numbering;
    DriverSession session(numbering, frameWake);
    if (!driver.startHelper()) {
        state.SkipWithError("no helper");
        return;
    }
    prefSetSetting("tuio port", int(receiver.port()), ZnPrefDWORD, 0);
    prefSetSetting("tuio send packets at korvo rate", true, ZnPrefBool, 0);
    if (!ZnInitializeKorvo(session) || !ZnInitializeTUIOServer(session)) {
        state.SkipWithError("cannot connect");
        return;
    }
    const int fd = znkorvo::connectHelper(driver.home(), 1000);
    znkorvo::Reply reply;
    const ZnDataEvent down = makeEvent(ZnEventTouchState, 1, 0, 0, 0, 1);
    znkorvo::request(fd, znproto::OpInject, 0, 0, &down, sizeof down, &reply, 1000);
    receiver.drain(100);

    std::vector<double> delays;
    int x = 0;
    for (auto _ : state) {
        x = (x + 13) & 0xffff;
        const ZnDataEvent move = makeEvent(ZnEventPosition, 1, 0, x, 500);
        const auto start = std::chrono::steady_clock::now();
        znkorvo::request(fd, znproto::OpInject, 0, 0, &move, sizeof move, &reply, 1000);
        // The object keep-alive may come first; wait for the cursor bundle.
        for (int i = 0; i < 4; ++i) {
            auto bundle = receiver.receiveBundle(1000);
            if (!bundle || osctest::isProfile(*bundle, osctest::cursorProfile)) {
                break;
            }
        }
        delays.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    ::close(fd);
    ZnTerminateKorvo(session, true);
    ZnTerminateTUIOServer(session);
    prefSetSetting("tuio send packets at korvo rate", false, ZnPrefBool, 0);
    state.counters["median_us"] = percentile(delays, 0.5);
    state.counters["p99_us"] = percentile(delays, 0.99);
}
BENCHMARK(BM_InjectToDatagram)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The real worker on its own thread for ten seconds.
void BM_WorkerTicks(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<double> stamps;
        stamps.reserve(1000);
        FrameWake wake;
        auto* worker = new TUIOThreadWorker(wake, nullptr, [&stamps] {
            stamps.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count());
        });
        QThread thread;
        worker->moveToThread(&thread);
        QObject::connect(&thread, &QThread::started, worker, &TUIOThreadWorker::process);
        QObject::connect(worker, &TUIOThreadWorker::finished, &thread, &QThread::quit, Qt::DirectConnection);
        thread.start();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        worker->requestStop();
        thread.wait();
        delete worker;

        // Ticks whose time falls in the ten seconds after the first one.
        const double first = stamps.front();
        const auto inWindow =
            std::count_if(stamps.begin(), stamps.end(), [first](double t) { return t < first + 10.0; });
        std::vector<double> jitter;
        for (std::size_t i = 1; i < stamps.size(); ++i) {
            jitter.push_back(std::abs(stamps[i] - stamps[i - 1] - TUIOThreadWorker::period) * 1e6);
        }
        state.counters["ticks_in_10s"] = double(inWindow);
        state.counters["jitter_p50_us"] = percentile(jitter, 0.5);
        state.counters["jitter_p99_us"] = percentile(jitter, 0.99);
    }
}
BENCHMARK(BM_WorkerTicks)->Iterations(1)->Unit(benchmark::kSecond);

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The task id of this process's thread named name, or an empty string.
std::string threadNamed(const char* name)
{
    DIR* tasks = ::opendir("/proc/self/task");
    std::string found;
    while (dirent* entry = tasks != nullptr ? ::readdir(tasks) : nullptr) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string text;
        if (std::getline(comm, text) && text == name) {
            found = entry->d_name;
        }
    }
    if (tasks != nullptr) {
        ::closedir(tasks);
    }
    return found;
}

// How often a thread gave up the processor by itself (each sleep or wait that blocked: its wake-ups).
long voluntarySwitches(const std::string& task)
{
    std::ifstream status("/proc/self/task/" + task + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, key.size(), key) == 0) {
            return std::stol(line.substr(key.size()));
        }
    }
    return -1;
}

// An idle program: one server with nothing to send and no finger down, the worker running, for 60 seconds.
// Counts the process's CPU time and the worker thread's wake-ups.
void BM_IdleWorkerCpu(benchmark::State& state)
{
    for (auto _ : state) {
        Setup setup(false);
        DriverSession& session = setup.session;
        auto* worker = new TUIOThreadWorker(
            setup.frameWake, nullptr, [&session] { ZnSendTUIOFrames(session); },
            [&session] { return session.tuioQuietMs() / 1000.0; });
        QThread thread;
        thread.setObjectName(QStringLiteral("korvo-frames"));
        worker->moveToThread(&thread);
        QObject::connect(&thread, &QThread::started, worker, &TUIOThreadWorker::process);
        QObject::connect(worker, &TUIOThreadWorker::finished, &thread, &QThread::quit, Qt::DirectConnection);
        const double before = processCpuSeconds();
        thread.start();
        std::string task;
        while ((task = threadNamed("korvo-frames")).empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Past the start: the first second holds the start-up keep-alive schedule.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const long switchesBefore = voluntarySwitches(task);
        std::this_thread::sleep_for(std::chrono::seconds(60));
        const long switches = voluntarySwitches(task) - switchesBefore;
        worker->requestStop();
        thread.wait();
        delete worker;
        state.counters["cpu_ms_per_60s"] = (processCpuSeconds() - before) * 1000.0;
        state.counters["wakeups_per_s"] = double(switches) / 60.0;
    }
}
BENCHMARK(BM_IdleWorkerCpu)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
