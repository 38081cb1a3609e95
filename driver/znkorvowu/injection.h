// The check of the records a client injects (OpInject), apart from the helper's state, so that it can be fed
// anything: any local program of the user can connect to the helper's socket.
#ifndef ZNKORVO_INJECTION_H
#define ZNKORVO_INJECTION_H

#include "driver.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace znkorvo {

// Why the payload of an injection is refused, or empty when all its records go to the subscribers. displays:
// the display handles of the settings file; isDown(device, contact): whether that contact is down now (its
// lift is taken even while its display is missing from the file); noDisplay(device): the refusal for a record
// of a device that is not a display.
std::string injectionProblem(const std::string& payload, const std::vector<unsigned char>& displays,
                             const std::function<bool(unsigned char, unsigned char)>& isDown,
                             const std::function<std::string(int)>& noDisplay);

} // namespace znkorvo

#endif
