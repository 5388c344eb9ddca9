// A batch hold of the shared cache's lock: other holders stay out for the
// whole batch, the operations inside run as nested holders and never give
// the outer hold away, and a cache that has not attached holds nothing.
#include "common/cache/cache_lock_hold.h"

#include "common/cache/file_cache_shm.h"
#include "common/fs/file_system_wren.h"
#include "common/obj_access_word.h"
#include "common/result_codes.h"
#include "common/util/process_mutex.h"
#include "testing/fake_file_token.h"
#include "testing/ipc_sandbox.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using testing_support::FakeFileToken;
using Bytes = std::vector<uint8_t>;

constexpr const char* kDir = "pkcs11";

// A card whose directory file holds the directory "pkcs11".
void FormatCard(FakeFileToken& card) {
    Bytes dir(kFsRecordCount * kDirRecordBytes, 0);
    DirRecord rec{};
    rec.fid = DIRECTORY_FID;
    std::memcpy(rec.dir, kDir, std::strlen(kDir));
    EncodeDirRecord(rec, dir.data());
    card.files[DIR_FILE_FID] = dir;
}

// Another holder of the cache's lock, as another process would be.
class Outsider {
public:
    explicit Outsider(const std::string& tokenId) {
        EXPECT_EQ(IPC_OK, mutex_.Open(CFileCacheShm::MutexName(tokenId)));
    }
    // True when it could take the lock at once (and gave it back).
    bool CanLock() {
        if (mutex_.TryLock() != IPC_OK) return false;
        mutex_.Unlock();
        return true;
    }

private:
    CProcessMutex mutex_;
};

TEST(CacheLockHold, OthersWaitForTheWholeBatchWhileItsOperationsRun) {
    REQUIRE_IPC_SANDBOX();
    const std::string id = "hold-batch";
    FakeFileToken card;
    FormatCard(card);
    CFileCacheShm cache(&card, id);
    CFileSystemWren fs(&cache, &card, DIR_FILE_FID, id);
    const uint16_t acl = MakeObjAccessWord(OBJ_ACCESS_OBJECT);
    ASSERT_EQ(CKR_OK, fs.CreateFile(kDir, "f", 4, 4, acl, nullptr));
    Outsider other(id);
    ASSERT_TRUE(other.CanLock());

    {
        CacheLockHold<IFileSystem> hold(&fs);
        EXPECT_FALSE(other.CanLock());
        const Bytes data = {1, 2, 3, 4};
        uint32_t written = 0;
        ASSERT_EQ(CKR_OK, fs.WriteFile(kDir, "f", 0, data.data(), 4, &written));
        EXPECT_FALSE(other.CanLock()) << "a write gave the batch's hold away";
        Bytes out;
        uint32_t read = 0;
        ASSERT_EQ(CKR_OK, fs.ReadFile(kDir, "f", 0, out, &read));
        EXPECT_EQ(data, out);
        EXPECT_EQ(written, read);
        EXPECT_FALSE(other.CanLock()) << "a read gave the batch's hold away";
        std::vector<std::string> dirs, files;
        ASSERT_EQ(CKR_OK, fs.ListDir(kDir, dirs, files, nullptr));
        EXPECT_EQ(std::vector<std::string>{"f"}, files);
        EXPECT_FALSE(other.CanLock());
    }
    EXPECT_TRUE(other.CanLock());

    // Holds nest: the lock is free only when the last one is given back.
    ASSERT_EQ(CKR_OK, cache.HoldCacheLock());
    ASSERT_EQ(CKR_OK, fs.HoldCacheLock());
    cache.ReleaseCacheLock();
    EXPECT_FALSE(other.CanLock());
    fs.ReleaseCacheLock();
    EXPECT_TRUE(other.CanLock());
}

TEST(CacheLockHold, ACacheNotYetAttachedHoldsNothing) {
    REQUIRE_IPC_SANDBOX();
    const std::string id = "hold-unattached";
    FakeFileToken card;
    FormatCard(card);
    card.failRead = CKR_DEVICE_ERROR;
    CFileCacheShm cache(&card, id);
    CFileSystemWren fs(&cache, &card, DIR_FILE_FID, id);
    Outsider other(id);
    {
        CacheLockHold<IFileSystem> hold(&fs);
        EXPECT_EQ(CKR_CANT_LOCK, cache.HoldCacheLock());
        EXPECT_TRUE(other.CanLock());
        // The operations inside attach and answer as they would alone, and
        // the hold adds no card read of its own.
        const int reads = card.calls.read;
        Bytes out;
        EXPECT_EQ(CKR_DEVICE_ERROR, fs.ReadFile(kDir, "f", 0, out, nullptr));
        EXPECT_EQ(reads + 1, card.calls.read);
        EXPECT_TRUE(other.CanLock());
    }
    // Once an operation has attached the cache, holds hold.
    card.failRead = CKR_OK;
    std::vector<std::string> dirs, files;
    ASSERT_EQ(CKR_OK, fs.ListDir("", dirs, files, nullptr));
    EXPECT_EQ(std::vector<std::string>{kDir}, dirs);
    {
        CacheLockHold<IFileCache> hold(&cache);
        EXPECT_FALSE(other.CanLock());
    }
    EXPECT_TRUE(other.CanLock());
}

// The directory is decoded once per batch: what the batch itself changes
// and what another holder changed between two batches must both show.
TEST(CacheLockHold, EachBatchSeesTheDirectoryAsItIsNow) {
    REQUIRE_IPC_SANDBOX();
    const std::string id = "hold-directory";
    FakeFileToken card;
    FormatCard(card);
    CFileCacheShm cacheA(&card, id);
    CFileSystemWren fsA(&cacheA, &card, DIR_FILE_FID, id);
    CFileCacheShm cacheB(&card, id);
    CFileSystemWren fsB(&cacheB, &card, DIR_FILE_FID, id);
    const uint16_t acl = MakeObjAccessWord(OBJ_ACCESS_OBJECT);
    const Bytes data = {5, 6, 7};
    const auto listed = [](CFileSystemWren& fs) {
        std::vector<std::string> dirs, files;
        EXPECT_EQ(CKR_OK, fs.ListDir(kDir, dirs, files, nullptr));
        return files;
    };
    using Names = std::vector<std::string>;

    {
        CacheLockHold<IFileSystem> hold(&fsA);
        EXPECT_EQ(Names{}, listed(fsA));
        ASSERT_EQ(CKR_OK, fsA.CreateFileWithData(kDir, "a", acl, data.data(), 3));
        EXPECT_EQ(Names{"a"}, listed(fsA));
        Bytes out;
        ASSERT_EQ(CKR_OK, fsA.ReadFile(kDir, "a", 0, out, nullptr));
        EXPECT_EQ(data, out);
    }
    // Another holder, between the batches.
    ASSERT_EQ(CKR_OK, fsB.CreateFileWithData(kDir, "b", acl, data.data(), 2));
    ASSERT_EQ(CKR_OK, fsB.DeleteFile(kDir, "a"));
    {
        CacheLockHold<IFileSystem> hold(&fsA);
        EXPECT_EQ(Names{"b"}, listed(fsA));
        Bytes out;
        EXPECT_EQ(FS_ERR_NO_FILE, fsA.ReadFile(kDir, "a", 0, out, nullptr));
        ASSERT_EQ(CKR_OK, fsA.ReadFile(kDir, "b", 0, out, nullptr));
        EXPECT_EQ(Bytes({5, 6}), out);
        ASSERT_EQ(CKR_OK, fsA.DeleteFile(kDir, "b"));
        EXPECT_EQ(Names{}, listed(fsA));
    }
    EXPECT_EQ(Names{}, listed(fsB));
}

}  // namespace
