/*
 * Runs the object store against a simulated card: a test stores, lists, changes or deletes objects
 * through CStoreWren, then checks the result in directory listings, raw file bytes and card.files.
 * The fixture formats one card and builds one stack of layers over it. A second Layers on the same
 * card and token id plays another process that shares the cache with the first. Tests get at
 * states the store itself would not produce by editing card.files, by writing files through the
 * file system, or by putting a file system that fails or pads its listing under a second store.
 */
#include "common/obj_store/test/store_bench.h"

#include "common/objects/obj_attr.h"
#include "common/result_codes.h"
#include "testing/ipc_sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace store_test;

constexpr const char* kTokenId = "store-test";
// Boolean attribute values are a single byte in the expected records, unlike the ulong ones, which
// take four.
constexpr uint8_t T = 1, F = 0;

struct Store : ::testing::Test {
    // The card is formatted before the layers are built over it, and the sandbox requirement
    // stands ahead of both.
    void SetUp() override {
        REQUIRE_IPC_SANDBOX();
        FormatStoreCard(card);
        layers.reset(new Layers(card, kTokenId));
    }
    CStoreWren& store() { return layers->store; }
    IFileSystem& fs() { return layers->fs; }
    // Names come back in directory order, unsorted. Tests compare that order and take the last
    // name as the newest file. EXPECT is used because ASSERT needs a function that returns void.
    std::vector<std::string> Files() {
        std::vector<std::string> dirs, files;
        EXPECT_EQ(CKR_OK, fs().ListDir(STORE_DIR_NAME, dirs, files, nullptr));
        return files;
    }
    Bytes FileBytes(const std::string& name) {
        Bytes out;
        EXPECT_EQ(CKR_OK, fs().ReadFile(STORE_DIR_NAME, name, 0, out, nullptr));
        return out;
    }
    // Declared before layers, so it is destroyed after them: the layers work on this very card,
    // which is why a test can change it after SetUp and see the effect.
    StoreCard card;
    std::unique_ptr<Layers> layers;
};

TEST_F(Store, ObjectFilesHoldEveryNonEmptyAttributeInTypeOrder) {
    struct Case {
        const char* file;
        ObjPtr obj;
        Bytes golden;
    };
    // Each golden value lists the records by ascending attribute type, whatever order the template
    // used. It also holds attributes the template never sets, such as CKA_PRIVATE and
    // CKA_MODIFIABLE, because the object supplies defaults. Ulongs take four bytes, low byte
    // first: key file id 0x8000 becomes 00 80 00 00. CKA_MODULUS_BITS stays 0 because it is not
    // worked out from the modulus.
    const Case kCases[] = {
        {"data0001",
         Tmpl()
             .Ulong(CKA_CLASS, CKO_DATA)
             .Bool(CKA_TOKEN, true)
             .Text(CKA_LABEL, "d1")
             .Text(CKA_APPLICATION, "app")
             .Raw(CKA_VALUE, {1, 2, 3})
             .Make(),
         Cat({Rec(CKA_CLASS, {0, 0, 0, 0}), Rec(CKA_TOKEN, {T}), Rec(CKA_PRIVATE, {F}),
              Rec(CKA_LABEL, {'d', '1'}), Rec(CKA_APPLICATION, {'a', 'p', 'p'}),
              Rec(CKA_VALUE, {1, 2, 3}), Rec(CKA_MODIFIABLE, {T}), Rec(CKA_COPYABLE, {T}),
              Rec(CKA_DESTROYABLE, {T})})},
        {"cert0001",
         Tmpl()
             .Ulong(CKA_CLASS, CKO_CERTIFICATE)
             .Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
             .Bool(CKA_TOKEN, true)
             .Text(CKA_LABEL, "c")
             .Raw(CKA_VALUE, {0x30, 0x00})
             .Raw(CKA_ID, {0xAB})
             .Make(),
         Cat({Rec(CKA_CLASS, {1, 0, 0, 0}), Rec(CKA_TOKEN, {T}), Rec(CKA_PRIVATE, {F}),
              Rec(CKA_LABEL, {'c'}), Rec(CKA_VALUE, {0x30, 0x00}),
              Rec(CKA_CERTIFICATE_TYPE, {0, 0, 0, 0}), Rec(CKA_TRUSTED, {T}),
              Rec(CKA_CERTIFICATE_CATEGORY, {0, 0, 0, 0}), Rec(CKA_ID, {0xAB}),
              Rec(CKA_MODIFIABLE, {T}), Rec(CKA_COPYABLE, {T}), Rec(CKA_DESTROYABLE, {T})})},
        {"pubk0001",
         Tmpl()
             .Ulong(CKA_CLASS, CKO_PUBLIC_KEY)
             .Ulong(CKA_KEY_TYPE, CKK_RSA)
             .Bool(CKA_TOKEN, true)
             .Raw(CKA_MODULUS, {0xC1, 0xC2})
             .Raw(CKA_PUBLIC_EXPONENT, {1, 0, 1})
             .Ulong(CKA_VENDOR_KEY_FID, 0x8000)
             .Make(),
         Cat({Rec(CKA_CLASS, {2, 0, 0, 0}), Rec(CKA_TOKEN, {T}), Rec(CKA_PRIVATE, {F}),
              Rec(CKA_TRUSTED, {T}), Rec(CKA_KEY_TYPE, {0, 0, 0, 0}), Rec(CKA_ENCRYPT, {T}),
              Rec(CKA_WRAP, {T}), Rec(CKA_VERIFY, {T}), Rec(CKA_VERIFY_RECOVER, {T}),
              Rec(CKA_DERIVE, {F}), Rec(CKA_MODULUS, {0xC1, 0xC2}),
              Rec(CKA_MODULUS_BITS, {0, 0, 0, 0}), Rec(CKA_PUBLIC_EXPONENT, {1, 0, 1}),
              Rec(CKA_LOCAL, {F}), Rec(CKA_MODIFIABLE, {T}), Rec(CKA_COPYABLE, {T}),
              Rec(CKA_DESTROYABLE, {T}), Rec(CKA_VENDOR_KEY_FID, {0x00, 0x80, 0, 0})})},
    };
    uint32_t handle = 1;
    for (const Case& c : kCases) {
        ASSERT_TRUE(c.obj) << c.file;
        // Handles 1, 2 and 3 are given before storing; the store is handed objects that already
        // have one.
        c.obj->SetHandle(handle++);
        ASSERT_EQ(CKR_OK, store().StoreObj(c.obj)) << c.file;
        EXPECT_EQ(c.golden, FileBytes(c.file)) << c.file;
        uint16_t acl = 0;
        ASSERT_EQ(CKR_OK, fs().GetFileAcl(STORE_DIR_NAME, c.file, &acl));
        EXPECT_EQ(MakeObjAccessWord(OBJ_ACCESS_OBJECT), acl) << c.file;
        // The file reads back as the same attributes.
        ObjPtr back = ParseObjFile(c.golden);
        ASSERT_TRUE(back) << c.file;
        Bytes again;
        ASSERT_EQ(CKR_OK, SerializeObjFile(*back, again));
        EXPECT_EQ(c.golden, again) << c.file;
    }
    // Nothing of the caller's is reported back.
    std::vector<ObjPtr> current = {kCases[0].obj, kCases[1].obj, kCases[2].obj}, a, r, ch;
    ASSERT_EQ(CKR_OK, store().GetChanges(current, a, r, ch));
    EXPECT_TRUE(a.empty() && r.empty() && ch.empty());
}

TEST_F(Store, SecretPartsOfCardKeysStayOffTheObjectFile) {
    const Bytes secret = {0x5E, 0xC7};
    struct Case {
        const char* what;
        CK_OBJECT_CLASS cls;
        CK_KEY_TYPE type;
        uint32_t fid;
        std::vector<CK_ATTRIBUTE_TYPE> parts;
        bool written;
    };
    // Parts are left out only for a private key with a card file id. With id 0 the object file has
    // to carry them, and the AES row keeps CKA_VALUE in the file although it has an id, 0x511.
    const Case kCases[] = {
        {"RSA private on the card", CKO_PRIVATE_KEY, CKK_RSA, 0xA020,
         {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2,
          CKA_COEFFICIENT},
         false},
        {"EC private on the card", CKO_PRIVATE_KEY, CKK_EC, 0xA040, {CKA_VALUE}, false},
        {"RSA private without a card file", CKO_PRIVATE_KEY, CKK_RSA, 0,
         {CKA_PRIVATE_EXPONENT, CKA_PRIME_1}, true},
        {"AES secret key", CKO_SECRET_KEY, CKK_AES, 0x511, {CKA_VALUE}, true},
    };
    uint32_t handle = 10;
    for (const Case& c : kCases) {
        ObjPtr key = KeyObj(c.cls, c.type, c.fid, handle++);
        ASSERT_TRUE(key) << c.what;
        for (CK_ATTRIBUTE_TYPE t : c.parts) {
            // Every part gets two bytes, so below a length of 2 means written and 0 means left
            // out.
            ASSERT_EQ(CKR_OK, key->SetAttribute(static_cast<uint32_t>(t), secret.data(), 2));
        }
        ASSERT_EQ(CKR_OK, store().StoreObj(key)) << c.what;
        const std::vector<std::string> files = Files();
        // Nothing is deleted in this test, so the last listed file is the one just stored.
        ObjPtr stored = ParseObjFile(FileBytes(files.back()));
        ASSERT_TRUE(stored) << c.what;
        for (CK_ATTRIBUTE_TYPE t : c.parts) {
            uint32_t len = 0;
            // The result code is ignored on purpose: for a missing attribute GetAttribute sets the
            // length to 0, which is just what the check looks at.
            stored->GetAttribute(static_cast<uint32_t>(t), nullptr, &len);
            EXPECT_EQ(c.written ? 2u : 0u, len) << c.what << " type " << t;
        }
        // The caller's object keeps its values.
        uint32_t len = 0;
        // Leaving parts out must happen on the way to the file, not by clearing them in the object
        // the caller still uses.
        key->GetAttribute(static_cast<uint32_t>(c.parts[0]), nullptr, &len);
        EXPECT_EQ(2u, len) << c.what;
    }
}

TEST_F(Store, FileNamesFillGapsFromOne) {
    // Needed for the DeleteObj below, which refuses a private key without a user login.
    card.login.userIn = true;
    std::vector<ObjPtr> keys;
    for (uint32_t i = 0; i < 3; ++i) {
        keys.push_back(KeyObj(CKO_PRIVATE_KEY, CKK_RSA, 0, 100 + i));
        ASSERT_EQ(CKR_OK, store().StoreObj(keys.back()));
    }
    EXPECT_EQ((std::vector<std::string>{"prvk0001", "prvk0002", "prvk0003"}), Files());
    ASSERT_EQ(CKR_OK, store().DeleteObj(keys[1]));
    // A file the store cannot parse still holds its name.
    ASSERT_EQ(CKR_OK, fs().CreateFile(STORE_DIR_NAME, "prvk0002", 3, 3, 0, nullptr));
    std::string name;
    // Numbers 1 and 3 belong to keys and 2 to the stray file, so the first free one is 4. Once the
    // stray file is gone, 2 is the lowest free number again.
    ASSERT_EQ(CKR_OK, store().AllocObjFileName(CKO_PRIVATE_KEY, name));
    EXPECT_EQ("prvk0004", name);
    ASSERT_EQ(CKR_OK, fs().DeleteFile(STORE_DIR_NAME, "prvk0002"));
    ASSERT_EQ(CKR_OK, store().AllocObjFileName(CKO_PRIVATE_KEY, name));
    EXPECT_EQ("prvk0002", name);
    // Numbers are counted per class prefix, so the private keys do not push the first data object
    // past 1.
    ASSERT_EQ(CKR_OK, store().AllocObjFileName(CKO_DATA, name));
    EXPECT_EQ("data0001", name);
    // Class 7 has no file name of its own in the store, which is an error rather than a default
    // prefix.
    EXPECT_EQ(CKR_GENERAL_ERROR, store().AllocObjFileName(7, name));

    // A session object is not stored.
    EXPECT_EQ(CKR_OK, store().StoreObj(DataObj("session", 200, false)));
    // The two files are prvk0001 and prvk0003; the session object added none.
    EXPECT_EQ(2u, Files().size());
}

// A file system that lists every object-file number of the data class.
class FullDataDir : public CFileSystemWren {
public:
    using CFileSystemWren::CFileSystemWren;
    CK_RV ListDir(const std::string& dir, std::vector<std::string>& dirs,
                  std::vector<std::string>& files, int* reserved) override {
        const CK_RV rv = CFileSystemWren::ListDir(dir, dirs, files, reserved);
        if (rv != CKR_OK || dir != STORE_DIR_NAME) return rv;
        for (int n = kObjFileNumberFirst; n <= kObjFileNumberLast; ++n) {
            // Four letters, four digits and the terminator need 9 bytes, so 16 leaves room.
            char name[16];
            std::snprintf(name, sizeof(name), "data%04d", n);
            files.push_back(name);
        }
        return CKR_OK;
    }
};

TEST_F(Store, NoFileNameLeftIsDeviceMemory) {
    // Shares the fixture's cache and card, so whatever the crowded store wrote would show up in
    // the fixture's own listing. It is declared before the store that points at it and so outlives
    // it.
    FullDataDir full(&layers->cache, &card, DIR_FILE_FID, kTokenId);
    CStoreWren crowded(&full, &card, kTokenId);
    // A non-empty start value shows that a failed allocation clears the name instead of leaving an
    // old one in it.
    std::string name = "unchanged";
    EXPECT_EQ(CKR_DEVICE_MEMORY, crowded.AllocObjFileName(CKO_DATA, name));
    EXPECT_EQ("", name);
    // Other classes have their own numbers.
    ASSERT_EQ(CKR_OK, crowded.AllocObjFileName(CKO_CERTIFICATE, name));
    EXPECT_EQ("cert0001", name);
    // Storing a new data object fails without writing anything.
    const size_t before = Files().size();
    EXPECT_EQ(CKR_DEVICE_MEMORY, crowded.StoreObj(DataObj("one too many", 300)));
    EXPECT_EQ(before, Files().size());
}

TEST_F(Store, KeyFileIdsComeFromTheirRangesUntilExhausted) {
    struct Case {
        const char* what;
        CK_OBJECT_CLASS cls;
        CK_KEY_TYPE type;
        CK_RV rv;
        uint32_t fid;
    };
    // Nothing is stored between the rows, so DES and triple DES both get 0x501: they share a
    // range, and allocating an id does not reserve it. RC4 succeeds without an id, and the preset
    // 0xFFFF is what remains; a data object is refused.
    const Case kCases[] = {
        {"public", CKO_PUBLIC_KEY, CKK_RSA, CKR_OK, 0x8000},
        {"private", CKO_PRIVATE_KEY, CKK_EC, CKR_OK, 0xA020},
        {"DES", CKO_SECRET_KEY, CKK_DES, CKR_OK, 0x501},
        {"triple DES", CKO_SECRET_KEY, CKK_DES3, CKR_OK, 0x501},
        {"AES", CKO_SECRET_KEY, CKK_AES, CKR_OK, 0x511},
        {"RC4: no id", CKO_SECRET_KEY, CKK_RC4, CKR_OK, 0xFFFF},
        {"data object", CKO_DATA, 0, CKR_VENDOR_NOT_SUPPORTED, 0xFFFF},
    };
    for (const Case& c : kCases) {
        uint32_t fid = 0xFFFF;
        EXPECT_EQ(c.rv, store().AllocKeyFID(static_cast<uint32_t>(c.cls),
                                            static_cast<uint32_t>(c.type), &fid))
            << c.what;
        EXPECT_EQ(c.fid, fid) << c.what;
    }

    // Ids of stored keys are skipped; the last AES slot is 0x51A.
    ASSERT_EQ(CKR_OK, store().StoreObj(KeyObj(CKO_PRIVATE_KEY, CKK_RSA, 0xA020, 1)));
    uint32_t fid = 0;
    ASSERT_EQ(CKR_OK, store().AllocKeyFID(CKO_PRIVATE_KEY, CKK_RSA, &fid));
    // Private key ids go up in steps of 0x20, so with 0xA020 taken the next is 0xA040.
    EXPECT_EQ(0xA040u, fid);
    // Ten slots, 0x511 to 0x51A. Each must be stored before the next request, or the same id would
    // be handed out again. The slot number also serves as the handle, which keeps the handles
    // distinct.
    for (uint32_t slot = 0x511; slot <= 0x51A; ++slot) {
        ASSERT_EQ(CKR_OK, store().AllocKeyFID(CKO_SECRET_KEY, CKK_AES, &fid));
        ASSERT_EQ(slot, fid);
        ASSERT_EQ(CKR_OK, store().StoreObj(KeyObj(CKO_SECRET_KEY, CKK_AES, slot, slot)));
    }
    // With all ten slots in use the eleventh request fails; it does not wrap round or move into
    // another range.
    EXPECT_EQ(CKR_FUNCTION_FAILED, store().AllocKeyFID(CKO_SECRET_KEY, CKK_AES, &fid));
    // DES slots are a range of their own.
    ASSERT_EQ(CKR_OK, store().AllocKeyFID(CKO_SECRET_KEY, CKK_DES3, &fid));
    EXPECT_EQ(0x501u, fid);
}

TEST_F(Store, DeletingKeysNeedsALoginAndTheStoresOwnEntry) {
    // Stands for the key material under the key's file id, so the test can see whether a delete
    // reaches it.
    card.files[0xA020] = Bytes(8, 1);
    ObjPtr key = KeyObj(CKO_PRIVATE_KEY, CKK_RSA, 0xA020, 1);
    ObjPtr cert = Tmpl()
                      .Ulong(CKA_CLASS, CKO_CERTIFICATE)
                      .Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
                      .Bool(CKA_TOKEN, true)
                      .Make();
    cert->SetHandle(2);
    ASSERT_EQ(CKR_OK, store().StoreObj(key));
    ASSERT_EQ(CKR_OK, store().StoreObj(cert));

    // The login check has to come before any deletion: after the refusal both the key material and
    // the two object files are still there.
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, store().DeleteObj(key));
    EXPECT_EQ(1u, card.files.count(0xA020));
    EXPECT_EQ(2u, Files().size());
    // Only keys are held back by the missing login; the certificate goes without one.
    EXPECT_EQ(CKR_OK, store().DeleteObj(cert));

    card.login.userIn = true;
    // An object the store does not hold (here: one with another handle and
    // the same key file id) deletes nothing.
    ObjPtr stale = KeyObj(CKO_PRIVATE_KEY, CKK_RSA, 0xA020, 77);
    EXPECT_EQ(CKR_VENDOR_NOT_FOUND, store().DeleteObj(stale));
    EXPECT_EQ(1u, card.files.count(0xA020));

    // Logged in and given the object it stored, the store removes the key material and the object
    // file together.
    EXPECT_EQ(CKR_OK, store().DeleteObj(key));
    EXPECT_EQ(0u, card.files.count(0xA020));
    EXPECT_TRUE(Files().empty());
}

// A file system that forwards to another and fails the operations it is
// told to.
class FailingFs : public IFileSystem {
public:
    explicit FailingFs(IFileSystem& fs) : fs_(fs) {}
    // CKR_OK means forward the call. Any other code is returned at once and the wrapped file
    // system is not called, so nothing is half done below.
    CK_RV failCreate = CKR_OK;
    CK_RV failResize = CKR_OK;

    bool IsUsableDirName(const std::string& d) override { return fs_.IsUsableDirName(d); }
    bool IsModified(const std::string& d, const std::string& n, uint32_t l) override {
        return fs_.IsModified(d, n, l);
    }
    CK_RV CreateDir(const std::string& d, uint16_t a, uint32_t* c) override {
        return fs_.CreateDir(d, a, c);
    }
    CK_RV DeleteDir(const std::string& d) override { return fs_.DeleteDir(d); }
    CK_RV ListDir(const std::string& d, std::vector<std::string>& ds,
                  std::vector<std::string>& fs, int* r) override {
        return fs_.ListDir(d, ds, fs, r);
    }
    CK_RV CreateFile(const std::string& d, const std::string& n, uint32_t u, uint32_t a,
                     uint16_t acl, uint32_t* c) override {
        return failCreate != CKR_OK ? failCreate : fs_.CreateFile(d, n, u, a, acl, c);
    }
    CK_RV DeleteFile(const std::string& d, const std::string& n) override {
        return fs_.DeleteFile(d, n);
    }
    CK_RV WriteFile(const std::string& d, const std::string& n, uint32_t o, const uint8_t* p,
                    uint32_t l, uint32_t* c) override {
        return fs_.WriteFile(d, n, o, p, l, c);
    }
    CK_RV ReadFile(const std::string& d, const std::string& n, uint32_t o, Bytes& out,
                   uint32_t* c) override {
        return fs_.ReadFile(d, n, o, out, c);
    }
    CK_RV WriteFileResized(const std::string& d, const std::string& n, uint32_t s, uint32_t* c,
                           const uint8_t* p) override {
        return failResize != CKR_OK ? failResize : fs_.WriteFileResized(d, n, s, c, p);
    }
    CK_RV GetFileSize(const std::string& d, const std::string& n, uint32_t* s) override {
        return fs_.GetFileSize(d, n, s);
    }
    CK_RV GetFileAcl(const std::string& d, const std::string& n, uint16_t* a) override {
        return fs_.GetFileAcl(d, n, a);
    }

private:
    IFileSystem& fs_;
};

// Contrasts a key that is already stored with one being stored for the first time. A failed
// rewrite must leave the first one's material alone, since its old object file still refers to it.
TEST_F(Store, AFailedWriteRemovesOnlyANewKeysMaterial) {
    FailingFs failing(fs());
    CStoreWren s(&failing, &card, kTokenId);
    card.files[0xA020] = Bytes(8, 1);
    card.files[0xA040] = Bytes(8, 2);

    ObjPtr existing = KeyObj(CKO_PRIVATE_KEY, CKK_RSA, 0xA020, 1);
    ASSERT_EQ(CKR_OK, s.StoreObj(existing));
    // A longer file: the rewrite resizes, and fails.
    ASSERT_EQ(CKR_OK, existing->SetAttribute(CKA_LABEL, "longer label", 12));
    failing.failResize = CKR_DEVICE_MEMORY;
    EXPECT_EQ(CKR_DEVICE_MEMORY, s.StoreObj(existing));
    EXPECT_EQ(1u, card.files.count(0xA020));

    failing.failResize = CKR_OK;
    failing.failCreate = CKR_DEVICE_MEMORY;
    // A new key whose object file cannot be created loses its material at 0xA040, which no object
    // would name. The stored key's 0xA020 must not be touched by that clean-up.
    EXPECT_EQ(CKR_DEVICE_MEMORY, s.StoreObj(KeyObj(CKO_PRIVATE_KEY, CKK_RSA, 0xA040, 2)));
    EXPECT_EQ(0u, card.files.count(0xA040));
    EXPECT_EQ(1u, card.files.count(0xA020));
}

TEST_F(Store, RewritesKeepTheFileAndUnparsableFilesAreDropped) {
    ObjPtr d = DataObj("one", 1);
    ASSERT_EQ(CKR_OK, store().StoreObj(d));
    uint32_t size = 0;
    ASSERT_EQ(CKR_OK, store().StoreObj(d));  // same length: written in place
    ASSERT_EQ(CKR_OK, d->SetAttribute(CKA_LABEL, "three", 5));
    ASSERT_EQ(CKR_OK, store().StoreObj(d));  // other length: re-created
    ASSERT_EQ(CKR_OK, fs().GetFileSize(STORE_DIR_NAME, "data0001", &size));
    // The size on record must match the bytes read, so the longer label leaves neither a cut end
    // nor an old tail.
    EXPECT_EQ(FileBytes("data0001").size(), size);
    EXPECT_EQ("three", Label(ParseObjFile(FileBytes("data0001"))));
    EXPECT_EQ((std::vector<std::string>{"data0001"}), Files());

    // Another writer truncates the file: the object is reported removed.
    Bytes cut = FileBytes("data0001");
    // One byte less leaves the last record shorter than its header says, and the whole file then
    // fails to parse.
    cut.pop_back();
    ASSERT_EQ(CKR_OK, fs().WriteFileResized(STORE_DIR_NAME, "data0001",
                                            static_cast<uint32_t>(cut.size()), nullptr,
                                            cut.data()));
    std::vector<ObjPtr> a, r, ch;
    ASSERT_EQ(CKR_OK, store().GetChanges({d}, a, r, ch));
    ASSERT_EQ(1u, r.size());
    // The caller gets back the very object it passed in, so it can drop it by identity.
    EXPECT_EQ(d, r[0]);

    // A reload forgets everything; the next look finds nothing new either.
    ASSERT_EQ(CKR_OK, store().Sync(1));
    a.clear(), r.clear(), ch.clear();
    // With nothing held, the broken file must not show up as an added object either.
    ASSERT_EQ(CKR_OK, store().GetChanges({}, a, r, ch));
    EXPECT_TRUE(a.empty() && r.empty() && ch.empty());
}

TEST_F(Store, AnObjectWhoseFileCannotBeReadForNowIsNotRemoved) {
    ObjPtr d = DataObj("kept", 1);
    ASSERT_EQ(CKR_OK, store().StoreObj(d));
    std::vector<ObjPtr> a, r, ch;
    ASSERT_EQ(CKR_OK, store().GetChanges({d}, a, r, ch));
    // The cache forgets the file's bytes, and the card fails the re-read.
    ASSERT_EQ(CKR_OK, fs().Reload(true));
    // Makes card reads fail from here on. It works only because the reload before it emptied the
    // cache; cached bytes would be served without asking the card.
    card.failRead = CKR_DEVICE_ERROR;
    a.clear(), r.clear(), ch.clear();
    ASSERT_EQ(CKR_OK, store().GetChanges({d}, a, r, ch));
    // A read error says nothing about whether the object exists. Reporting it as removed would
    // make the caller drop an object that is still on the card.
    EXPECT_TRUE(r.empty());
    card.failRead = CKR_OK;
    a.clear(), r.clear(), ch.clear();
    // After the card recovers the object must not be added a second time. The changed list is left
    // unchecked.
    ASSERT_EQ(CKR_OK, store().GetChanges({d}, a, r, ch));
    EXPECT_TRUE(a.empty() && r.empty());
}

TEST_F(Store, AFileChangedAcrossACacheResetIsReportedChanged) {
    Layers other(card, kTokenId);
    ObjPtr mine = DataObj("before", 1);
    ASSERT_EQ(CKR_OK, store().StoreObj(mine));
    ASSERT_EQ(CKR_OK, store().StoreObj(DataObj("second", 2)));
    std::vector<ObjPtr> held, a, r, ch;
    // The second process holds nothing yet, so it gets both stored objects as added.
    ASSERT_EQ(CKR_OK, other.store.GetChanges(held, a, r, ch));
    ASSERT_EQ(2u, a.size());
    // The caller assigns handles after the objects are reported. The checks at the end rely on 50
    // surviving the change.
    a[0]->SetHandle(50);
    a[1]->SetHandle(51);
    held = a;

    // The card file changes behind the cache (as a format would), then the
    // cache is rebuilt from the card: its counters start again from 0.
    const uint16_t fid = layers->fs.Records()[1].fid;
    Bytes content = card.files.at(fid);
    const Bytes label = {'b', 'e', 'f', 'o', 'r', 'e'};
    auto at = std::search(content.begin(), content.end(), label.begin(), label.end());
    ASSERT_NE(content.end(), at);
    // Both labels have six characters, so the record lengths in the file stay right and it still
    // parses.
    std::copy_n("AFTER!", 6, at);
    card.files[fid] = content;
    ASSERT_EQ(CKR_OK, layers->cache.Reset());

    a.clear(), r.clear(), ch.clear();
    ASSERT_EQ(CKR_OK, other.store.GetChanges(held, a, r, ch));
    // Both objects count as changed, although only the first has different bytes: after the reset
    // the restarted counters cannot vouch for the second.
    ASSERT_EQ(2u, ch.size());
    EXPECT_TRUE(a.empty() && r.empty());
    // The held object is updated in place, so pointer and handle stay and only its attributes are
    // new.
    EXPECT_EQ(held[0], ch[0]);
    EXPECT_EQ(50u, ch[0]->GetHandle());
    EXPECT_EQ("AFTER!", Label(ch[0]));
}

}  // namespace

namespace {

// A key object's file written as an interrupted pair store leaves it.
void WriteObjectFile(IFileSystem& fs, const std::string& name, const ObjPtr& obj) {
    Bytes bytes;
    ASSERT_EQ(CKR_OK, SerializeObjFile(*obj, bytes));
    ASSERT_EQ(CKR_OK, fs.CreateFileWithData(STORE_DIR_NAME, name,
                                            MakeObjAccessWord(OBJ_ACCESS_OBJECT), bytes.data(),
                                            static_cast<uint32_t>(bytes.size())));
}

size_t CountClass(const std::vector<ObjPtr>& objs, CK_OBJECT_CLASS cls) {
    size_t n = 0;
    for (const ObjPtr& o : objs) {
        CK_ULONG c = 0;
        // An object whose class cannot be read counts for no class.
        n += GetAttrUlong(o.get(), CKA_CLASS, &c) == CKR_OK && c == cls ? 1 : 0;
    }
    return n;
}

}  // namespace

// A pair's public file keeps a pending name (its own name and its private
// partner's number) until the private file is written. Without its partner
// it is no object, and the first tidy deletes it and the key files nobody
// names; with its partner both keys stand, and the tidy gives it its own
// name.
TEST_F(Store, KeyPairsStandWholeOrNotAtAll) {
    card.transactions = true;
    card.login.userIn = true;
    ASSERT_EQ(CKR_OK, store().StorePair(KeyObj(CKO_PUBLIC_KEY, CKK_EC, 0x8000, 1),
                                        KeyObj(CKO_PRIVATE_KEY, CKK_EC, 0xA020, 2)));
    // The public file is listed first because it is written first, under its pending name; the
    // later rename keeps its place in the directory.
    EXPECT_EQ((std::vector<std::string>{"pubk0001", "prvk0001"}), Files());
    EXPECT_EQ("pubk00020002", PendingPairName("pubk0002", "prvk0002"));

    // Interrupted: before the private file, and between it and the rename.
    for (uint16_t fid : {0x8020, 0xA040, 0x8040, 0xA060}) card.files[fid] = Bytes(8, 1);
    WriteObjectFile(fs(), "pubk00020002", KeyObj(CKO_PUBLIC_KEY, CKK_EC, 0x8020, 0));
    WriteObjectFile(fs(), "pubk00030003", KeyObj(CKO_PUBLIC_KEY, CKK_EC, 0x8040, 0));
    WriteObjectFile(fs(), "prvk0003", KeyObj(CKO_PRIVATE_KEY, CKK_EC, 0xA060, 0));

    // Another process, before a login: no tidy, the half pair is no object.
    card.login.userIn = false;
    Layers other(card, kTokenId);
    std::vector<ObjPtr> added, removed, changed;
    ASSERT_EQ(CKR_OK, other.store.GetChanges({}, added, removed, changed));
    // Two of each class: the finished first pair, and pair 3, whose public key counts under its
    // pending name because prvk0003 exists. Pair 2 contributes nothing.
    EXPECT_EQ(2u, CountClass(added, CKO_PUBLIC_KEY));
    EXPECT_EQ(2u, CountClass(added, CKO_PRIVATE_KEY));
    // The number of a pending file is taken.
    std::string name;
    ASSERT_EQ(CKR_OK, other.store.AllocObjFileName(CKO_PUBLIC_KEY, name));
    // Pending files hold the numbers 2 and 3, and the finished pair holds 1.
    EXPECT_EQ("pubk0004", name);

    // After the login its first sync tidies.
    card.login.userIn = true;
    added.clear();
    ASSERT_EQ(CKR_OK, other.store.GetChanges({}, added, removed, changed));
    // The tidy removed pair 2's public file and renamed pubk00030003 to pubk0003 without moving it
    // in the listing.
    EXPECT_EQ((std::vector<std::string>{"pubk0001", "prvk0001", "pubk0003", "prvk0003"}),
              Files());
    EXPECT_EQ(0u, card.files.count(0x8020)) << "the unfinished pair's key files go";
    EXPECT_EQ(0u, card.files.count(0xA040));
    EXPECT_EQ(1u, card.files.count(0x8040)) << "the whole pair's stay";
    EXPECT_EQ(1u, card.files.count(0xA060));
}

// The card moved an object to another card file (a rewrite whose end this
// process's shared cache never saw): a fresh process's tidy, attached to
// that stale cache, decides from the card and keeps the object's file.
TEST_F(Store, TheTidyDecidesFromTheCardNotFromAStaleCache) {
    card.transactions = true;
    card.login.userIn = true;
    ASSERT_EQ(CKR_OK, store().StoreObj(DataObj("kept", 1)));
    const size_t index = 1;  // the record after the directory's
    const uint16_t oldFid = layers->fs.Records()[index].fid;
    const uint16_t newFid = static_cast<uint16_t>(oldFid + kFsFileFidStep);
    ASSERT_TRUE(IsFsFileFid(newFid));
    // A reference into the card's own bytes, so encoding the record below changes the directory on
    // the card while the shared cache still has the old file id.
    Bytes& dir = card.files.at(DIR_FILE_FID);
    DirRecord rec = DecodeDirRecord(dir.data() + index * kDirRecordBytes);
    ASSERT_EQ("data0001", DirRecordName(rec.fname, kFsFileNameMax));
    rec.fid = newFid;
    EncodeDirRecord(rec, dir.data() + index * kDirRecordBytes);
    // The content is copied to the new id before the old one is erased, so the card ends up as if
    // the object had been moved.
    card.files[newFid] = card.files.at(oldFid);
    card.files.erase(oldFid);

    // Attaches while the fixture's layers are alive, hence to the stale cache. Judged by that
    // cache, the file at the new id would belong to no record and be deleted.
    Layers fresh(card, kTokenId);
    std::vector<ObjPtr> added, removed, changed;
    ASSERT_EQ(CKR_OK, fresh.store.GetChanges({}, added, removed, changed));
    ASSERT_EQ(1u, added.size()) << "the object stands";
    EXPECT_EQ("kept", Label(added[0]));
    EXPECT_EQ(1u, card.files.count(newFid)) << "its card file stays";
    // The record on the card must still name the new file: the tidy may not write the stale
    // directory back over it.
    EXPECT_EQ(newFid, DecodeDirRecord(card.files.at(DIR_FILE_FID).data() +
                                      index * kDirRecordBytes).fid);
}
