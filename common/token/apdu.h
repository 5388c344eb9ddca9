// Command APDUs of the card, their plain ISO 7816-4 encoding and the map from
// the card's status words to module results.
#pragma once

#include "common/p11_types.h"
#include "common/util/secure_bytes.h"

#include <cstdint>
#include <vector>

// Status words the token layer acts on or maps.
constexpr uint16_t SW_OK = 0x9000;
constexpr uint16_t SW_WARN_EOF = 0x6282;
constexpr uint16_t SW_WARN_FILE_INVALIDATED = 0x6283;
constexpr uint16_t SW_WARN_END_OF_RECORD = 0x6287;
constexpr uint16_t SW_WRITE_ERROR = 0x6582;
constexpr uint16_t SW_WRONG_LENGTH = 0x6700;
constexpr uint16_t SW_SECURITY_NOT_SATISFIED = 0x6982;
constexpr uint16_t SW_AUTH_BLOCKED = 0x6983;
constexpr uint16_t SW_REF_DATA_NOT_USABLE = 0x6984;
constexpr uint16_t SW_CONDITIONS_NOT_SATISFIED = 0x6985;
constexpr uint16_t SW_NO_CURRENT_EF = 0x6986;
constexpr uint16_t SW_SM_DATA_OBJECTS_INCORRECT = 0x6988;
constexpr uint16_t SW_FILE_NOT_FOUND = 0x6A82;
constexpr uint16_t SW_RECORD_NOT_FOUND = 0x6A83;
constexpr uint16_t SW_NOT_ENOUGH_MEMORY = 0x6A84;
constexpr uint16_t SW_WRONG_P1P2 = 0x6B00;
// Results of the token's transmit that are not card status words: the
// command could not be encoded or the device failed; the transaction, the
// card preparation or the secure-messaging session failed, or the answer
// could not be unwrapped.
constexpr uint16_t SW_ENCODE_OR_DEVICE_ERROR = 0xFFFE;
constexpr uint16_t SW_SESSION_ERROR = 0xFFFF;

// Result for a PIN whose reference data the card cannot use (6984); the
// value has no standard CKR_* name.
constexpr CK_RV CKR_REF_DATA_NOT_USABLE = 0xA5;

// Class-byte bits that mark a command for secure messaging.
constexpr uint8_t CLA_SM_MASK = 0x0C;
constexpr uint8_t CLA_SM_PROTECTED = 0x0C;
constexpr uint8_t CLA_SM_INVALID = 0x08;

// Largest encoded command and largest answer the token exchanges.
constexpr uint32_t APDU_BUFFER_SIZE = 4096;
// Lc and Le up to this value take one byte in the plain encoding.
constexpr int32_t APDU_SHORT_LIMIT = 256;

// One command before encoding. Only the low byte of cla, ins, p1 and p2 is
// sent; lc is the number of data bytes (0: no data field), le the expected
// answer length (0: no Le field). The data may carry PIN values and keys, so
// they live in a buffer that wipes itself.
class ApduCommand {
public:
    ApduCommand(int32_t cla, int32_t ins, int32_t p1, int32_t p2, int32_t lc,
                const uint8_t* data, int32_t le);

    // Replaces the data with len bytes; the caller sets lc.
    void SetData(const uint8_t* data, uint32_t len);

    int32_t cla;
    int32_t ins;
    int32_t p1;
    int32_t p2;
    int32_t lc;
    int32_t le;
    SecureBytes data;
};

// Appends the Lc field, the data and the Le field after the 4 header bytes
// already in out; *outLen is the capacity on entry and the encoded length on
// return. 0, or CKR_ARGUMENTS_BAD when lc disagrees with the data or the
// encoding does not fit.
CK_RV SerializePlainApdu(const ApduCommand& cmd, uint8_t* out, uint32_t* outLen);

// The module result for a status word (0xFFFF included).
CK_RV StatusWordToResult(uint16_t sw);
