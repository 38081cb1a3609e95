/*
 * Replays TUIO cursor bundles into a map of live cursors and a log of the changes between frames.
 * feed() does the work in a fixed order: the late-frame check, removals by the alive list, then
 * adds and updates from the set messages. pump() and pumpUntil() supply it with datagrams from a
 * receiver, while count() and describe() read the log it leaves.
 */
#include "TuioTestClient.h"

#include <algorithm>
#include <chrono>
#include <sstream>

namespace tuiotest {

bool Client::feed(const osctest::OscBundle& bundle)
{
    if (!osctest::isProfile(bundle, osctest::cursorProfile)) {
        return true;
    }
    const auto frame = osctest::fseq(bundle);
    const auto alive = osctest::aliveIds(bundle);
    // A cursor bundle without a frame number or a usable alive list changes nothing, yet returns
    // true because it was not dropped as late.
    if (!frame || !alive) {
        return true;
    }
    const std::int32_t fseq = *frame;
    if (fseq > 0) {
        // With currentFrame at 500, frame 450 is dropped, but 300 is 200 below and is accepted,
        // and the counter moves back to 300. An equal frame is accepted too. The check comes
        // before any change, so a dropped bundle leaves the cursors as they were.
        if (fseq < currentFrame && currentFrame - fseq <= 100) {
            ++dropped;
            return false;
        }
        currentFrame = fseq;
    } else if (fseq == -1) {
        ++resets;
    }

    for (auto it = live.begin(); it != live.end();) {
        if (std::find(alive->begin(), alive->end(), it->first) == alive->end()) {
            // The event carries the last known position, since a removed cursor has no set message
            // to take it from.
            log.push_back(Event{Event::Removed, it->first, it->second.x, it->second.y, fseq, 0, 0, 0});
            it = live.erase(it);
        } else {
            ++it;
        }
    }
    for (const osctest::TuioSet& set : osctest::setMessages(bundle)) {
        // Sets for sessions outside the alive list are skipped, so live never holds a cursor the
        // current frame does not list.
        if (std::find(alive->begin(), alive->end(), set.sessionId) == alive->end()) {
            continue;
        }
        const auto known = live.find(set.sessionId);
        const Event event{Event::Added, set.sessionId, set.x, set.y, fseq, set.xSpeed, set.ySpeed, set.accel};
        if (known == live.end()) {
            osctest::TuioSet added = set;
            // The stored cursor has zero motion while the logged event keeps the set's own values.
            // If the first set has xSpeed 0.5, an identical second set differs from the stored 0
            // and logs an update; a third logs nothing.
            added.xSpeed = added.ySpeed = added.accel = 0;
            live.emplace(set.sessionId, added);
            log.push_back(event);
        } else if (known->second.x != set.x || known->second.y != set.y ||
                   known->second.xSpeed != set.xSpeed || known->second.ySpeed != set.ySpeed ||
                   known->second.accel != set.accel) {
            known->second = set;
            log.push_back(event);
            // The event was built as Added, so its kind is corrected after the copy into the log.
            log.back().kind = Event::Updated;
        }
    }
    return true;
}

int Client::pump(osctest::UdpReceiver& receiver, int quietMs)
{
    int fed = 0;
    for (const osctest::Bytes& bytes : receiver.drain(quietMs)) {
        if (const auto bundle = osctest::decodeBundle(bytes)) {
            feed(*bundle);
            // Counts every bundle that decodes, including those feed() ignores or drops as late.
            ++fed;
        }
    }
    return fed;
}

bool Client::pumpUntil(osctest::UdpReceiver& receiver, const std::function<bool(const Client&)>& accept,
                       int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // accept is tested before the deadline and before any read, so a condition that already holds
    // succeeds even with a timeout of 0.
    while (!accept(*this)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        if (const auto bytes = receiver.receive(static_cast<int>(std::min<long long>(left.count(), 100)))) {
            if (const auto bundle = osctest::decodeBundle(*bytes)) {
                feed(*bundle);
            }
        }
    }
    return true;
}

int Client::count(Event::Kind kind, std::int32_t sessionId) const
{
    return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const Event& event) {
        return event.kind == kind && (sessionId == -1 || event.sessionId == sessionId);
    }));
}

std::string Client::describe() const
{
    // Indexed by Event::Kind, so the order must stay that of the enum: Added, Updated, Removed.
    static const char* const names[] = {"add", "update", "remove"};
    std::ostringstream text;
    for (const Event& event : log) {
        text << "fseq " << event.fseq << ' ' << names[event.kind] << " session " << event.sessionId << " x "
             << event.x << " y " << event.y << " X " << event.xSpeed << " Y " << event.ySpeed << " m "
             << event.accel << '\n';
    }
    text << "dropped frames " << dropped << ", last frame " << currentFrame << '\n';
    return text.str();
}

} // namespace tuiotest
