// Releases a slot lock when the scope ends, on every path out of it.
#pragma once

#include <memory>

class Slot;

// Made only after the slot's Lock succeeded. It keeps its own reference, so
// the slot stays alive until it is unlocked even when the slot manager
// replaces it meanwhile. A template only so that this header needs no
// complete slot type; code uses SlotLockGuard.
template <typename SlotType>
class BasicSlotLockGuard {
public:
    explicit BasicSlotLockGuard(std::shared_ptr<SlotType> slot) : slot_(std::move(slot)) {}
    virtual ~BasicSlotLockGuard() {
        if (slot_) {
            slot_->Unlock();
            slot_.reset();
        }
    }
    BasicSlotLockGuard(const BasicSlotLockGuard&) = delete;
    BasicSlotLockGuard& operator=(const BasicSlotLockGuard&) = delete;

private:
    std::shared_ptr<SlotType> slot_;
};

using SlotLockGuard = BasicSlotLockGuard<Slot>;
