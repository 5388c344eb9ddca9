// The first steps of a session operation that works on the token: the
// session's slot, locked for the rest of the operation, with its object list
// brought in step with the token.
#pragma once

#include <memory>

#include "common/p11_types.h"
#include "common/slot.h"
#include "p11/p11_session.h"
#include "p11/slot_lock_guard.h"

class SessionSlotLock {
public:
    SessionSlotLock() = default;
    SessionSlotLock(const SessionSlotLock&) = delete;
    SessionSlotLock& operator=(const SessionSlotLock&) = delete;

    // The slot (missingSlot when it is gone) and its lock (CKR_GENERAL_ERROR
    // when it cannot be taken). The lock is held until this object goes.
    CK_RV Lock(const P11Session& session, CK_RV missingSlot = CKR_GENERAL_ERROR) {
        std::shared_ptr<Slot> slot;
        const CK_RV rv = session.AcquireSlot(&slot, missingSlot);
        if (rv != CKR_OK) return rv;
        if (slot->Lock() != CKR_OK) return CKR_GENERAL_ERROR;
        guard_.reset(new SlotLockGuard(slot));
        slot_ = std::move(slot);
        return CKR_OK;
    }
    // Sees what other processes changed: CKR_GENERAL_ERROR when the token's
    // objects cannot be read.
    CK_RV LoadObjects() { return slot_->LoadObjects() == CKR_OK ? CKR_OK : CKR_GENERAL_ERROR; }

    const std::shared_ptr<Slot>& slot() const { return slot_; }

private:
    std::shared_ptr<Slot> slot_;
    std::unique_ptr<SlotLockGuard> guard_;
};
