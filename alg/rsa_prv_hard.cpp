/*
 * RSA private-key signing and decryption in which the raw private-key operation runs on a token,
 * while most padding, unpadding and hashing happens on the host. Each mechanism class first runs
 * RSAPrvHard::Init, which checks the key object and records its modulus length k and bit length
 * modBits; Execute then relies on both. Signing builds a k-byte block and sends it through
 * CardRaw; decryption gets the raw block from the token and strips the padding here. The
 * hash-and-sign classes also take data in pieces through Update and Final, and RSAHashPrvHardSign
 * hands the whole message to a token that supports the mechanism.
 */
#include "alg/rsa_prv_hard.h"

#include "alg/padding.h"
#include "alg/rsa_pub_soft.h"
#include "common/objects/obj_attr.h"
#include "common/token.h"
#include "common/util/random.h"
#include "common/util/secure_bytes.h"

#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>

#include <cstring>
#include <utility>

namespace {

// Moduli must be a non-zero multiple of 64 bytes: 128 and 256 are accepted, 129 is refused.
constexpr uint32_t MODULUS_UNIT = 64;
// Three fixed bytes (00, the block type and the 00 separator) plus at least eight padding bytes,
// so k = 128 leaves room for 117 data bytes.
constexpr uint32_t PKCS1_OVERHEAD = 11;
// One header byte and the CC trailer, so k = 128 takes at most 126 data bytes.
constexpr uint32_t X931_OVERHEAD = 2;
constexpr uint32_t PKCS1_MIN_PS = 8;
// Length of a SHA-512 digest, the longest in kHashSign; it sizes the fixed hash buffers below.
constexpr uint32_t MAX_HASH_LEN = 64;
constexpr uint32_t PSS_ZEROS = 8;
constexpr uint8_t PSS_TRAILER = 0xBC;
constexpr uint8_t X931_SHA1_ID = 0x33;
constexpr uint32_t SHA1_LEN = 20;
// A SHA-512 DigestInfo is 19 + 64 = 83 bytes and cannot fit a 64-byte block, so Init refuses that
// key size before any data are hashed.
constexpr uint32_t SHA512_BLOCK_FLOOR = 64;

// One row per hash-and-sign mechanism. PKCS#1 v1.5 rows use prefix and prefixLen, PSS rows use
// mgf; HostSign picks the block format from pss.
struct HashSignInfo {
    CK_MECHANISM_TYPE mechanism;
    CK_MECHANISM_TYPE digest;
    bool pss;
    CK_RSA_PKCS_MGF_TYPE mgf;  // required mgf of the PSS leaves
    // Bytes of prefix in use; the rest of the array is zero fill and must not reach the signed
    // block.
    uint8_t prefixLen;
    uint8_t prefix[19];
};

// DER DigestInfo prefixes of PKCS#1 v1.5 (RFC 8017, 9.2 note 1).
const HashSignInfo kHashSign[] = {
    {CKM_MD2_RSA_PKCS, CKM_MD2, false, 0, 18,
     {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x02, 0x05,
      0x00, 0x04, 0x10}},
    {CKM_MD5_RSA_PKCS, CKM_MD5, false, 0, 18,
     {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05,
      0x00, 0x04, 0x10}},
    {CKM_SHA1_RSA_PKCS, CKM_SHA_1, false, 0, 15,
     {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}},
    {CKM_SHA224_RSA_PKCS, CKM_SHA224, false, 0, 19,
     {0x30, 0x2D, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04,
      0x05, 0x00, 0x04, 0x1C}},
    {CKM_SHA256_RSA_PKCS, CKM_SHA256, false, 0, 19,
     {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
      0x05, 0x00, 0x04, 0x20}},
    {CKM_SHA384_RSA_PKCS, CKM_SHA384, false, 0, 19,
     {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02,
      0x05, 0x00, 0x04, 0x30}},
    {CKM_SHA512_RSA_PKCS, CKM_SHA512, false, 0, 19,
     {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
      0x05, 0x00, 0x04, 0x40}},
    {CKM_SHA1_RSA_PKCS_PSS, CKM_SHA_1, true, CKG_MGF1_SHA1, 0, {}},
    {CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, true, CKG_MGF1_SHA256, 0, {}},
    {CKM_SHA384_RSA_PKCS_PSS, CKM_SHA384, true, CKG_MGF1_SHA384, 0, {}},
    {CKM_SHA512_RSA_PKCS_PSS, CKM_SHA512, true, CKG_MGF1_SHA512, 0, {}},
};

// Linear search by mechanism; null means there is no row for it.
const HashSignInfo* HashSignOf(CK_MECHANISM_TYPE mechanism) {
    for (const HashSignInfo& info : kHashSign) {
        if (info.mechanism == mechanism) return &info;
    }
    return nullptr;
}

// All-ones when a == b, else zero, without a branch.
uint32_t CtEq(uint32_t a, uint32_t b) {
    const uint32_t x = a ^ b;
    // Equal inputs give x = 0, and 0 - 1 wraps in 64 bits so the upper half is all ones. Any other
    // x, say 5, leaves 4, whose upper half is zero.
    return static_cast<uint32_t>((static_cast<uint64_t>(x) - 1) >> 32);
}
// All-ones when a < b (both below 2^31).
uint32_t CtLt(uint32_t a, uint32_t b) {
    // The difference wraps when a < b and sets bit 31: 3 - 10 gives top bit 1, and 0 - 1 is all
    // ones. Operands of 2^31 or more would break this reading of the bit.
    return static_cast<uint32_t>(0) - ((a - b) >> 31);
}
// Returns a for an all-ones mask and b for a zero mask; any other mask would mix the bits of both.
uint32_t CtSelect(uint32_t mask, uint32_t a, uint32_t b) {
    return (mask & a) | (~mask & b);
}

// PKCS#1 v1.5 type 2 block of k bytes: all-ones in *good when it is well
// formed; the message offset and length. No branch on the block's bytes.
void Pkcs1Type2Check(const uint8_t* em, uint32_t k, uint32_t* good, uint32_t* msgOff,
                     uint32_t* msgLen) {
    // The masks from CtEq are combined with & and |, so a wrong header does not shorten the scan
    // that follows. The caller must supply at least two bytes.
    uint32_t ok = CtEq(em[0], 0x00) & CtEq(em[1], 0x02);
    uint32_t found = 0;
    uint32_t zeroIdx = 0;
    for (uint32_t i = 2; i < k; ++i) {
        const uint32_t isZero = CtEq(em[i], 0);
        // Only the first zero is recorded, because found masks out the later ones. With k = 128
        // and that zero at index 100, the message starts at 101 and is 27 bytes long.
        zeroIdx = CtSelect(~found & isZero, i, zeroIdx);
        found |= isZero;
    }
    // Without a separator zeroIdx is still 0, so the offset and length outputs mean nothing unless
    // *good is all ones.
    ok &= found;
    // Eight padding bytes fill indexes 2 to 9, so the separator may not come before index 10.
    ok &= ~CtLt(zeroIdx, 2 + PKCS1_MIN_PS);
    *good = ok;
    *msgOff = zeroIdx + 1;
    *msgLen = k - zeroIdx - 1;
}

// Digests a, b and c as one concatenated message. Empty pieces are skipped, so they may be null;
// out must hold the full digest. Each step runs only if the one before succeeded, and the context
// is freed on success and failure alike.
bool Hash(const mbedtls_md_info_t* md, const uint8_t* a, size_t aLen, const uint8_t* b,
          size_t bLen, const uint8_t* c, size_t cLen, uint8_t* out) {
    mbedtls_md_context_t ctx;
    mbedtls_md_init(&ctx);
    int err = mbedtls_md_setup(&ctx, md, 0);
    if (err == 0) err = mbedtls_md_starts(&ctx);
    if (err == 0 && aLen != 0) err = mbedtls_md_update(&ctx, a, aLen);
    if (err == 0 && bLen != 0) err = mbedtls_md_update(&ctx, b, bLen);
    if (err == 0 && cLen != 0) err = mbedtls_md_update(&ctx, c, cLen);
    if (err == 0) err = mbedtls_md_finish(&ctx, out);
    mbedtls_md_free(&ctx);
    return err == 0;
}

}  // namespace

// Builds a PSS block in EM from a finished hash, returning 1 on success and 0 on failure. sLen is
// the salt length in bytes, or -1 for the hash length, or -2 for the longest salt that fits. On
// failure EM may already be partly written.
int PssEncode(uint32_t modBits, uint8_t* EM, uint32_t emLen, const uint8_t* mHash,
              CK_MECHANISM_TYPE hashAlg, CK_MECHANISM_TYPE mgfHashAlg, int64_t sLen) {
    const mbedtls_md_info_t* md = RsaMdInfoOf(hashAlg);
    if (md == nullptr || RsaMdInfoOf(mgfHashAlg) == nullptr || EM == nullptr || mHash == nullptr ||
        modBits == 0 || emLen == 0) {
        return 0;
    }
    const int64_t hLen = mbedtls_md_get_size(md);
    if (sLen == -1) {
        sLen = hLen;
    } else if (sLen < -2) {
        return 0;
    }
    const uint32_t msBits = (modBits - 1) & 0x7;
    // When modBits - 1 is a multiple of 8 the encoding is one byte shorter than the modulus. For
    // modBits = 1017 and emLen = 128 the first byte is set to zero and the remaining 127 bytes
    // carry the encoding.
    if (msBits == 0) {
        EM[0] = 0;
        ++EM;
        --emLen;
    }
    // For emLen = 128 and a 32-byte hash the longest salt is 128 - 32 - 2 = 94 bytes; the 2 stands
    // for the 01 marker and the trailer. This must follow the emLen adjustment above.
    if (sLen == -2) {
        sLen = static_cast<int64_t>(emLen) - hLen - 2;
        if (sLen < 0) return 0;
    } else if (static_cast<int64_t>(emLen) < hLen + sLen + 2) {
        return 0;
    }
    SecureBytes salt(static_cast<size_t>(sLen), 0);
    if (sLen > 0 && GenRandomBytes(salt.data(), static_cast<int32_t>(sLen)) != sLen) {
        return 0;
    }
    // Layout of EM: masked data block, then H, then the trailer byte. With emLen = 128 and a
    // 32-byte hash, the data block takes 0 to 94, H 95 to 126 and the trailer 127.
    const uint32_t maskedLen = emLen - static_cast<uint32_t>(hLen) - 1;
    uint8_t* H = EM + maskedLen;
    const uint8_t zeros[PSS_ZEROS] = {};
    // H covers eight zero bytes, the message hash and the salt. It has to be in place before the
    // mask is made, since it is the MGF1 seed.
    if (!Hash(md, zeros, sizeof(zeros), mHash, static_cast<size_t>(hLen), salt.data(),
              salt.size(), H)) {
        return 0;
    }
    // The mask is written straight into EM. The data block is zeros, 01, salt, and XOR with zero
    // changes nothing, so only the marker and salt bytes still need to be applied.
    if (Mgf1(mgfHashAlg, EM, maskedLen, H, static_cast<uint32_t>(hLen)) != CKR_OK) {
        return 0;
    }
    // With emLen = 128, hash 32 and salt 32 the marker lands at index 62 and the salt fills 63 to
    // 94, ending just before H.
    uint8_t* p = EM + (emLen - static_cast<uint32_t>(sLen) - static_cast<uint32_t>(hLen) - 2);
    *p++ ^= 0x01;
    for (int64_t i = 0; i < sLen; ++i) *p++ ^= salt[static_cast<size_t>(i)];
    // Clears the bits above modBits - 1 so that the block, read as a number, stays below the
    // modulus. For modBits = 1024, msBits is 7 and the mask is 0x7F.
    if (msBits != 0) EM[0] &= static_cast<uint8_t>(0xFF >> (8 - msBits));
    EM[emLen - 1] = PSS_TRAILER;
    return 1;
}

// Removes OAEP padding from a raw RSA result whose leading zero bytes may have been dropped. num
// is the modulus length and tlen the capacity of to. Returns the message length, or -1 for any
// failure; to is written only on success.
int OaepDecode(CK_MECHANISM_TYPE hashAlg, CK_MECHANISM_TYPE mgfHashAlg, uint8_t* to,
               uint32_t tlen, const uint8_t* from, uint32_t flen, uint32_t num,
               const uint8_t* label, uint32_t labelLen) {
    const mbedtls_md_info_t* md = RsaMdInfoOf(hashAlg);
    if (md == nullptr || RsaMdInfoOf(mgfHashAlg) == nullptr || from == nullptr || num == 0) {
        return -1;
    }
    const uint32_t hLen = mbedtls_md_get_size(md);
    // The first of the num bytes must be zero and is left out of the working copy, so n covers
    // only the masked seed and the masked data block.
    const uint32_t n = num - 1;
    // The data block must hold at least the label hash and the 01 marker. With num = 128 and
    // SHA-1, n = 127 and the data block is 107 bytes, leaving at most 107 - 20 - 1 = 86 message
    // bytes.
    if (n < 2 * hLen + 1) return -1;
    uint32_t good = ~static_cast<uint32_t>(0);
    // More than n bytes means the leading byte was not zero. The input is cut to fit and decoding
    // continues, with the failure kept in good until the end.
    if (flen > n) {
        good = 0;
        flen = n;
    }
    const uint32_t lzero = n - flen;
    const uint32_t dbLen = n - hLen;
    SecureBytes padded(n, 0);
    // Right-aligns the input, putting back the zero bytes that were stripped in front of it.
    std::memcpy(padded.data() + lzero, from, flen);
    SecureBytes seed(hLen, 0);
    SecureBytes db(dbLen, 0);
    // Unmasking order matters: the masked data block yields the seed mask, and only the recovered
    // seed can yield the data block mask.
    if (Mgf1(mgfHashAlg, seed.data(), hLen, padded.data() + hLen, dbLen) != CKR_OK) return -1;
    for (uint32_t i = 0; i < hLen; ++i) seed[i] ^= padded[i];
    if (Mgf1(mgfHashAlg, db.data(), dbLen, seed.data(), hLen) != CKR_OK) return -1;
    for (uint32_t i = 0; i < dbLen; ++i) db[i] ^= padded[hLen + i];

    uint8_t lHash[MAX_HASH_LEN] = {};
    // A null label is hashed as an empty one, whatever labelLen says.
    if (!Hash(md, label, label != nullptr ? labelLen : 0, nullptr, 0, nullptr, 0, lHash)) {
        return -1;
    }
    uint32_t diff = 0;
    for (uint32_t i = 0; i < hLen; ++i) diff |= static_cast<uint32_t>(db[i] ^ lHash[i]);
    good &= CtEq(diff, 0);

    // First non-zero byte after lHash must be 01; found without an early exit.
    uint32_t found = 0;
    uint32_t oneIdx = 0;
    for (uint32_t i = hLen; i < dbLen; ++i) {
        const uint32_t isZero = CtEq(db[i], 0);
        const uint32_t isOne = CtEq(db[i], 1);
        oneIdx = CtSelect(~found & isOne, i, oneIdx);
        // Until the first non-zero byte is found, each byte must be 00 or 01. After that the bytes
        // belong to the message and may have any value.
        good &= found | isZero | isOne;
        found |= ~isZero;
    }
    good &= found;
    const uint32_t mLen = dbLen - oneIdx - 1;
    // The capacity check joins the same mask as the padding checks, so a message too long for to
    // also returns -1.
    good &= ~CtLt(tlen, mLen);
    if (good == 0) return -1;
    if (to == nullptr) return -1;
    std::memcpy(to, db.data() + oneIdx + 1, mLen);
    return static_cast<int>(mLen);
}

// ---- RSAPrvHard ----

RSAPrvHard::RSAPrvHard(IToken* t) : token(t) {}

RSAPrvHard::~RSAPrvHard() = default;

// Derived Init methods call this before they read mechanism->mechanism, because the null check is
// here. The modulus size is tested last, when k has been loaded from the new key.
CK_RV RSAPrvHard::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> newKey) {
    if (mechanism == nullptr || !newKey) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CheckKeyObject(newKey.get(), CKO_PRIVATE_KEY, CKK_RSA, KeyPlace::Token);
    if (rv != CKR_OK) return rv;
    rv = LoadKey(newKey);
    if (rv != CKR_OK) return rv;
    key = std::move(newKey);
    if (k == 0 || k % MODULUS_UNIT != 0) return CKR_KEY_SIZE_RANGE;
    return CKR_OK;
}

CK_RV RSAPrvHard::LoadKey(const std::shared_ptr<IObj>& newKey) {
    std::vector<uint8_t> modulus;
    const CK_RV rv = GetAttrModulus(newKey.get(), modulus);
    if (rv != CKR_OK) return rv;
    // k is the stored attribute's length, leading zero bytes included, whereas modBits counts from
    // the highest set bit.
    k = static_cast<uint32_t>(modulus.size());
    modBits = 0;
    for (uint32_t i = 0; i < k; ++i) {
        if (modulus[i] == 0) continue;
        uint32_t bits = 0;
        for (uint8_t b = modulus[i]; b != 0; b >>= 1) ++bits;
        // A 128-byte modulus starting with 0x80 gives 127 * 8 + 8 = 1024 bits. An all-zero modulus
        // leaves modBits at 0, which PssEncode refuses.
        modBits = (k - i - 1) * 8 + bits;
        break;
    }
    return CKR_OK;
}

// Multi-part calls are refused by default; the classes that hash the message themselves override
// Update and Final.
CK_RV RSAPrvHard::Update(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return CKR_VENDOR_NOT_SUPPORTED;
}

CK_RV RSAPrvHard::Final(uint8_t*, uint32_t*) {
    return CKR_VENDOR_NOT_SUPPORTED;
}

// Reads the key's file id from the object and keeps its low 16 bits, the width the token calls
// take.
CK_RV RSAPrvHard::LookupKeyFid(uint16_t* fid) {
    uint32_t value = 0;
    const CK_RV rv = GetAttrKeyFid(key.get(), value);
    if (rv != CKR_OK) return rv;
    *fid = static_cast<uint16_t>(value & 0xFFFF);
    return CKR_OK;
}

// Runs the private-key operation on one k-byte block and always delivers k bytes on success. On
// entry *pOutLen is the capacity of out and must be at least k.
CK_RV RSAPrvHard::CardRaw(const uint8_t* block, uint8_t* out, uint32_t* pOutLen) {
    uint16_t fid = 0;
    const CK_RV rv = LookupKeyFid(&fid);
    if (rv != CKR_OK) return rv;
    if (token == nullptr) return CKR_DEVICE_ERROR;
    uint32_t len = *pOutLen;
    if (token->RsaPrivateRaw(fid, block, k, out, &len) != CKR_OK) return CKR_DEVICE_ERROR;
    if (len > k || *pOutLen < k) return CKR_DEVICE_ERROR;
    // A card may leave out the leading zero bytes of its result; every raw
    // output is k bytes.
    if (len < k) {
        // For k = 128 and a 127-byte result, the bytes move up by one and out[0] becomes zero.
        // Source and destination overlap, so memcpy would not do.
        std::memmove(out + (k - len), out, len);
        std::memset(out, 0, k - len);
    }
    *pOutLen = k;
    return CKR_OK;
}

// ---- PKCS#1 v1.5 ----

CK_RV RSAPKCSPrvHardSign::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> newKey) {
    const CK_RV rv = RSAPrvHard::Init(mechanism, std::move(newKey));
    if (rv != CKR_OK) return rv;
    // The base Init has already rejected a null mechanism, so it can be read here.
    return mechanism->mechanism == CKM_RSA_PKCS ? CKR_OK : CKR_MECHANISM_INVALID;
}

CK_RV RSAPKCSPrvHardSign::Execute(const uint8_t* in, uint32_t inLen, uint8_t* out,
                                  uint32_t* pOutLen) {
    if (pOutLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (inLen == 0 || inLen + PKCS1_OVERHEAD > k) return CKR_DATA_LEN_RANGE;
    if (in == nullptr) return CKR_ARGUMENTS_BAD;
    bool write = false;
    CK_RV rv = CheckOutputLength(out, pOutLen, k, &write);
    // When write stays false the call ends with CheckOutputLength's own result, before any block
    // is built or the token is used. The other Execute and Final methods follow the same pattern.
    if (!write) return rv;
    SecureBytes block(k, 0);
    if (Pkcs1Type1Pad(block.data(), static_cast<int32_t>(k), in, static_cast<int32_t>(inLen)) !=
        CKR_OK) {
        return CKR_GENERAL_ERROR;
    }
    return CardRaw(block.data(), out, pOutLen);
}

CK_RV RSAPKCSPrvHardDecrypt::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> newKey) {
    const CK_RV rv = RSAPrvHard::Init(mechanism, std::move(newKey));
    if (rv != CKR_OK) return rv;
    return mechanism->mechanism == CKM_RSA_PKCS ? CKR_OK : CKR_MECHANISM_INVALID;
}

// Decrypts one or more k-byte blocks and joins their messages: with k = 128, a 256-byte input is
// two blocks. All token work is done before the padding of any block is examined.
CK_RV RSAPKCSPrvHardDecrypt::Execute(const uint8_t* in, uint32_t inLen, uint8_t* out,
                                     uint32_t* pOutLen) {
    if (pOutLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (inLen == 0 || k == 0 || inLen % k != 0) return CKR_DATA_LEN_RANGE;
    if (in == nullptr) return CKR_ARGUMENTS_BAD;
    // A length query is answered with inLen, an upper bound, because the real length is known only
    // after decryption.
    if (out == nullptr) {
        *pOutLen = inLen;
        return CKR_OK;
    }
    uint16_t fid = 0;
    CK_RV rv = LookupKeyFid(&fid);
    if (rv != CKR_OK) return rv;
    SecureBytes work(inLen, 0);
    for (uint32_t off = 0; off < inLen; off += k) {
        uint32_t len = k;
        if (token == nullptr || token->RsaPrivateRaw(fid, in + off, k, work.data() + off, &len) !=
                                    CKR_OK) {
            return CKR_DEVICE_ERROR;
        }
        // This path calls the token directly instead of through CardRaw, so a short result is an
        // error and is not padded with zeros.
        if (len != k) return CKR_GENERAL_ERROR;
    }
    // Every block is checked before any answer, and every padding fault
    // gives the same code.
    uint32_t allGood = ~static_cast<uint32_t>(0);
    SecureBytes message;
    // The joined messages cannot exceed inLen, so the inserts below never reallocate.
    message.reserve(inLen);
    for (uint32_t off = 0; off < inLen; off += k) {
        uint32_t good = 0;
        uint32_t msgOff = 0;
        uint32_t msgLen = 0;
        Pkcs1Type2Check(work.data() + off, k, &good, &msgOff, &msgLen);
        allGood &= good;
        // A bad block has good = 0, which makes both length and offset zero: nothing is appended
        // and the loop still goes on to the next block.
        const uint32_t take = msgLen & good;
        const uint32_t from = off + (msgOff & good);
        message.insert(message.end(), work.begin() + from, work.begin() + from + take);
    }
    if (allGood == 0) return CKR_ENCRYPTED_DATA_INVALID;
    const uint32_t total = static_cast<uint32_t>(message.size());
    // The exact size is known only now, so a caller with too small a buffer gets the needed length
    // after the token has already done the decryption.
    if (*pOutLen < total) {
        *pOutLen = total;
        return CKR_VENDOR_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, message.data(), total);
    *pOutLen = total;
    return CKR_OK;
}

// ---- Raw RSA ----

CK_RV RSAX509PrvHardSign::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> newKey) {
    const CK_RV rv = RSAPrvHard::Init(mechanism, std::move(newKey));
    if (rv != CKR_OK) return rv;
    return mechanism->mechanism == CKM_RSA_X_509 ? CKR_OK : CKR_MECHANISM_INVALID;
}

CK_RV RSAX509PrvHardSign::Execute(const uint8_t* in, uint32_t inLen, uint8_t* out,
                                  uint32_t* pOutLen) {
    if (pOutLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (inLen == 0 || inLen > k) return CKR_DATA_LEN_RANGE;
    if (in == nullptr) return CKR_ARGUMENTS_BAD;
    bool write = false;
    CK_RV rv = CheckOutputLength(out, pOutLen, k, &write);
    if (!write) return rv;
    SecureBytes block(k, 0);
    // Right-aligns the input in the block, which keeps its value as a big-endian number: 20 bytes
    // with k = 128 get 108 zero bytes in front.
    std::memcpy(block.data() + (k - inLen), in, inLen);
    rv = CardRaw(block.data(), out, pOutLen);
    if (rv == CKR_OK) *pOutLen = k;
    return rv;
}

CK_RV RSAX509PrvHardDecrypt::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> newKey) {
    const CK_RV rv = RSAPrvHard::Init(mechanism, std::move(newKey));
    if (rv != CKR_OK) return rv;
    return mechanism->mechanism == CKM_RSA_X_509 ? CKR_OK : CKR_MECHANISM_INVALID;
}

CK_RV RSAX509PrvHardDecrypt::Execute(const uint8_t* in, uint32_t inLen, uint8_t* out,
                                     uint32_t* pOutLen) {
    if (pOutLen == nullptr || in == nullptr) return CKR_ARGUMENTS_BAD;
    if (inLen != k) return CKR_DATA_LEN_RANGE;
    bool write = false;
    CK_RV rv = CheckOutputLength(out, pOutLen, k, &write);
    if (!write) return rv;
    // The whole block, leading zero bytes included: the caller removes its
    // own padding.
    return CardRaw(in, out, pOutLen);
}

// ---- PSS over a caller's hash ----

CK_RV RSAPSSPrvHardSign::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> newKey) {
    const CK_RV rv = RSAPrvHard::Init(mechanism, std::move(newKey));
    if (rv != CKR_OK) return rv;
    // Cleared before the checks, so an Init that fails on its parameters does not leave the
    // previous hash, mgf or salt length behind.
    hashAlg = 0;
    mgf = 0;
    sLen = 0;
    if (mechanism->mechanism != CKM_RSA_PKCS_PSS || mechanism->pParameter == nullptr ||
        mechanism->ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS)) {
        return CKR_MECHANISM_INVALID;
    }
    CK_RSA_PKCS_PSS_PARAMS params;
    // Copied rather than cast, so pParameter need not be aligned for the structure.
    std::memcpy(&params, mechanism->pParameter, sizeof(params));
    if (!RawPssMgfAccepted(params.hashAlg, params.mgf)) return CKR_MECHANISM_PARAM_INVALID;
    hashAlg = params.hashAlg;
    mgf = params.mgf;
    sLen = params.sLen;
    return CKR_OK;
}

CK_RV RSAPSSPrvHardSign::Execute(const uint8_t* in, uint32_t inLen, uint8_t* out,
                                 uint32_t* pOutLen) {
    // The input is the finished hash, not the message, so its length must match the algorithm
    // named at Init.
    if (pOutLen == nullptr || inLen != RsaHashLen(hashAlg) || in == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (inLen == 0 || inLen > k) return CKR_DATA_LEN_RANGE;
    bool write = false;
    CK_RV rv = CheckOutputLength(out, pOutLen, k, &write);
    if (!write) return rv;
    SecureBytes em(k, 0);
    // A salt length of zero in the parameters selects the longest salt that fits, through the -2
    // case of PssEncode.
    const int64_t salt = sLen == 0 ? -2 : static_cast<int64_t>(sLen);
    if (PssEncode(modBits, em.data(), k, in, hashAlg, MgfHashAlg(mgf), salt) != 1) {
        return CKR_DATA_INVALID;
    }
    rv = CardRaw(em.data(), out, pOutLen);
    if (rv == CKR_OK) *pOutLen = k;
    return rv;
}

// ---- OAEP ----

CK_RV RSAOAEPPrvHardDecrypt::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> newKey) {
    CK_RV rv = RSAPrvHard::Init(mechanism, std::move(newKey));
    if (rv != CKR_OK) return rv;
    if (mechanism->mechanism != CKM_RSA_PKCS_OAEP) return CKR_MECHANISM_INVALID;
    OaepParams params;
    rv = ReadOaepParams(mechanism, &params);
    if (rv != CKR_OK) return rv;
    hashAlg = params.hashAlg;
    mgf = params.mgf;
    label = std::move(params.label);
    return CKR_OK;
}

CK_RV RSAOAEPPrvHardDecrypt::Execute(const uint8_t* in, uint32_t inLen, uint8_t* out,
                                     uint32_t* pOutLen) {
    if (pOutLen == nullptr || in == nullptr) return CKR_ARGUMENTS_BAD;
    if (inLen != k) return CKR_DATA_LEN_RANGE;
    bool write = false;
    // The caller must offer k bytes although the message is shorter, since its length is not known
    // before decoding.
    CK_RV rv = CheckOutputLength(out, pOutLen, k, &write);
    if (!write) return rv;
    SecureBytes work(k, 0);
    uint32_t len = k;
    rv = CardRaw(in, work.data(), &len);
    if (rv != CKR_OK) return rv;
    if (len > k) return CKR_DEVICE_ERROR;
    // OaepDecode takes the result without its leading zeros and right-aligns it again from the
    // modulus length k.
    uint32_t skip = 0;
    while (skip < len && work[skip] == 0) ++skip;
    const int m = OaepDecode(hashAlg, MgfHashAlg(mgf), out, k, work.data() + skip, len - skip, k,
                             label.empty() ? nullptr : label.data(),
                             static_cast<uint32_t>(label.size()));
    if (m < 1) return CKR_GENERAL_ERROR;
    *pOutLen = static_cast<uint32_t>(m);
    return CKR_OK;
}

// ---- ANSI X9.31 ----

CK_RV RSAX931PrvHardSign::InitFor(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> newKey,
                                  CK_MECHANISM_TYPE required) {
    const CK_RV rv = RSAPrvHard::Init(mechanism, std::move(newKey));
    if (rv != CKR_OK) return rv;
    return mechanism->mechanism == required ? CKR_OK : CKR_MECHANISM_INVALID;
}

CK_RV RSAX931PrvHardSign::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> newKey) {
    return InitFor(mechanism, std::move(newKey), CKM_RSA_X9_31);
}

CK_RV RSAX931PrvHardSign::Execute(const uint8_t* in, uint32_t inLen, uint8_t* out,
                                  uint32_t* pOutLen) {
    if (in == nullptr || pOutLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (inLen == 0 || inLen + X931_OVERHEAD > k) return CKR_DATA_LEN_RANGE;
    bool write = false;
    CK_RV rv = CheckOutputLength(out, pOutLen, k, &write);
    if (!write) return rv;
    SecureBytes block(k, 0);
    if (X931Pad(block.data(), static_cast<int32_t>(k), in, static_cast<int32_t>(inLen)) !=
        CKR_OK) {
        return CKR_GENERAL_ERROR;
    }
    return CardRaw(block.data(), out, pOutLen);
}

RSAX931Sha1PrvHardSign::~RSAX931Sha1PrvHardSign() = default;

CK_RV RSAX931Sha1PrvHardSign::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> newKey) {
    const CK_RV rv = InitFor(mechanism, std::move(newKey), CKM_SHA1_RSA_X9_31);
    if (rv != CKR_OK) return rv;
    digest = NewDigestSoft(CKM_SHA_1);
    return digest ? CKR_OK : CKR_GENERAL_ERROR;
}

// One-shot form built from Update and Final. The output length is checked first, so data enter the
// digest only when a signature will be written.
CK_RV RSAX931Sha1PrvHardSign::Execute(const uint8_t* in, uint32_t inLen, uint8_t* out,
                                      uint32_t* pOutLen) {
    if (in == nullptr || inLen == 0 || pOutLen == nullptr) return CKR_ARGUMENTS_BAD;
    bool write = false;
    const uint32_t capacity = *pOutLen;
    CK_RV rv = CheckOutputLength(out, pOutLen, k, &write);
    if (!write) return rv;
    rv = Update(in, inLen, nullptr, nullptr);
    if (rv != CKR_OK) return rv;
    *pOutLen = capacity;
    return Final(out, pOutLen);
}

CK_RV RSAX931Sha1PrvHardSign::Update(const uint8_t* in, uint32_t inLen, uint8_t*, uint32_t*) {
    if (!digest) return CKR_ARGUMENTS_BAD;
    return digest->Update(in, inLen, nullptr, nullptr);
}

CK_RV RSAX931Sha1PrvHardSign::Final(uint8_t* out, uint32_t* pOutLen) {
    if (pOutLen == nullptr) return CKR_ARGUMENTS_BAD;
    bool write = false;
    CK_RV rv = CheckOutputLength(out, pOutLen, k, &write);
    // Leaving before digest->Final keeps the running hash intact, so Final can be called again
    // with a suitable buffer.
    if (!write) return rv;
    if (!digest) return CKR_ARGUMENTS_BAD;
    uint8_t hash[SHA1_LEN + 1] = {};
    rv = digest->Final(hash, nullptr);
    if (rv != CKR_OK) return rv;
    // The identifier byte follows the 20 digest bytes, making 21 bytes of data; the base Execute
    // adds the header, fill and CC around them.
    hash[SHA1_LEN] = X931_SHA1_ID;
    // The class name is needed: a plain Execute would pick this class's own method, which hashes
    // its input and calls Final again.
    return RSAX931PrvHardSign::Execute(hash, sizeof(hash), out, pOutLen);
}

// ---- Hash-and-sign ----

RSAHashPrvHardSign::~RSAHashPrvHardSign() {
    // Wipes the message bytes that Update collected for the token before the vector releases them.
    if (!message.empty()) mbedtls_platform_zeroize(message.data(), message.size());
}

// PKCS#1 v1.5 mechanisms pass without a parameter check. For PSS, both hash and mgf must equal the
// values in the mechanism's kHashSign row; other pairings are refused.
CK_RV RSAHashPrvHardSign::CheckParameter(const CK_MECHANISM* m) {
    const HashSignInfo* info = HashSignOf(LeafMechanism());
    if (info == nullptr || !info->pss) return CKR_OK;
    pssSaltLen = 0;
    if (m->pParameter == nullptr || m->ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS)) {
        return CKR_MECHANISM_INVALID;
    }
    CK_RSA_PKCS_PSS_PARAMS params;
    std::memcpy(&params, m->pParameter, sizeof(params));
    if (params.mgf != info->mgf || params.hashAlg != info->digest) return CKR_MECHANISM_INVALID;
    pssSaltLen = static_cast<int64_t>(params.sLen);
    return CKR_OK;
}

CK_RV RSAHashPrvHardSign::Init(const CK_MECHANISM* m, std::shared_ptr<IObj> newKey) {
    CK_RV rv = RSAPrvHard::Init(m, std::move(newKey));
    if (rv != CKR_OK) return rv;
    if (LeafMechanism() == CKM_SHA512_RSA_PKCS && k <= SHA512_BLOCK_FLOOR) {
        return CKR_ARGUMENTS_BAD;
    }
    if (m->mechanism != LeafMechanism()) return CKR_MECHANISM_INVALID;
    rv = CheckParameter(m);
    if (rv != CKR_OK) return rv;
    mechanism = m->mechanism;
    // Each LeafMechanism needs a row in kHashSign, because the digest is read directly from the
    // lookup result.
    digest = NewDigestSoft(HashSignOf(mechanism)->digest);
    return digest ? CKR_OK : CKR_GENERAL_ERROR;
}

// Signs a whole message in one call. A token that supports the mechanism receives the message
// itself and does the hashing; otherwise the host hashes it and only the padded block goes to the
// token.
CK_RV RSAHashPrvHardSign::Execute(const uint8_t* in, uint32_t inLen, uint8_t* out,
                                  uint32_t* pOutLen) {
    if (pOutLen == nullptr || (in == nullptr && inLen != 0)) return CKR_ARGUMENTS_BAD;
    bool write = false;
    CK_RV rv = CheckOutputLength(out, pOutLen, k, &write);
    if (!write) return rv;
    uint16_t fid = 0;
    rv = LookupKeyFid(&fid);
    if (rv != CKR_OK) return rv;
    if (token != nullptr && token->IsAlgSupported(mechanism)) {
        return token->RsaSignWithCardHash(fid, in, inLen, out, pOutLen, mechanism) == CKR_OK
                   ? CKR_OK
                   : CKR_DEVICE_ERROR;
    }
    if (!digest) return CKR_ARGUMENTS_BAD;
    rv = digest->Update(in, inLen, nullptr, nullptr);
    if (rv != CKR_OK) return rv;
    return HostSign(out, pOutLen);
}

CK_RV RSAHashPrvHardSign::Update(const uint8_t* in, uint32_t inLen, uint8_t*, uint32_t*) {
    if (in == nullptr && inLen != 0) return CKR_ARGUMENTS_BAD;
    if (token != nullptr && token->IsAlgSupported(mechanism)) {
        // The token takes the message in a single call, so the pieces are collected here until
        // Final. Final repeats the IsAlgSupported test, and its answer must match the one given
        // during Update.
        message.insert(message.end(), in, in + inLen);
        return CKR_OK;
    }
    if (!digest) return CKR_ARGUMENTS_BAD;
    return digest->Update(in, inLen, nullptr, nullptr);
}

CK_RV RSAHashPrvHardSign::Final(uint8_t* out, uint32_t* pOutLen) {
    if (pOutLen == nullptr) return CKR_ARGUMENTS_BAD;
    bool write = false;
    CK_RV rv = CheckOutputLength(out, pOutLen, k, &write);
    if (!write) return rv;
    uint16_t fid = 0;
    rv = LookupKeyFid(&fid);
    if (rv != CKR_OK) return rv;
    if (token != nullptr && token->IsAlgSupported(mechanism)) {
        return token->RsaSignWithCardHash(fid, message.data(),
                                          static_cast<uint32_t>(message.size()), out, pOutLen,
                                          mechanism) == CKR_OK
                   ? CKR_OK
                   : CKR_DEVICE_ERROR;
    }
    if (!digest) return CKR_ARGUMENTS_BAD;
    return HostSign(out, pOutLen);
}

// Finishes the running digest, pads it and has the token apply the key. Callers must have checked
// that digest is set.
CK_RV RSAHashPrvHardSign::HostSign(uint8_t* out, uint32_t* pOutLen) {
    const HashSignInfo* info = HashSignOf(mechanism);
    if (info == nullptr) return CKR_GENERAL_ERROR;
    uint8_t hash[MAX_HASH_LEN] = {};
    // GetBlockSize is used here as the digest's output length; the check after it keeps
    // digest->Final within hash.
    const uint32_t hLen = digest->GetBlockSize();
    if (hLen > sizeof(hash)) return CKR_GENERAL_ERROR;
    CK_RV rv = digest->Final(hash, nullptr);
    if (rv != CKR_OK) return rv;
    SecureBytes block(k, 0);
    if (info->pss) {
        // As in RSAPSSPrvHardSign, a requested salt length of zero becomes the longest salt that
        // fits.
        const int64_t salt = pssSaltLen == 0 ? -2 : pssSaltLen;
        if (PssEncode(modBits, block.data(), k, hash, info->digest, info->digest, salt) != 1) {
            return CKR_GENERAL_ERROR;
        }
    } else {
        // Prefix and hash are joined without a gap. SHA-256 gives 19 + 32 = 51 bytes, which for k
        // = 128 leaves 128 - 51 - 3 = 74 bytes of FF padding.
        uint8_t digestInfo[sizeof(info->prefix) + MAX_HASH_LEN] = {};
        std::memcpy(digestInfo, info->prefix, info->prefixLen);
        std::memcpy(digestInfo + info->prefixLen, hash, hLen);
        if (Pkcs1Type1Pad(block.data(), static_cast<int32_t>(k), digestInfo,
                          static_cast<int32_t>(info->prefixLen + hLen)) != CKR_OK) {
            return CKR_GENERAL_ERROR;
        }
    }
    return CardRaw(block.data(), out, pOutLen);
}
