// The program's shutdown when the display connection breaks (a logout, a compositor crash).
#ifndef KORVO_DISPLAYLOSS_H
#define KORVO_DISPLAYLOSS_H

#include <functional>

// Qt ends the process by itself when its display connection breaks, right after logging a warning, on
// whichever of its threads saw the break first; nothing would restore the driver's mouse emulation then.
// Once watched, such a warning holds the process until the GUI thread has run the shutdown to its end,
// then ends it with code 1. The shutdown runs on the GUI thread only, once, whoever starts it.
namespace displayloss {

// Before QApplication exists, on the thread that will be the GUI thread: a break while the platform
// connects is watched too.
void watch();
// What the shutdown does; set on the GUI thread as soon as there is something to undo. Until then a break
// ends the process at once.
void setShutdown(std::function<void()> shutdown);
// Runs the shutdown on the GUI thread unless it ran already. The normal end of the program calls it too.
void runShutdown();

} // namespace displayloss

#endif
