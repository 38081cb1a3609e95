/*
 * Binds the driver library's functions to the table the program calls through, built once on the
 * first call and shared from then on.
 */
#include "ZnDriverApi.h"

const ZnDriverApi& ZnDriverApi::library()
{
    // The entries are matched by position, so they must keep the order of the struct's fields.
    // open, helperProcessId, close and terminate share one signature: swapping two of them would
    // still compile.
    static const ZnDriverApi api{DLL_ZnApiDefaultSettingsPath,
                                 DLL_ZnApiInit,
                                 DLL_ZnApiOpen,
                                 DLL_ZnApiHelperProcessId,
                                 DLL_ZnApiRegisterDataCallback,
                                 DLL_ZnApiUnregisterDataCallback,
                                 DLL_ZnApiClose,
                                 DLL_ZnApiTerminate,
                                 DLL_ZnApiGetRelativeDevice,
                                 DLL_ZnApiGetRotate,
                                 DLL_ZnApiGetSettingDWORD,
                                 DLL_ZnApiMousePortInterfaceEnable,
                                 DLL_ZnApiProgramConcurrency,
                                 DLL_ZnApiGetSettingSZ,
                                 DLL_ZnApiSetSettingDWORD,
                                 DLL_ZnApiSetSettingSZ,
                                 &DLL_ZnApiEventSampleTime != nullptr ? DLL_ZnApiEventSampleTime : nullptr};
    return api;
}
