// The live cursors of one TUIO source, keyed by (display, contact): their positions and motion, a lift held
// until a frame showed it, and the times that make a frame or a keep-alive due. No socket and no clock:
// every time is handed in, so the table is tested on its own.
//
// Not thread-safe: used under driverLock only.
#ifndef KORVO_TUIO_CURSORTABLE_H
#define KORVO_TUIO_CURSORTABLE_H

#include <cstdint>
#include <vector>

class TUIONumbering;

class CursorTable
{
public:
    static constexpr double keepAliveIntervalMs = 1000.0;
    // Frames after a change of the live cursors that list them again: a datagram lost with a lift (or an add)
    // is repaired within a few frames rather than at the next keep-alive.
    static constexpr int aliveRepeats = 3;
    // A sample time that says "when the next frame goes out".
    static constexpr double arrivalTime = -1.0;

    // What a cursor's set message does in the frame being encoded.
    enum class Send : unsigned char
    {
        None,  // not in this frame
        Set,   // added, moved or come to rest
        Repeat // unchanged, sent again by the once-a-second full update
    };

    struct Cursor
    {
        std::int32_t sessionId = 0;
        std::int32_t contactId = 0;
        unsigned char device = 0;
        Send send = Send::None;
        bool changed = true;         // added or moved since the last frame that was sent
        bool reported = false;       // listed in a frame that was sent
        bool lifted = false;         // removed before a frame showed its last state: goes out once, then away
        bool moving = false;         // the last set carried motion: a set with none follows once it rests
        bool driverTime = false;     // timeMs is the driver's time of the sample, not its arrival
        bool lastDriverTime = false; // and lastTimeMs
        double x = 0, y = 0;
        double lastX = 0, lastY = 0; // position of the last set
        double xSpeed = 0, ySpeed = 0;
        double motionSpeed = 0;
        double motionAccel = 0;
        double timeMs = 0;     // time of the latest sample (arrivalTime: the next frame's)
        double lastTimeMs = 0; // time of the sample of the last set
        double movedAtMs = 0;  // frame time of the last set that reported a move
        // TUIO 2.0: the values of the last pointer message sent, and whether one that differed from the add's
        // went out (clients then hold the pointer as updated).
        float sentValues[5] = {};
        bool updatedAtClients = false;
    };
    // Sorted by (device, contact id): an ordered map kept flat, so that a frame walks contiguous memory. A
    // lifted cursor that is still to be sent sits before a live one with the same key.
    using Cursors = std::vector<Cursor>;

    // numbering (not owned) hands out the session ids; nowMs starts the keep-alive times.
    CursorTable(TUIONumbering& numbering, double nowMs);

    // Whether frames go out at all. While they do, a cursor lifted before a frame showed its last state
    // stays for one more frame; otherwise it goes at once.
    void setHoldsLifts(bool hold) { holdsLifts = hold; }

    // sampleMs: the driver's time of the sample (any origin, one clock per display), or arrivalTime. Speeds
    // come from these times; the intervals are floored so that bunched samples never make a speed no finger
    // can reach. A call that does not fit the table (an add of a live key, a move or lift of none) is logged
    // and changes nothing.
    // sessionId: the id this cursor has elsewhere (0: the next one of the numbering).
    void add(unsigned char device, std::int32_t contactId, double x, double y, double sampleMs = arrivalTime,
             std::int32_t sessionId = 0);
    void move(unsigned char device, std::int32_t contactId, double x, double y,
              double sampleMs = arrivalTime);
    void remove(unsigned char device, std::int32_t contactId);
    // Lifts every live cursor, as remove does for each.
    void removeAll();
    bool has(unsigned char device, std::int32_t contactId) const;
    // The session id of a live cursor, or 0.
    std::int32_t sessionOf(unsigned char device, std::int32_t contactId) const;

    // Calls f(device, contactId) for every live cursor, in ascending (device, contact) order.
    template <typename F> void forEachLive(F f) const
    {
        for (const Cursor& cursor : table) {
            if (!cursor.lifted) {
                f(cursor.device, cursor.contactId);
            }
        }
    }

    // Every cursor, lifted ones still to be sent included, in key order. The encoder reads the marks of a
    // frame and keeps its TUIO 2.0 bookkeeping here.
    Cursors& cursors() { return table; }
    const Cursors& cursors() const { return table; }

    // Whether a frame at nowMs has something to send; if so, marks each cursor's Send and updates motion.
    // fullUpdate: the once-a-second frame that repeats every live cursor.
    struct Frame
    {
        bool due = false;
        bool fullUpdate = false;
    };
    Frame prepareFrame(double nowMs);
    // After a due frame went out: the lifted cursors leave, the alive repeats count down.
    void finishFrame(double nowMs, const Frame& frame);

    // The object profile's keep-alive (UDP clients keep their object lists by it).
    bool objectKeepAliveDue(double nowMs) const { return nowMs - lastObjectBundleMs > keepAliveIntervalMs; }
    void objectKeepAliveSent(double nowMs) { lastObjectBundleMs = nowMs; }

    // A frame is due at every tick: a cursor is live, something changed or the alive list is repeated.
    bool busy() const { return changed || repeatsLeft > 0 || !table.empty(); }
    // When the next keep-alive is due, while not busy.
    double keepAliveDueMs() const;

private:
    void updateMotion(Cursor& cursor, double frameMs);
    // A moving cursor without a sample for long enough: its next set carries no motion.
    static bool comesToRest(const Cursor& cursor, double frameMs);
    Cursors::iterator findLive(unsigned char device, std::int32_t contactId);

    Cursors table;
    TUIONumbering* numbering;
    bool holdsLifts = true;
    bool changed = false;
    bool aliveChanged = false; // the next frame lists other cursors than the last one
    int repeatsLeft = 0;       // frames still to repeat the alive list after it changed
    bool anyMoving = false;    // some cursor's last set carried motion
    double lastCursorBundleMs = 0;
    double lastObjectBundleMs = 0;
    double lastFullUpdateMs = 0;
};

#endif
