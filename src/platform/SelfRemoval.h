// Removing the program's own executable file.
#ifndef KORVO_PLATFORM_SELFREMOVAL_H
#define KORVO_PLATFORM_SELFREMOVAL_H

// Starts a detached, hidden process that waits about four seconds and then deletes the program's own
// executable file, and nothing else. True when that process was started; false when the program's path
// could not be found or the process could not be started (nothing is deleted then).
bool deleteOwnExecutable();

#endif
