// The storage layers of the token against the virtual card: directory file,
// token-information file with the PIN state bits, object files.
#include "common/fs/file_system_wren.h"
#include "common/obj_access_word.h"
#include "common/obj_store/store_wren.h"
#include "common/objects/obj_attr.h"
#include "common/result_codes.h"
#include "common/test/token_vcard_fixture.h"
#include "common/token/token_info.h"
#include "testing/ipc_sandbox.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using vcardtoken::Bytes;

constexpr uint8_t AC_OPEN = 0x90;

// Until the token-information file exists, the PIN state bits of the
// set-up login are kept here; afterwards the token's own file is used.
class SetupToken : public CTokenWren {
public:
    // While true, flag reads and writes stay in setupFlags. Prepare clears it once the record is
    // on the card, and both calls then go to CTokenWren.
    bool settingUp = true;
    uint32_t setupFlags = TOKEN_FLAGS_AFTER_FORMAT;
    CK_RV GetTokenFlags(uint32_t* out) override {
        if (!settingUp) return CTokenWren::GetTokenFlags(out);
        *out = setupFlags;
        return CKR_OK;
    }
    CK_RV SetTokenFlags(uint32_t value) override {
        if (!settingUp) return CTokenWren::SetTokenFlags(value);
        setupFlags = value;
        return CKR_OK;
    }
};

class StorageOnCard : public vcardtoken::TokenOnVirtualCard {
protected:
    // A card with the PINs, the directory file, "tkinfdir"/"tokeninfo" as a
    // format leaves it and "pkcs11"; nobody logged in.
    CTokenWren* Prepare(const char* profile) {
        // Login below takes its PIN from the same structure that personalises the card, so the two
        // cannot differ.
        pins_ = vcardtoken::CardPins();
        // The fixture owns the token; the pointer handed back by Prepare is valid until the next
        // Insert or TearDown. The null check must come before Login, which works through the
        // fixture's token.
        SetupToken* token = Insert<SetupToken>(vcard::CardSettings::ForProfile(profile), &pins_);
        if (token == nullptr || Login(USER_PIN_ID, pins_.user) != CKR_OK) return nullptr;
        if (token->CreateBinaryFile(DIR_FILE_FID, kFsRecordCount * kDirRecordBytes, AC_OPEN,
                                    AC_OPEN, AC_OPEN) != CKR_OK) {
            return nullptr;
        }
        // Asked for only after the directory file has been created, because the file system keeps
        // its directory there.
        IFileSystem* fs = token->GetFileSystem();
        if (fs == nullptr) return nullptr;
        const uint16_t infoAcl = PackAccessBits(1, 1, 0, 1, 1, 0, 1, 1, 0, 0);
        uint8_t rec[kTokenInfoSize] = {};
        std::memset(rec, ' ', kTokenLabelLen);
        const uint32_t flags = TOKEN_FLAGS_AFTER_FORMAT;
        std::memcpy(rec + kTokenInfoFlagsOffset, &flags, sizeof(flags));
        // The chain stops at the first failure, and each step relies on the earlier ones: the
        // directory before its file, and the file before the record written into it.
        if (fs->CreateDir(TOKEN_INFO_DIR, MakeDirAccessWord(), nullptr) != CKR_OK ||
            fs->CreateFile(TOKEN_INFO_DIR, TOKEN_INFO_FILE, kTokenInfoSize, kTokenInfoSize,
                           infoAcl, nullptr) != CKR_OK ||
            token->WriteTokenInfo(rec) != CKR_OK ||
            fs->CreateDir(STORE_DIR_NAME, MakeDirAccessWord(), nullptr) != CKR_OK) {
            return nullptr;
        }
        Auth()->Logout(USER_PIN_ID);
        // Switched last. Whatever the set-up login left in setupFlags is dropped, and the flags
        // now start from the value in the record, TOKEN_FLAGS_AFTER_FORMAT.
        token->settingUp = false;
        return token;
    }
};

// Masks out the other flags, so that a step can compare the user PIN state exactly.
constexpr uint32_t kUserPinBits =
    CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;

TEST_F(StorageOnCard, PinOutcomesLandInTheTokenInformationFile) {
    REQUIRE_IPC_SANDBOX();
    CTokenWren* token = Prepare("aes");
    ASSERT_NE(token, nullptr);
    struct Step {
        const char* pin;
        CK_RV rv;
        uint32_t bits;
    };
    // The user PIN has three tries. The first wrong PIN leaves two and sets COUNT_LOW, the second
    // leaves one and adds FINAL_TRY. The right PIN restores the counter and clears all three bits,
    // which is why two more wrong PINs repeat the same states. The sixth step uses the last try:
    // LOCKED then stands alone, without the two warning bits.
    const Step kSteps[] = {
        {"000000", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
        {"000000", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
        {"123456", CKR_OK, 0},
        {"000000", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
        {"000000", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
        {"000000", CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED},
    };
    int n = 0;
    for (const Step& s : kSteps) {
        ++n;
        EXPECT_EQ(s.rv, Login(USER_PIN_ID, s.pin)) << "step " << n;
        // Each attempt has to start logged out, like the first one after Prepare.
        if (s.rv == CKR_OK) Auth()->Logout(USER_PIN_ID);
        // Read back from the card, past the shared cache.
        ASSERT_EQ(CKR_OK, token->GetFileSystem()->Reload(true));
        uint32_t flags = 0;
        ASSERT_EQ(CKR_OK, token->GetTokenFlags(&flags)) << "step " << n;
        EXPECT_EQ(s.bits, flags & kUserPinBits) << "step " << n;
        CK_TOKEN_INFO info;
        ASSERT_EQ(CKR_OK, token->GetTokenInfo(&info)) << "step " << n;
        EXPECT_EQ(s.bits, info.flags & kUserPinBits) << "step " << n;
        // These bits must be reported in every PIN state, the locked one included.
        EXPECT_EQ(TOKEN_FLAGS_ALWAYS, info.flags & TOKEN_FLAGS_ALWAYS);
    }
}

TEST_F(StorageOnCard, LabelTimeoutAndObjectsSurviveACacheRebuild) {
    REQUIRE_IPC_SANDBOX();
    CTokenWren* token = Prepare("des3");
    ASSERT_NE(token, nullptr);
    // The text has 40 characters, and the first 32 end with "cut".
    ASSERT_EQ(CKR_OK, token->SetLabel("A label of forty characters, cut at 32.."));
    ASSERT_EQ(CKR_OK, token->SetLoginTimeout(120000));

    IStore* store = token->GetStore();
    ASSERT_NE(store, nullptr);
    const CK_ULONG dataClass = CKO_DATA;
    const CK_BBOOL yes = CK_TRUE;
    // The attributes point at the locals above, which must live until the object has been created.
    // The label length 11 leaves out the terminating NUL.
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, const_cast<CK_ULONG*>(&dataClass), sizeof(dataClass)},
        {CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), sizeof(yes)},
        {CKA_LABEL, const_cast<char*>("on the card"), 11},
    };
    ObjPtr obj = CreateObjFromTemplate(tmpl, 3);
    ASSERT_TRUE(obj);
    obj->SetHandle(7);
    ASSERT_EQ(CKR_OK, store->StoreObj(obj));
    // Serialised after StoreObj, so the bytes expected on the card are those of the object as the
    // store left it.
    Bytes written;
    ASSERT_EQ(CKR_OK, SerializeObjFile(*obj, written));

    // Everything again from the card.
    ASSERT_EQ(CKR_OK, store->Sync(1));
    IFileSystem* fs = token->GetFileSystem();
    Bytes back;
    // The store was empty, so its first data object gets number 0001. Comparing whole files also
    // catches missing or extra bytes.
    ASSERT_EQ(CKR_OK, fs->ReadFile(STORE_DIR_NAME, "data0001", 0, back, nullptr));
    EXPECT_EQ(written, back);
    std::vector<ObjPtr> a, r, ch;
    // With an empty list of known objects, the one stored object must be reported in the first
    // output. It comes from the rebuilt store and is the one deleted below.
    ASSERT_EQ(CKR_OK, store->GetChanges({}, a, r, ch));
    ASSERT_EQ(1u, a.size());

    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, token->GetTokenInfo(&info));
    // A label of full width has no terminating NUL, hence the explicit 32.
    EXPECT_EQ("A label of forty characters, cut",
              std::string(reinterpret_cast<const char*>(info.label), 32));
    uint32_t ms = 0;
    ASSERT_EQ(CKR_OK, token->GetLoginTimeout(&ms));
    EXPECT_EQ(120000u, ms);

    // Data objects need no login to go; their files are gone from the card.
    ASSERT_EQ(CKR_OK, store->DeleteObj(a[0]));
    // The reload makes the check below ask the card, not a cached directory from before the
    // deletion.
    ASSERT_EQ(CKR_OK, fs->Reload(true));
    EXPECT_EQ(FS_ERR_NO_FILE, fs->ReadFile(STORE_DIR_NAME, "data0001", 0, back, nullptr));
}

}  // namespace
