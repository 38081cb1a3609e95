// Questions about the machine's processes, asked by the main widget's watchdog timers.
#ifndef KORVO_PLATFORM_PROCESSQUERIES_H
#define KORVO_PLATFORM_PROCESSQUERIES_H

#include <QString>

// The process id of the first running driver helper (znkorvowu, name compared without regard to case),
// or -1 when none runs or the process list cannot be read.
int korvoHelperProcessId();

// The file name (no folders) of the executable that owns the frontmost window; empty when there is none
// or it cannot be found.
QString frontProcessFileName();

#endif
