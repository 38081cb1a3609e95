/*
 * Formats a message into a fixed buffer, cutting longer ones, and writes it to stderr.
 */
#include "log.h"

#include <cstdarg>
#include <cstdio>

namespace znkorvo {

void logLine(const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "znkorvowu: %s\n", buf);
}

} // namespace znkorvo
