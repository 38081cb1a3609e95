// Replaces the program's host look-up (resolveHost) in this test process; nullptr restores the system's.
// Set it before other threads resolve.
#ifndef KORVO_TESTS_HOSTRESOLVEROVERRIDE_H
#define KORVO_TESTS_HOSTRESOLVEROVERRIDE_H

#include "HostAddress.h"

using HostResolver = HostLookup (*)(const char* host);
void setHostResolver(HostResolver resolver);

#endif
