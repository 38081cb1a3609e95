// The Korvo driver's API, as the program calls it.
//
// The driver is reached only through this library (ZnApi32.dll on Windows, libznapi.so here).
// Device handles are unsigned char: 0 ends a device enumeration and, in the setting operations,
// addresses the driver-wide settings. Names and texts are NUL-terminated 8-bit strings.
#ifndef KORVO_DRIVER_H
#define KORVO_DRIVER_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define ZNAPI_CALL __stdcall
#if defined(ZNAPI_BUILDING)
#define ZNAPI_EXPORT __declspec(dllexport)
#else
#define ZNAPI_EXPORT __declspec(dllimport)
#endif
#else
#define ZNAPI_CALL
#define ZNAPI_EXPORT __attribute__((visibility("default")))
#endif

// Marks a call that older driver libraries lack. Programs check its address before calling it: on ELF
// systems a missing one is a null address instead of a failure to load.
#if !defined(_WIN32) && !defined(ZNAPI_BUILDING)
#define ZNAPI_OPTIONAL __attribute__((weak))
#else
#define ZNAPI_OPTIONAL
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Event types. A callback registered with ZnEventMask gets positions, touch states and the quit request.
enum
{
    ZnEventPosition = 1,      // x and y of a contact
    ZnEventTouchState = 2,    // touchState: 1 while the contact touches, 0 when it lifts
    ZnEventQuitRequest = 512, // the driver asks every client to quit
    ZnEventPositionAlt = 4096, // a position as well (not selected by ZnEventMask, handled like type 1)
    // The event connection ended without DLL_ZnApiClose (the helper died, dropped the client, or the socket
    // failed). Delivered to every registered callback whatever its mask, from the event thread, as the last
    // call for that connection; only the type field is set. Open again to go on receiving events.
    ZnEventLinkLost = 0x10000
};
#define ZnEventMask 0x203u

// The driver's event record. Little-endian; only the named fields are meaningful, the reserved bytes are
// whatever the driver put there and are never read.
typedef struct ZnDataEvent
{
    uint8_t reserved0[4];
    uint8_t touchState; // offset 4
    uint8_t reserved1[7];
    int32_t x; // offset 12: 0 to 65535 across the display
    int32_t y; // offset 16: 0 to 65535 down the display
    uint8_t reserved2[48];
    uint8_t device;  // offset 68: device handle
    uint8_t contact; // offset 69: contact number on that device
    uint8_t reserved3[2];
    uint32_t type; // offset 72: one of the ZnEvent* values
} ZnDataEvent;

#ifdef __cplusplus
static_assert(offsetof(ZnDataEvent, touchState) == 4, "touchState offset");
static_assert(offsetof(ZnDataEvent, x) == 12, "x offset");
static_assert(offsetof(ZnDataEvent, y) == 16, "y offset");
static_assert(offsetof(ZnDataEvent, device) == 68, "device offset");
static_assert(offsetof(ZnDataEvent, contact) == 69, "contact offset");
static_assert(offsetof(ZnDataEvent, type) == 72, "type offset");
static_assert(sizeof(ZnDataEvent) == 76, "ZnDataEvent size");
#else
_Static_assert(offsetof(ZnDataEvent, type) == 72, "type offset");
_Static_assert(sizeof(ZnDataEvent) == 76, "ZnDataEvent size");
#endif

// The data callback: the user value given at registration, and an event valid only during the call.
// It may be called on any thread, but never on the thread that registers or unregisters it.
typedef void(ZNAPI_CALL* ZnDataCallbackFunction)(uint32_t userValue, const ZnDataEvent* event);

// Optional (check &DLL_ZnApiEventSampleTime first). The time at which the sample behind event was taken,
// in nanoseconds, written to *nanoseconds; returns nonzero when the driver knows it, 0 otherwise (and for
// records it did not deliver). A touch screen's events carry the kernel's time of the input frame
// (SYN_REPORT) that produced them; injected events the time the driver received them. The clock is the
// driver's, not necessarily the caller's: only differences between times of one display's events are
// meaningful. Call it only during the callback, with the record it was handed. The time lives in the
// record's reserved bytes, so the record's layout is unchanged.
ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiEventSampleTime(const ZnDataEvent* event,
                                                     int64_t* nanoseconds) ZNAPI_OPTIONAL;

// What touches (ZnContactShape.tool). Palms are never delivered: a contact the screen marks as a palm, or
// one larger than the setting "palm size" (millimetres, driver-wide, 0 or absent: no limit), ends as a lift
// if it was down and is not delivered again until it lifts.
enum
{
    ZnToolFinger = 0,
    ZnToolPen = 1
};

// Which fields of ZnContactShape the screen reports. The others are 0, but for the angle: a screen that
// gives a size without an orientation has its ellipses taken as upright (angle pi/2).
enum
{
    ZnShapeSize = 1,    // width, height, radius and area
    ZnShapeAngle = 2,   // angle
    ZnShapePressure = 4 // pressure
};

// A contact's shape, an ellipse on the display, after the driver's calibration and before the display's
// rotation (like x and y). Lengths are normalised per axis of the display, as TUIO normalises them: a length
// along the ellipse's major axis is a fraction of the display's width, one along its minor axis a fraction
// of its height, so that a client drawing at (width * display width, height * display height), turned by
// angle, draws the contact as the screen saw it.
typedef struct ZnContactShape
{
    uint32_t tool;   // ZnToolFinger or ZnToolPen
    uint32_t fields; // ZnShape* bits: what the screen reports
    float angle;     // radians, 0 to pi: the major axis from the display's x axis, clockwise (y grows down)
    float width;     // the major axis (the contact's length), a fraction of the display's width
    float height;    // the minor axis, a fraction of the display's height
    float radius;    // width / 2: the contact's largest radius, a fraction of the display's width
    float area;      // pi/4 * width * height: the ellipse's fraction of the display's area
    float pressure;  // 0 (none) to 1 (the screen's most)
} ZnContactShape;

// Optional (check &DLL_ZnApiEventShape first). The shape of the contact of a position record (ZnEventPosition
// or ZnEventPositionAlt), written to *shape; returns nonzero when the record carries one, 0 otherwise: a
// touch screen that reports nothing beyond positions, a record of another type, or one the driver did not
// deliver. Injected positions carry one when their sender gave it. Call it only during the callback, with
// the record it was handed. The shape lives in the record's reserved bytes, so the record's layout is
// unchanged.
ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiEventShape(const ZnDataEvent* event,
                                                ZnContactShape* shape) ZNAPI_OPTIONAL;

// Writes the driver's settings folder (with a trailing separator) into buffer. Appending "znkorvo.ini"
// gives the settings file. Returns nonzero on success; the buffer holds an empty text on failure.
ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiDefaultSettingsPath(char* buffer, int bufferSize);

// Tells the library which settings folder to use (the settings file and the helper's socket live there).
// Called once before DLL_ZnApiOpen.
ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiInit(const char* settingsFolder);

// Connects to the driver's helper process. Returns nonzero when connected, 0 when the helper is not running.
ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiOpen(void);

// The process id of the helper at the other end of the open event connection (from its peer credentials),
// or -1 when no connection is open or it has ended.
ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiHelperProcessId(void);

// Registers callback for the events whose type bits are in eventMask. userValue is handed back to every call;
// reserved must be 0. Never delivers an event on the calling thread.
ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiRegisterDataCallback(uint32_t userValue, uint32_t reserved,
                                                          uint32_t eventMask,
                                                          ZnDataCallbackFunction callback);

// No further events reach callback once this returns. It does not wait for a call of callback that is in
// progress on the library's thread, so it may be called while holding a lock that the callback takes.
ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiUnregisterDataCallback(ZnDataCallbackFunction callback);

// Releases the connection (Close), then the library's state (Terminate). Neither waits for a callback.
ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiClose(void);
ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiTerminate(void);

// The handle of the display device at index (from 0), or 0 when there are no more devices.
ZNAPI_EXPORT unsigned char ZNAPI_CALL DLL_ZnApiGetRelativeDevice(int index);

// The device's rotation in degrees. Returns nonzero on success.
ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiGetRotate(unsigned char device, int* degrees);

// Settings: device 0 is the driver-wide section. Getters return nonzero when the setting was found and
// written to the output; GetSettingSZ always NUL-terminates within bufferSize.
ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiGetSettingDWORD(unsigned char device, const char* name, uint32_t* value);
ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiGetSettingSZ(unsigned char device, const char* name, char* buffer,
                                                  int bufferSize);
ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiSetSettingDWORD(unsigned char device, const char* name, uint32_t value);
ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiSetSettingSZ(unsigned char device, const char* name, const char* text);

// Asks the driver to take up changed settings.
ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiApplyNoReload(void);

// Switches the driver's mouse emulation on (1) or off (0).
ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiMousePortInterfaceEnable(int enable);

// Called with (name, 0, 1, 0): returns 0 while the named program of the driver is running, 1 otherwise.
ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiProgramConcurrency(const char* programName, int reserved1, int reserved2,
                                                        int reserved3);

#ifdef __cplusplus
}
#endif

#endif
