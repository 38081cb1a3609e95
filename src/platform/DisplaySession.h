// Which display the desktop session offers, decided before the toolkit starts.
#ifndef KORVO_PLATFORM_DISPLAYSESSION_H
#define KORVO_PLATFORM_DISPLAYSESSION_H

#include <string>

// The Qt platforms to try, in order, for QT_QPA_PLATFORM: those of the session's displays that accept a
// connection now (a Wayland compositor first, then an X server), then "offscreen", so that a missing display
// or platform plugin never ends the program. Just "offscreen" when no display answers. Empty when the user
// chose the platform (QT_QPA_PLATFORM is set) or the system has only one.
std::string sessionDisplayPlatforms();

#endif
