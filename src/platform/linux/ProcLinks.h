// Reading the links of /proc (a process's executable), shared by the Linux platform code.
#ifndef KORVO_PLATFORM_LINUX_PROCLINKS_H
#define KORVO_PLATFORM_LINUX_PROCLINKS_H

#include <QByteArray>

#include <vector>

#include <unistd.h>

namespace platform {

// What the kernel appends to /proc/PID/exe when the executable file was removed or replaced.
inline constexpr char deletedExecutableSuffix[] = " (deleted)";

// The target of a symbolic link, however long; empty when it cannot be read.
inline QByteArray readLink(const char* path)
{
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink(path, buffer.data(), buffer.size());
        if (n < 0)
            return {};
        if (static_cast<std::size_t>(n) < buffer.size())
            return QByteArray(buffer.data(), static_cast<int>(n));
        if (buffer.size() >= 65536)
            return {};
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace platform

#endif
