// The token format: erases the card and builds the module's whole layout,
// from the master file to the token-information record.
#include "common/token/token_format.h"

#include "common/fs/file_system.h"
#include "common/obj_access_word.h"
#include "common/obj_store/store.h"
#include "common/product_config.h"
#include "common/result_codes.h"
#include "common/token/hash_pin.h"
#include "common/token/module_settings.h"
#include "common/token/token_info.h"
#include "common/token/token_wren.h"
#include "common/util/convert.h"
#include "common/util/secure_bytes.h"

#include <mbedtls/platform_util.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int32_t CLA_ISO = 0x00;
constexpr int32_t CLA_PROPRIETARY = 0x80;
constexpr int32_t INS_CREATE_KEY_OBJECT = 0xE3;
constexpr int32_t INS_PUT_DATA = 0xDA;
constexpr int32_t P1_CARD_ID = 0x7F;
constexpr int32_t P2_CARD_ID = 0x68;

// Key-object header bytes.
constexpr uint8_t PIN_MARK = 0x98;
constexpr uint8_t PIN_KIND_USER = 0x06;
constexpr uint8_t PIN_KIND_OTHER = 0x08;
constexpr uint8_t HEADER_FF = 0xFF;

// Access-condition bytes of the layout.
constexpr uint8_t AC_ALWAYS = 0x90;
constexpr uint8_t AC_USER_OR_SO = 0x96;
constexpr uint8_t AC_KEY_FILE_ADMIN = 0x9F;
constexpr uint8_t AC_SO = 0xB8;
constexpr uint8_t AC_PIN = 0xB6;
constexpr uint8_t AC_HASH_KEY_USE = 0xBF;

// Card files of the layout.
constexpr uint16_t CARD_INFO_FID = 0x2F01;
constexpr uint16_t MF_KEY_FILE_FID = 0x3F01;
constexpr uint16_t APP_KEY_FILE_FID = 0x3F02;
constexpr uint16_t MF_SIZE = 0x0010;
constexpr uint16_t APP_DF_SIZE = 0x007F;
constexpr uint8_t MF_KEY_FILE_N = 0x10;
constexpr uint8_t APP_KEY_FILE_N = 0x60;
constexpr uint16_t CARD_INFO_LEN = 15;
constexpr uint16_t DIR_FILE_LEN = 1500;
constexpr uint16_t HASH_KEY_BITS = 1024;
// Fourteen characters and two zero bytes fill each 16-byte DF name.
const uint8_t MF_DF_NAME[16] = {'1', 'P', 'A', 'Y', '.', 'S', 'Y', 'S', '.', 'D', 'D', 'F', '0', '1', 0, 0};
const uint8_t APP_DF_NAME[16] = {'V', 'E', 'L', 'L', 'A', 'M', 'O', 'R', 'E', '-', 'V', 'L', 'P', 'K', 0, 0};

// Data object 83: the card-information file takes bytes 7 to 21, the
// marker going into bytes 18 to 21.
constexpr uint32_t CARD_INFO_DO_LEN = 32;
// Starting at 7, CARD_INFO_LEN bytes end at byte 21, inside the 32-byte buffer. The marker at 18
// therefore lands at offset 11 of the card file.
constexpr uint32_t CARD_INFO_FIRST = 7;
constexpr uint32_t CARD_INFO_MARKER_AT = 18;

// Secret-key slots: AES ids 11..1B (32 bytes), DES ids 01..0B (24 bytes).
constexpr uint8_t SECRET_AES_FIRST = 0x11;
constexpr uint8_t SECRET_DES_FIRST = 0x01;
constexpr uint8_t SECRET_SLOTS_PER_KIND = 11;
constexpr uint32_t SECRET_AES_LEN = 32;
constexpr uint32_t SECRET_DES_LEN = 24;

constexpr uint8_t PIN_REF_USER = 1;
constexpr uint8_t PIN_REF_SO = 2;
constexpr uint32_t SM_STATIC_KEY_LEN = 16;

// Logical files of the layout.
const char* const kDirMscp = "mscp";
const char* const kDirPkcs11 = "pkcs11";
const char* const kDirInternal = "internal";
const char* const kFileCmap = "cmapfile";
const char* const kFileContainerMap = "containermap";
const char* const kFileCardId = "cardid";
constexpr uint32_t CMAP_ALLOC = 0xC00;
constexpr uint32_t CONTAINER_MAP_LEN = 0x400;
constexpr uint32_t CARD_ID_LEN = 0x10;


// Card-identifier record: fixed head, then G and G'.
constexpr uint8_t kCardIdHead[] = {0x30, 0x2F, 0x02, 0x01, 0x00, 0x16, 0x04, 'M', 'S',
                                   'F',  'T',  0x30, 0x24, 0x04, 0x10};
constexpr uint8_t kOctetString16[] = {0x04, 0x10};
// GUID text: hyphens after the 8th, 12th, 16th and 20th hex digit.
constexpr size_t kGuidHexLen = 32;
// Entry i names the text byte that goes to output byte i. A text starting 00112233-4455-6677 gives
// 33 22 11 00 55 44 77 66; the last eight bytes keep their order.
constexpr size_t kGuidFieldOrder[kCardGuidLen] = {3, 2, 1, 0, 5, 4, 7, 6,
                                                  8, 9, 10, 11, 12, 13, 14, 15};

// Copies the address out with memcpy because the packed FormatParams leaves its fields unaligned,
// where a direct pointer load would be undefined. The assertion stops a build whose pointers do
// not fill the 8-byte field.
const char* ReadPointer(const uint8_t field[8]) {
    const char* p = nullptr;
    static_assert(sizeof(p) == 8, "64-bit pointers");
    std::memcpy(&p, field, sizeof(p));
    return p;
}

// Counterpart of ReadPointer. It stores the address and not the text, so a null pointer reads back
// as null.
void WritePointer(uint8_t field[8], const char* p) {
    std::memcpy(field, &p, sizeof(p));
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A PIN's length when it lies within [minLen, maxLen]; text longer than
// maxLen is not scanned to its end.
bool PinLengthOk(const char* pin, uint32_t minLen, uint32_t maxLen) {
    // One character past the maximum is enough to know that a PIN is too long: with maxLen 16, a
    // 40-character text gives 17 and fails. Both limits are inclusive.
    const size_t len = strnlen(pin, static_cast<size_t>(maxLen) + 1);
    return len >= minLen && len <= maxLen;
}

// MakeKeyObjectHeader relies on this range, since it packs the count into four bits without
// checking it.
bool TriesOk(uint8_t tries) {
    return tries >= PIN_TRIES_MIN && tries <= PIN_TRIES_MAX;
}

// A byte setting as the plain vector the key writes take, wiped on exit.
class SettingValue {
public:
    // Leaves the vector empty when the settings are absent or the stored value has a length other
    // than the one ModuleSettings::Length gives. Ok() must therefore be tested before Get() is
    // used.
    explicit SettingValue(SettingKey key) {
        const ModuleSettings* settings = GetModuleSettings();
        if (settings == nullptr) return;
        const SecureBytes& v = settings->Bytes(key);
        if (v.size() != ModuleSettings::Length(key)) return;
        bytes_.assign(v.begin(), v.end());
    }
    // Runs before the vector releases its memory, so the key bytes are cleared while the buffer is
    // still owned. The test avoids passing a possibly null data pointer.
    ~SettingValue() {
        if (!bytes_.empty()) mbedtls_platform_zeroize(bytes_.data(), bytes_.size());
    }
    SettingValue(const SettingValue&) = delete;
    SettingValue& operator=(const SettingValue&) = delete;
    bool Ok() const { return !bytes_.empty(); }
    const std::vector<uint8_t>& Get() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// Sets a flag for the lifetime of the guard.
class FlagGuard {
public:
    // Holds a reference, so the flag must outlive the guard. The destructor writes false and does
    // not restore an earlier value; guards on the same flag must not be nested, or the inner one
    // would clear it too early.
    explicit FlagGuard(bool& flag) : flag_(flag) { flag_ = true; }
    ~FlagGuard() { flag_ = false; }
    FlagGuard(const FlagGuard&) = delete;
    FlagGuard& operator=(const FlagGuard&) = delete;

private:
    bool& flag_;
};

}  // namespace

// ---- Records ----

const char* FormatParamsLabel(const FormatParams& p) { return ReadPointer(p.label); }
const char* FormatParamsSoPin(const FormatParams& p) { return ReadPointer(p.soPin); }
const char* FormatParamsUserPin(const FormatParams& p) { return ReadPointer(p.userPin); }

// Only the addresses are stored, so the three strings must stay alive until the format that reads
// them has returned.
void SetFormatParamsTexts(FormatParams* p, const char* label, const char* soPin,
                          const char* userPin) {
    if (p == nullptr) return;
    WritePointer(p->label, label);
    WritePointer(p->soPin, soPin);
    WritePointer(p->userPin, userPin);
}

// Builds the header from a zeroed struct, so for keys that are not PINs the mark, kind and tries
// bytes stay 00 and the tries argument is ignored. The caller must keep tries within 1 to 15 for a
// PIN.
KeyObjectHeader MakeKeyObjectHeader(uint8_t type, uint8_t id, uint8_t ac1, uint8_t ac2,
                                    uint8_t tries) {
    const bool pin = type == KEY_OBJ_PIN || type == KEY_OBJ_PIN_ALT;
    KeyObjectHeader h{};
    h.type = type;
    h.id = id;
    h.ac1 = ac1;
    h.ac2 = ac2;
    if (pin) {
        h.pinMark[0] = PIN_MARK;
        h.pinMark[1] = PIN_MARK;
        // The kind follows from the id and not from the type: id 1 gives 06, while the SO PIN with
        // id 2 gives 08.
        h.pinKind = id == PIN_REF_USER ? PIN_KIND_USER : PIN_KIND_OTHER;
        // The count goes into both nibbles: 5 becomes 55 and 15 becomes FF. A count of 16 would
        // lose its high nibble in the cast and its low nibble in the mask, leaving 00.
        h.tries = static_cast<uint8_t>((tries << 4) | (tries & 0x0F));
    }
    h.ff = HEADER_FF;
    return h;
}

// Collects the hex digits without hyphens, converts them in text order and then reorders the
// bytes. The output is written only after the checks have passed, so a refused text leaves it
// unchanged.
CK_RV ParseCardGuid(const char* text, uint8_t out[kCardGuidLen]) {
    if (text == nullptr || out == nullptr) return CKR_ARGUMENTS_BAD;
    // The scan stops after 37 characters, so an overlong text is refused without being read to its
    // end.
    if (strnlen(text, kCardGuidTextLen + 1) != kCardGuidTextLen) return CKR_ARGUMENTS_BAD;
    char hex[kCardGuidTextLen + 1] = {};
    size_t n = 0;
    for (size_t i = 0; i < kCardGuidTextLen; ++i) {
        if (text[i] == '-') continue;
        if (!IsHexDigit(text[i])) return CKR_GENERAL_ERROR;
        // At most 36 characters are stored in the 37-byte zeroed buffer, so the text stays
        // zero-terminated.
        hex[n++] = text[i];
    }
    // With the length fixed at 36, exactly 32 digits means that exactly four hyphens were skipped.
    if (n != kGuidHexLen) return CKR_GENERAL_ERROR;
    uint8_t b[kCardGuidLen] = {};
    HexToBytes(b, hex, static_cast<int>(kGuidHexLen));
    for (size_t i = 0; i < kCardGuidLen; ++i) out[i] = b[kGuidFieldOrder[i]];
    return CKR_OK;
}

// Adds up to the 49 record bytes: 15 of head, 16 of GUID, 2 of tag and length, 16 of inverted
// GUID. The lengths inside the head depend on this: 2F is the 47 bytes after the first two, and 24
// is the 36 bytes of the two octet strings. Changing a part means changing both.
CardIdRecord MakeCardIdRecord(const uint8_t guid[kCardGuidLen]) {
    CardIdRecord r{};
    uint8_t* p = r.bytes;
    std::memcpy(p, kCardIdHead, sizeof(kCardIdHead));
    p += sizeof(kCardIdHead);
    std::memcpy(p, guid, kCardGuidLen);
    p += kCardGuidLen;
    std::memcpy(p, kOctetString16, sizeof(kOctetString16));
    p += sizeof(kOctetString16);
    // The operator works on an int, so the cast keeps just the low byte: 3C becomes C3.
    for (size_t i = 0; i < kCardGuidLen; ++i) p[i] = static_cast<uint8_t>(~guid[i]);
    return r;
}

// ---- Card commands ----

CK_RV CTokenWren::CreateKeyObject(uint8_t type, uint8_t id, uint8_t ac1, uint8_t ac2,
                                  const uint8_t* key, uint32_t keyLen, uint8_t tries,
                                  uint8_t p1) {
    // Header and key must fit the one-byte length of a short command: 255 less the 10 header bytes
    // leaves at most 245 for the key. An empty key is refused as well.
    if (key == nullptr || keyLen == 0 || keyLen > 0xFF - kKeyObjectHeaderLen) {
        return CKR_ARGUMENTS_BAD;
    }
    const KeyObjectHeader h = MakeKeyObjectHeader(type, id, ac1, ac2, tries);
    // The header comes first and the key value directly after it, so a 32-byte key makes 42 data
    // bytes.
    SecureBytes data(kKeyObjectHeaderLen + keyLen);
    std::memcpy(data.data(), &h, kKeyObjectHeaderLen);
    std::memcpy(data.data() + kKeyObjectHeaderLen, key, keyLen);
    ApduCommand cmd(CLA_PROPRIETARY, INS_CREATE_KEY_OBJECT, p1, 0,
                    static_cast<int32_t>(data.size()), data.data(), 0);
    return CommandResult(Transmit(cmd, nullptr, nullptr, false));
}

// The GUID text is parsed before the command is built, so a malformed one returns its parse error
// and nothing is sent.
CK_RV CTokenWren::PutCardId(const char* guidText) {
    uint8_t guid[kCardGuidLen] = {};
    const CK_RV rv = ParseCardGuid(guidText, guid);
    if (rv != CKR_OK) return rv;
    const CardIdRecord r = MakeCardIdRecord(guid);
    ApduCommand cmd(CLA_ISO, INS_PUT_DATA, P1_CARD_ID, P2_CARD_ID, sizeof(r.bytes), r.bytes, 0);
    return CommandResult(Transmit(cmd, nullptr, nullptr, false));
}

// ---- The format ----

CK_RV CTokenWren::InitToken(const FormatParams* params) {
    if (params == nullptr) return CKR_GENERAL_ERROR;
    // The guard lives until FormatToken has returned, so formatting_ is true during the whole
    // format and is cleared on error returns too.
    FlagGuard formatting(formatting_);
    return FormatToken(params);
}

// Runs the numbered steps in order and returns at the first checked failure. Nothing is rolled
// back, so an error after the MF was deleted leaves a partly built card; a new call starts again
// by deleting whatever MF it can select. The order matters: directories come before their files,
// key files before their keys, and the raw card layout before the logical files.
CK_RV CTokenWren::FormatToken(const FormatParams* params) {
    if (params == nullptr) return CKR_GENERAL_ERROR;
    const ProductConfig& config = GetProductConfig();
    const uint32_t userMin = config.userPinMinLen;
    const uint32_t userMax = config.userPinMaxLen;
    const uint32_t soMin = config.soPinMinLen;
    const uint32_t soMax = config.soPinMaxLen;
    const char* label = FormatParamsLabel(*params);
    const char* soPin = FormatParamsSoPin(*params);
    const char* userPin = FormatParamsUserPin(*params);
    const uint8_t soTries = params->soMaxTries;
    const uint8_t userTries = params->userMaxTries;

    // 1. Everything the caller gave is checked before any card command:
    // a try count outside 1..15 would block the PIN or wrap its nibble.
    if (label == nullptr || soPin == nullptr || userPin == nullptr || label[0] == '\0' ||
        !PinLengthOk(soPin, soMin, soMax) || !PinLengthOk(userPin, userMin, userMax) ||
        !TriesOk(soTries) || !TriesOk(userTries)) {
        return CKR_ARGUMENTS_BAD;
    }
    // The settings are fetched before the card is touched, because the keys are needed in steps 4,
    // 8 and 11.
    const ModuleSettings* settings = GetModuleSettings();
    uint8_t smEnc[SM_STATIC_KEY_LEN] = {};
    uint8_t smMac[SM_STATIC_KEY_LEN] = {};
    // Clears both static keys on each return path below. It is declared after the two arrays and
    // so is destroyed while they still exist.
    struct Wipe {
        uint8_t* a;
        uint8_t* b;
        ~Wipe() {
            mbedtls_platform_zeroize(a, SM_STATIC_KEY_LEN);
            mbedtls_platform_zeroize(b, SM_STATIC_KEY_LEN);
        }
    } wipe{smEnc, smMac};
    // These parts are first used in step 15, but loading them here lets a missing setting end the
    // call while the card still has its old content.
    SettingValue modulus(SettingKey::HashKeyModulus);
    SettingValue privateExponent(SettingKey::HashKeyPrivateExponent);
    SettingValue publicExponent(SettingKey::HashKeyPublicExponent);
    if (settings == nullptr ||
        !settings->Copy(SettingKey::SmStaticEncKey, smEnc, sizeof(smEnc)) ||
        !settings->Copy(SettingKey::SmStaticMacKey, smMac, sizeof(smMac)) || !modulus.Ok() ||
        !privateExponent.Ok() || !publicExponent.Ok()) {
        return CKR_GENERAL_ERROR;
    }
    // The card receives these derived values in step 12, never the PIN text itself.
    const SecureBytes userValue =
        HashPin(reinterpret_cast<const uint8_t*>(userPin), static_cast<uint32_t>(strlen(userPin)));
    const SecureBytes soValue =
        HashPin(reinterpret_cast<const uint8_t*>(soPin), static_cast<uint32_t>(strlen(soPin)));
    // Step 12 sends PIN_VALUE_LEN bytes from each buffer, so a shorter result would be read past
    // its end.
    if (userValue.size() != PIN_VALUE_LEN || soValue.size() != PIN_VALUE_LEN) {
        return CKR_GENERAL_ERROR;
    }

    // 2. The whole card content goes with the MF.
    if (SelectFile(MF_FID) == CKR_OK) {
        // A card whose MF cannot be selected skips the deletion and goes straight to the build. If
        // the deletion itself fails, the format stops, since the new MF uses the same file id.
        const CK_RV rv = DeleteFile(MF_FID);
        if (rv != CKR_OK) return rv;
    }
    // 3.
    SetLoggedIn(false, false);
    // 4.
    CK_RV rv = CKR_OK;
    if (sm_.enabled) {
        // The session is opened with the same two static keys that steps 8 and 11 write to the new
        // layout.
        rv = OpenSecureSession(smEnc, smMac);
        if (rv != CKR_OK) return rv;
    }
    // 5.
    uint8_t cardInfo[CARD_INFO_DO_LEN] = {};
    // The capacity goes in with the call. The buffer was zeroed, so places that a shorter answer
    // does not fill are stored as 00 in step 7.
    uint32_t cardInfoLen = sizeof(cardInfo);
    rv = GetData(CARD_DO_CARD_INFO, cardInfo, &cardInfoLen);
    if (rv != CKR_OK) return rv;
    // 6.
    rv = CreateDf(MF_FID, MF_DF_NAME, MF_SIZE, AC_ALWAYS, AC_ALWAYS, AC_ALWAYS);
    if (rv != CKR_OK) return rv;
    // 7.
    rv = CreateBinaryFile(CARD_INFO_FID, CARD_INFO_LEN, AC_ALWAYS, AC_ALWAYS, AC_ALWAYS);
    if (rv != CKR_OK) return rv;
    // The marker must be patched in before the update below, which sends the buffer as it then
    // stands.
    std::memcpy(cardInfo + CARD_INFO_MARKER_AT, config.CARD_MARKER, CARD_MARKER_LEN);
    rv = UpdateBinary(CARD_INFO_FID, 0, cardInfo + CARD_INFO_FIRST, CARD_INFO_LEN);
    if (rv != CKR_OK) return rv;
    // 8.
    auto smKeys = [&]() {
        // Creates the encryption key and then the MAC key, both with id 0 and told apart by type.
        // CreateKeyObject names no file, so this has to run right after the key file meant to hold
        // the pair was created.
        CK_RV r = CreateKeyObject(KEY_OBJ_SM_ENC, 0, AC_ALWAYS, AC_ALWAYS, smEnc, sizeof(smEnc),
                                  0, 0);
        if (r != CKR_OK) return r;
        return CreateKeyObject(KEY_OBJ_SM_MAC, 0, AC_ALWAYS, AC_ALWAYS, smMac, sizeof(smMac), 0,
                               0);
    };
    rv = CreateKeyFile(MF_KEY_FILE_FID, MF_KEY_FILE_N, AC_ALWAYS, AC_KEY_FILE_ADMIN);
    if (rv != CKR_OK) return rv;
    rv = smKeys();
    if (rv != CKR_OK) return rv;
    // 9.
    rv = CreateDf(APP_DF_FID, APP_DF_NAME, APP_DF_SIZE, AC_ALWAYS, AC_USER_OR_SO, AC_USER_OR_SO);
    if (rv != CKR_OK) return rv;
    // 10.
    rv = CreateBinaryFile(DIR_FILE_FID, DIR_FILE_LEN, AC_ALWAYS, AC_USER_OR_SO, AC_USER_OR_SO);
    if (rv != CKR_OK) return rv;
    {
        // The update covers the full length of the file, so the directory starts with known
        // content and not with whatever the card put there.
        const std::vector<uint8_t> zeros(DIR_FILE_LEN, 0);
        rv = UpdateBinary(DIR_FILE_FID, 0, zeros.data(), DIR_FILE_LEN);
        if (rv != CKR_OK) return rv;
    }
    // 11.
    rv = CreateKeyFile(APP_KEY_FILE_FID, APP_KEY_FILE_N, AC_ALWAYS, AC_KEY_FILE_ADMIN);
    if (rv != CKR_OK) return rv;
    // The application's key file gets its own copy of the pair already written under the MF.
    rv = smKeys();
    if (rv != CKR_OK) return rv;
    // 12.
    rv = CreateKeyObject(KEY_OBJ_PIN, PIN_REF_USER, AC_ALWAYS, AC_USER_OR_SO, userValue.data(),
                         PIN_VALUE_LEN, userTries, 0);
    if (rv != CKR_OK) return rv;
    // Differs from the user PIN in the second access byte, B8 in place of 96, and in the kind byte
    // that follows from id 2.
    rv = CreateKeyObject(KEY_OBJ_PIN, PIN_REF_SO, AC_ALWAYS, AC_SO, soValue.data(),
                         PIN_VALUE_LEN, soTries, 0);
    if (rv != CKR_OK) return rv;
    // 13.
    rv = CreateBinaryFile(PIN_LIMITS_FID, PIN_LIMITS_LEN, AC_ALWAYS, AC_USER_OR_SO,
                          AC_USER_OR_SO);
    if (rv != CKR_OK) return rv;
    // The user count comes first here, the reverse of FormatParams, where the SO count precedes
    // it.
    const uint8_t limits[PIN_LIMITS_LEN] = {userTries, soTries};
    rv = UpdateBinary(PIN_LIMITS_FID, 0, limits, PIN_LIMITS_LEN);
    if (rv != CKR_OK) return rv;
    // 14.
    {
        // One array serves both loops: it has the 32 bytes of the longer kind, and the DES loop
        // sends its first 24.
        const uint8_t zeros[SECRET_AES_LEN] = {};
        for (uint8_t i = 0; i < SECRET_SLOTS_PER_KIND; ++i) {
            rv = CreateKeyObject(KEY_OBJ_SECRET, static_cast<uint8_t>(SECRET_AES_FIRST + i),
                                 AC_PIN, AC_PIN, zeros, SECRET_AES_LEN, 0, 0);
            if (rv != CKR_OK) return rv;
        }
        // Runs i from 0 to 10, which gives ids 01 to 0B, clear of the AES range that starts at 11.
        // The tries argument is 0 because these objects are not PINs.
        for (uint8_t i = 0; i < SECRET_SLOTS_PER_KIND; ++i) {
            rv = CreateKeyObject(KEY_OBJ_SECRET, static_cast<uint8_t>(SECRET_DES_FIRST + i),
                                 AC_PIN, AC_PIN, zeros, SECRET_DES_LEN, 0, 0);
            if (rv != CKR_OK) return rv;
        }
    }
    // 15.
    rv = CreatePrivateKeyFile(HASH_KEY_FID, KEY_TYPE_RSA_FILE, HASH_KEY_BITS, AC_USER_OR_SO,
                              AC_ALWAYS, AC_HASH_KEY_USE);
    if (rv != CKR_OK) return rv;
    // The file must already exist with its 1024-bit size; this call then fills in the key parts
    // loaded in step 1.
    rv = WriteRsaPrivateKey(HASH_KEY_FID, modulus.Get(), privateExponent.Get(),
                            publicExponent.Get(), false);
    if (rv != CKR_OK) return rv;
    // 16.
    rv = PutCardId(settings->Text(SettingKey::CardGuid).c_str());
    if (rv != CKR_OK) return rv;

    // 17. Every cache layer is rebuilt from the new card.
    IStore* store = GetStore();
    if (store == nullptr) return CKR_GENERAL_ERROR;
    // Up to here the layout was made by direct card commands, and from here on files are made
    // through the file system. The resync has to sit between the two, or the file system could
    // work from the content of the erased card.
    rv = store->Sync(1);
    if (rv != CKR_OK) return rv;
    IFileSystem* fs = GetFileSystem();
    if (fs == nullptr) return CKR_GENERAL_ERROR;
    // 18.
    const uint16_t dirAcl = MakeDirAccessWord(OBJ_ACCESS_OBJECT);
    // The directories come before step 19, which puts files into mscp and internal. pkcs11 gets no
    // file during the format.
    for (const char* dir : {kDirMscp, kDirPkcs11, kDirInternal}) {
        rv = fs->CreateDir(dir, dirAcl, nullptr);
        if (rv != CKR_OK) return rv;
    }
    // 19.
    const uint16_t objAcl = MakeObjAccessWord(OBJ_ACCESS_OBJECT);
    // Starts with length 0 and 0xC00 (3072) bytes allocated, whereas the container map below has
    // its full 0x400 bytes from the start.
    rv = fs->CreateFile(kDirMscp, kFileCmap, 0, CMAP_ALLOC, objAcl, nullptr);
    if (rv != CKR_OK) return rv;
    rv = fs->CreateFile(kDirInternal, kFileContainerMap, CONTAINER_MAP_LEN, CONTAINER_MAP_LEN,
                        objAcl, nullptr);
    if (rv != CKR_OK) return rv;
    rv = fs->CreateFile("", kFileCardId, CARD_ID_LEN, CARD_ID_LEN,
                        MakeObjAccessWord(OBJ_ACCESS_CARD_ID), nullptr);
    if (rv != CKR_OK) return rv;
    // 20.
    {
        uint8_t cardId[TOKEN_PIN_KEY_LEN] = {};
        // The serial number is tried first. The default id is copied only when that fails, and the
        // format ends with an error if neither can be had.
        if (GetSerialNumber(cardId) != CKR_OK &&
            !settings->Copy(SettingKey::DefaultCardId, cardId, CARD_ID_LEN)) {
            return CKR_GENERAL_ERROR;
        }
        rv = fs->WriteFile("", kFileCardId, 0, cardId, CARD_ID_LEN, nullptr);
        if (rv != CKR_OK) return rv;
    }
    // 21.
    rv = fs->CreateDir(TOKEN_INFO_DIR, dirAcl, nullptr);
    if (rv != CKR_OK) return rv;
    // The file gets its full size at once, so the whole record of step 22 and later writes of
    // single fields stay inside it.
    rv = fs->CreateFile(TOKEN_INFO_DIR, TOKEN_INFO_FILE, kTokenInfoSize, kTokenInfoSize,
                        PackAccessBits(true, true, false, true, true, false, true, true, false, 0),
                        nullptr);
    if (rv != CKR_OK) return rv;
    // 22. Label, flags with both PINs to be changed, no time-out.
    {
        TokenInfoRecord record{};
        // Blanks go in first and the label over them, so a short label is padded and one that
        // fills the field has no terminator. A longer label is cut at the field size.
        std::memset(record.label, ' ', sizeof(record.label));
        std::memcpy(record.label, label, strnlen(label, sizeof(record.label)));
        record.flags = TOKEN_FLAGS_AFTER_FORMAT;
        record.loginTimeoutMs = 0;
        // The copy below takes its length from the record, so the two sizes have to be equal or it
        // would read outside the caller's tail.
        static_assert(sizeof(record.formatBytes) == sizeof(params->tokenInfoTail),
                      "token-info tail");
        std::memcpy(record.formatBytes, params->tokenInfoTail, sizeof(record.formatBytes));
        rv = WriteTokenInfo(reinterpret_cast<const uint8_t*>(&record));
        if (rv != CKR_OK) return rv;
    }
    // 23.
    rv = store->Sync(0);
    if (rv != CKR_OK) return rv;
    // 24.
    SelectFile(MF_FID);
    // Selects the application DF by way of the MF. Both results are ignored, because the layout is
    // already complete and a failed selection does not undo it.
    SelectFile(APP_DF_FID);
    return CKR_OK;
}
