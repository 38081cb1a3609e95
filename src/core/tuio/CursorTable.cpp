#include "tuio/CursorTable.h"

#include "TUIONumbering.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace {

// Arrival times say little about when a sample was taken: samples that are read together arrive together,
// and the driver's own sample times bunch the same way. An interval between two samples counts as at least a
// millisecond, and at least as long as a finger needs for the distance at maxFingerSpeed display sizes a
// second.
constexpr double minArrivalStepMs = 1.0;
constexpr double maxFingerSpeed = 10.0;
// A moving cursor that had no sample for this long has stopped: its next set carries no motion. Longer than
// a frame, so that a screen sampling slower than the frames, or frames sent at the driver's rate between
// its samples, never stop a moving finger.
constexpr double restAfterMs = 30.0;

template <typename Iterator>
Iterator lowerBound(Iterator begin, Iterator end, unsigned char device, std::int32_t contactId)
{
    return std::lower_bound(begin, end, std::make_pair(device, contactId),
                            [](const auto& cursor, const auto& key) {
                                return std::make_pair(cursor.device, cursor.contactId) < key;
                            });
}

} // namespace

CursorTable::CursorTable(TUIONumbering& numbering, double nowMs)
    : numbering(&numbering), lastCursorBundleMs(nowMs), lastObjectBundleMs(nowMs), lastFullUpdateMs(nowMs)
{
    // Room for every contact number the driver hands out, so that adding cursors does not allocate.
    table.reserve(256);
}

CursorTable::Cursors::iterator CursorTable::findLive(unsigned char device, std::int32_t contactId)
{
    auto it = lowerBound(table.begin(), table.end(), device, contactId);
    while (it != table.end() && it->device == device && it->contactId == contactId && it->lifted) {
        ++it;
    }
    return it != table.end() && it->device == device && it->contactId == contactId ? it : table.end();
}

bool CursorTable::has(unsigned char device, std::int32_t contactId) const
{
    return const_cast<CursorTable*>(this)->findLive(device, contactId) != table.end();
}

std::int32_t CursorTable::sessionOf(unsigned char device, std::int32_t contactId) const
{
    const auto it = const_cast<CursorTable*>(this)->findLive(device, contactId);
    return it != table.end() ? it->sessionId : 0;
}

void CursorTable::add(unsigned char device, std::int32_t contactId, double x, double y, double sampleMs,
                      std::int32_t sessionId)
{
    if (findLive(device, contactId) != table.end()) {
        std::fprintf(stderr,
                     "TUIOServer error: attempting to add cursor that already exists, cursorID = %d\n",
                     contactId);
        return;
    }
    Cursor cursor;
    cursor.sessionId = sessionId != 0 ? sessionId : numbering->nextSession();
    cursor.device = device;
    cursor.contactId = contactId;
    cursor.x = cursor.lastX = x;
    cursor.y = cursor.lastY = y;
    cursor.timeMs = sampleMs;
    cursor.driverTime = sampleMs >= 0;
    // After any lifted cursor of the same key that is still to be sent.
    auto position = lowerBound(table.begin(), table.end(), device, contactId);
    while (position != table.end() && position->device == device && position->contactId == contactId) {
        ++position;
    }
    table.insert(position, cursor);
    changed = true;
    aliveChanged = true;
}

void CursorTable::move(unsigned char device, std::int32_t contactId, double x, double y, double sampleMs)
{
    const auto it = findLive(device, contactId);
    if (it == table.end()) {
        std::fprintf(stderr,
                     "TUIOServer error: attempting to move cursor that does not exist, cursorID = %d\n",
                     contactId);
        return;
    }
    it->x = x;
    it->y = y;
    it->timeMs = sampleMs;
    it->driverTime = sampleMs >= 0;
    it->changed = true;
    changed = true;
}

void CursorTable::remove(unsigned char device, std::int32_t contactId)
{
    const auto it = findLive(device, contactId);
    if (it == table.end()) {
        std::fprintf(stderr,
                     "TUIOServer error: attempting to remove cursor that does not exist, cursorID = %d\n",
                     contactId);
        return;
    }
    if ((!it->reported || it->changed) && holdsLifts) {
        // A tap shorter than a frame, or a last move not sent yet: the next frame still shows the cursor
        // where it was lifted, the one after removes it.
        it->lifted = true;
    } else {
        table.erase(it);
        aliveChanged = true;
    }
    changed = true;
}

void CursorTable::removeAll()
{
    for (auto it = table.begin(); it != table.end();) {
        if (it->lifted) {
            ++it;
        } else if ((!it->reported || it->changed) && holdsLifts) {
            it->lifted = true;
            changed = true;
            ++it;
        } else {
            it = table.erase(it);
            aliveChanged = true;
            changed = true;
        }
    }
}

CursorTable::Frame CursorTable::prepareFrame(double nowMs)
{
    if (!changed && anyMoving) {
        changed = std::any_of(table.begin(), table.end(),
                              [nowMs](const Cursor& cursor) { return comesToRest(cursor, nowMs); });
    }
    Frame frame;
    frame.due = changed || repeatsLeft > 0 || nowMs - lastCursorBundleMs > keepAliveIntervalMs;
    if (!frame.due) {
        return frame;
    }
    frame.fullUpdate = nowMs - lastFullUpdateMs > keepAliveIntervalMs;
    for (Cursor& cursor : table) {
        if (cursor.changed) {
            updateMotion(cursor, nowMs);
            cursor.send = Send::Set;
        } else if (comesToRest(cursor, nowMs)) {
            // From its stop on, a resting cursor's sets carry no motion.
            cursor.xSpeed = cursor.ySpeed = cursor.motionSpeed = cursor.motionAccel = 0;
            cursor.moving = false;
            cursor.send = Send::Set;
        } else {
            cursor.send = frame.fullUpdate ? Send::Repeat : Send::None;
        }
    }
    return frame;
}

void CursorTable::finishFrame(double nowMs, const Frame& frame)
{
    if (!frame.due) {
        return;
    }
    if (aliveChanged) {
        repeatsLeft = aliveRepeats;
        aliveChanged = false;
    } else if (repeatsLeft > 0) {
        --repeatsLeft;
    }
    changed = false;
    anyMoving = false;
    for (Cursor& cursor : table) {
        cursor.changed = false;
        cursor.reported = true;
        cursor.send = Send::None;
        anyMoving = anyMoving || cursor.moving;
        // A lifted cursor was in this frame; the next one lists the table without it.
        changed = changed || cursor.lifted;
    }
    if (changed) {
        aliveChanged = true;
        table.erase(
            std::remove_if(table.begin(), table.end(), [](const Cursor& cursor) { return cursor.lifted; }),
            table.end());
    }
    lastCursorBundleMs = nowMs;
    if (frame.fullUpdate) {
        lastFullUpdateMs = nowMs;
    }
}

double CursorTable::keepAliveDueMs() const
{
    // A keep-alive goes out once more than the interval has passed.
    return std::min(lastCursorBundleMs, lastObjectBundleMs) + keepAliveIntervalMs;
}

void CursorTable::updateMotion(Cursor& cursor, double frameMs)
{
    const double timeMs = cursor.driverTime ? cursor.timeMs : frameMs;
    cursor.timeMs = timeMs;
    if (!cursor.reported || cursor.driverTime != cursor.lastDriverTime) {
        // The first set shows where the finger is, not how it got there; nor does a set whose time cannot
        // be set against the previous one's (the driver's clock against arrival).
        cursor.xSpeed = cursor.ySpeed = cursor.motionSpeed = cursor.motionAccel = 0;
        cursor.moving = false;
        cursor.lastX = cursor.x;
        cursor.lastY = cursor.y;
        cursor.lastTimeMs = timeMs;
        cursor.lastDriverTime = cursor.driverTime;
        return;
    }
    const double dx = cursor.x - cursor.lastX;
    const double dy = cursor.y - cursor.lastY;
    const double distance = std::sqrt(dx * dx + dy * dy);
    // The driver's sample times bunch as arrivals do (samples read out together get near-equal stamps).
    const double dtMs =
        std::max({timeMs - cursor.lastTimeMs, minArrivalStepMs, distance * 1000.0 / maxFingerSpeed});
    const double perSecond = 1000.0 / dtMs;
    const double speed = distance * perSecond;
    cursor.xSpeed = dx * perSecond;
    cursor.ySpeed = dy * perSecond;
    cursor.motionAccel = (speed - cursor.motionSpeed) * perSecond;
    cursor.motionSpeed = speed;
    cursor.moving = speed != 0 || cursor.motionAccel != 0;
    cursor.movedAtMs = frameMs;
    cursor.lastX = cursor.x;
    cursor.lastY = cursor.y;
    cursor.lastTimeMs = timeMs;
}

bool CursorTable::comesToRest(const Cursor& cursor, double frameMs)
{
    return cursor.moving && !cursor.changed && !cursor.lifted && frameMs - cursor.movedAtMs >= restAfterMs;
}
