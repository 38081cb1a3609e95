// The Windows platform code run for real (under wine here): the clocks, the front window's executable and the
// helper's process as seen from processes this program starts (copies of itself), self-removal of such a
// copy, and the uninstall's plan and file removal. Plain Win32 and the C++ library only, so that the mingw
// cross compiler builds it without Qt. Prints one line per failed check; exits 0 when all passed.
//
// Its copies run with one argument: --window TITLE shows a window and brings it to the front, --idle waits,
// --remove-self calls deleteOwnExecutable (exit 0 when the removal started, 3 when it was refused).
#include "Clock.h"
#include "ProcessQueries.h"
#include "SelfRemoval.h"
#include "Uninstall.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace {

int failures = 0;

#define CHECK(condition)                                                                                     \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            std::printf("FAIL %s:%d: %s\n", __FILE__, __LINE__, #condition);                                 \
            ++failures;                                                                                      \
        }                                                                                                    \
    } while (false)

// Bounds for conditions that take their time on a loaded machine; met much sooner when all is well.
const DWORD kPatienceMs = 30000;

std::wstring ownPath()
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::wstring(path, length < MAX_PATH ? length : 0);
}

std::string utf8(const std::wstring& text)
{
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size_t(size) : 0, '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), int(text.size()), &out[0], size, nullptr, nullptr);
    return out;
}

// What this run made, removed at its end: the files, then the folders, the last made first.
std::vector<std::wstring> madeFiles, madeFolders;

bool makeFolderAt(const std::wstring& path)
{
    if (!CreateDirectoryW(path.c_str(), nullptr))
        return false;
    madeFolders.push_back(path);
    return true;
}

bool copyOwnFile(const std::wstring& to)
{
    madeFiles.push_back(to);
    return CopyFileW(ownPath().c_str(), to.c_str(), FALSE) != 0;
}

bool exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A folder of this run's own below the temporary folder.
std::wstring makeFolder(const std::wstring& name)
{
    wchar_t temp[MAX_PATH];
    const DWORD length = GetTempPathW(MAX_PATH, temp);
    std::wstring folder =
        std::wstring(temp, length) + L"korvo-platform-" + std::to_wstring(GetCurrentProcessId());
    makeFolderAt(folder);
    folder += L"\\" + name;
    makeFolderAt(folder);
    return folder;
}

bool waitFor(const std::function<bool()>& condition)
{
    const ULONGLONG until = GetTickCount64() + kPatienceMs;
    while (!condition()) {
        if (GetTickCount64() > until)
            return false;
        Sleep(20);
    }
    return true;
}

struct Started
{
    PROCESS_INFORMATION info{};
    bool ok = false;
    ~Started()
    {
        if (!ok)
            return;
        TerminateProcess(info.hProcess, 0);
        WaitForSingleObject(info.hProcess, kPatienceMs);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
};

// Starts the program at path (a copy of this one) with arguments.
void start(Started* started, const std::wstring& path, const std::wstring& arguments)
{
    std::wstring line = L"\"" + path + L"\" " + arguments;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    started->ok = CreateProcessW(path.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                                 &started->info) != 0;
}

// Runs a copy to its end; its exit code, or -1.
int run(const std::wstring& path, const std::wstring& arguments)
{
    Started child;
    start(&child, path, arguments);
    if (!child.ok || WaitForSingleObject(child.info.hProcess, kPatienceMs) != WAIT_OBJECT_0)
        return -1;
    DWORD code = 0;
    GetExitCodeProcess(child.info.hProcess, &code);
    return int(code);
}

void checkClocks()
{
    // Monotonic: no read is earlier than the one before.
    double tick = platform::tickCountMs();
    double high = platform::highResolutionSeconds();
    double smallestStep = 1.0;
    bool tickMonotonic = true, highMonotonic = true;
    for (int i = 0; i < 200000; ++i) {
        const double t = platform::tickCountMs();
        const double h = platform::highResolutionSeconds();
        tickMonotonic = tickMonotonic && t >= tick;
        highMonotonic = highMonotonic && h >= high;
        if (h > high && h - high < smallestStep)
            smallestStep = h - high;
        tick = t;
        high = h;
    }
    CHECK(tickMonotonic);
    CHECK(highMonotonic);
    // The high-resolution counter tells apart reads a few microseconds apart.
    CHECK(smallestStep < 1e-5);
    if (smallestStep >= 1e-5)
        std::printf("  smallest step of highResolutionSeconds: %g s\n", smallestStep);

    // A sleep lasts at least its time on both counters (the tick counter may lag by one system tick).
    const double tickBefore = platform::tickCountMs();
    const double highBefore = platform::highResolutionSeconds();
    platform::sleepSeconds(0.05);
    CHECK(platform::highResolutionSeconds() - highBefore >= 0.049);
    CHECK(platform::tickCountMs() - tickBefore >= 50.0 - 16.0);
    const double msBefore = platform::highResolutionSeconds();
    platform::sleepMilliseconds(30);
    CHECK(platform::highResolutionSeconds() - msBefore >= 0.029);

    // The UTC clock: 100 ns units since 1601, as the C library's clock counts seconds since 1970.
    const long long unixSeconds =
        static_cast<long long>(platform::utcFileTime100ns() / 10000000ULL) - 11644473600LL;
    CHECK(std::llabs(unixSeconds - static_cast<long long>(std::time(nullptr))) <= 2);
}

void checkHelperProcess(const std::wstring& folder)
{
    CHECK(korvoHelperProcessId() == -1);
    const std::wstring helper = folder + L"\\znkorvowu.exe";
    CHECK(copyOwnFile(helper));
    Started child;
    start(&child, helper, L"--idle");
    CHECK(child.ok);
    if (!child.ok)
        return;
    const int pid = int(child.info.dwProcessId);
    CHECK(waitFor([&] { return korvoHelperProcessId() == pid; }));
}

void checkFrontProcess(const std::wstring& folder)
{
    const std::wstring probe = folder + L"\\front probe.exe";
    CHECK(copyOwnFile(probe));
    Started child;
    start(&child, probe, L"--window korvo-front-probe");
    CHECK(child.ok);
    if (!child.ok)
        return;
    const bool front = waitFor([] { return frontProcessFileName() == "front probe.exe"; });
    CHECK(front);
    if (!front)
        std::printf("  front process: \"%s\"\n", frontProcessFileName().c_str());
    CHECK(frontApplicationNames() == std::vector<std::string>{"front probe.exe"});
}

void checkSelfRemoval(const std::wstring& base)
{
    // Spaces and the interpreter's separators in the folder; the file goes, its neighbour stays.
    const std::wstring folder = makeFolder(L"my apps & 'single' (x) ;");
    const std::wstring probe = folder + L"\\korvo probe.exe";
    const std::wstring sibling = folder + L"\\sibling.txt";
    CHECK(copyOwnFile(probe));
    CHECK(copyOwnFile(sibling));
    CHECK(run(probe, L"--remove-self") == 0);
    CHECK(waitFor([&] { return !exists(probe); }));
    CHECK(exists(sibling));

    // A path the interpreter would expand is refused and left alone.
    const std::wstring expanding = base + L"\\100%PATH%";
    makeFolderAt(expanding);
    const std::wstring refused = expanding + L"\\korvo.exe";
    CHECK(copyOwnFile(refused));
    CHECK(run(refused, L"--remove-self") == 3);
    CHECK(exists(refused));
}

void checkUninstall(const std::wstring& folder)
{
    // The installer's uninstaller owns the entries and no package manager is asked: the program's own file is
    // all there is to remove.
    const UninstallPlan plan = uninstallPlan();
    CHECK(plan.package.empty());
    CHECK(plan.entries.empty());
    CHECK(plan.executable == utf8(ownPath()));
    if (plan.executable != utf8(ownPath()))
        std::printf("  uninstall plan's executable: \"%s\"\n", plan.executable.c_str());
    CHECK(packageOwning(utf8(ownPath())).empty());

    const std::string a = utf8(folder) + "\\a.txt", b = utf8(folder) + "\\b c.txt",
                      missing = utf8(folder) + "\\missing.txt";
    for (const std::string& file : {a, b}) {
        FILE* f = std::fopen(file.c_str(), "wb");
        CHECK(f != nullptr);
        if (f)
            std::fclose(f);
    }
    CHECK(unremovableFiles({a, b}).empty());
    CHECK(removeFiles({a, missing, b}) == std::vector<std::string>{missing});
    CHECK(!exists(folder + L"\\a.txt"));
    CHECK(!exists(folder + L"\\b c.txt"));
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM w, LPARAM l)
{
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, w, l);
}

int showWindow(const wchar_t* title)
{
    WNDCLASSW wc{};
    wc.lpfnWndProc = windowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KorvoFrontProbe";
    if (!RegisterClassW(&wc))
        return 2;
    HWND window = CreateWindowExW(0, wc.lpszClassName, title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200,
                                  100, nullptr, nullptr, wc.hInstance, nullptr);
    if (!window)
        return 2;
    SetForegroundWindow(window);
    // Ends with its window, or when the test gives up on it.
    SetTimer(window, 1, kPatienceMs * 2, nullptr);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_TIMER)
            break;
        DispatchMessageW(&msg);
    }
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc > 2 && std::wcscmp(argv[1], L"--window") == 0)
        return showWindow(argv[2]);
    if (argc > 1 && std::wcscmp(argv[1], L"--idle") == 0) {
        Sleep(kPatienceMs * 2);
        return 0;
    }
    if (argc > 1 && std::wcscmp(argv[1], L"--remove-self") == 0)
        return deleteOwnExecutable() ? 0 : 3;

    const std::wstring base = makeFolder(L"run");
    checkClocks();
    checkHelperProcess(base);
    checkFrontProcess(base);
    checkSelfRemoval(base);
    checkUninstall(base);
    for (const std::wstring& file : madeFiles)
        DeleteFileW(file.c_str());
    for (auto it = madeFolders.rbegin(); it != madeFolders.rend(); ++it)
        RemoveDirectoryW(it->c_str());
    std::printf("%s: %d failed\n", failures ? "FAILED" : "passed", failures);
    return failures ? 1 : 0;
}
