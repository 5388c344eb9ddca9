/*
 * Keeps a heap of variable-sized blocks inside one memory range and files each free block in two
 * splay trees, one by size and one by address. Alloc takes the smallest sufficient block out of
 * both trees, splits off what is left and files that again. Free looks up the neighbours by
 * address, merges with those that are free and files the result. The trees, the same-size lists
 * and the two byte counters describe the same blocks, so they have to change together under one
 * CLocker. Splay rearranges a tree even for a lookup, so searches write to the range too.
 */
#include "common/cache/memory.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

namespace {

// Control header fields.
constexpr uint32_t kSizeRoot = 0;
constexpr uint32_t kAddrRoot = 4;
constexpr uint32_t kFreeBytes = 8;
constexpr uint32_t kUsedBytes = 12;

// Block header fields.
constexpr uint32_t kPayloadSize = 0;
constexpr uint32_t kSizeLarger = 4;
constexpr uint32_t kSizeSmaller = 8;
// Holds the block's own offset. It is the key in the address tree and also the mark by which
// Alloc, Free and PayloadSize recognise the start of a block, so it stays set while the block is
// allocated.
constexpr uint32_t kAddrKey = 12;
constexpr uint32_t kAddrLarger = 16;
constexpr uint32_t kAddrSmaller = 20;
constexpr uint32_t kNextSame = 24;
constexpr uint32_t kPrevSame = 28;

// Node fields relative to a node of either tree.
constexpr uint32_t kNodeKey = 0;
// A size-tree node starts at the block itself and an address-tree node at block + 12, so these
// offsets land on fields 0, 4, 8 or 12, 16, 20. Splay can serve both trees only while the two
// groups keep this order.
constexpr uint32_t kNodeLarger = 4;
constexpr uint32_t kNodeSmaller = 8;

// Rounded payloads and the 32-byte header are both multiples of 8, so each split lands on a
// multiple of 8, which IsBlock demands.
constexpr uint32_t kAlign = 8;
// Alloc never asks for less than 8 bytes, so a smaller remainder could not serve any request and
// stays with the block.
constexpr uint32_t kMinSplit = 8;

}  // namespace

// The lock lasts until the scope ends, so the early returns in Alloc, Free and the others release
// it as well.
CLocker::CLocker(CProcessMutex* mutex) : mutex_(mutex) {
    if (mutex_ != nullptr) mutex_->Lock();
}

CLocker::~CLocker() {
    if (mutex_ != nullptr) mutex_->Unlock();
}

CMemory::CMemory(void* base, uint32_t size, CProcessMutex* mutex, bool format)
    : CPtr<unsigned char>(static_cast<unsigned char*>(base), size),
      mutex_(mutex),
      control_(static_cast<unsigned char*>(base)) {
    if (!format || !Usable()) {
        return;
    }
    CLocker lock(mutex_);
    // Clears both roots and both counters first, because the inserts below would otherwise splay
    // whatever the range held before.
    std::memset(control_, 0, kHeaderSize);
    const uint32_t block = kHeaderSize;
    std::memset(base_ + block, 0, kHeaderSize);
    // One header is the control header, the other belongs to the block: a range of 1024 bytes
    // starts with a single free payload of 960.
    Put(block + kPayloadSize, size_ - 2 * kHeaderSize);
    Put(block + kAddrKey, block);
    Put(kFreeBytes, size_ - 2 * kHeaderSize);
    SizeInsert(block);
    AddrInsert(block);
}

CMemory::~CMemory() = default;

// Alloc calls this with the lock still held and ignores the answer, so an override cannot refuse
// an allocation through it.
int CMemory::OnRange(void*, uint32_t) {
    return 1;
}

// An offset outside the range reads as 0, which callers take as no link or no size. The sum is
// made in 64 bits because 0xFFFFFFFE + 4 would wrap to 2 and pass the check; memcpy is used as
// fields need not be aligned.
uint32_t CMemory::Get(uint32_t off) const {
    uint32_t v = 0;
    if (static_cast<uint64_t>(off) + sizeof(v) <= size_) {
        std::memcpy(&v, base_ + off, sizeof(v));
    }
    return v;
}

// A write that does not fit in the range is dropped without notice, the counterpart of Get
// answering 0.
void CMemory::Put(uint32_t off, uint32_t value) {
    if (static_cast<uint64_t>(off) + sizeof(value) <= size_) {
        std::memcpy(base_ + off, &value, sizeof(value));
    }
}

bool CMemory::IsBlock(uint32_t block) const {
    return block >= kHeaderSize && block % kAlign == 0 &&
           static_cast<uint64_t>(block) + kHeaderSize <= size_;
}

// Size-tree nodes are block headers; address-tree nodes sit at offset 12 of
// their block. Both lie at a fixed remainder modulo 8.
bool CMemory::IsTreeNode(uint32_t node) const {
    if (node % kAlign == 0) return IsBlock(node);
    // Block 64 has its address node at 76, and 76 % 8 is 4. The lower bound keeps the subtraction
    // from wrapping for node 4, which has the right remainder but no block before it.
    return node % kAlign == kAddrKey % kAlign && node >= kAddrKey && IsBlock(node - kAddrKey);
}

// Answers 0 for an offset that is no block as well as for a size that runs past the range, and
// callers treat 0 as unusable. In a range of 1024 bytes, block 32 may claim 960 but not 968.
uint32_t CMemory::BlockSize(uint32_t block) const {
    if (!IsBlock(block)) return 0;
    const uint32_t size = Get(block + kPayloadSize);
    const uint64_t end = static_cast<uint64_t>(block) + kHeaderSize + size;
    return end <= size_ ? size : 0;
}

// Brings the node with the key to the root, or, if it is absent, the last node on the search path,
// which is the next smaller or next larger key. Callers rely on that neighbour. Answers 0 for an
// empty tree and resets a root that is no valid node.
uint32_t CMemory::Splay(uint32_t rootField, uint32_t key) {
    uint32_t t = Get(rootField);
    if (!IsTreeNode(t)) {
        Put(rootField, 0);
        return 0;
    }
    const auto child = [this](uint32_t node, uint32_t field) {
        const uint32_t c = Get(node + field);
        return IsTreeNode(c) ? c : 0;
    };
    // Heads and tails of the trees of smaller and larger keys passed by.
    uint32_t smallHead = 0, smallTail = 0, largeHead = 0, largeTail = 0;
    // A damaged heap could hold a cycle: never walk more steps than there
    // can be blocks.
    for (uint32_t steps = size_ / kHeaderSize + 2; steps != 0; --steps) {
        const uint32_t k = Get(t + kNodeKey);
        if (key < k) {
            uint32_t s = child(t, kNodeSmaller);
            if (s == 0) break;
            // Rotating before linking shortens long one-sided paths. With 3 above 2 above 1 and
            // key 1, 3 moves under 2, then 2 goes to the larger tree and 1 becomes the root, with
            // 2 and 3 on its larger side.
            if (key < Get(s + kNodeKey)) {  // zig-zig: rotate right
                Put(t + kNodeSmaller, child(s, kNodeLarger));
                Put(s + kNodeLarger, t);
                t = s;
                s = child(t, kNodeSmaller);
                if (s == 0) break;
            }
            // Everything from t upward is larger than the key. The next such node will be smaller
            // than t, so it hangs on the smaller link of the tail.
            if (largeTail != 0) Put(largeTail + kNodeSmaller, t); else largeHead = t;
            largeTail = t;
            t = s;
        } else if (key > k) {
            uint32_t l = child(t, kNodeLarger);
            if (l == 0) break;
            if (key > Get(l + kNodeKey)) {  // zig-zig: rotate left
                Put(t + kNodeLarger, child(l, kNodeSmaller));
                Put(l + kNodeSmaller, t);
                t = l;
                l = child(t, kNodeLarger);
                if (l == 0) break;
            }
            if (smallTail != 0) Put(smallTail + kNodeLarger, t); else smallHead = t;
            smallTail = t;
            t = l;
        } else {
            break;
        }
    }
    // The children of the final node lie between the two tails and that node, so they go to the
    // open ends of the tails. This has to happen before the links of t are overwritten with the
    // two heads.
    if (smallTail != 0) Put(smallTail + kNodeLarger, child(t, kNodeSmaller));
    else smallHead = child(t, kNodeSmaller);
    if (largeTail != 0) Put(largeTail + kNodeSmaller, child(t, kNodeLarger));
    else largeHead = child(t, kNodeLarger);
    Put(t + kNodeSmaller, smallHead);
    Put(t + kNodeLarger, largeHead);
    Put(rootField, t);
    return t;
}

// After the splay the root is a direct neighbour of the new key, so the tree can be cut there.
// Inserting 100 when 200 came up gives the new node 200 as its larger child and the former smaller
// subtree of 200 as its smaller one.
void CMemory::TreeInsert(uint32_t rootField, uint32_t node) {
    const uint32_t key = Get(node + kNodeKey);
    const uint32_t root = Splay(rootField, key);
    if (root == 0) {
        Put(node + kNodeSmaller, 0);
        Put(node + kNodeLarger, 0);
    } else if (key < Get(root + kNodeKey)) {
        Put(node + kNodeSmaller, Get(root + kNodeSmaller));
        Put(node + kNodeLarger, root);
        Put(root + kNodeSmaller, 0);
    } else {
        Put(node + kNodeLarger, Get(root + kNodeLarger));
        Put(node + kNodeSmaller, root);
        Put(root + kNodeLarger, 0);
    }
    Put(rootField, node);
}

// Removes whatever node the root field names, so callers must splay the intended node up first.
// Without a smaller subtree the larger one moves up as it is, and without either the tree becomes
// empty.
void CMemory::TreeDeleteRoot(uint32_t rootField) {
    const uint32_t x = Get(rootField);
    if (!IsTreeNode(x)) {
        Put(rootField, 0);
        return;
    }
    const uint32_t smaller = Get(x + kNodeSmaller);
    const uint32_t larger = Get(x + kNodeLarger);
    if (!IsTreeNode(smaller)) {
        Put(rootField, IsTreeNode(larger) ? larger : 0);
    } else {
        // Splaying x's key in the smaller subtree brings its maximum up,
        // which has no larger child.
        Put(rootField, smaller);
        const uint32_t top = Splay(rootField, Get(x + kNodeKey));
        Put(top + kNodeLarger, IsTreeNode(larger) ? larger : 0);
    }
    Put(x + kNodeSmaller, 0);
    Put(x + kNodeLarger, 0);
}

// The payload size must be written before the call, since it is the key. A block of a size already
// present goes directly behind the tree node: A with B behind it becomes A, C, B, and the tree
// keeps its shape.
void CMemory::SizeInsert(uint32_t block) {
    const uint32_t size = Get(block + kPayloadSize);
    const uint32_t root = Splay(kSizeRoot, size);
    if (root != 0 && Get(root + kPayloadSize) == size) {
        const uint32_t next = Get(root + kNextSame);
        Put(block + kSizeLarger, 0);
        Put(block + kSizeSmaller, 0);
        Put(block + kPrevSame, root);
        Put(block + kNextSame, IsBlock(next) ? next : 0);
        if (IsBlock(next)) Put(next + kPrevSame, block);
        Put(root + kNextSame, block);
        return;
    }
    Put(block + kNextSame, 0);
    Put(block + kPrevSame, 0);
    TreeInsert(kSizeRoot, block);
}

// The size field must still hold the value the block was filed under, so callers change it only
// afterwards. A previous link marks a listed block, which is unlinked without a search; a block
// without one has to be the tree node itself. On false the block's own list links are left as they
// were.
bool CMemory::SizeRemove(uint32_t block) {
    const uint32_t prev = Get(block + kPrevSame);
    const uint32_t next = Get(block + kNextSame);
    const uint32_t nextBlock = IsBlock(next) ? next : 0;
    if (IsBlock(prev)) {
        Put(prev + kNextSame, nextBlock);
        if (nextBlock != 0) Put(nextBlock + kPrevSame, prev);
    } else {
        if (Splay(kSizeRoot, Get(block + kPayloadSize)) != block) {
            return false;  // not in the size tree: damaged heap
        }
        // The next block of the same size takes over the node's children and place, so the rest of
        // the list remains reachable.
        if (nextBlock != 0) {
            Put(nextBlock + kSizeSmaller, Get(block + kSizeSmaller));
            Put(nextBlock + kSizeLarger, Get(block + kSizeLarger));
            Put(nextBlock + kPrevSame, 0);
            Put(kSizeRoot, nextBlock);
        } else {
            TreeDeleteRoot(kSizeRoot);
        }
    }
    Put(block + kSizeSmaller, 0);
    Put(block + kSizeLarger, 0);
    Put(block + kNextSame, 0);
    Put(block + kPrevSame, 0);
    return true;
}

void CMemory::AddrInsert(uint32_t block) {
    Put(block + kAddrKey, block);
    TreeInsert(kAddrRoot, block + kAddrKey);
}

bool CMemory::AddrRemove(uint32_t block) {
    if (Splay(kAddrRoot, block) != block + kAddrKey) {
        return false;
    }
    TreeDeleteRoot(kAddrRoot);
    return true;
}

// Payload size and address key are left alone, because an allocated block needs both to be
// recognised when it is freed.
void CMemory::ClearLinks(uint32_t block) {
    const uint32_t fields[] = {kSizeLarger, kSizeSmaller, kAddrLarger, kAddrSmaller,
                               kNextSame, kPrevSame};
    for (uint32_t f : fields) Put(block + f, 0);
}

// The sum is made in 64 bits so that a negative delta works on the unsigned counter: 960 with -48
// gives 912.
void CMemory::AddFree(int64_t delta) {
    Put(kFreeBytes, static_cast<uint32_t>(static_cast<int64_t>(Get(kFreeBytes)) + delta));
}

void CMemory::AddUsed(int64_t delta) {
    Put(kUsedBytes, static_cast<uint32_t>(static_cast<int64_t>(Get(kUsedBytes)) + delta));
}

void* CMemory::Alloc(int n) {
    if (n <= 0 || !Usable()) {
        return nullptr;
    }
    // Rounds to the next multiple of 8 strictly above n, so at least one spare byte follows the
    // request: 7 becomes 8, 8 becomes 16 and 10 becomes 16.
    const int64_t need = (static_cast<int64_t>(n) + kAlign) & ~static_cast<int64_t>(kAlign - 1);
    CLocker lock(mutex_);
    // This compares the total of all free blocks and only refuses early; whether a single block is
    // large enough is decided by the tree search.
    if (static_cast<int64_t>(Get(kFreeBytes)) - kHeaderSize < need) {
        return nullptr;
    }
    // Best fit: the root after splaying for the size, or the smallest size
    // above it.
    uint32_t block = Splay(kSizeRoot, static_cast<uint32_t>(need));
    if (block == 0) {
        return nullptr;
    }
    // The root is then the next smaller size, so the best fit is the smallest node of its larger
    // subtree, found by following smaller links to the end.
    if (Get(block + kPayloadSize) < need) {
        uint32_t node = Get(block + kSizeLarger);
        if (!IsBlock(node)) return nullptr;
        for (uint32_t steps = size_ / kHeaderSize + 2; steps != 0; --steps) {
            const uint32_t smaller = Get(node + kSizeSmaller);
            if (!IsBlock(smaller)) break;
            node = smaller;
        }
        block = node;
    }
    const uint32_t blockSize = BlockSize(block);
    if (blockSize < need || Get(block + kAddrKey) != block) {
        return nullptr;  // damaged heap
    }
    // The size tree goes first because its removal can fail, and at this point the block is still
    // filed by address.
    if (!SizeRemove(block)) {
        return nullptr;
    }
    AddrRemove(block);

    // The remainder needs a header of its own. For a need of 16, a block of 56 leaves 8 and is
    // split, while one of 48 leaves 0 and is handed out whole, so taken may exceed need.
    const int64_t rest = static_cast<int64_t>(blockSize) - (need + kHeaderSize);
    uint32_t taken = blockSize;
    if (rest >= kMinSplit) {
        taken = static_cast<uint32_t>(need);
        const uint32_t split = block + kHeaderSize + taken;
        // The new header lies in the old payload and may hold stale bytes. In a fresh range of
        // 1024, Alloc(10) takes 16 bytes at block 32, puts the split at 80 with a payload of 912
        // and leaves 912 free bytes.
        std::memset(base_ + split, 0, kHeaderSize);
        Put(block + kPayloadSize, taken);
        Put(split + kPayloadSize, static_cast<uint32_t>(rest));
        SizeInsert(split);
        AddrInsert(split);
        AddFree(-(need + kHeaderSize));
    } else {
        AddFree(-static_cast<int64_t>(blockSize));
    }
    AddUsed(taken);
    ClearLinks(block);
    Put(block + kAddrKey, block);
    unsigned char* payload = base_ + block + kHeaderSize;
    // This is the spare byte gained by the rounding, so it lies behind the n bytes asked for; the
    // rest of the payload is not cleared.
    payload[need - 1] = 0;
    OnRange(payload, taken);
    return payload;
}

void CMemory::Free(void* p) {
    if (p == nullptr || !Usable()) {
        return;
    }
    const uint32_t off = OffsetOf(p);
    // The first block starts at 32, so no payload can begin below 64.
    if (off == kNoOffset || off < 2 * kHeaderSize) {
        return;
    }
    const uint32_t block = off - kHeaderSize;
    CLocker lock(mutex_);
    uint32_t size = BlockSize(block);
    if (size == 0 || Get(block + kAddrKey) != block) {
        return;  // not the payload of a block
    }
    // A block already in the address tree is free: freeing it again would
    // index it twice.
    if (Splay(kAddrRoot, block) == block + kAddrKey) {
        return;
    }
    AddUsed(-static_cast<int64_t>(size));
    // Only the payload is counted here. Each merge below adds another 32, as a header turns into
    // payload: with 912 free, returning 16 gives 928, and joining the next block gives 960.
    AddFree(size);
    const uint64_t following = static_cast<uint64_t>(off) + size;
    if (following + kHeaderSize <= size_) {
        const uint32_t next = static_cast<uint32_t>(following);
        if (Splay(kAddrRoot, next) == next + kAddrKey && BlockSize(next) != 0) {
            const uint32_t nextSize = BlockSize(next);
            if (SizeRemove(next)) {
                // The splay in the condition left next at the root of the address tree, and
                // SizeRemove touches only the size tree, so the root can be deleted without
                // another search.
                TreeDeleteRoot(kAddrRoot);
                ClearLinks(next);
                Put(next + kAddrKey, 0);  // its header is payload now
                size += nextSize + kHeaderSize;
                Put(block + kPayloadSize, size);
                AddFree(kHeaderSize);
            }
        }
    }
    // The free block before this one in address order. It absorbs this one
    // also when this one ends the range, so that no two free blocks are
    // ever neighbours.
    uint32_t pred = 0;
    // This block is not in the address tree yet, so the splay brings up one of its neighbours. If
    // that is the following one, the predecessor is the largest node of its smaller subtree.
    const uint32_t root = Splay(kAddrRoot, block);
    if (root != 0) {
        if (Get(root + kNodeKey) < block) {
            pred = root;
        } else {
            uint32_t node = Get(root + kNodeSmaller);
            if (IsTreeNode(node)) {
                for (uint32_t steps = size_ / kHeaderSize + 2; steps != 0; --steps) {
                    const uint32_t larger = Get(node + kNodeLarger);
                    if (!IsTreeNode(larger)) break;
                    node = larger;
                }
                pred = node;
            }
        }
    }
    const uint32_t predBlock = pred != 0 ? pred - kAddrKey : 0;
    const uint32_t predSize = BlockSize(predBlock);
    if (pred != 0 && predSize != 0 &&
        static_cast<uint64_t>(predBlock) + kHeaderSize + predSize == block &&
        SizeRemove(predBlock)) {
        // The preceding block keeps its offset, so its address node stays valid and only its place
        // in the size tree has to change. SizeRemove ran in the condition, while the old size was
        // still stored.
        Put(predBlock + kPayloadSize, predSize + size + kHeaderSize);
        AddFree(kHeaderSize);
        ClearLinks(block);
        Put(block + kAddrKey, 0);  // its header is payload now
        SizeInsert(predBlock);
        return;
    }
    ClearLinks(block);
    SizeInsert(block);
    AddrInsert(block);
}

// Follows the same-size list behind each tree node, so it counts free blocks and not distinct
// sizes. The budget falls with each block counted, which ends the walk even if links form a loop.
uint32_t CMemory::CountSizeNodes() const {
    uint32_t count = 0;
    std::vector<uint32_t> stack;
    uint32_t budget = size_ / kHeaderSize + 2;
    if (IsBlock(Get(kSizeRoot))) stack.push_back(Get(kSizeRoot));
    while (!stack.empty() && budget != 0) {
        const uint32_t node = stack.back();
        stack.pop_back();
        for (uint32_t b = node; IsBlock(b) && budget != 0; b = Get(b + kNextSame)) {
            ++count;
            --budget;
        }
        const uint32_t kids[] = {Get(node + kSizeLarger), Get(node + kSizeSmaller)};
        for (uint32_t k : kids) {
            if (IsBlock(k)) stack.push_back(k);
        }
    }
    return count;
}

template <typename Visit>
void CMemory::ForEachAddrNode(Visit&& visit) const {
    std::vector<uint32_t> stack;
    // A damaged tree may loop: never more steps than the heap has blocks.
    uint32_t budget = size_ / kHeaderSize + 2;
    if (IsTreeNode(Get(kAddrRoot))) stack.push_back(Get(kAddrRoot));
    while (!stack.empty() && budget != 0) {
        const uint32_t node = stack.back();
        stack.pop_back();
        --budget;
        visit(node);
        const uint32_t kids[] = {Get(node + kNodeLarger), Get(node + kNodeSmaller)};
        for (uint32_t k : kids) {
            if (IsTreeNode(k)) stack.push_back(k);
        }
    }
}

uint32_t CMemory::CountAddrNodes() const {
    uint32_t count = 0;
    ForEachAddrNode([&count](uint32_t) { ++count; });
    return count;
}

// A fresh range of 1024 bytes gives T=960,F=960,L=1,P=1. L and P come from separate walks of the
// two trees and agree in an intact heap, so a difference points to damage.
char* CMemory::Dump(char* text, size_t len) {
    if (text == nullptr || len == 0) {
        return text;
    }
    CLocker lock(mutex_);
    const int64_t total = Usable() ? static_cast<int64_t>(size_) - 2 * kHeaderSize : 0;
    const uint32_t freeBytes = Usable() ? Get(kFreeBytes) : 0;
    const uint32_t blocks = Usable() ? CountSizeNodes() : 0;
    const uint32_t nodes = Usable() ? CountAddrNodes() : 0;
    std::snprintf(text, len, "T=%lld,F=%u,L=%u,P=%u", static_cast<long long>(total), freeBytes,
                  blocks, nodes);
    return text;
}

uint32_t CMemory::PayloadSize(uint32_t offset) const {
    if (!Usable() || offset < 2 * kHeaderSize) {
        return 0;
    }
    const uint32_t block = offset - kHeaderSize;
    // The stored key must equal the block's own offset; Free sets it to 0 in a header it merges
    // away, so that offset stops matching.
    return Get(block + kAddrKey) == block ? BlockSize(block) : 0;
}

uint32_t CMemory::UsedBytes() const {
    return Usable() ? Get(kUsedBytes) : 0;
}

uint32_t CMemory::FreeUnheld(const std::vector<uint32_t>& held) {
    if (!Usable()) {
        return 0;
    }
    // Free locks the same mutex again while this lock is held, so a mutex passed in has to allow
    // nested locking by its holder.
    CLocker lock(mutex_);
    // The free blocks are the nodes of the address tree.
    std::set<uint32_t> freeBlocks;
    // Nodes arrive as block + 12 and in no address order, hence the subtraction and the set.
    ForEachAddrNode([&freeBlocks](uint32_t node) { freeBlocks.insert(node - kAddrKey); });
    // The blocks tile the range: walk them in address order and collect the
    // allocated ones nobody holds; they are freed after the walk, whose
    // steps a merge would change.
    const std::set<uint32_t> keep(held.begin(), held.end());
    std::vector<uint32_t> unheld;
    uint64_t keptBytes = 0;
    bool whole = false;
    uint32_t block = kHeaderSize;
    for (uint32_t steps = size_ / kHeaderSize + 2; steps != 0; --steps) {
        const uint32_t size = BlockSize(block);
        if (size == 0 || Get(block + kAddrKey) != block) break;  // damage
        const uint32_t payload = block + kHeaderSize;
        if (freeBlocks.count(block) == 0) {
            if (keep.count(payload) == 0) {
                unheld.push_back(payload);
            } else {
                keptBytes += size;
            }
        }
        const uint64_t next = static_cast<uint64_t>(payload) + size;
        if (next + kHeaderSize > size_) {
            // Only a last block that ends exactly at the range's end proves that the walk saw all
            // blocks. After an early stop the counter keeps what the calls to Free made of it.
            whole = next == size_;
            break;
        }
        block = static_cast<uint32_t>(next);
    }
    for (uint32_t payload : unheld) Free(base_ + payload);
    // A count of bytes in use that a dying owner left half changed is set
    // right from the walk, so that it does not ask for a sweep again.
    if (whole) Put(kUsedBytes, static_cast<uint32_t>(keptBytes));
    return static_cast<uint32_t>(unheld.size());
}

uint32_t CMemory::OffsetOf(const void* addr) const {
    const auto* p = static_cast<const unsigned char*>(addr);
    if (base_ == nullptr || p < base_ || p >= base_ + size_) {
        return kNoOffset;
    }
    return static_cast<uint32_t>(p - base_);
}

void* CMemory::AddressOf(uint32_t offset) const {
    // Only the range is checked, not whether a block or payload starts at the offset.
    if (base_ == nullptr || offset < kHeaderSize || offset >= size_) {
        return nullptr;
    }
    return base_ + offset;
}
