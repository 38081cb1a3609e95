// Where the driver's C callback comes in. The driver hands its callback a 32-bit user value, which cannot
// hold a pointer: each receiver of driver events holds a slot here for its life, and the user values it
// registers carry the slot's number.
#ifndef KORVO_DRIVERCALLBACK_H
#define KORVO_DRIVERCALLBACK_H

#include "driver.h"

#include <cstdint>

class DriverEventTarget
{
public:
    // On the driver's thread. userValue: as registered.
    virtual void driverEvent(std::uint32_t userValue, const ZnDataEvent* event) = 0;

protected:
    ~DriverEventTarget() = default;
};

class DriverCallbackSlot
{
public:
    // Takes a free slot for target (at most maxSlots at once).
    explicit DriverCallbackSlot(DriverEventTarget& target);
    // Frees the slot once every call delivered through it has returned: the target may go right after.
    ~DriverCallbackSlot();
    DriverCallbackSlot(const DriverCallbackSlot&) = delete;
    DriverCallbackSlot& operator=(const DriverCallbackSlot&) = delete;

    // The user value to register for the connection numbered connection (its low bits are kept).
    std::uint32_t userValue(std::uint32_t connection) const;

    static constexpr int slotBits = 6;
    static constexpr int maxSlots = 1 << slotBits;
    static constexpr std::uint32_t connectionMask = (std::uint32_t{1} << (32 - slotBits)) - 1;

private:
    int index;
};

// Registered with the driver: delivers the event to the target of the slot that userValue names, if any.
void ZNAPI_CALL ZnDataCallback(std::uint32_t userValue, const ZnDataEvent* event);

#endif
