// Process queries on Windows: a process snapshot for the helper, the foreground window for the front
// executable.
#include "../ProcessQueries.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

#include <cwchar>

// Returns the id of the first match in the snapshot, or -1 when there is none or no snapshot could
// be taken.
int korvoHelperProcessId()
{
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the structure's size is filled in beforehand.
    entry.dwSize = sizeof(PROCESSENTRY32W);
    int found = -1;
    if (Process32FirstW(snapshot, &entry)) {
        do {
            // Letter case is ignored, as Windows does in file names.
            if (_wcsicmp(entry.szExeFile, L"znkorvowu.exe") == 0) {
                found = static_cast<int>(entry.th32ProcessID);
                break;
            }
        } while (Process32NextW(snapshot, &entry));
    }
    CloseHandle(snapshot);
    return found;
}

std::string frontProcessFileName()
{
    const HWND window = GetForegroundWindow();
    if (!window)
        return {};
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    const HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId);
    if (!process)
        return {};
    const DWORD capacity = 1000;
    wchar_t path[capacity];
    const DWORD length = GetProcessImageFileNameW(process, path, capacity);
    CloseHandle(process);
    if (length == 0)
        return {};
    // The kernel's device form ("\Device\HarddiskVolume2\..."); only the file name part is wanted.
    const wchar_t* name = path;
    // Leaves name behind the last separator: for "\Device\HarddiskVolume2\app.exe" it points at
    // "app.exe" and nameLength is 7. A path that ends in a separator gives 0 and an empty result.
    for (DWORD i = 0; i < length; ++i) {
        if (path[i] == L'\\' || path[i] == L'/')
            name = path + i + 1;
    }
    const int nameLength = static_cast<int>(path + length - name);
    if (nameLength == 0)
        return {};
    // The first call only measures. With an explicit length no terminator is counted, so the
    // string gets exactly the bytes of the name; "ü.exe" has five characters and needs six.
    const int size = WideCharToMultiByte(CP_UTF8, 0, name, nameLength, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, name, nameLength, &utf8[0], size, nullptr, nullptr);
    return utf8;
}

std::string frontWindowSourceText()
{
    return "Windows";
}

std::string frontWindowSourceAdvice()
{
    return {};
}

void onFrontWindowChanged(std::function<void()>) {}

// At most one name comes back; an empty list means that no front program could be named.
std::vector<std::string> frontApplicationNames()
{
    std::string name = frontProcessFileName();
    if (name.empty())
        return {};
    return {name};
}
