// The settings file "znkorvo.ini" as a person may leave it: the document parsed, a write into it, and the
// program's typed reads of what it holds.
#include "FuzzCheck.h"
#include "inidocument.h"
#include "prefs.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string>

namespace {

const char* const keys[] = {"tuio host", "tuio port", "tuio mouse emulation", "tuio apps without mouse emulation",
                            "calibration matrix", "TUIO Port", "k"};
const ZnPrefType types[] = {ZnPrefString, ZnPrefBool, ZnPrefDWORD, ZnPrefStringList};

// The document the stand-in driver reads, as the driver library's store reads its cached file.
const znkorvo::IniData* current = nullptr;

int ZNAPI_CALL getNumber(unsigned char device, const char* key, std::uint32_t* value)
{
    const znkorvo::IniValue* v = current->find(device, key);
    if (!v || !v->number)
        return 0;
    *value = v->num;
    return 1;
}

int ZNAPI_CALL getText(unsigned char device, const char* key, char* buffer, int size)
{
    buffer[0] = '\0';
    const znkorvo::IniValue* v = current->find(device, key);
    if (!v)
        return 0;
    std::string text = v->number && v->text.empty() ? std::to_string(v->num) : v->text;
    std::size_t cut = std::min(text.size(), std::size_t(size - 1));
    if (cut < text.size())
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
    std::memcpy(buffer, text.data(), cut);
    buffer[cut] = '\0';
    return 1;
}

bool sameValue(const znkorvo::IniValue* a, const znkorvo::IniValue* b)
{
    if (!a || !b)
        return a == b;
    return a->number == b->number && (a->number ? a->num == b->num : a->text == b->text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const unsigned device = input.ConsumeIntegralInRange<unsigned>(0, 3);
    const char* const key = input.PickValueInArray(keys);
    znkorvo::IniValue value;
    if (input.ConsumeBool()) {
        value = znkorvo::IniValue::ofNumber(input.ConsumeIntegral<std::uint32_t>());
    } else {
        // Texts reach the store as C strings: no NUL.
        std::string text = input.ConsumeRandomLengthString(64);
        text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
        value = znkorvo::IniValue::ofText(text);
    }
    const std::string content = input.ConsumeRemainingBytesAsString();

    const znkorvo::IniData before = znkorvo::IniData::parse(content);
    for (const unsigned char display : before.displays())
        FUZZ_CHECK(display >= 1 && before.hasSection(display));

    // The program's typed reads of every key on every device, through the driver API.
    current = &before;
    ZnDriverApi api{};
    api.getSettingDWORD = getNumber;
    api.getSettingSZ = getText;
    for (unsigned d = 0; d < 4; ++d) {
        for (const char* k : keys) {
            for (const ZnPrefType type : types) {
                QString refused;
                const QVariant read = prefGetSetting(api, k, type, static_cast<unsigned char>(d), &refused);
                FUZZ_CHECK(read.isValid());
                FUZZ_CHECK(refused.isEmpty() || refused.contains(QLatin1String(k)));
            }
        }
    }

    // A write changes that one value and keeps every other.
    const std::string written = znkorvo::iniSetValue(content, device, key, value);
    const znkorvo::IniData after = znkorvo::IniData::parse(written);
    FUZZ_CHECK(sameValue(after.find(device, key), &value));
    for (unsigned d = 0; d < 4; ++d) {
        for (const char* k : keys) {
            if (d == device && strcasecmp(k, key) == 0)
                continue; // keys match without regard to case
            FUZZ_CHECK(sameValue(after.find(d, k), before.find(d, k)));
        }
    }
    FUZZ_CHECK(after.displays().size() >= before.displays().size());
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // prefs logs through Qt; nothing else of Qt is needed.
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    return 0;
}

// The stand-in driver of this program is the fuzzed document (prefs' forms without an api use it).
const ZnDriverApi& ZnDriverApi::library()
{
    static const ZnDriverApi api = [] {
        ZnDriverApi made{};
        made.getSettingDWORD = getNumber;
        made.getSettingSZ = getText;
        return made;
    }();
    return api;
}
