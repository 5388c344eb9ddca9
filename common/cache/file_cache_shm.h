// The shared file cache of one token: a copy of the token's directory file
// and of every logical file listed in it, in a named shared segment that
// every process using the token maps. Reads are served from the segment;
// writes go through to the card and send only the bytes that changed; each
// file has a change counter from which any process can tell that another
// one changed the file since it last read it.
#pragma once

#include "common/p11_types.h"
#include "common/result_codes.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class IToken;
class CMemory;
class CMutexShareMem;

// The directory file of the logical file system and its records.
constexpr uint16_t DIR_FILE_FID = 0x6F01;
constexpr uint32_t kDirRecordSize = 30;
// Special file ids of a directory record or cache entry.
constexpr uint16_t kFileCacheFreeFid = 0x0000;
constexpr uint16_t kFileCacheDirectoryFid = 0xFFFF;
constexpr uint16_t kFileCacheNoStorageFid = 0xFFFE;

// What the token builds its cache with.
constexpr uint32_t kFileCacheEntryCount = 50;
constexpr uint32_t kFileCacheHeapSize = 0x10000;

class IFileCache {
public:
    virtual ~IFileCache();

    // Creates the card file and an entry for it.
    virtual CK_RV CreateFile(uint16_t fid, uint32_t size, uint16_t acl, uint32_t* counter) = 0;
    // Deletes the card file and its entry.
    virtual CK_RV DeleteFile(uint16_t fid) = 0;
    // True when no entry has that fid or its counter differs from last.
    virtual bool IsModified(uint16_t fid, uint32_t last) = 0;
    virtual CK_RV GetFileSize(uint16_t fid, uint32_t* size) = 0;
    // Writes through: whole directory records for the directory file, the
    // changed span for other files (which returns the new counter).
    virtual CK_RV UpdateBinary(uint16_t fid, uint32_t offset, const uint8_t* data, uint32_t len,
                               uint32_t* counter) = 0;
    // The directory records from offset / 30 on, or a file's whole content
    // and its counter.
    virtual CK_RV ReadFile(uint16_t fid, uint32_t offset, std::vector<uint8_t>& out,
                           uint32_t* counter) = 0;
    // Marks the entry stale; its counter becomes 1.
    virtual CK_RV Invalidate(uint16_t fid) = 0;
    // Rebuilds the table and the heap from the card's directory file.
    virtual CK_RV Reset() = 0;
    // Entries of card files whose directory record was never written (a
    // creator that died or failed between CreateFile and the record) take
    // the card's record: where it is free the entry and its heap block are
    // given back; the card file stays. Only while no creation can be under
    // way in any process (under the card transaction every writer holds).
    virtual CK_RV DropUnfinished() { return CKR_OK; }

    // Holds the cache lock for the calling thread over a batch of the
    // operations above, which then take it as nested holders; CKR_OK when
    // held, to be given back by ReleaseCacheLock (CacheLockHold does both).
    // A cache without a lock of its own holds nothing.
    virtual CK_RV HoldCacheLock() { return CKR_VENDOR_NOT_SUPPORTED; }
    virtual void ReleaseCacheLock() {}
    // While the calling thread holds the cache lock: a value that changes
    // whenever the cache table (and so the directory file) may have changed
    // since the last call; 0 when the cache cannot tell, which asks the
    // caller to read the directory again.
    virtual uint64_t DirectoryStamp() const { return 0; }
};

// The cache in a System V segment named after the product's IPC GUID and
// the token id, under a process mutex of the same kind. Layout (native byte
// order, packed): initialised flag (u32), global change counter (u32),
// entryCount entries of 39 bytes, then a data area of 2 x heapSize bytes
// managed by CMemory.
class CFileCacheShm : public IFileCache {
public:
    // Attaches once, ignoring the result; a failed attach is retried by the
    // next operation. An empty token id makes every operation fail.
    CFileCacheShm(IToken* token, const std::string& tokenId, uint16_t dirFid = DIR_FILE_FID,
                  uint32_t entryCount = kFileCacheEntryCount,
                  uint32_t heapSize = kFileCacheHeapSize);
    ~CFileCacheShm() override;
    CFileCacheShm(const CFileCacheShm&) = delete;
    CFileCacheShm& operator=(const CFileCacheShm&) = delete;

    CK_RV CreateFile(uint16_t fid, uint32_t size, uint16_t acl, uint32_t* counter) override;
    CK_RV DeleteFile(uint16_t fid) override;
    bool IsModified(uint16_t fid, uint32_t last) override;
    CK_RV GetFileSize(uint16_t fid, uint32_t* size) override;
    CK_RV UpdateBinary(uint16_t fid, uint32_t offset, const uint8_t* data, uint32_t len,
                       uint32_t* counter) override;
    CK_RV ReadFile(uint16_t fid, uint32_t offset, std::vector<uint8_t>& out,
                   uint32_t* counter) override;
    CK_RV Invalidate(uint16_t fid) override;
    CK_RV Reset() override;
    // Reads the card's record of each such entry only: nothing when there
    // is none.
    CK_RV DropUnfinished() override;
    // Locks the segment of an attached cache; CKR_CANT_LOCK when the cache
    // is not attached or the segment cannot be locked.
    CK_RV HoldCacheLock() override;
    void ReleaseCacheLock() override;
    // Changes with every change to the table made in this process and with
    // every new hold of the lock (another process may have changed the
    // table in between).
    uint64_t DirectoryStamp() const override;

    // Index of the first entry with that fid (fid 0: the first free entry),
    // -1 when none. Call under the segment lock.
    virtual int FindEntry(uint16_t fid);
    // Maps the segment and, in the first process, loads it from the card.
    virtual CK_RV Attach();

    // The segment size for a table and heap size.
    static uint64_t SegmentSize(uint32_t entryCount, uint32_t heapSize);
    static std::string SegmentName(const std::string& tokenId);
    static std::string MutexName(const std::string& tokenId);

private:
    struct Entry;
    class Lock;

    Entry LoadEntry(int index) const;
    void StoreEntry(int index, const Entry& entry);
    // Points the table, the data area and the heap at a mapping.
    void UseMapping(uint8_t* base, bool formatHeap);
    // Reads the directory file and fills the table from it (stale entries,
    // the given counter), then gives each card file its block.
    CK_RV LoadDirectory(uint32_t counter, bool* tableFilled);
    CK_RV AllocBlocks();
    // Entry index takes directory record r (30 bytes) as written.
    void ApplyRecord(int index, const uint8_t* r);
    // The same for a record read back from the card.
    void ApplyCardRecord(int index, const uint8_t* r);
    // An entry of a card file whose directory record is not written yet.
    static bool IsUnfinished(const Entry& e);
    // After a failed write of count records from first: the entries take
    // the records the card holds (failing that, they are marked to be read
    // again); CKR_OK when the card holds what was written, else failure.
    CK_RV TakeRecordsFromCard(uint32_t first, uint32_t count, const uint8_t* written,
                              CK_RV failure);
    // Reads again the records of the entries so marked.
    CK_RV ReloadUnknownRecords();
    // The entry's block and its real capacity (nullptr, 0 when none).
    uint8_t* Block(const Entry& entry, uint32_t* capacity) const;
    uint32_t GlobalCounter() const;
    void SetGlobalCounter(uint32_t value);
    // Count the holds of the segment lock taken through this cache; the
    // last release ends the stamp that the holds shared.
    void EnterHold();
    void LeaveHold();
    // A new hold of the segment lock at base: counts it, follows a new
    // mapping and, for the outermost hold, reclaims unheld blocks.
    void TakeHold(uint8_t* base);
    // Frees the heap blocks that no entry holds. Every operation records
    // the blocks it takes before it lets the lock go, so between holds such
    // a block is one whose taker died holding the lock.
    void ReclaimUnheldBlocks();
    // The heap block entry index holds, 0 when none.
    uint32_t EntryBlock(uint32_t index) const;

    uint32_t entryCount_;
    uint32_t heapSize_;
    uint16_t dirFid_;
    IToken* token_;
    std::unique_ptr<CMutexShareMem> shm_;
    std::unique_ptr<CMemory> heap_;
    uint8_t* base_ = nullptr;
    uint8_t* entries_ = nullptr;
    uint8_t* data_ = nullptr;
    std::string tokenId_;
    bool attached_ = false;
    // Changed only by the thread holding the segment lock.
    uint64_t stamp_ = 1;
    int holdDepth_ = 0;
    std::atomic<std::thread::id> holder_{};
};
