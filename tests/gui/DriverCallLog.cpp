/*
 * Interposes three C entry points of the driver and keeps one process-wide list of the calls.
 * Setting writes are logged before they are forwarded, whatever the library then returns; apply is
 * logged afterwards, since its line carries the result.
 */
#include "DriverCallLog.h"

#include "driver.h"

#include <QString>

#include <dlfcn.h>

QStringList& driverCalls()
{
    static QStringList calls;
    return calls;
}

namespace {

template <typename Function> Function realFunction(const char* name)
{
    // RTLD_NEXT searches only the objects after this one in the search order, so it skips the
    // same-named definition below, which would otherwise end up calling itself without end.
    void* symbol = dlsym(RTLD_NEXT, name);
    if (!symbol)
        qFatal("the driver library has no %s", name);
    return reinterpret_cast<Function>(symbol);
}

} // namespace

extern "C" {

int ZNAPI_CALL DLL_ZnApiSetSettingSZ(unsigned char device, const char* name, const char* text)
{
    driverCalls()
        << QStringLiteral("SZ %1 %2 = %3").arg(device).arg(QString::fromUtf8(name), QString::fromUtf8(text));
    static const auto real =
        realFunction<int(ZNAPI_CALL*)(unsigned char, const char*, const char*)>("DLL_ZnApiSetSettingSZ");
    return real(device, name, text);
}

int ZNAPI_CALL DLL_ZnApiSetSettingDWORD(unsigned char device, const char* name, uint32_t value)
{
    driverCalls() << QStringLiteral("DWORD %1 %2 = %3").arg(device).arg(QString::fromUtf8(name)).arg(value);
    static const auto real =
        realFunction<int(ZNAPI_CALL*)(unsigned char, const char*, uint32_t)>("DLL_ZnApiSetSettingDWORD");
    return real(device, name, value);
}

int ZNAPI_CALL DLL_ZnApiApplyNoReload(void)
{
    static const auto real = realFunction<int(ZNAPI_CALL*)(void)>("DLL_ZnApiApplyNoReload");
    const int result = real();
    driverCalls() << QStringLiteral("apply -> %1").arg(result);
    return result;
}

} // extern "C"
