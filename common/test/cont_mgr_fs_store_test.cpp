// The container map kept in the token's files, over the logical file system
// and the shared file cache of a card held in memory.
#include "common/cache/file_cache_shm.h"
#include "common/containers/cont_mgr_fs_store.h"
#include "common/containers/cont_mgr_map_file.h"
#include "common/fs/file_system_wren.h"
#include "common/obj_access_word.h"
#include "common/result_codes.h"
#include "common/test/container_objects.h"
#include "testing/fake_file_token.h"
#include "testing/fork_child.h"
#include "testing/ipc_sandbox.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using namespace container_test;
using testing_support::FakeFileToken;

const Bytes kMod(128, 0x9D);

// Counts the reads and writes of the container files on their way to the
// real file system.
class CountingFs : public CFileSystemWren {
public:
    using CFileSystemWren::CFileSystemWren;
    CK_RV ReadFile(const std::string& dir, const std::string& name, uint32_t offset,
                   std::vector<uint8_t>& out, uint32_t* counter) override {
        ++reads[name];
        return CFileSystemWren::ReadFile(dir, name, offset, out, counter);
    }
    CK_RV WriteFileResized(const std::string& dir, const std::string& name, uint32_t size,
                           uint32_t* counter, const uint8_t* data) override {
        ++writes[name];
        return CFileSystemWren::WriteFileResized(dir, name, size, counter, data);
    }
    CK_RV GetFileSize(const std::string& dir, const std::string& name, uint32_t* size) override {
        if (name == failSizeOf) return CKR_DEVICE_ERROR;
        return CFileSystemWren::GetFileSize(dir, name, size);
    }
    std::map<std::string, int> reads, writes;
    std::string failSizeOf;  // this file's size cannot be read
};

struct FsStore : ::testing::Test {
    void SetUp() override {
        REQUIRE_IPC_SANDBOX();
        card.files[DIR_FILE_FID] = Bytes(kFsRecordCount * kDirRecordBytes, 0);
        cache.reset(new CFileCacheShm(&card, "cont-test"));
        fs.reset(new CountingFs(cache.get(), &card, DIR_FILE_FID, "cont-test"));
        // The two files as a freshly formatted token has them.
        const uint16_t acl = MakeObjAccessWord(OBJ_ACCESS_OBJECT);
        ASSERT_EQ(CKR_OK, fs->CreateDir("mscp", MakeDirAccessWord(), nullptr));
        ASSERT_EQ(CKR_OK, fs->CreateDir("internal", MakeDirAccessWord(), nullptr));
        ASSERT_EQ(CKR_OK, fs->CreateFile("mscp", "cmapfile", 0, 0xC00, acl, nullptr));
        ASSERT_EQ(CKR_OK, fs->CreateFile("internal", "containermap", 0x400, 0x400, acl, nullptr));
    }
    Bytes Read(const char* dir, const char* name) {
        Bytes out;
        EXPECT_EQ(CKR_OK, fs->CFileSystemWren::ReadFile(dir, name, 0, out, nullptr));
        return out;
    }
    FakeFileToken card;
    std::unique_ptr<CFileCacheShm> cache;
    std::unique_ptr<CountingFs> fs;
};

TEST_F(FsStore, SavedFilesHoldTheRecordsAndGiveBackEmptyOnes) {
    ContMgrFsStore mgr(fs.get());
    ASSERT_EQ(CKR_OK, mgr.Load());
    unsigned idx = 0;
    ASSERT_EQ(CKR_OK, mgr.CreateContainer(L"zero", idx));
    ASSERT_EQ(CKR_OK, mgr.CreateContainer(L"one", idx));
    ASSERT_EQ(CKR_OK, mgr.CreateContainer(L"two", idx));
    ASSERT_EQ(CKR_OK, mgr.DeleteContainer(1));

    Bytes fids, cmap;
    ASSERT_EQ(CKR_OK, EncodeContainerFiles(mgr.Containers(), fids, cmap));
    ASSERT_EQ(3 * kCmapRecordSize, cmap.size());
    // "cmapfile" is cut to its records; "containermap" keeps its 1024 bytes.
    EXPECT_EQ(cmap, Read("mscp", "cmapfile"));
    Bytes fidFile = Read("internal", "containermap");
    ASSERT_EQ(0x400u, fidFile.size());
    EXPECT_EQ(fids, Bytes(fidFile.begin(), fidFile.begin() + fids.size()));

    // Records of deleted containers at the end go; "containermap" stays at
    // the size the format gave it.
    ASSERT_EQ(CKR_OK, mgr.DeleteContainer(2));
    EXPECT_EQ(kCmapRecordSize, Read("mscp", "cmapfile").size());
    ASSERT_EQ(CKR_OK, mgr.DeleteContainer(0));
    EXPECT_TRUE(Read("mscp", "cmapfile").empty());
    EXPECT_EQ(0x400u, Read("internal", "containermap").size());
    ContMgrFsStore other(fs.get());
    ASSERT_EQ(CKR_OK, other.Load());
    EXPECT_TRUE(other.Containers().empty());
}

TEST_F(FsStore, OuterBatchScopeHoldsBackEveryWrite) {
    ContMgrFsStore mgr(fs.get());
    ASSERT_EQ(CKR_OK, mgr.Load());
    const CertAndModulus cert = MakeSelfSigned(true);
    {
        ContMgrBatchScope outer(&mgr);
        ASSERT_TRUE(mgr.InBatch());
        ASSERT_EQ(CKR_OK, mgr.AddObject(RsaKey(CKO_PRIVATE_KEY, cert.modulus), nullptr, nullptr, nullptr));
        ASSERT_EQ(CKR_OK, mgr.AddObject(Certificate(cert.der), nullptr, nullptr, nullptr));
        unsigned idx = 0;
        ASSERT_EQ(CKR_OK, mgr.CreateContainer(L"named", idx));
        {
            ContMgrBatchScope inner(&mgr);
        }
        EXPECT_TRUE(mgr.InBatch());
        ASSERT_EQ(CKR_OK, mgr.DeleteContainer(idx));
        EXPECT_EQ(0, fs->writes["cmapfile"]);
        EXPECT_EQ(0, fs->writes["containermap"]);
    }
    EXPECT_FALSE(mgr.InBatch());
    // Closing does not save.
    EXPECT_EQ(0, fs->writes["cmapfile"]);

    // Without a scope, placement that makes a container writes each file
    // once, at the end.
    ASSERT_EQ(CKR_OK, mgr.AddObject(RsaKey(CKO_PRIVATE_KEY, kMod), nullptr, nullptr, nullptr));
    EXPECT_EQ(1, fs->writes["cmapfile"]);
    EXPECT_EQ(1, fs->writes["containermap"]);
    // Objects without a container role write nothing.
    ASSERT_EQ(CKR_OK, mgr.AddObject(NewObj(CKO_DATA), nullptr, nullptr, nullptr));
    EXPECT_EQ(1, fs->writes["cmapfile"]);
}

TEST_F(FsStore, AnotherManagerSeesChangesAndReadsOnlyChangedFiles) {
    ContMgrFsStore writer(fs.get());
    ContMgrFsStore reader(fs.get());
    ASSERT_EQ(CKR_OK, writer.Load());
    unsigned idx = 0;
    ASSERT_EQ(CKR_OK, writer.CreateContainer(L"first", idx));

    ASSERT_EQ(CKR_OK, reader.Load());
    EXPECT_EQ(1u, reader.Containers().size());
    const auto readsBefore = fs->reads;
    // Nothing changed: no read, in either manager.
    ASSERT_EQ(CKR_OK, reader.Load());
    ASSERT_EQ(CKR_OK, writer.Load());
    EXPECT_EQ(readsBefore, fs->reads);

    ObjPtr key = RsaKey(CKO_PRIVATE_KEY, kMod, false, 0xA020);
    ASSERT_EQ(CKR_OK, writer.AddObject(key, nullptr, nullptr, nullptr));
    ASSERT_EQ(CKR_OK, reader.Load());
    EXPECT_EQ(readsBefore.at("cmapfile") + 1, fs->reads["cmapfile"]);
    EXPECT_EQ(readsBefore.at("containermap") + 1, fs->reads["containermap"]);
    ASSERT_EQ(2u, reader.Containers().size());
    const ContainerRecord& seen = reader.Containers().at(1);
    EXPECT_EQ(writer.Containers().at(1).name, seen.name);
    EXPECT_TRUE(seen.HasRecordedFid(0xA020));

    // A key object read from the store lands in its container by its
    // recorded file id.
    ObjPtr loaded = RsaKey(CKO_PRIVATE_KEY, Bytes(128, 0x01), false, 0xA020);
    ASSERT_EQ(CKR_OK, reader.AddObject(loaded, nullptr, nullptr, nullptr));
    int where = -1;
    ASSERT_EQ(CKR_OK, reader.FindObject(loaded, &where, nullptr, nullptr));
    EXPECT_EQ(1, where);

    ASSERT_EQ(CKR_OK, writer.DeleteContainer(1));
    ASSERT_EQ(CKR_OK, reader.Load());
    EXPECT_EQ(1u, reader.Containers().size());
}

TEST_F(FsStore, LostOrDamagedFilesReadAsEmptyAndAreWrittenAgain) {
    ContMgrFsStore mgr(fs.get());
    ASSERT_EQ(CKR_OK, fs->DeleteFile("mscp", "cmapfile"));
    ASSERT_EQ(CKR_OK, fs->WriteFileResized("internal", "containermap", 10, nullptr, nullptr));
    ASSERT_EQ(CKR_OK, mgr.Load());
    EXPECT_TRUE(mgr.Containers().empty());
    ASSERT_EQ(CKR_OK, mgr.Load());

    unsigned idx = 0;
    ASSERT_EQ(CKR_OK, mgr.CreateContainer(L"back", idx));
    ContMgrFsStore other(fs.get());
    ASSERT_EQ(CKR_OK, other.Load());
    ASSERT_EQ(1u, other.Containers().size());
    EXPECT_EQ(L"back", other.Containers().at(0).name);
    EXPECT_EQ(kFidFileHeaderSize + kFidRecordSize, Read("internal", "containermap").size());
}

TEST_F(FsStore, KeySizeFailureWritesNothing) {
    ContMgrFsStore mgr(fs.get());
    ASSERT_EQ(CKR_OK, mgr.Load());
    ObjPtr odd = EcKey(CKO_PUBLIC_KEY, Bytes{0x06, 0x03, 0x2B, 0x65, 0x70}, Bytes(32, 1));
    const unsigned idx = 0;
    const int keySpec = 0;
    EXPECT_EQ(CKR_GENERAL_ERROR, mgr.AddObject(odd, &idx, &keySpec, nullptr));
    EXPECT_EQ(0, fs->writes["cmapfile"]);
    EXPECT_EQ(0, fs->writes["containermap"]);
}

}  // namespace

namespace {

// Two processes over one shared file cache: a container placed in one is
// found, with its key file ids, by the other; one deleted there disappears
// here after the next load.
// A save whose second size read fails writes neither file: the two files
// keep agreeing, and the next save writes both.
TEST_F(FsStore, SizeReadFailureWritesNeitherFile) {
    for (const char* failing : {"cmapfile", "containermap"}) {
        ContMgrFsStore mgr(fs.get());
        ASSERT_EQ(CKR_OK, mgr.Load()) << failing;
        fs->writes.clear();
        fs->failSizeOf = failing;
        unsigned idx = 0;
        EXPECT_EQ(CKR_DEVICE_ERROR, mgr.CreateContainer(L"lonely", idx)) << failing;
        EXPECT_TRUE(fs->writes.empty()) << failing;

        fs->failSizeOf.clear();
        ASSERT_EQ(CKR_OK, mgr.Save()) << failing;
        EXPECT_EQ(1, fs->writes["cmapfile"]) << failing;
        EXPECT_EQ(1, fs->writes["containermap"]) << failing;
        ContMgrFsStore other(fs.get());
        ASSERT_EQ(CKR_OK, other.Load()) << failing;
        EXPECT_EQ(mgr.Containers().size(), other.Containers().size()) << failing;
        ASSERT_EQ(CKR_OK, mgr.DeleteContainer(idx)) << failing;
    }
}

TEST_F(FsStore, TwoProcessesShareTheContainers) {
    const CertAndModulus cert = MakeSelfSigned(true);
    ContMgrFsStore here(fs.get());
    ASSERT_EQ(CKR_OK, here.Load());

    ObjPtr prv = RsaKey(CKO_PRIVATE_KEY, cert.modulus, true, 0xA020);
    ObjPtr pub = RsaKey(CKO_PUBLIC_KEY, cert.modulus, false, 0x8000);
    for (const ObjPtr& obj : {prv, pub, Certificate(cert.der)}) {
        ASSERT_EQ(CKR_OK, here.AddObject(obj, nullptr, nullptr, nullptr));
    }
    ASSERT_EQ(1u, here.Containers().size());
    // The fake card lives in each process's memory: the child starts once
    // the files it reads are on it.
    testing_support::SyncPipe placed, deleted;
    testing_support::ChildProcess child = testing_support::StartChild([&]() -> int {
        if (!placed.WaitSignal()) return 2;
        CFileCacheShm childCache(&card, "cont-test");
        CFileSystemWren childFs(&childCache, &card, DIR_FILE_FID, "cont-test");
        ContMgrFsStore there(&childFs);
        if (there.Load() != CKR_OK || there.Containers().size() != 1) return 3;
        const ContainerRecord& record = there.Containers().begin()->second;
        if (!record.HasRecordedFid(0xA020) || !record.HasRecordedFid(0x8000)) return 4;
        // The objects as this process reads them from the store: its own
        // copies, placed by file id and by modulus.
        ObjPtr prv = RsaKey(CKO_PRIVATE_KEY, cert.modulus, true, 0xA020);
        ObjPtr pub = RsaKey(CKO_PUBLIC_KEY, cert.modulus, false, 0x8000);
        ObjPtr crt = Certificate(cert.der);
        int a = -1, b = -1, c = -1;
        for (const ObjPtr& obj : {prv, pub, crt}) {
            if (there.AddObject(obj, nullptr, nullptr, nullptr) != CKR_OK) return 5;
        }
        if (there.FindObject(prv, &a, nullptr, nullptr) != CKR_OK ||
            there.FindObject(pub, &b, nullptr, nullptr) != CKR_OK ||
            there.FindObject(crt, &c, nullptr, nullptr) != CKR_OK || a != b || a != c) {
            return 6;
        }
        if (there.Containers().size() != 1) return 7;
        if (there.DeleteContainer(static_cast<uint32_t>(a)) != CKR_OK) return 8;
        deleted.Signal();
        return 0;
    });
    placed.Signal();
    ASSERT_TRUE(deleted.WaitSignal());
    ASSERT_EQ(CKR_OK, here.Load());
    EXPECT_TRUE(here.Containers().empty());
    EXPECT_EQ(0, child.Wait());
}

}  // namespace
