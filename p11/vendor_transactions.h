// The slot transactions that applications hold open through the vendor
// list: which thread began which transaction on which slot, so that only that
// thread can end it, and ends the very slot object it locked.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/p11_types.h"

class Slot;

class VendorTransactions {
public:
    // Records a transaction that the calling thread began on that slot.
    void Begun(CK_SLOT_ID slotId, std::shared_ptr<Slot> slot);
    // Takes the calling thread's latest transaction on that slot out of the
    // record; an empty pointer when it holds none.
    std::shared_ptr<Slot> TakeLatest(CK_SLOT_ID slotId);

private:
    using Key = std::pair<CK_SLOT_ID, std::thread::id>;
    // A forked child starts with no transactions: what its parent's threads
    // held is not the child's to end.
    void ForgetInheritedLocked();

    std::mutex mutex_;
    pid_t owner_ = 0;
    std::map<Key, std::vector<std::shared_ptr<Slot>>> open_;
};

// The process's record.
VendorTransactions& GetVendorTransactions();
