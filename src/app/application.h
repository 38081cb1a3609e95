// Start-up and shutdown of the program: everything main does, in a library so that tests can drive it.
#ifndef KORVO_APPLICATION_H
#define KORVO_APPLICATION_H

// Runs the program and returns its exit code: 0, or the number of the termination signal (SIGINT 2,
// SIGTERM 15) that ended it. Without any display (no DISPLAY, no WAYLAND_DISPLAY, no QT_QPA_PLATFORM) it
// runs headless on the offscreen platform.
int korvoMain(int argc, char** argv);

#endif
