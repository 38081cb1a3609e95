// Touch scripts: one step per line, "TIME ACTION ARGUMENTS", TIME in milliseconds from the start of the
// script (never decreasing). Coordinates are driver units, 0 to 65535.
//
//   # a comment (also after a step)
//   0    down 1 0 1000 2000     down DEV CONTACT X Y: a position, then touch state 1
//   16   move 1 0 1100 2000     move DEV CONTACT X Y: a position
//   32   up 1 0                 up DEV CONTACT: touch state 0
//   40   quit-request           the driver asks every client to quit
//
// down and move take the contact's shape after the coordinates, any of: tool=finger|pen, angle=RADIANS (0
// to pi, the major axis from the x axis, clockwise), width=W height=H (together: the major axis as a
// fraction of the display's width, the minor one of its height), pressure=P (0 to 1). E.g.
//   0    down 1 0 1000 2000 tool=pen pressure=0.4
#ifndef ZNKORVO_SCRIPT_H
#define ZNKORVO_SCRIPT_H

#include "driver.h"

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace znkorvo {

struct ScriptStep
{
    uint32_t timeMs = 0;
    std::vector<ZnDataEvent> events; // one or two driver events
};

// Parses a whole script. On failure, error names the line and the fault, and steps is unspecified.
bool parseScript(std::istream& in, std::vector<ScriptStep>* steps, std::string* error);

// The driver events of one action ("down", "move", "up", "quit-request") with its numeric arguments; false
// with a message for wrong arguments.
bool actionEvents(const std::string& action, const std::vector<std::string>& args,
                  std::vector<ZnDataEvent>* out, std::string* error);

ZnDataEvent makeEvent(uint32_t type, unsigned device, unsigned contact, int32_t x, int32_t y,
                      uint8_t touchState);

} // namespace znkorvo

#endif
