// znkorvowu: the driver's helper process. It owns the display devices (kept in znkorvo.ini), the
// mouse-emulation and calibration state, and hands every touch event of the machine's touch screens and every
// one injected by a touch source (znkorvoctl) to every subscribed API client. One thread, one poll loop; no
// client can stall another: nothing is ever sent blocking, the positions a client has not taken yet are
// coalesced (the latest per contact wins), and a client whose queue still outgrows its bound is dropped.
//
// main.cpp sets up and runs the loop, clients.cpp accepts, feeds and drops clients, requests.cpp answers
// their requests, displays.cpp follows the settings file, status.cpp writes the status text.
#ifndef ZNKORVOWU_HELPER_H
#define ZNKORVOWU_HELPER_H

#include "clientqueue.h"
#include "contacts.h"
#include "devices/displayidentity.h"
#include "devices/touchscreens.h"
#include "inistore.h"
#include "log.h"

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace znkorvo {

// Driver-wide: contacts whose major axis is longer (millimetres) are palms; 0 or absent: no limit.
constexpr const char* kPalmSizeKey = "palm size";
constexpr uint32_t kMaxPalmSize = 1000;

struct Client
{
    int fd = -1;
    pid_t pid = 0;
    bool subscriber = false;
    bool mouseOff = false;        // it switched mouse emulation off: that holds while it is connected
    bool calibrationTool = false; // it is the running calibration tool: that holds while it is connected
    ClientQueue out;              // events and replies not yet taken by the socket
};

class Helper
{
public:
    Helper(std::string home, bool devices, std::vector<std::string> only, bool verbose)
        : home_(std::move(home)), useDevices_(devices), only_(std::move(only)), verbose_(verbose)
    {
    }
    int run();

private:
    // main.cpp
    bool setUp();
    void tearDown();
    // clients.cpp
    void acceptClients();
    void readClient(Client& c);
    void drop(Client& c, const char* why);
    // Hands events to every subscriber, whatever their source: never waits for a client.
    void broadcast(const ZnDataEvent* events, size_t count);
    void stamp(ZnDataEvent* events, size_t count);
    void presentContacts(Client& c);
    // Adds to c's queue (a new message, or events appended to its last batch); drops c when the queue
    // outgrows its bound. False when c was dropped.
    bool queue(Client& c, std::string msg);
    bool queueEvents(Client& c, const ZnDataEvent* events, size_t count);
    void flush(Client& c);
    void setMouseEmulation(int on);
    void setCalibrating(bool on);
    // requests.cpp
    void handle(Client& c, const std::string& msg);
    void reply(Client& c, bool ok, int value, const std::string& text = {});
    bool inject(Client& c, const std::string& msg);
    std::string noDisplay(int device);
    // displays.cpp
    void checkSettings();
    void checkCalibrations();
    // The driver-wide "palm size" (millimetres; absent or 0: no limit).
    void checkPalmSize();
    // A display whose section left the file takes its fingers with it: no cursor outlives its display.
    void liftContactsOfVanishedDisplays();
    // status.cpp
    std::string status();
    std::string displayDevice(const IniData& ini, unsigned handle) const;

    std::string home_;
    int listenFd_ = -1, signalFd_ = -1, lockFd_ = -1;
    std::vector<std::unique_ptr<Client>> clients_;
    SettingsStore settings_;
    int mouseEmulation_ = -1; // -1 until the first call
    bool calibrating_ = false;
    // Per display: the calibration text last taken up, whether there was one, and why it was ignored.
    struct DisplayCalibration
    {
        bool present = false;
        std::string text;
        bool calibrated = false;
        std::string ignored;
    };
    DisplayCalibration calibrations_[256];
    uint64_t calibrationsVersion_ = ~uint64_t(0);
    uint64_t palmSizeVersion_ = ~uint64_t(0);
    uint32_t palmSize_ = 0;
    bool palmSizeIgnored_ = false;
    uint32_t sequence_ = 0;
    long long acceptPausedUntil_ = 0; // accept ran out of descriptors: try again from then on
    bool acceptFailing_ = false;      // logged once, until every waiting connection has been taken
    std::string settingsProblem_;     // logged once until it changes
    bool useDevices_;
    std::vector<std::string> only_;
    bool verbose_; // a line for each change of the mouse emulation
    ContactMemory contacts_;
    TouchScreens screens_{
        DisplayAssigner(home_, settings_, [](const std::string& line) { logLine("%s", line.c_str()); }),
        [this](const ZnDataEvent* e, size_t n) { broadcast(e, n); },
        [](const std::string& line) { logLine("%s", line.c_str()); }};
};

} // namespace znkorvo

#endif
