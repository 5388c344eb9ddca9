#include "common/cache/file_cache_shm.h"

#include "common/cache/memory.h"
#include "common/obj_access_word.h"
#include "common/product_config.h"
#include "common/result_codes.h"
#include "common/token.h"
#include "common/util/share_mem.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>

#pragma pack(push, 1)
struct CFileCacheShm::Entry {
    uint16_t fid;
    char dir[10];
    char name[12];
    uint16_t acl;
    uint32_t counter;
    uint8_t stale;
    uint32_t dataOffset;  // from the start of the data area; 0: no block
    uint16_t used;
    uint16_t allocated;
};
#pragma pack(pop)

namespace {

constexpr uint32_t kEntrySize = 39;
constexpr uint32_t kFlagOffset = 0;
constexpr uint32_t kGlobalCounterOffset = 4;
constexpr uint32_t kTableOffset = 8;
constexpr uint32_t kInitialised = 1;
// Added to the global counter by a reset, so that files created afterwards
// start above any counter handed out before it.
constexpr uint32_t kResetCounterStep = 4096;
constexpr uint32_t kMaxFileSize = 0xFFFF;
// Stale flag bits: the cached bytes must be read from the card; the entry's
// directory record must be read from the card, a write of it having failed
// without telling what the card kept.
constexpr uint8_t kStaleContent = 1;
constexpr uint8_t kStaleRecord = 2;

// Directory record fields (little-endian).
constexpr size_t kRecFid = 0;
constexpr size_t kRecDir = 2;
constexpr size_t kRecName = 12;
constexpr size_t kRecAcl = 24;
constexpr size_t kRecUsed = 26;
constexpr size_t kRecAllocated = 28;

uint16_t GetLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

uint32_t Get32(const uint8_t* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

void Put32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, sizeof(v));
}

// A file id that names a card file with storage.
bool IsCardFid(uint16_t fid) {
    return fid != kFileCacheFreeFid && fid != kFileCacheDirectoryFid &&
           fid != kFileCacheNoStorageFid;
}

std::string IpcGuid() {
    const ProductConfig& config = GetProductConfig();
    return std::string(config.IpcNameGuid, strnlen(config.IpcNameGuid, kIpcNameGuidLen));
}

}  // namespace


IFileCache::~IFileCache() = default;

// Holds the segment lock for a scope and keeps this process's pointers on
// the current mapping.
class CFileCacheShm::Lock {
public:
    explicit Lock(CFileCacheShm& cache) : cache_(cache), holder_(*cache.shm_) {
        auto* base = static_cast<uint8_t*>(holder_.Get());
        ok_ = base != nullptr;
        if (ok_) cache.TakeHold(base);
    }
    ~Lock() {
        if (ok_) cache_.LeaveHold();
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    bool ok() const { return ok_; }

private:
    CFileCacheShm& cache_;
    MutexShareMemHolder holder_;
    bool ok_ = false;
};

CFileCacheShm::CFileCacheShm(IToken* token, const std::string& tokenId, uint16_t dirFid,
                             uint32_t entryCount, uint32_t heapSize)
    : entryCount_(entryCount),
      heapSize_(heapSize),
      dirFid_(dirFid),
      token_(token),
      tokenId_(tokenId) {
    static_assert(sizeof(Entry) == kEntrySize, "entry layout");
    Attach();
}

CFileCacheShm::~CFileCacheShm() {
    heap_.reset();
    shm_.reset();
}

uint64_t CFileCacheShm::SegmentSize(uint32_t entryCount, uint32_t heapSize) {
    return static_cast<uint64_t>(kEntrySize) * entryCount + 2ULL * heapSize + kTableOffset;
}

std::string CFileCacheShm::SegmentName(const std::string& tokenId) {
    return IpcGuid() + "_dev_shm_" + tokenId;
}

std::string CFileCacheShm::MutexName(const std::string& tokenId) {
    return IpcGuid() + "_dev_mtx_" + tokenId;
}

CFileCacheShm::Entry CFileCacheShm::LoadEntry(int index) const {
    Entry e;
    std::memcpy(&e, entries_ + static_cast<size_t>(index) * kEntrySize, kEntrySize);
    return e;
}

void CFileCacheShm::StoreEntry(int index, const Entry& entry) {
    std::memcpy(entries_ + static_cast<size_t>(index) * kEntrySize, &entry, kEntrySize);
    ++stamp_;
}

void CFileCacheShm::EnterHold() {
    if (holdDepth_++ == 0) holder_.store(std::this_thread::get_id());
}

void CFileCacheShm::LeaveHold() {
    if (holdDepth_ > 0 && --holdDepth_ == 0) {
        ++stamp_;
        holder_.store(std::thread::id());
    }
}

void CFileCacheShm::TakeHold(uint8_t* base) {
    EnterHold();
    if (base != base_) UseMapping(base, false);
    if (holdDepth_ == 1) ReclaimUnheldBlocks();
}

uint32_t CFileCacheShm::EntryBlock(uint32_t index) const {
    uint32_t offset = 0;
    std::memcpy(&offset,
                entries_ + static_cast<size_t>(index) * kEntrySize + offsetof(Entry, dataOffset),
                sizeof(offset));
    return offset != 0 && heap_->PayloadSize(offset) != 0 ? offset : 0;
}

void CFileCacheShm::ReclaimUnheldBlocks() {
    if (heap_ == nullptr || entries_ == nullptr) return;
    uint64_t heldBytes = 0;
    for (uint32_t i = 0; i < entryCount_; ++i) {
        const uint32_t offset = EntryBlock(i);
        if (offset != 0) heldBytes += heap_->PayloadSize(offset);
    }
    // The heap counts the bytes of its allocated blocks: only when the
    // entries hold fewer is a block without an entry looked for (the list
    // of held blocks is made only then, off the path of every lock).
    if (heap_->UsedBytes() <= heldBytes) return;
    std::vector<uint32_t> held;
    held.reserve(entryCount_);
    for (uint32_t i = 0; i < entryCount_; ++i) {
        const uint32_t offset = EntryBlock(i);
        if (offset != 0) held.push_back(offset);
    }
    heap_->FreeUnheld(held);
}

uint64_t CFileCacheShm::DirectoryStamp() const {
    return holder_.load() == std::this_thread::get_id() ? stamp_ : 0;
}

uint32_t CFileCacheShm::GlobalCounter() const {
    return Get32(base_ + kGlobalCounterOffset);
}

void CFileCacheShm::SetGlobalCounter(uint32_t value) {
    Put32(base_ + kGlobalCounterOffset, value);
}

void CFileCacheShm::UseMapping(uint8_t* base, bool formatHeap) {
    ++stamp_;
    base_ = base;
    entries_ = base + kTableOffset;
    data_ = entries_ + static_cast<size_t>(kEntrySize) * entryCount_;
    if (formatHeap) {
        std::memset(data_, 0, 2 * static_cast<size_t>(heapSize_));
    }
    heap_ = std::make_unique<CMemory>(data_, 2 * heapSize_, nullptr, formatHeap);
}

int CFileCacheShm::FindEntry(uint16_t fid) {
    if (entries_ == nullptr) {
        return -1;
    }
    for (uint32_t i = 0; i < entryCount_; ++i) {
        uint16_t f = 0;
        std::memcpy(&f, entries_ + static_cast<size_t>(i) * kEntrySize, sizeof(f));
        if (f == fid) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

uint8_t* CFileCacheShm::Block(const Entry& entry, uint32_t* capacity) const {
    *capacity = 0;
    if (entry.dataOffset == 0 || heap_ == nullptr) {
        return nullptr;
    }
    *capacity = heap_->PayloadSize(entry.dataOffset);
    return *capacity != 0 ? data_ + entry.dataOffset : nullptr;
}

CK_RV CFileCacheShm::AllocBlocks() {
    for (uint32_t i = 0; i < entryCount_; ++i) {
        Entry e = LoadEntry(static_cast<int>(i));
        if (!IsCardFid(e.fid) || e.allocated == 0 || e.dataOffset != 0) {
            continue;
        }
        void* p = heap_->Alloc(e.allocated);
        if (p == nullptr) {
            return CKR_HOST_MEMORY;
        }
        e.dataOffset = heap_->OffsetOf(p);
        StoreEntry(static_cast<int>(i), e);
    }
    return CKR_OK;
}

CK_RV CFileCacheShm::LoadDirectory(uint32_t counter, bool* tableFilled) {
    std::vector<uint8_t> records(static_cast<size_t>(entryCount_) * kDirRecordSize);
    const CK_RV rv = token_->ReadBinary(dirFid_, records.data(), 0,
                                        static_cast<uint32_t>(records.size()));
    if (rv != CKR_OK) {
        return rv;
    }
    for (uint32_t i = 0; i < entryCount_; ++i) {
        const uint8_t* r = records.data() + static_cast<size_t>(i) * kDirRecordSize;
        Entry e;
        std::memset(&e, 0, sizeof(e));
        e.fid = GetLe16(r + kRecFid);
        std::memcpy(e.dir, r + kRecDir, sizeof(e.dir));
        std::memcpy(e.name, r + kRecName, sizeof(e.name));
        e.acl = GetLe16(r + kRecAcl);
        e.used = GetLe16(r + kRecUsed);
        e.allocated = GetLe16(r + kRecAllocated);
        e.counter = counter;
        e.stale = 1;
        StoreEntry(static_cast<int>(i), e);
    }
    *tableFilled = true;
    return AllocBlocks();
}

void CFileCacheShm::ApplyRecord(int index, const uint8_t* r) {
    Entry e = LoadEntry(index);
    const uint16_t recordFid = GetLe16(r + kRecFid);
    // A record that stops naming the entry's file frees its block.
    uint32_t capacity = 0;
    if (recordFid != e.fid) {
        if (uint8_t* block = Block(e, &capacity)) heap_->Free(block);
        e.dataOffset = 0;
        e.stale = 1;
    }
    e.fid = recordFid;
    std::memcpy(e.dir, r + kRecDir, sizeof(e.dir));
    std::memcpy(e.name, r + kRecName, sizeof(e.name));
    e.acl = GetLe16(r + kRecAcl);
    e.used = GetLe16(r + kRecUsed);
    e.allocated = GetLe16(r + kRecAllocated);
    e.stale &= static_cast<uint8_t>(~kStaleRecord);
    StoreEntry(index, e);
}

bool CFileCacheShm::IsUnfinished(const Entry& e) {
    return IsCardFid(e.fid) && e.name[0] == '\0' && e.dir[0] == '\0';
}

void CFileCacheShm::ApplyCardRecord(int index, const uint8_t* r) {
    const Entry e = LoadEntry(index);
    // A card file made for a record not written yet keeps its entry while
    // the card's record is still free: its creator deletes it, or
    // DropUnfinished once no creation can be under way.
    if (GetLe16(r + kRecFid) == kFileCacheFreeFid && IsUnfinished(e)) {
        Entry kept = e;
        kept.stale &= static_cast<uint8_t>(~kStaleRecord);
        StoreEntry(index, kept);
        return;
    }
    ApplyRecord(index, r);
}

CK_RV CFileCacheShm::TakeRecordsFromCard(uint32_t first, uint32_t count, const uint8_t* written,
                                         CK_RV failure) {
    // The failed write may have reached the card, whole or in part: the
    // entries take what the card holds, and a write that did land counts
    // as done.
    const uint32_t len = count * kDirRecordSize;
    std::vector<uint8_t> held(len);
    if (token_->ReadBinary(dirFid_, held.data(), first * kDirRecordSize, len) != CKR_OK) {
        for (uint32_t k = 0; k < count; ++k) {
            Entry e = LoadEntry(static_cast<int>(first + k));
            e.stale |= kStaleRecord;
            StoreEntry(static_cast<int>(first + k), e);
        }
        return failure;
    }
    for (uint32_t k = 0; k < count; ++k) {
        ApplyCardRecord(static_cast<int>(first + k), held.data() + k * kDirRecordSize);
    }
    return std::memcmp(held.data(), written, len) == 0 ? CKR_OK : failure;
}

CK_RV CFileCacheShm::ReloadUnknownRecords() {
    for (uint32_t i = 0; i < entryCount_; ++i) {
        if ((LoadEntry(static_cast<int>(i)).stale & kStaleRecord) == 0) continue;
        uint8_t r[kDirRecordSize] = {};
        const CK_RV rv = token_->ReadBinary(dirFid_, r, i * kDirRecordSize, kDirRecordSize);
        if (rv != CKR_OK) return rv;
        ApplyCardRecord(static_cast<int>(i), r);
    }
    return CKR_OK;
}

CK_RV CFileCacheShm::Attach() {
    if (attached_) {
        return CKR_OK;
    }
    // Without a token id every such token would share one segment.
    if (tokenId_.empty() || token_ == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    const uint64_t size = SegmentSize(entryCount_, heapSize_);
    if (entryCount_ == 0 || size > static_cast<uint64_t>(INT32_MAX)) {
        return CKR_ARGUMENTS_BAD;
    }
    heap_.reset();
    base_ = entries_ = data_ = nullptr;
    // A retry keeps the segment object of the failed attempt: dropping its
    // mapping first could leave the segment unmapped everywhere, which
    // clears it.
    if (shm_ == nullptr) {
        shm_ = std::make_unique<CMutexShareMem>(SegmentName(tokenId_), MutexName(tokenId_),
                                                static_cast<int32_t>(size));
    }
    MutexShareMemHolder hold(*shm_);
    auto* base = static_cast<uint8_t*>(hold.Get());
    if (base == nullptr) {
        return CKR_CANT_LOCK;
    }
    const bool first = Get32(base + kFlagOffset) != kInitialised;
    UseMapping(base, first);
    if (!first) {
        attached_ = true;
        return CKR_OK;
    }
    SetGlobalCounter(0);
    std::memset(entries_, 0, static_cast<size_t>(kEntrySize) * entryCount_);
    // The segment counts as initialised only once the table holds the
    // card's directory; until then every process that attaches loads it.
    bool filled = false;
    const CK_RV rv = LoadDirectory(1, &filled);
    if (filled) {
        Put32(base + kFlagOffset, kInitialised);
    }
    if (rv != CKR_OK) {
        return rv;
    }
    attached_ = true;
    return CKR_OK;
}

CK_RV CFileCacheShm::CreateFile(uint16_t fid, uint32_t size, uint16_t acl, uint32_t* counter) {
    CK_RV rv = Attach();
    if (rv != CKR_OK) return rv;
    Lock lock(*this);
    if (!lock.ok()) return CKR_CANT_LOCK;
    if (!IsCardFid(fid) || fid == dirFid_ || size > kMaxFileSize) {
        return CKR_ARGUMENTS_BAD;
    }
    if (FindEntry(fid) >= 0) return CKR_VENDOR_ALREADY_EXISTS;
    const int index = FindEntry(kFileCacheFreeFid);
    if (index < 0) return CKR_HOST_MEMORY;
    void* block = heap_->Alloc(static_cast<int>(size));
    if (block == nullptr) return CKR_HOST_MEMORY;

    uint8_t a = 0, b = 0, c = 0, d = 0;
    AclToAccessBytes(acl, &a, &b, &c, &d);
    rv = token_->CreateBinaryFile(fid, static_cast<uint16_t>(size), a, b, d);
    if (rv != CKR_OK) {
        heap_->Free(block);
        return rv;
    }
    // The name follows with the directory record, which the file system
    // writes once the content is in place.
    Entry e;
    std::memset(&e, 0, sizeof(e));
    e.fid = fid;
    e.acl = acl;
    e.dataOffset = heap_->OffsetOf(block);
    e.used = static_cast<uint16_t>(size);
    e.allocated = static_cast<uint16_t>(size);
    e.stale = 1;
    e.counter = GlobalCounter() + 1;
    StoreEntry(index, e);
    if (counter != nullptr) *counter = e.counter;
    return CKR_OK;
}

CK_RV CFileCacheShm::DeleteFile(uint16_t fid) {
    CK_RV rv = Attach();
    if (rv != CKR_OK) return rv;
    Lock lock(*this);
    if (!lock.ok()) return CKR_CANT_LOCK;
    const int index = fid == kFileCacheFreeFid ? -1 : FindEntry(fid);
    if (index < 0) return CKR_VENDOR_NOT_FOUND;
    rv = token_->DeleteFile(fid);
    Entry e = LoadEntry(index);
    if (rv != CKR_OK) {
        // Whether the card still holds the file is not known: the next read
        // asks the card.
        e.stale |= kStaleContent;
        StoreEntry(index, e);
        return rv;
    }
    uint32_t capacity = 0;
    if (uint8_t* block = Block(e, &capacity)) heap_->Free(block);
    std::memset(&e, 0, sizeof(e));
    StoreEntry(index, e);
    return CKR_OK;
}

bool CFileCacheShm::IsModified(uint16_t fid, uint32_t last) {
    if (Attach() != CKR_OK) return false;
    Lock lock(*this);
    if (!lock.ok()) return false;
    const int index = fid == kFileCacheFreeFid ? -1 : FindEntry(fid);
    if (index < 0) return true;
    return LoadEntry(index).counter != last;
}

CK_RV CFileCacheShm::GetFileSize(uint16_t fid, uint32_t* size) {
    CK_RV rv = Attach();
    if (rv != CKR_OK) return rv;
    Lock lock(*this);
    if (!lock.ok()) return CKR_CANT_LOCK;
    const int index = fid == kFileCacheFreeFid ? -1 : FindEntry(fid);
    if (index < 0) return CKR_VENDOR_NOT_FOUND;
    if (size == nullptr) return CKR_ARGUMENTS_BAD;
    *size = LoadEntry(index).used;
    return CKR_OK;
}

CK_RV CFileCacheShm::UpdateBinary(uint16_t fid, uint32_t offset, const uint8_t* data,
                                  uint32_t len, uint32_t* counter) {
    CK_RV rv = Attach();
    if (rv != CKR_OK) return rv;
    Lock lock(*this);
    if (!lock.ok()) return CKR_CANT_LOCK;
    if (data == nullptr && len != 0) return CKR_ARGUMENTS_BAD;

    if (fid == dirFid_) {
        if (offset % kDirRecordSize != 0 || len % kDirRecordSize != 0) return CKR_ARGUMENTS_BAD;
        const uint64_t first = offset / kDirRecordSize;
        const uint64_t count = len / kDirRecordSize;
        if (first + count > entryCount_) return CKR_ARGUMENTS_BAD;
        rv = token_->UpdateBinary(fid, offset, data, len);
        if (rv != CKR_OK) return TakeRecordsFromCard(static_cast<uint32_t>(first),
                                                     static_cast<uint32_t>(count), data, rv);
        for (uint64_t k = 0; k < count; ++k) {
            ApplyRecord(static_cast<int>(first + k), data + k * kDirRecordSize);
        }
        return CKR_OK;
    }

    const int index = fid == kFileCacheFreeFid ? -1 : FindEntry(fid);
    if (index < 0) return CKR_VENDOR_NOT_FOUND;
    Entry e = LoadEntry(index);
    // An entry left without a block by an exhausted heap gets one now.
    if (IsCardFid(e.fid) && e.allocated != 0 && e.dataOffset == 0) {
        void* p = heap_->Alloc(e.allocated);
        if (p == nullptr) return CKR_HOST_MEMORY;
        e.dataOffset = heap_->OffsetOf(p);
        e.stale = 1;
        StoreEntry(index, e);
    }
    uint32_t capacity = 0;
    uint8_t* block = Block(e, &capacity);
    // Writes stay inside the file's allocated size and inside the block
    // that really holds it, whichever is smaller.
    const uint32_t limit = std::min<uint32_t>(e.allocated, capacity);
    if (static_cast<uint64_t>(offset) + len > limit) return CKR_DEVICE_MEMORY;
    if (len == 0) return CKR_OK;

    uint32_t start = offset;
    uint32_t end = offset + len;
    if (e.stale == 0) {
        while (start < end && data[start - offset] == block[start]) ++start;
        while (end > start && data[end - 1 - offset] == block[end - 1]) --end;
        if (start == end) return CKR_OK;
    }
    rv = token_->UpdateBinary(fid, start, data + (start - offset), end - start);
    if (rv != CKR_OK) {
        // The card may hold the old bytes or the new ones: the next read
        // takes them from the card, and the new counter tells every holder
        // of the file to read it again.
        e.stale |= kStaleContent;
        ++e.counter;
        StoreEntry(index, e);
        SetGlobalCounter(GlobalCounter() + 1);
        return rv;
    }
    std::memcpy(block + offset, data, len);
    // Only a write of the whole content makes a stale copy whole again.
    if (offset == 0 && len >= e.used) e.stale &= kStaleRecord;
    ++e.counter;
    StoreEntry(index, e);
    if (counter != nullptr) *counter = e.counter;
    SetGlobalCounter(GlobalCounter() + 1);
    return CKR_OK;
}

CK_RV CFileCacheShm::ReadFile(uint16_t fid, uint32_t offset, std::vector<uint8_t>& out,
                              uint32_t* counter) {
    CK_RV rv = Attach();
    if (rv != CKR_OK) return rv;
    Lock lock(*this);
    if (!lock.ok()) return CKR_CANT_LOCK;

    if (fid == dirFid_) {
        if (offset % kDirRecordSize != 0 || offset / kDirRecordSize > entryCount_) {
            return CKR_ARGUMENTS_BAD;
        }
        rv = ReloadUnknownRecords();
        if (rv != CKR_OK) return rv;
        const uint32_t first = offset / kDirRecordSize;
        std::vector<uint8_t> records(static_cast<size_t>(entryCount_ - first) * kDirRecordSize);
        for (uint32_t i = first; i < entryCount_; ++i) {
            const Entry e = LoadEntry(static_cast<int>(i));
            uint8_t* r = records.data() + static_cast<size_t>(i - first) * kDirRecordSize;
            PutLe16(r + kRecFid, e.fid);
            std::memcpy(r + kRecDir, e.dir, sizeof(e.dir));
            std::memcpy(r + kRecName, e.name, sizeof(e.name));
            PutLe16(r + kRecAcl, e.acl);
            PutLe16(r + kRecUsed, e.used);
            PutLe16(r + kRecAllocated, e.allocated);
        }
        out.swap(records);
        return CKR_OK;
    }

    const int index = fid == kFileCacheFreeFid ? -1 : FindEntry(fid);
    if (index < 0) return CKR_VENDOR_NOT_FOUND;
    Entry e = LoadEntry(index);
    uint32_t capacity = 0;
    uint8_t* block = Block(e, &capacity);
    if (e.stale != 0) {
        uint32_t cardSize = 0;
        rv = token_->SelectFileWithSize(fid, &cardSize);
        if (rv != CKR_OK) return rv;
        if (cardSize > kMaxFileSize) return CKR_DEVICE_ERROR;
        // The whole card file is read, into a block that can hold it.
        if (cardSize != 0 && (cardSize != e.used || cardSize > capacity)) {
            void* p = heap_->Alloc(static_cast<int>(cardSize));
            if (p == nullptr) return CKR_HOST_MEMORY;
            if (block != nullptr) heap_->Free(block);
            e.dataOffset = heap_->OffsetOf(p);
            block = Block(e, &capacity);
        }
        e.used = static_cast<uint16_t>(cardSize);
        StoreEntry(index, e);
        if (cardSize != 0) {
            rv = token_->ReadBinary(fid, block, 0, cardSize);
            if (rv != CKR_OK) return rv;
        }
        e.stale &= kStaleRecord;
        StoreEntry(index, e);
    }
    const uint32_t n = std::min<uint32_t>(e.used, capacity);
    out.assign(block, block + n);
    if (counter != nullptr) *counter = e.counter;
    return CKR_OK;
}

CK_RV CFileCacheShm::Invalidate(uint16_t fid) {
    CK_RV rv = Attach();
    if (rv != CKR_OK) return rv;
    Lock lock(*this);
    if (!lock.ok()) return CKR_CANT_LOCK;
    const int index = fid == kFileCacheFreeFid ? -1 : FindEntry(fid);
    if (index < 0) return CKR_VENDOR_NOT_FOUND;
    Entry e = LoadEntry(index);
    e.counter = 1;
    e.stale = 1;
    StoreEntry(index, e);
    return CKR_OK;
}

CK_RV CFileCacheShm::DropUnfinished() {
    CK_RV rv = Attach();
    if (rv != CKR_OK) return rv;
    Lock lock(*this);
    if (!lock.ok()) return CKR_CANT_LOCK;
    for (uint32_t i = 0; i < entryCount_; ++i) {
        if (!IsUnfinished(LoadEntry(static_cast<int>(i)))) continue;
        uint8_t r[kDirRecordSize] = {};
        rv = token_->ReadBinary(dirFid_, r, i * kDirRecordSize, kDirRecordSize);
        if (rv != CKR_OK) return rv;
        // No creator is left to write the record: the entry mirrors the
        // card's record from now on, and a free one frees the block.
        ApplyRecord(static_cast<int>(i), r);
    }
    return CKR_OK;
}

CK_RV CFileCacheShm::HoldCacheLock() {
    // Only once attached: an attach made here would add the card reads of a
    // failing attach to those the operations inside make anyway. After a
    // successful attach the segment object stays for the life of this
    // cache, so the hold and the operations inside lock the same one.
    if (!attached_ || shm_ == nullptr) return CKR_CANT_LOCK;
    auto* base = static_cast<uint8_t*>(shm_->Lock());
    if (base == nullptr) return CKR_CANT_LOCK;
    TakeHold(base);
    return CKR_OK;
}

void CFileCacheShm::ReleaseCacheLock() {
    if (shm_ == nullptr) return;
    LeaveHold();
    shm_->Unlock();
}

CK_RV CFileCacheShm::Reset() {
    CK_RV rv = Attach();
    if (rv != CKR_OK) return rv;
    Lock lock(*this);
    if (!lock.ok()) return CKR_CANT_LOCK;
    SetGlobalCounter(GlobalCounter() + kResetCounterStep);
    UseMapping(base_, true);
    std::memset(entries_, 0, static_cast<size_t>(kEntrySize) * entryCount_);
    bool filled = false;
    return LoadDirectory(0, &filled);
}
