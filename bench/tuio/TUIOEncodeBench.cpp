// Encoding alone, without a socket: n cursors moved, then one TUIO 1.1 frame encoded into a sink that drops
// it.
//   BM_EncodeTable       the cursor table and the frame encoder, as a server's frame uses them
//   BM_EncodeVsReference (built with KORVO_TUIO11_REFERENCE_DIR) the same frames, alternating in batches
//                        with the reference TUIO 1.1 library's TuioServer (initFrame, updateTuioCursor,
//                        commitFrame) writing to a sender that drops the packet; x_reference is our time over
//                        its time, both from this one run
// Allocations of the sending thread are counted by replacing the global operator new.
#include "TUIONumbering.h"
#include "tuio/CursorTable.h"
#include "tuio/FrameEncoder.h"

#include "../CountingNew.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#ifdef KORVO_TUIO11_REFERENCE
#include <TuioServer.h>
#endif

using bench::allocationCount;

namespace {

struct DropSink final : BundleSink
{
    void bundle(const char* data, std::size_t size, bool) override
    {
        benchmark::DoNotOptimize(data);
        bytes += size;
    }
    std::size_t bytes = 0;
};

// One of our frames: every cursor moved, the frame prepared, encoded and finished.
class OurFrames
{
public:
    explicit OurFrames(int cursors) : count(cursors)
    {
        for (int c = 0; c < count; ++c) {
            table.add(0, c, 0.5, 0.5);
        }
        frame();
    }
    void frame()
    {
        x = x < 0.99 ? x + 0.001 : 0;
        for (int c = 0; c < count; ++c) {
            table.move(0, c, x, 1 - x);
        }
        nowMs += 16;
        const CursorTable::Frame marks = table.prepareFrame(nowMs);
        if (marks.due) {
            encoder.encodeFrame(table, numbering.nextFrame(), sink);
            table.finishFrame(nowMs, marks);
        }
    }
    DropSink sink;

private:
    int count;
    double x = 0;
    double nowMs = 0;
    TUIONumbering numbering;
    CursorTable table{numbering, 0};
    FrameEncoder encoder{false, 65536};
};

void BM_EncodeTable(benchmark::State& state)
{
    OurFrames ours(static_cast<int>(state.range(0)));
    const std::size_t before = allocationCount;
    for (auto _ : state) {
        ours.frame();
    }
    state.counters["allocs_per_frame"] =
        static_cast<double>(allocationCount - before) / static_cast<double>(state.iterations());
    state.counters["bytes_per_frame"] =
        static_cast<double>(ours.sink.bytes) / static_cast<double>(state.iterations() + 1);
}
BENCHMARK(BM_EncodeTable)->ArgName("cursors")->Arg(1)->Arg(10)->Arg(50);

#ifdef KORVO_TUIO11_REFERENCE

class DropSender final : public TUIO::OscSender
{
public:
    DropSender() { buffer_size = 65536; }
    bool sendOscPacket(osc::OutboundPacketStream* packet) override
    {
        benchmark::DoNotOptimize(packet->Data());
        bytes += packet->Size();
        return true;
    }
    bool isConnected() override { return true; }
    const char* tuio_type() override { return "TUIO/DROP"; }
    std::size_t bytes = 0;
};

class ReferenceFrames
{
public:
    // The server deletes its senders.
    explicit ReferenceFrames(int count) : sender(new DropSender), server(sender)
    {
        server.initFrame(TUIO::TuioTime::getSessionTime());
        for (int c = 0; c < count; ++c) {
            cursors.push_back(server.addTuioCursor(0.5f, 0.5f));
        }
        server.commitFrame();
    }
    void frame()
    {
        x = x < 0.99f ? x + 0.001f : 0;
        server.initFrame(TUIO::TuioTime::getSessionTime());
        for (TUIO::TuioCursor* cursor : cursors) {
            server.updateTuioCursor(cursor, x, 1 - x);
        }
        server.commitFrame();
    }
    DropSender* sender;

private:
    TUIO::TuioServer server;
    std::vector<TUIO::TuioCursor*> cursors;
    float x = 0;
};

void BM_EncodeVsReference(benchmark::State& state)
{
    constexpr int batch = 64;
    const int count = static_cast<int>(state.range(0));
    OurFrames ours(count);
    ReferenceFrames reference(count);
    double oursNs = 0;
    double referenceNs = 0;
    std::size_t oursAllocations = 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        const auto start = Clock::now();
        const std::size_t before = allocationCount;
        for (int n = 0; n < batch; ++n) {
            ours.frame();
        }
        oursAllocations += allocationCount - before;
        const auto middle = Clock::now();
        for (int n = 0; n < batch; ++n) {
            reference.frame();
        }
        const auto end = Clock::now();
        oursNs += std::chrono::duration<double, std::nano>(middle - start).count();
        referenceNs += std::chrono::duration<double, std::nano>(end - middle).count();
    }
    const double frames = static_cast<double>(state.iterations()) * batch;
    state.counters["ours_ns"] = oursNs / frames;
    state.counters["reference_ns"] = referenceNs / frames;
    state.counters["x_reference"] = referenceNs > 0 ? oursNs / referenceNs : 0;
    state.counters["ours_allocs_per_frame"] = static_cast<double>(oursAllocations) / frames;
    state.counters["ours_bytes_per_frame"] = static_cast<double>(ours.sink.bytes) / (frames + 1);
    state.counters["reference_bytes_per_frame"] = static_cast<double>(reference.sender->bytes) / (frames + 1);
}
BENCHMARK(BM_EncodeVsReference)->ArgName("cursors")->Arg(10);

#endif

} // namespace

BENCHMARK_MAIN();
