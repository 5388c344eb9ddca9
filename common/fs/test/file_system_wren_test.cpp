#include "common/fs/file_system_wren.h"

#include "common/cache/file_cache_shm.h"
#include "common/result_codes.h"
#include "testing/fake_file_token.h"
#include "testing/ipc_sandbox.h"

#include <gtest/gtest.h>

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
