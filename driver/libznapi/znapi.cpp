// libznapi: the driver API library. Settings are read straight from "znkorvo.ini" (no helper needed, no
// waiting on anything but the file); events and the helper's state go through its socket.
#include "driver.h"

#include "home.h"
#include "inistore.h"

#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>

using znkorvo::IniValue;

namespace {

// Process-wide state. Never destroyed, so an event thread still inside a callback at process exit finds its
// state intact.
struct Library
{
    std::mutex homeMutex;
    std::string initFolder; // set by DLL_ZnApiInit, cleared by DLL_ZnApiTerminate
    znkorvo::SettingsStore settings;
};

Library& lib()
{
    static Library* instance = new Library;
    return *instance;
}

// The folder in use: the one given to DLL_ZnApiInit, otherwise the default home of the moment.
std::string home()
{
    Library& l = lib();
    {
        std::lock_guard<std::mutex> lock(l.homeMutex);
        if (!l.initFolder.empty())
            return l.initFolder;
    }
    return znkorvo::defaultHome();
}

} // namespace

namespace znkorvo {
std::string currentHome()
{
    return home();
}
} // namespace znkorvo

extern "C" {

ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiDefaultSettingsPath(char* buffer, int bufferSize)
{
    if (!buffer || bufferSize <= 0)
        return 0;
    buffer[0] = '\0';
    std::string folder = znkorvo::defaultHome();
    if (folder.empty() || folder.size() >= size_t(bufferSize) || !znkorvo::ensureHome(folder))
        return 0;
    std::memcpy(buffer, folder.c_str(), folder.size() + 1);
    return 1;
}

ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiInit(const char* settingsFolder)
{
    if (!settingsFolder || !*settingsFolder)
        return 0;
    struct stat st
    {
    };
    if (stat(settingsFolder, &st) != 0 || !S_ISDIR(st.st_mode))
        return 0; // keep the folder in use rather than one that does not exist
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.homeMutex);
    l.initFolder = znkorvo::withSlash(settingsFolder);
    return 1;
}

ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiGetSettingDWORD(unsigned char device, const char* name, uint32_t* value)
{
    return lib().settings.getNumber(home(), device, name, value) ? 1 : 0;
}

ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiGetSettingSZ(unsigned char device, const char* name, char* buffer,
                                                  int bufferSize)
{
    return lib().settings.getText(home(), device, name, buffer, bufferSize) ? 1 : 0;
}

ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiSetSettingDWORD(unsigned char device, const char* name, uint32_t value)
{
    std::string folder = home();
    if (!znkorvo::ensureHome(folder))
        return 0;
    return lib().settings.set(folder, device, name, IniValue::ofNumber(value)) ? 1 : 0;
}

ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiSetSettingSZ(unsigned char device, const char* name, const char* text)
{
    if (!text)
        return 0;
    std::string folder = home();
    if (!znkorvo::ensureHome(folder))
        return 0;
    return lib().settings.set(folder, device, name, IniValue::ofText(text)) ? 1 : 0;
}

ZNAPI_EXPORT unsigned char ZNAPI_CALL DLL_ZnApiGetRelativeDevice(int index)
{
    if (index < 0)
        return 0;
    unsigned char handle = 0;
    lib().settings.with(home(), [&](const znkorvo::IniData& data) {
        std::vector<unsigned char> displays = data.displays();
        if (size_t(index) < displays.size())
            handle = displays[size_t(index)];
    });
    return handle;
}

ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiGetRotate(unsigned char device, int* degrees)
{
    if (!degrees || device == 0)
        return 0;
    int found = 0;
    lib().settings.with(home(), [&](const znkorvo::IniData& data) {
        if (!data.hasSection(device))
            return;
        const IniValue* v = data.find(device, "rotation");
        *degrees = v && v->number ? int(v->num) : 0;
        found = 1;
    });
    return found;
}

// The helper side follows in the next step; until then there is no helper to reach.
ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiApplyNoReload(void)
{
    return 1;
}
ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiOpen(void)
{
    return 0;
}
ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiRegisterDataCallback(uint32_t, uint32_t, uint32_t,
                                                          ZnDataCallbackFunction)
{
    return 0;
}
ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiUnregisterDataCallback(ZnDataCallbackFunction)
{
    return 1;
}
ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiClose(void)
{
    return 1;
}
ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiTerminate(void)
{
    std::lock_guard<std::mutex> lock(lib().homeMutex);
    lib().initFolder.clear();
    return 1;
}
ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiMousePortInterfaceEnable(int)
{
    return 0;
}
ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiProgramConcurrency(const char*, int, int, int)
{
    return 1;
}

} // extern "C"
