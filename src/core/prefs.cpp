// Typed access to the driver's settings store.
//
// The default is looked up only when the store has nothing usable, and keys are matched without building a
// QString. Both tables are read-only once other threads run; only const access is used on them, so a
// look-up of an absent key never inserts it.
#include "prefs.h"

#include <QDebug>
#include <QLatin1String>
#include <QStringList>

#include <cstring>
#include <utility>

namespace {

// Text reads go through a buffer of this size; at most one byte less comes back.
constexpr int textBufferSize = 512;

QMap<QString, QVariant> makeDefaults()
{
    QMap<QString, QVariant> defaults;
    defaults.insert(QStringLiteral("tuio host"), QVariant(QStringLiteral("127.0.0.1")));
    defaults.insert(QStringLiteral("tuio port"), QVariant(3333));
    defaults.insert(QStringLiteral("tuio mouse emulation"), QVariant(true));
    defaults.insert(QStringLiteral("tuio apps without mouse emulation"), QVariant(QStringList()));
    defaults.insert(QStringLiteral("tuio hide cursor"), QVariant(false));
    defaults.insert(QStringLiteral("tuio send packets at korvo rate"), QVariant(false));
    defaults.insert(QStringLiteral("tuio displays have own host"), QVariant(false));
    // Millimetres; the helper leaves out larger contacts as palms. 0: no limit.
    defaults.insert(QStringLiteral("palm size"), QVariant(0));
    return defaults;
}

bool isAscii(const char* text)
{
    for (; *text; ++text) {
        if (static_cast<unsigned char>(*text) >= 0x80)
            return false;
    }
    return true;
}

// The entry for key, or null. The tables hold a handful of keys, so an ASCII key is matched by a scan
// that needs no allocation; other keys are decoded as UTF-8.
const QVariant* findEntry(const QMap<QString, QVariant>& table, const char* key)
{
    if (table.isEmpty())
        return nullptr;
    if (isAscii(key)) {
        const QLatin1String latin(key);
        for (auto it = table.constBegin(); it != table.constEnd(); ++it) {
            if (it.key() == latin)
                return &it.value();
        }
        return nullptr;
    }
    const auto it = table.constFind(QString::fromUtf8(key));
    return it == table.constEnd() ? nullptr : &it.value();
}

QVariant defaultFor(const char* key)
{
    const QVariant* entry = findEntry(prefDefaults, key);
    return entry ? *entry : QVariant();
}

// Number of leading bytes of text[0, length) that end on a whole UTF-8 sequence, so that a value cut by the
// buffer does not end in half a character.
int wholeUtf8Length(const char* text, int length)
{
    int start = length;
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80 && length - start < 3)
        --start;
    if (start == 0)
        return length;
    const unsigned char lead = static_cast<unsigned char>(text[start - 1]);
    int needed = 1;
    if ((lead & 0xE0) == 0xC0)
        needed = 2;
    else if ((lead & 0xF0) == 0xE0)
        needed = 3;
    else if ((lead & 0xF8) == 0xF0)
        needed = 4;
    const int have = length - start + 1;
    return (lead >= 0xC0 && have < needed) ? start - 1 : length;
}

// Reads a text setting into buffer. Returns its length in bytes, or 0 when the read failed or the text is
// empty. The buffer is always NUL-terminated within its size, whatever the driver wrote.
int readText(const ZnDriverApi& api, unsigned char device, const char* key, char (&buffer)[textBufferSize])
{
    buffer[0] = '\0';
    if (!api.getSettingSZ(device, key, buffer, textBufferSize))
        return 0;
    buffer[textBufferSize - 1] = '\0';
    const int length = static_cast<int>(std::strlen(buffer));
    return length == textBufferSize - 1 ? wholeUtf8Length(buffer, length) : length;
}

// The usual spellings of a boolean; false when text is none of them.
bool parseBool(const char* text, bool* value)
{
    static const char* const spellings[][2] = {{"true", "false"}, {"1", "0"}, {"yes", "no"}, {"on", "off"}};
    const QByteArray trimmed = QByteArray(text).trimmed();
    for (const auto& pair : spellings) {
        for (int i = 0; i < 2; ++i) {
            if (qstricmp(trimmed.constData(), pair[i]) == 0) {
                *value = i == 0;
                return true;
            }
        }
    }
    return false;
}

void refuse(QString* refused, const char* key, const char* written, const char* expected, const QVariant& used)
{
    if (refused)
        *refused = QStringLiteral("Setting \"%1\" is %2, not %3; using %4")
                       .arg(QString::fromUtf8(key), QString::fromUtf8(written), QLatin1String(expected),
                            used.toString());
}

bool writeText(const ZnDriverApi& api, unsigned char device, const char* key, const QString& text)
{
    return api.setSettingSZ(device, key, text.toUtf8().constData()) != 0;
}

} // namespace

const QMap<QString, QVariant> prefDefaults = makeDefaults();
QMap<QString, QVariant> prefOverrides;

QVariant prefGetSetting(const char* key, ZnPrefType type, unsigned char device)
{
    return prefGetSetting(ZnDriverApi::library(), key, type, device);
}

QVariant prefGetSetting(const ZnDriverApi& api, const char* key, ZnPrefType type, unsigned char device,
                        QString* refused)
{
    if (const QVariant* override = findEntry(prefOverrides, key))
        return *override;

    switch (type) {
    case ZnPrefString: {
        char buffer[textBufferSize];
        const int length = readText(api, device, key, buffer);
        if (length > 0)
            return QVariant(QString::fromUtf8(buffer, length));
        return QVariant(defaultFor(key).toString());
    }
    case ZnPrefBool: {
        char buffer[textBufferSize];
        const QVariant fallback(defaultFor(key).toBool());
        if (readText(api, device, key, buffer) == 0)
            return fallback;
        bool value = false;
        if (parseBool(buffer, &value))
            return QVariant(value);
        refuse(refused, key, buffer, "true or false (1 or 0, yes or no, on or off)", fallback);
        return fallback;
    }
    case ZnPrefDWORD: {
        uint32_t number = 0;
        const bool stored = api.getSettingDWORD(device, key, &number) != 0;
        if (stored && number != 0)
            return QVariant(static_cast<int>(number));
        const QVariant fallback(defaultFor(key).toInt());
        char buffer[textBufferSize];
        // Text where a number belongs: written by hand, or too large for the store's 32 bits.
        if (!stored && readText(api, device, key, buffer) > 0)
            refuse(refused, key, buffer, "a number", fallback);
        return fallback;
    }
    case ZnPrefStringList: {
        char buffer[textBufferSize];
        const int length = readText(api, device, key, buffer);
        if (length > 0)
            return QVariant(QString::fromUtf8(buffer, length).split(QLatin1Char('/'), Qt::SkipEmptyParts));
        return QVariant(defaultFor(key).toStringList());
    }
    }
    qDebug() << "Warning: getting unknown pref type" << static_cast<int>(type) << "for key" << key;
    return QVariant();
}

bool prefSetSetting(const char* key, QVariant value, ZnPrefType type, unsigned char device)
{
    return prefSetSetting(ZnDriverApi::library(), key, std::move(value), type, device);
}

bool prefSetSetting(const ZnDriverApi& api, const char* key, QVariant value, ZnPrefType type,
                    unsigned char device)
{
    switch (type) {
    case ZnPrefString:
        return writeText(api, device, key, value.toString());
    case ZnPrefBool:
        return api.setSettingSZ(device, key, value.toBool() ? "true" : "false") != 0;
    case ZnPrefDWORD:
        return api.setSettingDWORD(device, key, static_cast<uint32_t>(value.toInt())) != 0;
    case ZnPrefStringList:
        return writeText(api, device, key, value.toStringList().join(QLatin1Char('/')));
    }
    qDebug() << "Warning: setting unknown pref type" << static_cast<int>(type) << "for key" << key;
    return false;
}

bool prefIsOverridden(const char* key)
{
    return findEntry(prefOverrides, key) != nullptr;
}

void prefSetOverride(const char* key, QVariant value)
{
    prefOverrides.insert(QString::fromUtf8(key), value);
}
