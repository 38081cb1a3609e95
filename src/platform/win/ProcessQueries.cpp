// Process queries on Windows: a process snapshot for the helper, the foreground window for the front
// executable.
#include "../ProcessQueries.h"

#include <QFileInfo>
#include <QString>

// After the Qt headers: windows.h defines macros (min, max) that clash with them.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

#include <cwchar>

int korvoHelperProcessId()
{
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(PROCESSENTRY32W);
    int found = -1;
    if (Process32FirstW(snapshot, &entry)) {
        do {
            if (_wcsicmp(entry.szExeFile, L"znkorvowu.exe") == 0) {
                found = static_cast<int>(entry.th32ProcessID);
                break;
            }
        } while (Process32NextW(snapshot, &entry));
    }
    CloseHandle(snapshot);
    return found;
}

QString frontProcessFileName()
{
    const HWND window = GetForegroundWindow();
    if (!window)
        return QString();
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    const HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId);
    if (!process)
        return QString();
    const DWORD capacity = 1000;
    wchar_t path[capacity];
    const DWORD length = GetProcessImageFileNameW(process, path, capacity);
    CloseHandle(process);
    if (length == 0)
        return QString();
    // The kernel's device form ("\Device\HarddiskVolume2\..."); only the file name part is wanted.
    return QFileInfo(QString::fromWCharArray(path, static_cast<int>(length))).fileName();
}
