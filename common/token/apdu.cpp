/*
 * Holds one card command, encodes it, and turns the card's status words into module results. The
 * four header bytes must already be in the buffer when the serializer appends the length fields
 * and data, and it takes the data length from lc, not from the size of the stored data. Status
 * words are mapped separately, by a plain switch without state.
 */
#include "common/token/apdu.h"

#include "common/result_codes.h"

ApduCommand::ApduCommand(int32_t cla_, int32_t ins_, int32_t p1_, int32_t p2_, int32_t lc_,
                         const uint8_t* data_, int32_t le_)
    : cla(cla_), ins(ins_), p1(p1_), p2(p2_), lc(lc_), le(le_) {
    // With lc above 0 and a null pointer the data stays empty while lc is kept, so
    // SerializePlainApdu later refuses the command.
    if (lc_ > 0 && data_ != nullptr) {
        data.assign(data_, data_ + lc_);
    }
}

void ApduCommand::SetData(const uint8_t* bytes, uint32_t len) {
    if (bytes == nullptr || len == 0) {
        data.clear();
    } else {
        data.assign(bytes, bytes + len);
    }
}

namespace {

// Appends a length field of the plain encoding: one byte below 256, else
// three bytes.
uint32_t PutPlainLength(uint8_t* out, uint32_t pos, uint32_t value) {
    // 255 becomes FF, while 256 becomes 00 01 00.
    if (value < static_cast<uint32_t>(APDU_SHORT_LIMIT)) {
        out[pos++] = static_cast<uint8_t>(value);
    } else {
        out[pos++] = static_cast<uint8_t>(value >> 16);
        out[pos++] = static_cast<uint8_t>(value >> 8);
        out[pos++] = static_cast<uint8_t>(value);
    }
    return pos;
}

}  // namespace

CK_RV SerializePlainApdu(const ApduCommand& cmd, uint8_t* out, uint32_t* outLen) {
    if (out == nullptr || outLen == nullptr || cmd.lc < 0 || cmd.le < 0 ||
        static_cast<size_t>(cmd.lc) > cmd.data.size()) {
        return CKR_ARGUMENTS_BAD;
    }
    const uint32_t lc = static_cast<uint32_t>(cmd.lc);
    const uint32_t le = static_cast<uint32_t>(cmd.le);
    // Header, the longest Lc and Le fields and the data.
    const uint64_t needed = 4u + 3u + static_cast<uint64_t>(lc) + 3u;
    // The bound is a worst case: with lc 8 and le 8 it asks for 18 bytes although 14 are used. The
    // 64-bit sum cannot wrap for a large lc.
    if (*outLen < 5 || needed > *outLen) {
        return CKR_ARGUMENTS_BAD;
    }
    uint32_t pos = 4;
    if (lc != 0) {
        pos = PutPlainLength(out, pos, lc);
        for (uint32_t i = 0; i < lc; ++i) out[pos++] = cmd.data[i];
    }
    if (le != 0) {
        pos = PutPlainLength(out, pos, le);
    }
    if (pos == 4) {
        // Neither data nor Le: a zero P3 byte.
        out[pos++] = 0;
    }
    *outLen = pos;
    return CKR_OK;
}

CK_RV StatusWordToResult(uint16_t sw) {
    switch (sw) {
    case SW_OK:
        return CKR_OK;
    case SW_WARN_EOF:
    case SW_WARN_END_OF_RECORD:
    case SW_WRITE_ERROR:
    case SW_WRONG_LENGTH:
    case SW_WRONG_P1P2:
        return CKR_DATA_LEN_RANGE;
    case SW_WARN_FILE_INVALIDATED:
    case SW_NO_CURRENT_EF:
    case SW_FILE_NOT_FOUND:
        return FS_ERR_NO_FILE;
    case SW_SECURITY_NOT_SATISFIED:
        return CKR_USER_NOT_LOGGED_IN;
    case SW_AUTH_BLOCKED:
        return CKR_PIN_LOCKED;
    case SW_REF_DATA_NOT_USABLE:
        return CKR_REF_DATA_NOT_USABLE;
    case SW_CONDITIONS_NOT_SATISFIED:
        return FS_ERR_FILE_EXISTS;
    case SW_RECORD_NOT_FOUND:
        return FS_ERR_NO_DIRECTORY;
    case SW_NOT_ENOUGH_MEMORY:
        return CKR_DEVICE_MEMORY;
    // Words with a try count, such as 63C3, land here too, so a caller that wants the count must
    // decode it before mapping.
    default:
        return CKR_DEVICE_ERROR;
    }
}
