// The card's cryptographic commands: security environment and operations,
// RSA, ECDSA, the symmetric ciphers and the card's digests.
#include "common/token/token_wren.h"

#include "alg/alg_factory_hard.h"

#include "common/result_codes.h"
#include "common/token/module_settings.h"
#include "common/util/secure_bytes.h"

#include <mbedtls/platform_util.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Drives the card's cryptography through pairs of commands: a SET that selects algorithm and key,
// then a security operation that uses that selection. The card holds the selection between the
// two, so the code keeps them in one transaction, and the signing paths widen it to cover both
// hash and signature. Private-key answers land in scratch buffers before they are copied out. Long
// messages are hashed partly on the host and finished on the card, and long cipher inputs are cut
// into block-aligned pieces whose CBC chaining the host carries from one command to the next.
constexpr int32_t CLA_ISO = 0x00;
constexpr int32_t CLA_ED = 0x8C;
constexpr int32_t INS_MSE = 0x22;
constexpr int32_t INS_PSO = 0x2A;
constexpr int32_t INS_ED = 0xED;

// MANAGE SECURITY ENVIRONMENT: SET.
constexpr uint8_t MSE_SET_ENCIPHER = 0x81;
// Serves both deciphering and signing; the template tag that follows it in P2 tells the two apart.
constexpr uint8_t MSE_SET_COMPUTE = 0x41;
constexpr uint8_t CRT_CONFIDENTIALITY = 0xB8;
constexpr uint8_t CRT_DIGITAL_SIGNATURE = 0xB6;
constexpr uint8_t CRT_TAG_ALG = 0x80;
// A key file is named by its two-byte identifier, high byte first; the symmetric keys use the
// one-byte CRT_TAG_KEY_ID instead.
constexpr uint8_t CRT_TAG_KEY_FILE = 0x81;
constexpr uint8_t CRT_TAG_KEY_ID = 0x83;

// Algorithm references.
constexpr uint8_t ALG_DES_ECB = 0x01;
constexpr uint8_t ALG_DES_CBC = 0x02;
constexpr uint8_t ALG_AES_ECB = 0x03;
constexpr uint8_t ALG_AES_CBC = 0x04;
constexpr uint8_t ALG_RSA_RAW = 0x84;
constexpr uint8_t ALG_RSA_DECIPHER_93 = 0x93;
constexpr uint8_t ALG_RSA_SHA1 = 0x81;
constexpr uint8_t ALG_RSA_SHA256 = 0x82;
constexpr uint8_t ALG_EC_SHA1 = 0x91;
constexpr uint8_t ALG_EC_SHA256 = 0x92;

// PERFORM SECURITY OPERATION P1 P2.
constexpr uint8_t PSO_ENCIPHER_P1 = 0x86;
// Encipher and decipher use the same two bytes in swapped places, so mixing up P1 and P2 turns one
// operation into the other.
constexpr uint8_t PSO_ENCIPHER_P2 = 0x80;
constexpr uint8_t PSO_DECIPHER_P1 = 0x80;
constexpr uint8_t PSO_DECIPHER_P2 = 0x86;
constexpr uint8_t PSO_HASH_P1 = 0x90;
constexpr uint8_t PSO_HASH_P2 = 0x80;
constexpr uint8_t PSO_HASH_CONTINUE_P2 = 0xA0;
constexpr uint8_t PSO_SIGN_P1 = 0x9E;
constexpr uint8_t PSO_SIGN_P2 = 0x9A;

// Data objects of the continued hash.
constexpr uint8_t HASH_TAG_COUNT = 0x81;
// The chaining state travels as big-endian words: 20 bytes for SHA-1, 32 for SHA-256.
constexpr uint8_t HASH_TAG_STATE = 0x90;
constexpr uint8_t HASH_TAG_LAST = 0x80;
constexpr uint32_t HASH_COUNT_LEN = 4;

constexpr uint32_t AES_BLOCK = 16;
constexpr uint32_t DES_BLOCK = 8;
constexpr uint32_t HASH_BLOCK = 64;
constexpr uint32_t SHA1_LEN = 20;
constexpr uint32_t SHA256_LEN = 32;


// Largest RSA answer; room of the command pieces below the card's limit.
constexpr uint32_t RSA_ANSWER_MAX = 2048;
// Subtracted from the command limit to leave room for whatever surrounds the payload.
constexpr uint32_t APDU_OVERHEAD = 128;
constexpr uint32_t DEFAULT_MAX_APDU = 1024;
constexpr uint32_t ED_ANSWER_LEN = 0x14;
// Input length divided by answer length for reference 93: 256 bytes in must give 64 bytes out.
constexpr uint32_t REF93_RATIO = 4;

// Sizes the modulus and the private exponent alike; 128 bytes is a 1024-bit key.
constexpr uint32_t BUILTIN_HASH_KEY_MOD_LEN = 128;
constexpr uint32_t BUILTIN_HASH_KEY_EXP_LEN = 4;

// Writes the high byte first whatever the host's byte order, so 15 becomes 00 00 00 0F. Used for
// the block count and for the words of the hash state.
void PutBe32(uint8_t* out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

void XorBlock(uint8_t* dst, const uint8_t* src, uint32_t len) {
    for (uint32_t i = 0; i < len; ++i) dst[i] ^= src[i];
}

}  // namespace

// Gives the payload room of one command; callers round it down to their own block size. A reported
// limit of 128 or less falls back to 1024, since subtracting the overhead would otherwise leave
// nothing or wrap. Unless APDU_BUFFER_SIZE is smaller, that default gives 896 bytes, while a
// reported 300 gives 172, which is 160 for AES, 168 for DES and 128 for hashing.
uint32_t CTokenWren::CryptPieceSize() const {
    // A card that reports no usable size keeps the default; a card that takes
    // more than one encoded command can carry is held to that.
    uint32_t maxApdu = maxApduSize_ > APDU_OVERHEAD ? maxApduSize_ : DEFAULT_MAX_APDU;
    maxApdu = std::min(maxApdu, APDU_BUFFER_SIZE);
    return maxApdu - APDU_OVERHEAD;
}

// Sends the SET half of an operation; no answer data are expected. The selection has to survive
// until the matching PerformSecurityOperation, so callers hold a transaction across both.
CK_RV CTokenWren::ManageSecurityEnvironment(uint8_t p1, uint8_t p2, uint32_t len,
                                            const uint8_t* tmpl) {
    if (tmpl == nullptr && len != 0) return CKR_ARGUMENTS_BAD;
    ApduCommand cmd(CLA_ISO, INS_MSE, p1, p2, static_cast<int32_t>(len), tmpl, 0);
    return CommandResult(Transmit(cmd, nullptr, nullptr, false));
}

// Runs the operation against whatever the last SET selected. On entry *outLen is the room in out,
// on return the length of the answer. Null data are accepted with a zero length, which is how a
// signature over the hash already on the card is requested.
CK_RV CTokenWren::PerformSecurityOperation(uint8_t p1, uint8_t p2, uint32_t len,
                                           const uint8_t* data, uint8_t* out, uint32_t* outLen,
                                           uint32_t le) {
    if ((data == nullptr && len != 0) || (out != nullptr && outLen == nullptr)) {
        return CKR_ARGUMENTS_BAD;
    }
    ApduCommand cmd(CLA_ISO, INS_PSO, p1, p2, static_cast<int32_t>(len), data,
                    static_cast<int32_t>(le));
    return CommandResult(Transmit(cmd, out, outLen, true));
}

// The raw private-key operations of references 84 and 93: SET and decipher
// in one transaction; the answer into a scratch buffer.
static CK_RV RsaDecipher(CTokenWren* token, uint8_t ref, uint16_t keyFid, const uint8_t* in,
                         uint32_t inLen, SecureBytes& answer, uint32_t* answerLen) {
    if (in == nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV rv = token->BeginTransaction();
    if (rv != CKR_OK) return rv;
    // Created only after BeginTransaction has succeeded, so that the early returns below need no
    // cleanup of their own.
    TransactionGuard guard(token);
    const uint8_t crt[] = {CRT_TAG_ALG,
                           0x01,
                           ref,
                           CRT_TAG_KEY_FILE,
                           0x02,
                           static_cast<uint8_t>(keyFid >> 8),
                           static_cast<uint8_t>(keyFid)};
    rv = token->ManageSecurityEnvironment(MSE_SET_COMPUTE, CRT_CONFIDENTIALITY, sizeof(crt), crt);
    if (rv != CKR_OK) return rv;
    // Sized for the largest answer rather than for the caller's buffer, so the real length is
    // known before anything is copied out.
    answer.assign(RSA_ANSWER_MAX, 0);
    *answerLen = RSA_ANSWER_MAX;
    return token->PerformSecurityOperation(PSO_DECIPHER_P1, PSO_DECIPHER_P2, inLen, in,
                                           answer.data(), answerLen, 0);
}

// Returns the card's answer as it comes, with no padding removed here. A null out asks for the
// length only, but the card still performs the private-key operation.
CK_RV CTokenWren::RsaPrivateRaw(uint16_t keyFid, const uint8_t* in, uint32_t inLen, uint8_t* out,
                                uint32_t* outLen) {
    if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
    SecureBytes answer;
    uint32_t answerLen = 0;
    const CK_RV rv = RsaDecipher(this, ALG_RSA_RAW, keyFid, in, inLen, answer, &answerLen);
    if (rv != CKR_OK) return rv;
    // *outLen on entry bounds the copy.
    if (out != nullptr && answerLen > *outLen) {
        *outLen = answerLen;
        // *outLen now holds the size needed, so the caller can retry with a larger buffer; the
        // retry runs the card operation again.
        return CKR_VENDOR_BUFFER_TOO_SMALL;
    }
    *outLen = answerLen;
    if (out != nullptr) std::memcpy(out, answer.data(), answerLen);
    return CKR_OK;
}

// Differs from RsaPrivateRaw in its key reference and in checking the answer's length against the
// input before reporting it.
CK_RV CTokenWren::PrivateDecipherRef93(uint16_t keyFid, const uint8_t* in, uint32_t inLen,
                                       uint8_t* out, uint32_t* outLen) {
    if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
    SecureBytes answer;
    uint32_t answerLen = 0;
    const CK_RV rv = RsaDecipher(this, ALG_RSA_DECIPHER_93, keyFid, in, inLen, answer, &answerLen);
    if (rv != CKR_OK) return rv;
    // Widened to 64 bits so the product cannot wrap and match by accident. An input of 256 bytes
    // passes only with an answer of exactly 64.
    if (static_cast<uint64_t>(answerLen) * REF93_RATIO != inLen) return CKR_DEVICE_ERROR;
    // Saved first because the next line overwrites *outLen with the answer length, which is
    // reported for a null or too small buffer as well.
    const uint32_t capacity = *outLen;
    *outLen = answerLen;
    if (out == nullptr) return CKR_OK;
    if (capacity < answerLen) return CKR_VENDOR_BUFFER_TOO_SMALL;
    std::memcpy(out, answer.data(), answerLen);
    return CKR_OK;
}

// The signature of PSO 9E 9A into sig (capacity *sigLen).
static CK_RV ComputeSignature(CTokenWren* token, const uint8_t* data, uint32_t len, uint8_t* sig,
                              uint32_t* sigLen) {
    // Must run in the transaction that did the SET in HashOnCard. With null data the card signs
    // the digest left by its preceding hash command; with data it is given the digest itself.
    SecureBytes answer(RSA_ANSWER_MAX, 0);
    uint32_t answerLen = RSA_ANSWER_MAX;
    const CK_RV rv = token->PerformSecurityOperation(PSO_SIGN_P1, PSO_SIGN_P2, len, data,
                                                     answer.data(), &answerLen, 0);
    if (rv != CKR_OK) return rv;
    // A null sig still makes the card compute the signature, only to learn its length.
    if (sig != nullptr && answerLen > *sigLen) {
        *sigLen = answerLen;
        return CKR_VENDOR_BUFFER_TOO_SMALL;
    }
    *sigLen = answerLen;
    if (sig != nullptr) std::memcpy(sig, answer.data(), answerLen);
    return CKR_OK;
}

CK_RV CTokenWren::RsaSignWithCardHash(uint16_t keyFid, const uint8_t* data, uint32_t len,
                                      uint8_t* sig, uint32_t* sigLen,
                                      CK_MECHANISM_TYPE mechanism) {
    if (sigLen == nullptr || (data == nullptr && len != 0)) return CKR_ARGUMENTS_BAD;
    // Narrower than HashOnCard, which also takes the plain digest mechanisms CKM_SHA_1 and
    // CKM_SHA256 with an RSA key.
    if (mechanism != CKM_SHA1_RSA_PKCS && mechanism != CKM_SHA256_RSA_PKCS) {
        return CKR_GENERAL_ERROR;
    }
    CK_RV rv = BeginTransaction();
    if (rv != CKR_OK) return rv;
    TransactionGuard guard(this);
    // The digest stays on the card for the signature, so no copy is requested; HashOnCard still
    // checks its length.
    rv = HashOnCard(keyFid, data, len, mechanism, HASH_KEY_TYPE_RSA, nullptr);
    if (rv != CKR_OK) return rv;
    return ComputeSignature(this, nullptr, 0, sig, sigLen);
}

// Signs either a ready-made digest (CKM_ECDSA) or a message the card hashes first
// (CKM_ECDSA_SHA1). HashOnCard is called in both cases because it also selects the key and
// algorithm.
CK_RV CTokenWren::EcdsaSign(uint16_t keyFid, const uint8_t* data, uint32_t len, uint8_t* sig,
                            uint32_t* sigLen, CK_MECHANISM_TYPE mechanism) {
    if (sigLen == nullptr || (data == nullptr && len != 0)) return CKR_ARGUMENTS_BAD;
    // For CKM_ECDSA the length alone tells which digest was used: 20 bytes selects the SHA-1
    // reference, 32 the SHA-256 one.
    if (mechanism == CKM_ECDSA && len != SHA1_LEN && len != SHA256_LEN) {
        return CKR_GENERAL_ERROR;
    }
    if (mechanism != CKM_ECDSA && mechanism != CKM_ECDSA_SHA1) return CKR_GENERAL_ERROR;
    CK_RV rv = BeginTransaction();
    if (rv != CKR_OK) return rv;
    TransactionGuard guard(this);
    rv = HashOnCard(keyFid, data, len, mechanism, HASH_KEY_TYPE_EC, nullptr);
    if (rv != CKR_OK) return rv;
    if (mechanism == CKM_ECDSA) {
        // Nothing was hashed on the card in this case, so the digest goes along with the signature
        // command.
        return ComputeSignature(this, data, len, sig, sigLen);
    }
    return ComputeSignature(this, nullptr, 0, sig, sigLen);
}

// Selects key and algorithm on the card, then has it hash the data. The selection stays in force
// afterwards, and the signing methods rely on it. When out is given it must hold 20 or 32 bytes
// according to the mechanism. For CKM_ECDSA only the selection takes place and out is left
// untouched.
CK_RV CTokenWren::HashOnCard(uint16_t keyFid, const uint8_t* data, uint32_t len,
                             CK_MECHANISM_TYPE mechanism, uint8_t keyType, uint8_t* out) {
    if (data == nullptr && len != 0) return CKR_ARGUMENTS_BAD;
    uint8_t ref = 0;
    uint32_t hashLen = 0;
    if (keyType == HASH_KEY_TYPE_RSA &&
        (mechanism == CKM_SHA1_RSA_PKCS || mechanism == CKM_SHA_1)) {
        ref = ALG_RSA_SHA1;
        hashLen = SHA1_LEN;
    } else if (keyType == HASH_KEY_TYPE_RSA &&
               (mechanism == CKM_SHA256_RSA_PKCS || mechanism == CKM_SHA256)) {
        ref = ALG_RSA_SHA256;
        hashLen = SHA256_LEN;
    } else if (keyType == HASH_KEY_TYPE_EC && mechanism == CKM_ECDSA_SHA1) {
        ref = ALG_EC_SHA1;
        hashLen = SHA1_LEN;
    } else if (keyType == HASH_KEY_TYPE_EC && mechanism == CKM_ECDSA && len == SHA1_LEN) {
        // hashLen stays 0 in the two CKM_ECDSA cases, because the method returns before using it.
        ref = ALG_EC_SHA1;
    } else if (keyType == HASH_KEY_TYPE_EC && mechanism == CKM_ECDSA && len == SHA256_LEN) {
        ref = ALG_EC_SHA256;
    } else {
        return CKR_GENERAL_ERROR;
    }

    const uint8_t crt[] = {CRT_TAG_ALG,
                           0x01,
                           ref,
                           CRT_TAG_KEY_FILE,
                           0x02,
                           static_cast<uint8_t>(keyFid >> 8),
                           static_cast<uint8_t>(keyFid)};
    CK_RV rv = ManageSecurityEnvironment(MSE_SET_COMPUTE, CRT_DIGITAL_SIGNATURE, sizeof(crt), crt);
    if (rv != CKR_OK) return rv;
    if (mechanism == CKM_ECDSA) return CKR_OK;  // the data are the hash already

    uint8_t digest[SHA256_LEN] = {};
    uint32_t digestLen = sizeof(digest);
    // Whole hash blocks that fit one command. A piece size of 896 is exactly 14 blocks, so
    // messages up to 895 bytes go to the card whole and longer ones, 896 included, take the
    // continued form.
    const uint32_t piece = (CryptPieceSize() / HASH_BLOCK) * HASH_BLOCK;
    if (len < piece) {
        rv = PerformSecurityOperation(PSO_HASH_P1, PSO_HASH_P2, len, data, digest, &digestLen,
                                      hashLen);
    } else {
        // The host hashes all whole blocks but the last one to five.
        uint32_t d = len % HASH_BLOCK;
        // Leaves the card a final part of 1 to 64 bytes, never an empty one. For 1000 bytes d is
        // 40 and the host hashes 960; for 1024 bytes the remainder is 0, so d becomes 64 and the
        // host again hashes 960.
        if (d == 0) d = HASH_BLOCK;
        const uint32_t hostLen = len - d;
        uint8_t state[SHA256_LEN] = {};
        rv = ComputeHashState(mechanism, data, hostLen, state, hashLen);
        if (rv != CKR_OK) return rv;
        std::vector<uint8_t> body;
        // At most 6 + 34 + 66 = 106 bytes with SHA-256, however long the message is, and every
        // length fits its single byte.
        body.reserve(2 + HASH_COUNT_LEN + 2 + hashLen + 2 + d);
        body.push_back(HASH_TAG_COUNT);
        body.push_back(HASH_COUNT_LEN);
        uint8_t count[HASH_COUNT_LEN];
        // Counted in blocks, not bytes: 960 bytes hashed by the host are sent as 15. The card
        // needs it because the final padding of SHA-1 and SHA-256 includes the total message
        // length.
        PutBe32(count, hostLen / HASH_BLOCK);
        body.insert(body.end(), count, count + HASH_COUNT_LEN);
        body.push_back(HASH_TAG_STATE);
        body.push_back(static_cast<uint8_t>(hashLen));
        body.insert(body.end(), state, state + hashLen);
        body.push_back(HASH_TAG_LAST);
        body.push_back(static_cast<uint8_t>(d));
        body.insert(body.end(), data + hostLen, data + len);
        rv = PerformSecurityOperation(PSO_HASH_P1, PSO_HASH_CONTINUE_P2,
                                      static_cast<uint32_t>(body.size()), body.data(), digest,
                                      &digestLen, hashLen);
    }
    if (rv != CKR_OK) return rv;
    // Rejects a short or overlong answer before hashLen bytes are copied, and also when the caller
    // wants no copy.
    if (digestLen != hashLen) return CKR_DEVICE_ERROR;
    if (out != nullptr) std::memcpy(out, digest, hashLen);
    return CKR_OK;
}

// Produces the intermediate chaining value, not a digest: the finish step, which would add
// padding, is left out on purpose so that the card can carry on from here.
CK_RV CTokenWren::ComputeHashState(CK_MECHANISM_TYPE mechanism, const uint8_t* data,
                                   uint32_t len, uint8_t* out, uint32_t capacity) {
    // With a partial block mbedTLS would keep the tail in its buffer and ctx.state would not cover
    // it, so only multiples of 64 are accepted.
    if (len % HASH_BLOCK != 0 || out == nullptr || (data == nullptr && len != 0)) {
        return CKR_GENERAL_ERROR;
    }
    if (mechanism == CKM_SHA1_RSA_PKCS || mechanism == CKM_SHA_1 || mechanism == CKM_ECDSA_SHA1) {
        if (capacity < SHA1_LEN) return CKR_GENERAL_ERROR;
        mbedtls_sha1_context ctx;
        mbedtls_sha1_init(&ctx);
        int err = mbedtls_sha1_starts_ret(&ctx);
        if (err == 0) err = mbedtls_sha1_update_ret(&ctx, data, len);
        if (err == 0) {
            // Read straight from the context, five words for SHA-1; the card takes them in
            // big-endian order.
            for (uint32_t i = 0; i < SHA1_LEN / 4; ++i) PutBe32(out + 4 * i, ctx.state[i]);
        }
        mbedtls_sha1_free(&ctx);
        return err == 0 ? CKR_OK : CKR_GENERAL_ERROR;
    }
    if (mechanism == CKM_SHA256_RSA_PKCS || mechanism == CKM_SHA256) {
        if (capacity < SHA256_LEN) return CKR_GENERAL_ERROR;
        mbedtls_sha256_context ctx;
        mbedtls_sha256_init(&ctx);
        // The 0 selects SHA-256; 1 would start SHA-224 with other initial values.
        int err = mbedtls_sha256_starts_ret(&ctx, 0);
        if (err == 0) err = mbedtls_sha256_update_ret(&ctx, data, len);
        if (err == 0) {
            for (uint32_t i = 0; i < SHA256_LEN / 4; ++i) PutBe32(out + 4 * i, ctx.state[i]);
        }
        mbedtls_sha256_free(&ctx);
        return err == 0 ? CKR_OK : CKR_GENERAL_ERROR;
    }
    return CKR_GENERAL_ERROR;
}

// Hashes without signing, yet the card's hash command still needs a key selected, so the dedicated
// file HASH_KEY_FID is used. out receives 20 or 32 bytes, depending on the mechanism.
CK_RV CTokenWren::DigestOnCard(CK_MECHANISM_TYPE mechanism, const uint8_t* data, uint32_t len,
                               uint8_t* out) {
    // The SET and the hash must not be split by another process's commands;
    // the transaction nests in the caller's.
    CK_RV rv = BeginTransaction();
    if (rv != CKR_OK) return rv;
    TransactionGuard guard(this);
    rv = HashOnCard(HASH_KEY_FID, data, len, mechanism, HASH_KEY_TYPE_RSA, out);
    // Only this one error leads to the repair below; success and other failures go straight back
    // to the caller.
    if (rv != CKR_REF_DATA_NOT_USABLE) return rv;

    // The hash key file lost its key: write the built-in one again and retry.
    std::vector<uint8_t> modulus(BUILTIN_HASH_KEY_MOD_LEN);
    std::vector<uint8_t> privateExponent(BUILTIN_HASH_KEY_MOD_LEN);
    std::vector<uint8_t> publicExponent(BUILTIN_HASH_KEY_EXP_LEN);
    // The key is written only if all three parts could be read, so a partial key never replaces
    // the file's content.
    if (CopyModuleSetting(SettingKey::HashKeyModulus, modulus.data(), modulus.size()) &&
        CopyModuleSetting(SettingKey::HashKeyPrivateExponent, privateExponent.data(),
                          privateExponent.size()) &&
        CopyModuleSetting(SettingKey::HashKeyPublicExponent, publicExponent.data(),
                          publicExponent.size())) {
        WriteRsaPrivateKey(HASH_KEY_FID, modulus, privateExponent, publicExponent, false);
    }
    // Freeing a vector does not clear its memory, so the private exponent is wiped explicitly,
    // whether or not the key was written.
    mbedtls_platform_zeroize(privateExponent.data(), privateExponent.size());
    // Tried once more and no further; the caller gets this second result whatever became of the
    // rewrite.
    return HashOnCard(HASH_KEY_FID, data, len, mechanism, HASH_KEY_TYPE_RSA, out);
}

// Uses its own class byte and works without a preceding SET; 20 bytes of answer are requested.
CK_RV CTokenWren::SendCommandED(const uint8_t* data, uint32_t len, uint8_t* out,
                                uint32_t* outLen) {
    if ((data == nullptr && len != 0) || (out != nullptr && outLen == nullptr)) {
        return CKR_ARGUMENTS_BAD;
    }
    ApduCommand cmd(CLA_ED, INS_ED, 0x00, 0x00, static_cast<int32_t>(len), data, ED_ANSWER_LEN);
    return CommandResult(Transmit(cmd, out, outLen, true));
}

// ---- Symmetric ciphers ----

CK_RV CTokenWren::SymmetricCryptChunk(uint8_t keyId, const uint8_t* in, uint8_t* out,
                                      uint32_t len, uint8_t ref, uint32_t block, bool encrypt) {
    if (in == nullptr || out == nullptr || block == 0 || len % block != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    // Handles what fits in one command. The transaction is taken per chunk, so a longer run is not
    // held together unless the caller has its own transaction around it.
    CK_RV rv = BeginTransaction();
    if (rv != CKR_OK) return rv;
    TransactionGuard guard(this);
    const uint8_t crt[] = {CRT_TAG_ALG, 0x01, ref, CRT_TAG_KEY_ID, 0x01, keyId};
    rv = ManageSecurityEnvironment(encrypt ? MSE_SET_ENCIPHER : MSE_SET_COMPUTE,
                                   CRT_CONFIDENTIALITY, sizeof(crt), crt);
    if (rv != CKR_OK) return rv;
    uint32_t outLen = len;
    rv = PerformSecurityOperation(encrypt ? PSO_ENCIPHER_P1 : PSO_DECIPHER_P1,
                                  encrypt ? PSO_ENCIPHER_P2 : PSO_DECIPHER_P2, len, in, out,
                                  &outLen, 0);
    if (rv != CKR_OK) return rv;
    // No padding is added or removed, so any other length means the card did not process the whole
    // chunk.
    return outLen == len ? CKR_OK : CKR_DEVICE_ERROR;
}

// ECB blocks do not depend on one another, so the pieces can go out separately. With a piece size
// of 896, 2000 bytes are sent as 896, 896 and 208. If a piece fails, the output of the earlier
// ones stays in out.
CK_RV CTokenWren::EcbCryptChunks(uint8_t keyId, const uint8_t* in, uint8_t* out, uint32_t len,
                                 uint8_t ref, uint32_t block, bool encrypt) {
    if (in == nullptr || out == nullptr || block == 0 || len % block != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    const uint32_t piece = CryptPieceSize() / block * block;
    for (uint32_t off = 0; off < len; off += piece) {
        const uint32_t n = std::min(piece, len - off);
        const CK_RV rv = SymmetricCryptChunk(keyId, in + off, out + off, n, ref, block, encrypt);
        if (rv != CKR_OK) return rv;
    }
    return CKR_OK;
}

// On success iv holds the last ciphertext block, so a following call continues the same chain; on
// failure it is unchanged.
CK_RV CTokenWren::CbcEncryptChunks(uint8_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out,
                                   uint32_t len, uint8_t ref, uint32_t block) {
    if (iv == nullptr || in == nullptr || out == nullptr || block == 0 || len % block != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    // Without this return an empty input would have its first block XORed and the block before out
    // read as the new IV.
    if (len == 0) return CKR_OK;
    // The card chains from a zero IV within a command: the host folds the
    // chaining value into the first block of each piece.
    SecureBytes copy(in, in + len);
    // Works on a copy because in is const and the chaining values must be mixed into the plaintext
    // before it is sent.
    XorBlock(copy.data(), iv, block);
    const uint32_t piece = CryptPieceSize() / block * block;
    for (uint32_t off = 0; off < len; off += piece) {
        const uint32_t n = std::min(piece, len - off);
        const CK_RV rv =
            SymmetricCryptChunk(keyId, copy.data() + off, out + off, n, ref, block, true);
        if (rv != CKR_OK) return rv;
        // Prepares the next piece: with pieces of 896 bytes and AES, ciphertext bytes 880 to 895
        // are folded into plaintext bytes 896 to 911. Skipped after the last piece, where there is
        // no next block in the copy.
        if (off + n < len) XorBlock(copy.data() + off + n, out + off + n - block, block);
    }
    std::memcpy(iv, out + len - block, block);
    return CKR_OK;
}

// The card deciphers each piece as if its IV were zero, so only the first block of a piece comes
// back lacking its XOR; the host applies it afterwards.
CK_RV CTokenWren::CbcDecryptChunks(uint8_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out,
                                   uint32_t len, uint8_t ref, uint32_t block) {
    // The limit on block protects lastCipher, which has room for 16 bytes.
    if (iv == nullptr || in == nullptr || out == nullptr || block == 0 || len % block != 0 ||
        block > AES_BLOCK) {
        return CKR_ARGUMENTS_BAD;
    }
    const uint32_t piece = CryptPieceSize() / block * block;
    for (uint32_t off = 0; off < len; off += piece) {
        const uint32_t n = std::min(piece, len - off);
        // Kept before the output may overwrite it (in place).
        uint8_t lastCipher[AES_BLOCK];
        std::memcpy(lastCipher, in + off + n - block, block);
        const CK_RV rv = SymmetricCryptChunk(keyId, in + off, out + off, n, ref, block, false);
        if (rv != CKR_OK) return rv;
        XorBlock(out + off, iv, block);
        // Must follow the XOR, which still needs the old value. The IV moves on after each piece,
        // so after a failure it matches the last piece that succeeded.
        std::memcpy(iv, lastCipher, block);
    }
    return CKR_OK;
}

CK_RV CTokenWren::AesEcbCrypt(uint8_t keyId, const uint8_t* in, uint8_t* out, uint32_t len,
                              bool encrypt) {
    return EcbCryptChunks(keyId, in, out, len, ALG_AES_ECB, AES_BLOCK, encrypt);
}

CK_RV CTokenWren::DesEcbCrypt(uint8_t keyId, const uint8_t* in, uint8_t* out, uint32_t len,
                              bool encrypt) {
    return EcbCryptChunks(keyId, in, out, len, ALG_DES_ECB, DES_BLOCK, encrypt);
}

// iv must point to 16 writable bytes, since it is updated for the next call; the DES variants use
// 8.
CK_RV CTokenWren::AesCbcEncrypt(uint8_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out,
                                uint32_t len) {
    return CbcEncryptChunks(keyId, iv, in, out, len, ALG_AES_CBC, AES_BLOCK);
}

CK_RV CTokenWren::AesCbcDecrypt(uint8_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out,
                                uint32_t len) {
    return CbcDecryptChunks(keyId, iv, in, out, len, ALG_AES_CBC, AES_BLOCK);
}

CK_RV CTokenWren::DesCbcEncrypt(uint8_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out,
                                uint32_t len) {
    return CbcEncryptChunks(keyId, iv, in, out, len, ALG_DES_CBC, DES_BLOCK);
}

CK_RV CTokenWren::DesCbcDecrypt(uint8_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out,
                                uint32_t len) {
    return CbcDecryptChunks(keyId, iv, in, out, len, ALG_DES_CBC, DES_BLOCK);
}

// ---- Algorithm factory ----

void CTokenWren::CreateAlgFactory() {
    // Allows repeated calls: the previous factory is destroyed first, so pointers to it are
    // invalid afterwards.
    delete algFactory_;
    auto* factory = new AlgFactoryHard(this);
    algFactory_ = factory;
    size_t count = 0;
    const TokenAlgEntry* table = TokenAlgTable(&count);
    // Fills the new factory from the table, one creator per mechanism entry, so supporting another
    // mechanism is a matter of the table and not of this loop.
    for (size_t i = 0; i < count; ++i) {
        factory->Register(table[i].mechanism, table[i].creator);
    }
}
