// The driver's touch events as cursors: each display's state (its rotations, which contacts are down and
// where) and the way of each contact to the server that holds its cursor. Not thread-safe: every call is
// made with the session's driverLock held.
#ifndef KORVO_TOUCHROUTER_H
#define KORVO_TOUCHROUTER_H

#include "TUIOServerRegistry.h"
#include "driver.h"

#include <QMap>

#include <cstdint>
#include <vector>

class FrameWake;

class TouchRouter
{
public:
    // servers and frameWake (not owned) outlive the router.
    TouchRouter(TUIOServerRegistry& servers, FrameWake& frameWake);

    // A position or a touch state (other events are ignored). sampleMs: the driver's time of the sample,
    // or TUIOServer::arrivalTime.
    void route(const ZnDataEvent& event, double sampleMs);
    // Whether each cursor operation sends its frame at once; decided when settings are applied.
    void setDriverRate(bool sendAtOnce) { driverRate = sendAtOnce; }

    struct Rotation
    {
        unsigned char device = 0;
        std::int32_t rotation = 0;
        std::int32_t calibration = 0;
    };
    void setRotation(const Rotation& rotation);
    // Every known display's rotations, in ascending device order.
    std::vector<Rotation> rotations() const;

    // Gives every contact that is down without a cursor one on its display's route, and on the streams. A
    // contact whose cursor is on another server than its display's route ends there and moves to the route.
    void adoptHeldContacts();
    // Removes the cursor of every contact that is down and marks it up. Sends no frame.
    void releaseAllContacts();

private:
    // Tests look at the state below through it (tests/support/core).
    friend struct DriverSessionProbe;

    TUIOServerRegistry& servers;
    FrameWake& frameWake;
    QMap<unsigned char, ZnDeviceState> deviceStates;
    bool driverRate = false;
};

#endif
