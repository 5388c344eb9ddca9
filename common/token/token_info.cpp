/*
 * Keeps the token-information record in a logical file and combines it with card data into the
 * CK_TOKEN_INFO answer. Reads fetch the whole record through ReadTokenInfoRecord and pick a field
 * from it, while writes go through WriteField and touch only the bytes of their field. Both sides
 * reach the file through the token's file system, and nothing is cached here. The file must exist
 * before a field can be read, which the token format sees to.
 */
#include "common/token/token_info.h"

#include "common/fs/file_system.h"
#include "common/product_config.h"
#include "common/token.h"
#include "common/token/token_wren.h"

#include <cstring>
#include <vector>

const char* const TOKEN_INFO_DIR = "tkinfdir";
const char* const TOKEN_INFO_FILE = "tokeninfo";
const char* const TOKEN_MANUFACTURER = "Vellamore";

namespace {

// Reads go into a zeroed buffer larger than the record, so that a short
// file reads as zeros.
constexpr size_t kReadBuffer = 64;

constexpr uint32_t kDoMemoryTotalKb = 3;
constexpr uint32_t kDoMemoryFreeKb = 4;
constexpr uint32_t kDoCardInfoVersion = 12;
constexpr uint32_t kDoCardInfoVersionExtra = 13;
constexpr uint32_t kDoAnswerMax = 256;
constexpr CK_ULONG kKb = 1024;

IFileSystem* FsOf(IToken* token) {
    return token != nullptr ? token->GetFileSystem() : nullptr;
}

// Writes at a byte offset, so changing the label leaves the flags and time-out as they are.
// Numbers go out in the host's byte order, the same order in which ReadTokenInfoRecord copies them
// back.
CK_RV WriteField(IToken* token, uint32_t offset, const void* data, uint32_t len) {
    IFileSystem* fs = FsOf(token);
    if (fs == nullptr) return CKR_GENERAL_ERROR;
    return fs->WriteFile(TOKEN_INFO_DIR, TOKEN_INFO_FILE, offset,
                         static_cast<const uint8_t*>(data), len, nullptr);
}

// Pads with blanks and adds no terminator, as PKCS#11 wants for its fixed text fields: the nine
// letters of "Vellamore" are followed by 23 blanks in the 32-byte manufacturer field.
void FillBlank(CK_UTF8CHAR* field, size_t fieldLen, const char* text) {
    std::memset(field, ' ', fieldLen);
    std::memcpy(field, text, strnlen(text, fieldLen));
}

}  // namespace

// The caller's record is written only after a successful read, so an error leaves it unchanged.
CK_RV ReadTokenInfoRecord(IToken* token, TokenInfoRecord* rec) {
    if (rec == nullptr) return CKR_ARGUMENTS_BAD;
    IFileSystem* fs = FsOf(token);
    if (fs == nullptr) return CKR_GENERAL_ERROR;
    std::vector<uint8_t> bytes;
    const CK_RV rv = fs->ReadFile(TOKEN_INFO_DIR, TOKEN_INFO_FILE, 0, bytes, nullptr);
    if (rv != CKR_OK) return rv;
    // A 40-byte file leaves bytes 40 to 63 zero, and anything past 64 is dropped. The record must
    // not outgrow this buffer, since its full size is copied out below.
    uint8_t buf[kReadBuffer] = {};
    // An empty file leaves the record zeroed (its data pointer may be NULL).
    if (!bytes.empty()) std::memcpy(buf, bytes.data(), std::min(bytes.size(), sizeof(buf)));
    std::memcpy(rec, buf, sizeof(*rec));
    return CKR_OK;
}

CK_RV WriteTokenInfoRecord(IToken* token, const uint8_t record[kTokenInfoSize]) {
    if (record == nullptr) return CKR_ARGUMENTS_BAD;
    return WriteField(token, 0, record, kTokenInfoSize);
}

CK_RV ReadTokenFlags(IToken* token, uint32_t* flags) {
    if (flags == nullptr) return CKR_ARGUMENTS_BAD;
    // Left uninitialised on purpose of the check below: it is read only when the read succeeded.
    TokenInfoRecord rec;
    const CK_RV rv = ReadTokenInfoRecord(token, &rec);
    if (rv == CKR_OK) *flags = rec.flags;
    return rv;
}

CK_RV WriteTokenFlags(IToken* token, uint32_t flags) {
    return WriteField(token, kTokenInfoFlagsOffset, &flags, sizeof(flags));
}

CK_RV ReadLoginTimeout(IToken* token, uint32_t* ms) {
    if (ms == nullptr) return CKR_ARGUMENTS_BAD;
    TokenInfoRecord rec;
    const CK_RV rv = ReadTokenInfoRecord(token, &rec);
    if (rv == CKR_OK) *ms = rec.loginTimeoutMs;
    return rv;
}

CK_RV WriteLoginTimeout(IToken* token, uint32_t ms) {
    return WriteField(token, kTokenInfoTimeoutOffset, &ms, sizeof(ms));
}

CK_RV WriteTokenLabel(IToken* token, const char* label) {
    if (label == nullptr) return CKR_ARGUMENTS_BAD;
    char field[kTokenLabelLen];
    std::memset(field, ' ', sizeof(field));
    std::memcpy(field, label, strnlen(label, sizeof(field)));
    return WriteField(token, 0, field, sizeof(field));
}

// Fills a local structure and copies it to the caller at the very end, so a failure on the way
// leaves *out unchanged. A serial number or data object that cannot be read gives
// CKR_DEVICE_ERROR, while a record error is passed on as it is.
CK_RV BuildTokenInfo(IToken* token, const CardDataReader& readData, CK_TOKEN_INFO* out) {
    if (token == nullptr || out == nullptr || !readData) return CKR_ARGUMENTS_BAD;
    CK_TOKEN_INFO info;
    std::memset(&info, 0, sizeof(info));

    TokenInfoRecord rec;
    CK_RV rv = ReadTokenInfoRecord(token, &rec);
    if (rv != CKR_OK) return rv;
    std::memcpy(info.label, rec.label, sizeof(info.label));
    FillBlank(info.manufacturerID, sizeof(info.manufacturerID), TOKEN_MANUFACTURER);
    const ProductConfig& cfg = GetProductConfig();
    FillBlank(info.model, sizeof(info.model), cfg.tokenModel);

    uint8_t serial[CARD_SERIAL_LEN] = {};
    if (token->GetSerialNumber(serial) != CKR_OK) return CKR_DEVICE_ERROR;
    // The serial bytes are copied raw, without conversion to text or blank padding.
    std::memcpy(info.serialNumber, serial, sizeof(info.serialNumber));

    info.flags = rec.flags | TOKEN_FLAGS_ALWAYS;
    const uint32_t pinMax = cfg.userPinMaxLen;
    const uint32_t pinMin = cfg.userPinMinLen;
    info.ulMaxPinLen = pinMax;
    info.ulMinPinLen = pinMin;

    uint8_t mem[kDoAnswerMax] = {};
    uint32_t memLen = sizeof(mem);
    // Byte 4 is the last one used, so the answer must have at least five bytes.
    if (readData(CARD_DO_MEMORY, mem, &memLen) != CKR_OK || memLen <= kDoMemoryFreeKb) {
        return CKR_DEVICE_ERROR;
    }
    // Each figure is one byte counting kilobytes: 64 becomes 65536, and the largest possible value
    // is 255 * 1024 = 261120.
    info.ulTotalPublicMemory = mem[kDoMemoryTotalKb] * kKb;
    info.ulFreePublicMemory = mem[kDoMemoryFreeKb] * kKb;

    uint8_t card[kDoAnswerMax] = {};
    uint32_t cardLen = sizeof(card);
    if (readData(CARD_DO_CARD_INFO, card, &cardLen) != CKR_OK || cardLen <= kDoCardInfoVersionExtra) {
        return CKR_DEVICE_ERROR;
    }
    const uint8_t v = card[kDoCardInfoVersion];
    CK_VERSION version;
    // The pair 01 00 means version 1.0, which the nibble rule would turn into 0.1. Other values
    // are split by nibble, so 21 gives 2.1.
    if (v == 1 && card[kDoCardInfoVersionExtra] == 0) {
        version.major = 1;
        version.minor = 0;
    } else {
        version.major = static_cast<CK_BYTE>(v >> 4);
        version.minor = static_cast<CK_BYTE>(v & 0x0F);
    }
    info.hardwareVersion = version;
    info.firmwareVersion = version;
    *out = info;
    return CKR_OK;
}
