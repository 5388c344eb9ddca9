/*
 * Does the card's RSA work through OpenSSL and its elliptic-curve, digest and block-cipher work
 * through mbedTLS. Keys are kept in KeyPair as big-endian byte strings; each function loads them
 * into library objects for one call and frees those before returning, so no state carries over
 * between calls. Failure is reported as false, a status word or, from CardRandom, -1. Some outputs
 * may be partly written by then, so check the result before using them.
 */
#include "vcard/card_crypto.h"

#include <sys/random.h>

#include <cstring>

#include <mbedtls/aes.h>
#include <mbedtls/des.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "vcard/status_words.h"

namespace vcard {
namespace {

constexpr size_t kSha1Len = 20;
constexpr size_t kSha256Len = 32;
constexpr size_t kSha1Words = 5;
constexpr size_t kSha256Words = 8;
constexpr size_t kDesBlock = 8;
constexpr size_t kAesBlock = 16;
constexpr size_t kDesKeyLen = 8;
constexpr size_t kDes2KeyLen = 16;
constexpr size_t kDes3KeyLen = 24;
constexpr unsigned kBlockShift = 6;         // 64-byte blocks
constexpr unsigned kBlocksHighShift = 26;   // 32 - kBlockShift

const uint8_t kSha1DigestInfo[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                   0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
const uint8_t kSha256DigestInfo[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// Gives the shortest form without leading zeros, and an empty buffer for zero. RsaPrivateOp relies
// on this when it takes the size of rsaN as the modulus length.
SecureBytes BnBytes(const BIGNUM* bn) {
    SecureBytes out(static_cast<size_t>(BN_num_bytes(bn)));
    if (!out.empty()) BN_bn2bin(bn, out.data());
    return out;
}

// BIGNUMs released (and wiped) on every exit path.
struct BnHolder {
    BIGNUM* bn = nullptr;
    // BN_clear_free ignores null, so a holder that was never filled needs no special case.
    ~BnHolder() { BN_clear_free(bn); }
};

mbedtls_ecp_group_id GroupOf(EcCurve c) {
    switch (c) {
    case EcCurve::kP192:
        return MBEDTLS_ECP_DP_SECP192R1;
    case EcCurve::kP256:
        return MBEDTLS_ECP_DP_SECP256R1;
    case EcCurve::kNone:
        break;
    }
    return MBEDTLS_ECP_DP_NONE;
}

// An EC group with a private value and a public point, freed on every path.
struct EcWork {
    mbedtls_ecp_group grp;
    mbedtls_mpi d;
    mbedtls_ecp_point q;
    // The free calls in the destructor need initialised objects, even when Load is never reached
    // or fails.
    EcWork() {
        mbedtls_ecp_group_init(&grp);
        mbedtls_mpi_init(&d);
        mbedtls_ecp_point_init(&q);
    }
    ~EcWork() {
        mbedtls_ecp_group_free(&grp);
        mbedtls_mpi_free(&d);
        mbedtls_ecp_point_free(&q);
    }
    // Must succeed before grp is used; kNone stops here without reaching the library.
    bool Load(EcCurve c) { return GroupOf(c) != MBEDTLS_ECP_DP_NONE && mbedtls_ecp_group_load(&grp, GroupOf(c)) == 0; }
};

// Pads on the left to a fixed width: a value of 31 significant bytes at width 32 gets one leading
// 00. A value too large for width fails.
bool WriteMpi(const mbedtls_mpi& v, size_t width, SecureBytes* out) {
    out->assign(width, 0);
    return mbedtls_mpi_write_binary(&v, out->data(), width) == 0;
}

}  // namespace

// Has the shape of an mbedTLS random callback, where 0 means success and the first argument is the
// caller's context, not needed here.
int CardRandom(void* /*unused*/, unsigned char* out, size_t len) {
    size_t got = 0;
    while (got < len) {
        // getrandom may deliver fewer bytes than asked for, so the loop goes on from where it
        // stopped; an error gives up on the whole request.
        const ssize_t n = getrandom(out + got, len - got, 0);
        if (n <= 0) return -1;
        got += static_cast<size_t>(n);
    }
    return 0;
}

bool GenerateRsaKey(unsigned bits, KeyPair* out) {
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
    if (pkey == nullptr) return false;
    BnHolder n, e, d;
    // Each holder starts at null, which makes OpenSSL allocate a new BIGNUM that the holder then
    // owns. The last test turns down a key whose exponent is not kRsaPublicExponent.
    const bool ok = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n.bn) == 1 &&
                    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e.bn) == 1 &&
                    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &d.bn) == 1 && BN_is_word(e.bn, kRsaPublicExponent);
    // The numbers fetched above are copies, so the key can go before they are written out.
    EVP_PKEY_free(pkey);
    if (!ok) return false;
    out->rsaN = BnBytes(n.bn);
    out->rsaE = BnBytes(e.bn);
    out->rsaD = BnBytes(d.bn);
    return true;
}

// The bare private operation, in^d mod n: no padding is added, checked or removed, so that is up
// to the caller. Input shorter than the modulus is read as a big-endian number.
uint16_t RsaPrivateOp(const KeyPair& key, const uint8_t* in, size_t len, SecureBytes* out) {
    if (!key.HasRsaPrivate()) return sw::kRefDataUnusable;
    const size_t k = key.rsaN.size();
    if (len == 0 || len > k) return sw::kWrongLength;
    BnHolder n, d, x, r;
    n.bn = BN_bin2bn(key.rsaN.data(), static_cast<int>(k), nullptr);
    d.bn = BN_bin2bn(key.rsaD.data(), static_cast<int>(key.rsaD.size()), nullptr);
    x.bn = BN_bin2bn(in, static_cast<int>(len), nullptr);
    r.bn = BN_new();
    BN_CTX* bc = BN_CTX_new();
    if (n.bn == nullptr || d.bn == nullptr || x.bn == nullptr || r.bn == nullptr || bc == nullptr) {
        BN_CTX_free(bc);
        return sw::kUnknownError;
    }
    // The input must be below the modulus as a number, not just no longer than it; a larger one
    // would be reduced and give the result for a different input.
    if (BN_cmp(x.bn, n.bn) >= 0) {
        BN_CTX_free(bc);
        return sw::kWrongData;
    }
    // Marks the exponent as secret, so that OpenSSL keeps to code whose timing does not depend on
    // its bits.
    BN_set_flags(d.bn, BN_FLG_CONSTTIME);
    const bool ok = BN_mod_exp_mont_consttime(r.bn, x.bn, d.bn, n.bn, bc, nullptr) == 1;
    BN_CTX_free(bc);
    // The Montgomery routine needs an odd modulus, so a damaged key can end here; that is why the
    // key is blamed and not the data.
    if (!ok) return sw::kRefDataUnusable;
    out->assign(k, 0);
    // The answer always has the length of the modulus: with 256 bytes, a result of 255 significant
    // bytes starts with 00.
    if (BN_bn2binpad(r.bn, out->data(), static_cast<int>(k)) != static_cast<int>(k)) return sw::kUnknownError;
    return sw::kOk;
}

bool GenerateEcKey(EcCurve curve, KeyPair* out) {
    EcWork w;
    if (!w.Load(curve) || mbedtls_ecp_gen_keypair(&w.grp, &w.d, &w.q, CardRandom, nullptr) != 0) return false;
    const size_t width = EcFieldLen(curve);
    out->curve = curve;
    // All three values get the field width of the curve. The writes stop at the first failure,
    // leaving the rest of out as it was.
    return WriteMpi(w.d, width, &out->ecD) && WriteMpi(w.q.X, width, &out->ecX) && WriteMpi(w.q.Y, width, &out->ecY);
}

bool EcPrivateValid(EcCurve curve, const uint8_t* d, size_t len) {
    EcWork w;
    // Besides the exact length, the value must lie from 1 to one below the group order, which
    // mbedtls_ecp_check_privkey tests.
    return w.Load(curve) && len == EcFieldLen(curve) && mbedtls_mpi_read_binary(&w.d, d, len) == 0 &&
           mbedtls_ecp_check_privkey(&w.grp, &w.d) == 0;
}

bool EcPublicValid(EcCurve curve, const uint8_t* x, const uint8_t* y, size_t len) {
    EcWork w;
    // Z = 1 marks X and Y as plain affine coordinates, the form the check expects. It then tests
    // that the point lies on the curve.
    return w.Load(curve) && len == EcFieldLen(curve) && mbedtls_mpi_read_binary(&w.q.X, x, len) == 0 &&
           mbedtls_mpi_read_binary(&w.q.Y, y, len) == 0 && mbedtls_mpi_lset(&w.q.Z, 1) == 0 &&
           mbedtls_ecp_check_pubkey(&w.grp, &w.q) == 0;
}

bool EcdsaSign(const KeyPair& key, const uint8_t* hash, size_t len, std::vector<uint8_t>* sig) {
    if (!key.HasEcPrivate()) return false;
    EcWork w;
    // Unlike the members of w, these two are freed by hand at the end, so there must be no early
    // return in between.
    mbedtls_mpi r, s;
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    const size_t width = EcFieldLen(key.curve);
    // mbedTLS uses only the leftmost bits of a hash longer than the group order, so a 32-byte hash
    // works with P-192 too.
    bool ok = w.Load(key.curve) && mbedtls_mpi_read_binary(&w.d, key.ecD.data(), key.ecD.size()) == 0 &&
              mbedtls_ecdsa_sign(&w.grp, &r, &s, &w.d, hash, len, CardRandom, nullptr) == 0;
    if (ok) {
        // The signature is r followed by s, each padded to the field width, without DER around
        // them: 64 bytes for P-256 and 48 for P-192.
        sig->assign(2 * width, 0);
        ok = mbedtls_mpi_write_binary(&r, sig->data(), width) == 0 &&
             mbedtls_mpi_write_binary(&s, sig->data() + width, width) == 0;
    }
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&s);
    return ok;
}

size_t DigestLen(HashAlg alg) { return alg == HashAlg::kSha1 ? kSha1Len : kSha256Len; }

bool Digest(HashAlg alg, const uint8_t* data, size_t len, uint8_t* out) {
    if (alg == HashAlg::kSha1) return mbedtls_sha1_ret(data, len, out) == 0;
    // The final 0 selects SHA-256; 1 would give SHA-224.
    return mbedtls_sha256_ret(data, len, out, 0) == 0;
}

// Finishes a hash whose first blocks were computed elsewhere. state holds the intermediate words,
// high byte first, blocks the number of 64-byte blocks already hashed, and tail the bytes still to
// come. The state must stand at a block boundary, since the fresh context starts with an empty
// buffer.
bool ResumeDigest(HashAlg alg, const uint8_t* state, uint32_t blocks, const uint8_t* tail, size_t tailLen,
                  uint8_t* out) {
    auto word = [state](size_t i) {
        return (static_cast<uint32_t>(state[4 * i]) << 24) | (static_cast<uint32_t>(state[4 * i + 1]) << 16) |
               (static_cast<uint32_t>(state[4 * i + 2]) << 8) | state[4 * i + 3];
    };
    // The byte count so far, blocks * 64, split over two 32-bit words: 3 blocks give 192 and 0,
    // while 0x04000000 blocks give 0 and 1. The final padding includes this length, so a wrong
    // count changes the digest.
    const uint32_t lowBytes = blocks << kBlockShift;
    const uint32_t highBytes = blocks >> kBlocksHighShift;
    bool ok;
    if (alg == HashAlg::kSha1) {
        mbedtls_sha1_context c;
        mbedtls_sha1_init(&c);
        // Must come before the words are set, because it loads the standard starting state and
        // zeroes the totals.
        ok = mbedtls_sha1_starts_ret(&c) == 0;
        for (size_t i = 0; i < kSha1Words; ++i) c.state[i] = word(i);
        c.total[0] = lowBytes;
        c.total[1] = highBytes;
        ok = ok && mbedtls_sha1_update_ret(&c, tail, tailLen) == 0 && mbedtls_sha1_finish_ret(&c, out) == 0;
        mbedtls_sha1_free(&c);
    } else {
        mbedtls_sha256_context c;
        mbedtls_sha256_init(&c);
        ok = mbedtls_sha256_starts_ret(&c, 0) == 0;
        for (size_t i = 0; i < kSha256Words; ++i) c.state[i] = word(i);
        c.total[0] = lowBytes;
        c.total[1] = highBytes;
        ok = ok && mbedtls_sha256_update_ret(&c, tail, tailLen) == 0 && mbedtls_sha256_finish_ret(&c, out) == 0;
        mbedtls_sha256_free(&c);
    }
    return ok;
}

// Puts the fixed prefix for the algorithm before the digest: 15 + 20 = 35 bytes for SHA-1, 19 + 32
// = 51 for SHA-256. digest must hold DigestLen(alg) bytes.
std::vector<uint8_t> DigestInfo(HashAlg alg, const uint8_t* digest) {
    std::vector<uint8_t> out;
    if (alg == HashAlg::kSha1) {
        out.assign(std::begin(kSha1DigestInfo), std::end(kSha1DigestInfo));
    } else {
        out.assign(std::begin(kSha256DigestInfo), std::end(kSha256DigestInfo));
    }
    out.insert(out.end(), digest, digest + DigestLen(alg));
    return out;
}

size_t SymBlockLen(SymCipher cipher) { return cipher == SymCipher::kAes ? kAesBlock : kDesBlock; }

// Encrypts or decrypts whole blocks without padding; empty or uneven input is refused. CBC starts
// from a zero IV on every call, so a message split over two calls does not chain across them. In
// ECB mode the loops handle one block at a time, stopping at the first error.
bool SymCrypt(SymCipher cipher, bool cbc, bool encrypt, const uint8_t* key, size_t keyLen, const uint8_t* in,
              size_t len, uint8_t* out) {
    const size_t bs = SymBlockLen(cipher);
    if (len == 0 || len % bs != 0) return false;
    // Sized for the larger AES block; the DES modes use its first 8 bytes.
    uint8_t iv[kAesBlock] = {};
    // Stays -1 if no key is set, which is how a triple-DES key of neither 16 nor 24 bytes fails.
    int rc = -1;
    switch (cipher) {
    case SymCipher::kDes: {
        // Returns before the context exists, so there is nothing to free yet.
        if (keyLen != kDesKeyLen) return false;
        mbedtls_des_context c;
        mbedtls_des_init(&c);
        // The direction is fixed by the key schedule, which is why the ECB call below takes no
        // mode.
        rc = encrypt ? mbedtls_des_setkey_enc(&c, key) : mbedtls_des_setkey_dec(&c, key);
        const int mode = encrypt ? MBEDTLS_DES_ENCRYPT : MBEDTLS_DES_DECRYPT;
        if (rc == 0 && cbc) rc = mbedtls_des_crypt_cbc(&c, mode, len, iv, in, out);
        for (size_t off = 0; rc == 0 && !cbc && off < len; off += bs) rc = mbedtls_des_crypt_ecb(&c, in + off, out + off);
        mbedtls_des_free(&c);
        break;
    }
    case SymCipher::kDes3: {
        mbedtls_des3_context c;
        mbedtls_des3_init(&c);
        if (keyLen == kDes2KeyLen) {
            // With 16 bytes the first half serves again as the third key.
            rc = encrypt ? mbedtls_des3_set2key_enc(&c, key) : mbedtls_des3_set2key_dec(&c, key);
        } else if (keyLen == kDes3KeyLen) {
            rc = encrypt ? mbedtls_des3_set3key_enc(&c, key) : mbedtls_des3_set3key_dec(&c, key);
        }
        const int mode = encrypt ? MBEDTLS_DES_ENCRYPT : MBEDTLS_DES_DECRYPT;
        if (rc == 0 && cbc) rc = mbedtls_des3_crypt_cbc(&c, mode, len, iv, in, out);
        for (size_t off = 0; rc == 0 && !cbc && off < len; off += bs) rc = mbedtls_des3_crypt_ecb(&c, in + off, out + off);
        mbedtls_des3_free(&c);
        break;
    }
    case SymCipher::kAes: {
        mbedtls_aes_context c;
        mbedtls_aes_init(&c);
        // 16 bytes become 128 bits; mbedTLS rejects sizes other than 128, 192 and 256, and rc then
        // skips both modes.
        const unsigned bits = static_cast<unsigned>(keyLen * 8);
        rc = encrypt ? mbedtls_aes_setkey_enc(&c, key, bits) : mbedtls_aes_setkey_dec(&c, key, bits);
        const int mode = encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT;
        if (rc == 0 && cbc) rc = mbedtls_aes_crypt_cbc(&c, mode, len, iv, in, out);
        for (size_t off = 0; rc == 0 && !cbc && off < len; off += bs) {
            rc = mbedtls_aes_crypt_ecb(&c, mode, in + off, out + off);
        }
        mbedtls_aes_free(&c);
        break;
    }
    }
    // CBC leaves the last ciphertext block in iv as its chaining value, so it is wiped before
    // returning.
    mbedtls_platform_zeroize(iv, sizeof(iv));
    return rc == 0;
}

}  // namespace vcard
