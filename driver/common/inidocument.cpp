/*
 * Turns the text of the settings file into values that can be looked up per device handle, and
 * rewrites one value at a time in that text. Reading and editing share the line splitter, the
 * section reader and the value parser, so an edit replaces the same line that a lookup would have
 * answered from. Damaged entries are skipped when reading and left in place when editing. Text
 * values are written quoted, and the escapes that quote makes are the ones parseValue undoes.
 */
#include "inidocument.h"

#include <cstdio>
#include <cstring>

namespace znkorvo {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b]))
        ++b;
    // A trailing carriage return goes too, so a file with CRLF line ends parses like one with
    // plain newlines.
    while (e > b && (isBlank(s[e - 1]) || s[e - 1] == '\r'))
        --e;
    return s.substr(b, e - b);
}

char lower(char c)
{
    // ASCII letters only: the result does not depend on the locale, and UTF-8 bytes pass
    // unchanged.
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool sameKey(const std::string& a, const char* b)
{
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return i == a.size() && b[i] == '\0';
}

std::vector<std::string> splitLines(const std::string& content)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        lines.push_back(content.substr(start, end - start));
        // Past the last newline start equals the size, so "a\nb\n" gives two lines, not three.
        // iniSetValue ends each line with a newline and relies on this to keep repeated edits from
        // growing the file.
        start = end + 1;
    }
    return lines;
}

// The device handle named by a section line, -1 for a section of another name, -2 when not a section line.
int sectionDevice(const std::string& rawLine)
{
    std::string line = trim(rawLine);
    // The bracket must close the line: "[driver] ; note" is no section line, and the section above
    // it goes on.
    if (line.size() < 2 || line.front() != '[' || line.back() != ']')
        return -2;
    std::string name = trim(line.substr(1, line.size() - 2));
    for (char& c : name)
        c = lower(c);
    if (name == "driver")
        return 0;
    if (name.compare(0, 7, "display") != 0)
        return -1;
    std::string num = trim(name.substr(7));
    // Three digits at most keep n far from overflow. "[Display 007]" and "[display7]" both give 7,
    // while "[display 0]" and "[display 256]" give -1.
    if (num.empty() || num.size() > 3)
        return -1;
    int n = 0;
    for (char c : num) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
    }
    return n >= 1 && n <= 255 ? n : -1;
}

// Reads decimal, negative decimal or 0x hexadecimal into 32 bits. A negative number is stored as
// two's complement, so "-1" becomes 0xFFFFFFFF. The minus sign goes with base 10 only: "-0x10" is
// refused at the "x".
bool parseNumber(const std::string& s, uint32_t* out)
{
    if (s.empty())
        return false;
    size_t i = 0;
    bool negative = false;
    unsigned base = 10;
    if (s[0] == '-') {
        negative = true;
        i = 1;
    } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (i >= s.size())
        return false;
    uint64_t n = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = unsigned(c - '0');
        else if (base == 16 && lower(c) >= 'a' && lower(c) <= 'f')
            d = unsigned(lower(c) - 'a' + 10);
        else
            return false;
        n = n * base + d;
        // Checked after each digit, so n stays below 2^32 and the next n * base + d cannot
        // overflow 64 bits.
        if (n > 0xFFFFFFFFull)
            return false;
    }
    if (negative) {
        if (n > 0x80000000ull)
            return false;
        *out = uint32_t(0 - uint32_t(n));
    } else {
        *out = uint32_t(n);
    }
    return true;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Parses the text after "=". False for a damaged value, which is then ignored.
bool parseValue(const std::string& raw, IniValue* value)
{
    std::string s = trim(raw);
    // An unquoted value is never damaged: what is not a number is kept as text, whatever follows
    // it included, so "5 ; x" is the text "5 ; x".
    if (s.empty() || s[0] != '"') {
        if (parseNumber(s, &value->num)) {
            value->number = true;
            value->text = s;
        } else {
            value->number = false;
            value->text = s;
        }
        return true;
    }
    std::string text;
    size_t i = 1;
    for (;; ++i) {
        if (i >= s.size())
            return false; // no closing quote
        char c = s[i];
        if (c == '"')
            break;
        if (c != '\\') {
            text.push_back(c);
            continue;
        }
        if (++i >= s.size())
            return false;
        switch (s[i]) {
        case '\\':
            text.push_back('\\');
            break;
        case '"':
            text.push_back('"');
            break;
        case 'n':
            text.push_back('\n');
            break;
        case 'r':
            text.push_back('\r');
            break;
        case 't':
            text.push_back('\t');
            break;
        case 'x': {
            int hi = i + 1 < s.size() ? hexDigit(s[i + 1]) : -1;
            int lo = i + 2 < s.size() ? hexDigit(s[i + 2]) : -1;
            // A zero byte is refused because it would end the text early for readers that take it
            // as a C string.
            if (hi < 0 || lo < 0 || (hi == 0 && lo == 0))
                return false;
            text.push_back(char(hi * 16 + lo));
            // Moves to the second hex digit; the loop's own step then passes it.
            i += 2;
            break;
        }
        default:
            return false;
        }
    }
    // After the closing quote only blanks or a comment may follow; other text marks the value as
    // damaged.
    std::string rest = trim(s.substr(i + 1));
    if (!rest.empty() && rest[0] != ';' && rest[0] != '#')
        return false;
    value->number = false;
    value->text = std::move(text);
    return true;
}

std::string quote(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            // The unsigned copy matters: where char is signed, bytes from 0x80 up would be
            // negative and look like control characters.
            if (u < 0x20 || u == 0x7f) {
                char buf[5];
                std::snprintf(buf, sizeof buf, "\\x%02x", u);
                out += buf;
            } else {
                out.push_back(c); // UTF-8 and any other byte stay as they are
            }
        }
    }
    out += '"';
    return out;
}

// Splits "key = value"; false for lines that are not entries.
bool splitEntry(const std::string& line, std::string* key, std::string* rest)
{
    std::string t = trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#' || t[0] == '[')
        return false;
    // The first "=" splits the line, so a value may contain more of them but a key cannot;
    // validKey refuses such keys.
    size_t eq = t.find('=');
    if (eq == std::string::npos)
        return false;
    *key = trim(t.substr(0, eq));
    *rest = t.substr(eq + 1);
    return !key->empty();
}

} // namespace

IniData IniData::parse(const std::string& content)
{
    IniData data;
    int device = -1; // entries before the first section belong to no device
    for (const std::string& line : splitLines(content)) {
        int sec = sectionDevice(line);
        if (sec != -2) {
            // A section of another name sets -1, so its entries are skipped until the next known
            // header.
            device = sec;
            if (device >= 0)
                data.present_[device] = true;
            continue;
        }
        if (device < 0)
            continue;
        std::string key, rest;
        if (!splitEntry(line, &key, &rest))
            continue;
        IniValue value;
        // Dropping a damaged entry here lets a later, intact line with the same key supply the
        // value.
        if (!parseValue(rest, &value))
            continue;
        data.sections_[device].push_back(Entry{std::move(key), std::move(value)});
    }
    return data;
}

const IniValue* IniData::find(unsigned device, const char* key) const
{
    if (device >= 256)
        return nullptr;
    // Repeated sections of one device were merged in file order, so the earliest intact entry
    // wins. The pointer refers into this object and ends with it.
    for (const Entry& e : sections_[device])
        if (sameKey(e.key, key))
            return &e.value;
    return nullptr;
}

std::vector<unsigned char> IniData::displays() const
{
    std::vector<unsigned char> out;
    for (unsigned d = 1; d < 256; ++d)
        if (present_[d])
            out.push_back(static_cast<unsigned char>(d));
    return out;
}

// Accepts just the keys that splitEntry would read back unchanged: a leading bracket or comment
// sign would hide the line, outer blanks would be trimmed, and a control character such as a
// newline could break it apart.
bool validKey(const char* key)
{
    if (!key || !*key || *key == '[' || *key == ';' || *key == '#')
        return false;
    size_t len = std::strlen(key);
    if (len > 1024 || isBlank(key[0]) || isBlank(key[len - 1]))
        return false;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(key[i]);
        if (c < 0x20 || c == 0x7f || c == '=')
            return false;
    }
    return true;
}

std::string formatEntry(const std::string& key, const IniValue& value)
{
    // Numbers are written in decimal, so a value read as "-1" is written back as 4294967295. Text
    // is quoted even when it looks like a number, so the text "5" stays text when read again.
    return key + " = " + (value.number ? std::to_string(value.num) : quote(value.text));
}

std::string sectionHeader(unsigned device)
{
    return device == 0 ? "[driver]" : "[display " + std::to_string(device) + "]";
}

std::string iniSetValue(const std::string& content, unsigned device, const std::string& key,
                        const IniValue& value)
{
    std::vector<std::string> lines = splitLines(content);
    const std::string entry = formatEntry(key, value);
    int current = -1;
    // Two negative values are states: -1 means the section was not found, -2 that a line was
    // replaced and nothing is left to add.
    long lastInSection = -1; // the last entry line (or the header) of the first matching section
    bool seenSection = false, inFirst = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        int sec = sectionDevice(lines[i]);
        if (sec != -2) {
            current = sec;
            inFirst = current == int(device) && !seenSection;
            if (inFirst) {
                seenSection = true;
                lastInSection = long(i);
            }
            continue;
        }
        if (current != int(device))
            continue;
        std::string k, rest;
        if (!splitEntry(lines[i], &k, &rest))
            continue;
        IniValue ignored;
        // The search covers later sections of the same device too, as find does. A damaged line
        // with this key is passed over, since a lookup ignores it as well.
        if (sameKey(k, key.c_str()) && parseValue(rest, &ignored)) {
            lines[i] = entry;
            lastInSection = -2;
            break;
        }
        if (inFirst)
            lastInSection = long(i);
    }
    if (lastInSection >= 0) {
        // With the header at index 0, entries at 1 and 3 and a comment at 2, the new entry lands
        // at index 4. Blank lines or comments after the last entry stay below it.
        lines.insert(lines.begin() + lastInSection + 1, entry);
    } else if (lastInSection == -1) {
        // Trailing blank lines are cut so that exactly one separates the new section from the text
        // above; an empty document starts with the header itself.
        while (!lines.empty() && trim(lines.back()).empty())
            lines.pop_back();
        if (!lines.empty())
            lines.push_back("");
        lines.push_back(sectionHeader(device));
        lines.push_back(entry);
    }
    std::string out;
    for (const std::string& l : lines) {
        out += l;
        out += '\n';
    }
    return out;
}

} // namespace znkorvo
