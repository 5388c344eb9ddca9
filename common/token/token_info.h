// The token-information file: label, token flags and login time-out kept in
// one small logical file, so that every process sees the same values; and
// the filling of CK_TOKEN_INFO from it and the card's data objects.
#pragma once

#include "common/p11_types.h"

#include <cstdint>
#include <functional>

class IToken;

extern const char* const TOKEN_INFO_DIR;   // "tkinfdir"
extern const char* const TOKEN_INFO_FILE;  // "tokeninfo"

constexpr uint32_t kTokenLabelLen = 32;
constexpr uint32_t kTokenInfoFormatBytes = 8;

// The file's 48 bytes; integers in host byte order.
#pragma pack(push, 1)
struct TokenInfoRecord {
    char label[kTokenLabelLen];  // blank padded, no terminator
    uint32_t flags;              // CKF_* token flags with the PIN state bits
    uint32_t loginTimeoutMs;     // 0: none
    uint8_t formatBytes[kTokenInfoFormatBytes];
};
#pragma pack(pop)
constexpr uint32_t kTokenInfoSize = 48;
static_assert(sizeof(TokenInfoRecord) == kTokenInfoSize, "token-information record");

constexpr uint32_t kTokenInfoFlagsOffset = 32;
constexpr uint32_t kTokenInfoTimeoutOffset = 36;

// Flags every token reports: RNG, login required, user PIN and token
// initialised.
constexpr uint32_t TOKEN_FLAGS_ALWAYS = 0x40D;
// The flags a format writes: those above and both PINs to be changed.
constexpr uint32_t TOKEN_FLAGS_AFTER_FORMAT = 0x0088040D;

// The manufacturer text of CK_TOKEN_INFO.
extern const char* const TOKEN_MANUFACTURER;

// Each goes through the token's file system (none: CKR_GENERAL_ERROR) and
// returns a failing read or write unchanged.
CK_RV ReadTokenInfoRecord(IToken* token, TokenInfoRecord* rec);
CK_RV WriteTokenInfoRecord(IToken* token, const uint8_t record[kTokenInfoSize]);
CK_RV ReadTokenFlags(IToken* token, uint32_t* flags);
CK_RV WriteTokenFlags(IToken* token, uint32_t flags);
CK_RV ReadLoginTimeout(IToken* token, uint32_t* ms);
CK_RV WriteLoginTimeout(IToken* token, uint32_t ms);
// The first 32 bytes of label, padded with blanks.
CK_RV WriteTokenLabel(IToken* token, const char* label);

// Reads a card data object into out (capacity *len on entry).
using CardDataReader = std::function<CK_RV(uint8_t tag, uint8_t* out, uint32_t* len)>;
// CK_TOKEN_INFO from the record, the token's serial number and the data
// objects 82 (memory) and 83 (versions); an unreadable or short data object
// or serial number gives CKR_DEVICE_ERROR.
CK_RV BuildTokenInfo(IToken* token, const CardDataReader& readData, CK_TOKEN_INFO* out);
