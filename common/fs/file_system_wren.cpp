/*
 * Keeps named files on a card that knows only numeric ids, using a directory file of fixed records
 * that is decoded into m_vecRecords. Public operations check their names, bring the records up to
 * date through RefreshRecords, look up a record index and then act on it; record changes go
 * through WriteRecordAt. Content is read and written through the cache, while card files whose
 * record has been cleared are deleted through the token. A card file is made before the record
 * that names it and deleted after that record is cleared, so an interruption leaves an unnamed
 * card file rather than a name without content. Where two records carry one name, the lower index
 * wins.
 */
#include "common/fs/file_system_wren.h"

#include "common/cache/cache_lock_hold.h"
#include "common/cache/file_cache_shm.h"
#include "common/token.h"
#include "common/token/token_wren_files.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace {

// The offsets follow the packed layout: 2 bytes of id, 10 of directory name, 12 of file name, then
// three 16-bit words, 30 bytes in all.
constexpr size_t kOffFid = 0;
constexpr size_t kOffDir = 2;
constexpr size_t kOffName = 12;
constexpr size_t kOffAcl = 24;
constexpr size_t kOffUsed = 26;
constexpr size_t kOffAlloc = 28;

void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t GetLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

bool DirNameOk(const std::string& dir) {
    return dir.size() <= kFsDirNameMax;
}

// An empty name is refused because a record's empty name field has its own meaning: a directory,
// or a file record that Tidy treats as unfinished.
bool FileNameOk(const std::string& name) {
    return !name.empty() && name.size() <= kFsFileNameMax;
}

// Field equality over the whole field: the name NUL-padded to its width.
bool FieldEquals(const char* field, size_t fieldLen, const std::string& name) {
    const size_t n = name.size();
    if (n > fieldLen) return false;
    // Byte by byte: the fields are a dozen bytes and mostly differ early.
    for (size_t i = 0; i < n; ++i) {
        if (field[i] != name[i] || field[i] == '\0') return false;
    }
    // A name as wide as its field has no terminator to look for. A shorter one must be followed by
    // NUL, so "abc" does not match a field holding "abcd".
    return n == fieldLen || field[n] == '\0';
}

void SetField(char* field, size_t fieldLen, const std::string& name) {
    // Clearing the field first gives the NUL padding that FieldEquals and the whole-record
    // comparisons depend on. A longer name would be cut, so callers check lengths beforehand.
    std::memset(field, 0, fieldLen);
    std::memcpy(field, name.data(), std::min(fieldLen, name.size()));
}

// A file without storage carries NO_STORAGE_FID and still counts as a file here.
bool IsFileRecord(const DirRecord& r) {
    return r.fid != INVALID_FID && r.fid != DIRECTORY_FID;
}

bool IsDirRecord(const DirRecord& r) {
    return r.fid == DIRECTORY_FID && r.fname[0] == '\0';
}

// An id of 0 is INVALID_FID, so a zeroed record is a free one. Writing it over a slot is how
// entries are deleted.
DirRecord ZeroRecord() {
    DirRecord r;
    std::memset(&r, 0, sizeof(r));
    return r;
}

}  // namespace

// File ids lie kFsFileFidStep apart, starting at kFsFirstFileFid. An id between two steps, or past
// the last one, is not ours, and Tidy then leaves that card file alone.
bool IsFsFileFid(uint16_t fid) {
    if (fid < kFsFirstFileFid) return false;
    const uint32_t step = static_cast<uint32_t>(fid - kFsFirstFileFid);
    return step % kFsFileFidStep == 0 && step / kFsFileFidStep < kFsFileFidCount;
}

// Numbers are written byte by byte, so the stored form does not depend on the host's byte order.
void EncodeDirRecord(const DirRecord& rec, uint8_t out[kDirRecordBytes]) {
    PutLe16(out + kOffFid, rec.fid);
    std::memcpy(out + kOffDir, rec.dir, kFsDirNameMax);
    std::memcpy(out + kOffName, rec.fname, kFsFileNameMax);
    PutLe16(out + kOffAcl, rec.acl);
    PutLe16(out + kOffUsed, rec.usedSize);
    PutLe16(out + kOffAlloc, rec.allocSize);
}

DirRecord DecodeDirRecord(const uint8_t in[kDirRecordBytes]) {
    DirRecord r;
    r.fid = GetLe16(in + kOffFid);
    std::memcpy(r.dir, in + kOffDir, kFsDirNameMax);
    std::memcpy(r.fname, in + kOffName, kFsFileNameMax);
    r.acl = GetLe16(in + kOffAcl);
    r.usedSize = GetLe16(in + kOffUsed);
    r.allocSize = GetLe16(in + kOffAlloc);
    return r;
}

// The length is bounded by the field because a name of full width has no terminator.
std::string DirRecordName(const char* field, size_t fieldLen) {
    return std::string(field, strnlen(field, fieldLen));
}

// A failed first load is not reported here. It leaves the stamp at 0, so the next operation's
// RefreshRecords reads the directory again and returns the error itself.
CFileSystemWren::CFileSystemWren(IFileCache* cache, IToken* token, uint16_t dirFid,
                                 const std::string& tokenId)
    : m_dirFid(dirFid),
      m_vecRecords(kFsRecordCount, ZeroRecord()),
      m_tokenId(tokenId),
      m_cache(cache),
      m_token(token) {
    (void)Reload(false);
}

// ---- Records ----

CK_RV CFileSystemWren::ReadRecords(uint16_t fid, uint32_t first, uint32_t count,
                                   DirRecord* records) {
    if (m_cache == nullptr) return CKR_GENERAL_ERROR;
    if (records == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
    std::vector<uint8_t> bytes;
    const CK_RV rv = m_cache->ReadFile(fid, first * static_cast<uint32_t>(kDirRecordBytes), bytes,
                                       nullptr);
    if (rv != CKR_OK) return rv;
    // The cache may return fewer bytes than asked for, and a partial record at the end is dropped:
    // 100 bytes give three records, and the rest are filled in as free.
    const size_t got = std::min<size_t>(count, bytes.size() / kDirRecordBytes);
    for (size_t i = 0; i < got; ++i) {
        records[i] = DecodeDirRecord(bytes.data() + i * kDirRecordBytes);
    }
    // Records the cache did not hold count as free.
    for (size_t i = got; i < count; ++i) records[i] = ZeroRecord();
    return CKR_OK;
}

CK_RV CFileSystemWren::WriteRecords(uint16_t fid, uint32_t first, uint32_t count,
                                    const DirRecord* records) {
    if (m_cache == nullptr) return CKR_GENERAL_ERROR;
    if (records == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
    // All records are encoded into one buffer and passed on in a single update, at byte offset
    // first times 30.
    std::vector<uint8_t> bytes(static_cast<size_t>(count) * kDirRecordBytes);
    for (uint32_t i = 0; i < count; ++i) {
        EncodeDirRecord(records[i], bytes.data() + static_cast<size_t>(i) * kDirRecordBytes);
    }
    return m_cache->UpdateBinary(fid, first * static_cast<uint32_t>(kDirRecordBytes),
                                 bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr);
}

CK_RV CFileSystemWren::RefreshRecords() {
    // Under one hold of the cache lock the directory changes only through
    // the cache, which then gives another stamp: decoded once per stamp.
    const uint64_t stamp = m_cache != nullptr ? m_cache->DirectoryStamp() : 0;
    // A stamp of 0 means that nothing vouches for the decoded records, so they are read again.
    if (stamp != 0 && stamp == m_recordsStamp) return CKR_OK;
    // The stamp is cleared before the read, so a failed read cannot leave old records marked as
    // current. The value stored afterwards was taken before the read; a change in between
    // therefore shows up as a different stamp next time.
    m_recordsStamp = 0;
    const CK_RV rv = ReadRecords(m_dirFid, 0, kFsRecordCount, m_vecRecords.data());
    if (rv == CKR_OK) m_recordsStamp = stamp;
    return rv;
}

// Writes one record and keeps m_vecRecords in step with it. The stamp is cleared first, so the
// next refresh reads the directory again whatever the outcome. On failure the write's own error is
// returned, even when the refresh after it succeeds. m_recordsKnown is set on that path alone, so
// its value means something only directly after a failed write.
CK_RV CFileSystemWren::WriteRecordAt(int index, const DirRecord& rec) {
    m_recordsStamp = 0;
    const CK_RV rv = WriteRecords(m_dirFid, static_cast<uint32_t>(index), 1, &rec);
    if (rv == CKR_OK) {
        m_vecRecords[static_cast<size_t>(index)] = rec;
        return rv;
    }
    // The cache has taken the records the card kept; a refresh that fails
    // leaves them unknown (see HoldsRecord).
    m_recordsKnown = RefreshRecords() == CKR_OK;
    return rv;
}

// Tells whether the slot is known to hold exactly this record. Comparing raw memory works because
// DirRecord is packed and has no padding bytes.
bool CFileSystemWren::HoldsRecord(int index, const DirRecord& rec) const {
    return m_recordsKnown &&
           std::memcmp(&m_vecRecords[static_cast<size_t>(index)], &rec, sizeof(rec)) == 0;
}

// A record counts once it has a file name or a directory name; files in the root have only the
// former. After a failed record write, callers use this to decide whether the new card file may be
// deleted.
bool CFileSystemWren::NamesCardFile(uint16_t fid) const {
    for (const DirRecord& r : m_vecRecords) {
        if (r.fid == fid && (r.fname[0] != '\0' || r.dir[0] != '\0')) return true;
    }
    return false;
}

// The indexes come out in ascending order, so the first is the copy that lookups find.
std::vector<int> CFileSystemWren::CopiesOf(const std::string& dir, const std::string& name) const {
    std::vector<int> copies;
    for (size_t i = 0; i < m_vecRecords.size(); ++i) {
        const DirRecord& r = m_vecRecords[i];
        if (IsFileRecord(r) && FieldEquals(r.dir, kFsDirNameMax, dir) &&
            FieldEquals(r.fname, kFsFileNameMax, name)) {
            copies.push_back(static_cast<int>(i));
        }
    }
    return copies;
}

CK_RV CFileSystemWren::DropHiddenCopies(const std::string& dir, const std::string& name) {
    // A switch that could neither finish nor be taken back leaves a second
    // record of the name above the one that lookups find; it goes before the
    // visible copy is touched, so that it can never come back in its place.
    const std::vector<int> copies = CopiesOf(dir, name);
    // Works from the highest copy down and stops before the first: with copies at 3, 7 and 9 it
    // deletes 9, then 7, and keeps 3. A failure ends the loop with the visible copy untouched.
    for (size_t k = copies.size(); k > 1; --k) {
        const CK_RV rv = DeleteFileAt(copies[k - 1]);
        if (rv != CKR_OK) return rv;
    }
    return CKR_OK;
}

// The records are blanked first, so a failed read leaves no stale names behind. The result of the
// cache reset is dropped; what counts is whether the read after it succeeds.
CK_RV CFileSystemWren::Reload(bool resetCache) {
    m_recordsStamp = 0;
    m_vecRecords.assign(kFsRecordCount, ZeroRecord());
    if (resetCache && m_cache != nullptr) (void)m_cache->Reset();
    return RefreshRecords();
}

CK_RV CFileSystemWren::HoldCacheLock() {
    return m_cache != nullptr ? m_cache->HoldCacheLock() : CKR_GENERAL_ERROR;
}

void CFileSystemWren::ReleaseCacheLock() {
    if (m_cache != nullptr) m_cache->ReleaseCacheLock();
}

// A null fname asks for the directory itself, otherwise for a file in it. The root has no record,
// so its answer of 0 only means that it exists and must not be used as an index. An empty file
// name finds nothing, since it would otherwise match unfinished records.
int CFileSystemWren::FindRecordByNAME(const std::string& dir, const std::string* fname) const {
    if (dir.empty() && fname == nullptr) return 0;
    if (fname != nullptr && fname->empty()) return -1;
    for (size_t i = 0; i < m_vecRecords.size(); ++i) {
        const DirRecord& r = m_vecRecords[i];
        if (!FieldEquals(r.dir, kFsDirNameMax, dir)) continue;
        if (fname == nullptr) {
            if (IsDirRecord(r)) return static_cast<int>(i);
        } else if (IsFileRecord(r) && FieldEquals(r.fname, kFsFileNameMax, *fname)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int CFileSystemWren::FindFreeRecord() const {
    for (size_t i = 0; i < m_vecRecords.size(); ++i) {
        if (m_vecRecords[i].fid == INVALID_FID) return static_cast<int>(i);
    }
    return -1;
}

// Creations leave kFsSpareRecords records free. ReplaceFileAt calls FindFreeRecord directly and
// may use them, so a file can still be rewritten when the directory is full for new names.
int CFileSystemWren::FindRecordForCreation() const {
    uint32_t free = 0;
    for (const DirRecord& r : m_vecRecords) free += r.fid == INVALID_FID ? 1 : 0;
    return free > kFsSpareRecords ? FindFreeRecord() : -1;
}

// Searches every directory, because CreateDir refuses a name that a file anywhere already bears.
bool CFileSystemWren::AnyFileNamed(const std::string& name) const {
    for (const DirRecord& r : m_vecRecords) {
        if (IsFileRecord(r) && FieldEquals(r.fname, kFsFileNameMax, name)) return true;
    }
    return false;
}

// Returns the lowest id of the file range that neither the card's list nor a record uses. The
// card's list matters because a leftover card file occupies its id without having a record. If
// listing fails, the records alone rule ids out. A result of 0 means that the range is used up.
uint16_t CFileSystemWren::AllocFID() {
    std::vector<uint16_t> listed;
    if (m_token == nullptr || m_token->ListFiles(listed) != CKR_OK) listed.clear();
    std::set<uint16_t> taken(listed.begin(), listed.end());
    for (const DirRecord& r : m_vecRecords) taken.insert(r.fid);
    for (uint32_t i = 0; i < kFsFileFidCount; ++i) {
        const uint16_t fid = static_cast<uint16_t>(kFsFirstFileFid + i * kFsFileFidStep);
        if (taken.count(fid) == 0) return fid;
    }
    return 0;
}

// ---- Queries ----

bool CFileSystemWren::IsUsableDirName(const std::string& dir) {
    // The directory need not exist; only the length of its name and a readable directory file are
    // tested.
    return DirNameOk(dir) && RefreshRecords() == CKR_OK;
}

bool CFileSystemWren::IsModified(const std::string& dir, const std::string& name, uint32_t last) {
    if (!DirNameOk(dir) || !FileNameOk(name)) return false;
    // One cache lock for the directory and the file's counter.
    CacheLockHold<IFileCache> hold(m_cache);
    // An unreadable directory answers false, like a bad name, whereas a missing directory or file
    // answers true.
    if (RefreshRecords() != CKR_OK) return false;
    if (FindRecordByNAME(dir, nullptr) < 0) return true;
    const int i = FindRecordByNAME(dir, &name);
    if (i < 0) return true;
    return m_cache->IsModified(m_vecRecords[static_cast<size_t>(i)].fid, last);
}

CK_RV CFileSystemWren::ListDir(const std::string& dir, std::vector<std::string>& dirs,
                               std::vector<std::string>& files, int* reserved) {
    // Names are appended to both lists, which are not cleared here. For a directory other than the
    // root, dirs is left as it was.
    if (!DirNameOk(dir)) return CKR_ARGUMENTS_BAD;
    CK_RV rv = RefreshRecords();
    if (rv != CKR_OK) return rv;
    if (FindRecordByNAME(dir, nullptr) < 0) return FS_ERR_NO_DIRECTORY;
    for (const DirRecord& r : m_vecRecords) {
        if (dir.empty() && IsDirRecord(r)) dirs.push_back(DirRecordName(r.dir, kFsDirNameMax));
        if (IsFileRecord(r) && FieldEquals(r.dir, kFsDirNameMax, dir)) {
            files.push_back(DirRecordName(r.fname, kFsFileNameMax));
        }
    }
    if (reserved != nullptr) *reserved = 0;
    return CKR_OK;
}

CK_RV CFileSystemWren::GetFileSize(const std::string& dir, const std::string& name,
                                   uint32_t* size) {
    if (!DirNameOk(dir) || !FileNameOk(name) || size == nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV rv = RefreshRecords();
    if (rv != CKR_OK) return rv;
    if (FindRecordByNAME(dir, nullptr) < 0) return FS_ERR_NO_DIRECTORY;
    const int i = FindRecordByNAME(dir, &name);
    if (i < 0) return FS_ERR_NO_FILE;
    *size = m_vecRecords[static_cast<size_t>(i)].usedSize;
    return CKR_OK;
}

CK_RV CFileSystemWren::GetFileAcl(const std::string& dir, const std::string& name,
                                  uint16_t* acl) {
    // FileNameOk does not serve here, because an empty name is valid and asks for the directory's
    // own access word.
    if (!DirNameOk(dir) || name.size() > kFsFileNameMax || acl == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    CK_RV rv = RefreshRecords();
    if (rv != CKR_OK) return rv;
    const int d = FindRecordByNAME(dir, nullptr);
    if (d < 0) return FS_ERR_NO_DIRECTORY;
    if (name.empty()) {
        // The root has no record of its own.
        *acl = dir.empty() ? 0 : m_vecRecords[static_cast<size_t>(d)].acl;
        return CKR_OK;
    }
    const int i = FindRecordByNAME(dir, &name);
    if (i < 0) return FS_ERR_NO_FILE;
    *acl = m_vecRecords[static_cast<size_t>(i)].acl;
    return CKR_OK;
}

// ---- Directories ----

CK_RV CFileSystemWren::CreateDir(const std::string& dir, uint16_t acl, uint32_t* counter) {
    if (counter != nullptr) *counter = 0;
    if (dir.empty() || !DirNameOk(dir)) return CKR_ARGUMENTS_BAD;
    CK_RV rv = RefreshRecords();
    if (rv != CKR_OK) return rv;
    // Directory and file names exclude each other across the whole token; CreateFileLocked makes
    // the opposite check.
    if (FindRecordByNAME(dir, nullptr) >= 0 || AnyFileNamed(dir)) return FS_ERR_DIRECTORY_EXISTS;
    const int i = FindRecordForCreation();
    if (i < 0) return CKR_DEVICE_MEMORY;
    DirRecord rec = ZeroRecord();
    rec.fid = DIRECTORY_FID;
    SetField(rec.dir, kFsDirNameMax, dir);
    rec.acl = acl;
    // A directory consists of its record alone. No card file is made, and the counter stays 0.
    return WriteRecordAt(i, rec);
}

CK_RV CFileSystemWren::DeleteDir(const std::string& dir) {
    if (dir.empty() || !DirNameOk(dir)) return CKR_ARGUMENTS_BAD;
    CK_RV rv = RefreshRecords();
    if (rv != CKR_OK) return rv;
    const int i = FindRecordByNAME(dir, nullptr);
    if (i < 0) return FS_ERR_NO_DIRECTORY;
    // Files name their directory in their own records, so clearing the directory's record first
    // would put them out of reach of lookups.
    for (const DirRecord& r : m_vecRecords) {
        if (IsFileRecord(r) && FieldEquals(r.dir, kFsDirNameMax, dir)) {
            return FS_ERR_DIRECTORY_NOT_EMPTY;
        }
    }
    return WriteRecordAt(i, ZeroRecord());
}

// ---- Files ----

CK_RV CFileSystemWren::CreateFile(const std::string& dir, const std::string& name,
                                  uint32_t usedSize, uint32_t allocSize, uint16_t acl,
                                  uint32_t* counter) {
    if (counter != nullptr) *counter = 0;
    // The size limit matters further on, where CreateFileLocked casts both sizes to the record's
    // 16-bit fields.
    if (!DirNameOk(dir) || !FileNameOk(name) || usedSize > allocSize ||
        allocSize > kFsMaxFileSize) {
        return CKR_ARGUMENTS_BAD;
    }
    CK_RV rv = RefreshRecords();
    if (rv != CKR_OK) return rv;
    // Null data means that the card file is created without any content being written.
    return CreateFileLocked(dir, name, usedSize, allocSize, acl, nullptr);
}

CK_RV CFileSystemWren::CreateFileWithData(const std::string& dir, const std::string& name,
                                          uint16_t acl, const uint8_t* data, uint32_t len) {
    if (!DirNameOk(dir) || !FileNameOk(name) || len > kFsMaxFileSize ||
        (data == nullptr && len != 0)) {
        return CKR_ARGUMENTS_BAD;
    }
    CK_RV rv = RefreshRecords();
    if (rv != CKR_OK) return rv;
    // The content is written before the name appears, unlike a CreateFile followed by a WriteFile.
    // With a length of 0 only a record is made.
    return CreateFileLocked(dir, name, len, len, acl, data);
}

// Takes a free id, creates the card file and, when data is given, fills it with size bytes. If
// filling fails, the file is deleted again so that its id does not stay occupied. Until the caller
// writes a record, nothing names the new file. With null data the counter is left untouched.
CK_RV CFileSystemWren::MakeCardFile(uint32_t size, uint16_t acl, const uint8_t* data,
                                    uint16_t* fid, uint32_t* counter) {
    *fid = AllocFID();
    if (*fid == 0) return CKR_GENERAL_ERROR;
    CK_RV rv = m_cache->CreateFile(*fid, size, acl, nullptr);
    if (rv != CKR_OK) return rv;
    if (data != nullptr) {
        rv = m_cache->UpdateBinary(*fid, 0, data, size, counter);
        if (rv != CKR_OK) {
            (void)m_cache->DeleteFile(*fid);
            return rv;
        }
    }
    return CKR_OK;
}

// Expects checked names and sizes, and records that have just been refreshed.
CK_RV CFileSystemWren::CreateFileLocked(const std::string& dir, const std::string& name,
                                        uint32_t usedSize, uint32_t allocSize, uint16_t acl,
                                        const uint8_t* data) {
    // Looks the file's name up as a directory name. Names of 11 or 12 characters cannot collide,
    // as a directory name has at most 10.
    if (FindRecordByNAME(name, nullptr) >= 0) return FS_ERR_FILE_EXISTS;
    if (FindRecordByNAME(dir, nullptr) < 0) return FS_ERR_NO_DIRECTORY;
    if (FindRecordByNAME(dir, &name) >= 0) return FS_ERR_FILE_EXISTS;
    // The slot is chosen before the card file is made, so a full directory fails without touching
    // the card.
    const int i = FindRecordForCreation();
    if (i < 0) return CKR_DEVICE_MEMORY;

    DirRecord rec = ZeroRecord();
    SetField(rec.dir, kFsDirNameMax, dir);
    SetField(rec.fname, kFsFileNameMax, name);
    rec.acl = acl;
    if (allocSize == 0) {
        rec.fid = NO_STORAGE_FID;
        return WriteRecordAt(i, rec);
    }
    // The record comes last: until it is written the card file is nobody's,
    // and an interruption leaves no named file without its content.
    uint16_t fid = 0;
    CK_RV rv = MakeCardFile(allocSize, acl, data, &fid, nullptr);
    if (rv != CKR_OK) return rv;
    rec.fid = fid;
    rec.usedSize = static_cast<uint16_t>(usedSize);
    rec.allocSize = static_cast<uint16_t>(allocSize);
    rv = WriteRecordAt(i, rec);
    // The card file goes only when the card is known not to name it.
    if (rv != CKR_OK && m_recordsKnown && !NamesCardFile(fid)) (void)m_cache->DeleteFile(fid);
    return rv;
}

// Clears the record at index and then deletes its card file. A failed card deletion is not
// reported, since the name is already gone by then.
CK_RV CFileSystemWren::DeleteFileAt(int index) {
    // A copy, because WriteRecordAt overwrites the slot while the id is still needed for the
    // deletion.
    const DirRecord r = m_vecRecords[static_cast<size_t>(index)];
    // The record first: an interruption then leaves a card file that no
    // record names, which the next tidy removes, never a record that names
    // a missing file.
    const CK_RV rv = WriteRecordAt(index, ZeroRecord());
    if (rv != CKR_OK) return rv;
    if (r.allocSize != 0 && r.fid != NO_STORAGE_FID && m_token != nullptr) {
        (void)m_token->DeleteFile(r.fid);
    }
    return CKR_OK;
}

CK_RV CFileSystemWren::DeleteFile(const std::string& dir, const std::string& name) {
    if (!DirNameOk(dir) || !FileNameOk(name)) return CKR_ARGUMENTS_BAD;
    CK_RV rv = RefreshRecords();
    if (rv != CKR_OK) return rv;
    if (FindRecordByNAME(dir, nullptr) < 0) return FS_ERR_NO_DIRECTORY;
    if (FindRecordByNAME(dir, &name) < 0) return FS_ERR_NO_FILE;
    // Hidden copies go first; otherwise clearing the visible record would bring an older or newer
    // copy of the file back into view.
    rv = DropHiddenCopies(dir, name);
    if (rv != CKR_OK) return rv;
    const int i = FindRecordByNAME(dir, &name);
    if (i < 0) return FS_ERR_NO_FILE;
    return DeleteFileAt(i);
}

CK_RV CFileSystemWren::WriteFile(const std::string& dir, const std::string& name,
                                 uint32_t offset, const uint8_t* data, uint32_t len,
                                 uint32_t* counter) {
    if (counter != nullptr) *counter = 0;
    if (!DirNameOk(dir) || !FileNameOk(name) || (data == nullptr && len != 0)) {
        return CKR_ARGUMENTS_BAD;
    }
    CK_RV rv = RefreshRecords();
    if (rv != CKR_OK) return rv;
    if (FindRecordByNAME(dir, nullptr) < 0) return FS_ERR_NO_DIRECTORY;
    const int i = FindRecordByNAME(dir, &name);
    if (i < 0) return FS_ERR_NO_FILE;
    // Neither the used nor the allocated size changes here; WriteFileResized is the way to change
    // them.
    return WriteAt(i, offset, data, len, counter);
}

// Chooses between writing into the existing card file and replacing it with a full copy.
// Replacement is for larger changes, which would take several card commands and could be
// interrupted halfway.
CK_RV CFileSystemWren::WriteAt(int index, uint32_t offset, const uint8_t* data, uint32_t len,
                               uint32_t* counter) {
    const DirRecord rec = m_vecRecords[static_cast<size_t>(index)];
    uint32_t c = 0;
    CK_RV rv = CKR_OK;
    // A partly used file stays in place because ReplaceFileAt would mark the whole allocated size
    // as used. The 64-bit sum keeps a large offset from wrapping past the range check, which the
    // indexing of content below relies on.
    bool inPlace = rec.allocSize == 0 || rec.usedSize != rec.allocSize || len == 0 ||
                   static_cast<uint64_t>(offset) + len > rec.allocSize;
    std::vector<uint8_t> content;
    if (!inPlace) {
        rv = m_cache->ReadFile(rec.fid, 0, content, nullptr);
        if (rv != CKR_OK) return rv;
        // The cache may return less than the allocated size. Padding makes every index below
        // rec.allocSize valid.
        content.resize(rec.allocSize, 0);
        // The card applies each command whole, so a change that fits one
        // command is written in place.
        uint32_t first = offset;
        // Unchanged bytes at both ends are trimmed before measuring. Rewriting bytes 100 to 599
        // when only 300 to 310 differ gives first 300 and end 311, so 11 bytes count. With no
        // difference both meet and the length is 0. The bounds serve this choice alone;
        // UpdateBinary still receives the whole range.
        uint32_t end = offset + len;
        while (first < end && content[first] == data[first - offset]) ++first;
        while (end > first && content[end - 1] == data[end - 1 - offset]) --end;
        inPlace = end - first <= BINARY_CHUNK_LEN;
    }
    if (inPlace) {
        rv = m_cache->UpdateBinary(rec.fid, offset, data, len, &c);
    } else {
        // The new range is laid over the old content, so the replacement copy holds the complete
        // file.
        std::copy(data, data + len, content.begin() + offset);
        rv = ReplaceFileAt(index, rec.allocSize, content.data(), &c);
    }
    if (rv != CKR_OK) return rv;
    if (counter != nullptr) *counter = c;
    return CKR_OK;
}

CK_RV CFileSystemWren::ReadFile(const std::string& dir, const std::string& name,
                                uint32_t offset, std::vector<uint8_t>& out, uint32_t* counter) {
    if (counter != nullptr) *counter = 0;
    if (!DirNameOk(dir) || !FileNameOk(name)) return CKR_ARGUMENTS_BAD;
    // One cache lock for the directory and the file.
    CacheLockHold<IFileCache> hold(m_cache);
    CK_RV rv = RefreshRecords();
    if (rv != CKR_OK) return rv;
    if (FindRecordByNAME(dir, nullptr) < 0) return FS_ERR_NO_DIRECTORY;
    const int i = FindRecordByNAME(dir, &name);
    if (i < 0) return FS_ERR_NO_FILE;
    out.clear();
    const DirRecord rec = m_vecRecords[static_cast<size_t>(i)];
    // Nothing used or nothing allocated reads as an empty file with counter 0, without asking the
    // cache for content.
    if (rec.usedSize == 0 || rec.allocSize == 0) return CKR_OK;
    std::vector<uint8_t> content;
    // The whole file is read from its start, and the offset is applied afterwards. With 100 bytes
    // used and an offset of 90, ten bytes come back; an offset at or past the end gives an empty
    // result and CKR_OK.
    rv = m_cache->ReadFile(rec.fid, 0, content, counter);
    if (rv != CKR_OK) return rv;
    // The used bytes from offset on, and never more than the cache held.
    const size_t end = std::min<size_t>(rec.usedSize, content.size());
    if (offset < end) out.assign(content.begin() + offset, content.begin() + end);
    return CKR_OK;
}

CK_RV CFileSystemWren::WriteFileResized(const std::string& dir, const std::string& name,
                                        uint32_t size, uint32_t* counter, const uint8_t* data) {
    if (counter != nullptr) *counter = 0;
    if (!DirNameOk(dir) || !FileNameOk(name) || size > kFsMaxFileSize) return CKR_ARGUMENTS_BAD;
    CK_RV rv = RefreshRecords();
    if (rv != CKR_OK) return rv;
    if (FindRecordByNAME(dir, nullptr) < 0) return FS_ERR_NO_DIRECTORY;
    const int i = FindRecordByNAME(dir, &name);
    if (i < 0) return FS_ERR_NO_FILE;

    // A different size needs a new card file. With null data the old content is not carried over
    // into it.
    if (m_vecRecords[static_cast<size_t>(i)].allocSize != size) {
        return ReplaceFileAt(i, size, data, counter);
    }
    uint32_t c = 0;
    if (data != nullptr && size != 0) {
        rv = WriteAt(i, 0, data, size, &c);
        if (rv != CKR_OK) return rv;
    }
    // A copy may have taken another record.
    const int k = FindRecordByNAME(dir, &name);
    if (k < 0) return FS_ERR_NO_FILE;
    DirRecord rec = m_vecRecords[static_cast<size_t>(k)];
    // A partly used file was written in place above, and its used size follows only now, after the
    // content. With 64 bytes allocated, 40 used and a size of 64, the record changes from 40 to 64
    // here.
    if (rec.usedSize != size) {
        rec.usedSize = static_cast<uint16_t>(size);
        rv = WriteRecordAt(k, rec);
        if (rv != CKR_OK) return rv;
    }
    if (counter != nullptr) *counter = c;
    return CKR_OK;
}

// Replaces a file by a second copy: make the new card file, write its record, clear the old
// record, delete the old card file. The order keeps at least one whole copy reachable at each
// step, and failures undo as much as the known state of the card allows. The counter is set only
// on success.
CK_RV CFileSystemWren::ReplaceFileAt(int index, uint32_t size, const uint8_t* data,
                                     uint32_t* counter) {
    const DirRecord old = m_vecRecords[static_cast<size_t>(index)];
    const std::string dir = DirRecordName(old.dir, kFsDirNameMax);
    const std::string name = DirRecordName(old.fname, kFsFileNameMax);
    CK_RV rv = DropHiddenCopies(dir, name);
    if (rv != CKR_OK) return rv;
    // Looked up again after the removal of hidden copies, so that the index written to below is
    // the visible record's.
    index = FindRecordByNAME(dir, &name);
    if (index < 0) return FS_ERR_NO_FILE;
    // Both copies must fit: without room the old one stays as it is.
    const int j = FindFreeRecord();
    if (j < 0) return CKR_DEVICE_MEMORY;
    // The directory, name and access word carry over; only the id and the sizes change.
    DirRecord rec = old;
    rec.usedSize = static_cast<uint16_t>(size);
    rec.allocSize = static_cast<uint16_t>(size);
    uint32_t c = 0;
    if (size == 0) {
        rec.fid = NO_STORAGE_FID;
    } else {
        rv = MakeCardFile(size, old.acl, data, &rec.fid, &c);
        // Running out of file ids comes back as CKR_GENERAL_ERROR. Here it means that there is no
        // room for a second copy, so it is reported like a full directory.
        if (rv == CKR_GENERAL_ERROR || rv == CKR_HOST_MEMORY) rv = CKR_DEVICE_MEMORY;
        if (rv != CKR_OK) return rv;
    }
    // The new record switches the name over when it lies below the old
    // one; else both name the file until the old record is cleared, and the
    // lower (old) one wins. Either way a lookup finds a whole copy.
    rv = WriteRecordAt(j, rec);
    if (rv != CKR_OK) {
        // A write that reported failure may still have reached the card. The new card file is
        // therefore deleted only when the records could be read again and none of them names it.
        if (size != 0 && m_recordsKnown && !NamesCardFile(rec.fid)) {
            (void)m_cache->DeleteFile(rec.fid);
        }
        return rv;
    }
    // With the old record at 5 and the new one at 2, lookups already find the new copy; with the
    // new one at 7, they find the old copy until this write clears it.
    rv = WriteRecordAt(index, ZeroRecord());
    if (rv != CKR_OK) {
        // The switch cannot finish: the new copy is taken back, so that the
        // old one stays the only one, in every process. When the card's
        // records are not known, or the new one cannot be cleared, both
        // stay: lookups find the lower one, and deleting or rewriting the
        // file removes the other one first.
        if (HoldsRecord(index, old) && WriteRecordAt(j, ZeroRecord()) == CKR_OK && size != 0 &&
            m_token != nullptr) {
            (void)m_token->DeleteFile(rec.fid);
        }
        return rv;
    }
    if (old.allocSize != 0 && old.fid != NO_STORAGE_FID && m_token != nullptr) {
        // A card file left here has no record; the next tidy removes it.
        (void)m_token->DeleteFile(old.fid);
    }
    if (counter != nullptr) *counter = c;
    return CKR_OK;
}

CK_RV CFileSystemWren::RenameFile(const std::string& dir, const std::string& name,
                                  const std::string& newName) {
    if (!DirNameOk(dir) || !FileNameOk(name) || !FileNameOk(newName)) return CKR_ARGUMENTS_BAD;
    CK_RV rv = RefreshRecords();
    if (rv != CKR_OK) return rv;
    if (FindRecordByNAME(dir, nullptr) < 0) return FS_ERR_NO_DIRECTORY;
    const int i = FindRecordByNAME(dir, &name);
    if (i < 0) return FS_ERR_NO_FILE;
    // Renaming a file to its present name also ends here, because the lookup finds the file
    // itself.
    if (FindRecordByNAME(newName, nullptr) >= 0 || FindRecordByNAME(dir, &newName) >= 0) {
        return FS_ERR_FILE_EXISTS;
    }
    // Only the name field changes. The id and the sizes stay, so the card file is not touched.
    DirRecord rec = m_vecRecords[static_cast<size_t>(i)];
    SetField(rec.fname, kFsFileNameMax, newName);
    return WriteRecordAt(i, rec);
}

// Reads the directory file straight from the card, past the cache, so that Tidy can compare the
// two. The output is replaced only after a successful read.
CK_RV CFileSystemWren::ReadCardRecords(std::vector<DirRecord>* records) {
    if (m_token == nullptr) return CKR_GENERAL_ERROR;
    std::vector<uint8_t> bytes(kFsRecordCount * kDirRecordBytes);
    const CK_RV rv = m_token->ReadBinary(m_dirFid, bytes.data(), 0,
                                        static_cast<uint32_t>(bytes.size()));
    if (rv != CKR_OK) return rv;
    records->clear();
    for (size_t i = 0; i < kFsRecordCount; ++i) {
        records->push_back(DecodeDirRecord(bytes.data() + i * kDirRecordBytes));
    }
    return CKR_OK;
}

namespace {

// The same files under the same names (the used size aside: the cache
// takes a file's size from its card file when it reads it).
bool SameRecords(const std::vector<DirRecord>& a, const std::vector<DirRecord>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Names are compared over their full width, so differing bytes after a terminator count as
        // a difference too.
        if (a[i].fid != b[i].fid || a[i].acl != b[i].acl || a[i].allocSize != b[i].allocSize ||
            std::memcmp(a[i].dir, b[i].dir, kFsDirNameMax) != 0 ||
            std::memcmp(a[i].fname, b[i].fname, kFsFileNameMax) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Checks first that the cached directory, the card and the given id list agree, and deletes
// nothing until they do. Then it clears leftover records, and after that it deletes card files of
// the file range that no record holds. No creation may be under way, because its card file would
// not have a record yet and would look like a leftover.
CK_RV CFileSystemWren::Tidy(const std::vector<uint16_t>& cardFids) {
    // What is a leftover is decided from the card, never from what the
    // shared cache remembers: a cache that differs is rebuilt first.
    std::vector<DirRecord> onCardRecords;
    CK_RV rv = ReadCardRecords(&onCardRecords);
    if (rv != CKR_OK) return rv;
    rv = RefreshRecords();
    if (rv != CKR_OK) return rv;
    if (!SameRecords(m_vecRecords, onCardRecords)) {
        rv = Reload(true);
        if (rv != CKR_OK) return rv;
        // Records that still differ after a rebuild cannot be relied on to tell leftovers from
        // live files, so the pass ends here.
        if (!SameRecords(m_vecRecords, onCardRecords)) return CKR_DEVICE_ERROR;
    }
    const std::set<uint16_t> onCard(cardFids.begin(), cardFids.end());
    // A list without the directory file is not that of this directory.
    if (onCard.count(m_dirFid) == 0) return CKR_DEVICE_ERROR;
    // Looks at the current records, so a slot cleared earlier in the pass no longer holds its id.
    const auto heldByRecord = [this](uint16_t fid) {
        for (const DirRecord& r : m_vecRecords) {
            if (r.fid == fid) return true;
        }
        return false;
    };
    // A failure does not stop the pass; the first error is remembered and returned at the end.
    CK_RV first = CKR_OK;
    // Card files this pass deleted, or failed to delete, itself.
    std::set<uint16_t> tried;
    for (size_t i = 0; i < m_vecRecords.size(); ++i) {
        const DirRecord r = m_vecRecords[i];
        if (!IsFileRecord(r)) continue;
        const std::string dir = DirRecordName(r.dir, kFsDirNameMax);
        const std::string name = DirRecordName(r.fname, kFsFileNameMax);
        const bool unfinished = name.empty();
        const bool noCardFile = r.fid != NO_STORAGE_FID && onCard.count(r.fid) == 0;
        // A record is hidden when the lookup stops at a lower one. The loop runs upward on live
        // records: if record 3 was just cleared for lacking its card file, a copy at 8 becomes the
        // visible one and is kept.
        const bool hidden = !unfinished && FindRecordByNAME(dir, &name) != static_cast<int>(i);
        if (!unfinished && !noCardFile && !hidden) continue;
        // The record goes first, as in DeleteFileAt: a failure then leaves
        // a card file that no record holds, never a record naming a
        // missing file.
        rv = WriteRecordAt(static_cast<int>(i), ZeroRecord());
        // The card file goes only if the record was really cleared, the card listed the file, and
        // no other record shares its id.
        if (rv == CKR_OK && r.fid != NO_STORAGE_FID && !noCardFile && m_token != nullptr &&
            !heldByRecord(r.fid)) {
            tried.insert(r.fid);
            rv = m_token->DeleteFile(r.fid);
        }
        if (rv != CKR_OK && first == CKR_OK) first = rv;
    }
    for (uint16_t fid : cardFids) {
        // The list dates from before this pass, so ids handled above are skipped rather than
        // deleted twice. Ids outside the file range, which may belong to something else on the
        // card, are left alone.
        if (!IsFsFileFid(fid) || heldByRecord(fid) || tried.count(fid) != 0 ||
            m_token == nullptr) {
            continue;
        }
        rv = m_token->DeleteFile(fid);
        if (rv != CKR_OK && first == CKR_OK) first = rv;
    }
    // A clear whose answer was lost leaves the cache an unfinished entry
    // for a record the card has free: nothing is being created now, so it
    // goes too.
    (void)DropUnfinished();
    return first;
}

CK_RV CFileSystemWren::DropUnfinished() {
    if (m_cache == nullptr) return CKR_GENERAL_ERROR;
    // The cache may change its directory entries in this call, so the decoded records must be read
    // again afterwards.
    m_recordsStamp = 0;
    return m_cache->DropUnfinished();
}
