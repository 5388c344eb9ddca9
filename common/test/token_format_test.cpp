// Token format against the virtual card: the layout it leaves, the PINs it
// writes, what it refuses before touching the card, and the card identifier.
#include "common/fs/file_system.h"
#include "common/test/format_storage.h"
#include "common/obj_store/store.h"
#include "common/test/token_vcard_fixture.h"
#include "common/token_format.h"
#include "testing/ipc_sandbox.h"

#include <cstring>

namespace vcardtoken {
namespace {

// Stands in for the object store: a full sync rebuilds the file system and
// the shared cache from the card.
class ReloadStore : public IStore {
public:
    explicit ReloadStore(IFileSystem* fs) : fs_(fs) {}
    CK_RV StoreObj(ObjPtr) override { return CKR_VENDOR_NOT_SUPPORTED; }
    CK_RV DeleteObj(ObjPtr) override { return CKR_VENDOR_NOT_SUPPORTED; }
    CK_RV GetChanges(const std::vector<ObjPtr>&, std::vector<ObjPtr>&, std::vector<ObjPtr>&,
                     std::vector<ObjPtr>&) override {
        return CKR_OK;
    }
    CK_RV Sync(int reload) override {
        ++syncs;
        return reload != 0 ? fs_->Reload(true) : CKR_OK;
    }
    int syncs = 0;

private:
    IFileSystem* fs_;
};

// A token with the shared file cache and the logical file system made on
// first use.
class StorageToken : public FlagsToken {
public:
    ~StorageToken() override {
        delete store_;
        delete fileSystem_;
        DeleteSharedFileCache(fileCache_);
        store_ = nullptr;
        fileSystem_ = nullptr;
        fileCache_ = nullptr;
    }
    IFileCache* GetFileCache() override {
        Build();
        return fileCache_;
    }
    IFileSystem* GetFileSystem() override {
        Build();
        return fileSystem_;
    }
    IStore* GetStore() override {
        Build();
        return store_;
    }
    ReloadStore* Store() { return static_cast<ReloadStore*>(store_); }

private:
    void Build() {
        if (fileCache_ != nullptr) return;
        FillTokenId();
        if (TokenId().empty()) return;
        fileCache_ = NewSharedFileCache(this, TokenId());
        fileSystem_ = NewFileSystem(fileCache_, this, TokenId());
        store_ = new ReloadStore(fileSystem_);
    }
};

struct Params {
    std::string label = "Test token";
    std::string so = "87654321";
    std::string user = "123456";
    uint8_t soTries = 3;
    uint8_t userTries = 5;
    bool nullLabel = false;
    bool nullSo = false;
    bool nullUser = false;

    FormatParams Make() const {
        FormatParams p;
        std::memset(&p, 0xA5, sizeof(p));
        SetFormatParamsTexts(&p, nullLabel ? nullptr : label.c_str(),
                             nullSo ? nullptr : so.c_str(), nullUser ? nullptr : user.c_str());
        p.soMaxTries = soTries;
        p.userMaxTries = userTries;
        for (size_t i = 0; i < sizeof(p.tokenInfoTail); ++i) {
            p.tokenInfoTail[i] = static_cast<uint8_t>(0x40 + i);
        }
        return p;
    }
};

const char* const kProfiles[] = {"aes", "des3", "plain"};

class TokenFormat : public TokenOnVirtualCard {
protected:
    void SetUp() override {
        TokenOnVirtualCard::SetUp();
        markCard_ = false;
    }

    StorageToken* InsertBlank(const std::string& profile) {
        return Insert<StorageToken>(profile);
    }

    // A new token over the card as it is now, as another start of the
    // module would see it.
    StorageToken* Reattach() {
        token_.reset();
        const Bytes atr = card_->Atr();
        auto* device = new pcsc_dev_t(kReader, atr.data(), atr.size(), 0, 0);
        auto* token = new StorageToken();
        if (!token->AttachDevice(device)) {
            delete token;
            delete device;
            return nullptr;
        }
        token_.reset(token);
        return token;
    }

    CK_RV Format(const Params& p) {
        const FormatParams fp = p.Make();
        return token_->InitToken(&fp);
    }

    Bytes ReadFs(const std::string& dir, const std::string& name) {
        Bytes out;
        uint32_t counter = 0;
        IFileSystem* fs = token_->GetFileSystem();
        if (fs == nullptr || fs->ReadFile(dir, name, 0, out, &counter) != CKR_OK) return {};
        return out;
    }

    // Everything a formatted card must offer, checked through a new token.
    void ExpectFormatted(const std::string& profile, const Params& p) {
        SCOPED_TRACE(profile);
        StorageToken* token = Reattach();
        ASSERT_NE(token, nullptr);
        // The first command runs the marker check.
        EXPECT_EQ(token->SelectFile(APP_DF_FID), CKR_OK);
        uint8_t marker[CARD_MARKER_LEN] = {};
        ASSERT_EQ(token->GetCardMarker(marker), CKR_OK);
        EXPECT_EQ(0, std::memcmp(marker, GetProductConfig().CARD_MARKER, CARD_MARKER_LEN));

        EXPECT_EQ(Login(USER_PIN_ID, p.user), CKR_OK);
        Auth()->Logout(USER_PIN_ID);
        EXPECT_EQ(Login(SO_PIN_ID, p.so), CKR_OK);
        Auth()->Logout(SO_PIN_ID);

        const Bytes info = ReadFs("tkinfdir", "tokeninfo");
        ASSERT_EQ(info.size(), 0x30u);
        std::string label = p.label.substr(0, 32);
        label.resize(32, ' ');
        EXPECT_EQ(std::string(info.begin(), info.begin() + 32), label);
        uint32_t flags = 0;
        std::memcpy(&flags, info.data() + 32, sizeof(flags));
        EXPECT_EQ(flags, 0x0088040Du);
        for (size_t i = 40; i < 48; ++i) EXPECT_EQ(info[i], 0x40 + (i - 40)) << i;

        struct File {
            const char* dir;
            const char* name;
            uint32_t size;
        };
        const File kFiles[] = {{"mscp", "cmapfile", 0},
                               {"internal", "containermap", 0x400},
                               {"", "cardid", 0x10},
                               {"tkinfdir", "tokeninfo", 0x30}};
        IFileSystem* fs = token->GetFileSystem();
        ASSERT_NE(fs, nullptr);
        for (const File& f : kFiles) {
            uint32_t size = 0xFFFF;
            EXPECT_EQ(fs->GetFileSize(f.dir, f.name, &size), CKR_OK) << f.dir << "/" << f.name;
            EXPECT_EQ(size, f.size) << f.dir << "/" << f.name;
        }
        std::vector<std::string> dirs, files;
        int reserved = 0;
        ASSERT_EQ(fs->ListDir("", dirs, files, &reserved), CKR_OK);
        for (const char* d : {"mscp", "pkcs11", "internal", "tkinfdir"}) {
            EXPECT_NE(std::find(dirs.begin(), dirs.end(), d), dirs.end()) << d;
        }
        uint8_t serial[TOKEN_PIN_KEY_LEN] = {};
        ASSERT_EQ(token->GetSerialNumber(serial), CKR_OK);
        EXPECT_EQ(ReadFs("", "cardid"), Bytes(serial, serial + 16));
    }
};

TEST_F(TokenFormat, BlankCardThenFormattedCardInEveryProfile) {
    REQUIRE_IPC_SANDBOX();
    for (const char* profile : kProfiles) {
        SCOPED_TRACE(profile);
        ASSERT_NE(InsertBlank(profile), nullptr);
        Params first;
        first.label = "First label";
        ASSERT_EQ(Format(first), CKR_OK);
        ExpectFormatted(profile, first);

        // Again over a formatted card, with other PINs and a long label.
        Params second;
        second.label = std::string(40, 'L');
        second.label.replace(30, 4, "WXYZ");
        second.user = "user-pin-2";
        second.so = "so-pin-two";
        ASSERT_EQ(Format(second), CKR_OK);
        ExpectFormatted(profile, second);
        EXPECT_EQ(Login(USER_PIN_ID, first.user), CKR_PIN_INCORRECT);
    }
}

TEST_F(TokenFormat, TryCountsReachThePinObjectsAndTheLimitsFile) {
    REQUIRE_IPC_SANDBOX();
    for (const char* profile : kProfiles) {
        SCOPED_TRACE(profile);
        StorageToken* token = InsertBlank(profile);
        ASSERT_NE(token, nullptr);
        Params p;
        p.userTries = 5;
        p.soTries = 3;
        ASSERT_EQ(Format(p), CKR_OK);

        uint8_t limits[2] = {};
        ASSERT_EQ(token->ReadBinary(PIN_LIMITS_FID, limits, 0, sizeof(limits)), CKR_OK);
        EXPECT_EQ(limits[0], 5);
        EXPECT_EQ(limits[1], 3);
        uint8_t left = 0;
        EXPECT_EQ(token->QueryTriesLeft(1, &left), 0x63C5);
        EXPECT_EQ(token->QueryTriesLeft(2, &left), 0x63C3);

        if (std::string(profile) == "plain") {
            // The counter bytes as sent: both nibbles carry the count.
            std::map<uint8_t, uint8_t> counters;
            for (const Bytes& apdu : Sent(0xE3)) {
                ASSERT_GE(apdu.size(), 15u);
                if (apdu[5] == KEY_OBJ_PIN) counters[apdu[6]] = apdu[14];
            }
            EXPECT_EQ(counters[1], 0x55);
            EXPECT_EQ(counters[2], 0x33);
        }
    }
}

TEST_F(TokenFormat, RefusesBadParametersBeforeAnyCardCommand) {
    REQUIRE_IPC_SANDBOX();
    struct Case {
        const char* name;
        Params params;
    };
    auto with = [](auto change) {
        Params p;
        change(p);
        return p;
    };
    const Case kCases[] = {
        {"user tries 0", with([](Params& p) { p.userTries = 0; })},
        {"user tries 16", with([](Params& p) { p.userTries = 16; })},
        {"SO tries 0", with([](Params& p) { p.soTries = 0; })},
        {"SO tries 16", with([](Params& p) { p.soTries = 16; })},
        {"user PIN of 3", with([](Params& p) { p.user = "123"; })},
        {"user PIN of 17", with([](Params& p) { p.user = std::string(17, '1'); })},
        {"SO PIN of 3", with([](Params& p) { p.so = "abc"; })},
        {"SO PIN of 17", with([](Params& p) { p.so = std::string(17, 'a'); })},
        {"empty label", with([](Params& p) { p.label.clear(); })},
        {"NULL label", with([](Params& p) { p.nullLabel = true; })},
        {"NULL SO PIN", with([](Params& p) { p.nullSo = true; })},
        {"NULL user PIN", with([](Params& p) { p.nullUser = true; })},
    };
    ASSERT_NE(InsertBlank("aes"), nullptr);
    for (const Case& c : kCases) {
        ClearLogs();
        EXPECT_EQ(Format(c.params), CKR_ARGUMENTS_BAD) << c.name;
        EXPECT_TRUE(endpoint_->sent.empty()) << c.name;
    }
    EXPECT_EQ(token_->InitToken(nullptr), CKR_GENERAL_ERROR);
    EXPECT_TRUE(endpoint_->sent.empty());
}

TEST_F(TokenFormat, CardIdRecordCarriesTheGuidAndItsComplement) {
    REQUIRE_IPC_SANDBOX();
    // 00112233-4455-6677-8899-AABBCCDDEEFF: the first three fields reversed.
    const uint8_t kG[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                            0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    ASSERT_NE(InsertBlank("plain"), nullptr);
    ASSERT_EQ(Format(Params()), CKR_OK);
    ClearLogs();
    ASSERT_EQ(token_->PutCardId("00112233-4455-6677-8899-aabbccddeeff"), CKR_OK);
    const std::vector<Bytes> sent = Sent(0xDA);
    ASSERT_EQ(sent.size(), 1u);
    const Bytes& apdu = sent[0];
    ASSERT_EQ(apdu.size(), 5u + kCardIdRecordLen);
    EXPECT_EQ(Bytes(apdu.begin(), apdu.begin() + 5), (Bytes{0x00, 0xDA, 0x7F, 0x68, 0x31}));
    const Bytes head = {0x30, 0x2F, 0x02, 0x01, 0x00, 0x16, 0x04, 'M',
                        'S',  'F',  'T',  0x30, 0x24, 0x04, 0x10};
    EXPECT_EQ(Bytes(apdu.begin() + 5, apdu.begin() + 20), head);
    EXPECT_EQ(Bytes(apdu.begin() + 20, apdu.begin() + 36), Bytes(kG, kG + 16));
    EXPECT_EQ(apdu[36], 0x04);
    EXPECT_EQ(apdu[37], 0x10);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(apdu[38 + i], static_cast<uint8_t>(~kG[i])) << i;

    // The card keeps it as sent.
    const Bytes stored = card_->Transmit({0x00, 0xCA, 0x7F, 0x68, 0x00});
    ASSERT_EQ(stored.size(), kCardIdRecordLen + 2);
    EXPECT_EQ(Bytes(stored.begin(), stored.end() - 2), Bytes(apdu.begin() + 5, apdu.end()));

    struct Case {
        const char* text;
        CK_RV rv;
    };
    const Case kCases[] = {
        {"00112233-4455-6677-8899-aabbccddeef", CKR_ARGUMENTS_BAD},
        {"00112233-4455-6677-8899-aabbccddeeff0", CKR_ARGUMENTS_BAD},
        {"00112233-4455-6677-8899-aabbccddeeg0", CKR_GENERAL_ERROR},
        {"00112233-4455-6677-8899-aabbccdd-eef", CKR_GENERAL_ERROR},
        {nullptr, CKR_ARGUMENTS_BAD},
    };
    for (const Case& c : kCases) {
        ClearLogs();
        EXPECT_EQ(token_->PutCardId(c.text), c.rv) << (c.text ? c.text : "NULL");
        EXPECT_TRUE(Sent(0xDA).empty());
    }
}

}  // namespace
}  // namespace vcardtoken

namespace vcardtoken {
namespace {

TEST_F(TokenFormat, ConfiguredCardIdAndKeyPairOnAFreshFormat) {
    REQUIRE_IPC_SANDBOX();
    for (const char* profile : kProfiles) {
        SCOPED_TRACE(profile);
        StorageToken* token = InsertBlank(profile);
        ASSERT_NE(token, nullptr);
        Params p;
        ASSERT_EQ(Format(p), CKR_OK);

        // The record of the configured GUID, as the card stores it.
        uint8_t guid[kCardGuidLen] = {};
        ASSERT_EQ(ParseCardGuid(GetModuleSettings()->Text(SettingKey::CardGuid).c_str(), guid),
                  CKR_OK);
        const CardIdRecord expected = MakeCardIdRecord(guid);
        const auto& log = card_->ApduLog();
        const bool put = std::any_of(log.begin(), log.end(), [](const vcard::ApduLogEntry& e) {
            return e.ins == 0xDA && e.p1 == 0x7F && e.p2 == 0x68 && e.sw == 0x9000;
        });
        EXPECT_TRUE(put);
        if (std::string(profile) == "plain") {
            const Bytes stored = card_->Transmit({0x00, 0xCA, 0x7F, 0x68, 0x00});
            ASSERT_EQ(stored.size(), kCardIdRecordLen + 2);
            EXPECT_EQ(Bytes(stored.begin(), stored.end() - 2),
                      Bytes(expected.bytes, expected.bytes + kCardIdRecordLen));
        }

        // A key pair in the first key-file pair of the new layout.
        ASSERT_EQ(Login(USER_PIN_ID, p.user), CKR_OK);
        ASSERT_EQ(token->CreateRsaKeyFiles(0x8000, 0xA020, 1024), CKR_OK);
        ASSERT_EQ(token->GenerateRsaKeyPair(0x8000, 0xA020, 1024), CKR_OK);
        uint8_t n[256] = {};
        uint8_t e[8] = {};
        uint32_t nLen = sizeof(n);
        uint32_t eLen = sizeof(e);
        ASSERT_EQ(token->ReadRsaPublicKey(0x8000, n, &nLen, e, &eLen), CKR_OK);
        EXPECT_EQ(nLen, 128u);
    }
}

}  // namespace
}  // namespace vcardtoken

namespace vcardtoken {
namespace {

// A second token over the same card, as another process holds it: its view
// goes through the same shared file cache, so after the format it finds the
// new, empty layout.
TEST_F(TokenFormat, AnotherHolderOfTheTokenSeesTheNewLayout) {
    REQUIRE_IPC_SANDBOX();
    ASSERT_NE(InsertBlank("aes"), nullptr);
    Params first;
    first.label = "Before";
    ASSERT_EQ(Format(first), CKR_OK);

    const Bytes atr = card_->Atr();
    auto* device = new pcsc_dev_t(kReader, atr.data(), atr.size(), 0, 0);
    std::unique_ptr<StorageToken> other(new StorageToken());
    ASSERT_TRUE(other->AttachDevice(device));
    IFileSystem* fs = other->GetFileSystem();
    ASSERT_NE(fs, nullptr);
    ASSERT_EQ(fs->CreateFile("pkcs11", "obj0", 4, 16, 0, nullptr), CKR_OK);
    const uint8_t value[4] = {1, 2, 3, 4};
    ASSERT_EQ(fs->WriteFile("pkcs11", "obj0", 0, value, sizeof(value), nullptr), CKR_OK);
    std::vector<std::string> dirs, files;
    int reserved = 0;
    ASSERT_EQ(fs->ListDir("pkcs11", dirs, files, &reserved), CKR_OK);
    ASSERT_EQ(files, std::vector<std::string>{"obj0"});

    Params second;
    second.label = "After";
    ASSERT_EQ(Format(second), CKR_OK);

    // What the slot layer does on the format notice: a full re-sync.
    ASSERT_EQ(other->GetStore()->Sync(1), CKR_OK);
    dirs.clear();
    files.clear();
    ASSERT_EQ(fs->ListDir("pkcs11", dirs, files, &reserved), CKR_OK);
    EXPECT_TRUE(files.empty());
    Bytes info;
    uint32_t counter = 0;
    ASSERT_EQ(fs->ReadFile("tkinfdir", "tokeninfo", 0, info, &counter), CKR_OK);
    ASSERT_GE(info.size(), 5u);
    EXPECT_EQ(std::string(info.begin(), info.begin() + 5), "After");
    EXPECT_EQ(Login(USER_PIN_ID, second.user), CKR_OK);
}

}  // namespace
}  // namespace vcardtoken
