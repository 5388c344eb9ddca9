// PIN commands of the token: PIN proofs, the try query, PIN writes and the
// PIN state bits of the token flags.
#include "common/result_codes.h"
#include "common/token/auth_manager_wren.h"
#include "common/token/hash_pin.h"
#include "common/token/secure_messaging.h"
#include "common/token/token_wren.h"
#include "common/util/secure_bytes.h"

#include <mbedtls/platform_util.h>

namespace {

// Proves, writes and resets PINs, and mirrors the outcome in the PIN bits of the token flags. A
// proof answers a card challenge; when it fails, an empty proof asks for the tries left, and that
// status word drives the flags. VerifyPin takes a response made by the caller, while ChangePin
// makes its own from the old value. All PIN writes meet in WritePin, which also sets the try
// counters. Challenge and proof must stay in one transaction, because the response fits only that
// challenge.
constexpr int32_t CLA_ISO = 0x00;
constexpr int32_t CLA_PROPRIETARY = 0x80;
constexpr int32_t INS_PIN_PROOF = 0x82;
constexpr int32_t INS_GET_CHALLENGE = 0x84;
constexpr int32_t INS_WRITE_KEY = 0xE5;
constexpr int32_t P1_PIN_PROOF = 0x01;
constexpr int32_t P2_PIN_LOCAL = 0x80;
constexpr int32_t P1_WRITE_PIN = 0x04;

constexpr uint32_t PIN_REF_USER = USER_PIN_ID & PIN_REF_MASK;
constexpr uint32_t PIN_REF_SO = SO_PIN_ID & PIN_REF_MASK;

constexpr uint32_t CHALLENGE_LEN = 8;
// Splits a status word 63Cx: 0x63C3 masked this way is 0x63C0, and the low digit says that three
// tries are left.
constexpr uint16_t SW_TRIES_LEFT_MASK = 0xFFF0;
constexpr uint16_t SW_TRIES_LEFT = 0x63C0;
constexpr uint16_t SW_TRIES_COUNT_MASK = 0x000F;
constexpr uint16_t SW_LAST_TRY = 0x63C1;

// The PIN state bits of one role.
struct PinBits {
    // One table per role lets UpdatePinFlags run the same logic for user and SO.
    CK_FLAGS countLow;
    CK_FLAGS finalTry;
    CK_FLAGS locked;
    CK_FLAGS toBeChanged;
    CK_FLAGS afterWrite;  // set when a PIN write succeeded
};
constexpr PinBits USER_BITS = {CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY,
                               CKF_USER_PIN_LOCKED, CKF_USER_PIN_TO_BE_CHANGED,
                               CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED |
                                   CKF_TOKEN_INITIALIZED};
constexpr PinBits SO_BITS = {CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED,
                             CKF_SO_PIN_TO_BE_CHANGED,
                             CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED};

// A null response of length 0 makes the try query instead of a proof. The role goes into P2 with
// the local bit, so reference 1 gives 0x81.
ApduCommand PinProof(uint32_t pinRef, const uint8_t* response, uint32_t len) {
    return ApduCommand(CLA_ISO, INS_PIN_PROOF, P1_PIN_PROOF,
                       static_cast<int32_t>(P2_PIN_LOCAL | (pinRef & PIN_REF_MASK)),
                       static_cast<int32_t>(len), response, 0);
}

// An 8-byte GET CHALLENGE into challenge; false when the card refused.
bool FetchChallenge(CTokenWren& token, uint8_t challenge[CHALLENGE_LEN]) {
    ApduCommand cmd(CLA_ISO, INS_GET_CHALLENGE, 0, 0, 0, nullptr, CHALLENGE_LEN);
    uint32_t len = CHALLENGE_LEN;
    // A short challenge counts as a refusal, since the proof needs the full eight bytes.
    return token.Transmit(cmd, challenge, &len, false) == SW_OK && len == CHALLENGE_LEN;
}

}  // namespace

bool IsPinValueLen(uint32_t len) {
    return len == PIN_KEY_LEN_2KEY || len == PIN_KEY_LEN_3KEY;
}

CK_RV CTokenWren::VerifyPin(uint32_t pinRef, const uint8_t* response, uint32_t len) {
    if (response == nullptr || len >= static_cast<uint32_t>(APDU_SHORT_LIMIT)) {
        return CKR_ARGUMENTS_BAD;
    }
    pinRef &= PIN_REF_MASK;
    // Both roles are logged out before the proof is sent, so a failed attempt ends an earlier
    // login as well.
    SetLoggedIn(false, false);
    ApduCommand cmd = PinProof(pinRef, response, len);
    uint16_t status = Transmit(cmd, nullptr, nullptr, false);
    if (status == SW_OK) {
        SetLoggedIn(pinRef == PIN_REF_USER, pinRef == PIN_REF_SO);
    } else {
        // The flags follow the counter that the card reports now and not the status of the failed
        // proof.
        status = QueryTriesLeft(pinRef, nullptr);
    }
    if (pinRef == PIN_REF_USER) return UpdateUserPinFlags(status, false);
    if (pinRef == PIN_REF_SO) return UpdateSoPinFlags(status, false);
    return CKR_OK;
}

uint16_t CTokenWren::QueryTriesLeft(uint32_t pinRef, uint8_t* left) {
    // Failure to start a transaction is returned as a status word, which UpdatePinFlags answers
    // with CKR_PIN_INCORRECT without touching the flags.
    if (BeginTransaction() != CKR_OK) return SW_SESSION_ERROR;
    TransactionGuard guard(this);
    uint8_t scratch[CHALLENGE_LEN] = {};
    // The challenge itself is not used; it is fetched ahead of the empty proof just as ahead of a
    // real one.
    if (!FetchChallenge(*this, scratch)) return SW_SESSION_ERROR;
    ApduCommand cmd = PinProof(pinRef, nullptr, 0);
    const uint16_t sw = Transmit(cmd, nullptr, nullptr, false);
    // For other status words *left stays as it was, so the caller must give it a value beforehand.
    if (left != nullptr && (sw & SW_TRIES_LEFT_MASK) == SW_TRIES_LEFT) {
        *left = static_cast<uint8_t>(sw & SW_TRIES_COUNT_MASK);
    }
    return sw;
}

uint16_t CTokenWren::ProveOldPin(uint32_t pinRef, const uint8_t* oldValue, uint32_t oldLen) {
    if (oldValue == nullptr || !IsPinValueLen(oldLen)) return SW_ENCODE_OR_DEVICE_ERROR;
    if (BeginTransaction() != CKR_OK) return SW_SESSION_ERROR;
    TransactionGuard guard(this);
    uint8_t challenge[CHALLENGE_LEN] = {};
    if (!FetchChallenge(*this, challenge)) return SW_SESSION_ERROR;
    static const uint8_t kZeroIv[CHALLENGE_LEN] = {};
    uint8_t response[CHALLENGE_LEN] = {};
    // The old PIN value is the triple-DES key and never part of the command. The challenge is a
    // single block and the IV is zero, so CBC gives the same result as encrypting that block
    // alone.
    if (Host3DesCbcEncrypt(oldValue, oldLen, kZeroIv, challenge, CHALLENGE_LEN, response) !=
        CKR_OK) {
        return SW_ENCODE_OR_DEVICE_ERROR;
    }
    ApduCommand cmd = PinProof(pinRef, response, CHALLENGE_LEN);
    mbedtls_platform_zeroize(response, sizeof(response));
    const uint16_t sw = Transmit(cmd, nullptr, nullptr, false);
    return sw;
}

CK_RV CTokenWren::ChangePin(uint32_t pinRef, const uint8_t* oldKey, uint32_t oldLen,
                            const uint8_t* newKey, uint32_t newLen) {
    // Stricter than WritePin, which takes both key lengths: here old and new value must have
    // exactly PIN_VALUE_LEN bytes.
    if (oldKey == nullptr || newKey == nullptr || oldLen != PIN_VALUE_LEN ||
        newLen != PIN_VALUE_LEN) {
        return CKR_ARGUMENTS_BAD;
    }
    pinRef &= PIN_REF_MASK;
    uint16_t status = ProveOldPin(pinRef, oldKey, oldLen);
    if (status != SW_OK) status = QueryTriesLeft(pinRef, nullptr);
    CK_RV rv = CKR_OK;
    if (pinRef == PIN_REF_USER) rv = UpdateUserPinFlags(status, true);
    if (pinRef == PIN_REF_SO) rv = UpdateSoPinFlags(status, true);
    // A locked or incorrect PIN, or flags that could not be read or stored, stops the change
    // before the new value is sent.
    if (rv != CKR_OK) return rv;
    // Zero for both counters makes WritePin use the limit stored on the card.
    return WritePin(pinRef, newKey, newLen, 0, 0);
}

CK_RV CTokenWren::ResetPin(uint32_t pinRef, const uint8_t* pinKey, uint32_t len) {
    if (pinKey == nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV rv = WritePin(pinRef & PIN_REF_MASK, pinKey, len, 0, 0);
    if (rv != CKR_OK) return rv;
    // A reset PIN is to be changed by its holder; whatever the reference,
    // the user bits are the ones reset.
    uint32_t flags = 0;
    rv = GetTokenFlags(&flags);
    if (rv != CKR_OK) return rv;
    // Only user bits change: the change request is set and the three warning bits are cleared. All
    // other flags are carried over.
    const uint32_t updated =
        (flags | static_cast<uint32_t>(USER_BITS.toBeChanged)) &
        ~static_cast<uint32_t>(USER_BITS.countLow | USER_BITS.finalTry | USER_BITS.locked);
    return updated == flags ? CKR_OK : SetTokenFlags(updated);
}

CK_RV CTokenWren::RewritePin(uint32_t pinRef, uint32_t maxTries, uint32_t triesLeft) {
    // Writes the cached PIN key again under the same reference to set new try counters. The local
    // copy is wiped on success and failure alike.
    uint8_t key[TOKEN_PIN_KEY_LEN] = {};
    CK_RV rv = CopyCachedPinKey(key);
    if (rv == CKR_OK) {
        rv = WritePin(pinRef & PIN_REF_MASK, key, cachedPinKeyLen_, maxTries, triesLeft);
    }
    mbedtls_platform_zeroize(key, sizeof(key));
    return rv;
}

CK_RV CTokenWren::WritePin(uint32_t pinRef, const uint8_t* pinValue, uint32_t len,
                           uint32_t maxTries, uint32_t triesLeft) {
    // Only 16- and 24-byte values are triple-DES keys the card can use.
    if (pinValue == nullptr || !IsPinValueLen(len)) return CKR_ARGUMENTS_BAD;
    pinRef &= PIN_REF_MASK;
    uint8_t limit = 0;
    // The limit file is read only when a counter is left open, so a call that gives both needs no
    // file access.
    if (maxTries == 0 || triesLeft == 0) {
        const CK_RV rv = ReadMaxTries(pinRef, &limit);
        if (rv != CKR_OK) return rv;
    }
    const uint8_t max = static_cast<uint8_t>(maxTries != 0 ? maxTries : limit);
    // Zero stands for "use the limit", so a PIN with no tries left cannot be written through this
    // method.
    const uint8_t left = static_cast<uint8_t>(triesLeft != 0 ? (triesLeft & 0x0F) : limit);
    SecureBytes data(1 + len);
    // The maximum is the high digit and the tries left are the low one: 5 and 3 give 0x53, and a
    // limit of 10 used for both gives 0xAA. Values must fit in four bits.
    data[0] = static_cast<uint8_t>(max << 4 | left);
    std::copy(pinValue, pinValue + len, data.begin() + 1);
    ApduCommand cmd(CLA_PROPRIETARY, INS_WRITE_KEY, P1_WRITE_PIN, static_cast<int32_t>(pinRef),
                    static_cast<int32_t>(data.size()), data.data(), 0);
    const uint16_t sw = Transmit(cmd, nullptr, nullptr, false);
    return CommandResult(sw);
}

CK_RV CTokenWren::ReadMaxTries(uint32_t pinRef, uint8_t* out) {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    pinRef &= PIN_REF_MASK;
    // Keeps the index below inside the two-byte file, which has one limit per role at position
    // pinRef - 1.
    if (pinRef != PIN_REF_USER && pinRef != PIN_REF_SO) return CKR_GENERAL_ERROR;
    uint8_t limits[PIN_LIMITS_LEN] = {};
    // ReadBinary selects the limits file, so the selection made before WritePin or this call is
    // lost.
    const CK_RV rv = ReadBinary(PIN_LIMITS_FID, limits, 0, PIN_LIMITS_LEN);
    if (rv != CKR_OK) return rv;
    *out = limits[pinRef - 1];
    return CKR_OK;
}

CK_RV CTokenWren::UpdateUserPinFlags(uint16_t status, bool afterWrite) {
    return UpdatePinFlags(status, afterWrite, false);
}

CK_RV CTokenWren::UpdateSoPinFlags(uint16_t status, bool afterWrite) {
    return UpdatePinFlags(status, afterWrite, true);
}

CK_RV CTokenWren::UpdatePinFlags(uint16_t status, bool afterWrite, bool so) {
    const PinBits& bits = so ? SO_BITS : USER_BITS;
    uint32_t flags = 0;
    CK_RV rv = GetTokenFlags(&flags);
    if (rv != CKR_OK) return rv;
    CK_FLAGS set = 0;
    CK_FLAGS clear = 0;
    // No tries left is treated like a blocked PIN. This test and the next must come before the
    // masked one, which 0x63C0 and 0x63C1 would match too.
    if (status == SW_AUTH_BLOCKED || status == SW_TRIES_LEFT) {
        clear = bits.countLow | bits.finalTry;
        set = bits.locked;
        rv = CKR_PIN_LOCKED;
    } else if (status == SW_LAST_TRY) {
        clear = bits.locked;
        set = bits.countLow | bits.finalTry;
        rv = CKR_PIN_INCORRECT;
    } else if ((status & SW_TRIES_LEFT_MASK) == SW_TRIES_LEFT) {
        // Two or more tries left: the count is low, but the final-try bit of an earlier state no
        // longer holds.
        clear = bits.locked | bits.finalTry;
        set = bits.countLow;
        rv = CKR_PIN_INCORRECT;
    } else if (status == SW_OK) {
        clear = bits.countLow | bits.finalTry | bits.locked;
        // A successful login leaves the change request standing; only the path of a PIN change
        // clears it.
        if (afterWrite) {
            set = bits.afterWrite;
            clear |= bits.toBeChanged;
        }
        rv = CKR_OK;
    } else {
        // Any other status says nothing about the counter, so the flags stay as they are.
        return CKR_PIN_INCORRECT;
    }
    const uint32_t updated =
        (flags & ~static_cast<uint32_t>(clear)) | static_cast<uint32_t>(set);
    // Skips the write when nothing changed. A failed write hides the PIN result, so the caller
    // sees the storage error instead of CKR_PIN_LOCKED or CKR_PIN_INCORRECT.
    if (updated != flags) {
        const CK_RV wrv = SetTokenFlags(updated);
        if (wrv != CKR_OK) return wrv;
    }
    return rv;
}

void CTokenWren::EndLogin(uint32_t pinRef) {
    pinRef &= PIN_REF_MASK;
    if (pinRef == PIN_REF_USER) userLoggedIn_ = false;
    if (pinRef == PIN_REF_SO) soLoggedIn_ = false;
    // The cached PIN key is kept while the other role is still logged in, and no command is sent
    // to the card here.
    if (!IsLoggedIn()) SetCachedPinKey(nullptr, 0);
}
