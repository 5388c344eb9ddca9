// The logical file system of this card model: a directory file of 50
// records, read and written through the token's shared file cache.
#pragma once

#include "common/fs/file_system.h"

#include <cstdint>
#include <string>
#include <vector>

class IFileCache;
class IToken;

// Card file ids handed to new files: 0x2400, 0x2420, ... 0x33E0.
constexpr uint16_t kFsFirstFileFid = 0x2400;
constexpr uint16_t kFsFileFidStep = 0x20;
constexpr uint32_t kFsFileFidCount = 128;
// Whether fid lies in that range.
bool IsFsFileFid(uint16_t fid);
// Records a creation leaves free, so that a rewrite (new copy, then the
// switch) always finds one for its copy.
constexpr uint32_t kFsSpareRecords = 1;
// Largest file a 16-bit size field can describe.
constexpr uint32_t kFsMaxFileSize = 0xFFFF;

// Record bytes <-> DirRecord, little-endian.
void EncodeDirRecord(const DirRecord& rec, uint8_t out[kDirRecordBytes]);
DirRecord DecodeDirRecord(const uint8_t in[kDirRecordBytes]);
// A NUL-padded name field as text; a field filled to its end has no
// terminator, so its length is bounded by the field.
std::string DirRecordName(const char* field, size_t fieldLen);

class CFileSystemWren : public IFileSystem {
public:
    // Reads the directory once (its result is not used: every operation
    // reads it again).
    CFileSystemWren(IFileCache* cache, IToken* token, uint16_t dirFid, const std::string& tokenId);
    ~CFileSystemWren() override = default;
    CFileSystemWren(const CFileSystemWren&) = delete;
    CFileSystemWren& operator=(const CFileSystemWren&) = delete;

    bool IsUsableDirName(const std::string& dir) override;
    bool IsModified(const std::string& dir, const std::string& name, uint32_t last) override;
    CK_RV CreateDir(const std::string& dir, uint16_t acl, uint32_t* counter) override;
    CK_RV DeleteDir(const std::string& dir) override;
    CK_RV ListDir(const std::string& dir, std::vector<std::string>& dirs,
                  std::vector<std::string>& files, int* reserved) override;
    CK_RV CreateFile(const std::string& dir, const std::string& name, uint32_t usedSize,
                     uint32_t allocSize, uint16_t acl, uint32_t* counter) override;
    CK_RV DeleteFile(const std::string& dir, const std::string& name) override;
    CK_RV WriteFile(const std::string& dir, const std::string& name, uint32_t offset,
                    const uint8_t* data, uint32_t len, uint32_t* counter) override;
    CK_RV ReadFile(const std::string& dir, const std::string& name, uint32_t offset,
                   std::vector<uint8_t>& out, uint32_t* counter) override;
    CK_RV WriteFileResized(const std::string& dir, const std::string& name, uint32_t size,
                           uint32_t* counter, const uint8_t* data) override;
    CK_RV GetFileSize(const std::string& dir, const std::string& name, uint32_t* size) override;
    CK_RV GetFileAcl(const std::string& dir, const std::string& name, uint16_t* acl) override;
    CK_RV Reload(bool resetCache) override;
    CK_RV CreateFileWithData(const std::string& dir, const std::string& name, uint16_t acl,
                             const uint8_t* data, uint32_t len) override;
    CK_RV RenameFile(const std::string& dir, const std::string& name,
                     const std::string& newName) override;
    // Decides from the card's own directory records, read afresh; a shared
    // cache that differs from them is rebuilt from the card first.
    CK_RV Tidy(const std::vector<uint16_t>& cardFids) override;
    CK_RV DropUnfinished() override;
    CK_RV HoldCacheLock() override;
    void ReleaseCacheLock() override;

    // A card file id that no record holds and the card does not list; 0
    // when none is left.
    uint16_t AllocFID();
    CK_RV RefreshRecords();
    CK_RV WriteRecords(uint16_t fid, uint32_t first, uint32_t count, const DirRecord* records);
    // Copies at most count records, and no more than the cache gave.
    CK_RV ReadRecords(uint16_t fid, uint32_t first, uint32_t count, DirRecord* records);

    const std::vector<DirRecord>& Records() const { return m_vecRecords; }

private:
    // Index of the root (0, dir empty and fname NULL), a directory (fname
    // NULL) or a file; -1 when absent. Records that break the invariants of
    // their kind (a directory with a file name, a file without a card or
    // no-storage id) never match.
    int FindRecordByNAME(const std::string& dir, const std::string* fname) const;
    int FindFreeRecord() const;
    // The first free record for a new directory or file: -1 when only the
    // spare records are left.
    int FindRecordForCreation() const;
    // The directory records as the card holds them.
    CK_RV ReadCardRecords(std::vector<DirRecord>* records);
    CK_RV WriteRecordAt(int index, const DirRecord& rec);
    // Any file record (in any directory) with that name.
    bool AnyFileNamed(const std::string& name) const;
    CK_RV CreateFileLocked(const std::string& dir, const std::string& name, uint32_t usedSize,
                           uint32_t allocSize, uint16_t acl, const uint8_t* data);
    CK_RV DeleteFileAt(int index);
    // Whether, after a failed record write, record index is known to be rec
    // on the card.
    bool HoldsRecord(int index, const DirRecord& rec) const;
    // Whether a record (a finished one, with a name) holds the card file.
    bool NamesCardFile(uint16_t fid) const;
    // The records of the file, lowest first; lookups find the first.
    std::vector<int> CopiesOf(const std::string& dir, const std::string& name) const;
    // Deletes every record of the file but the one lookups find.
    CK_RV DropHiddenCopies(const std::string& dir, const std::string& name);
    // The file of record index, with size bytes of data (NULL: zeros), as a
    // new copy in the first free record; the old copy goes once the new one
    // is written.
    CK_RV ReplaceFileAt(int index, uint32_t size, const uint8_t* data, uint32_t* counter);
    // len bytes at offset into the file of record index: in place when the
    // changed bytes fit one card command, else as a new copy.
    CK_RV WriteAt(int index, uint32_t offset, const uint8_t* data, uint32_t len,
                  uint32_t* counter);
    // A card file and its cache entry at the first free record, with data
    // written; its record is not written yet.
    CK_RV MakeCardFile(uint32_t size, uint16_t acl, const uint8_t* data, uint16_t* fid,
                       uint32_t* counter);

    uint16_t m_dirFid;
    std::vector<DirRecord> m_vecRecords;
    std::string m_tokenId;
    IFileCache* m_cache;
    // The cache's directory stamp that m_vecRecords was decoded under; 0
    // when they must be read again.
    uint64_t m_recordsStamp = 0;
    // False when a record write failed and the directory could not be read
    // again: what the card kept is not known.
    bool m_recordsKnown = true;
    IToken* m_token;
};
