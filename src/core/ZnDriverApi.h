// The operations of the driver's API library that the program calls, as one table: library() holds the real
// ones, tests pass their own to watch or refuse requests. The driver session and the preference store reach
// the driver only through such a table.
#ifndef KORVO_ZNDRIVERAPI_H
#define KORVO_ZNDRIVERAPI_H

#include "driver.h"

#include <cstdint>

struct ZnDriverApi
{
    int(ZNAPI_CALL* defaultSettingsPath)(char* buffer, int bufferSize);
    int(ZNAPI_CALL* init)(const char* settingsFolder);
    int(ZNAPI_CALL* open)();
    int(ZNAPI_CALL* helperProcessId)();
    int(ZNAPI_CALL* registerDataCallback)(std::uint32_t userValue, std::uint32_t reserved,
                                          std::uint32_t eventMask, ZnDataCallbackFunction callback);
    int(ZNAPI_CALL* unregisterDataCallback)(ZnDataCallbackFunction callback);
    int(ZNAPI_CALL* close)();
    int(ZNAPI_CALL* terminate)();
    unsigned char(ZNAPI_CALL* getRelativeDevice)(int index);
    int(ZNAPI_CALL* getRotate)(unsigned char device, int* degrees);
    int(ZNAPI_CALL* getSettingDWORD)(unsigned char device, const char* name, std::uint32_t* value);
    int(ZNAPI_CALL* mousePortInterfaceEnable)(int enable);
    int(ZNAPI_CALL* programConcurrency)(const char* programName, int reserved1, int reserved2, int reserved3);
    int(ZNAPI_CALL* getSettingSZ)(unsigned char device, const char* name, char* buffer, int bufferSize);
    int(ZNAPI_CALL* setSettingDWORD)(unsigned char device, const char* name, std::uint32_t value);
    int(ZNAPI_CALL* setSettingSZ)(unsigned char device, const char* name, const char* text);
    // Optional: null for a driver library without it (events are then timed by their arrival).
    int(ZNAPI_CALL* eventSampleTime)(const ZnDataEvent* event, std::int64_t* nanoseconds) = nullptr;

    static const ZnDriverApi& library();
};

#endif
