/*
 * Wraps mbed TLS into the block-cipher operations of secure messaging. The public CBC functions
 * choose between an AES and a triple-DES helper by cipher; ECB is built on CBC, and the MAC uses
 * the AES helper or single-DES blocks. No state is kept between calls: each call sets up its own
 * key context and frees it before returning. Results are reported as a bool, and the length checks
 * come before any key is loaded.
 */
#include "vcard/cipher.h"

#include <cstring>

#include <mbedtls/aes.h>
#include <mbedtls/des.h>
#include <mbedtls/platform_util.h>

namespace vcard {
namespace {

constexpr size_t kAesBlock = 16;
constexpr size_t kDesBlock = 8;
constexpr size_t kSmKeyLen = 16;
constexpr size_t kDes3KeyLen = 24;
constexpr uint8_t kPadByte = 0x80;

bool AesCbc(int mode, const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t len, uint8_t* out) {
    // A length of zero passes this check: the key is still set up, no data is processed and the
    // result is true.
    if (len % kAesBlock != 0) return false;
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    // CBC decryption runs the inverse cipher, so it needs the decryption key schedule; the key
    // length is given in bits.
    int rc = mode == MBEDTLS_AES_ENCRYPT ? mbedtls_aes_setkey_enc(&ctx, key, 128)
                                         : mbedtls_aes_setkey_dec(&ctx, key, 128);
    uint8_t chain[kAesBlock];
    // mbedtls_aes_crypt_cbc overwrites the IV it is given with the last ciphertext block, so it
    // works on a copy and the caller's iv stays unchanged.
    memcpy(chain, iv, kAesBlock);
    if (rc == 0 && len > 0) rc = mbedtls_aes_crypt_cbc(&ctx, mode, len, chain, in, out);
    mbedtls_aes_free(&ctx);
    mbedtls_platform_zeroize(chain, sizeof(chain));
    return rc == 0;
}

bool Des3Cbc(int mode, const uint8_t* key, size_t keyLen, const uint8_t* iv, const uint8_t* in, size_t len,
             uint8_t* out) {
    if (len % kDesBlock != 0) return false;
    mbedtls_des3_context ctx;
    mbedtls_des3_init(&ctx);
    int rc;
    if (keyLen == kSmKeyLen) {
        rc = mode == MBEDTLS_DES_ENCRYPT ? mbedtls_des3_set2key_enc(&ctx, key) : mbedtls_des3_set2key_dec(&ctx, key);
    } else if (keyLen == kDes3KeyLen) {
        rc = mode == MBEDTLS_DES_ENCRYPT ? mbedtls_des3_set3key_enc(&ctx, key) : mbedtls_des3_set3key_dec(&ctx, key);
    } else {
        // Any other key length becomes an error code instead of an early return, so the context is
        // still freed and the chain wiped below.
        rc = -1;
    }
    uint8_t chain[kDesBlock];
    memcpy(chain, iv, kDesBlock);
    if (rc == 0 && len > 0) rc = mbedtls_des3_crypt_cbc(&ctx, mode, len, chain, in, out);
    mbedtls_des3_free(&ctx);
    mbedtls_platform_zeroize(chain, sizeof(chain));
    return rc == 0;
}

// Single DES of one block with the 8-byte key.
bool DesBlock(int mode, const uint8_t* key, const uint8_t* in, uint8_t* out) {
    // The result is written with a single ECB call, so in and out may be the same buffer;
    // ComputeSmMac relies on this.
    mbedtls_des_context ctx;
    mbedtls_des_init(&ctx);
    int rc = mode == MBEDTLS_DES_ENCRYPT ? mbedtls_des_setkey_enc(&ctx, key) : mbedtls_des_setkey_dec(&ctx, key);
    if (rc == 0) rc = mbedtls_des_crypt_ecb(&ctx, in, out);
    mbedtls_des_free(&ctx);
    return rc == 0;
}

}  // namespace

size_t BlockSize(SmCipher cipher) { return cipher == SmCipher::kAes ? kAesBlock : kDesBlock; }

bool EcbEncrypt(SmCipher cipher, const uint8_t* key, const uint8_t* in, size_t len, uint8_t* out) {
    // ECB is CBC restarted from a zero IV at every block.
    const size_t bs = BlockSize(cipher);
    if (len % bs != 0) return false;
    // Sixteen zero bytes serve both ciphers, since triple-DES reads only the first eight.
    static const uint8_t kZero[kAesBlock] = {};
    // With AES and 32 bytes this makes two calls, at offsets 0 and 16, each with a fresh zero IV,
    // so equal plaintext blocks give equal ciphertext blocks. If a later call fails, the blocks
    // before it have already been written to out.
    for (size_t off = 0; off < len; off += bs) {
        if (!CbcEncrypt(cipher, key, kZero, in + off, bs, out + off)) return false;
    }
    return true;
}

bool CbcEncrypt(SmCipher cipher, const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t len,
                uint8_t* out) {
    return cipher == SmCipher::kAes ? AesCbc(MBEDTLS_AES_ENCRYPT, key, iv, in, len, out)
                                    : Des3Cbc(MBEDTLS_DES_ENCRYPT, key, kSmKeyLen, iv, in, len, out);
}

bool CbcDecrypt(SmCipher cipher, const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t len,
                uint8_t* out) {
    return cipher == SmCipher::kAes ? AesCbc(MBEDTLS_AES_DECRYPT, key, iv, in, len, out)
                                    : Des3Cbc(MBEDTLS_DES_DECRYPT, key, kSmKeyLen, iv, in, len, out);
}

bool Des3CbcEncrypt(const uint8_t* key, size_t keyLen, const uint8_t* iv, const uint8_t* in, size_t len,
                    uint8_t* out) {
    return Des3Cbc(MBEDTLS_DES_ENCRYPT, key, keyLen, iv, in, len, out);
}

void AppendPadding(SecureBytes& data, size_t blockSize) {
    // The marker byte is added even when the data already fills its last block, so padding can
    // always be recognised and removed. With blocks of 8, 13 bytes gain 80 00 00 and become 16,
    // while 16 bytes gain a whole block and become 24.
    data.push_back(kPadByte);
    while (data.size() % blockSize != 0) data.push_back(0);
}

bool StripPadding(SecureBytes& data) {
    size_t n = data.size();
    while (n > 0 && data[n - 1] == 0) --n;
    // Empty or all-zero data ends with n at 0, which must be tested before data[n - 1] is read. On
    // failure the data keeps its length and content.
    if (n == 0 || data[n - 1] != kPadByte) return false;
    data.resize(n - 1);
    return true;
}

bool ComputeSmMac(SmCipher cipher, const uint8_t* macKey, const uint8_t* ssc, const uint8_t* in, size_t len,
                  uint8_t* out) {
    const size_t bs = BlockSize(cipher);
    // Empty input is refused because both MACs need a last block; with len 0 the AES branch would
    // compute an offset before the start of its buffer.
    if (len == 0 || len % bs != 0) return false;
    if (cipher == SmCipher::kAes) {
        SecureBytes enc(len);
        if (!AesCbc(MBEDTLS_AES_ENCRYPT, macKey, ssc, in, len, enc.data())) return false;
        // The whole CBC output is produced, but only its last block depends on all the input. For
        // 48 bytes the MAC is bytes 32 to 39.
        memcpy(out, enc.data() + len - kAesBlock, 8);
        return true;
    }
    // Single-DES CBC under K1 over the whole input, then the last block
    // decrypted under K2 and encrypted again under K1.
    const uint8_t* k1 = macKey;
    // The second half of the 16-byte MAC key. It is used only in the closing decryption, not in
    // the chaining loop.
    const uint8_t* k2 = macKey + kDesBlock;
    uint8_t h[kDesBlock];
    memcpy(h, ssc, kDesBlock);
    bool ok = true;
    for (size_t off = 0; ok && off < len; off += kDesBlock) {
        // h carries the chain: it starts as the counter bytes, and each input block is XORed into
        // it before it is encrypted in place.
        for (size_t i = 0; i < kDesBlock; ++i) h[i] ^= in[off + i];
        ok = DesBlock(MBEDTLS_DES_ENCRYPT, k1, h, h);
    }
    ok = ok && DesBlock(MBEDTLS_DES_DECRYPT, k2, h, h) && DesBlock(MBEDTLS_DES_ENCRYPT, k1, h, h);
    if (ok) memcpy(out, h, kDesBlock);
    mbedtls_platform_zeroize(h, sizeof(h));
    return ok;
}

bool ConstantTimeEqual(const uint8_t* a, const uint8_t* b, size_t len) {
    uint8_t diff = 0;
    // Differences are gathered with OR and no early exit, which keeps the running time tied to len
    // alone. A len of 0 compares as equal.
    for (size_t i = 0; i < len; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace vcard
