// Random bytes from the card (GET CHALLENGE).
#include "common/token/token_wren.h"

#include <mbedtls/platform_util.h>

#include <cstring>

namespace {

constexpr int32_t CLA_ISO = 0x00;
constexpr int32_t INS_GET_CHALLENGE = 0x84;
constexpr uint32_t CHALLENGE_PIECE = 16;
constexpr uint32_t CHALLENGE_SHORT = 8;
constexpr uint32_t CHALLENGE_SCRATCH = 256;

}  // namespace

CK_RV CTokenWren::GenerateRandom(uint8_t* buf, uint32_t len) {
    if (buf == nullptr) return CKR_ARGUMENTS_BAD;
    uint32_t position = 0;
    // The test subtracts instead of adding so that it cannot wrap, since position never exceeds
    // len. A len of 40 takes two pieces here and leaves 8 bytes for the tail below.
    while (len - position >= CHALLENGE_PIECE) {
        ApduCommand cmd(CLA_ISO, INS_GET_CHALLENGE, 0, 0, 0, nullptr, CHALLENGE_PIECE);
        uint32_t got = CHALLENGE_PIECE;
        const CK_RV rv = CommandResult(Transmit(cmd, buf + position, &got, false));
        if (rv != CKR_OK) return rv;
        // A full piece is required, because position moves on by 16 and a short answer would leave
        // a gap in buf.
        if (got != CHALLENGE_PIECE) return CKR_DEVICE_ERROR;
        position += CHALLENGE_PIECE;
    }
    const uint32_t rest = len - position;
    if (rest == 0) return CKR_OK;
    const uint32_t le = rest == CHALLENGE_SHORT ? CHALLENGE_SHORT : CHALLENGE_PIECE;
    // The tail is received here because the card may be asked for more than rest: for 5 missing
    // bytes it is asked for 16, and only 5 are copied.
    uint8_t scratch[CHALLENGE_SCRATCH] = {};
    uint32_t got = sizeof(scratch);
    ApduCommand cmd(CLA_ISO, INS_GET_CHALLENGE, 0, 0, 0, nullptr, static_cast<int32_t>(le));
    CK_RV rv = CommandResult(Transmit(cmd, scratch, &got, false));
    if (rv == CKR_OK && got < rest) rv = CKR_DEVICE_ERROR;
    if (rv == CKR_OK) std::memcpy(buf + position, scratch, rest);
    // Failures of the tail request also reach this line, so no random bytes stay behind on the
    // stack.
    mbedtls_platform_zeroize(scratch, sizeof(scratch));
    return rv;
}
