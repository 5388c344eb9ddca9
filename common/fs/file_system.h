// Named directories and files on the token. The card only knows file ids;
// a directory file of fixed records maps names to them.
#pragma once

#include "common/p11_types.h"
#include "common/result_codes.h"

#include <cstdint>
#include <string>
#include <vector>

// Name limits, in characters.
constexpr size_t kFsDirNameMax = 10;
constexpr size_t kFsFileNameMax = 12;

// Special values of a record's fid.
constexpr uint16_t INVALID_FID = 0x0000;      // free record
constexpr uint16_t DIRECTORY_FID = 0xFFFF;    // a directory
constexpr uint16_t NO_STORAGE_FID = 0xFFFE;   // a file without a card file

// Records in the directory file.
constexpr uint32_t kFsRecordCount = 50;

// One record of the directory file: 30 bytes, little-endian, packed. The
// names are NUL-padded and carry no terminator at their full length.
#pragma pack(push, 1)
struct DirRecord {
    uint16_t fid;
    char dir[kFsDirNameMax];     // own name (directory) or holder's (file)
    char fname[kFsFileNameMax];  // empty for a directory
    uint16_t acl;
    uint16_t usedSize;
    uint16_t allocSize;
};
#pragma pack(pop)
constexpr size_t kDirRecordBytes = 30;
static_assert(sizeof(DirRecord) == kDirRecordBytes, "directory record is 30 bytes");

// Results (besides the CKR_* values): FS_ERR_NO_DIRECTORY, FS_ERR_NO_FILE,
// FS_ERR_DIRECTORY_EXISTS, FS_ERR_FILE_EXISTS, FS_ERR_DIRECTORY_NOT_EMPTY
// (common/result_codes.h); CKR_ARGUMENTS_BAD for bad names; CKR_DEVICE_MEMORY
// for a full directory file; CKR_GENERAL_ERROR when no card file id is free.
// The empty directory name is the root.
class IFileSystem {
public:
    virtual ~IFileSystem() = default;

    // At most 10 characters and the directory could be read.
    virtual bool IsUsableDirName(const std::string& dir) = 0;
    // True when the file is gone or its change counter differs from last.
    virtual bool IsModified(const std::string& dir, const std::string& name, uint32_t last) = 0;
    virtual CK_RV CreateDir(const std::string& dir, uint16_t acl, uint32_t* counter) = 0;
    virtual CK_RV DeleteDir(const std::string& dir) = 0;
    // Root: every directory name in dirs. files: the files of dir, in
    // record order. reserved is set to 0.
    virtual CK_RV ListDir(const std::string& dir, std::vector<std::string>& dirs,
                          std::vector<std::string>& files, int* reserved) = 0;
    // Allocated size 0 makes a file without a card file.
    virtual CK_RV CreateFile(const std::string& dir, const std::string& name, uint32_t usedSize,
                             uint32_t allocSize, uint16_t acl, uint32_t* counter) = 0;
    virtual CK_RV DeleteFile(const std::string& dir, const std::string& name) = 0;
    // counter: the file's new change counter, 0 when nothing changed.
    virtual CK_RV WriteFile(const std::string& dir, const std::string& name, uint32_t offset,
                            const uint8_t* data, uint32_t len, uint32_t* counter) = 0;
    // The used bytes of the file and its change counter.
    virtual CK_RV ReadFile(const std::string& dir, const std::string& name, uint32_t offset,
                           std::vector<uint8_t>& out, uint32_t* counter) = 0;
    // Writes a whole file of size bytes (data may be NULL: size only),
    // re-creating it with its access word when its allocated size differs.
    virtual CK_RV WriteFileResized(const std::string& dir, const std::string& name, uint32_t size,
                                   uint32_t* counter, const uint8_t* data) = 0;
    virtual CK_RV GetFileSize(const std::string& dir, const std::string& name,
                              uint32_t* size) = 0;
    // The file's access word, or the directory's own when name is empty.
    virtual CK_RV GetFileAcl(const std::string& dir, const std::string& name, uint16_t* acl) = 0;
    // Drops this process's copy of the directory and reads it again; with
    // resetCache the shared cache is first rebuilt from the card.
    virtual CK_RV Reload(bool resetCache) {
        (void)resetCache;
        return CKR_OK;
    }
    // A new file of len bytes holding data, used and allocated size len;
    // the file appears only once its content is written.
    virtual CK_RV CreateFileWithData(const std::string& dir, const std::string& name, uint16_t acl,
                                     const uint8_t* data, uint32_t len) {
        CK_RV rv = CreateFile(dir, name, len, len, acl, nullptr);
        if (rv == CKR_OK && len != 0) rv = WriteFile(dir, name, 0, data, len, nullptr);
        return rv;
    }
    // Gives a file another name in its directory with one record write:
    // either name finds the whole file, never both.
    virtual CK_RV RenameFile(const std::string& dir, const std::string& name,
                             const std::string& newName) {
        (void)dir;
        (void)name;
        (void)newName;
        return CKR_VENDOR_NOT_SUPPORTED;
    }
    // Removes what interrupted writes left, given the FIDs the card lists:
    // records without their card file, copies that a lower record of the
    // same name hides, records of unfinished creations, and card files of
    // the file range that no record holds.
    virtual CK_RV Tidy(const std::vector<uint16_t>& cardFids) {
        (void)cardFids;
        return CKR_OK;
    }
    // Forgets creations that never wrote their record (their creator died
    // or failed): where the card's record is free, the shared cache gives
    // back their entries and heap blocks; their card files are left to the
    // tidy. Only while no creation can be under way in any process.
    virtual CK_RV DropUnfinished() { return CKR_OK; }
    // Holds the lock of the shared cache under the file system over a batch
    // of the operations above (see IFileCache::HoldCacheLock); CKR_OK when
    // held. A file system without a shared cache holds nothing.
    virtual CK_RV HoldCacheLock() { return CKR_VENDOR_NOT_SUPPORTED; }
    virtual void ReleaseCacheLock() {}
};
