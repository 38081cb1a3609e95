// The wire format between znkorvowu and its clients (libznapi, znkorvoctl): one SOCK_SEQPACKET message per
// request, reply or event batch, each starting with a Header.
#ifndef ZNKORVO_PROTOCOL_H
#define ZNKORVO_PROTOCOL_H

#include "driver.h"

#include <cmath>
#include <cstddef>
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

// A contact's shape on a position record, already normalised to the display (see ZnContactShape in
// driver.h): a byte that says it is there, the tool, which fields the screen reports, then four floats.
// DLL_ZnApiEventShape reads it.
constexpr size_t kShapeFlagOffset = 37;
constexpr size_t kShapeToolOffset = 38;
constexpr size_t kShapeFieldsOffset = 39;
constexpr size_t kShapeValuesOffset = 40; // angle, width, height, pressure
constexpr size_t kShapeEnd = kShapeValuesOffset + 4 * sizeof(float);
static_assert(kShapeFlagOffset > kSampleTimeFlagOffset && kShapeEnd <= offsetof(ZnDataEvent, device),
              "the shape lies in the reserved bytes after the sample time");

constexpr float kPi = 3.14159265358979323846f;
constexpr uint8_t kShapeFieldBits = ZnShapeSize | ZnShapeAngle | ZnShapePressure;
// A contact may reach past the display (a forearm on a small screen), not without bound.
constexpr float kMaxShapeLength = 16.0f;

struct Shape
{
    uint8_t tool = ZnToolFinger;
    uint8_t fields = 0; // ZnShape* bits
    float angle = 0, width = 0, height = 0, pressure = 0;
};

// Whether s holds values a client can take: a known tool, known field bits, finite values in range.
inline bool validShape(const Shape& s)
{
    auto within = [](float v, float lo, float hi) { return std::isfinite(v) && v >= lo && v <= hi; };
    return (s.tool == ZnToolFinger || s.tool == ZnToolPen) && (s.fields & ~kShapeFieldBits) == 0 &&
           within(s.angle, 0.0f, kPi) && within(s.width, 0.0f, kMaxShapeLength) &&
           within(s.height, 0.0f, kMaxShapeLength) && within(s.pressure, 0.0f, 1.0f);
}

inline void setShape(ZnDataEvent& e, const Shape& s)
{
    unsigned char* raw = reinterpret_cast<unsigned char*>(&e);
    raw[kShapeFlagOffset] = 1;
    raw[kShapeToolOffset] = s.tool;
    raw[kShapeFieldsOffset] = s.fields;
    const float values[4] = {s.angle, s.width, s.height, s.pressure};
    std::memcpy(raw + kShapeValuesOffset, values, sizeof values);
}

// False when the record carries no shape.
inline bool shape(const ZnDataEvent& e, Shape* s)
{
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&e);
    if (raw[kShapeFlagOffset] != 1)
        return false;
    s->tool = raw[kShapeToolOffset];
    s->fields = raw[kShapeFieldsOffset];
    float values[4];
    std::memcpy(values, raw + kShapeValuesOffset, sizeof values);
    s->angle = values[0];
    s->width = values[1];
    s->height = values[2];
    s->pressure = values[3];
    return true;
}

} // namespace znproto

#endif
