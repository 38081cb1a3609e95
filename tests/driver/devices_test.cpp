// The touch-screen logic of the helper that needs no device: scaling, which devices are touch screens,
// how a device finds its display, and how input events become driver records.
#include "devices/contactframe.h"
#include "devices/displayidentity.h"
#include "devices/inputcaps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <linux/input.h>

using namespace znkorvo;

namespace {

// One device value with the inclusive axis range it is read in, and the driver value it must
// become.
struct Scale
{
    int32_t value, min, max, expected;
};

TEST(Scaling, AxisRangeBecomesDriverUnitsAndOutsideValuesAreClamped)
{
    // Driver units run from 0 to 65535, and the result is rounded to nearest: 8192 of 16383 is
    // 8192 * 65535 / 16383 = 32769.50009, so 32770 is expected where cutting off would give 32769.
    // The last case has min equal to max, a span of zero that cannot be divided by, and must give
    // 0.
    const Scale cases[] = {
        {0, 0, 16383, 0},       {16383, 0, 16383, 65535}, {8192, 0, 16383, 32770},
        {30, 30, 2017, 0},      {2017, 30, 2017, 65535},  {-5, 0, 4095, 0},
        {5000, 0, 4095, 65535}, {10, 30, 2017, 0},        {1024, 1024, 1024, 0}, // an empty range
    };
    for (const Scale& c : cases)
        EXPECT_EQ(scaleToDriver(c.value, {c.min, c.max}), c.expected)
            << c.value << " in " << c.min << ".." << c.max;
}

// A calibration with one touch and the driver position it must end at. Both axes have different
// ranges, so mixing up x and y shows in the result.
struct Mapped
{
    const char* name;
    // Two rows of three: x' = m[0]*x + m[1]*y + m[2] and y' = m[3]*x + m[4]*y + m[5], with x and y
    // already brought to 0..1 by their axis ranges.
    double m[6];
    int32_t x, y;   // device values, axes 30..2017 and 0..9599
    int32_t ex, ey; // driver units
};

TEST(Scaling, ACalibrationMapsNormalisedPositionsBeforeScalingAndClamping)
{
    // In the offset case x = 30 is 0 after normalising, plus 0.25 gives 0.25 * 65535 = 16383.75,
    // rounded to 16384; y = 9599 is 1, minus 0.25 gives 49151.25, so 49151. In the last case x
    // becomes -0.5 and y becomes 2.5, which are clamped to 0 and 65535 after the matrix and not
    // before it.
    const Mapped cases[] = {
        {"identity", {1, 0, 0, 0, 1, 0}, 1023, 4800, 32751, 32771},
        {"offset", {1, 0, 0.25, 0, 1, -0.25}, 30, 9599, 16384, 49151},
        {"swapped", {0, 1, 0, 1, 0, 0}, 2017, 0, 0, 65535},
        {"mirrored", {-1, 0, 1, 0, -1, 1}, 30, 0, 65535, 65535},
        {"off the edges is clamped", {2, 0, -0.5, 0, 2, 0.5}, 30, 9599, 0, 65535},
    };
    for (const Mapped& c : cases) {
        Calibration cal;
        for (int i = 0; i < 6; ++i)
            cal.m[i] = c.m[i];
        // Start outside the driver range, so an output that toDriver leaves unwritten cannot pass
        // for a valid position.
        int32_t x = -1, y = -1;
        RawCalibration(cal, {30, 2017}, {0, 9599}).toDriver(c.x, c.y, &x, &y);
        EXPECT_EQ(x, c.ex) << c.name;
        EXPECT_EQ(y, c.ey) << c.name;
    }
    // The identity agrees with the plain scaling to the unit.
    for (int32_t v = 30; v <= 2017; v += 17) {
        int32_t x, y;
        // Both axes use the same range and value here, but the comparison is on x. The steps of 17
        // go from 30 up to 2002, so rounding is compared at 117 places along the axis.
        RawCalibration(Calibration(), {30, 2017}, {30, 2017}).toDriver(v, v, &x, &y);
        EXPECT_EQ(x, scaleToDriver(v, {30, 2017})) << v;
    }
}

// Builds a device's capabilities from event code numbers; each code is the index of the bit to
// set, as in the kernel's own bitmaps.
InputCaps caps(std::initializer_list<int> props, std::initializer_list<int> abs,
               std::initializer_list<int> keys)
{
    InputCaps c;
    for (int p : props)
        c.props.set(size_t(p));
    for (int a : abs)
        c.abs.set(size_t(a));
    for (int k : keys)
        c.keys.set(size_t(k));
    return c;
}

TEST(Classification, OnlyDirectTouchDevicesAreTouchScreens)
{
    // Each case is a set of capabilities and the verdict on it. The direct property alone does not
    // decide: a screen without it still passes on ABS_X, ABS_Y and BTN_TOUCH, while a pen display
    // that has it is refused because of BTN_TOOL_PEN. A direct device with an x position but no y
    // is refused as well.
    struct Case
    {
        const char* what;
        InputCaps caps;
        bool touchScreen;
    } cases[] = {
        {"protocol B screen",
         caps({INPUT_PROP_DIRECT}, {ABS_X, ABS_Y, ABS_MT_SLOT, ABS_MT_POSITION_X, ABS_MT_POSITION_Y},
              {BTN_TOUCH}),
         true},
        {"protocol A screen", caps({INPUT_PROP_DIRECT}, {ABS_MT_POSITION_X, ABS_MT_POSITION_Y}, {}), true},
        {"single-touch screen without the direct property", caps({}, {ABS_X, ABS_Y}, {BTN_TOUCH}), true},
        {"touchpad",
         caps({INPUT_PROP_POINTER, INPUT_PROP_BUTTONPAD},
              {ABS_X, ABS_Y, ABS_MT_SLOT, ABS_MT_POSITION_X, ABS_MT_POSITION_Y},
              {BTN_LEFT, BTN_TOOL_FINGER, BTN_TOUCH}),
         false},
        {"old touchpad without multitouch", caps({}, {ABS_X, ABS_Y}, {BTN_TOUCH, BTN_TOOL_FINGER}), false},
        {"pen tablet", caps({}, {ABS_X, ABS_Y, ABS_PRESSURE}, {BTN_TOUCH, BTN_TOOL_PEN}), false},
        {"pen display", caps({INPUT_PROP_DIRECT}, {ABS_X, ABS_Y}, {BTN_TOUCH, BTN_TOOL_PEN}), false},
        {"keyboard", caps({}, {}, {KEY_A, KEY_B}), false},
        {"direct device without positions", caps({INPUT_PROP_DIRECT}, {ABS_MT_POSITION_X}, {BTN_TOUCH}),
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isTouchScreen(c.caps), c.touchScreen) << c.what;
}

TEST(Classification, KernelBitmapsAsUdevShowsThem)
{
    std::bitset<KEY_CNT> keys;
    // Words are hexadecimal with the most significant first, so the first of six words holds bits
    // 320 to 383, and 0x400 is bit 10 within it.
    ASSERT_TRUE(parseKernelBitmap("400 0 0 0 0 0", &keys)); // BTN_TOUCH = 330 = 5 * 64 + 10
    EXPECT_EQ(keys.count(), 1u);
    EXPECT_TRUE(keys.test(BTN_TOUCH));
    std::bitset<ABS_CNT> abs;
    // One 64-bit word: the low digit 3 gives bits 0 and 1 (ABS_X, ABS_Y), the others are bit 47
    // for the slot, 53 and 54 for the positions and 57 for the tracking id. The count of 6 below
    // shows that no further bit was set.
    ASSERT_TRUE(parseKernelBitmap("260800000000003", &abs));
    for (int code : {ABS_X, ABS_Y, ABS_MT_SLOT, ABS_MT_POSITION_X, ABS_MT_POSITION_Y, ABS_MT_TRACKING_ID})
        EXPECT_TRUE(abs.test(size_t(code))) << code;
    EXPECT_EQ(abs.count(), 6u);
    std::bitset<KEY_CNT> words32;
    // The same key with 32-bit words needs eleven of them. The word size has to be passed in,
    // because the text alone does not tell it.
    ASSERT_TRUE(parseKernelBitmap("400 0 0 0 0 0 0 0 0 0 0", &words32, 32)); // 330 = 10 * 32 + 10
    EXPECT_TRUE(words32.test(BTN_TOUCH));
    // The last of these has a first word of 17 hex digits, which is more than 64 bits can hold; it
    // must be refused and not cut short.
    for (const char* bad : {"", "xyz", "12345678901234567 0"})
        EXPECT_FALSE(parseKernelBitmap(bad, &abs)) << bad;
}

TEST(DisplayIdentity, SerialThenPortThenName)
{
    // The serial wins even though a port and a name are known too, so such a screen keeps its
    // identity when it moves to another socket.
    EXPECT_EQ(stableIdentity({"222a", "0001", "A1B2", "pci-0000:00:14.0-usb-0:1:1.0", "Panel"}),
              "usb 222a:0001 A1B2");
    EXPECT_EQ(stableIdentity({"222a", "0001", "", "pci-0000:00:14.0-usb-0:1:1.0", "Panel"}),
              "path pci-0000:00:14.0-usb-0:1:1.0");
    // The text "noserial" must not end up as a serial in the identity; the port is used in its
    // place.
    EXPECT_EQ(stableIdentity({"", "", "noserial", "platform-i8042-serio-1", "Panel"}),
              "path platform-i8042-serio-1");
    // This form holds nothing particular to one unit, so two screens of the same model would share
    // it.
    EXPECT_EQ(stableIdentity({"04e7", "0020", "", "", "Elo"}), "name 04e7:0020 Elo");
    EXPECT_EQ(stableIdentity({}), "");
}

TEST(DisplayIdentity, AKnownScreenFindsItsDisplayAndANewOneTheLowestFreeHandle)
{
    // Display 1 has no device id, display 3 is absent, and the other two are recorded under
    // different forms of identity.
    const IniData ini = IniData::parse("[driver]\n"
                                       "[display 1]\ndevice name = \"Korvo Display 1\"\n"
                                       "[display 2]\ndevice id = \"path pci-1\"\n"
                                       "[display 4]\ndevice id = \"usb 222a:0001 X\"\n");
    EXPECT_EQ(displayOf(ini, "path pci-1"), 2u);
    EXPECT_EQ(displayOf(ini, "usb 222a:0001 X"), 4u);
    // An identity that no section holds gives 0, which is free to mean "none" because handles
    // start at 1.
    EXPECT_EQ(displayOf(ini, "path pci-2"), 0u);
    EXPECT_EQ(displayOf(ini, ""), 0u);
    // The section of display 1 takes that handle even without a device id; 2 and 4 are taken too,
    // so 3 is the lowest one left.
    EXPECT_EQ(freeDisplay(ini), 3u);
    std::string all;
    // Handles end at 255, since displays are kept as unsigned char. With all 255 sections present
    // there is none to give, and the answer is 0 again.
    for (int d = 1; d < 256; ++d)
        all += "[display " + std::to_string(d) + "]\n";
    EXPECT_EQ(freeDisplay(IniData::parse(all)), 0u);
}

TEST(DisplayIdentity, ScreensOfOneModelGetADisplayEachAndKeepItByTheirPort)
{
    // mkdtemp replaces the X characters in this array with the name it made, so it must be a
    // writable array and not a pointer to a literal.
    char tmpl[] = "/tmp/korvo-identity-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string home = std::string(tmpl) + "/";
    SettingsStore store;
    std::vector<std::string> log;
    // The callback writes to log by reference, so log is declared before the assigner and outlives
    // it.
    DisplayAssigner assign(home, store, [&](const std::string& line) { log.push_back(line); });
    // Two screens with one serial (or none and no port): the second one is recorded by its port.
    const std::string same = "usb 222a:0001 0001";
    const DeviceIds first{"222a", "0001", "0001", "pci-usb-0:1", "Panel"};
    const DeviceIds second{"222a", "0001", "0001", "pci-usb-0:4", "Panel"};
    // The alternates form a chain: from the usb identity to the port, from the port to the device
    // node, and from the node to nothing. Each step needs the identity already tried, which is why
    // it is the first argument.
    EXPECT_EQ(alternateIdentity(same, first, "/dev/input/event5"), "path pci-usb-0:1");
    EXPECT_EQ(alternateIdentity("path pci-usb-0:1", first, "/dev/input/event5"), "node /dev/input/event5");
    EXPECT_EQ(alternateIdentity("node /dev/input/event5", {}, "/dev/input/event5"), "");
    // The last argument holds the displays already in use. Nothing is recorded yet, so the first
    // screen gets the lowest handle.
    EXPECT_EQ(assign(same, alternateIdentity(same, first, "e5"), "Panel", {}), 1u);
    // The shared serial leads to display 1, but that is in use, so the alternate identity decides.
    // No section knows the port yet, and a new display 2 is made for it.
    EXPECT_EQ(assign(same, alternateIdentity(same, second, "e10"), "Panel", {1}), 2u);
    // Replugged, in either order, each finds its display again.
    EXPECT_EQ(assign(same, alternateIdentity(same, second, "e11"), "Panel", {1}), 2u);
    EXPECT_EQ(assign(same, alternateIdentity(same, first, "e12"), "Panel", {}), 1u);
    // Display 1 is free here and the shared serial would match it, yet the answer must be 2: a
    // recorded port has to count before the serial, or the second screen would take the first
    // one's display whenever it is plugged in first.
    EXPECT_EQ(assign(same, alternateIdentity(same, second, "e13"), "Panel", {}), 2u); // alone, or first
    // Reads the settings back: five more or less similar requests must have left two displays, not
    // one for each replug.
    store.with(home, [](const IniData& ini) {
        EXPECT_EQ(ini.displays(), (std::vector<unsigned char>{1, 2}));
        EXPECT_EQ(displayOf(ini, "path pci-usb-0:4"), 2u);
    });
    EXPECT_TRUE(log.empty());
    // The checks between the directory's creation and this line are non-fatal, so the directory is
    // removed even when one of them fails.
    std::system(("rm -rf " + home).c_str());
}

// Feeds (type, code, value) triples and returns the records of every SYN_REPORT.
std::vector<ZnDataEvent> run(ContactFrame& f, std::initializer_list<std::array<int32_t, 3>> events)
{
    // Records collect over the whole list, and the list must bring its own SYN_REPORT: changes
    // after the last one stay pending in the frame and show up in a later run on the same object.
    std::vector<ZnDataEvent> out;
    for (const auto& e : events)
        f.apply(uint16_t(e[0]), uint16_t(e[1]), e[2], &out);
    return out;
}

// Turns records into text so that a failed comparison shows the whole sequence. Each record ends
// in "; ", the last one too, and the expected strings must do the same.
std::string describe(const std::vector<ZnDataEvent>& records)
{
    std::string s;
    for (const ZnDataEvent& e : records) {
        // Whatever is not a plain position is printed as a touch state, so an unexpected kind of
        // record still breaks the comparison.
        s += e.type == ZnEventPosition
                 ? "pos " + std::to_string(e.contact) + " " + std::to_string(e.x) + "," + std::to_string(e.y)
                 : "touch " + std::to_string(e.contact) + "=" + std::to_string(e.touchState);
        s += "; ";
        // The frames in these tests are built for device 3; a record with another number is
        // reported here without ending the test.
        EXPECT_EQ(e.device, 3);
    }
    return s;
}

const AxisRange kRange{0, 65535}; // device units are driver units: the records show the raw values

TEST(ContactFrame, ProtocolBFramesBecomePositionsThenTouchStates)
{
    // The arguments are the device number, the x and y ranges, whether the device is multitouch,
    // and its number of slots.
    ContactFrame f(3, kRange, kRange, true, 10);
    EXPECT_EQ(describe(run(f, {{EV_ABS, ABS_MT_SLOT, 0},
                               {EV_ABS, ABS_MT_TRACKING_ID, 7},
                               {EV_ABS, ABS_MT_POSITION_X, 100},
                               {EV_ABS, ABS_MT_POSITION_Y, 200},
                               {EV_ABS, ABS_MT_SLOT, 4},
                               {EV_ABS, ABS_MT_TRACKING_ID, 8},
                               {EV_ABS, ABS_MT_POSITION_X, 300},
                               {EV_ABS, ABS_MT_POSITION_Y, 400},
                               {EV_KEY, BTN_TOUCH, 1},
                               {EV_SYN, SYN_REPORT, 0}})),
              "pos 0 100,200; pos 4 300,400; touch 0=1; touch 4=1; ");
    EXPECT_EQ(f.down(), 2);
    // Nothing changed: no records. Then slot 4 moves in x only, slot 0 lifts.
    EXPECT_EQ(describe(run(f, {{EV_SYN, SYN_REPORT, 0}})), "");
    // No slot is named before the x value: the selected slot carries over between frames and is
    // still 4. Its y was not sent either, so the record repeats the stored 400.
    EXPECT_EQ(describe(run(f, {{EV_ABS, ABS_MT_POSITION_X, 310},
                               {EV_ABS, ABS_MT_SLOT, 0},
                               {EV_ABS, ABS_MT_TRACKING_ID, -1},
                               {EV_SYN, SYN_REPORT, 0}})),
              "pos 4 310,400; touch 0=0; ");
    // Slot 4 gets a new contact within one frame: the old one ends before the new one's position.
    EXPECT_EQ(describe(run(f, {{EV_ABS, ABS_MT_SLOT, 4},
                               {EV_ABS, ABS_MT_TRACKING_ID, 9},
                               {EV_ABS, ABS_MT_POSITION_X, 50},
                               {EV_SYN, SYN_REPORT, 0}})),
              "touch 4=0; pos 4 50,400; touch 4=1; ");
    std::vector<ZnDataEvent> released;
    // Ends the contacts still down at once, with no SYN_REPORT needed. Slot 0 lifted earlier and
    // gets no second lift.
    f.releaseAll(&released);
    EXPECT_EQ(describe(released), "touch 4=0; ");
    EXPECT_EQ(f.down(), 0);
}

TEST(ContactFrame, SingleTouchIsContactZeroAndLegacyAxesOfMultitouchAreIgnored)
{
    // Not multitouch, so ABS_X, ABS_Y and BTN_TOUCH drive the one contact. The second frame yields
    // a record although the clamped position is again 65535,0: the change from 4095 to 5000 is in
    // the raw value. The lift comes without a position.
    ContactFrame single(3, {0, 4095}, {0, 4095}, false, 1);
    EXPECT_EQ(describe(run(single, {{EV_ABS, ABS_X, 4095},
                                    {EV_ABS, ABS_Y, 0},
                                    {EV_KEY, BTN_TOUCH, 1},
                                    {EV_SYN, SYN_REPORT, 0},
                                    {EV_ABS, ABS_X, 5000}, // beyond the range: clamped
                                    {EV_SYN, SYN_REPORT, 0},
                                    {EV_KEY, BTN_TOUCH, 0},
                                    {EV_SYN, SYN_REPORT, 0}})),
              "pos 0 65535,0; touch 0=1; pos 0 65535,0; touch 0=0; ");

    // A multitouch device also sends the old single-touch events for its first contact; using them
    // would report that contact twice.
    ContactFrame multi(3, kRange, kRange, true, 2);
    EXPECT_EQ(describe(run(multi, {{EV_ABS, ABS_X, 1}, {EV_KEY, BTN_TOUCH, 1}, {EV_SYN, SYN_REPORT, 0}})),
              "");
}

TEST(ContactFrame, SlotsBeyondTheDeviceOrTheContactByteAreIgnored)
{
    // With two slots the valid ones are 0 and 1. What follows the selection of slot 2 must be
    // dropped as well, and not land in the slot selected before it.
    ContactFrame f(3, kRange, kRange, true, 2);
    EXPECT_EQ(describe(run(f, {{EV_ABS, ABS_MT_SLOT, 2},
                               {EV_ABS, ABS_MT_TRACKING_ID, 1},
                               {EV_ABS, ABS_MT_POSITION_X, 5},
                               {EV_SYN, SYN_REPORT, 0}})),
              "");
    // The device claims 1000 slots, but a record's contact number is one byte. Slot 255 is the
    // last that fits; 256 would wrap round to contact 0. The new contact gets a position record
    // even though no axis was sent, with both coordinates at 0.
    ContactFrame wide(3, kRange, kRange, true, 1000);
    EXPECT_EQ(describe(run(wide, {{EV_ABS, ABS_MT_SLOT, 255},
                                  {EV_ABS, ABS_MT_TRACKING_ID, 1},
                                  {EV_ABS, ABS_MT_SLOT, 256},
                                  {EV_ABS, ABS_MT_TRACKING_ID, 2},
                                  {EV_SYN, SYN_REPORT, 0}})),
              "pos 255 0,0; touch 255=1; ");
}

// Screens that report a contact's shape: x 0..1000 and y 0..1000 at 10 units/mm (a 100 mm square), touch
// major/minor in the x axis's units, orientation a quarter turn at 90, pressure 0..255, tool type.
ShapeAxes shapeAxes(bool orientation = true)
{
    ShapeAxes a;
    a.major = a.minor = a.pressure = a.tool = true;
    a.orientation = orientation;
    // The third number of a range is its resolution in units per mm. It is 0 here, so lengths are
    // converted with the x axis's 10 units per mm: a major of 300 is 30 mm.
    a.majorRange = {0, 2000, 0};
    a.orientationRange = {-90, 90, 0};
    a.pressureRange = {0, 255, 0};
    return a;
}
const AxisRange kShapeRange{0, 1000, 10};

using Events = std::vector<std::array<int32_t, 3>>;

// Unlike run, this adds the closing SYN_REPORT itself, so each list of events is exactly one frame
// and must not contain one.
std::vector<ZnDataEvent> runFrame(ContactFrame& f, const Events& events)
{
    std::vector<ZnDataEvent> out;
    for (const auto& e : events)
        f.apply(uint16_t(e[0]), uint16_t(e[1]), e[2], &out);
    f.apply(EV_SYN, SYN_REPORT, 0, &out);
    return out;
}

// A contact in a slot (its tracking id) at x, half-way down, with its touch major and tool.
Events contact(int32_t slot, int32_t id, int32_t x, int32_t major, int32_t tool)
{
    // The slot comes first because the later values go to whichever slot is selected. A y of 500
    // is 32767.5 in driver units and appears as 32768 in the records; likewise x = 100 becomes
    // 6554 and x = 300 becomes 19661.
    return {{EV_ABS, ABS_MT_SLOT, slot},         {EV_ABS, ABS_MT_TRACKING_ID, id},
            {EV_ABS, ABS_MT_POSITION_X, x},      {EV_ABS, ABS_MT_POSITION_Y, 500},
            {EV_ABS, ABS_MT_TOUCH_MAJOR, major}, {EV_ABS, ABS_MT_TOUCH_MINOR, major / 2},
            {EV_ABS, ABS_MT_PRESSURE, 128},      {EV_ABS, ABS_MT_TOOL_TYPE, tool}};
}

struct PalmCase
{
    const char* name;
    bool axes;                                          // the screen reports shape and tool
    // In mm, compared with the touch major; 0 sets no limit, and palms are then known by their
    // tool type alone.
    double palmMm;                                      // the palm size
    std::vector<std::pair<Events, std::string>> frames; // each frame's events and its records
    int tool; // the tool of the first position record handed on, -1: it carries no shape
};

TEST(ContactFrame, PalmsAreLeftOutFingersAndPensCarryTheirTool)
{
    const int32_t kFinger = MT_TOOL_FINGER, kPen = MT_TOOL_PEN, kPalm = MT_TOOL_PALM;
    // Leaving out a contact lasts until its tracking id ends: neither a return to the finger tool
    // nor a major shrinking from 25 mm to 10 mm brings it back. A contact already handed on gets a
    // lift when it turns into a palm, while one that was a palm from the start produces nothing,
    // not even a lift.
    const PalmCase cases[] = {
        {"finger",
         true,
         0,
         {{contact(0, 1, 100, 80, kFinger), "pos 0 6554,32768; touch 0=1; "},
          {{{EV_ABS, ABS_MT_PRESSURE, 200}}, "pos 0 6554,32768; "}, // the shape alone changed
          {{{EV_ABS, ABS_MT_TRACKING_ID, -1}}, "touch 0=0; "}},
         ZnToolFinger},
        {"pen",
         true,
         0,
         {{contact(0, 1, 100, 10, kPen), "pos 0 6554,32768; touch 0=1; "},
          {{{EV_ABS, ABS_MT_TRACKING_ID, -1}}, "touch 0=0; "}},
         ZnToolPen},
        {"palm from the start, then a finger in its slot",
         true,
         0,
         {{contact(0, 1, 100, 300, kPalm), ""},
          {{{EV_ABS, ABS_MT_POSITION_X, 200}}, ""},
          {{{EV_ABS, ABS_MT_TRACKING_ID, -1}}, ""},
          {contact(0, 2, 300, 80, kFinger), "pos 0 19661,32768; touch 0=1; "},
          {{{EV_ABS, ABS_MT_TRACKING_ID, -1}}, "touch 0=0; "}},
         ZnToolFinger},
        {"a finger that becomes a palm ends and stays out until it lifts",
         true,
         0,
         {{contact(0, 1, 100, 80, kFinger), "pos 0 6554,32768; touch 0=1; "},
          {{{EV_ABS, ABS_MT_TOOL_TYPE, kPalm}}, "touch 0=0; "},
          {{{EV_ABS, ABS_MT_TOOL_TYPE, kFinger}, {EV_ABS, ABS_MT_POSITION_X, 200}}, ""},
          {{{EV_ABS, ABS_MT_TRACKING_ID, -1}}, ""}},
         ZnToolFinger},
        {"a contact over the palm size beside a finger",
         true,
         20,
         {{contact(0, 1, 100, 300, kFinger), ""},                               // 30 mm
          {contact(1, 2, 300, 150, kFinger), "pos 1 19661,32768; touch 1=1; "}, // 15 mm
          {{{EV_ABS, ABS_MT_TOUCH_MAJOR, 250}}, "touch 1=0; "},
          {{{EV_ABS, ABS_MT_TOUCH_MAJOR, 100}}, ""}},
         ZnToolFinger},
        {"a screen without these axes",
         false,
         20,
         {{contact(0, 1, 100, 300, kPalm), "pos 0 6554,32768; touch 0=1; "},
          {{{EV_ABS, ABS_MT_TRACKING_ID, -1}}, "touch 0=0; "}},
         -1},
    };
    for (const PalmCase& c : cases) {
        SCOPED_TRACE(c.name);
        ContactFrame f(3, kShapeRange, kShapeRange, true, 4);
        // The axes go in before the palm size, because setPalmSize answers by them: it returns
        // false when a size is asked of a screen that cannot measure contacts, and true for 0 on
        // any screen.
        if (c.axes)
            f.setShapeAxes(shapeAxes());
        EXPECT_EQ(f.setPalmSize(c.palmMm), c.axes || c.palmMm == 0);
        // -2 means no position record seen yet, apart from -1 for a record without a shape. Once
        // set, the value stays, so later records do not replace the first one's tool.
        int tool = -2;
        for (const auto& [events, expected] : c.frames) {
            const std::vector<ZnDataEvent> out = runFrame(f, events);
            EXPECT_EQ(describe(out), expected);
            znproto::Shape shape;
            for (const ZnDataEvent& e : out)
                if (tool == -2 && e.type == ZnEventPosition)
                    tool = znproto::shape(e, &shape) ? shape.tool : -1;
        }
        EXPECT_EQ(tool, c.tool);
        // Contacts left out do not count as down. In the palm size case both are still on the
        // glass at the end, and the number is 0 all the same.
        EXPECT_EQ(f.down(), 0);
    }
}

// A touch at the centre of the screen with its raw shape, and the ellipse expected from it. Width
// is the longer axis and height the shorter, each as a fraction of the display; angle is the
// direction of the longer one.
struct ShapeCase
{
    const char* name;
    AxisRange y; // the x axis is kShapeRange
    double m[6]; // calibration
    int32_t major, minor, orientation;
    double angle, width, height; // expected
};

TEST(ContactFrame, ShapeIsAnEllipseOnTheDisplayTurnedWithTheCalibration)
{
    const double pi = std::acos(-1.0);
    // The angle starts from x and grows towards y, which points down, so it is pi/2 plus the
    // orientation, taken modulo pi: -45 gives pi/4, and 90 gives pi, reported as 0. Lengths are
    // divided by the screen's size in their direction: on the 50 mm high screen the 10 mm minor
    // axis is 10 / 50 = 0.2, equal to the major's 20 / 100. When the minor is the larger, the two
    // swap and the angle turns by a quarter.
    const ShapeCase cases[] = {
        // 20 mm by 10 mm on a 100 mm square screen.
        {"upright", kShapeRange, {1, 0, 0, 0, 1, 0}, 200, 100, 0, pi / 2, 0.2, 0.1},
        {"turned a quarter clockwise: along x", kShapeRange, {1, 0, 0, 0, 1, 0}, 200, 100, 90, 0, 0.2, 0.1},
        {"an eighth anticlockwise: top left to bottom right",
         kShapeRange,
         {1, 0, 0, 0, 1, 0},
         200,
         100,
         -45,
         pi / 4,
         0.2,
         0.1},
        {"an eighth clockwise", kShapeRange, {1, 0, 0, 0, 1, 0}, 200, 100, 45, 3 * pi / 4, 0.2, 0.1},
        // A 100 by 50 mm screen (y at 20 units/mm): lengths along the minor axis count against 50 mm.
        {"y resolution differs", {0, 1000, 20}, {1, 0, 0, 0, 1, 0}, 200, 100, 90, 0, 0.2, 0.2},
        {"calibration swaps x and y", kShapeRange, {0, 1, 0, 1, 0, 0}, 200, 100, 90, pi / 2, 0.2, 0.1},
        {"calibration stretches x twice", kShapeRange, {2, 0, -0.5, 0, 1, 0}, 200, 100, 90, 0, 0.4, 0.1},
        {"minor larger than major", kShapeRange, {1, 0, 0, 0, 1, 0}, 100, 200, 90, pi / 2, 0.2, 0.1},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ContactFrame f(3, kShapeRange, c.y, true, 1);
        f.setShapeAxes(shapeAxes());
        Calibration cal;
        std::copy(c.m, c.m + 6, cal.m);
        // The matrix acts on the ellipse as well as on the position: swapping x and y turns an
        // ellipse lying along x upright, and doubling x makes its 0.2 into 0.4.
        f.setCalibration(cal);
        // No slot is selected, so the values go to slot 0, the one current in a new frame.
        const std::vector<ZnDataEvent> out = runFrame(f, {{EV_ABS, ABS_MT_TRACKING_ID, 1},
                                                          {EV_ABS, ABS_MT_POSITION_X, 500},
                                                          {EV_ABS, ABS_MT_POSITION_Y, 500},
                                                          {EV_ABS, ABS_MT_TOUCH_MAJOR, c.major},
                                                          {EV_ABS, ABS_MT_TOUCH_MINOR, c.minor},
                                                          {EV_ABS, ABS_MT_ORIENTATION, c.orientation},
                                                          {EV_ABS, ABS_MT_PRESSURE, 51}});
        // One position and one touch-down. This is fatal on failure because out[0] is read next,
        // and the shape travels in the position record.
        ASSERT_EQ(out.size(), 2u);
        znproto::Shape s;
        ASSERT_TRUE(znproto::shape(out[0], &s));
        EXPECT_TRUE(znproto::validShape(s));
        // The whole mask is compared, so a field that should not be reported fails the test just
        // as a missing one does.
        EXPECT_EQ(s.fields, ZnShapeSize | ZnShapeAngle | ZnShapePressure);
        EXPECT_NEAR(s.angle, c.angle, 1e-5);
        EXPECT_NEAR(s.width, c.width, 1e-5);
        EXPECT_NEAR(s.height, c.height, 1e-5);
        // 51 of the pressure range 0..255 is 0.2.
        EXPECT_NEAR(s.pressure, 0.2, 1e-5);
    }
    // Without an orientation axis the angle is not reported; an upright ellipse is assumed.
    ContactFrame f(3, kShapeRange, kShapeRange, true, 1);
    f.setShapeAxes(shapeAxes(false));
    const auto out = runFrame(f, {{EV_ABS, ABS_MT_TRACKING_ID, 1},
                                  {EV_ABS, ABS_MT_TOUCH_MAJOR, 200},
                                  {EV_ABS, ABS_MT_TOUCH_MINOR, 100}});
    znproto::Shape s;
    ASSERT_TRUE(znproto::shape(out.at(0), &s));
    // The pressure bit is set though this frame sent no pressure: the axes the screen declares
    // decide which fields are reported, not the events that arrived.
    EXPECT_EQ(s.fields, ZnShapeSize | ZnShapePressure);
    // The angle field still holds the assumed pi/2, so a reader has to look at the mask to tell it
    // from a measured one.
    EXPECT_NEAR(s.angle, pi / 2, 1e-5);
    EXPECT_NEAR(s.width, 0.2, 1e-5);
    EXPECT_NEAR(s.height, 0.1, 1e-5);
}

} // namespace
