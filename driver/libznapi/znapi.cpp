// libznapi: the driver API library. Settings are read straight from "znkorvo.ini" (no helper needed, no
// waiting on anything but the file); events and the helper's state go through its socket.
#include "driver.h"

#include "home.h"
#include "inistore.h"
#include "protocol.h"
#include "wire.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using znkorvo::IniValue;

namespace {

// One connection to the helper's event stream and the thread that reads it. The socket is closed by whoever
// joins the thread, so a late shutdown() can never hit a reused descriptor.
struct Session
{
    int fd = -1;
    pid_t helperPid = -1; // from the peer credentials of the connection
    std::thread thread;
    std::atomic<bool> active{true}; // cleared by Close: no new callback call may begin
    std::atomic<bool> ended{false}; // the connection is over: only the lost-link record may still come
    std::atomic<bool> done{false};  // the thread has left its loop and can be joined at once
};

struct Registration
{
    ZnDataCallbackFunction fn;
    uint32_t userValue;
    uint32_t mask;
};

constexpr size_t kMaxRegistrations = 16;
constexpr int kConnectTimeoutMs = 300;
constexpr int kRequestTimeoutMs = 500;

// Process-wide state. Never destroyed, so an event thread still inside a callback at process exit finds its
// state intact.
struct Library
{
    std::mutex homeMutex;
    std::string initFolder; // set by DLL_ZnApiInit, cleared by DLL_ZnApiTerminate
    znkorvo::SettingsStore settings;

    // Guards the registrations and the sessions. Held only for short bookkeeping, never during a callback, so
    // Register, Unregister, Close and Terminate never wait for one.
    std::mutex eventMutex;
    std::vector<Registration> registrations;
    std::shared_ptr<Session> current;
    std::vector<std::shared_ptr<Session>> retired; // closed sessions whose thread is not joined yet

    // Synchronous requests use a connection of their own, so they never depend on the event thread.
    std::mutex requestMutex;
    int requestFd = -1;
    std::string requestHome;
    long long quietUntilNs = 0; // after a timeout, fail fast for a while instead of waiting again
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

// Runs fn with the folder in use without copying it (the touch callback reads settings for every event).
template <class Fn> bool withHome(Fn fn)
{
    Library& l = lib();
    {
        std::lock_guard<std::mutex> lock(l.homeMutex);
        if (!l.initFolder.empty())
            return fn(l.initFolder);
    }
    return fn(znkorvo::defaultHome());
}

bool isRegistered(const Library& l, ZnDataCallbackFunction fn)
{
    for (const Registration& r : l.registrations)
        if (r.fn == fn)
            return true;
    return false;
}

// Hands event to every callback registered for it (all of them when everyMask). The record lives on the
// event thread's stack: valid until the callback returns, whatever else happens.
void deliver(Library& l, const Session& session, const ZnDataEvent& event, bool everyMask)
{
    Registration regs[kMaxRegistrations];
    size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(l.eventMutex);
        for (const Registration& r : l.registrations)
            if (everyMask || (event.type & r.mask))
                regs[count++] = r;
    }
    for (size_t r = 0; r < count; ++r) {
        {
            // The check is the start of the call as far as Unregister and Close are concerned.
            std::lock_guard<std::mutex> lock(l.eventMutex);
            if (!session.active.load() || !isRegistered(l, regs[r].fn))
                continue;
        }
        regs[r].fn(regs[r].userValue, &event);
    }
}

void eventLoop(const std::shared_ptr<Session>& session)
{
    Library& l = lib();
    std::vector<char> buffer(znproto::kMaxMessage);
    for (;;) {
        ssize_t n = recv(session->fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < ssize_t(sizeof(znproto::Header)))
            break; // the helper went away, dropped us, or the session was closed
        const int count = znkorvo::eventCount(buffer.data(), size_t(n));
        if (count < 0)
            continue;
        for (int i = 0; i < count && session->active.load(); ++i) {
            ZnDataEvent event;
            std::memcpy(&event, buffer.data() + sizeof(znproto::Header) + size_t(i) * sizeof event, sizeof event);
            deliver(l, *session, event, false);
        }
    }
    session->ended = true;
    // Unless the client closed it (active is cleared then), every callback hears once, as its last call,
    // that this session is over.
    ZnDataEvent lost{};
    lost.type = ZnEventLinkLost;
    deliver(l, *session, lost, true);
    session->active = false;
    session->done = true;
}

// Joins the threads of closed sessions that have finished. Never waits for one that is still in a callback.
void reapLocked(Library& l)
{
    for (size_t i = 0; i < l.retired.size();) {
        std::shared_ptr<Session>& s = l.retired[i];
        if (s->done.load()) {
            if (s->thread.joinable())
                s->thread.join();
            close(s->fd);
            l.retired.erase(l.retired.begin() + long(i));
        } else {
            ++i;
        }
    }
}

void closeLocked(Library& l)
{
    if (l.current) {
        l.current->active = false;
        shutdown(l.current->fd, SHUT_RDWR); // wakes the thread; it is joined later
        l.retired.push_back(std::move(l.current));
        l.current.reset();
    }
    reapLocked(l);
}

void closeRequestConnection(Library& l)
{
    std::lock_guard<std::mutex> lock(l.requestMutex);
    if (l.requestFd >= 0)
        close(l.requestFd);
    l.requestFd = -1;
    l.quietUntilNs = 0;
}

// One request to the helper, bounded by kRequestTimeoutMs. False when the helper is absent, stuck or refuses.
bool helperRequest(znproto::Op op, int a, int b, const void* payload, size_t size, znkorvo::Reply* reply)
{
    Library& l = lib();
    std::string folder = home();
    std::lock_guard<std::mutex> lock(l.requestMutex);
    if (znkorvo::monotonicNs() < l.quietUntilNs)
        return false;
    if (l.requestFd >= 0 && folder != l.requestHome) {
        close(l.requestFd);
        l.requestFd = -1;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool fresh = l.requestFd < 0;
        if (fresh) {
            l.requestFd = znkorvo::connectHelper(folder, kConnectTimeoutMs);
            l.requestHome = folder;
            if (l.requestFd < 0)
                return false;
        }
        if (znkorvo::request(l.requestFd, op, a, b, payload, size, reply, kRequestTimeoutMs))
            return true;
        bool timedOut = errno == ETIMEDOUT;
        close(l.requestFd);
        l.requestFd = -1;
        if (timedOut) {
            l.quietUntilNs = znkorvo::monotonicNs() + 1000000000LL;
            return false;
        }
        if (fresh)
            return false;
        // A kept connection to a helper that has since restarted: one more try on a new connection.
    }
    return false;
}

// At unload: wake every event thread and join those that finish promptly. A thread still blocked in a
// callback is left alone; its state is never freed, so it cannot crash the exiting process.
struct Unloader
{
    ~Unloader()
    {
        Library& l = lib();
        std::vector<std::shared_ptr<Session>> sessions;
        {
            std::lock_guard<std::mutex> lock(l.eventMutex);
            closeLocked(l);
            sessions = l.retired;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        for (auto& s : sessions)
            while (!s->done.load() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard<std::mutex> lock(l.eventMutex);
        reapLocked(l);
    }
} unloader;

} // namespace

extern "C" {

ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiDefaultSettingsPath(char* buffer, int bufferSize)
{
    if (!buffer || bufferSize <= 0)
        return 0;
    buffer[0] = '\0';
    std::string folder = znkorvo::defaultHome();
    if (folder.empty() || folder.size() >= size_t(bufferSize) || !znkorvo::ensureHome(folder))
        return 0;
    // A settings file that exists but cannot be used is no valid settings path: the caller warns.
    if (!znkorvo::fileProblem(folder).empty())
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
    return withHome([&](const std::string& folder) {
        return lib().settings.getNumber(folder, device, name, value);
    })
               ? 1
               : 0;
}

ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiGetSettingSZ(unsigned char device, const char* name, char* buffer,
                                                  int bufferSize)
{
    return withHome([&](const std::string& folder) {
        return lib().settings.getText(folder, device, name, buffer, bufferSize);
    })
               ? 1
               : 0;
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

ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiOpen(void)
{
    Library& l = lib();
    {
        std::lock_guard<std::mutex> lock(l.eventMutex);
        reapLocked(l);
        if (l.current && !l.current->done.load())
            return 1;
        closeLocked(l); // a session whose helper has gone
    }
    {
        std::lock_guard<std::mutex> lock(l.requestMutex);
        l.quietUntilNs = 0; // a new helper deserves a new chance
    }
    int fd = znkorvo::connectHelper(home(), kConnectTimeoutMs);
    if (fd < 0)
        return 0;
    znkorvo::Reply reply;
    if (!znkorvo::request(fd, znproto::OpSubscribe, 0, 0, nullptr, 0, &reply, kRequestTimeoutMs) ||
        !reply.ok) {
        close(fd);
        return 0;
    }
    // The event thread blocks in recv: make the socket blocking again.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    auto session = std::make_shared<Session>();
    session->fd = fd;
    ucred peer{};
    socklen_t peerSize = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) == 0 && peer.pid > 0)
        session->helperPid = peer.pid;
    std::lock_guard<std::mutex> lock(l.eventMutex);
    if (l.current) { // another thread opened meanwhile
        close(fd);
        return 1;
    }
    session->thread = std::thread(eventLoop, session);
    l.current = std::move(session);
    return 1;
}

ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiEventSampleTime(const ZnDataEvent* event, int64_t* nanoseconds)
{
    int64_t ns = 0;
    if (!event || !nanoseconds || !znproto::sampleTime(*event, &ns))
        return 0;
    *nanoseconds = ns;
    return 1;
}

ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiEventShape(const ZnDataEvent* event, ZnContactShape* shape)
{
    znproto::Shape s;
    if (!event || !shape || (event->type != ZnEventPosition && event->type != ZnEventPositionAlt) ||
        !znproto::shape(*event, &s) || !znproto::validShape(s))
        return 0;
    shape->tool = s.tool;
    shape->fields = s.fields;
    shape->angle = s.angle;
    shape->width = s.width;
    shape->height = s.height;
    shape->radius = s.width / 2;
    shape->area = znproto::kPi / 4 * s.width * s.height;
    shape->pressure = s.pressure;
    return 1;
}

ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiHelperProcessId(void)
{
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.eventMutex);
    if (!l.current || !l.current->active.load() || l.current->ended.load())
        return -1;
    return int(l.current->helperPid);
}

ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiRegisterDataCallback(uint32_t userValue, uint32_t reserved,
                                                          uint32_t eventMask, ZnDataCallbackFunction callback)
{
    if (!callback || reserved != 0)
        return 0;
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.eventMutex);
    for (Registration& r : l.registrations)
        if (r.fn == callback) {
            r.userValue = userValue;
            r.mask = eventMask;
            return 1;
        }
    if (l.registrations.size() >= kMaxRegistrations)
        return 0;
    l.registrations.push_back(Registration{callback, userValue, eventMask});
    return 1;
}

ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiUnregisterDataCallback(ZnDataCallbackFunction callback)
{
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.eventMutex);
    for (size_t i = 0; i < l.registrations.size(); ++i)
        if (l.registrations[i].fn == callback) {
            l.registrations.erase(l.registrations.begin() + long(i));
            return 1;
        }
    return 0;
}

ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiClose(void)
{
    Library& l = lib();
    {
        std::lock_guard<std::mutex> lock(l.eventMutex);
        closeLocked(l);
    }
    closeRequestConnection(l);
    return 1;
}

ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiTerminate(void)
{
    Library& l = lib();
    {
        std::lock_guard<std::mutex> lock(l.eventMutex);
        closeLocked(l);
        l.registrations.clear();
    }
    closeRequestConnection(l);
    std::lock_guard<std::mutex> lock(l.homeMutex);
    l.initFolder.clear();
    return 1;
}

ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiApplyNoReload(void)
{
    znkorvo::Reply reply;
    return helperRequest(znproto::OpApply, 0, 0, nullptr, 0, &reply) && reply.ok ? 1 : 0;
}

ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiMousePortInterfaceEnable(int enable)
{
    znkorvo::Reply reply;
    return helperRequest(znproto::OpMouseEnable, enable ? 1 : 0, 0, nullptr, 0, &reply) && reply.ok ? 1 : 0;
}

ZNAPI_EXPORT int ZNAPI_CALL DLL_ZnApiProgramConcurrency(const char* programName, int, int, int)
{
    if (!programName)
        return 1;
    znkorvo::Reply reply;
    if (!helperRequest(znproto::OpProgramConcurrency, 0, 0, programName, std::strlen(programName), &reply) ||
        !reply.ok)
        return 1; // without a helper no program of the driver runs
    return reply.value == 0 ? 0 : 1;
}

} // extern "C"
