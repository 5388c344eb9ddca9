// Token format against the virtual card: the layout it leaves, the PINs it
// writes, what it refuses before touching the card, and the card identifier.
#include "alg/alg_factory.h"
#include "alg/rsa_prv_hard.h"
#include "common/fs/file_system.h"
#include "common/obj_store/store.h"
#include "common/objects/obj.h"
#include "common/objects/obj_attr.h"
#include "common/test/token_vcard_fixture.h"
#include "common/token/token_format.h"
#include "common/token/token_info.h"
#include "testing/ipc_sandbox.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <map>
#include <memory>

namespace vcardtoken {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Builds an OpenSSL public key from a big-endian modulus and exponent, as ReadRsaPublicKey hands
// them out. The result is not checked here step by step: if OpenSSL cannot build the key, the
// returned pointer holds null, and the caller asserts on that before use.
PKey RsaPublicKey(const uint8_t* n, uint32_t nLen, const uint8_t* e, uint32_t eLen) {
    BIGNUM* bn = BN_bin2bn(n, static_cast<int>(nLen), nullptr);
    BIGNUM* be = BN_bin2bn(e, static_cast<int>(eLen), nullptr);
    // The builder keeps only pointers to the two numbers until OSSL_PARAM_BLD_to_param has run,
    // and the parameters are read by EVP_PKEY_fromdata. Everything is therefore freed at the end,
    // not straight after its push.
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    return PKey(pkey, EVP_PKEY_free);
}

// Checks a signature in software, independently of the card. No padding is set because an RSA key
// in the EVP digest-verify calls defaults to PKCS #1 v1.5, which matches CKM_SHA256_RSA_PKCS.
bool VerifySha256Pkcs1(EVP_PKEY* key, const Bytes& msg, const Bytes& sig) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Both calls are compared with exactly 1: a bad signature gives 0 and other errors may be
    // negative, which a plain truth test would take for success.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// A token object as the object layer holds it.
ObjPtr MakeObj(CK_OBJECT_CLASS cls, CK_ULONG keyType, CK_ULONG fid, const Bytes& modulus,
               const std::string& label) {
    // The template stores addresses, not values. Each entry points at a local, a parameter or the
    // caller's buffers, so it can be used only inside this call.
    const CK_BBOOL yes = CK_TRUE;
    const CK_BBOOL no = CK_FALSE;
    std::vector<CK_ATTRIBUTE> attrs = {
        {CKA_CLASS, &cls, sizeof(cls)},
        {CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), sizeof(yes)},
        {CKA_PRIVATE, const_cast<CK_BBOOL*>(&no), sizeof(no)},
        {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
    };
    // A data object gets neither a key type nor a key file identifier, so callers pass 0 for both
    // with CKO_DATA.
    if (cls != CKO_DATA) {
        attrs.push_back({CKA_KEY_TYPE, &keyType, sizeof(keyType)});
        attrs.push_back({CKA_VENDOR_KEY_FID, &fid, sizeof(fid)});
    }
    if (!modulus.empty()) {
        attrs.push_back({CKA_MODULUS, const_cast<uint8_t*>(modulus.data()), modulus.size()});
    }
    return CreateObjFromTemplate(attrs.data(), attrs.size());
}

// Format arguments with defaults that InitToken accepts. A test changes only the field it is
// about, and Make() turns the result into the structure the token takes.
struct Params {
    std::string label = "Test token";
    std::string so = "87654321";
    std::string user = "123456";
    uint8_t soTries = 3;
    uint8_t userTries = 5;
    // A std::string cannot stand for a null pointer, so these flags make Make() pass nullptr in
    // place of the text, which is a different case from an empty text.
    bool nullLabel = false;
    bool nullSo = false;
    bool nullUser = false;

    FormatParams Make() const {
        FormatParams p;
        // The fill gives every byte a non-zero pattern first, so a field that is not set below
        // shows up as 0xA5 and does not pass for a zero.
        std::memset(&p, 0xA5, sizeof(p));
        SetFormatParamsTexts(&p, nullLabel ? nullptr : label.c_str(),
                             nullSo ? nullptr : so.c_str(), nullUser ? nullptr : user.c_str());
        p.soMaxTries = soTries;
        p.userMaxTries = userTries;
        // The tail gets the rising values 0x40, 0x41 and so on, so a shifted or reordered copy is
        // noticed. ExpectFormatted looks for the same values from byte 40 of "tokeninfo".
        for (size_t i = 0; i < sizeof(p.tokenInfoTail); ++i) {
            p.tokenInfoTail[i] = static_cast<uint8_t>(0x40 + i);
        }
        return p;
    }
};

// The card profiles that the looping tests go through. Tests that pick single bytes out of sent
// commands, or read the card directly, do that under "plain" only.
const char* const kProfiles[] = {"aes", "des3", "plain"};

// Fixture for formatting: it inserts an unmarked card, formats it through token_, and inspects the
// result through a newly attached token. Reattach() replaces token_, so a token pointer obtained
// earlier must not be used after it or after ExpectFormatted().
class TokenFormat : public TokenOnVirtualCard {
protected:
    void SetUp() override {
        TokenOnVirtualCard::SetUp();
        // Set after the base SetUp so that the base cannot overwrite it, and before a test inserts
        // a card, so that each card starts without the marker the format has to write.
        markCard_ = false;
    }

    CTokenWren* InsertBlank(const std::string& profile) {
        return Insert<CTokenWren>(profile);
    }

    // A new token over the card as it is now, as another start of the
    // module would see it.
    CTokenWren* Reattach() {
        // The old token goes first, so nothing it holds in memory can answer for the card and two
        // tokens never share the reader here.
        token_.reset();
        const Bytes atr = card_->Atr();
        auto* device = new pcsc_dev_t(kReader, atr.data(), atr.size(), 0, 0);
        auto* token = new CTokenWren();
        // If attaching fails, token and device are both deleted here. On success only the token is
        // kept in token_, and the device is left to it.
        if (!token->AttachDevice(device)) {
            delete token;
            delete device;
            return nullptr;
        }
        token_.reset(token);
        return token;
    }

    // Formats through whatever token_ holds now: after ExpectFormatted() that is the reattached
    // token, not the one InsertBlank() returned.
    CK_RV Format(const Params& p) {
        const FormatParams fp = p.Make();
        return token_->InitToken(&fp);
    }

    // Reads a whole logical file. A missing file system and a failed read both come back as empty
    // bytes, so callers must check the size or compare with a non-empty value to notice a failure.
    Bytes ReadFs(const std::string& dir, const std::string& name) {
        Bytes out;
        uint32_t counter = 0;
        IFileSystem* fs = token_->GetFileSystem();
        if (fs == nullptr || fs->ReadFile(dir, name, 0, out, &counter) != CKR_OK) return {};
        return out;
    }

    // Everything a formatted card must offer, checked through a new token.
    void ExpectFormatted(const std::string& profile, const Params& p) {
        // The ASSERT checks in this helper end only the helper, not the calling test; the trace
        // adds the profile name to each failure message.
        SCOPED_TRACE(profile);
        CTokenWren* token = Reattach();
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

        // "tokeninfo" is 0x30 = 48 bytes: the label in bytes 0 to 31, the flags from byte 32, and
        // the tail from FormatParams in bytes 40 to 47. Bytes 36 to 39 are not checked.
        const Bytes info = ReadFs("tkinfdir", "tokeninfo");
        ASSERT_EQ(info.size(), 0x30u);
        // The label is cut to 32 characters or padded with blanks, without a terminating zero.
        // "First label" has 11 characters, so 21 blanks follow it.
        std::string label = p.label.substr(0, 32);
        label.resize(32, ' ');
        EXPECT_EQ(std::string(info.begin(), info.begin() + 32), label);
        uint32_t flags = 0;
        std::memcpy(&flags, info.data() + 32, sizeof(flags));
        EXPECT_EQ(flags, 0x0088040Du);
        for (size_t i = 40; i < 48; ++i) EXPECT_EQ(info[i], 0x40 + (i - 40)) << i;

        // The same through the token-information call.
        CK_TOKEN_INFO ti{};
        ASSERT_EQ(token->GetTokenInfo(&ti), CKR_OK);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ti.label), 32), label);
        // The bits of 0x40D are already part of 0x0088040D, so the expected value equals the one
        // stored in the file.
        EXPECT_EQ(ti.flags, 0x0088040Du | 0x40Du);

        struct File {
            const char* dir;
            const char* name;
            uint32_t size;
        };
        // These are logical sizes. "cmapfile" must be empty here even though the card file behind
        // it is created with 0x0C00 bytes, as the byte-for-byte test below expects.
        const File kFiles[] = {{"mscp", "cmapfile", 0},
                               {"internal", "containermap", 0x400},
                               {"", "cardid", 0x10},
                               {"tkinfdir", "tokeninfo", 0x30}};
        IFileSystem* fs = token->GetFileSystem();
        ASSERT_NE(fs, nullptr);
        for (const File& f : kFiles) {
            // Starts at a value no file has, so a call that reports success without setting the
            // size fails too, even for the file of size 0.
            uint32_t size = 0xFFFF;
            EXPECT_EQ(fs->GetFileSize(f.dir, f.name, &size), CKR_OK) << f.dir << "/" << f.name;
            EXPECT_EQ(size, f.size) << f.dir << "/" << f.name;
        }
        std::vector<std::string> dirs, files;
        int reserved = 0;
        ASSERT_EQ(fs->ListDir("", dirs, files, &reserved), CKR_OK);
        // Only the presence of the four directories is required; further entries in the root are
        // accepted.
        for (const char* d : {"mscp", "pkcs11", "internal", "tkinfdir"}) {
            EXPECT_NE(std::find(dirs.begin(), dirs.end(), d), dirs.end()) << d;
        }
        uint8_t serial[TOKEN_PIN_KEY_LEN] = {};
        ASSERT_EQ(token->GetSerialNumber(serial), CKR_OK);
        // The "cardid" file has to equal the first 16 bytes of the serial number. A failed read
        // gives empty bytes and so fails here as well.
        EXPECT_EQ(ReadFs("", "cardid"), Bytes(serial, serial + 16));
    }
};

// Each profile is formatted twice. The second run starts from a card that already carries files,
// PINs and a marker, so it shows that a format replaces old content as well as filling a blank
// card.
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
        // Characters 30 to 33 of the 40 are "WXYZ", so the 32 characters that are kept must end in
        // "WX". A cut one place too early or too late changes the ending.
        second.label = std::string(40, 'L');
        second.label.replace(30, 4, "WXYZ");
        second.user = "user-pin-2";
        second.so = "so-pin-two";
        ASSERT_EQ(Format(second), CKR_OK);
        ExpectFormatted(profile, second);
        // The first format's user PIN must be dead after the second format; a leftover PIN object
        // would still accept it.
        EXPECT_EQ(Login(USER_PIN_ID, first.user), CKR_PIN_INCORRECT);
    }
}

TEST_F(TokenFormat, TryCountsReachThePinObjectsAndTheLimitsFile) {
    REQUIRE_IPC_SANDBOX();
    for (const char* profile : kProfiles) {
        SCOPED_TRACE(profile);
        CTokenWren* token = InsertBlank(profile);
        ASSERT_NE(token, nullptr);
        Params p;
        p.userTries = 5;
        p.soTries = 3;
        ASSERT_EQ(Format(p), CKR_OK);

        // The limits file holds the user count first and the SO count second. The two counts
        // differ in this test, so a swap is caught.
        uint8_t limits[2] = {};
        ASSERT_EQ(token->ReadBinary(PIN_LIMITS_FID, limits, 0, sizeof(limits)), CKR_OK);
        EXPECT_EQ(limits[0], 5);
        EXPECT_EQ(limits[1], 3);
        uint8_t left = 0;
        // The status word carries the remaining tries in its last digit: 0x63C5 for PIN 1, the
        // user, with 5 left, and 0x63C3 for PIN 2, the SO, with 3 left.
        EXPECT_EQ(token->QueryTriesLeft(1, &left), 0x63C5);
        EXPECT_EQ(token->QueryTriesLeft(2, &left), 0x63C3);

        if (std::string(profile) == "plain") {
            // The counter bytes as sent: both nibbles carry the count.
            std::map<uint8_t, uint8_t> counters;
            // The object data starts at byte 5 of the command: type in byte 5, id in byte 6, tries
            // in byte 14. With 5 tries the last is 0x55. If an id is sent more than once, the last
            // command counts.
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
    // Starts each case from the accepted defaults and changes one field, so a refusal can only
    // come from that field.
    auto with = [](auto change) {
        Params p;
        change(p);
        return p;
    };
    // Tries of 0 and 16 and PINs of 3 and 17 characters must be refused. A count above 15 could
    // not be sent in any case, since the PIN object holds it in one nibble, twice.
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
        // Drops the traffic of inserting the card and of the case before, so the log shows only
        // what this call sent. Empty means refused before the first command, leaving the card as
        // it was.
        ClearLogs();
        EXPECT_EQ(Format(c.params), CKR_ARGUMENTS_BAD) << c.name;
        EXPECT_TRUE(endpoint_->sent.empty()) << c.name;
    }
    // A missing parameter block has its own result code, unlike a null text inside the block. The
    // log is still empty from the last case, so the check below covers this call.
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
    // The format writes a card identifier itself with the same instruction, so without this the
    // count of one command below would be wrong.
    ClearLogs();
    ASSERT_EQ(token_->PutCardId("00112233-4455-6677-8899-aabbccddeeff"), CKR_OK);
    const std::vector<Bytes> sent = Sent(0xDA);
    ASSERT_EQ(sent.size(), 1u);
    const Bytes& apdu = sent[0];
    // The record is 0x31 = 49 bytes: 15 bytes up to the first value, 16 for the GUID, 2 for the
    // next header and 16 for the complement.
    ASSERT_EQ(apdu.size(), 5u + kCardIdRecordLen);
    EXPECT_EQ(Bytes(apdu.begin(), apdu.begin() + 5), (Bytes{0x00, 0xDA, 0x7F, 0x68, 0x31}));
    // Nested DER lengths: 0x24 = 36 covers two octet strings of 2 + 16 bytes, and 0x2F = 47 covers
    // 3 bytes of integer, 6 of text, 2 of header and those 36.
    const Bytes head = {0x30, 0x2F, 0x02, 0x01, 0x00, 0x16, 0x04, 'M',
                        'S',  'F',  'T',  0x30, 0x24, 0x04, 0x10};
    EXPECT_EQ(Bytes(apdu.begin() + 5, apdu.begin() + 20), head);
    EXPECT_EQ(Bytes(apdu.begin() + 20, apdu.begin() + 36), Bytes(kG, kG + 16));
    EXPECT_EQ(apdu[36], 0x04);
    EXPECT_EQ(apdu[37], 0x10);
    // The complement is calculated as an int, so it is cut back to one byte before comparing: 0x33
    // must give 0xCC, not 0xFFFFFFCC.
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(apdu[38 + i], static_cast<uint8_t>(~kG[i])) << i;

    // The card keeps it as sent.
    const Bytes stored = card_->Transmit({0x00, 0xCA, 0x7F, 0x68, 0x00});
    // The answer is the record followed by the two status bytes, which are left out of the
    // comparison.
    ASSERT_EQ(stored.size(), kCardIdRecordLen + 2);
    EXPECT_EQ(Bytes(stored.begin(), stored.end() - 2), Bytes(apdu.begin() + 5, apdu.end()));

    struct Case {
        const char* text;
        CK_RV rv;
    };
    // A wrong length, 35 or 37 characters, or a null text is an argument error. The right length
    // of 36 with a bad character, a "g" or a dash in the wrong place, is a general error.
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
        // No PUT DATA may go out for a refused text, so the identifier stored above stays
        // untouched.
        EXPECT_TRUE(Sent(0xDA).empty());
    }
}

}  // namespace
}  // namespace vcardtoken

namespace vcardtoken {
namespace {

// The format's commands as the card receives them, compared byte for byte
// with templates written out here from the card's command set: the file
// templates with their access bytes (the logical files' card files by the
// kind of their access word), every key-object header, the card-information
// record and the PIN limits.
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(TokenFormat, CommandsMatchTheLayoutTemplatesByteForByte) {
    REQUIRE_IPC_SANDBOX();
    ASSERT_NE(InsertBlank("plain"), nullptr);
    const Bytes do83 = [&] {
        const Bytes a = card_->Transmit({0x00, 0xCA, 0x01, 0x83, 0x00});
        return Bytes(a.begin(), a.end() - 2);
    }();
    // The card-information check at the end copies bytes 7 to 21 of this object, so it must have
    // at least 22.
    ASSERT_GE(do83.size(), 22u);
    Params p;
    p.userTries = 5;
    p.soTries = 3;
    ASSERT_EQ(Format(p), CKR_OK);

    // Pads a name with zeros to the 16 bytes its field announces (84 10). The text must not be
    // longer than 16 characters, because the copy does not check.
    auto text16 = [](const char* s) {
        Bytes b(16, 0);
        std::memcpy(b.data(), s, std::strlen(s));
        return b;
    };
    // Common start of the commands that create a file with a size field. The 0x16 = 22 bytes
    // behind 62 are 4 for the size, 4 for tag 82, 4 for the file identifier and 10 for the access
    // bytes; each entry continues with the size value.
    const Bytes ef = {0x00, 0xE0, 0x00, 0x00, 0x18, 0x62, 0x16, 0x80, 0x02};
    const std::map<uint16_t, Bytes> kFixedFiles = {
        {0x3F00, Join({{0x00, 0xE0, 0x00, 0x00, 0x2A, 0x62, 0x28, 0x82, 0x02, 0x38, 0x00, 0x83,
                       0x02, 0x3F, 0x00, 0x84, 0x10},
                      text16("1PAY.SYS.DDF01"),
                      {0x85, 0x02, 0x00, 0x10, 0x86, 0x08, 0x90, 0x90, 0xFF, 0x90, 0xFF, 0xFF,
                       0xFF, 0xFF}})},
        {0x2F01, Join({ef, {0x00, 0x0F, 0x82, 0x02, 0x01, 0x00, 0x83, 0x02, 0x2F, 0x01, 0x86,
                           0x08, 0x90, 0x90, 0xFF, 0x90, 0xFF, 0xFF, 0xFF, 0xFF}})},
        {0x3F01, {0x00, 0xE0, 0x00, 0x00, 0x17, 0x62, 0x15, 0x82, 0x02, 0x10, 0x00, 0x83, 0x02,
                  0x3F, 0x01, 0x85, 0x01, 0x10, 0x86, 0x08, 0x90, 0xFF, 0xFF, 0x9F, 0xFF, 0xFF,
                  0xFF, 0xFF}},
        {0x7A31, Join({{0x00, 0xE0, 0x00, 0x00, 0x2A, 0x62, 0x28, 0x82, 0x02, 0x38, 0x00, 0x83,
                       0x02, 0x7A, 0x31, 0x84, 0x10},
                      text16("VELLAMORE-VLPK"),
                      {0x85, 0x02, 0x00, 0x7F, 0x86, 0x08, 0x90, 0x96, 0xFF, 0x96, 0xFF, 0xFF,
                       0xFF, 0xFF}})},
        {0x6F01, Join({ef, {0x05, 0xDC, 0x82, 0x02, 0x01, 0x00, 0x83, 0x02, 0x6F, 0x01, 0x86,
                           0x08, 0x90, 0x96, 0xFF, 0x96, 0xFF, 0xFF, 0xFF, 0xFF}})},
        {0x3F02, {0x00, 0xE0, 0x00, 0x00, 0x17, 0x62, 0x15, 0x82, 0x02, 0x10, 0x00, 0x83, 0x02,
                  0x3F, 0x02, 0x85, 0x01, 0x60, 0x86, 0x08, 0x90, 0xFF, 0xFF, 0x9F, 0xFF, 0xFF,
                  0xFF, 0xFF}},
        {0x9F00, Join({ef, {0x00, 0x02, 0x82, 0x02, 0x01, 0x00, 0x83, 0x02, 0x9F, 0x00, 0x86,
                           0x08, 0x90, 0x96, 0xFF, 0x96, 0xFF, 0xFF, 0xFF, 0xFF}})},
        {0xA000, {0x00, 0xE0, 0x00, 0x00, 0x18, 0x62, 0x16, 0x82, 0x02, 0x11, 0x00, 0x83, 0x02,
                  0xA0, 0x00, 0x85, 0x02, 0x04, 0x00, 0x86, 0x08, 0xFF, 0x96, 0x90, 0xBF, 0xFF,
                  0xFF, 0xFF, 0xFF}},
    };
    // The card files of the logical files, known by their size: "cmapfile"
    // and "containermap" (object word), "cardid" (card-id word), "tokeninfo"
    // (its packed word, whose flags 12 and 11 give 90 90 96).
    const std::map<uint16_t, Bytes> kLogicalAccess = {
        {0x0C00, {0x90, 0x96, 0xFF, 0x96}},
        {0x0400, {0x90, 0x96, 0xFF, 0x96}},
        {0x0010, {0x90, 0xB8, 0xFF, 0xB8}},
        {0x0030, {0x90, 0x90, 0xFF, 0x96}},
    };

    // The loop below sorts the sent commands into these containers: files with a known identifier,
    // the other files, key objects, and first writes.
    std::map<uint16_t, Bytes> created;
    std::vector<Bytes> logical;
    std::vector<Bytes> keyObjects;
    std::map<uint16_t, Bytes> updates;  // first UPDATE BINARY of each selected file
    uint16_t selected = 0;
    for (const Bytes& a : endpoint_->sent) {
        ASSERT_GE(a.size(), 4u);
        // UPDATE BINARY does not name its file, so the last SELECT by identifier is remembered:
        // data bytes 2F 01 give 0x2F01.
        if (a[1] == 0xA4 && a.size() == 7) selected = static_cast<uint16_t>(a[5] << 8 | a[6]);
        if (a[1] == 0xE0 && a.size() >= 15) {
            // Five command bytes and the two bytes of tag 62 come first, so the first field starts
            // at byte 7. Without a size field the identifier is at 13; with the 4 bytes of 80 02
            // and the size it moves to 17.
            const size_t fidAt = a[7] == 0x80 ? 17 : 13;  // behind the size field of an EF
            ASSERT_GT(a.size(), fidAt + 1);
            const uint16_t fid = static_cast<uint16_t>(a[fidAt] << 8 | a[fidAt + 1]);
            if (kFixedFiles.count(fid) != 0) {
                created[fid] = a;
            } else {
                // The identifiers of these files are not fixed in this test, so they are collected
                // here and matched by size afterwards. An unexpected extra file also lands here
                // and breaks the count.
                logical.push_back(a);
            }
        }
        if (a[1] == 0xE3) keyObjects.push_back(a);
        if (a[1] == 0xD6 && updates.count(selected) == 0) updates[selected] = a;
    }
    // A file that was never created yields an empty entry from the map and fails the comparison,
    // so missing files need no separate check.
    for (const auto& [fid, expected] : kFixedFiles) {
        EXPECT_EQ(created[fid], expected) << std::hex << fid;
    }
    ASSERT_EQ(logical.size(), kLogicalAccess.size());
    for (const Bytes& a : logical) {
        // 62 16, 80 02 size, 82 02 01 00, 83 02 fid, 86 08 a b FF d FF FF FF FF
        ASSERT_EQ(a.size(), 29u);
        EXPECT_EQ(Bytes(a.begin(), a.begin() + 9), ef);
        const uint16_t size = static_cast<uint16_t>(a[9] << 8 | a[10]);
        // Must stop the test on an unknown size, because the at() call below would throw for it.
        ASSERT_EQ(kLogicalAccess.count(size), 1u) << std::hex << size;
        EXPECT_EQ(Bytes(a.begin() + 11, a.begin() + 17), (Bytes{0x82, 0x02, 0x01, 0x00, 0x83, 0x02}));
        EXPECT_EQ(Bytes(a.begin() + 19, a.begin() + 21), (Bytes{0x86, 0x08})) << std::hex << size;
        EXPECT_EQ(Bytes(a.begin() + 21, a.begin() + 25), kLogicalAccess.at(size))
            << std::hex << size;
        EXPECT_EQ(Bytes(a.begin() + 25, a.end()), Bytes(4, 0xFF)) << std::hex << size;
    }

    // Key objects: 80 E3 00 00 Lc, then type, id, two access bytes, 98 98 or
    // 00 00, 00, PIN reference byte, FF, tries, and the key.
    const ModuleSettings* settings = GetModuleSettings();
    ASSERT_NE(settings, nullptr);
    const SecureBytes& enc = settings->Bytes(SettingKey::SmStaticEncKey);
    const SecureBytes& mac = settings->Bytes(SettingKey::SmStaticMacKey);
    // The length byte covers the 10 header bytes and the key: 24 key bytes give 34 = 0x22, and 32
    // give 42 = 0x2A.
    auto keyObject = [](const Bytes& header, const Bytes& key) {
        return Join({{0x80, 0xE3, 0x00, 0x00, static_cast<uint8_t>(10 + key.size())}, header, key});
    };
    const Bytes encKey(enc.begin(), enc.end());
    const Bytes macKey(mac.begin(), mac.end());
    const Bytes smPair[2] = {
        keyObject({0x01, 0x00, 0x90, 0x90, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00}, encKey),
        keyObject({0x02, 0x00, 0x90, 0x90, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00}, macKey),
    };
    // The list is in sending order, since it is compared by index. The encryption and MAC keys
    // come as a pair, and the pair is sent twice before the PIN objects.
    std::vector<Bytes> expected = {smPair[0], smPair[1], smPair[0], smPair[1]};
    expected.push_back(
        keyObject({0x04, 0x01, 0x90, 0x96, 0x98, 0x98, 0x00, 0x06, 0xFF, 0x55}, PinValue(p.user)));
    expected.push_back(
        keyObject({0x04, 0x02, 0x90, 0xB8, 0x98, 0x98, 0x00, 0x08, 0xFF, 0x33}, PinValue(p.so)));
    // Ids 0x11 to 0x1B are eleven objects with 32-byte keys; the next loop adds eleven with
    // 24-byte keys under ids 0x01 to 0x0B. With the four objects of the two pairs and the two PINs
    // that makes 28.
    for (uint8_t id = 0x11; id <= 0x1B; ++id) {
        expected.push_back(
            keyObject({0x05, id, 0xB6, 0xB6, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00}, Bytes(32, 0)));
    }
    for (uint8_t id = 0x01; id <= 0x0B; ++id) {
        expected.push_back(
            keyObject({0x05, id, 0xB6, 0xB6, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00}, Bytes(24, 0)));
    }
    // The sizes must agree before the loop indexes both lists.
    ASSERT_EQ(keyObjects.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(keyObjects[i], expected[i]) << "key object " << i;
    }

    // The card-information record: bytes 7 to 21 of data object 83, the card
    // marker in its bytes 11 to 14; the PIN limits: user tries, SO tries.
    Bytes info(do83.begin() + 7, do83.begin() + 22);
    // The marker replaces bytes of the copied record, so its length stays 15 = 0x0F, which is both
    // the length byte of the write and the size that 0x2F01 is created with.
    std::memcpy(info.data() + 11, GetProductConfig().CARD_MARKER, CARD_MARKER_LEN);
    EXPECT_EQ(updates[0x2F01], Join({{0x00, 0xD6, 0x00, 0x00, 0x0F}, info}));
    EXPECT_EQ(updates[0x9F00], (Bytes{0x00, 0xD6, 0x00, 0x00, 0x02, 0x05, 0x03}));
}

TEST_F(TokenFormat, ConfiguredCardIdReachesTheCard) {
    REQUIRE_IPC_SANDBOX();
    for (const char* profile : kProfiles) {
        SCOPED_TRACE(profile);
        CTokenWren* token = InsertBlank(profile);
        ASSERT_NE(token, nullptr);
        Params p;
        ASSERT_EQ(Format(p), CKR_OK);

        // The record of the configured GUID, as the card stores it.
        uint8_t guid[kCardGuidLen] = {};
        ASSERT_EQ(ParseCardGuid(GetModuleSettings()->Text(SettingKey::CardGuid).c_str(), guid),
                  CKR_OK);
        // The expected record is made with the module's own helpers;
        // CardIdRecordCarriesTheGuidAndItsComplement checks the layout against bytes written out
        // by hand.
        const CardIdRecord expected = MakeCardIdRecord(guid);
        const auto& log = card_->ApduLog();
        // The card's own log is searched because it gives the instruction, parameters and status
        // of each command in every profile. The 0x9000 shows that the card accepted the record,
        // not just that it was sent.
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

    }
}

// End to end on a freshly formatted card: key files from the store, a key
// pair generated on the card, a signature by the card checked by OpenSSL.
TEST_F(TokenFormat, KeyPairAndSignatureOnAFreshFormat) {
    REQUIRE_IPC_SANDBOX();
    const Bytes msg(777, 0x5A);
    for (const char* profile : kProfiles) {
        SCOPED_TRACE(profile);
        CTokenWren* token = InsertBlank(profile);
        ASSERT_NE(token, nullptr);
        Params p;
        ASSERT_EQ(Format(p), CKR_OK);
        ASSERT_EQ(Login(USER_PIN_ID, p.user), CKR_OK);

        uint32_t pubFid = 0;
        uint32_t prvFid = 0;
        // The identifiers come back as 32-bit values. The card calls take them cut to 16 bits,
        // while the object's CKA_VENDOR_KEY_FID keeps the value as returned.
        ASSERT_EQ(token->AllocKeyFID(CKO_PUBLIC_KEY, CKK_RSA, &pubFid), CKR_OK);
        ASSERT_EQ(token->AllocKeyFID(CKO_PRIVATE_KEY, CKK_RSA, &prvFid), CKR_OK);
        ASSERT_NE(pubFid, prvFid);
        const uint16_t pub = static_cast<uint16_t>(pubFid);
        const uint16_t prv = static_cast<uint16_t>(prvFid);
        // The two files are created before the card generates the pair into them, with the same
        // 1024-bit size in both calls.
        ASSERT_EQ(token->CreateRsaKeyFiles(pub, prv, 1024), CKR_OK);
        ASSERT_EQ(token->GenerateRsaKeyPair(pub, prv, 1024), CKR_OK);
        uint8_t n[256] = {};
        uint8_t e[8] = {};
        uint32_t nLen = sizeof(n);
        uint32_t eLen = sizeof(e);
        ASSERT_EQ(token->ReadRsaPublicKey(pub, n, &nLen, e, &eLen), CKR_OK);
        // The length goes in as the buffer size and comes back as the modulus size: 1024 bits are
        // 128 bytes.
        ASSERT_EQ(nLen, 128u);

        AlgFactory* factory = token->GetAlgFactory();
        ASSERT_NE(factory, nullptr);
        CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        Alg* raw = nullptr;
        ASSERT_EQ(factory->CreateSign(&mech, MakeObj(CKO_PRIVATE_KEY, CKK_RSA, prvFid,
                                                     Bytes(n, n + nLen), "signer"),
                                      &raw),
                  CKR_OK);
        std::unique_ptr<Alg> alg(raw);
        // Makes sure the factory chose the signer that works on the card; a valid signature alone
        // would not show which implementation made it.
        ASSERT_NE(dynamic_cast<RSAPrvHard*>(alg.get()), nullptr);
        uint32_t sigLen = 0;
        // With no output buffer the call only reports the length needed. The second call signs,
        // and the result is then cut to the length it returns.
        ASSERT_EQ(alg->Execute(msg.data(), static_cast<uint32_t>(msg.size()), nullptr, &sigLen),
                  CKR_OK);
        Bytes sig(sigLen);
        ASSERT_EQ(alg->Execute(msg.data(), static_cast<uint32_t>(msg.size()), sig.data(), &sigLen),
                  CKR_OK);
        sig.resize(sigLen);
        ASSERT_EQ(sig.size(), 128u);
        PKey key = RsaPublicKey(n, nLen, e, eLen);
        ASSERT_NE(key, nullptr);
        EXPECT_TRUE(VerifySha256Pkcs1(key.get(), msg, sig));
        Bytes other = msg;
        // One changed bit, 0x5A to 0x5B in the first byte, must make the check fail; otherwise the
        // success above would prove nothing.
        other[0] ^= 1;
        EXPECT_FALSE(VerifySha256Pkcs1(key.get(), other, sig));
    }
}

}  // namespace
}  // namespace vcardtoken

namespace vcardtoken {
namespace {

// A second token over the same card, as another process holds it: both
// go through the same shared file cache, so after the format its store
// finds the new, empty token. In this process: the virtual card lives in
// the process, and a forked child would hold a copy of it, not the card.
TEST_F(TokenFormat, AnotherHolderOfTheTokenSeesTheNewEmptyToken) {
    REQUIRE_IPC_SANDBOX();
    ASSERT_NE(InsertBlank("aes"), nullptr);
    Params first;
    first.label = "Before";
    ASSERT_EQ(Format(first), CKR_OK);

    const Bytes atr = card_->Atr();
    // Attached as in Reattach(), but token_ stays alive, so two tokens are on the card at the same
    // time.
    auto* device = new pcsc_dev_t(kReader, atr.data(), atr.size(), 0, 0);
    std::unique_ptr<CTokenWren> other(new CTokenWren());
    ASSERT_TRUE(other->AttachDevice(device));
    IStore* store = other->GetStore();
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(Login(USER_PIN_ID, first.user), CKR_OK);
    ObjPtr obj = MakeObj(CKO_DATA, 0, 0, {}, "kept before the format");
    ASSERT_NE(obj, nullptr);
    obj->SetHandle(7);
    ASSERT_EQ(store->StoreObj(obj), CKR_OK);
    std::vector<ObjPtr> held, added, removed, changed;
    ASSERT_EQ(store->GetChanges(held, added, removed, changed), CKR_OK);
    ASSERT_EQ(added.size(), 1u);
    // The list just reported becomes the caller's known state, against which the next GetChanges
    // call compares.
    held = added;
    CK_TOKEN_INFO info{};
    ASSERT_EQ(other->GetTokenInfo(&info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.label), 6), "Before");

    Params second;
    second.label = "After";
    // Runs through token_, not through the second token, which gets no call between the format and
    // the checks below.
    ASSERT_EQ(Format(second), CKR_OK);

    // The list still has the object from the first call; cleared, it can only show what the second
    // call adds.
    added.clear();
    ASSERT_EQ(store->GetChanges(held, added, removed, changed), CKR_OK);
    EXPECT_TRUE(added.empty());
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0], obj);
    ASSERT_EQ(other->GetTokenInfo(&info), CKR_OK);
    // The sixth character must be the padding blank. If only the five new letters had replaced the
    // old label, it would read "Aftere".
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.label), 6), "After ");
    EXPECT_EQ(info.flags, 0x0088040Du | 0x40Du);
    EXPECT_EQ(Login(USER_PIN_ID, second.user), CKR_OK);
}

}  // namespace
}  // namespace vcardtoken
