// The helper's log: one line on stderr per event, prefixed with its name.
#ifndef ZNKORVOWU_LOG_H
#define ZNKORVOWU_LOG_H

namespace znkorvo {

void logLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace znkorvo

#endif
