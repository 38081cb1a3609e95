// Self-removal on Windows: a hidden command interpreter waits about four seconds (one ping that gets no
// answer) and then deletes the program's file by its quoted short path.
#include "../SelfRemoval.h"

#include <windows.h>

#include <shellapi.h>

#include <cwchar>

namespace {

// 192.0.2.1 is reserved for documentation (TEST-NET-1) and never answers, so the ping waits the full 4000 ms.
const wchar_t commandHead[] = L"/c ping -n 1 -w 4000 192.0.2.1 > NUL & del \"";
const wchar_t commandTail[] = L"\" > NUL";

} // namespace

bool deleteOwnExecutable()
{
    wchar_t path[MAX_PATH];
    // A result of MAX_PATH means the path was cut short and would name another file.
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return false;
    // Too small a buffer gives the size needed, which is larger than the buffer.
    length = GetShortPathNameW(path, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return false;
    // The interpreter expands %NAME% (and !NAME! with delayed expansion) even inside quotes: such a path
    // could name another file.
    if (std::wcspbrk(path, L"%!\"") != nullptr)
        return false;

    wchar_t parameters[MAX_PATH];
    const std::size_t needed = std::wcslen(commandHead) + length + std::wcslen(commandTail) + 1;
    if (needed > MAX_PATH)
        return false;
    lstrcpyW(parameters, commandHead);
    lstrcatW(parameters, path);
    lstrcatW(parameters, commandTail);

    length = GetEnvironmentVariableW(L"ComSpec", path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return false;
    const HINSTANCE started = ShellExecuteW(nullptr, nullptr, path, parameters, nullptr, SW_HIDE);
    return reinterpret_cast<INT_PTR>(started) > 32;
}
