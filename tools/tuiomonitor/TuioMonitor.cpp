/*
 * Decodes OSC datagrams into the cursor events a TUIO client would act on. feed unpacks bundles
 * down to single messages, which fill a pending frame kept per sender until a closing message
 * arrives: fseq in TUIO 1.1, /tuio2/alv in 2.0. acceptFrame then judges the frame number, and
 * commitCursorFrame compares an accepted cursor frame with the sender's cursors to produce the
 * events. Both protocol versions share one pending cursor frame, one newest frame number and one
 * cursor map per sender. This state lives on between calls, so datagrams must be fed in the order
 * they arrive.
 */
#include "TuioMonitor.h"

#include <oscpack/osc/OscException.h>
#include <oscpack/osc/OscReceivedElements.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr char cursorProfile[] = "/tuio/2Dcur";
constexpr char objectProfile[] = "/tuio/2Dobj";

// Sets only the fields common to the kinds; the caller fills in what its kind needs and the rest
// keep their defaults.
TuioMonitorEvent makeEvent(TuioMonitorEvent::Kind kind, const std::string& sender, std::int32_t fseq)
{
    TuioMonitorEvent event;
    event.kind = kind;
    event.sender = sender;
    event.fseq = fseq;
    return event;
}

// 0.5 becomes "0.500000". snprintf keeps to the buffer, so a huge value is cut to 31 characters.
std::string formatFloat(float value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", static_cast<double>(value));
    return text;
}

} // namespace

// The kind words are padded to seven characters so that what follows lines up. A malformed event
// has no frame number to show and leaves out the head.
std::string formatEvent(const TuioMonitorEvent& event)
{
    const std::string head = event.sender + " fseq " + std::to_string(event.fseq) + " ";
    const std::string session = "session " + std::to_string(event.sessionId);
    switch (event.kind) {
    case TuioMonitorEvent::Kind::Added:
        return head + "add    " + session + " x " + formatFloat(event.x) + " y " + formatFloat(event.y);
    case TuioMonitorEvent::Kind::Moved:
        return head + "move   " + session + " x " + formatFloat(event.x) + " y " + formatFloat(event.y) +
               " vx " + formatFloat(event.xSpeed) + " vy " + formatFloat(event.ySpeed) + " accel " +
               formatFloat(event.accel);
    case TuioMonitorEvent::Kind::Removed:
        return head + "remove " + session;
    case TuioMonitorEvent::Kind::Late:
        return head + "LATE   " + event.detail + " frame dropped by clients: newest fseq is " +
               std::to_string(event.newestFseq);
    case TuioMonitorEvent::Kind::Reset:
        return head + "reset  server announced itself or stopped";
    case TuioMonitorEvent::Kind::Frame:
        return head + "frame  " + std::to_string(event.aliveCount) + " alive";
    case TuioMonitorEvent::Kind::Malformed:
        return event.sender + " malformed: " + event.detail;
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return head;
}

std::vector<TuioMonitorEvent> TuioMonitor::feed(const char* data, std::size_t size,
                                                const std::string& senderName)
{
    // Declared outside the try, so events from messages decoded before an exception are still
    // returned, ahead of the malformed one.
    std::vector<TuioMonitorEvent> out;
    try {
        const osc::ReceivedPacket packet(data, size);
        if (packet.IsBundle()) {
            handleBundle(osc::ReceivedBundle(packet), senderName, out);
        } else {
            handleMessage(osc::ReceivedMessage(packet), senderName, out);
        }
    } catch (const osc::Exception& e) {
        // The rest of the datagram is skipped, but frame parts gathered before the exception stay
        // pending for this sender.
        TuioMonitorEvent event = makeEvent(TuioMonitorEvent::Kind::Malformed, senderName, 0);
        event.detail = e.what();
        out.push_back(event);
    }
    return out;
}

std::size_t TuioMonitor::cursorCount(const std::string& sender) const
{
    // find rather than operator[], so that asking about an unknown sender does not create an
    // entry.
    const auto it = senders.find(sender);
    return it == senders.end() ? 0 : it->second.cursors.size();
}

void TuioMonitor::handleBundle(const osc::ReceivedBundle& bundle, const std::string& senderName,
                               std::vector<TuioMonitorEvent>& out)
{
    // Elements are taken in their order in the bundle, because the alive and set messages have to
    // be gathered before the fseq that commits them.
    for (auto element = bundle.ElementsBegin(); element != bundle.ElementsEnd(); ++element) {
        if (element->IsBundle()) {
            handleBundle(osc::ReceivedBundle(*element), senderName, out);
        } else {
            handleMessage(osc::ReceivedMessage(*element), senderName, out);
        }
    }
}

bool TuioMonitor::handleTuio2(const osc::ReceivedMessage& message, const std::string& senderName,
                              std::vector<TuioMonitorEvent>& out)
{
    const char* address = message.AddressPattern();
    const bool frm = std::strcmp(address, "/tuio2/frm") == 0;
    const bool ptr = std::strcmp(address, "/tuio2/ptr") == 0;
    const bool alv = std::strcmp(address, "/tuio2/alv") == 0;
    // Decided before senders is touched: a foreign address creates no sender entry, and
    // handleMessage goes on to try the 1.1 profiles.
    if (!frm && !ptr && !alv) {
        return false;
    }
    auto malformed = [&](const std::string& why) {
        TuioMonitorEvent event = makeEvent(TuioMonitorEvent::Kind::Malformed, senderName, 0);
        event.detail = std::string(address) + " " + why;
        out.push_back(event);
    };
    Sender& sender = senders[senderName];
    Profile& frame = sender.cursorFrame;
    auto arg = message.ArgumentsBegin();
    const auto end = message.ArgumentsEnd();
    if (frm) {
        if (arg == end || !arg->IsInt32()) {
            malformed("without a frame id");
            return true;
        }
        sender.tuio2Frame = arg->AsInt32();
        // A new frame id drops whatever was still pending, such as pointers of a frame whose alv
        // never came.
        frame = Profile{};
    } else if (ptr) {
        // session, type/user, component, x, y, angle, shear, radius, pressure[, x speed, y speed, pressure
        // speed, motion acceleration, pressure acceleration]
        std::int32_t ints[3] = {};
        for (std::int32_t& value : ints) {
            if (arg == end || !arg->IsInt32()) {
                malformed("without its three ids");
                return true;
            }
            value = arg->AsInt32();
            ++arg;
        }
        float reals[11] = {};
        int count = 0;
        // Reals that were not sent stay 0, so a message with just the six required ones gives a
        // cursor with zero speed and acceleration. Arguments after the eleventh are ignored.
        for (; arg != end && count < 11; ++arg, ++count) {
            if (!arg->IsFloat()) {
                malformed("with a non-real value");
                return true;
            }
            reals[count] = arg->AsFloat();
        }
        if (count < 6) {
            malformed("without position, angle, shear, radius and pressure");
            return true;
        }
        // Indexes 0 and 1 are the position, 6 and 7 the speed and 9 the motion acceleration. Of
        // the three ids only the session is kept.
        frame.sets.push_back({ints[0], Cursor{reals[0], reals[1], reals[6], reals[7], reals[9]}});
    } else {
        frame.alive.clear();
        for (; arg != end; ++arg) {
            if (!arg->IsInt32()) {
                malformed("with a non-integer id");
                // One bad id voids the whole frame, pointers included, so no cursor is removed on
                // the strength of a partial list.
                frame = Profile{};
                return true;
            }
            frame.alive.push_back(arg->AsInt32());
        }
        frame.aliveSeen = true;
        // alv carries no frame number, so the id of the last frm is judged. Before the first frm
        // it is 0, which acceptFrame lets pass.
        if (acceptFrame(sender, sender.tuio2Frame, senderName, address, out)) {
            commitCursorFrame(sender, sender.tuio2Frame, senderName, out);
        }
        frame = Profile{};
    }
    return true;
}

void TuioMonitor::handleMessage(const osc::ReceivedMessage& message, const std::string& senderName,
                                std::vector<TuioMonitorEvent>& out)
{
    // True also covers a malformed 2.0 message, which has already been reported there.
    if (handleTuio2(message, senderName, out)) {
        return;
    }
    const bool cursor = std::strcmp(message.AddressPattern(), cursorProfile) == 0;
    const bool object = std::strcmp(message.AddressPattern(), objectProfile) == 0;
    if (!cursor && !object) {
        return; // other profiles and messages are not ours to show
    }
    auto malformed = [&](const std::string& why) {
        TuioMonitorEvent event = makeEvent(TuioMonitorEvent::Kind::Malformed, senderName, 0);
        event.detail = std::string(message.AddressPattern()) + " " + why;
        out.push_back(event);
    };
    auto arg = message.ArgumentsBegin();
    const auto end = message.ArgumentsEnd();
    if (arg == end || !arg->IsString()) {
        malformed("message without a command");
        return;
    }
    const std::string command = arg->AsStringUnchecked();
    ++arg;
    Sender& sender = senders[senderName];
    // Cursor and object messages gather separately, so an fseq of one profile does not clear the
    // pending frame of the other.
    Profile& frame = cursor ? sender.cursorFrame : sender.objectFrame;

    if (command == "alive") {
        frame.alive.clear();
        for (; arg != end; ++arg) {
            if (!arg->IsInt32()) {
                malformed("alive with a non-integer id");
                // aliveSeen is not set on this path: if the frame had no good alive list before,
                // its commit removes nothing.
                frame.alive.clear();
                return;
            }
            frame.alive.push_back(arg->AsInt32());
        }
        frame.aliveSeen = true;
    } else if (command == "set" && cursor) {
        std::int32_t sessionId = 0;
        float values[5] = {};
        if (arg == end || !arg->IsInt32()) {
            malformed("set without a session id");
            return;
        }
        sessionId = arg->AsInt32();
        ++arg;
        // A bad value loses only this set; what the frame gathered before stays pending until its
        // fseq.
        for (float& value : values) {
            if (arg == end || !arg->IsFloat()) {
                malformed("set without five reals");
                return;
            }
            value = arg->AsFloat();
            ++arg;
        }
        frame.sets.push_back({sessionId, Cursor{values[0], values[1], values[2], values[3], values[4]}});
    } else if (command == "fseq") {
        if (arg == end || !arg->IsInt32()) {
            malformed("fseq without a frame number");
            return;
        }
        const std::int32_t fseq = arg->AsInt32();
        // acceptFrame must run for object frames too, as they advance the same newest number and
        // can be late themselves. Only cursor frames are committed.
        if (acceptFrame(sender, fseq, senderName, message.AddressPattern(), out) && cursor) {
            commitCursorFrame(sender, fseq, senderName, out);
        }
        // Cleared for late frames as well, or their sets would be applied with the next frame.
        frame = Profile{};
    }
    // Object set messages and other commands change nothing a cursor client shows.
}

// A TUIO 1.1 client drops a frame whose fseq is positive and behind the newest one, unless it lies more
// than 100 frames back (taken for a restarted server). 0 and -1 always pass.
bool TuioMonitor::acceptFrame(Sender& sender, std::int32_t fseq, const std::string& senderName,
                              const char* profile, std::vector<TuioMonitorEvent>& out)
{
    // With 250 as the newest, 240 is 10 behind and late, and so is 150 at exactly 100. 149 is 101
    // behind, passes and becomes the newest. An equal number passes, so cursor and object frames
    // may share one.
    if (fseq > 0) {
        if (fseq >= sender.currentFrame || static_cast<std::int64_t>(sender.currentFrame) - fseq > 100) {
            sender.currentFrame = fseq;
        } else {
            TuioMonitorEvent event = makeEvent(TuioMonitorEvent::Kind::Late, senderName, fseq);
            event.newestFseq = sender.currentFrame;
            event.detail = profile;
            out.push_back(event);
            return false;
        }
    }
    return true;
}

void TuioMonitor::commitCursorFrame(Sender& sender, std::int32_t fseq, const std::string& senderName,
                                    std::vector<TuioMonitorEvent>& out)
{
    Profile& frame = sender.cursorFrame;
    // Without an alive list nothing is known about ids that have gone, so no cursor is removed and
    // every set is applied.
    if (frame.aliveSeen) {
        for (auto it = sender.cursors.begin(); it != sender.cursors.end();) {
            if (std::find(frame.alive.begin(), frame.alive.end(), it->first) == frame.alive.end()) {
                TuioMonitorEvent event = makeEvent(TuioMonitorEvent::Kind::Removed, senderName, fseq);
                event.sessionId = it->first;
                out.push_back(event);
                it = sender.cursors.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Sets apply in order. Two for a new id in one frame give Added, then Moved if the second
    // differs from the first.
    for (const auto& set : frame.sets) {
        // Like a client: a set message for an id that is not alive is ignored.
        if (frame.aliveSeen &&
            std::find(frame.alive.begin(), frame.alive.end(), set.first) == frame.alive.end()) {
            continue;
        }
        const Cursor& c = set.second;
        const auto known = sender.cursors.find(set.first);
        TuioMonitorEvent event;
        if (known == sender.cursors.end()) {
            event = makeEvent(TuioMonitorEvent::Kind::Added, senderName, fseq);
        } else if (known->second.x != c.x || known->second.y != c.y || known->second.xSpeed != c.xSpeed ||
                   known->second.ySpeed != c.ySpeed || known->second.accel != c.accel) {
            event = makeEvent(TuioMonitorEvent::Kind::Moved, senderName, fseq);
        } else {
            // A repeat of all five values, as in a keep-alive frame, gives no event.
            continue;
        }
        // Stored only after the comparison, because known points into this same map.
        sender.cursors[set.first] = c;
        event.sessionId = set.first;
        event.x = c.x;
        event.y = c.y;
        event.xSpeed = c.xSpeed;
        event.ySpeed = c.ySpeed;
        event.accel = c.accel;
        out.push_back(event);
    }
    // Follows the cursor changes, so an fseq of -1 with an empty alive list reports each removal
    // before the reset.
    if (fseq == -1) {
        out.push_back(makeEvent(TuioMonitorEvent::Kind::Reset, senderName, fseq));
    }
    if (reportFrames) {
        TuioMonitorEvent event = makeEvent(TuioMonitorEvent::Kind::Frame, senderName, fseq);
        // Counts the cursors held after the changes. It can be below the length of the alive list
        // while an alive id has had no set message yet.
        event.aliveCount = sender.cursors.size();
        out.push_back(event);
    }
}
