// znkorvoctl: the control tool of the driver stand-in. Injects touches, replays touch scripts, rotates
// displays, marks the calibration tool as running, resets a calibration, and shows the helper's state.
#include "calibration.h"
#include "home.h"
#include "inistore.h"
#include "protocol.h"
#include "script.h"
#include "wire.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Limit for connecting and for each request except injection, which passes its own longer limit
// through inject().
constexpr int kTimeoutMs = 2000;
constexpr int kInjectTimeoutMs = 30000; // the helper holds injections back while a client catches up

const char* kUsage =
    "Usage: znkorvoctl [--home FOLDER] COMMAND [ARGUMENTS]\n"
    "Commands (coordinates are driver units, 0 to 65535):\n"
    "  down DEV CONTACT X Y [SHAPE]  a position event, then touch state 1\n"
    "  move DEV CONTACT X Y [SHAPE]  a position event\n"
    "                             SHAPE: any of tool=finger|pen angle=RAD width=W height=H pressure=P\n"
    "  up DEV CONTACT             touch state 0\n"
    "  play FILE [--speed F]      replay a touch script (\"-\" reads stdin); --speed 0: as fast as possible\n"
    "  rotate DEV DEGREES         set a display's rotation\n"
    "  calibration on|off         mark the calibration tool as running or stopped\n"
    "  calibrate DEV reset        forget a display's calibration (its matrix becomes the identity)\n"
    "  quit-request               ask every client to quit (event type 512)\n"
    "  status                     the helper's state, one key=value line each\n"
    "  synth [--fingers N] [--seconds S] [--rate HZ] [--device DEV] [--seed N]\n"
    "                             print a synthetic touch script (soak tests, benchmarks)\n"
    "  -h, --help                 print this help\n"
    "The driver home is FOLDER, else $ZNKORVO_HOME, else $XDG_CONFIG_HOME/znkorvo (~/.config/znkorvo).\n"
    "Exit status: 0 success, 1 failure, 2 bad usage.\n";

// Returns 2 so that callers can write "return usage(...)". The text goes to stderr, while a
// requested help goes to stdout from main(). An empty why prints the usage text alone.
int usage(const std::string& why)
{
    if (!why.empty())
        std::fprintf(stderr, "znkorvoctl: %s\n", why.c_str());
    std::fputs(kUsage, stderr);
    return 2;
}

int fail(const std::string& why)
{
    std::fprintf(stderr, "znkorvoctl: %s\n", why.c_str());
    return 1;
}

// Owns the helper's descriptor, with -1 meaning not connected. Constructing it does not connect:
// open() has to succeed once before call() or inject(), and the destructor closes the descriptor
// on every return path of main().
class Connection
{
public:
    explicit Connection(std::string home) : home_(std::move(home)) {}
    ~Connection()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool open(std::string* error)
    {
        fd_ = znkorvo::connectHelper(home_, kTimeoutMs);
        if (fd_ < 0)
            *error = "no znkorvowu is running for " + home_ + " (" + std::strerror(errno) + ")";
        return fd_ >= 0;
    }
    // Sends one request; prints the helper's refusal. False on any failure.
    bool call(znproto::Op op, int a, int b, const void* payload, size_t size, znkorvo::Reply* reply,
              int timeoutMs = kTimeoutMs)
    {
        // Two failures are told apart: here no reply came at all, and below a reply came but
        // carries a refusal. Both are printed at this point, so callers just turn false into exit
        // status 1 and add no message of their own. errno is read straight after request(), before
        // any other call can change it.
        if (!znkorvo::request(fd_, op, a, b, payload, size, reply, timeoutMs)) {
            fail(errno == ETIMEDOUT ? "znkorvowu did not answer in time"
                                    : "lost the connection to znkorvowu");
            return false;
        }
        if (!reply->ok) {
            fail(reply->text.empty() ? "znkorvowu refused the request" : reply->text);
            return false;
        }
        return true;
    }
    bool inject(const std::vector<ZnDataEvent>& events)
    {
        // The events travel as their raw bytes in one message, so the caller keeps the count
        // within what a message may hold, as play() does with kMaxEventsPerMessage.
        znkorvo::Reply reply;
        return call(znproto::OpInject, 0, 0, events.data(), events.size() * sizeof(ZnDataEvent), &reply,
                    kInjectTimeoutMs);
    }

private:
    std::string home_;
    int fd_ = -1;
};

// Accepts a string only if all of it is a decimal number within lo to hi. "12x" fails on *end, ""
// on *s, and a number too big for long on errno. On failure *out keeps its old value.
bool parseLong(const char* s, long lo, long hi, long* out)
{
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older error would
    // otherwise reject a good number.
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (!*s || *end || errno || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

int play(Connection& c, const std::vector<std::string>& args)
{
    std::string file;
    double speed = 1.0;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--speed" && i + 1 < args.size()) {
            char* end = nullptr;
            speed = std::strtod(args[++i].c_str(), &end);
            // Written as !(speed >= 0) so that "nan" is refused too: comparisons with NaN are
            // false, and speed < 0 would let it through.
            if (*end || !(speed >= 0) || std::isinf(speed))
                return usage("--speed takes a factor of 0 or more");
        } else if (file.empty()) {
            file = args[i];
        } else {
            return usage("play takes one file");
        }
    }
    if (file.empty())
        return usage("play needs a file");
    // The whole script is parsed before connecting, so a syntax error near its end is reported
    // without a single event having been injected.
    std::vector<znkorvo::ScriptStep> steps;
    std::string error;
    bool parsed;
    if (file == "-") {
        parsed = znkorvo::parseScript(std::cin, &steps, &error);
    } else {
        std::ifstream in(file);
        if (!in)
            return fail("cannot open " + file);
        parsed = znkorvo::parseScript(in, &steps, &error);
    }
    if (!parsed)
        return fail(file + ": " + error);
    std::string why;
    if (!c.open(&why))
        return fail(why);
    // Deadlines are counted from this one start, not from the previous batch, so time spent
    // waiting for the helper's replies does not add up. A late batch goes out at once and the
    // replay catches up.
    auto start = std::chrono::steady_clock::now();
    std::vector<ZnDataEvent> batch;
    size_t sent = 0;
    // The inner loop advances i. This relies on a single step never holding more than
    // kMaxEventsPerMessage events: a larger one would never fit even an empty batch, and i would
    // stand still.
    for (size_t i = 0; i < steps.size();) {
        // Steps due at the same moment (or everything, at full speed) go out together.
        uint32_t t = steps[i].timeMs;
        // A step is never split over two messages. When steps of one moment exceed the limit, the
        // rest form another batch with the same t, whose deadline has already passed, so it
        // follows without a pause.
        batch.clear();
        while (i < steps.size() && (speed == 0 || steps[i].timeMs == t) &&
               batch.size() + steps[i].events.size() <= size_t(znproto::kMaxEventsPerMessage)) {
            batch.insert(batch.end(), steps[i].events.begin(), steps[i].events.end());
            ++i;
        }
        // At speed 2 a step at 1000 ms is due 500 ms after the start. Speed 0 must skip this, as
        // it would divide by zero.
        if (speed > 0)
            std::this_thread::sleep_until(start + std::chrono::duration<double, std::milli>(t / speed));
        if (!c.inject(batch))
            return 1;
        sent += batch.size();
    }
    std::printf("sent=%zu\n", sent);
    return 0;
}

// Needs neither a home nor a helper: it just prints a script in the form play reads. Options come
// in name and value pairs, hence the step of 2.
int synth(const std::vector<std::string>& args)
{
    long fingers = 2, seconds = 10, rate = 100, device = 1, seed = 1;
    for (size_t i = 0; i < args.size(); i += 2) {
        if (i + 1 >= args.size())
            return usage(args[i] + " needs a value");
        const char* v = args[i + 1].c_str();
        bool ok = args[i] == "--fingers"   ? parseLong(v, 1, 10, &fingers)
                  : args[i] == "--seconds" ? parseLong(v, 1, 86400, &seconds)
                  : args[i] == "--rate"    ? parseLong(v, 1, 1000, &rate)
                  : args[i] == "--device"  ? parseLong(v, 1, 255, &device)
                  : args[i] == "--seed"    ? parseLong(v, 0, 0x7fffffffL, &seed)
                                           : false;
        if (!ok)
            return usage("bad option: " + args[i] + " " + args[i + 1]);
    }
    // Each finger draws strokes of 0.5 to 2 s along slow curves, lifting for a moment between strokes.
    std::printf("# znkorvoctl synth --fingers %ld --seconds %ld --rate %ld --device %ld --seed %ld\n",
                fingers, seconds, rate, device, seed);
    // A linear congruential generator whose unsigned arithmetic wraps modulo 2^64, so the same
    // options print the same script again.
    uint64_t state = uint64_t(seed) * 6364136223846793005ull + 1442695040888963407ull;
    auto rnd = [&state]() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The top 53 bits fit a double exactly, giving a value from 0 up to but not including 1.
        // The low bits dropped here are the weak ones of such a generator.
        return double(state >> 11) / double(1ull << 53);
    };
    // Whole milliseconds, rounded down: a rate of 300 gives steps of 3 ms, about 333 per second.
    // The step must not be 0, or the loop over t would never end.
    const long endMs = seconds * 1000, stepMs = 1000 / rate > 0 ? 1000 / rate : 1;
    // A strokeEnd of -1 marks a lifted finger; real end times are never negative.
    std::vector<long> strokeEnd(size_t(fingers), -1), downAt(size_t(fingers), 0);
    const size_t n = size_t(fingers);
    std::vector<double> cx(n, 0.0), cy(n, 0.0), phase(n, 0.0);
    for (long t = 0; t <= endMs; t += stepMs) {
        for (long f = 0; f < fingers; ++f) {
            size_t k = size_t(f);
            bool last = t + stepMs > endMs;
            if (strokeEnd[k] < 0) {
                // A lifted finger stays up with a chance of 1 in 5 at each step, and starts no
                // stroke on the last one.
                if (last || rnd() < 0.2)
                    continue; // a short pause between strokes
                strokeEnd[k] = t + 500 + long(rnd() * 1500);
                // Centres lie from 8000 to below 57535 and the curve swings 6000 either way, so
                // coordinates stay between 2000 and 63535, inside the driver's range.
                cx[k] = 8000 + rnd() * 49535;
                cy[k] = 8000 + rnd() * 49535;
                phase[k] = rnd() * 6.283;
                downAt[k] = t;
            }
            double s = double(t - downAt[k]) / 1000.0;
            long x = long(cx[k] + 6000 * std::sin(s * 2.1 + phase[k]));
            long y = long(cy[k] + 6000 * std::cos(s * 1.7 + phase[k]));
            const char* action = t == downAt[k] ? "down" : "move";
            std::printf("%ld %s %ld %ld %ld %ld\n", t, action, device, f, x, y);
            // On the last step every stroke still running is lifted, whatever its planned end, so
            // the script leaves no contact down.
            if (t >= strokeEnd[k] || last) {
                std::printf("%ld up %ld %ld\n", t, device, f);
                strokeEnd[k] = -1;
            }
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string home = znkorvo::defaultHome();
    // --home is recognised only as the first argument; after the command it would be handed to
    // that command as one of its own arguments.
    if (args.size() >= 2 && args[0] == "--home") {
        home = znkorvo::withSlash(args[1]);
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty())
        return usage("no command");
    const std::string cmd = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (cmd == "help" || cmd == "--help" || cmd == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (cmd == "synth")
        return synth(rest);
    if (home.empty())
        return fail("no driver home: set ZNKORVO_HOME or HOME");
    Connection c(home);
    std::string error;
    if (cmd == "down" || cmd == "move" || cmd == "up" || cmd == "quit-request") {
        std::vector<ZnDataEvent> events;
        // Arguments are checked before connecting, here and in the commands below, so bad usage
        // gives status 2 even when no helper is running.
        if (!znkorvo::actionEvents(cmd, rest, &events, &error))
            return usage(error);
        if (!c.open(&error))
            return fail(error);
        return c.inject(events) ? 0 : 1;
    }
    if (cmd == "play")
        return play(c, rest);
    znkorvo::Reply reply;
    if (cmd == "rotate") {
        long dev = 0, degrees = 0;
        // The limits make the casts to int below lossless. An angle such as 45 passes this check,
        // and the helper's reply decides the exit status.
        if (rest.size() != 2 || !parseLong(rest[0].c_str(), 1, 255, &dev) ||
            !parseLong(rest[1].c_str(), INT32_MIN, INT32_MAX, &degrees))
            return usage(
                "rotate takes a display handle (1 to 255) and degrees (0, 90, 180 or 270; -90 is 270)");
        if (!c.open(&error))
            return fail(error);
        return c.call(znproto::OpRotate, int(dev), int(degrees), nullptr, 0, &reply) ? 0 : 1;
    }
    if (cmd == "calibration") {
        if (rest.size() != 1 || (rest[0] != "on" && rest[0] != "off"))
            return usage("calibration takes on or off");
        if (!c.open(&error))
            return fail(error);
        return c.call(znproto::OpCalibration, rest[0] == "on", 0, nullptr, 0, &reply) ? 0 : 1;
    }
    if (cmd == "calibrate") {
        long dev = 0;
        if (rest.size() != 2 || !parseLong(rest[0].c_str(), 1, 255, &dev) || rest[1] != "reset")
            return usage("calibrate takes a display handle (1 to 255) and reset");
        // Straight through the store: the helper takes the change up with its next turn.
        znkorvo::SettingsStore store;
        // Stays false unless the store hands over data with a section for this display, so a
        // mistyped handle ends in an error instead of a write. Any problem the store reports is
        // added to the message.
        bool known = false;
        store.with(home, [&](const znkorvo::IniData& d) { known = d.hasSection(unsigned(dev)); });
        if (!known) {
            const std::string problem = store.problem(home);
            return fail("no display " + std::to_string(dev) + (problem.empty() ? "" : " (" + problem + ")"));
        }
        // The key is not removed: a default-constructed Calibration is written over it as text.
        if (!store.set(home, unsigned(dev), znkorvo::kCalibrationKey,
                       znkorvo::IniValue::ofText(znkorvo::formatCalibration(znkorvo::Calibration())), &error))
            return fail(error);
        return 0;
    }
    if (cmd == "status") {
        if (!rest.empty())
            return usage("status takes no arguments");
        if (!c.open(&error))
            return fail(error);
        if (!c.call(znproto::OpStatus, 0, 0, nullptr, 0, &reply))
            return 1;
        // Printed with fputs because the text comes from the helper, and a % in it must not be
        // taken for a format.
        std::fputs(reply.text.c_str(), stdout);
        return 0;
    }
    return usage("unknown command: " + cmd);
}
