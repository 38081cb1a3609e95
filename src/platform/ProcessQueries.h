// Questions about the machine's processes, asked by the main widget's watchdog timers.
#ifndef KORVO_PLATFORM_PROCESSQUERIES_H
#define KORVO_PLATFORM_PROCESSQUERIES_H

#include <string>

// The process id of the first running driver helper (znkorvowu, name compared without regard to case),
// or -1 when none runs or the process list cannot be read.
int korvoHelperProcessId();

// The file name (no folders) of the executable that owns the frontmost window, in UTF-8; empty when there
// is none or it cannot be found. (Standard types, so that the Windows code builds without Qt.)
std::string frontProcessFileName();

#endif
