/*
 * Turns the text of a touch script into driver event records. parseScript cuts each line into
 * words, checks the time and passes the action with its arguments to actionEvents, which checks
 * their ranges and builds the records with makeEvent. Shape options go through parseShape into a
 * znproto::Shape, which setShape then stores in the reserved bytes of the position record. The
 * first fault ends the parse, and its message travels up through the error strings until
 * parseScript puts the line number in front. No state is kept between calls.
 */
#include "script.h"

#include "protocol.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <sstream>

namespace znkorvo {

namespace {

// Takes an optional minus sign and decimal digits only, and leaves *out alone on failure. The
// limit of 12 characters comes before the loop: at most 999999999999 is accumulated, which a
// 64-bit long holds, so the range check sees the true value.
bool parseInt(const std::string& s, long lo, long hi, long* out)
{
    if (s.empty() || s.size() > 12)
        return false;
    size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size())
        return false;
    long v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (s[i] - '0');
    }
    if (s[0] == '-')
        v = -v;
    if (v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// The shape options of a position: tool=finger|pen angle=RAD width=W height=H pressure=P (each at most once;
// width and height together).
bool parseShape(const std::vector<std::string>& options, znproto::Shape* shape, std::string* error)
{
    bool width = false, height = false;
    // One bit for each key already met: after "tool=pen angle=1" it is 1 | 2 = 3, and a second
    // angle finds its bit set.
    uint8_t seen = 0;
    for (const std::string& option : options) {
        const size_t eq = option.find('=');
        // Without '=' find gives npos, so key becomes the whole option and value stays empty; the
        // test of eq below then rejects it, even for a bare "tool".
        const std::string key = option.substr(0, eq),
                          value = eq == std::string::npos ? "" : option.substr(eq + 1);
        const uint8_t bit = key == "tool"       ? 1
                            : key == "angle"    ? 2
                            : key == "width"    ? 4
                            : key == "height"   ? 8
                            : key == "pressure" ? 16
                                                : 0;
        if (eq == std::string::npos || bit == 0) {
            *error = "unknown shape option (tool=, angle=, width=, height=, pressure=): " + option;
            return false;
        }
        if (seen & bit) {
            *error = "shape option given twice: " + key;
            return false;
        }
        seen |= bit;
        if (key == "tool") {
            if (value != "finger" && value != "pen") {
                *error = "tool is finger or pen: " + value;
                return false;
            }
            shape->tool = value == "pen" ? ZnToolPen : ZnToolFinger;
            continue;
        }
        // from_chars: the same text means the same number whatever the locale.
        float v = 0;
        const auto r = std::from_chars(value.data(), value.data() + value.size(), v);
        // The end pointer must reach the end of the value, otherwise "0.5x" would pass as 0.5.
        // "nan" and "inf" do parse here and are turned down by validShape.
        if (value.empty() || r.ec != std::errc() || r.ptr != value.data() + value.size()) {
            *error = key + " takes a number: " + value;
            return false;
        }
        if (key == "angle") {
            shape->angle = v;
            shape->fields |= ZnShapeAngle;
        } else if (key == "pressure") {
            shape->pressure = v;
            shape->fields |= ZnShapePressure;
        } else {
            (key == "width" ? shape->width : shape->height) = v;
            (key == "width" ? width : height) = true;
            // Width and height share this one field bit, so the bit cannot tell which was given;
            // the two flags do that for the check after the loop.
            shape->fields |= ZnShapeSize;
        }
    }
    if (width != height) {
        *error = "width and height come together";
        return false;
    }
    // Runs after all options are read. Fields that were not given keep their defaults, which lie
    // in range, so only given values can fail, such as angle=3.2, which is above pi.
    if (!znproto::validShape(*shape)) {
        *error = "a shape takes an angle of 0 to pi, width and height of 0 to 16 and a pressure of 0 to 1";
        return false;
    }
    return true;
}

} // namespace

ZnDataEvent makeEvent(uint32_t type, unsigned device, unsigned contact, int32_t x, int32_t y,
                      uint8_t touchState)
{
    ZnDataEvent e;
    // Clears the reserved bytes too. Their flag bytes then read 0, so sampleTime and shape report
    // nothing for the record until setSampleTime or setShape fills them in.
    std::memset(&e, 0, sizeof e);
    e.type = type;
    // The casts keep the low 8 bits, so 256 would become 0. actionEvents checks the ranges before
    // it calls.
    e.device = uint8_t(device);
    e.contact = uint8_t(contact);
    e.x = x;
    e.y = y;
    e.touchState = touchState;
    return e;
}

// Appends to *out without clearing it, and only once every argument has passed, so a failed action
// adds no events.
bool actionEvents(const std::string& action, const std::vector<std::string>& args,
                  std::vector<ZnDataEvent>* out, std::string* error)
{
    long dev = 0, contact = 0, x = 0, y = 0;
    // Checks the leading arguments and fills dev, contact, x and y. The count comes first because
    // the indexing relies on it; a count of 2 leaves the coordinates at 0.
    auto common = [&](const std::vector<std::string>& a, size_t count) {
        if (a.size() != count) {
            *error = action + " takes " + std::to_string(count) + " arguments";
            return false;
        }
        if (!parseInt(a[0], 1, 255, &dev)) {
            *error = "device must be a display handle, 1 to 255: " + a[0];
            return false;
        }
        if (!parseInt(a[1], 0, 255, &contact)) {
            *error = "contact must be 0 to 255: " + a[1];
            return false;
        }
        if (count == 4 && (!parseInt(a[2], 0, 65535, &x) || !parseInt(a[3], 0, 65535, &y))) {
            *error = "coordinates must be 0 to 65535: " + a[2] + " " + a[3];
            return false;
        }
        return true;
    };
    if (action == "down" || action == "move") {
        // The shape options follow the coordinates.
        const size_t plain = std::min<size_t>(args.size(), 4);
        const std::vector<std::string> options(args.begin() + long(plain), args.end());
        if (!common(std::vector<std::string>(args.begin(), args.begin() + long(plain)), 4))
            return false;
        ZnDataEvent e =
            makeEvent(ZnEventPosition, unsigned(dev), unsigned(contact), int32_t(x), int32_t(y), 0);
        if (!options.empty()) {
            znproto::Shape shape;
            if (!parseShape(options, &shape, error))
                return false;
            znproto::setShape(e, shape);
        }
        // The position goes out before the touch state, so a reader knows where the contact is
        // when it goes down. The touch state record itself has x and y of 0 and no shape.
        out->push_back(e);
        if (action == "down")
            out->push_back(makeEvent(ZnEventTouchState, unsigned(dev), unsigned(contact), 0, 0, 1));
        return true;
    }
    if (action == "up") {
        if (!common(args, 2))
            return false;
        out->push_back(makeEvent(ZnEventTouchState, unsigned(dev), unsigned(contact), 0, 0, 0));
        return true;
    }
    if (action == "quit-request") {
        if (!args.empty()) {
            *error = "quit-request takes no arguments";
            return false;
        }
        out->push_back(makeEvent(ZnEventQuitRequest, 0, 0, 0, 0, 0));
        return true;
    }
    *error = "unknown action: " + action;
    return false;
}

bool parseScript(std::istream& in, std::vector<ScriptStep>* steps, std::string* error)
{
    steps->clear();
    std::string line;
    long last = 0;
    for (int number = 1; std::getline(in, line); ++number) {
        // Cut before the line is split, so a '#' ends the step even in the middle of a word.
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        std::istringstream words(line);
        std::vector<std::string> tokens;
        for (std::string w; words >> w;)
            tokens.push_back(w);
        // Blank and comment lines are skipped but still counted, which keeps the number in
        // messages equal to the line in the script.
        if (tokens.empty())
            continue;
        auto fail = [&](const std::string& why) {
            *error = "line " + std::to_string(number) + ": " + why;
            return false;
        };
        long t = 0;
        if (!parseInt(tokens[0], 0, 0x7fffffffL, &t))
            return fail("a step starts with its time in milliseconds: " + tokens[0]);
        // Equal times pass, so several steps can share one moment: 0, 16, 16 is accepted, 16, 0 is
        // not.
        if (t < last)
            return fail("time goes backwards");
        if (tokens.size() < 2)
            return fail("no action");
        ScriptStep step;
        step.timeMs = uint32_t(t);
        std::string why;
        if (!actionEvents(tokens[1], std::vector<std::string>(tokens.begin() + 2, tokens.end()), &step.events,
                          &why))
            return fail(why);
        steps->push_back(std::move(step));
        last = t;
    }
    // getline ends the loop in the same way at the end of the input and on a read error; only
    // bad() tells a script cut short by an error from a complete one.
    if (in.bad()) {
        *error = "cannot read the script";
        return false;
    }
    return true;
}

} // namespace znkorvo
