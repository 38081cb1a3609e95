// The wire format between znkorvowu and its clients (libznapi, znkorvoctl): one SOCK_SEQPACKET message per
// request, reply or event batch, each starting with a Header.
#ifndef ZNKORVO_PROTOCOL_H
#define ZNKORVO_PROTOCOL_H

#include "driver.h"

#include <cstdint>
#include <cstring>

namespace znproto {

constexpr uint32_t kMagic = 0x314B4E5Au; // "ZNK1"

enum Op : uint32_t
{
    // Requests (client to helper). Every request gets exactly one OpReply.
    OpSubscribe = 1,          // this connection receives every event from now on
    OpMouseEnable = 2,        // a = 1 or 0
    OpProgramConcurrency = 3, // payload: program name; reply value 0 while it runs, 1 otherwise
    OpInject = 4,             // payload: events (ZnDataEvent records) to hand to every subscriber
    OpRotate = 5,             // a = device, b = degrees
    OpCalibration = 6,        // a = 1 (calibration tool running) or 0
    OpStatus = 7,             // reply payload: key=value lines
    OpApply = 8,              // settings changed: take them up
                              // Helper to client.
    OpReply = 100,  // a = 1 success, 0 failure; b = value; payload: text (an error message on failure)
    OpEvents = 101, // a = count; payload: count ZnDataEvent records
};

struct Header
{
    uint32_t magic;
    uint32_t op;
    int32_t a;
    int32_t b;
};
static_assert(sizeof(Header) == 16, "header size");

constexpr size_t kMaxMessage = 64 * 1024;
constexpr int kMaxEventsPerMessage = 512;
static_assert(sizeof(Header) + kMaxEventsPerMessage * sizeof(ZnDataEvent) <= kMaxMessage, "batch fits");

// The helper stamps every event it sends with the CLOCK_MONOTONIC time (ns) at which the event left it, in
// the record's reserved bytes at this offset, and a running sequence number at kSequenceOffset.
constexpr size_t kStampOffset = 20;
constexpr size_t kSequenceOffset = 0;

// The time of the sample behind a record (ns; the kernel's time of the SYN_REPORT for a touch screen, the
// helper's CLOCK_MONOTONIC at receipt for an injected record), with a byte that says it is there.
// DLL_ZnApiEventSampleTime reads it.
constexpr size_t kSampleTimeOffset = 28;
constexpr size_t kSampleTimeFlagOffset = 36;

inline void setSampleTime(ZnDataEvent& e, int64_t ns)
{
    std::memcpy(reinterpret_cast<char*>(&e) + kSampleTimeOffset, &ns, sizeof ns);
    reinterpret_cast<unsigned char*>(&e)[kSampleTimeFlagOffset] = 1;
}

inline bool sampleTime(const ZnDataEvent& e, int64_t* ns)
{
    if (reinterpret_cast<const unsigned char*>(&e)[kSampleTimeFlagOffset] != 1)
        return false;
    std::memcpy(ns, reinterpret_cast<const char*>(&e) + kSampleTimeOffset, sizeof *ns);
    return true;
}

} // namespace znproto

#endif
