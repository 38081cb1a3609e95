// The requests of the helper's clients: subscribing, mouse emulation, calibration, rotation, injected
// touches and the status, each answered with one reply.
#include "helper.h"
#include "injection.h"
#include "wire.h"

#include <cstring>

namespace znkorvo {

using znproto::Header;

namespace {

constexpr const char* kCalibrationTool = "Korvo - ZNCALIB";

} // namespace

void Helper::reply(Client& c, bool ok, int value, const std::string& text)
{
    Header h{znproto::kMagic, znproto::OpReply, ok ? 1 : 0, value};
    std::string msg(reinterpret_cast<const char*>(&h), sizeof h);
    // Text is cut so that header and text together stay within kMaxMessage.
    msg += text.substr(0, znproto::kMaxMessage - sizeof h);
    if (queue(c, std::move(msg)))
        flush(c);
}

// msg is one whole message. The two header checks drop the client without a reply, since nothing
// behind a bad header can be read as a request; an unknown op is only refused and the connection
// stays.
void Helper::handle(Client& c, const std::string& msg)
{
    Header h{};
    if (msg.size() < sizeof h) {
        drop(c, "sent a truncated message; disconnected");
        return;
    }
    std::memcpy(&h, msg.data(), sizeof h);
    if (h.magic != znproto::kMagic) {
        drop(c, "speaks another protocol; disconnected");
        return;
    }
    const std::string payload = msg.substr(sizeof h);
    switch (h.op) {
    case znproto::OpSubscribe:
        // Only the first subscription presents the contacts, after its reply; a repeated one is
        // acknowledged and changes nothing.
        if (!c.subscriber) {
            c.subscriber = true;
            logLine("client pid %d connected", int(c.pid));
            reply(c, true, 0);
            presentContacts(c);
            return;
        }
        reply(c, true, 0);
        return;
    case znproto::OpMouseEnable:
        if (h.a != 0 && h.a != 1) {
            reply(c, false, 0, "mouse emulation must be 0 or 1");
            return;
        }
        // Off is marked on the client that asked, while on clears the mark of every client,
        // whoever set it.
        if (h.a == 0) {
            c.mouseOff = true;
        } else {
            for (auto& other : clients_)
                other->mouseOff = false;
        }
        setMouseEmulation(h.a);
        reply(c, true, 0);
        return;
    case znproto::OpProgramConcurrency:
        // 0 means the program is running: only the calibration tool's exact name during
        // calibration gets it, any other name gets 1.
        reply(c, true, payload == kCalibrationTool && calibrating_ ? 0 : 1);
        return;
    case znproto::OpInject:
        inject(c, payload);
        return;
    case znproto::OpRotate: {
        bool known = false;
        // Handle 0 is the driver-wide section and handles fit one byte, so only 1 to 255 with a
        // section in the file are displays.
        settings_.with(
            home_, [&](const IniData& d) { known = h.a > 0 && h.a < 256 && d.hasSection(unsigned(h.a)); });
        if (!known) {
            reply(c, false, 0, noDisplay(h.a));
            return;
        }
        // The transform knows quarter turns only: -90 is 270, 450 is 90, anything else is refused.
        const int degrees = ((h.b % 360) + 360) % 360;
        if (degrees % 90 != 0) {
            reply(c, false, 0,
                  "rotation must be a multiple of 90 degrees (0, 90, 180 or 270), not " +
                      std::to_string(h.b));
            return;
        }
        // The reduced angle is what gets stored, so a request for -90 writes 270.
        std::string why;
        bool ok =
            settings_.set(home_, unsigned(h.a), "rotation", IniValue::ofNumber(uint32_t(degrees)), &why);
        if (ok)
            logLine("display %d rotated to %d degrees", h.a, degrees);
        else
            logLine("cannot rotate display %d: %s", h.a, why.c_str());
        reply(c, ok, 0, ok ? "" : why);
        return;
    }
    case znproto::OpCalibration:
        // b = 1: the tool itself, running for as long as this connection lives (a crash ends it too).
        c.calibrationTool = h.a != 0 && h.b == 1;
        // Switching off ends calibration for everyone, so no connection keeps its tool mark.
        if (h.a == 0)
            for (auto& other : clients_)
                other->calibrationTool = false;
        setCalibrating(h.a != 0);
        reply(c, true, 0);
        return;
    case znproto::OpStatus:
        reply(c, true, 0, status());
        return;
    case znproto::OpApply:
        // Nothing is reloaded here: run calls checkSettings on every turn of its loop.
        logLine("settings applied");
        reply(c, true, 0);
        return;
    default:
        reply(c, false, 0, "unknown request " + std::to_string(h.op));
    }
}

// All or nothing: the whole payload is checked before the first event goes out, so one bad record
// among good ones means none are delivered.
bool Helper::inject(Client& c, const std::string& payload)
{
    std::vector<unsigned char> displays;
    settings_.with(home_, [&](const IniData& d) { displays = d.displays(); });
    const std::string problem = injectionProblem(
        payload, displays, [this](unsigned char device, unsigned char contact) { return contacts_.isDown(device, contact); },
        [this](int device) { return noDisplay(device); });
    if (!problem.empty()) {
        reply(c, false, 0, problem);
        return false;
    }
    const size_t count = payload.size() / sizeof(ZnDataEvent);
    std::vector<ZnDataEvent> events(count);
    // The check has made sure of a non-zero multiple of the record size, so the copy fills events
    // exactly: 152 bytes are 2 records of 76.
    std::memcpy(events.data(), payload.data(), payload.size());
    const long long received = monotonicNs();
    // All records of one message get the same time of receipt.
    for (ZnDataEvent& e : events)
        znproto::setSampleTime(e, received);
    broadcast(events.data(), count);
    reply(c, true, int(count));
    return true;
}

// Adds the settings file's own problem, if there is one, as it may be why the display is missing.
std::string Helper::noDisplay(int device)
{
    std::string text = "no display " + std::to_string(device);
    std::string problem = settings_.problem(home_);
    return problem.empty() ? text : text + " (" + problem + ")";
}

} // namespace znkorvo
