/*
 * Picks the driver's home folder from the environment, with the password database as a fallback
 * for a missing HOME, and creates it on demand. The folder defaultHome returns has passed through
 * withSlash, so callers can append a file name directly. ensureHome reports failure through errno
 * and sets it itself when the path is not a directory.
 */
#include "home.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace znkorvo {

std::string withSlash(std::string folder)
{
    // Stripping stops at one character, so the root stays "/" instead of becoming empty.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    if (!folder.empty() && folder.back() != '/')
        folder.push_back('/');
    return folder;
}

std::string defaultHome()
{
    const char* home = std::getenv("ZNKORVO_HOME");
    if (home && *home)
        return withSlash(home);
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative value is ignored and the search goes on to HOME.
    if (config && *config == '/')
        return withSlash(std::string(config) + "/znkorvo");
    const char* user = std::getenv("HOME");
    std::string userHome = user && *user ? user : "";
    if (userHome.empty()) {
        if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
            userHome = pw->pw_dir;
    }
    if (userHome.empty())
        return {};
    return withSlash(userHome + "/.config/znkorvo");
}

bool ensureHome(const std::string& folder)
{
    if (folder.empty())
        return false;
    struct stat st
    {
    };
    if (stat(folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            errno = ENOTDIR;
        return S_ISDIR(st.st_mode);
    }
    // Create missing parents with the usual mode; only the home itself is private.
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        std::string parent = path.substr(0, pos);
        if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    // EEXIST above may also mean a plain file, or a folder another process just made, so the type
    // is checked again.
    if (stat(path.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode))
        errno = ENOTDIR;
    return S_ISDIR(st.st_mode);
}

} // namespace znkorvo
