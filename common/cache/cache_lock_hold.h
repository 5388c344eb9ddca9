// Holds the shared file cache's lock for a scope, through the cache itself
// or through a file system over it, so that a batch of cache operations
// locks once: the operations inside take the lock again as nested holders
// of the same thread, without a system call. When the lock cannot be had
// nothing is held, and each operation locks (and fails) on its own as it
// would without the batch.
#pragma once

#include "common/p11_types.h"

template <class Holder>
class CacheLockHold {
public:
    explicit CacheLockHold(Holder* holder)
        : holder_(holder), held_(holder != nullptr && holder->HoldCacheLock() == CKR_OK) {}
    ~CacheLockHold() {
        if (held_) holder_->ReleaseCacheLock();
    }
    CacheLockHold(const CacheLockHold&) = delete;
    CacheLockHold& operator=(const CacheLockHold&) = delete;

private:
    Holder* holder_;
    bool held_;
};
