#include "DriverCallback.h"

#include <QtGlobal>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

// A call counts itself in before it reads the target and out when done; a slot being freed clears the
// target, then waits for the count to drop to zero. The loads and stores are sequentially consistent, so
// either the last call out sees the slot closing and wakes it, or the closing side sees the count at zero.
struct Slot
{
    std::atomic<DriverEventTarget*> target{nullptr};
    std::atomic<int> calls{0};
    std::atomic<bool> closing{false};
    bool taken = false; // under table's mutex
    std::mutex mutex;
    std::condition_variable drained;
};

struct Table
{
    std::mutex mutex; // taking and freeing slots, never on the event's road
    std::array<Slot, DriverCallbackSlot::maxSlots> slots;
};

Table& table()
{
    // Never destroyed: the driver's thread may still call in while the process's statics are torn down.
    static Table* const instance = new Table;
    return *instance;
}

} // namespace

DriverCallbackSlot::DriverCallbackSlot(DriverEventTarget& target) : index(-1)
{
    Table& all = table();
    std::lock_guard<std::mutex> lock(all.mutex);
    for (int i = 0; i < maxSlots; ++i) {
        Slot& slot = all.slots[static_cast<std::size_t>(i)];
        if (!slot.taken) {
            slot.taken = true;
            slot.target.store(&target);
            index = i;
            return;
        }
    }
    qFatal("More than %d receivers of driver events at once", maxSlots);
}

DriverCallbackSlot::~DriverCallbackSlot()
{
    Table& all = table();
    Slot& slot = all.slots[static_cast<std::size_t>(index)];
    slot.target.store(nullptr);
    {
        std::unique_lock<std::mutex> lock(slot.mutex);
        slot.closing.store(true);
        slot.drained.wait(lock, [&slot] { return slot.calls.load() == 0; });
        slot.closing.store(false);
    }
    std::lock_guard<std::mutex> lock(all.mutex);
    slot.taken = false;
}

std::uint32_t DriverCallbackSlot::userValue(std::uint32_t connection) const
{
    return (static_cast<std::uint32_t>(index) << (32 - slotBits)) | (connection & connectionMask);
}

void ZNAPI_CALL ZnDataCallback(std::uint32_t userValue, const ZnDataEvent* event)
{
    Slot& slot = table().slots[userValue >> (32 - DriverCallbackSlot::slotBits)];
    slot.calls.fetch_add(1);
    if (DriverEventTarget* target = slot.target.load()) {
        target->driverEvent(userValue, event);
    }
    if (slot.calls.fetch_sub(1) == 1 && slot.closing.load()) {
        // Under the slot's mutex: the closing side is then either before its check or inside its wait.
        std::lock_guard<std::mutex> lock(slot.mutex);
        slot.drained.notify_all();
    }
}
