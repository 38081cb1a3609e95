// The settings store as the program sees it through the API library: file format, round trips, limits,
// damaged files, changes made by other processes, and concurrent use.
#include "driver.h"
#include "driver_test_support.h"
#include "inistore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

// A file that is missing or cannot be opened gives an empty string, the same as an empty file, so
// a caller that must tell the two apart needs a check of its own.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Edits made without the store (a text editor) are noticed by the periodic check, not at once.
void waitForRecheck()
{
    // Three periods instead of one leave room for a check that has just run and for a slow
    // machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * znkorvo::SettingsStore::kRecheckMs));
}

void writeFile(const std::string& path, const std::string& content)
{
    // The stream is closed on return, so the content is on disk before the caller's next read.
    // Truncating keeps the file itself and its mode, unlike the renames used further down.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A private driver home in ZNKORVO_HOME for each test.
class SettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/znkorvo-settings-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        // The folder does not exist yet; asking for the default path creates it. The trailing
        // slash is part of the form the library returns, which the exact comparison below relies
        // on.
        home = root + "/home/";
        // This has to come before the path is asked for, or the test would work on the user's own
        // settings.
        setenv("ZNKORVO_HOME", home.c_str(), 1);
        char buf[1024];
        ASSERT_NE(DLL_ZnApiDefaultSettingsPath(buf, sizeof buf), 0);
        ASSERT_EQ(home, buf);
        ASSERT_NE(DLL_ZnApiInit(buf), 0);
        ini = home + "znkorvo.ini";
    }
    void TearDown() override
    {
        // The library lets go of the folder before the folder is deleted.
        DLL_ZnApiTerminate();
        unsetenv("ZNKORVO_HOME");
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    static std::string getSZ(unsigned char dev, const char* key, int* ok = nullptr)
    {
        char buf[512];
        // The fill makes sure that the end of the text comes from the call and not from a zero
        // byte that happened to be in the buffer. For a key that is not found the call itself
        // stores an empty string.
        std::memset(buf, 'Z', sizeof buf);
        int r = DLL_ZnApiGetSettingSZ(dev, key, buf, sizeof buf);
        if (ok)
            *ok = r;
        return buf;
    }

    std::string root, home, ini;
};

TEST_F(SettingsTest, HomeIsCreatedPrivate)
{
    struct stat st
    {
    };
    ASSERT_EQ(stat(home.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits, leaving only the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(DefaultHome, FollowsEnvironment)
{
    // Everything below a private folder, so that parallel runs never meet.
    const char* tmpdir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the template would start at the root folder.
    std::string tmpl = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/znkorvo-home-XXXXXX";
    // The name is completed inside the string, so from here on tmpl holds the real folder.
    ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
    const std::string root = tmpl + "/";
    struct Case
    {
        // In the three inputs nullptr means the variable is unset, "" means it is set but empty,
        // and other values are names below root.
        const char* znkorvoHome;
        const char* xdg;
        const char* userHome;
        std::string expected;
    };
    // The first two rows show ZNKORVO_HOME winning and its trailing slashes shrinking to one. The
    // third falls back to XDG_CONFIG_HOME, which gets its own znkorvo/ subfolder. In the last row
    // empty variables count as unset, so the path is built from HOME.
    const Case cases[] = {
        {"zh-a", "x", "h", "zh-a/"},
        {"zh-b///", nullptr, "h", "zh-b/"},
        {nullptr, "zh-xdg", "h", "zh-xdg/znkorvo/"},
        {"", "", "zh-user", "zh-user/.config/znkorvo/"},
    };
    for (const Case& c : cases) {
        // An empty value is passed on as empty. Putting root in front of it would turn it into a
        // valid folder and defeat the last row.
        auto put = [&root](const char* name, const char* value) {
            if (value)
                setenv(name, *value ? (root + value).c_str() : "", 1);
            else
                unsetenv(name);
        };
        const char* oldHome = std::getenv("HOME");
        // A copy is needed because the pointer from getenv may no longer be valid once setenv has
        // changed the variable.
        std::string saved = oldHome ? oldHome : "";
        put("ZNKORVO_HOME", c.znkorvoHome);
        put("XDG_CONFIG_HOME", c.xdg);
        put("HOME", c.userHome);
        char buf[512];
        int ok = DLL_ZnApiDefaultSettingsPath(buf, sizeof buf);
        // The environment is put back before the checks, so that nothing after this point runs
        // with the HOME of a test case.
        setenv("HOME", saved.c_str(), 1);
        unsetenv("ZNKORVO_HOME");
        unsetenv("XDG_CONFIG_HOME");
        const std::string expected = root + c.expected;
        EXPECT_NE(ok, 0) << expected;
        EXPECT_EQ(expected, buf);
        struct stat st
        {
        };
        // Nothing in the test makes this folder, so the call did, including missing parents: in
        // the last row zh-user, .config and znkorvo are all new.
        EXPECT_EQ(stat(expected.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << expected;
    }
    // The buffer starts with text so that the empty string expected below can only come from the
    // failing call.
    char small[4] = "abc";
    setenv("ZNKORVO_HOME", (root + "zh-too-long-for-the-buffer").c_str(), 1);
    EXPECT_EQ(DLL_ZnApiDefaultSettingsPath(small, sizeof small), 0);
    EXPECT_STREQ(small, "");
    unsetenv("ZNKORVO_HOME");
    ASSERT_EQ(std::system(("rm -rf '" + tmpl + "'").c_str()), 0);
}

// Each value runs as a test of its own with a fresh home from SettingsTest, so no value can be
// affected by what an earlier one left in the file.
class TextRoundTrip : public SettingsTest, public ::testing::WithParamInterface<std::string>
{
};

TEST_P(TextRoundTrip, ByteForByteThroughTheFile)
{
    const std::string value = GetParam();
    // The same text goes to the driver's own section (device 0) and to a display's section, under
    // different keys.
    ASSERT_NE(DLL_ZnApiSetSettingSZ(0, "tuio host", value.c_str()), 0);
    ASSERT_NE(DLL_ZnApiSetSettingSZ(3, "device name", value.c_str()), 0);
    int ok = 0;
    EXPECT_EQ(getSZ(0, "tuio host", &ok), value);
    EXPECT_NE(ok, 0);
    EXPECT_EQ(getSZ(3, "device name"), value);
    // Another reader of the file (a fresh parse) sees the same bytes, and the file stays line-based.
    znkorvo::IniData data = znkorvo::IniData::parse(readFile(ini));
    ASSERT_NE(data.find(0, "tuio host"), nullptr);
    EXPECT_EQ(data.find(0, "tuio host")->text, value);
    // The text must stay marked as text even for the value 3333, which without its quotes would
    // parse as a number.
    EXPECT_FALSE(data.find(0, "tuio host")->number);
}

// Each value could trip a line-based format: padding that trimming would eat, quotes and
// backslashes that need escapes, line breaks and control characters, text that looks like a
// number, a comment or a section header, and bytes that are not valid UTF-8.
INSTANTIATE_TEST_SUITE_P(Values, TextRoundTrip,
                         ::testing::Values(std::string("127.0.0.1"), std::string(""),
                                           std::string("  padded  "),
                                           std::string("a \"quoted\" \\ back\\slash"),
                                           std::string("line1\nline2\r\ttab\x01\x7f"),
                                           std::string("Bildschirm \xC3\xBC\xE2\x82\xAC \xF0\x9F\x98\x80"),
                                           std::string("3333"), std::string("; not a comment # either"),
                                           std::string("[display 2]"), std::string("\xff\xfe raw bytes")));

TEST_F(SettingsTest, NumbersAndKinds)
{
    // The values sit at the edges: zero, the 16-bit maximum, the first value with the sign bit
    // set, and the 32-bit maximum, which a signed conversion would turn into -1.
    const uint32_t values[] = {0u, 1u, 3333u, 65535u, 0x80000000u, 0xFFFFFFFFu};
    for (uint32_t v : values) {
        ASSERT_NE(DLL_ZnApiSetSettingDWORD(0, "tuio port", v), 0);
        // 12345 is not among the values, so a call that reports success without storing a result
        // is noticed.
        uint32_t got = 12345;
        EXPECT_NE(DLL_ZnApiGetSettingDWORD(0, "tuio port", &got), 0);
        EXPECT_EQ(got, v);
        EXPECT_EQ(getSZ(0, "tuio port"), std::to_string(v)); // a number reads as its decimal text
    }
    // A text never reads as a number, even when it looks like one.
    ASSERT_NE(DLL_ZnApiSetSettingSZ(0, "tuio port", "4444"), 0);
    uint32_t got = 7;
    EXPECT_EQ(DLL_ZnApiGetSettingDWORD(0, "tuio port", &got), 0);
    // A refused read leaves the caller's variable alone, so a default placed there beforehand
    // survives.
    EXPECT_EQ(got, 7u);
    // Absent keys and other devices' keys are not found; keys match without regard to case.
    EXPECT_EQ(DLL_ZnApiGetSettingDWORD(1, "tuio port", &got), 0);
    int ok = 1;
    EXPECT_EQ(getSZ(0, "nothing here", &ok), "");
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(getSZ(0, "TUIO Port"), "4444");
}

// A value written by hand reads as text just as it was written, so that whoever refuses it can quote it.
TEST_F(SettingsTest, HandWrittenValuesReadAsWritten)
{
    struct Case
    {
        const char* written;
        // The wider type holds every 32-bit result next to the -1 marker. A written -1 is a number
        // and wraps to 4294967295, while 4294967297 is refused instead of being cut down to 1.
        int64_t number; // -1: not a number
    };
    const Case cases[] = {{"-1", 0xFFFFFFFFll}, {"0x10", 16},     {"3333", 3333},
                          {"4294967297", -1},   {"banana", -1}, {"0XfF", 255}};
    std::string content = "[driver]\n";
    // The values are written without quotes, for example "key 1 = 0x10", because quotes would make
    // them text and no number could be read.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        content += "key " + std::to_string(i) + " = " + cases[i].written + "\n";
    writeFile(ini, content);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const std::string key = "key " + std::to_string(i);
        EXPECT_EQ(getSZ(0, key.c_str()), cases[i].written);
        uint32_t got = 0;
        // Both sides are reduced to a yes or no, since the call promises only a nonzero result on
        // success.
        EXPECT_EQ(DLL_ZnApiGetSettingDWORD(0, key.c_str(), &got) != 0, cases[i].number >= 0) << cases[i].written;
        if (cases[i].number >= 0) {
            EXPECT_EQ(got, uint32_t(cases[i].number)) << cases[i].written;
        }
    }
}

TEST_F(SettingsTest, BufferLimitsAndUtf8Cut)
{
    // "ab" + euro sign (3 bytes) + "c": a cut never splits the euro sign.
    ASSERT_NE(DLL_ZnApiSetSettingSZ(0, "k",
                                    "ab\xE2\x82\xAC"
                                    "c"),
              0);
    struct Case
    {
        int size;
        std::string expected;
    };
    // The size includes the terminating zero. Sizes 4 and 5 leave room for only one or two of the
    // euro sign's three bytes, so the text stops at "ab"; size 6 is the first that fits 2 + 3 + 1
    // bytes.
    const Case cases[] = {{1, ""},
                          {2, "a"},
                          {3, "ab"},
                          {4, "ab"},
                          {5, "ab"},
                          {6, "ab\xE2\x82\xAC"},
                          {7, "ab\xE2\x82\xAC"
                              "c"},
                          {64, "ab\xE2\x82\xAC"
                               "c"}};
    for (const Case& c : cases) {
        char buf[80];
        std::memset(buf, 'Z', sizeof buf);
        // A shortened value still counts as found, so the return value does not tell the caller
        // that the text was cut.
        EXPECT_NE(DLL_ZnApiGetSettingSZ(0, "k", buf, c.size), 0) << c.size;
        EXPECT_EQ(std::string(buf), c.expected) << c.size;
        // Every byte from the stated size on must still hold the fill, including when the whole
        // text fits.
        for (int i = c.size; i < int(sizeof buf); ++i)
            ASSERT_EQ(buf[i], 'Z') << "wrote past bufferSize " << c.size;
    }
    char one = 'Z';
    // With size 0 there is no room even for the terminator, so the call fails and must not touch
    // the byte.
    EXPECT_EQ(DLL_ZnApiGetSettingSZ(0, "k", &one, 0), 0);
    EXPECT_EQ(one, 'Z');
    EXPECT_EQ(DLL_ZnApiGetSettingSZ(0, "k", nullptr, 10), 0);
    // A 600-byte value comes back cut to the program's 512-byte buffer.
    std::string longValue(600, 'x');
    ASSERT_NE(DLL_ZnApiSetSettingSZ(0, "long", longValue.c_str()), 0);
    // 511 characters and the terminator fill the 512 bytes of the buffer in getSZ.
    EXPECT_EQ(getSZ(0, "long"), std::string(511, 'x'));
}

TEST_F(SettingsTest, RejectsKeysThatCannotBeStored)
{
    // Each of these would come back as something else from a "key = value" line: an equals sign
    // ends the key early, a bracket opens a section, a semicolon or hash starts a comment, outer
    // spaces are trimmed, and a line break splits the entry.
    const char* bad[] = {"", "a=b", "[x", ";x", "#x", " lead", "trail ", "new\nline"};
    for (const char* key : bad) {
        EXPECT_EQ(DLL_ZnApiSetSettingSZ(0, key, "v"), 0) << key;
        EXPECT_EQ(DLL_ZnApiSetSettingDWORD(0, key, 1), 0) << key;
    }
    EXPECT_EQ(DLL_ZnApiSetSettingSZ(0, nullptr, "v"), 0);
    EXPECT_EQ(DLL_ZnApiSetSettingSZ(0, "k", nullptr), 0);
    // This holds whether the file was never created or is empty; either way no refused call left a
    // line behind.
    EXPECT_EQ(readFile(ini), "");
}

struct CorruptCase
{
    // The name also becomes part of the test's name, so it may hold only letters, digits and
    // underscores and must be unique in the list.
    const char* name;
    std::string content;
    const char* host; // expected "tuio host" of device 0, nullptr = not found
    int64_t port;     // expected "tuio port", -1 = not found
};

class CorruptFile : public SettingsTest, public ::testing::WithParamInterface<CorruptCase>
{
};

TEST_P(CorruptFile, ReadsWhatParsesAndNeverCrashes)
{
    // The damaged content is in place before the first read, so each case tests parsing and not
    // the detection of a change.
    const CorruptCase& c = GetParam();
    writeFile(ini, c.content);
    int ok = 0;
    std::string host = getSZ(0, "tuio host", &ok);
    if (c.host) {
        EXPECT_NE(ok, 0);
        EXPECT_EQ(host, c.host);
    } else {
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(host, "");
    }
    uint32_t port = 0;
    // The two keys are judged separately, since one damaged line must not take the other value
    // with it.
    EXPECT_EQ(DLL_ZnApiGetSettingDWORD(0, "tuio port", &port) != 0, c.port >= 0);
    if (c.port >= 0) {
        EXPECT_EQ(port, uint32_t(c.port));
    }
    // No case has a usable display section. "[display 999]" in MixedGood is well formed but still
    // does not count as a device.
    EXPECT_EQ(DLL_ZnApiGetRelativeDevice(0), 0);
    // Writing repairs nothing it does not own and keeps working.
    EXPECT_NE(DLL_ZnApiSetSettingSZ(0, "tuio host", "10.0.0.1"), 0);
    // A write through the library is visible to the next read without waiting for the periodic
    // check.
    EXPECT_EQ(getSZ(0, "tuio host"), "10.0.0.1");
}

// A bad line costs only itself: after the open quote the port 5 is still read. Keys before the
// first section belong to no device. An unquoted value keeps "; x" as text but loses the carriage
// return, while a note after a closing quote is ignored. 4294967296 is one past the 32-bit range;
// -90 is accepted and wraps to 4294967206. The binary case passes its length because its first
// byte is zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, CorruptFile,
    ::testing::Values(CorruptCase{"Empty", "", nullptr, -1},
                      CorruptCase{"Binary", std::string("\x00\xff\x01[\x80=\n=\n\x00", 11), nullptr, -1},
                      CorruptCase{"NoSection", "tuio host = \"a\"\ntuio port = 1\n", nullptr, -1},
                      CorruptCase{"UnterminatedQuote", "[driver]\ntuio host = \"abc\ntuio port = 5\n",
                                  nullptr, 5},
                      CorruptCase{"BadEscape", "[driver]\ntuio host = \"a\\qb\"\n", nullptr, -1},
                      CorruptCase{"NulEscape", "[driver]\ntuio host = \"a\\x00b\"\n", nullptr, -1},
                      CorruptCase{"GarbageAfterQuote", "[driver]\ntuio host = \"a\" b\n", nullptr, -1},
                      CorruptCase{"MixedGood",
                                  "junk\n[driver\n[driver]\nno equals\ntuio host = h ; x\r\n"
                                  "tuio port = 0x10\n[display 999]\n",
                                  "h ; x", 16},
                      CorruptCase{"NumberOutOfRange", "[driver]\ntuio port = 4294967296\n", nullptr, -1},
                      CorruptCase{"Negative", "[DRIVER]\ntuio port = -90\ntuio host = \"x\" ; note\n", "x",
                                  int64_t(uint32_t(-90))}),
    [](const ::testing::TestParamInfo<CorruptCase>& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, MissingFileReadsAsNoValue)
{
    int ok = 1;
    EXPECT_EQ(getSZ(0, "tuio host", &ok), "");
    EXPECT_EQ(ok, 0);
    writeFile(ini, "[driver]\ntuio host = \"a\"\n");
    EXPECT_EQ(getSZ(0, "tuio host"), "a");
    ASSERT_EQ(unlink(ini.c_str()), 0);
    // The file was removed behind the store's back, so the old value may be served until the next
    // check.
    waitForRecheck();
    EXPECT_EQ(getSZ(0, "tuio host", &ok), "");
    EXPECT_EQ(ok, 0);
}

TEST_F(SettingsTest, HandEditsAndCommentsSurviveWrites)
{
    // The sample has comments before and inside a section, a blank line between sections and a
    // display section that is already there, so a writer that rebuilt the file from parsed values
    // would lose something visible.
    const std::string original = "; my notes\n[driver]\n# keep me\ntuio host = \"old\"\n\n[display 2]\n"
                                 "device name = \"Left\"\n";
    writeFile(ini, original);
    struct stat before
    {
    };
    // The mode is taken from the file and not assumed, because it depends on the umask of the test
    // run.
    ASSERT_EQ(stat(ini.c_str(), &before), 0);
    // The four writes cover the ways a line can land: replaced in place, added at the end of a
    // section but before its blank line, added to the last section, and put in a new section after
    // a blank line.
    ASSERT_NE(DLL_ZnApiSetSettingSZ(0, "tuio host", "new"), 0);
    ASSERT_NE(DLL_ZnApiSetSettingDWORD(0, "tuio port", 3334), 0);
    ASSERT_NE(DLL_ZnApiSetSettingDWORD(2, "rotation", 90), 0);
    ASSERT_NE(DLL_ZnApiSetSettingDWORD(5, "rotation", 180), 0);
    EXPECT_EQ(readFile(ini),
              "; my notes\n[driver]\n# keep me\ntuio host = \"new\"\ntuio port = 3334\n\n"
              "[display 2]\ndevice name = \"Left\"\nrotation = 90\n\n[display 5]\nrotation = 180\n");
    struct stat st
    {
    };
    ASSERT_EQ(stat(ini.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, before.st_mode & 0777); // the user's mode stays
    // Display sections are the display devices, in ascending handle order.
    EXPECT_EQ(DLL_ZnApiGetRelativeDevice(0), 2);
    EXPECT_EQ(DLL_ZnApiGetRelativeDevice(1), 5);
    // An index past the last display or below zero gives 0, which ends a loop over the devices.
    EXPECT_EQ(DLL_ZnApiGetRelativeDevice(2), 0);
    EXPECT_EQ(DLL_ZnApiGetRelativeDevice(-1), 0);
    int degrees = -1;
    // The value written as the setting "rotation" of device 5 is what this call reports. Device 4
    // has no section, so the same call fails for it below.
    EXPECT_NE(DLL_ZnApiGetRotate(5, &degrees), 0);
    EXPECT_EQ(degrees, 180);
    EXPECT_EQ(DLL_ZnApiGetRotate(4, &degrees), 0);
}

TEST_F(SettingsTest, SeesChangesOfOtherWriters)
{
    ASSERT_NE(DLL_ZnApiSetSettingSZ(0, "tuio host", "aaaa"), 0);
    EXPECT_EQ(getSZ(0, "tuio host"), "aaaa");
    // Another process replacing the file, then rewriting it in place with the same size.
    std::string other = home + "other";
    writeFile(other, "[driver]\ntuio host = \"bbbb\"\n");
    // The rename puts a different file under the same name, so a store that watched only the file
    // it had opened would miss it.
    ASSERT_EQ(rename(other.c_str(), ini.c_str()), 0);
    waitForRecheck();
    EXPECT_EQ(getSZ(0, "tuio host"), "bbbb");
    {
        // Opening for both reading and writing without truncation changes the bytes in place. The
        // file and its size stay the same, and only the time stamps can give the change away. The
        // block closes the stream before the file is looked at again.
        std::fstream f(ini, std::ios::in | std::ios::out | std::ios::binary);
        // Offset 22 is the first letter of the value: 9 bytes for "[driver]" and its line break,
        // then 13 for the key, the equals sign, the spaces and the opening quote.
        f.seekp(22);
        f << "cccc";
    }
    struct stat st
    {
    };
    ASSERT_EQ(stat(ini.c_str(), &st), 0);
    // The access time is kept and the modification time moves on by one second.
    struct timespec later[2] = {st.st_atim, {st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, ini.c_str(), later, 0), 0); // a coarse clock may not have moved
    waitForRecheck();
    EXPECT_EQ(getSZ(0, "tuio host"), "cccc");
    // A writer that announces its change through the shared counter is seen by the very next read.
    writeFile(other, "[driver]\ntuio host = \"dddd\"\n");
    ASSERT_EQ(rename(other.c_str(), ini.c_str()), 0);
    // The announcement comes after the rename; made earlier, it could lead a reader to load the
    // old content and regard it as current.
    znkorvo::announceChange(home);
    EXPECT_EQ(getSZ(0, "tuio host"), "dddd");
}

TEST_F(SettingsTest, WrittenByOneProcessReadByAnother)
{
    // The child goes on with the library state set up by the fixture and does not initialise it
    // again.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int ok = DLL_ZnApiSetSettingSZ(0, "tuio host", "from child \xC3\xA9") &&
                 DLL_ZnApiSetSettingDWORD(1, "tuio port", 4000);
        // Leaving with _exit keeps the child from returning into the test framework, where its own
        // TearDown would delete the folder the parent still needs.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent reads at once, without waitForRecheck, so the child's write has to be noticed by
    // the first read.
    EXPECT_EQ(getSZ(0, "tuio host"), "from child \xC3\xA9");
    uint32_t port = 0;
    EXPECT_NE(DLL_ZnApiGetSettingDWORD(1, "tuio port", &port), 0);
    EXPECT_EQ(port, 4000u);
}

TEST_F(SettingsTest, ConcurrentWritersInSeveralProcessesLoseNothing)
{
    // Ninety separate keys go into one section. If two processes read the same old file and each
    // wrote back its own copy, the later write would drop the other's key.
    constexpr int kWriters = 3, kKeys = 30;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int k = 0; k < kKeys; ++k) {
                // The writer's number is part of the key, as in "w2 k17", so no two processes
                // write the same line and every key must be there at the end.
                std::string key = "w" + std::to_string(w) + " k" + std::to_string(k);
                if (!DLL_ZnApiSetSettingDWORD(0, key.c_str(), uint32_t(k)))
                    _exit(1);
            }
            _exit(0);
        }
        children.push_back(child);
    }
    // Waiting starts only after all writers have been forked, so that they can overlap.
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int w = 0; w < kWriters; ++w)
        for (int k = 0; k < kKeys; ++k) {
            std::string key = "w" + std::to_string(w) + " k" + std::to_string(k);
            // 999 lies outside the written range of 0 to 29 and so cannot pass for a stored value.
            uint32_t v = 999;
            EXPECT_NE(DLL_ZnApiGetSettingDWORD(0, key.c_str(), &v), 0) << key;
            EXPECT_EQ(v, uint32_t(k));
        }
}

TEST_F(SettingsTest, ReadersOnSeveralThreadsWhileOneWrites)
{
    // The key exists before the first reader starts, so any failed read counts as an error and not
    // as a value that is not there yet.
    ASSERT_NE(DLL_ZnApiSetSettingSZ(0, "tuio host", "value-0"), 0);
    std::atomic<bool> stop{false};
    // The readers only count failures; the check is made on the main thread after they have
    // finished.
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!stop.load()) {
                char buf[64];
                // Every value written starts with "value-", so a missing value or a half-written
                // one shows as a wrong start whichever write the reader meets.
                if (!DLL_ZnApiGetSettingSZ(0, "tuio host", buf, sizeof buf) ||
                    std::strncmp(buf, "value-", 6) != 0)
                    bad.fetch_add(1);
                uint32_t n = 0;
                // The result is ignored because "count" does not exist until the writer's first
                // round. The call is here to overlap with the writes.
                DLL_ZnApiGetSettingDWORD(0, "count", &n);
                DLL_ZnApiGetRelativeDevice(0);
            }
        });
    for (int i = 1; i <= 100; ++i) {
        std::string v = "value-" + std::to_string(i);
        ASSERT_NE(DLL_ZnApiSetSettingSZ(0, "tuio host", v.c_str()), 0);
        ASSERT_NE(DLL_ZnApiSetSettingDWORD(0, "count", uint32_t(i)), 0);
    }
    // The readers stop and are joined before the count is read, so the total is final.
    stop = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(getSZ(0, "tuio host"), "value-100");
}

TEST_F(SettingsTest, InitRejectsMissingFolderAndKeepsTheCurrentOne)
{
    ASSERT_NE(DLL_ZnApiSetSettingSZ(0, "tuio host", "kept"), 0);
    EXPECT_EQ(DLL_ZnApiInit("C:\\Program Files\\Korvo"), 0);
    EXPECT_EQ(DLL_ZnApiInit(nullptr), 0);
    // A failed init must leave the earlier folder in use, which shows in the value still being
    // found.
    EXPECT_EQ(getSZ(0, "tuio host"), "kept");
}

} // namespace

// Files beside the settings file: only the store's own stale temporaries are ever removed, at a helper start
// and at a write; a rewrite keeps the file's mode.
TEST(StoreTemporaries, OnlyTheStoresOwnAreRemovedAndTheModeStays)
{
    korvo_test::DriverFixture driver;
    ASSERT_TRUE(driver.ok());
    const std::string ini = driver.iniPath();
    writeFile(ini, "[driver]\ntuio port = 3333\n");
    // The mode is set explicitly so that the comparison at the end does not depend on the umask.
    ASSERT_EQ(chmod(ini.c_str(), 0644), 0);
    struct Neighbour
    {
        const char* name;
        bool survives;
    };
    // The first three are names a user or an editor might choose, one of them with a six-character
    // ending like that of a temporary. Only the last has the store's full prefix, so matching on
    // "znkorvo.ini." alone would delete the user's files.
    const Neighbour neighbours[] = {{"znkorvo.ini.backup", true},
                                    {"znkorvo.ini.123456", true},
                                    {"znkorvo.ini.bak", true},
                                    {".znkorvo.ini.store-temp.a1B2c3", false}};
    // Older than any writer at work.
    const auto placeStale = [&](const Neighbour& n) {
        const std::string path = driver.home() + n.name;
        writeFile(path, "left behind\n");
        // Both time stamps are set ten minutes back, since a fresh temporary could belong to a
        // writer still at work.
        const timeval old[2] = {{time(nullptr) - 600, 0}, {time(nullptr) - 600, 0}};
        ASSERT_EQ(utimes(path.c_str(), old), 0);
    };
    const auto expectOnlyOwnGone = [&](const char* after) {
        for (const Neighbour& n : neighbours) {
            // The two yes-or-no values are compared, so the check fails both for a user's file
            // that has gone and for a stale temporary that was left.
            EXPECT_EQ(access((driver.home() + n.name).c_str(), F_OK) == 0, n.survives)
                << n.name << " after " << after;
        }
    };

    for (const Neighbour& n : neighbours)
        placeStale(n);
    ASSERT_TRUE(driver.startHelper());
    expectOnlyOwnGone("a helper start");
    // With the helper stopped, the second removal can only be the work of this process.
    ASSERT_TRUE(driver.stopHelper());

    // Only the temporary has to be placed again; the other three must still be there from the
    // first round.
    placeStale(neighbours[3]);
    ASSERT_NE(DLL_ZnApiInit(driver.home().c_str()), 0);
    ASSERT_NE(DLL_ZnApiSetSettingDWORD(0, "tuio port", 3334), 0);
    DLL_ZnApiTerminate();
    expectOnlyOwnGone("a write");
    EXPECT_EQ(readFile(ini), "[driver]\ntuio port = 3334\n");
    struct stat st
    {
    };
    ASSERT_EQ(stat(ini.c_str(), &st), 0);
    // The rewrite must bring over the 0644 of the file it replaces.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}
