#include "p11/vendor_transactions.h"

#include <unistd.h>

void VendorTransactions::ForgetInheritedLocked() {
    const pid_t self = getpid();
    if (owner_ == self) return;
    // The parent's slots are left as they are (never destroyed here), like
    // the rest of the state a child inherits.
    if (!open_.empty()) {
        static_cast<void>(new std::map<Key, std::vector<std::shared_ptr<Slot>>>(std::move(open_)));
        open_.clear();
    }
    owner_ = self;
}

void VendorTransactions::Begun(CK_SLOT_ID slotId, std::shared_ptr<Slot> slot) {
    std::lock_guard<std::mutex> hold(mutex_);
    ForgetInheritedLocked();
    open_[Key(slotId, std::this_thread::get_id())].push_back(std::move(slot));
}

std::shared_ptr<Slot> VendorTransactions::TakeLatest(CK_SLOT_ID slotId) {
    std::lock_guard<std::mutex> hold(mutex_);
    ForgetInheritedLocked();
    const auto it = open_.find(Key(slotId, std::this_thread::get_id()));
    if (it == open_.end()) return nullptr;
    std::shared_ptr<Slot> slot = std::move(it->second.back());
    it->second.pop_back();
    if (it->second.empty()) open_.erase(it);
    return slot;
}

VendorTransactions& GetVendorTransactions() {
    // Never destroyed: a thread may still end a transaction while the
    // process exits.
    static VendorTransactions* const record = new VendorTransactions();
    return *record;
}
