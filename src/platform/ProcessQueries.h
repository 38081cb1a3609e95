// Questions about the machine's processes, asked by the main widget's watchdog timers.
#ifndef KORVO_PLATFORM_PROCESSQUERIES_H
#define KORVO_PLATFORM_PROCESSQUERIES_H

#include <string>

// The process id of the driver helper of this program's own session, or -1 when there is none. On Linux,
// the helper at the other end of the driver library's event connection (-1 once that connection has
// ended); on Windows, where one driver serves the machine, the first running znkorvowu.
int korvoHelperProcessId();

// The file name (no folders) of the executable that owns the frontmost window, in UTF-8; empty when there
// is none or it cannot be found. (Standard types, so that the Windows code builds without Qt.)
std::string frontProcessFileName();

#endif
