// A contact's shape, from an emulated screen (umockdev) or an injected touch through the real helper to
// DLL_ZnApiEventShape in this process: size, angle, pressure and tool, and palms left out.
#include "driver.h"
#include "driver_test_support.h"
#include "protocol.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using korvo_test::DriverFixture;
using Clock = std::chrono::steady_clock;

const std::string kDir = TOUCHSCREENS_DIR "/";

// The callback copies what it needs into this record, so nothing refers to the event after the
// callback has returned.
struct Record
{
    uint32_t type = 0;
    int device = 0, contact = 0, touch = 0;
    bool shaped = false;
    ZnContactShape shape{};
};

// This mutex guards the list, which the callback fills while the test thread waits and reads. The
// list is shared by all tests in the process, so each one clears it before connecting.
std::mutex recordsMutex;
std::condition_variable recordsChanged;
std::vector<Record> records;

void ZNAPI_CALL onEvent(uint32_t, const ZnDataEvent* e)
{
    Record r;
    r.type = e->type;
    r.device = e->device;
    r.contact = e->contact;
    r.touch = e->touchState;
    // The shape is taken out while the event is at hand and before the lock, which is then held
    // only for the append. A record without a shape keeps a zeroed one, and shaped tells the two
    // apart.
    r.shaped = DLL_ZnApiEventShape(e, &r.shape) != 0;
    std::lock_guard<std::mutex> lock(recordsMutex);
    records.push_back(r);
    recordsChanged.notify_all();
}

// "pos CONTACT TOOL; touch CONTACT=STATE; ..." (TOOL: finger, pen, or none without a shape).
std::string describe(const std::vector<Record>& rs)
{
    std::string s;
    for (const Record& r : rs) {
        // Anything that is not a position is written as a touch, so the callback mask must not let
        // other kinds through unnoticed. A pen put down reads "pos 0 pen; touch 0=1; ".
        if (r.type == ZnEventPosition)
            s += "pos " + std::to_string(r.contact) + " " +
                 (!r.shaped                   ? "none"
                  : r.shape.tool == ZnToolPen ? "pen"
                                              : "finger");
        else
            s += "touch " + std::to_string(r.contact) + "=" + std::to_string(r.touch);
        s += "; ";
    }
    return s;
}

size_t countOf(const std::string& description)
{
    size_t n = 0;
    // Each record's text ends with one separator, so counting separators gives the number of
    // records: "pos 0 pen; touch 0=1; " counts as 2.
    for (size_t at = description.find("; "); at != std::string::npos; at = description.find("; ", at + 1))
        ++n;
    return n;
}

// Waits with a generous bound for count records and returns a copy of them.
std::vector<Record> waitForRecords(size_t count, int timeoutMs = 20000)
{
    std::unique_lock<std::mutex> lock(recordsMutex);
    // The wait releases the mutex so that the callback can add records. The predicate covers
    // records that arrived before the wait began as well as spurious wakeups.
    recordsChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return records.size() >= count; });
    // After a timeout the list is returned as it is, with fewer records than asked for, so callers
    // compare the content or check the size before indexing.
    return records;
}

bool connectLikeTheProgram()
{
    char folder[1024];
    if (!DLL_ZnApiDefaultSettingsPath(folder, sizeof folder))
        return false;
    // A failure here is not reported on its own; the result depends on the open and the
    // registration below.
    DLL_ZnApiInit(folder);
    return DLL_ZnApiOpen() && DLL_ZnApiRegisterDataCallback(0, 0, ZnEventMask, onEvent) != 0;
}

void disconnect()
{
    // The steps of connecting are undone in reverse order, so no callback is registered once the
    // connection closes.
    DLL_ZnApiUnregisterDataCallback(onEvent);
    DLL_ZnApiClose();
    DLL_ZnApiTerminate();
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs = 15000)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the deadline, so one that is already true passes even with no
    // time left, and it is tested once more after the last sleep.
    while (!condition()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The expected shape of the first position record; fields 0: not checked.
struct Expected
{
    // The value is also compared with the fields the library reports, so an axis the screen lacks
    // must not be marked as present.
    uint32_t fields = 0;
    // The angle is in radians. Width and height are shares of the screen's axes and pressure is a
    // share of its maximum, so none of them depends on the device's units.
    double angle = 0, width = 0, height = 0, pressure = 0;
};

struct ScreenCase
{
    const char* name;
    const char* screen; // its .umockdev
    const char* ioctl;  // the answers of its ioctls
    const char* node;
    const char* events;
    uint32_t palmSize; // millimetres, 0: none
    // The text is both the expected result and, through countOf, the number of records to wait
    // for.
    const char* records;
    Expected first;
    // The index counts from 0 over all records, touches included: 2 in the first case is the
    // second position, after the touch.
    int pressedHard; // the index of a position record whose pressure is the screen's most, or -1
};

const double kPi = std::acos(-1.0);
const char* const kB = "/dev/input/event12";

// clang-format off
const ScreenCase kScreenCases[] = {
    // touch major 12 mm (120 x units) by 8 mm on a 4095 by 2399 screen at 10 units/mm, 45 degrees clockwise
    // from upright, pressure 128 of 255; then pressed harder without moving.
    {"FingerProtocolB", "screen-shape", "screen-shape", kB, "shape-finger", 0,
     "pos 0 finger; touch 0=1; pos 0 finger; touch 0=0; ",
     {ZnShapeSize | ZnShapeAngle | ZnShapePressure, 3 * kPi / 4, 120 / 4095.0, 80 / 2399.0, 128 / 255.0}, 2},
    // 1 mm round: no angle to speak of.
    {"PenProtocolB", "screen-shape", "screen-shape", kB, "shape-pen", 0,
     "pos 0 pen; touch 0=1; touch 0=0; ",
     {ZnShapeSize | ZnShapeAngle | ZnShapePressure, 0, 10 / 4095.0, 10 / 2399.0, 200 / 255.0}, -1},
    {"PalmFromTheStart", "screen-shape", "screen-shape", kB, "shape-palm", 0,
     "pos 1 finger; touch 1=1; touch 1=0; ", {}, -1},
    {"FingerTurnsIntoAPalm", "screen-shape", "screen-shape", kB, "shape-turns-palm", 0,
     "pos 0 finger; touch 0=1; pos 0 finger; touch 0=0; pos 1 finger; touch 1=1; touch 1=0; ", {}, -1},
    {"LargerThanThePalmSize", "screen-shape", "screen-shape", kB, "shape-large", 50,
     "pos 1 finger; touch 1=1; touch 1=0; pos 2 finger; touch 2=1; touch 2=0; ", {}, -1},
    // After SYN_DROPPED the state read again shows slot 0 turned into a palm and slot 1 pressing harder.
    {"ResyncFindsAPalmAndAHarderPress", "screen-shape", "screen-shape-resync", kB, "shape-dropped", 0,
     "pos 0 finger; pos 1 finger; touch 0=1; touch 1=1; pos 0 finger; touch 0=0; pos 1 finger; touch 1=0; ",
     {}, 6},
    // No minor axis: a circle; no resolution: the y axis in the x axis's units; no orientation.
    {"FingerBesideAPalmProtocolA", "screen-shape-a", "screen-shape-a", "/dev/input/event13",
     "shape-protocol-a", 0,
     "pos 0 finger; touch 0=1; pos 0 finger; touch 0=0; ",
     {ZnShapeSize | ZnShapePressure, 0, 30 / 2047.0, 30 / 2047.0, 100 / 255.0}, -1},
    {"ScreenWithoutTheseAxes", "screen-b", "screen-b", "/dev/input/event5", "drag", 0,
     "pos 0 none; touch 0=1; pos 0 none; pos 0 none; pos 0 none; pos 0 none; touch 0=0; ", {}, -1},
};
// clang-format on

class EmulatedScreen : public ::testing::TestWithParam<ScreenCase>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(driver.ok());
        std::lock_guard<std::mutex> lock(recordsMutex);
        // Records left by the previous case would otherwise satisfy the wait at once.
        records.clear();
    }
    // The client is disconnected even when an assertion ended the test early, and before the
    // driver member is destroyed.
    void TearDown() override { disconnect(); }

    void send(const std::string& command)
    {
        // The control path is a FIFO, so opening it for writing blocks until the other side has it
        // open for reading.
        std::FILE* f = std::fopen(control.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "%s\n", command.c_str());
        // The text is buffered until the close, so a failed write shows up here.
        ASSERT_EQ(std::fclose(f), 0);
    }

    DriverFixture driver;
    std::string control;
};

TEST_P(EmulatedScreen, ShapeReachesTheApiAndPalmsNever)
{
    const ScreenCase& c = GetParam();
    control = driver.home() + "mockinput.control";
    // The FIFO has to exist before the start, because its path is passed on the command line.
    ASSERT_EQ(mkfifo(control.c_str(), 0600), 0);
    ASSERT_TRUE(driver.startHelperWith({MOCKINPUT_PATH, "--control", control, "--device",
                                        kDir + c.screen + ".umockdev", "--ioctl",
                                        std::string(c.node) + "=" + kDir + c.ioctl + ".ioctl", "--"},
                                       {}, 15000))
        << driver.helperLog();
    // Events are sent only once the helper reports that it is reading this node for display 2;
    // anything sent earlier could be missed. Display 2 is also the device expected in every
    // record.
    ASSERT_TRUE(waitFor([&] {
        return driver.ctl({"status"}).out.find(std::string("input=") + c.node + " state=reading display=2") !=
               std::string::npos;
    })) << driver.helperLog();
    ASSERT_TRUE(connectLikeTheProgram());
    if (c.palmSize != 0) {
        // The limit is set while the helper is already running. The log line shows that it has
        // taken effect; without that wait the large contact could be judged by the old limit.
        ASSERT_NE(DLL_ZnApiSetSettingDWORD(0, "palm size", c.palmSize), 0);
        const std::string line = "contacts larger than " + std::to_string(c.palmSize) + " mm are palms";
        ASSERT_TRUE(waitFor([&] { return driver.helperLog().find(line) != std::string::npos; }))
            << driver.helperLog();
    }
    send(std::string("events ") + c.node + " " + kDir + c.events + ".evemu");

    // Records come in order and every stream ends with the lift of a contact that is handed on, so a record
    // of a palm would come before the last one expected.
    const std::vector<Record> seen = waitForRecords(countOf(c.records));
    EXPECT_EQ(describe(seen), c.records) << driver.helperLog();
    for (const Record& r : seen)
        EXPECT_EQ(r.device, 2);
    // The index is checked first because a failed comparison above does not stop the test, and the
    // list may be shorter than expected.
    if (c.pressedHard >= 0 && size_t(c.pressedHard) < seen.size()) {
        EXPECT_TRUE(seen[size_t(c.pressedHard)].shaped);
        EXPECT_NEAR(seen[size_t(c.pressedHard)].shape.pressure, 1.0, 1e-6);
    }
    // Cases without expected fields end here, and so does an empty list, which has no first record
    // to look at.
    if (c.first.fields == 0 || seen.empty())
        return;
    ASSERT_TRUE(seen[0].shaped);
    const ZnContactShape& s = seen[0].shape;
    EXPECT_EQ(s.fields, c.first.fields);
    EXPECT_NEAR(s.angle, c.first.angle, 1e-4);
    EXPECT_NEAR(s.width, c.first.width, 1e-5);
    EXPECT_NEAR(s.height, c.first.height, 1e-5);
    EXPECT_NEAR(s.radius, c.first.width / 2, 1e-5);
    // The contact counts as an ellipse with width and height as its axes. For the first case that
    // is pi/4 * 0.0293 * 0.0333, about 0.00077.
    EXPECT_NEAR(s.area, kPi / 4 * c.first.width * c.first.height, 1e-6);
    EXPECT_NEAR(s.pressure, c.first.pressure, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Cases, EmulatedScreen, ::testing::ValuesIn(kScreenCases),
                         [](const ::testing::TestParamInfo<ScreenCase>& info) { return info.param.name; });

// These tests need no emulated screen: the touches come from the control tool or straight from a
// client, so the values are exact and need no conversion from device units.
class InjectedShape : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(driver.ok());
        ASSERT_TRUE(driver.startHelper()) << driver.helperLog();
        std::lock_guard<std::mutex> lock(recordsMutex);
        records.clear();
    }
    void TearDown() override { disconnect(); }

    DriverFixture driver;
};

TEST_F(InjectedShape, ControlToolAndTouchScriptsCarryAShape)
{
    ASSERT_NE(&DLL_ZnApiEventShape, nullptr);
    ASSERT_TRUE(connectLikeTheProgram());
    ASSERT_EQ(driver
                  .ctl({"down", "1", "3", "100", "200", "tool=pen", "angle=1.5", "width=0.1", "height=0.05",
                        "pressure=0.25"})
                  .exitCode,
              0);
    // A shape belongs to a single command. This move names only a pressure, so the pen, angle and
    // size of the down are not carried over, and the next move without options has no shape at
    // all.
    ASSERT_EQ(driver.ctl({"move", "1", "3", "150", "200", "pressure=0.5"}).exitCode, 0);
    ASSERT_EQ(driver.ctl({"move", "1", "3", "160", "200"}).exitCode, 0);
    const std::string script = driver.home() + "shape.txt";
    // The unnamed stream is destroyed at the end of the statement, so the script is complete on
    // disk before it is played.
    std::ofstream(script) << "0 down 1 4 10 10 tool=finger width=0.02 height=0.03\n10 up 1 4\n";
    ASSERT_EQ(driver.ctl({"play", script, "--speed", "0"}).exitCode, 0);
    // Seven records: position and touch for the first down, one position for each of the two
    // moves, position and touch for the script's down, and a touch for its up.
    const std::vector<Record> seen = waitForRecords(7);
    ASSERT_EQ(describe(seen), "pos 3 pen; touch 3=1; pos 3 finger; pos 3 none; pos 4 finger; touch 4=1; "
                              "touch 4=0; ");
    const ZnContactShape& pen = seen[0].shape;
    EXPECT_EQ(pen.fields, uint32_t(ZnShapeSize | ZnShapeAngle | ZnShapePressure));
    EXPECT_FLOAT_EQ(pen.angle, 1.5f);
    EXPECT_FLOAT_EQ(pen.width, 0.1f);
    EXPECT_FLOAT_EQ(pen.height, 0.05f);
    // The radius is derived from the width alone, 0.1 / 2, although the height differs.
    EXPECT_FLOAT_EQ(pen.radius, 0.05f);
    EXPECT_NEAR(pen.area, kPi / 4 * 0.1 * 0.05, 1e-7);
    EXPECT_FLOAT_EQ(pen.pressure, 0.25f);
    EXPECT_EQ(seen[2].shape.fields, uint32_t(ZnShapePressure)); // a finger: the tool's default
    EXPECT_FLOAT_EQ(seen[2].shape.pressure, 0.5f);
    EXPECT_EQ(seen[4].shape.fields, uint32_t(ZnShapeSize));
    EXPECT_FLOAT_EQ(seen[4].shape.height, 0.03f);
    // A record that is not a position carries no shape, whatever its bytes hold.
    ZnDataEvent touch{};
    touch.type = ZnEventTouchState;
    // The shape bytes are filled in on purpose, so that only the record's type can be the reason
    // for the refusal.
    znproto::setShape(touch, znproto::Shape{});
    ZnContactShape none{};
    EXPECT_EQ(DLL_ZnApiEventShape(&touch, &none), 0);
}

TEST_F(InjectedShape, AClientThatConnectsAgainGetsTheShapeOfAContactHeldDown)
{
    ASSERT_TRUE(connectLikeTheProgram());
    ASSERT_EQ(driver.ctl({"down", "1", "2", "300", "400", "tool=pen", "pressure=0.75"}).exitCode, 0);
    // Both records must have arrived before the client leaves; otherwise it is not certain that
    // the contact was down by then.
    ASSERT_EQ(describe(waitForRecords(2)), "pos 2 pen; touch 2=1; ");
    disconnect();
    {
        std::lock_guard<std::mutex> lock(recordsMutex);
        // The list is emptied between the two connections, so the next two records can only come
        // from the second one.
        records.clear();
    }
    ASSERT_TRUE(connectLikeTheProgram());
    const std::vector<Record> seen = waitForRecords(2);
    // The contact was never lifted, so the new client is told its current state in the usual
    // order, position first and then touch, though nothing has moved.
    ASSERT_EQ(describe(seen), "pos 2 pen; touch 2=1; ");
    EXPECT_FLOAT_EQ(seen[0].shape.pressure, 0.75f);
}

struct BadShape
{
    const char* name;
    std::vector<std::string> options; // after "down 1 0 10 10"
};

TEST_F(InjectedShape, ShapesOutOfRangeAreRefusedByTheToolAndTheHelper)
{
    // Each entry breaks one rule: a value out of range, a size with only one of its two parts, an
    // angle of 4 where pi is the limit, a tool that may not be injected, or an option that is
    // unknown or repeated.
    const BadShape cases[] = {
        {"pressure above 1", {"pressure=1.5"}},
        {"negative width", {"width=-0.1", "height=0.1"}},
        {"width alone", {"width=0.1"}},
        {"angle past pi", {"angle=4"}},
        {"a palm", {"tool=palm"}},
        {"not a number", {"pressure=nan"}},
        {"unknown option", {"colour=red"}},
        {"given twice", {"pressure=0.1", "pressure=0.2"}},
    };
    for (const BadShape& c : cases) {
        std::vector<std::string> args{"down", "1", "0", "10", "10"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // The exact exit code is compared, so a failure of another kind does not pass for a
        // refusal.
        EXPECT_EQ(driver.ctl(args).exitCode, 2) << c.name;
    }
    // The helper checks what any client sends: a palm, a pressure above 1, an angle that is not a number.
    struct Sent
    {
        const char* name;
        znproto::Shape shape;
        bool taken;
    };
    // The first entry is an untouched default shape that must be accepted. The others differ from
    // it in one field each, so a refusal can be put down to that field.
    std::vector<Sent> sent{{"a finger", {}, true},
                           {"a palm", {}, false},
                           {"pressure 1.5", {}, false},
                           {"an angle that is no number", {}, false}};
    sent[1].shape.tool = 2;
    sent[2].shape.pressure = 1.5f;
    sent[3].shape.angle = std::nanf("");
    // The messages go to the helper over a direct connection, because the control tool would
    // refuse these shapes before sending them.
    const int fd = znkorvo::connectHelper(driver.home(), 2000);
    ASSERT_GE(fd, 0);
    for (const Sent& c : sent) {
        ZnDataEvent e{};
        e.type = ZnEventPosition;
        e.device = 1;
        znproto::setShape(e, c.shape);
        znkorvo::Reply reply;
        // The call succeeds when an answer arrives, and the verdict is in the reply. All four
        // messages share the connection, so a refusal must not close it.
        ASSERT_TRUE(znkorvo::request(fd, znproto::OpInject, 0, 0, &e, sizeof e, &reply, 5000)) << c.name;
        EXPECT_EQ(reply.ok, c.taken) << c.name << ": " << reply.text;
    }
    ::close(fd);
}

} // namespace
