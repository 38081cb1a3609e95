#include "script.h"

#include <cstring>
#include <sstream>

namespace znkorvo {

namespace {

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

} // namespace

ZnDataEvent makeEvent(uint32_t type, unsigned device, unsigned contact, int32_t x, int32_t y,
                      uint8_t touchState)
{
    ZnDataEvent e;
    std::memset(&e, 0, sizeof e);
    e.type = type;
    e.device = uint8_t(device);
    e.contact = uint8_t(contact);
    e.x = x;
    e.y = y;
    e.touchState = touchState;
    return e;
}

bool actionEvents(const std::string& action, const std::vector<std::string>& args,
                  std::vector<ZnDataEvent>* out, std::string* error)
{
    long dev = 0, contact = 0, x = 0, y = 0;
    auto common = [&](size_t count) {
        if (args.size() != count) {
            *error = action + " takes " + std::to_string(count) + " arguments";
            return false;
        }
        if (!parseInt(args[0], 1, 255, &dev)) {
            *error = "device must be a display handle, 1 to 255: " + args[0];
            return false;
        }
        if (!parseInt(args[1], 0, 255, &contact)) {
            *error = "contact must be 0 to 255: " + args[1];
            return false;
        }
        if (count == 4 && (!parseInt(args[2], 0, 65535, &x) || !parseInt(args[3], 0, 65535, &y))) {
            *error = "coordinates must be 0 to 65535: " + args[2] + " " + args[3];
            return false;
        }
        return true;
    };
    if (action == "down" || action == "move") {
        if (!common(4))
            return false;
        out->push_back(
            makeEvent(ZnEventPosition, unsigned(dev), unsigned(contact), int32_t(x), int32_t(y), 0));
        if (action == "down")
            out->push_back(makeEvent(ZnEventTouchState, unsigned(dev), unsigned(contact), 0, 0, 1));
        return true;
    }
    if (action == "up") {
        if (!common(2))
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
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        std::istringstream words(line);
        std::vector<std::string> tokens;
        for (std::string w; words >> w;)
            tokens.push_back(w);
        if (tokens.empty())
            continue;
        auto fail = [&](const std::string& why) {
            *error = "line " + std::to_string(number) + ": " + why;
            return false;
        };
        long t = 0;
        if (!parseInt(tokens[0], 0, 0x7fffffffL, &t))
            return fail("a step starts with its time in milliseconds: " + tokens[0]);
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
    if (in.bad()) {
        *error = "cannot read the script";
        return false;
    }
    return true;
}

} // namespace znkorvo
