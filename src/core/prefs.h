// Typed settings kept in the driver's settings store, with built-in defaults and command-line overrides.
#ifndef KORVO_PREFS_H
#define KORVO_PREFS_H

#include "ZnDriverApi.h"

#include <QMap>
#include <QString>
#include <QVariant>

// Passed as a plain integer; any other value is an unknown type.
enum ZnPrefType
{
    ZnPrefString = 1,
    ZnPrefBool = 2,
    ZnPrefDWORD = 3,
    ZnPrefStringList = 4
};

// The seven defaults, filled before main and never changed.
extern const QMap<QString, QVariant> prefDefaults;
// Command-line values; filled during start-up before any other thread exists, read-only afterwards.
extern QMap<QString, QVariant> prefOverrides;

// The override, else the stored value, else the default. Never caches the store. Safe on any thread. The
// forms without an api use ZnDriverApi::library(). A boolean reads true from "true", "1", "yes" or "on" and
// false from "false", "0", "no" or "off", in any case. A stored value that is none of its type's forms (a
// boolean "maybe", a number written as text) gives the default, and *refused (when given) a line for the log
// that names the key and the value as written; else *refused is left alone.
QVariant prefGetSetting(const ZnDriverApi& api, const char* key, ZnPrefType type, unsigned char device,
                        QString* refused = nullptr);
QVariant prefGetSetting(const char* key, ZnPrefType type, unsigned char device);
// Writes value, converted to type, to the store. Does not touch the overrides. False when the store refused
// the write (a read-only driver home, a full disk) or the type is unknown.
bool prefSetSetting(const ZnDriverApi& api, const char* key, QVariant value, ZnPrefType type,
                    unsigned char device);
bool prefSetSetting(const char* key, QVariant value, ZnPrefType type, unsigned char device);
bool prefIsOverridden(const char* key);
void prefSetOverride(const char* key, QVariant value);

#endif
