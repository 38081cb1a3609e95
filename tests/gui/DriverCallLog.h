// The test binary defines the driver's setting writes and apply itself: each call is recorded, then passed on
// to the real stand-in library (dlsym RTLD_NEXT), so a test sees exactly which writes happened, in which
// order.
#ifndef KORVO_TESTS_DRIVERCALLLOG_H
#define KORVO_TESTS_DRIVERCALLLOG_H

#include <QStringList>

// Lines like "SZ 0 tuio host = 127.0.0.1", "DWORD 3 tuio port = 3333", "apply -> 1" (with its result).
QStringList& driverCalls();

#endif
