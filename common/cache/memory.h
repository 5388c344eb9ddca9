// A block allocator that lives inside a memory range it is given, such as
// the data area of a shared segment. Its bookkeeping sits in the range and
// uses 32-bit offsets from the range's start, so every process that maps
// the range, at whatever address, sees and manages the same heap.
//
// Layout (native byte order, fields not aligned): a 32-byte control header
// {size-tree root, address-tree root, free bytes, bytes in use, 16 reserved},
// then blocks without gaps, each a 32-byte header {payload size, size-tree
// larger, size-tree smaller, address key, address-tree larger, address-tree
// smaller, next same-size, previous same-size} and its payload. Free blocks
// are indexed by a splay tree on size (one node per size, further blocks of
// that size listed behind it) and a splay tree on address whose nodes are
// the address key fields. An offset below 32 means none.
//
// The range may be shared with other processes: every offset read from it
// is checked against the range before use, so a damaged heap can fail an
// allocation but never make this process touch memory outside the range.
#pragma once

#include "common/util/process_mutex.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// A range: base address and size.
template <class T>
class CPtr {
public:
    CPtr() = default;
    CPtr(T* base, uint32_t size) : size_(size), base_(base) {}
    virtual ~CPtr() = default;
    CPtr(const CPtr&) = delete;
    CPtr& operator=(const CPtr&) = delete;

    T* Base() const { return base_; }
    uint32_t Size() const { return size_; }

protected:
    uint32_t size_ = 0;
    T* base_ = nullptr;
};

// Locks a process mutex for its lifetime; a null mutex is not locked.
class CLocker {
public:
    explicit CLocker(CProcessMutex* mutex);
    virtual ~CLocker();
    CLocker(const CLocker&) = delete;
    CLocker& operator=(const CLocker&) = delete;

private:
    CProcessMutex* mutex_;
};

class CMemory : public CPtr<unsigned char> {
public:
    static constexpr uint32_t kHeaderSize = 32;
    static constexpr uint32_t kNoOffset = 0xFFFFFFFFu;

    // With format, the range becomes one free block; without, the heap in
    // the range is adopted as it is. The mutex (not owned) guards every
    // operation when given. A range too small for one block of 8 bytes is
    // left alone and allocates nothing.
    CMemory(void* base, uint32_t size, CProcessMutex* mutex, bool format);
    // Leaves the range untouched.
    ~CMemory() override;

    // A payload of at least n bytes (rounded to the next multiple of 8 above
    // n), or null.
    void* Alloc(int n);
    // Null, addresses outside the range and addresses that are not an
    // allocated payload of this heap are ignored.
    void Free(void* p);
    // "T=<total>,F=<free>,L=<free blocks>,P=<address nodes>" into text
    // (truncated to len); answers text.
    char* Dump(char* text, size_t len);

    // The payload size of the allocated block whose payload starts at that
    // offset; 0 when no block starts there.
    uint32_t PayloadSize(uint32_t offset) const;
    // The payload bytes of all allocated blocks.
    uint32_t UsedBytes() const;
    // Frees every allocated block whose payload offset is not listed in
    // held: blocks taken by an owner that went away before it recorded them
    // anywhere. Answers the number of blocks freed.
    uint32_t FreeUnheld(const std::vector<uint32_t>& held);

    // kNoOffset for an address outside the range.
    uint32_t OffsetOf(const void* addr) const;
    // Null for offsets below 32 or outside the range.
    void* AddressOf(uint32_t offset) const;

protected:
    // Called by each allocation for the range it starts to use; answers 1.
    virtual int OnRange(void* addr, uint32_t len);

private:
    bool Usable() const { return base_ != nullptr && size_ >= 2 * kHeaderSize + 8; }

    uint32_t Get(uint32_t off) const;
    void Put(uint32_t off, uint32_t value);

    bool IsBlock(uint32_t block) const;
    bool IsTreeNode(uint32_t node) const;
    uint32_t BlockSize(uint32_t block) const;  // 0 when the size runs past the range

    // Top-down splay of the tree at the root field rootField for key; both
    // trees keep key, larger child and smaller child at node + 0, 4, 8.
    uint32_t Splay(uint32_t rootField, uint32_t key);
    void TreeInsert(uint32_t rootField, uint32_t node);
    void TreeDeleteRoot(uint32_t rootField);

    void SizeInsert(uint32_t block);
    bool SizeRemove(uint32_t block);
    void AddrInsert(uint32_t block);
    bool AddrRemove(uint32_t block);
    void ClearLinks(uint32_t block);
    void AddFree(int64_t delta);
    void AddUsed(int64_t delta);

    uint32_t CountSizeNodes() const;
    uint32_t CountAddrNodes() const;
    // Calls visit with each node of the address tree (the free blocks).
    template <typename Visit>
    void ForEachAddrNode(Visit&& visit) const;

    CProcessMutex* mutex_;
    unsigned char* control_;
};
