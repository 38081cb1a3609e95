// Whether Qt will find the desktop it is about to connect to. Qt cannot fail gracefully there (it aborts
// the program), so the tool asks first and says plainly what is missing.
#ifndef ZNKORVO_DESKTOPCHECK_H
#define ZNKORVO_DESKTOPCHECK_H

#include <string>

namespace znkorvo {

// True when the platform Qt will use (QT_QPA_PLATFORM, else X11) has a server to talk to; otherwise false
// with the reason in *why. Platforms other than X11 and Wayland (offscreen, eglfs, ...) are taken as they
// are.
bool desktopReachable(std::string* why);

} // namespace znkorvo

#endif
