// Start-up and shutdown of the program: everything main does, in a library so that tests can drive it.
#ifndef KORVO_APPLICATION_H
#define KORVO_APPLICATION_H

// Runs the program and returns its exit code: 0, or the number of the termination signal (SIGINT 2,
// SIGTERM 15) that ended it; 1 when the display connection broke (after the same shutdown). Unless
// QT_QPA_PLATFORM says otherwise it runs on Wayland, else on X, else (no display answers) headless on the
// offscreen platform.
int korvoMain(int argc, char** argv);

#endif
