// The document of the settings file: parsing one version of "znkorvo.ini" and editing its text. No I/O.
#ifndef ZNKORVO_INIDOCUMENT_H
#define ZNKORVO_INIDOCUMENT_H

#include <cstdint>
#include <string>
#include <vector>

namespace znkorvo {

struct IniValue
{
    bool number = false;
    uint32_t num = 0;
    // The text; for a number read from a file, the number as written there ("-1", "0x10"), so that what
    // refuses it can quote it.
    std::string text;

    static IniValue ofNumber(uint32_t n)
    {
        IniValue v;
        v.number = true;
        v.num = n;
        return v;
    }
    static IniValue ofText(std::string t)
    {
        IniValue v;
        v.text = std::move(t);
        return v;
    }
};

// The parsed content of one version of the file.
class IniData
{
public:
    static IniData parse(const std::string& content);

    // The first value of key in the device's sections, or nullptr.
    const IniValue* find(unsigned device, const char* key) const;
    // Handles of the display sections, ascending.
    std::vector<unsigned char> displays() const;
    bool hasSection(unsigned device) const { return device < 256 && present_[device]; }

private:
    struct Entry
    {
        std::string key;
        IniValue value;
    };
    std::vector<Entry> sections_[256];
    bool present_[256] = {};
};

// True for a key that can be stored: not empty, no "=", no control characters, no surrounding blanks, and not
// starting with "[", ";" or "#".
bool validKey(const char* key);

// The line "key = value" as written to the file.
std::string formatEntry(const std::string& key, const IniValue& value);

// content with key set in the device's section (the first matching line is replaced; a new key goes after the
// section's last entry; a missing section is appended). Other lines, comments included, are kept as they are.
std::string iniSetValue(const std::string& content, unsigned device, const std::string& key,
                        const IniValue& value);

// The section header for a device handle: "[driver]" or "[display N]".
std::string sectionHeader(unsigned device);

} // namespace znkorvo

#endif
