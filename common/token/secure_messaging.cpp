/*
 * Runs a secure channel for card commands, with keys, chaining and counter held in an SmSession.
 * SmDeriveSessionKeys comes first: it makes the session keys from the static keys and both
 * challenges and checks the card's cryptogram. SmExternalAuthData then builds the host's
 * cryptogram and seeds the counter ssc with its MAC. After that SmProtectCommand wraps a command
 * and SmUnprotectResponse opens its answer; both step ssc before computing a MAC, so they must be
 * called in the order of the exchange. The mode picks AES with 16-byte blocks or triple DES with
 * 8-byte blocks, and the Host functions at the end carry out the ciphers with mbedTLS.
 */
#include "common/token/secure_messaging.h"

#include "common/result_codes.h"
#include "common/util/secure_bytes.h"

#include <mbedtls/aes.h>
#include <mbedtls/des.h>
#include <mbedtls/platform_util.h>

#include <cstring>

namespace {

constexpr uint32_t kAesBlock = 16;
constexpr uint32_t kDesBlock = 8;
constexpr uint32_t kDesKeyLen = 8;
constexpr uint32_t kDes2KeyLen = 16;
constexpr uint32_t kDes3KeyLen = 24;
// The larger of the two block sizes: room for a header block or an IV.
constexpr uint32_t kMaxBlock = kAesBlock;
// Scratch room for MAC inputs and cryptograms of the handshake.
constexpr uint32_t kHandshakeBlock = 32;

// Wipes a stack buffer when it goes out of scope.
template <size_t N>
struct WipedBuffer {
    uint8_t bytes[N] = {};
    ~WipedBuffer() { mbedtls_platform_zeroize(bytes, N); }
};

bool AesKeyLenOk(uint32_t keyLen) {
    return keyLen == 16 || keyLen == 24 || keyLen == 32;
}

// Handles whole blocks and adds no padding, so callers pad first. With len 0 the arguments and key
// are still checked, in and out may be null, and nothing is written.
CK_RV AesCbc(int direction, const uint8_t* key, uint32_t keyLen, const uint8_t* iv,
             const uint8_t* in, uint32_t len, uint8_t* out) {
    if (key == nullptr || iv == nullptr || (len != 0 && (in == nullptr || out == nullptr)) ||
        !AesKeyLenOk(keyLen) || len % kAesBlock != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    // CBC decryption needs the decryption key schedule, so the direction is chosen here as well as
    // in the crypt call.
    int rc = direction == MBEDTLS_AES_ENCRYPT ? mbedtls_aes_setkey_enc(&ctx, key, keyLen * 8)
                                              : mbedtls_aes_setkey_dec(&ctx, key, keyLen * 8);
    // mbedTLS updates the IV in place, so it works on a copy and the caller's iv stays unchanged.
    // SmComputeMac also relies on this copy when it passes one buffer as both iv and out.
    uint8_t chain[kAesBlock];
    std::memcpy(chain, iv, kAesBlock);
    if (rc == 0 && len != 0) {
        rc = mbedtls_aes_crypt_cbc(&ctx, direction, len, chain, in, out);
    }
    mbedtls_platform_zeroize(chain, sizeof(chain));
    // Reached on failure as well, because rc is carried down rather than returned early; the free
    // also wipes the key schedule.
    mbedtls_aes_free(&ctx);
    return rc == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

// Takes no key length: key must point to 8 readable bytes. Otherwise it follows the same steps and
// error codes as AesCbc.
CK_RV DesCbc(int direction, const uint8_t* key, const uint8_t* iv, const uint8_t* in,
             uint32_t len, uint8_t* out) {
    if (key == nullptr || iv == nullptr || (len != 0 && (in == nullptr || out == nullptr)) ||
        len % kDesBlock != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    mbedtls_des_context ctx;
    mbedtls_des_init(&ctx);
    int rc = direction == MBEDTLS_DES_ENCRYPT ? mbedtls_des_setkey_enc(&ctx, key)
                                              : mbedtls_des_setkey_dec(&ctx, key);
    uint8_t chain[kDesBlock];
    std::memcpy(chain, iv, kDesBlock);
    if (rc == 0 && len != 0) {
        rc = mbedtls_des_crypt_cbc(&ctx, direction, len, chain, in, out);
    }
    mbedtls_platform_zeroize(chain, sizeof(chain));
    mbedtls_des_free(&ctx);
    return rc == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

// Takes any length other than 16 for a 24-byte key, so callers must have checked keyLen before. A
// 16-byte key is used as K1, K2, K1.
int Des3SetKey(mbedtls_des3_context* ctx, int direction, const uint8_t* key, uint32_t keyLen) {
    if (keyLen == kDes2KeyLen) {
        return direction == MBEDTLS_DES_ENCRYPT ? mbedtls_des3_set2key_enc(ctx, key)
                                                : mbedtls_des3_set2key_dec(ctx, key);
    }
    return direction == MBEDTLS_DES_ENCRYPT ? mbedtls_des3_set3key_enc(ctx, key)
                                            : mbedtls_des3_set3key_dec(ctx, key);
}

// Same contract as AesCbc with 8-byte blocks. The length check must stay ahead of Des3SetKey,
// which would read 24 bytes for any length it does not recognise.
CK_RV Des3Cbc(int direction, const uint8_t* key, uint32_t keyLen, const uint8_t* iv,
              const uint8_t* in, uint32_t len, uint8_t* out) {
    if (key == nullptr || iv == nullptr || (len != 0 && (in == nullptr || out == nullptr)) ||
        (keyLen != kDes2KeyLen && keyLen != kDes3KeyLen) || len % kDesBlock != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    mbedtls_des3_context ctx;
    mbedtls_des3_init(&ctx);
    int rc = Des3SetKey(&ctx, direction, key, keyLen);
    uint8_t chain[kDesBlock];
    std::memcpy(chain, iv, kDesBlock);
    if (rc == 0 && len != 0) {
        rc = mbedtls_des3_crypt_cbc(&ctx, direction, len, chain, in, out);
    }
    mbedtls_platform_zeroize(chain, sizeof(chain));
    mbedtls_des3_free(&ctx);
    return rc == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

// Appends 80-padding after len bytes of buf up to the next multiple of bs (a
// whole block when len is one already); answers the padded length.
uint32_t Pad80(uint8_t* buf, uint32_t len, uint32_t bs) {
    // The buffer needs room for a whole extra block: 16 bytes grow to 32 with bs 16 and to 24 with
    // bs 8. The first is exactly kHandshakeBlock.
    buf[len++] = SM_PAD_BYTE;
    while (len % bs != 0) buf[len++] = 0;
    return len;
}

// CBC encryption with the session cipher of the mode and an all-zero IV.
CK_RV SessionCbcEncrypt(uint8_t mode, const uint8_t key[SM_KEY_LEN], const uint8_t* in,
                        uint32_t len, uint8_t* out) {
    // Sized for AES; the 3DES path reads just the first 8 bytes.
    const uint8_t iv0[kMaxBlock] = {};
    return mode == SM_MODE_AES ? HostAesCbcEncrypt(key, SM_KEY_LEN, iv0, in, len, out)
                               : Host3DesCbcEncrypt(key, SM_KEY_LEN, iv0, in, len, out);
}

CK_RV SessionCbcDecrypt(uint8_t mode, const uint8_t key[SM_KEY_LEN], const uint8_t* in,
                        uint32_t len, uint8_t* out) {
    const uint8_t iv0[kMaxBlock] = {};
    return mode == SM_MODE_AES ? HostAesCbcDecrypt(key, SM_KEY_LEN, iv0, in, len, out)
                               : Host3DesCbcDecrypt(key, SM_KEY_LEN, iv0, in, len, out);
}

// Length of a BER length field at answer[pos] and its value; false when it
// is malformed or runs past the end.
bool ReadBerLength(const uint8_t* answer, uint32_t answerLen, uint32_t pos, uint32_t* value,
                   uint32_t* fieldLen) {
    // Also keeps the subtractions below from wrapping, since pos is less than answerLen after it.
    if (pos >= answerLen) return false;
    const uint8_t first = answer[pos];
    if (first < 0x80) {
        *value = first;
        *fieldLen = 1;
        return true;
    }
    if (first == 0x81) {
        if (answerLen - pos < 2) return false;
        *value = answer[pos + 1];
        *fieldLen = 2;
        return true;
    }
    // Two length bytes, high one first: 82 01 0A gives the value 266 and a field of 3 bytes.
    if (first == 0x82) {
        if (answerLen - pos < 3) return false;
        *value = static_cast<uint32_t>(answer[pos + 1]) << 8 | answer[pos + 2];
        *fieldLen = 3;
        return true;
    }
    // Rejects 80, the indefinite form, and lengths of three or more bytes. The outputs are left
    // unset on failure.
    return false;
}

// Appends 80-padding to a vector.
void Pad80Vector(SecureBytes& buf, uint32_t bs) {
    buf.push_back(SM_PAD_BYTE);
    while (buf.size() % bs != 0) buf.push_back(0);
}

// Compares without an early exit, so the time does not tell where a MAC
// differs.
bool EqualConstTime(const uint8_t* a, const uint8_t* b, size_t len) {
    uint8_t diff = 0;
    for (size_t i = 0; i < len; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

// Any mode other than SM_MODE_AES counts as triple DES, here and in the other mode tests.
uint32_t SmBlockSize(uint8_t mode) {
    return mode == SM_MODE_AES ? kAesBlock : kDesBlock;
}

SmSession::SmSession() {
    std::memset(encKey, 0, sizeof(encKey));
    std::memset(macKey, 0, sizeof(macKey));
    std::memset(ssc, 0, sizeof(ssc));
}

SmSession::~SmSession() {
    ClearKeys();
}

// Wipes the counter together with the keys, so the session is of no use until both handshake steps
// have run again. The mode is kept.
void SmSession::ClearKeys() {
    mbedtls_platform_zeroize(encKey, sizeof(encKey));
    mbedtls_platform_zeroize(macKey, sizeof(macKey));
    mbedtls_platform_zeroize(ssc, sizeof(ssc));
}

// Counts big-endian, over the whole ssc for AES and over its first 8 bytes for 3DES. A counter
// ending in 01 FF becomes 02 00; one of all FF wraps to zero.
void SmIncrementSsc(SmSession& sm) {
    const uint32_t counted = sm.mode == SM_MODE_AES ? SM_SSC_LEN : kDesBlock;
    // The decrement follows the comparison, so the body sees counted - 1 down to 0 and the
    // unsigned index never goes below zero inside it.
    for (uint32_t i = counted; i-- > 0;) {
        if (sm.ssc[i] != 0xFF) {
            ++sm.ssc[i];
            return;
        }
        sm.ssc[i] = 0;
    }
}

// Fills encKey and macKey, then proves them by recomputing the cryptogram the card sent. Once the
// argument check has passed, a failure clears the session's keys; null arguments leave the session
// untouched. The counter is not set here but in SmExternalAuthData.
CK_RV SmDeriveSessionKeys(SmSession& sm, const uint8_t staticEnc[SM_KEY_LEN],
                          const uint8_t staticMac[SM_KEY_LEN],
                          const uint8_t hostChallenge[SM_HOST_CHALLENGE_LEN],
                          const uint8_t answer[SM_INIT_UPDATE_ANSWER_LEN]) {
    if (staticEnc == nullptr || staticMac == nullptr || hostChallenge == nullptr ||
        answer == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // Derivation data: R[16..19] || H[0..3] || R[12..15] || H[4..7].
    WipedBuffer<SM_KEY_LEN> derivation;
    std::memcpy(derivation.bytes, answer + 16, 4);
    std::memcpy(derivation.bytes + 4, hostChallenge, 4);
    std::memcpy(derivation.bytes + 8, answer + 12, 4);
    std::memcpy(derivation.bytes + 12, hostChallenge + 4, 4);

    CK_RV rv;
    // Both session keys come from the same 16 bytes and differ only by the static key used. AES
    // encrypts them as one block, 3DES as two independent blocks.
    if (sm.mode == SM_MODE_AES) {
        rv = HostAesEcbEncrypt(staticEnc, SM_KEY_LEN, derivation.bytes, SM_KEY_LEN, sm.encKey);
        if (rv == CKR_OK) {
            rv = HostAesEcbEncrypt(staticMac, SM_KEY_LEN, derivation.bytes, SM_KEY_LEN,
                                   sm.macKey);
        }
    } else {
        rv = Host3DesEcbEncrypt(staticEnc, SM_KEY_LEN, derivation.bytes, SM_KEY_LEN, sm.encKey);
        if (rv == CKR_OK) {
            rv = Host3DesEcbEncrypt(staticMac, SM_KEY_LEN, derivation.bytes, SM_KEY_LEN,
                                    sm.macKey);
        }
    }
    if (rv != CKR_OK) {
        // encKey may already be filled when the second derivation fails, so both are wiped.
        sm.ClearKeys();
        return rv;
    }

    // Card cryptogram: CBC of H || card challenge || 80-padding.
    const uint32_t bs = SmBlockSize(sm.mode);
    WipedBuffer<kHandshakeBlock> input;
    WipedBuffer<kHandshakeBlock> cipher;
    std::memcpy(input.bytes, hostChallenge, SM_HOST_CHALLENGE_LEN);
    std::memcpy(input.bytes + 8, answer + SM_INIT_UPDATE_CHALLENGE_OFFSET, SM_CARD_CHALLENGE_LEN);
    // The two 8-byte challenges make 16 bytes, and padding takes them to 32 for AES or 24 for
    // 3DES.
    const uint32_t len = Pad80(input.bytes, 16, bs);
    rv = SessionCbcEncrypt(sm.mode, sm.encKey, input.bytes, len, cipher.bytes);
    // Bytes 16..23 are the last 3DES block or the first half of the second AES block. Chaining
    // makes them depend on both challenges in either mode.
    if (rv == CKR_OK &&
        !EqualConstTime(cipher.bytes + 16, answer + SM_INIT_UPDATE_CRYPTOGRAM_OFFSET, 8)) {
        // Its own code sets a cryptogram mismatch apart from bad arguments and from cipher
        // failures. It means that the card's value was not made from the same keys and challenges.
        rv = CKR_GENERAL_ERROR;
    }
    if (rv != CKR_OK) sm.ClearKeys();
    return rv;
}

// Needs the keys from SmDeriveSessionKeys and the same two challenges. It writes the 8-byte host
// cryptogram followed by the MAC, and only when both are ready does it touch out and the counter.
CK_RV SmExternalAuthData(SmSession& sm, const uint8_t cardChallenge[SM_CARD_CHALLENGE_LEN],
                         const uint8_t hostChallenge[SM_HOST_CHALLENGE_LEN],
                         uint8_t out[SM_EXT_AUTH_DATA_LEN]) {
    if (cardChallenge == nullptr || hostChallenge == nullptr || out == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    const uint32_t bs = SmBlockSize(sm.mode);
    // Host cryptogram: CBC of card challenge || H || 80-padding, bytes 16..23.
    WipedBuffer<kHandshakeBlock> input;
    WipedBuffer<kHandshakeBlock> cipher;
    // The challenges stand in the opposite order to the card cryptogram's input, which is what
    // sets the two cryptograms apart under the same key.
    std::memcpy(input.bytes, cardChallenge, SM_CARD_CHALLENGE_LEN);
    std::memcpy(input.bytes + 8, hostChallenge, SM_HOST_CHALLENGE_LEN);
    const uint32_t len = Pad80(input.bytes, 16, bs);
    CK_RV rv = SessionCbcEncrypt(sm.mode, sm.encKey, input.bytes, len, cipher.bytes);
    if (rv != CKR_OK) return rv;

    // C-MAC over the command header, Lc, the host cryptogram and padding.
    WipedBuffer<SM_EXT_AUTH_DATA_LEN> macInput;
    WipedBuffer<SM_EXT_AUTH_DATA_LEN> macOut;
    // The last byte is Lc, 16: it already counts the 8-byte cryptogram and the 8-byte MAC,
    // although the MAC is still to be computed over this header.
    const uint8_t header[5] = {0x84, 0x82, 0x03, 0x00, 0x10};
    std::memcpy(macInput.bytes, header, sizeof(header));
    std::memcpy(macInput.bytes + 5, cipher.bytes + 16, 8);
    // Five header bytes and the cryptogram fill 0..12, so the padding starts at 13. Bytes 14 and
    // 15 are zero from the buffer's initialisation, which makes 16 bytes: one AES block or two DES
    // blocks.
    macInput.bytes[13] = SM_PAD_BYTE;
    const uint8_t iv0[kMaxBlock] = {};
    if (sm.mode == SM_MODE_AES) {
        rv = HostAesCbcEncrypt(sm.macKey, SM_KEY_LEN, iv0, macInput.bytes, 16, macOut.bytes);
    } else {
        rv = Host3DesCbcEncrypt(sm.macKey, SM_KEY_LEN, iv0, macInput.bytes, 16, macOut.bytes);
    }
    if (rv != CKR_OK) return rv;
    // AES gives a single block, whose leading bytes are used; 3DES gives two, and the MAC is the
    // second. This MAC uses full triple DES throughout, unlike the one in SmComputeMac.
    const uint8_t* cmac = sm.mode == SM_MODE_AES ? macOut.bytes : macOut.bytes + 8;

    std::memcpy(out, cipher.bytes + 16, 8);
    std::memcpy(out + 8, cmac, SM_MAC_LEN);
    // The MAC fills the front of ssc and the rest stays zero. In AES mode counting therefore
    // starts in the zero bytes at the end, while in 3DES mode it changes the MAC bytes themselves.
    std::memset(sm.ssc, 0, sizeof(sm.ssc));
    std::memcpy(sm.ssc, cmac, SM_MAC_LEN);
    return CKR_OK;
}

// Expects input already padded to whole blocks and a counter already stepped by the caller. The
// counter is the starting chaining value, so equal messages sent at different points get different
// MACs. It reads ssc and does not change it.
CK_RV SmComputeMac(const SmSession& sm, const uint8_t* in, uint32_t len,
                   uint8_t mac[SM_MAC_LEN]) {
    const uint32_t bs = SmBlockSize(sm.mode);
    if (in == nullptr || mac == nullptr || len == 0 || len % bs != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    // One block of chaining value at a time, so no buffer of the input size
    // is needed.
    WipedBuffer<kMaxBlock> chain;
    CK_RV rv;
    if (sm.mode == SM_MODE_AES) {
        std::memcpy(chain.bytes, sm.ssc, kAesBlock);
        // Feeding each output back as the next IV gives the same last block as one long CBC run;
        // 32 bytes take two calls.
        for (uint32_t off = 0; off < len; off += kAesBlock) {
            rv = HostAesCbcEncrypt(sm.macKey, SM_KEY_LEN, chain.bytes, in + off, kAesBlock,
                                   chain.bytes);
            if (rv != CKR_OK) return rv;
        }
        std::memcpy(mac, chain.bytes, SM_MAC_LEN);
        return CKR_OK;
    }
    // ISO/IEC 9797-1 MAC algorithm 3: single DES CBC under K1, then the last
    // block decrypted under K2 and encrypted under K1.
    const uint8_t* k1 = sm.macKey;
    // macKey holds K1 in its first 8 bytes and K2 in the next 8.
    const uint8_t* k2 = sm.macKey + kDesKeyLen;
    // With a zero IV, CBC over a single block is the plain block cipher, which is what the two
    // closing steps need.
    const uint8_t zero[kDesBlock] = {};
    std::memcpy(chain.bytes, sm.ssc, kDesBlock);
    // Here K1 alone works on the input; K2 comes in once, after the loop.
    for (uint32_t off = 0; off < len; off += kDesBlock) {
        rv = HostDesCbcEncrypt(k1, kDesKeyLen, chain.bytes, in + off, kDesBlock, chain.bytes);
        if (rv != CKR_OK) return rv;
    }
    rv = HostDesCbcDecrypt(k2, kDesKeyLen, zero, chain.bytes, kDesBlock, chain.bytes);
    if (rv == CKR_OK) {
        rv = HostDesCbcEncrypt(k1, kDesKeyLen, zero, chain.bytes, kDesBlock, chain.bytes);
    }
    if (rv == CKR_OK) std::memcpy(mac, chain.bytes, SM_MAC_LEN);
    return rv;
}

// out is input as well: the caller must have put the four header bytes there before the call.
// outLen gives the capacity on entry and the length of the wrapped command on success. A failed
// argument check or encryption leaves the counter as it was.
CK_RV SmProtectCommand(SmSession& sm, const ApduCommand& cmd, bool expectData, uint8_t* out,
                       uint32_t* outLen) {
    if (out == nullptr || outLen == nullptr || cmd.lc < 0 || cmd.le < 0 || cmd.le > 0xFFFF ||
        static_cast<size_t>(cmd.lc) > cmd.data.size()) {
        return CKR_ARGUMENTS_BAD;
    }
    const uint32_t bs = SmBlockSize(sm.mode);
    const uint32_t lc = static_cast<uint32_t>(cmd.lc);
    const uint32_t le = static_cast<uint32_t>(cmd.le);
    // Padding adds at least one byte, so 16 data bytes become 32 with AES and 20 become 24 with
    // 3DES. Without data there is no DO 87 and nothing to pad.
    const uint32_t padded = lc == 0 ? 0 : (lc / bs + 1) * bs;
    // DO 87 (at most 5 header bytes), DO 97 (at most 4), DO 8E (10), the
    // header, Lc' (at most 3), Le' (at most 2).
    const uint64_t worst = 4u + 3u + 5u + static_cast<uint64_t>(padded) + 4u + 10u + 2u;
    // padded + 1 is the length stored in DO 87 and must fit two bytes. The size test uses the
    // worst case, so a buffer that would just fit can be refused: 32 padded bytes ask for 60
    // although the command may take 54.
    if (padded + 1 > 0xFFFF || worst > *outLen) {
        return CKR_ARGUMENTS_BAD;
    }

    // The data objects are built in a scratch buffer: the header block and
    // DO 87 / DO 97 form the MAC input as they stand.
    SecureBytes macInput;
    // Covers the header block, both data objects and the final padding, so the buffer need not be
    // moved while it grows.
    macInput.reserve(kMaxBlock + 5 + padded + 4 + kMaxBlock);
    // The header is padded to a block of its own, with 12 bytes for AES or 4 for 3DES, before any
    // data object follows.
    macInput.insert(macInput.end(), out, out + 4);
    Pad80Vector(macInput, bs);
    const size_t doStart = macInput.size();

    if (lc != 0) {
        SecureBytes plain(cmd.data.begin(), cmd.data.begin() + lc);
        plain.resize(padded, 0);
        // padded is greater than lc, so this index exists. With lc 5 and 8-byte blocks, the 80
        // goes to index 5 and zeros stay at 6 and 7.
        plain[lc] = SM_PAD_BYTE;
        SecureBytes cryptogram(padded);
        const CK_RV rv = SessionCbcEncrypt(sm.mode, sm.encKey, plain.data(), padded,
                                           cryptogram.data());
        if (rv != CKR_OK) return rv;
        // Counts the padding indicator as well as the cryptogram.
        const uint32_t doLen = padded + 1;
        macInput.push_back(SM_TAG_CRYPTOGRAM);
        if (doLen <= 0x7F) {
            macInput.push_back(static_cast<uint8_t>(doLen));
        } else {
            // Lengths above 7F take the two-byte form even where one byte would do: 129 is written
            // as 82 00 81. The MAC covers this exact encoding.
            macInput.push_back(0x82);
            macInput.push_back(static_cast<uint8_t>(doLen >> 8));
            macInput.push_back(static_cast<uint8_t>(doLen));
        }
        macInput.push_back(SM_PADDING_INDICATOR);
        macInput.insert(macInput.end(), cryptogram.begin(), cryptogram.end());
    }
    // A zero le is left out unless the caller expects data; then DO 97 goes out as 97 01 00.
    const bool withLe = le != 0 || expectData;
    // The one-byte form ends at 7F, so 0x90 is written as 00 90.
    const bool shortLe = le < 0x80;
    if (withLe) {
        macInput.push_back(SM_TAG_LE);
        if (shortLe) {
            macInput.push_back(0x01);
            macInput.push_back(static_cast<uint8_t>(le));
        } else {
            macInput.push_back(0x02);
            macInput.push_back(static_cast<uint8_t>(le >> 8));
            macInput.push_back(static_cast<uint8_t>(le));
        }
    }
    // Marks the end of what is sent; the padding added next goes into the MAC but not into the
    // command. With no data objects the header block is already complete and gets no second
    // padding.
    const size_t doEnd = macInput.size();
    if (doEnd > doStart) Pad80Vector(macInput, bs);

    // The card must step its counter in the same way before it checks this MAC. From here the step
    // is not undone, even if the MAC computation fails.
    SmIncrementSsc(sm);
    uint8_t mac[SM_MAC_LEN];
    const CK_RV rv = SmComputeMac(sm, macInput.data(), static_cast<uint32_t>(macInput.size()),
                                  mac);
    if (rv != CKR_OK) return rv;

    // Everything between Lc' and Le': the data objects, then tag, length and value of DO 8E.
    const uint32_t body = static_cast<uint32_t>(doEnd - doStart) + 2 + SM_MAC_LEN;
    uint32_t pos = 4;
    if (body < static_cast<uint32_t>(APDU_SHORT_LIMIT)) {
        out[pos++] = static_cast<uint8_t>(body);
    } else {
        // A leading zero byte marks the extended form, with the length in the next two bytes, high
        // byte first.
        out[pos++] = 0;
        out[pos++] = static_cast<uint8_t>(body >> 8);
        out[pos++] = static_cast<uint8_t>(body);
    }
    // Taken from the MAC input rather than built again, so the bytes sent are the ones that were
    // authenticated.
    std::memcpy(out + pos, macInput.data() + doStart, doEnd - doStart);
    pos += static_cast<uint32_t>(doEnd - doStart);
    out[pos++] = SM_TAG_MAC;
    out[pos++] = SM_MAC_LEN;
    std::memcpy(out + pos, mac, SM_MAC_LEN);
    pos += SM_MAC_LEN;
    if (withLe) {
        if (shortLe) {
            out[pos++] = static_cast<uint8_t>(le);
        } else {
            out[pos++] = static_cast<uint8_t>(le >> 8);
            out[pos++] = static_cast<uint8_t>(le);
        }
    }
    *outLen = pos;
    return CKR_OK;
}

// Locates the MAC object, checks it, and only then decrypts DO 87 into out. outLen is the capacity
// on entry and is changed only on success, where 0 means an answer without data. Malformed objects
// and a wrong MAC both give CKR_DEVICE_ERROR.
CK_RV SmUnprotectResponse(SmSession& sm, const uint8_t* answer, uint32_t answerLen,
                          uint8_t* out, uint32_t* outLen) {
    if (outLen == nullptr || (answerLen != 0 && answer == nullptr)) {
        return CKR_ARGUMENTS_BAD;
    }
    const uint32_t bs = SmBlockSize(sm.mode);

    // Find DO 8E among the answer's data objects; every object must lie
    // inside the answer.
    uint32_t pos = 0;
    bool hasMac = false;
    uint32_t macPos = 0;
    while (pos < answerLen) {
        uint32_t len = 0;
        uint32_t lenField = 0;
        if (!ReadBerLength(answer, answerLen, pos + 1, &len, &lenField)) {
            return CKR_DEVICE_ERROR;
        }
        const uint32_t valuePos = pos + 1 + lenField;
        // The length field was found to lie inside the answer, so valuePos is at most answerLen
        // and the subtraction cannot wrap. Adding len to valuePos is done only after this test.
        if (len > answerLen - valuePos) return CKR_DEVICE_ERROR;
        if (answer[pos] == SM_TAG_MAC) {
            if (len != SM_MAC_LEN) return CKR_DEVICE_ERROR;
            hasMac = true;
            macPos = pos;
            break;
        }
        pos = valuePos + len;
    }
    if (hasMac) {
        // The MAC covers the encoded objects that stand before DO 8E, tags and lengths included.
        // Unlike a command, an answer has no header block in front of them.
        SecureBytes macInput(answer, answer + macPos);
        Pad80Vector(macInput, bs);
        // Command and answer use consecutive counter values: if ssc was n before the command, the
        // command's MAC used n + 1 and this one uses n + 2.
        SmIncrementSsc(sm);
        uint8_t mac[SM_MAC_LEN];
        const CK_RV rv = SmComputeMac(sm, macInput.data(), static_cast<uint32_t>(macInput.size()),
                                      mac);
        if (rv != CKR_OK || !EqualConstTime(mac, answer + macPos + 2, SM_MAC_LEN)) {
            return CKR_DEVICE_ERROR;
        }
    }

    // An answer without data carries no DO 87: its status object and MAC
    // alone, once the MAC has verified, mean "no data".
    if (hasMac && macPos > 0 && answer[0] != SM_TAG_CRYPTOGRAM) {
        *outLen = 0;
        return CKR_OK;
    }

    // DO 87: 87 L 01, 87 81 L 01 or 87 82 Lhi Llo 01, L counting the 01.
    if (answerLen < 3 || answer[0] != SM_TAG_CRYPTOGRAM) return CKR_DEVICE_ERROR;
    uint32_t doLen = 0;
    uint32_t lenField = 0;
    if (!ReadBerLength(answer, answerLen, 1, &doLen, &lenField)) return CKR_DEVICE_ERROR;
    const uint32_t indicatorPos = 1 + lenField;
    // At least the indicator and one cipher block must be present. The position test comes before
    // the subtraction and the read, which both depend on it. For AES, 87 11 01 and 16 bytes give
    // doLen 17, indicatorPos 2 and cryptLen 16.
    if (doLen < 1 + bs || indicatorPos >= answerLen || doLen > answerLen - indicatorPos ||
        answer[indicatorPos] != SM_PADDING_INDICATOR) {
        return CKR_DEVICE_ERROR;
    }
    const uint32_t cryptLen = doLen - 1;
    // A partial block cannot come from CBC, and the decryption would refuse it as a bad argument;
    // here it is reported as a device error.
    if (cryptLen % bs != 0) return CKR_DEVICE_ERROR;
    SecureBytes plain(cryptLen);
    if (SessionCbcDecrypt(sm.mode, sm.encKey, answer + indicatorPos + 1, cryptLen,
                          plain.data()) != CKR_OK) {
        return CKR_DEVICE_ERROR;
    }
    // The data end at the last byte 80 (position 0 does not count).
    uint32_t dataLen = cryptLen - 1;
    while (dataLen >= 1 && plain[dataLen] != SM_PAD_BYTE) --dataLen;
    // The index of the 80 is also the number of data bytes before it: 41 42 80 00 00 00 00 00
    // stops at 2. Zero means that no 80 was found after position 0.
    if (dataLen < 1) return CKR_DEVICE_ERROR;
    // The counter has already been stepped for an answer with DO 8E, so a second call on the same
    // answer with a larger buffer would fail its MAC. The caller has to provide enough room the
    // first time.
    if (dataLen > *outLen) return CKR_VENDOR_BUFFER_TOO_SMALL;
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    std::memcpy(out, plain.data(), dataLen);
    *outLen = dataLen;
    return CKR_OK;
}

// Encrypts each block on its own, without IV or padding; SmDeriveSessionKeys uses it to make the
// AES session keys.
CK_RV HostAesEcbEncrypt(const uint8_t* key, uint32_t keyLen, const uint8_t* in, uint32_t len,
                        uint8_t* out) {
    if (key == nullptr || (len != 0 && (in == nullptr || out == nullptr)) ||
        !AesKeyLenOk(keyLen) || len % kAesBlock != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    int rc = mbedtls_aes_setkey_enc(&ctx, key, keyLen * 8);
    // Stops at the first failure, which can leave earlier blocks already written to out.
    for (uint32_t off = 0; rc == 0 && off < len; off += kAesBlock) {
        rc = mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, in + off, out + off);
    }
    mbedtls_aes_free(&ctx);
    return rc == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV HostAesCbcEncrypt(const uint8_t* key, uint32_t keyLen, const uint8_t* iv,
                        const uint8_t* in, uint32_t len, uint8_t* out) {
    return AesCbc(MBEDTLS_AES_ENCRYPT, key, keyLen, iv, in, len, out);
}

CK_RV HostAesCbcDecrypt(const uint8_t* key, uint32_t keyLen, const uint8_t* iv,
                        const uint8_t* in, uint32_t len, uint8_t* out) {
    return AesCbc(MBEDTLS_AES_DECRYPT, key, keyLen, iv, in, len, out);
}

// The length parameter is unnamed and unused: key is read as 8 bytes whatever the caller passes.
CK_RV HostDesCbcEncrypt(const uint8_t* key, uint32_t, const uint8_t* iv, const uint8_t* in,
                        uint32_t len, uint8_t* out) {
    return DesCbc(MBEDTLS_DES_ENCRYPT, key, iv, in, len, out);
}

CK_RV HostDesCbcDecrypt(const uint8_t* key, uint32_t, const uint8_t* iv, const uint8_t* in,
                        uint32_t len, uint8_t* out) {
    return DesCbc(MBEDTLS_DES_DECRYPT, key, iv, in, len, out);
}

// The 3DES counterpart of HostAesEcbEncrypt, for keys of 16 or 24 bytes. The length is checked
// here because Des3SetKey does not do it.
CK_RV Host3DesEcbEncrypt(const uint8_t* key, uint32_t keyLen, const uint8_t* in, uint32_t len,
                         uint8_t* out) {
    if (key == nullptr || (len != 0 && (in == nullptr || out == nullptr)) ||
        (keyLen != kDes2KeyLen && keyLen != kDes3KeyLen) || len % kDesBlock != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    mbedtls_des3_context ctx;
    mbedtls_des3_init(&ctx);
    int rc = Des3SetKey(&ctx, MBEDTLS_DES_ENCRYPT, key, keyLen);
    for (uint32_t off = 0; rc == 0 && off < len; off += kDesBlock) {
        rc = mbedtls_des3_crypt_ecb(&ctx, in + off, out + off);
    }
    mbedtls_des3_free(&ctx);
    return rc == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV Host3DesCbcEncrypt(const uint8_t* key, uint32_t keyLen, const uint8_t* iv,
                         const uint8_t* in, uint32_t len, uint8_t* out) {
    return Des3Cbc(MBEDTLS_DES_ENCRYPT, key, keyLen, iv, in, len, out);
}

CK_RV Host3DesCbcDecrypt(const uint8_t* key, uint32_t keyLen, const uint8_t* iv,
                         const uint8_t* in, uint32_t len, uint8_t* out) {
    return Des3Cbc(MBEDTLS_DES_DECRYPT, key, keyLen, iv, in, len, out);
}
