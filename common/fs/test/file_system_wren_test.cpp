#include "common/fs/file_system_wren.h"

#include "common/cache/file_cache_shm.h"
#include "common/result_codes.h"
#include "testing/fake_file_token.h"
#include "testing/ipc_sandbox.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using testing_support::FakeFileToken;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kAcl = 0xD000;

// A card of files that also lists its file ids, as the real card does.
class ListingCard : public FakeFileToken {
public:
    std::vector<uint16_t> extraListed;
    CK_RV ListFiles(std::vector<uint16_t>& fids) override {
        fids.clear();
        for (const auto& f : files) fids.push_back(f.first);
        fids.insert(fids.end(), extraListed.begin(), extraListed.end());
        return CKR_OK;
    }
};

struct Fs : ::testing::Test {
    void SetUp() override {
        REQUIRE_IPC_SANDBOX();
        card.files[DIR_FILE_FID] = Bytes(kFsRecordCount * kDirRecordBytes, 0);
        cache.reset(new CFileCacheShm(&card, "fs-test"));
        fs.reset(new CFileSystemWren(cache.get(), &card, DIR_FILE_FID, "fs-test"));
    }
    ListingCard card;
    std::unique_ptr<CFileCacheShm> cache;
    std::unique_ptr<CFileSystemWren> fs;
};

TEST_F(Fs, NamesAtTheirLimitsWorkAndLongerAreRefused) {
    const std::string dir10 = "abcdefghij";
    const std::string name12 = "klmnopqrstuv";
    ASSERT_EQ(CKR_OK, fs->CreateDir(dir10, kAcl, nullptr));
    ASSERT_EQ(CKR_OK, fs->CreateFile(dir10, name12, 4, 8, kAcl, nullptr));
    // A neighbour whose name is a prefix must stay a different file.
    ASSERT_EQ(CKR_OK, fs->CreateFile(dir10, "klmnopqrstu", 0, 0, kAcl, nullptr));

    const Bytes data = {1, 2, 3, 4};
    ASSERT_EQ(CKR_OK, fs->WriteFile(dir10, name12, 0, data.data(), 4, nullptr));
    Bytes out;
    ASSERT_EQ(CKR_OK, fs->ReadFile(dir10, name12, 0, out, nullptr));
    EXPECT_EQ(data, out);

    std::vector<std::string> dirs, files;
    ASSERT_EQ(CKR_OK, fs->ListDir("", dirs, files, nullptr));
    EXPECT_EQ(std::vector<std::string>{dir10}, dirs);
    EXPECT_TRUE(files.empty());
    dirs.clear();
    ASSERT_EQ(CKR_OK, fs->ListDir(dir10, dirs, files, nullptr));
    EXPECT_EQ((std::vector<std::string>{name12, "klmnopqrstu"}), files);

    struct Case {
        const char* what;
        CK_RV rv;
    };
    const Case kCases[] = {
        {"dir of 11", fs->CreateDir("abcdefghijk", kAcl, nullptr)},
        {"empty dir", fs->CreateDir("", kAcl, nullptr)},
        {"file of 13", fs->CreateFile(dir10, "klmnopqrstuvw", 0, 8, kAcl, nullptr)},
        {"empty file", fs->CreateFile(dir10, "", 0, 8, kAcl, nullptr)},
        {"file in dir of 11", fs->CreateFile("abcdefghijk", "x", 0, 8, kAcl, nullptr)},
        {"used above allocated", fs->CreateFile(dir10, "x", 9, 8, kAcl, nullptr)},
        {"list dir of 11", fs->ListDir("abcdefghijk", dirs, files, nullptr)},
        {"read file of 13", fs->ReadFile(dir10, "klmnopqrstuvw", 0, out, nullptr)},
    };
    for (const Case& c : kCases) EXPECT_EQ(CKR_ARGUMENTS_BAD, c.rv) << c.what;
}

TEST_F(Fs, NameCollisionsAndMissingNames) {
    ASSERT_EQ(CKR_OK, fs->CreateDir("pkcs11", kAcl, nullptr));
    ASSERT_EQ(CKR_OK, fs->CreateFile("pkcs11", "data0001", 0, 16, kAcl, nullptr));
    ASSERT_EQ(CKR_OK, fs->CreateFile("", "cardid", 16, 16, kAcl, nullptr));
    struct Case {
        const char* what;
        CK_RV want;
        CK_RV got;
    };
    Bytes out;
    const Case kCases[] = {
        {"dir exists", FS_ERR_DIRECTORY_EXISTS, fs->CreateDir("pkcs11", kAcl, nullptr)},
        {"dir named as a file", FS_ERR_DIRECTORY_EXISTS, fs->CreateDir("data0001", kAcl, nullptr)},
        {"dir named as a root file", FS_ERR_DIRECTORY_EXISTS,
         fs->CreateDir("cardid", kAcl, nullptr)},
        {"file named as a dir", FS_ERR_FILE_EXISTS,
         fs->CreateFile("", "pkcs11", 0, 16, kAcl, nullptr)},
        {"file exists", FS_ERR_FILE_EXISTS,
         fs->CreateFile("pkcs11", "data0001", 0, 16, kAcl, nullptr)},
        {"file in missing dir", FS_ERR_NO_DIRECTORY,
         fs->CreateFile("nodir", "x", 0, 16, kAcl, nullptr)},
        {"read missing file", FS_ERR_NO_FILE, fs->ReadFile("pkcs11", "nofile", 0, out, nullptr)},
        {"delete missing dir", FS_ERR_NO_DIRECTORY, fs->DeleteDir("nodir")},
        {"delete missing file", FS_ERR_NO_FILE, fs->DeleteFile("", "nofile")},
    };
    for (const Case& c : kCases) EXPECT_EQ(c.want, c.got) << c.what;
}

TEST_F(Fs, DirectoryHoldingAFileCannotBeDeleted) {
    ASSERT_EQ(CKR_OK, fs->CreateDir("mscp", kAcl, nullptr));
    ASSERT_EQ(CKR_OK, fs->CreateFile("mscp", "nostore", 0, 0, kAcl, nullptr));
    EXPECT_EQ(FS_ERR_DIRECTORY_NOT_EMPTY, fs->DeleteDir("mscp"));
    ASSERT_EQ(CKR_OK, fs->DeleteFile("mscp", "nostore"));
    EXPECT_EQ(CKR_OK, fs->DeleteDir("mscp"));
    EXPECT_EQ(FS_ERR_NO_DIRECTORY, fs->DeleteDir("mscp"));
}

// Creations stop one record short of the fifty: the last one stays for the
// new copy of a rewrite.
TEST_F(Fs, CreationsFillTheDirectoryButTheSpareRecord) {
    for (uint32_t i = 0; i < kFsRecordCount - kFsSpareRecords; ++i) {
        ASSERT_EQ(CKR_OK, fs->CreateDir("d" + std::to_string(i), kAcl, nullptr)) << i;
    }
    EXPECT_EQ(CKR_DEVICE_MEMORY, fs->CreateDir("one-more", kAcl, nullptr));
    EXPECT_EQ(CKR_DEVICE_MEMORY, fs->CreateFile("d0", "one-more", 0, 0, kAcl, nullptr));
    // A freed record is taken again.
    ASSERT_EQ(CKR_OK, fs->DeleteDir("d7"));
    EXPECT_EQ(CKR_OK, fs->CreateDir("again", kAcl, nullptr));
    EXPECT_EQ(std::string("again"), DirRecordName(fs->Records()[7].dir, kFsDirNameMax));
}

TEST_F(Fs, FileIdsSkipHeldAndListedOnesUntilExhausted) {
    ASSERT_EQ(CKR_OK, fs->CreateDir("pkcs11", kAcl, nullptr));
    ASSERT_EQ(CKR_OK, fs->CreateFile("pkcs11", "a", 0, 8, kAcl, nullptr));
    EXPECT_EQ(kFsFirstFileFid, fs->Records()[1].fid);
    // The card lists the next id (a file made outside the directory).
    card.extraListed = {kFsFirstFileFid + kFsFileFidStep};
    ASSERT_EQ(CKR_OK, fs->CreateFile("pkcs11", "b", 0, 8, kAcl, nullptr));
    EXPECT_EQ(kFsFirstFileFid + 2 * kFsFileFidStep, fs->Records()[2].fid);

    card.extraListed.clear();
    for (uint32_t i = 0; i < kFsFileFidCount; ++i) {
        card.extraListed.push_back(static_cast<uint16_t>(kFsFirstFileFid + i * kFsFileFidStep));
    }
    EXPECT_EQ(CKR_GENERAL_ERROR, fs->CreateFile("pkcs11", "c", 0, 8, kAcl, nullptr));
    // A file without storage needs no id.
    EXPECT_EQ(CKR_OK, fs->CreateFile("pkcs11", "c", 0, 0, kAcl, nullptr));
    card.extraListed.pop_back();
    EXPECT_EQ(0x33E0, fs->AllocFID());
}

TEST_F(Fs, TwoFileSystemsOverOneCacheAgree) {
    CFileSystemWren other(cache.get(), &card, DIR_FILE_FID, "fs-test");
    ASSERT_EQ(CKR_OK, fs->CreateDir("pkcs11", kAcl, nullptr));
    ASSERT_EQ(CKR_OK, fs->CreateFile("pkcs11", "data0001", 4, 4, kAcl, nullptr));
    const Bytes v1 = {1, 1, 1, 1}, v2 = {2, 2, 2, 2};
    uint32_t c1 = 0;
    ASSERT_EQ(CKR_OK, fs->WriteFile("pkcs11", "data0001", 0, v1.data(), 4, &c1));
    EXPECT_NE(0u, c1);

    Bytes out;
    uint32_t seen = 0;
    ASSERT_EQ(CKR_OK, other.ReadFile("pkcs11", "data0001", 0, out, &seen));
    EXPECT_EQ(v1, out);
    EXPECT_EQ(c1, seen);
    EXPECT_FALSE(other.IsModified("pkcs11", "data0001", seen));

    // Equal bytes change nothing; other bytes raise the counter.
    uint32_t c = 99;
    ASSERT_EQ(CKR_OK, other.WriteFile("pkcs11", "data0001", 0, v1.data(), 4, &c));
    EXPECT_EQ(0u, c);
    ASSERT_EQ(CKR_OK, other.WriteFile("pkcs11", "data0001", 0, v2.data(), 4, &c));
    EXPECT_NE(0u, c);
    EXPECT_TRUE(fs->IsModified("pkcs11", "data0001", seen));
    ASSERT_EQ(CKR_OK, fs->ReadFile("pkcs11", "data0001", 0, out, nullptr));
    EXPECT_EQ(v2, out);

    ASSERT_EQ(CKR_OK, other.DeleteFile("pkcs11", "data0001"));
    EXPECT_EQ(FS_ERR_NO_FILE, fs->ReadFile("pkcs11", "data0001", 0, out, nullptr));
    EXPECT_TRUE(fs->IsModified("pkcs11", "data0001", seen));
}

TEST_F(Fs, WriteFileResizedKeepsTheAccessWordAndEndsWithoutStorageAtZero) {
    ASSERT_EQ(CKR_OK, fs->CreateDir("pkcs11", kAcl, nullptr));
    ASSERT_EQ(CKR_OK, fs->CreateFile("pkcs11", "cert0001", 4, 4, 0x1234, nullptr));
    const Bytes big(100, 0x5A);
    uint32_t counter = 0;
    ASSERT_EQ(CKR_OK, fs->WriteFileResized("pkcs11", "cert0001", 100, &counter, big.data()));
    EXPECT_NE(0u, counter);
    Bytes out;
    ASSERT_EQ(CKR_OK, fs->ReadFile("pkcs11", "cert0001", 0, out, nullptr));
    EXPECT_EQ(big, out);
    uint16_t acl = 0;
    uint32_t size = 0;
    ASSERT_EQ(CKR_OK, fs->GetFileAcl("pkcs11", "cert0001", &acl));
    ASSERT_EQ(CKR_OK, fs->GetFileSize("pkcs11", "cert0001", &size));
    EXPECT_EQ(0x1234, acl);
    EXPECT_EQ(100u, size);

    ASSERT_EQ(CKR_OK, fs->WriteFileResized("pkcs11", "cert0001", 0, &counter, nullptr));
    EXPECT_EQ(0u, counter);
    const DirRecord& rec = fs->Records()[1];
    EXPECT_EQ(NO_STORAGE_FID, rec.fid);
    ASSERT_EQ(CKR_OK, fs->ReadFile("pkcs11", "cert0001", 0, out, nullptr));
    EXPECT_TRUE(out.empty());
    // The old card file is gone.
    EXPECT_EQ(1u, card.files.size());
}

// A card whose n-th write of the directory file fails: refused, or run and
// its answer lost; and afterwards, in the "unreadable" modes, the card
// answers no read until told again (a card that went away for a moment).
class FailingDirectoryCard : public ListingCard {
public:
    enum Mode { kRefused, kLanded, kRefusedUnreadable, kLandedUnreadable };
    int failAt = 0;  // 1: the next directory write
    Mode mode = kRefused;
    bool unreadable = false;
    CK_RV UpdateBinary(uint16_t fid, uint32_t offset, const uint8_t* data,
                       uint32_t len) override {
        if (unreadable) return CKR_DEVICE_ERROR;
        if (fid != DIR_FILE_FID || failAt == 0 || --failAt != 0) {
            return ListingCard::UpdateBinary(fid, offset, data, len);
        }
        if (mode == kLanded || mode == kLandedUnreadable) {
            (void)ListingCard::UpdateBinary(fid, offset, data, len);
        }
        unreadable = mode == kRefusedUnreadable || mode == kLandedUnreadable;
        return CKR_DEVICE_ERROR;
    }
    CK_RV ReadBinary(uint16_t fid, uint8_t* buf, uint32_t offset, uint32_t len) override {
        if (unreadable) return CKR_DEVICE_ERROR;
        return ListingCard::ReadBinary(fid, buf, offset, len);
    }
};

// A rewrite at another size makes the new copy in a free record below the
// old one, then clears the old record. Whichever of the two directory
// writes fails, however: an error leaves one copy (the old one, or the new
// one when the card's records could not be read back), a write that did
// land counts as done, the writer and a new reader of the card agree, the
// delete that follows leaves nothing to come back, and no record names a
// missing card file.
TEST(FsSwitch, AFailedSwitchLeavesOneCopyAndTheDeleteLeavesNone) {
    REQUIRE_IPC_SANDBOX();
    using Mode = FailingDirectoryCard::Mode;
    struct Case {
        const char* what;
        int failAt;
        Mode mode;
        CK_RV rv;  // of the rewrite
    };
    const Case kCases[] = {
        {"new record refused", 1, Mode::kRefused, CKR_DEVICE_ERROR},
        {"new record landed", 1, Mode::kLanded, CKR_OK},
        {"new record refused, card gone", 1, Mode::kRefusedUnreadable, CKR_DEVICE_ERROR},
        {"new record landed, card gone", 1, Mode::kLandedUnreadable, CKR_DEVICE_ERROR},
        {"old record refused", 2, Mode::kRefused, CKR_DEVICE_ERROR},
        {"old record cleared", 2, Mode::kLanded, CKR_OK},
        {"old record refused, card gone", 2, Mode::kRefusedUnreadable, CKR_DEVICE_ERROR},
        {"old record cleared, card gone", 2, Mode::kLandedUnreadable, CKR_DEVICE_ERROR},
    };
    const Bytes oldValue(8, 0x11);
    const Bytes newValue(16, 0x22);
    int round = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // Token ids of their own: every round and every reader starts its
        // cache from the card.
        const std::string id = "fs-switch-" + std::to_string(++round);
        FailingDirectoryCard card;
        card.files[DIR_FILE_FID] = Bytes(kFsRecordCount * kDirRecordBytes, 0);
        CFileCacheShm cache(&card, id);
        CFileSystemWren fs(&cache, &card, DIR_FILE_FID, id);
        ASSERT_EQ(CKR_OK, fs.CreateDir("d", kAcl, nullptr));
        ASSERT_EQ(CKR_OK, fs.CreateFileWithData("d", "gone", kAcl, oldValue.data(), 8));
        ASSERT_EQ(CKR_OK, fs.CreateFileWithData("d", "y", kAcl, oldValue.data(), 8));
        ASSERT_EQ(CKR_OK, fs.DeleteFile("d", "gone"));

        card.failAt = c.failAt;
        card.mode = c.mode;
        uint32_t counter = 0;
        EXPECT_EQ(c.rv, fs.WriteFileResized("d", "y", 16, &counter, newValue.data()));
        card.failAt = 0;
        card.unreadable = false;

        Bytes seen;
        EXPECT_EQ(CKR_OK, fs.ReadFile("d", "y", 0, seen, nullptr));
        if (c.rv == CKR_OK) {
            EXPECT_EQ(newValue, seen);
        }
        EXPECT_TRUE(seen == oldValue || seen == newValue);
        {
            CFileCacheShm freshCache(&card, id + "-reader");
            CFileSystemWren fresh(&freshCache, &card, DIR_FILE_FID, id + "-reader");
            Bytes there;
            EXPECT_EQ(CKR_OK, fresh.ReadFile("d", "y", 0, there, nullptr));
            EXPECT_EQ(seen, there) << "the writer and a new reader differ";
        }

        EXPECT_EQ(CKR_OK, fs.DeleteFile("d", "y"));
        EXPECT_EQ(FS_ERR_NO_FILE, fs.ReadFile("d", "y", 0, seen, nullptr));
        CFileCacheShm freshCache(&card, id + "-after");
        CFileSystemWren fresh(&freshCache, &card, DIR_FILE_FID, id + "-after");
        EXPECT_EQ(FS_ERR_NO_FILE, fresh.ReadFile("d", "y", 0, seen, nullptr))
            << "a deleted file came back";
        for (const DirRecord& r : fresh.Records()) {
            if (r.fid == INVALID_FID || r.fid == DIRECTORY_FID) continue;
            EXPECT_EQ(1u, card.files.count(r.fid)) << "a record names a missing card file";
        }
    }
}

// The tidy removes a leftover record (a copy hidden by a lower record of
// the same name, or an unfinished creation's record) and its card file.
// Whether the clear of the record is refused, lost with the card for a
// while, or lands: no record is left naming a missing card file, and the
// file that stands keeps its content.
TEST(FsTidy, ALeftoverRecordGoesBeforeItsCardFile) {
    REQUIRE_IPC_SANDBOX();
    using Mode = FailingDirectoryCard::Mode;
    struct Case {
        const char* what;
        bool hidden;  // else an unfinished creation's record
        Mode mode;
        bool cleared;  // the card ends without the leftover
    };
    const Case kCases[] = {
        {"hidden copy, clear refused", true, Mode::kRefused, false},
        {"hidden copy, clear refused, card gone", true, Mode::kRefusedUnreadable, false},
        {"hidden copy, clear landed", true, Mode::kLanded, true},
        {"unfinished, clear refused", false, Mode::kRefused, false},
        {"unfinished, clear refused, card gone", false, Mode::kRefusedUnreadable, false},
        {"unfinished, clear landed", false, Mode::kLanded, true},
    };
    constexpr uint16_t kKept = kFsFirstFileFid;
    constexpr uint16_t kLeft = kFsFirstFileFid + kFsFileFidStep;
    const Bytes value(8, 0x5A);
    int round = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string id = "fs-tidy-" + std::to_string(++round);
        FailingDirectoryCard card;
        Bytes dir(kFsRecordCount * kDirRecordBytes, 0);
        DirRecord rec{};
        rec.fid = DIRECTORY_FID;
        std::memcpy(rec.dir, "d", 1);
        EncodeDirRecord(rec, dir.data());
        rec.fid = kKept;
        std::memcpy(rec.fname, "y", 1);
        rec.acl = kAcl;
        rec.usedSize = rec.allocSize = static_cast<uint16_t>(value.size());
        EncodeDirRecord(rec, dir.data() + kDirRecordBytes);
        rec.fid = kLeft;
        if (!c.hidden) rec = DirRecord{kLeft, {}, {}, kAcl, 8, 8};
        EncodeDirRecord(rec, dir.data() + 2 * kDirRecordBytes);
        card.files[DIR_FILE_FID] = dir;
        card.files[kKept] = value;
        card.files[kLeft] = Bytes(8, 0x11);

        CFileCacheShm cache(&card, id);
        CFileSystemWren fs(&cache, &card, DIR_FILE_FID, id);
        std::vector<uint16_t> listed;
        ASSERT_EQ(CKR_OK, card.ListFiles(listed));
        card.failAt = 1;
        card.mode = c.mode;
        const CK_RV rv = fs.Tidy(listed);
        card.failAt = 0;
        card.unreadable = false;
        EXPECT_EQ(c.cleared, rv == CKR_OK);

        CFileCacheShm freshCache(&card, id + "-reader");
        CFileSystemWren fresh(&freshCache, &card, DIR_FILE_FID, id + "-reader");
        for (const DirRecord& r : fresh.Records()) {
            if (r.fid == INVALID_FID || r.fid == DIRECTORY_FID) continue;
            EXPECT_EQ(1u, card.files.count(r.fid)) << "a record names a missing card file";
        }
        EXPECT_EQ(c.cleared ? INVALID_FID : kLeft, fresh.Records()[2].fid);
        ASSERT_EQ(CKR_OK, fs.RefreshRecords());
        EXPECT_EQ(fresh.Records()[2].fid, fs.Records()[2].fid)
            << "the tidying process and a new reader differ";
        EXPECT_EQ(c.cleared ? 0u : 1u, card.files.count(kLeft));
        Bytes seen;
        EXPECT_EQ(CKR_OK, fresh.ReadFile("d", "y", 0, seen, nullptr));
        EXPECT_EQ(value, seen);
    }
}

// A cache that answers the directory file with fewer bytes than asked.
class ShortCache : public IFileCache {
public:
    Bytes dir;
    CK_RV CreateFile(uint16_t, uint32_t, uint16_t, uint32_t*) override { return CKR_OK; }
    CK_RV DeleteFile(uint16_t) override { return CKR_OK; }
    bool IsModified(uint16_t, uint32_t) override { return true; }
    CK_RV GetFileSize(uint16_t, uint32_t*) override { return CKR_OK; }
    CK_RV UpdateBinary(uint16_t, uint32_t, const uint8_t*, uint32_t, uint32_t*) override {
        return CKR_OK;
    }
    CK_RV ReadFile(uint16_t, uint32_t, Bytes& out, uint32_t*) override {
        out = dir;
        return CKR_OK;
    }
    CK_RV Invalidate(uint16_t) override { return CKR_OK; }
    CK_RV Reset() override { return CKR_OK; }
};

TEST(FsRecords, ShortDirectoryAndUnterminatedNamesAreReadWithinBounds) {
    ShortCache cache;
    // Two and a half records; the first uses every byte of both names.
    cache.dir.assign(75, 0);
    DirRecord r{};
    r.fid = DIRECTORY_FID;
    std::memset(r.dir, 'D', sizeof(r.dir));
    std::memset(r.fname, 'F', sizeof(r.fname));  // breaks the directory invariant
    r.acl = 0xFFFF;
    EncodeDirRecord(r, cache.dir.data());
    r = DirRecord{};
    r.fid = 0x2400;
    std::memset(r.dir, 'D', sizeof(r.dir));
    std::memset(r.fname, 'F', sizeof(r.fname));
    EncodeDirRecord(r, cache.dir.data() + kDirRecordBytes);
    std::memset(cache.dir.data() + 2 * kDirRecordBytes, 0x41, 15);

    CFileSystemWren fs(&cache, nullptr, DIR_FILE_FID, "t");
    ASSERT_EQ(CKR_OK, fs.RefreshRecords());
    ASSERT_EQ(kFsRecordCount, fs.Records().size());
    // The half record and those never received count as free.
    for (size_t i = 2; i < kFsRecordCount; ++i) EXPECT_EQ(INVALID_FID, fs.Records()[i].fid) << i;

    // The full-width directory is not a directory (it has a file name); its
    // file is listed by its whole 12-character name.
    std::vector<std::string> dirs, files;
    ASSERT_EQ(CKR_OK, fs.ListDir("", dirs, files, nullptr));
    EXPECT_TRUE(dirs.empty());
    EXPECT_EQ(FS_ERR_NO_DIRECTORY, fs.ListDir("DDDDDDDDDD", dirs, files, nullptr));
    EXPECT_EQ(std::string(12, 'F'), DirRecordName(fs.Records()[1].fname, kFsFileNameMax));
}

}  // namespace
