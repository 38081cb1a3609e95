// The driver home: the folder that holds "znkorvo.ini" and the helper's socket.
#ifndef ZNKORVO_HOME_H
#define ZNKORVO_HOME_H

#include <string>

namespace znkorvo {

// The default driver home with a trailing "/": $ZNKORVO_HOME when set and not empty, otherwise
// $XDG_CONFIG_HOME/znkorvo, otherwise ~/.config/znkorvo. Empty when no home can be named.
std::string defaultHome();

// Creates the folder (and missing parents) with mode 0700 when it is missing. True when it exists afterwards;
// otherwise errno tells why.
bool ensureHome(const std::string& folder);

// folder with exactly one trailing "/" (an empty folder stays empty).
std::string withSlash(std::string folder);

constexpr const char* kIniFile = "znkorvo.ini";
constexpr const char* kSocketName = "znkorvowu.sock";
constexpr const char* kHelperLockName = "znkorvowu.lock";
constexpr const char* kIniLockFile = "znkorvo.ini.lock";

} // namespace znkorvo

#endif
