/*
 * Adds and removes block-cipher and RSA padding, and expands a seed into a mask with MGF1. The RSA
 * pad functions fill exactly k bytes of out, and their unpad counterparts check the framing before
 * they copy the data and set its length. PKCS #1 types 1 and 2 share their scanning and copying
 * helpers and differ in which padding bytes they allow. Apart from the Blocker passed to Pkcs5Pad,
 * the functions work on caller buffers and keep no state between calls.
 */
#include "alg/padding.h"

#include "common/result_codes.h"
#include "common/util/random.h"

#include <mbedtls/platform_util.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr uint8_t kPkcs1Type1 = 0x01;
constexpr uint8_t kPkcs1Type2 = 0x02;
constexpr int32_t kPkcs1Overhead = 11;  // 00, type, 8 padding bytes, 00
constexpr int32_t kPkcs1MinPadding = 8;

constexpr uint8_t kX931Bare = 0x6A;
constexpr uint8_t kX931Padded = 0x6B;
constexpr uint8_t kX931Fill = 0xBB;
constexpr uint8_t kX931Mark = 0xBA;
constexpr uint8_t kX931Trailer = 0xCC;

// Checks the header 00 type and counts the padding bytes after it up to the
// 00 separator. Answers the count, or -1 when a byte that type 1 does not
// allow was met; *found tells whether the separator was there.
int32_t ScanPkcs1(const uint8_t* in, int32_t inLen, uint8_t type, bool* found) {
    // The count excludes the two header bytes, so the separator sits at in[2 + i] and the data
    // begins at in[3 + i]. For 00 02, eight padding bytes, 00 and five data bytes, the count is 8.
    int32_t i = 0;
    *found = false;
    for (; i < inLen - 2; ++i) {
        const uint8_t b = in[2 + i];
        if (b == 0x00) {
            *found = true;
            break;
        }
        if (type == kPkcs1Type1 && b != 0xFF) {
            return -1;
        }
    }
    return i;
}

CK_RV CopyPkcs1Data(uint8_t* out, int32_t* pOutLen, const uint8_t* in, int32_t inLen,
                    int32_t padding) {
    // The 3 covers both header bytes and the separator: 16 bytes in with 8 of padding leave 5 of
    // data.
    const int32_t dataLen = inLen - padding - 3;
    // *pOutLen holds the capacity on entry and the data length on success; it is left unchanged on
    // error.
    if (dataLen > *pOutLen) {
        return CKR_VENDOR_BUFFER_TOO_SMALL;
    }
    // Empty data is valid, and out may then be null.
    if (dataLen > 0) {
        if (out == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        std::memcpy(out, in + padding + 3, static_cast<size_t>(dataLen));
    }
    *pOutLen = dataLen;
    return CKR_OK;
}

bool Pkcs1PadArgsBad(const uint8_t* out, int32_t k, const uint8_t* data, int32_t dLen) {
    return out == nullptr || k < 0 || dLen < 0 || (data == nullptr && dLen != 0);
}

}  // namespace

CK_RV Pkcs5Pad(Blocker& buffer, uint32_t blockSize) {
    // Each padding byte holds the padding length, so a block above 255 bytes could not be
    // expressed.
    if (blockSize == 0 || blockSize > 0xFF) {
        return CKR_ARGUMENTS_BAD;
    }
    // With 8-byte blocks, 13 bytes get 3 more, and 16 bytes get a whole block of 8. There is at
    // least one padding byte, which is what lets Pkcs5Unpad read the last byte as a count.
    const uint32_t n = blockSize - buffer.Size() % blockSize;
    uint8_t pad[0xFF];
    std::memset(pad, static_cast<int>(n), n);
    return buffer.Append(pad, n);
}

CK_RV Pkcs5Unpad(const uint8_t* data, uint32_t len, uint32_t blockSize, uint32_t* newLen) {
    if (data == nullptr || newLen == nullptr || len == 0 || len < blockSize) {
        return CKR_ARGUMENTS_BAD;
    }
    const uint32_t n = data[len - 1];
    // Must come before the loop: with len at least blockSize, it keeps len - n from wrapping. For
    // 16 bytes ending in 03 03 03 the new length is 13.
    if (n == 0 || n > blockSize) {
        return CKR_GENERAL_ERROR;
    }
    for (uint32_t i = len - n; i < len; ++i) {
        if (data[i] != n) {
            return CKR_DATA_INVALID;
        }
    }
    *newLen = len - n;
    return CKR_OK;
}

CK_RV Pkcs1Type1Pad(uint8_t* out, int32_t k, const uint8_t* data, int32_t dLen) {
    if (Pkcs1PadArgsBad(out, k, data, dLen)) {
        return CKR_ARGUMENTS_BAD;
    }
    // A k below 11 fails here even for empty data. Passing leaves at least 8 padding bytes, the
    // minimum the unpad functions insist on.
    if (dLen > k - kPkcs1Overhead) {
        return CKR_DATA_LEN_RANGE;
    }
    // For k = 128 and 20 bytes of data this is 105, and 2 + 105 + 1 + 20 fills the 128 bytes.
    const int32_t ps = k - dLen - 3;
    out[0] = 0x00;
    out[1] = kPkcs1Type1;
    std::memset(out + 2, 0xFF, static_cast<size_t>(ps));
    out[2 + ps] = 0x00;
    if (dLen > 0) {
        std::memcpy(out + 3 + ps, data, static_cast<size_t>(dLen));
    }
    return CKR_OK;
}

CK_RV Pkcs1Type2Pad(uint8_t* out, int32_t k, const uint8_t* data, int32_t dLen) {
    if (Pkcs1PadArgsBad(out, k, data, dLen)) {
        return CKR_ARGUMENTS_BAD;
    }
    if (dLen > k - kPkcs1Overhead) {
        return CKR_DATA_LEN_RANGE;
    }
    const int32_t ps = k - dLen - 3;
    out[0] = 0x00;
    out[1] = kPkcs1Type2;
    uint8_t* random = out + 2;
    if (GenRandomBytes(random, ps) <= 0) {
        return CKR_GENERAL_ERROR;
    }
    // A zero among the padding bytes would be taken for the separator when unpadding, so each one
    // is drawn again until it is non-zero.
    for (int32_t i = 0; i < ps; ++i) {
        while (random[i] == 0x00) {
            if (GenRandomBytes(random + i, 1) <= 0) {
                return CKR_GENERAL_ERROR;
            }
        }
    }
    out[2 + ps] = 0x00;
    if (dLen > 0) {
        std::memcpy(out + 3 + ps, data, static_cast<size_t>(dLen));
    }
    return CKR_OK;
}

CK_RV Pkcs1Type1Unpad(uint8_t* out, int32_t* pOutLen, const uint8_t* in, int32_t inLen) {
    if (in == nullptr || pOutLen == nullptr || inLen < 2) {
        return CKR_ARGUMENTS_BAD;
    }
    if (in[0] != 0x00 || in[1] != kPkcs1Type1) {
        return CKR_ARGUMENTS_BAD;
    }
    bool found = false;
    // A negative count means a byte other than FF before the separator, which gets its own error
    // code, distinct from a missing separator or too little padding.
    const int32_t i = ScanPkcs1(in, inLen, kPkcs1Type1, &found);
    if (i < 0) {
        return CKR_GENERAL_ERROR;
    }
    if (!found) {
        return CKR_DATA_LEN_RANGE;
    }
    if (i < kPkcs1MinPadding) {
        return CKR_ARGUMENTS_BAD;
    }
    return CopyPkcs1Data(out, pOutLen, in, inLen, i);
}

CK_RV Pkcs1Type2Unpad(uint8_t* out, int32_t* pOutLen, const uint8_t* in, int32_t inLen) {
    if (in == nullptr || pOutLen == nullptr || inLen < 2) {
        return CKR_ARGUMENTS_BAD;
    }
    if (in[0] != 0x00 || in[1] != kPkcs1Type2) {
        return CKR_ARGUMENTS_BAD;
    }
    bool found = false;
    const int32_t i = ScanPkcs1(in, inLen, kPkcs1Type2, &found);
    // Type 2 padding may hold any non-zero byte, so the scan cannot answer -1; a missing separator
    // and short padding share one code.
    if (!found || i < kPkcs1MinPadding) {
        return CKR_DATA_LEN_RANGE;
    }
    return CopyPkcs1Data(out, pOutLen, in, inLen, i);
}

CK_RV X931Pad(uint8_t* out, int32_t k, const uint8_t* data, int32_t dLen) {
    if (Pkcs1PadArgsBad(out, k, data, dLen)) {
        return CKR_ARGUMENTS_BAD;
    }
    // b counts the bytes left after the data, the leading byte and the trailer. For k = 128 and
    // dLen = 20 it is 106: the header 6B, then 105 fill bytes, the mark, the data and the trailer.
    const int32_t b = k - dLen - 2;
    if (b < 0) {
        return CKR_VENDOR_BUFFER_TOO_SMALL;
    }
    uint8_t* p = out;
    // With no room to spare the header 6A is followed directly by the data, with neither fill nor
    // mark.
    if (b == 0) {
        *p++ = kX931Bare;
    } else {
        *p++ = kX931Padded;
        std::memset(p, kX931Fill, static_cast<size_t>(b - 1));
        p += b - 1;
        *p++ = kX931Mark;
    }
    if (dLen > 0) {
        std::memcpy(p, data, static_cast<size_t>(dLen));
        p += dLen;
    }
    *p = kX931Trailer;
    return CKR_OK;
}

CK_RV X931Unpad(uint8_t* out, int32_t* pOutLen, const uint8_t* in, int32_t inLen) {
    if (in == nullptr || pOutLen == nullptr || inLen < 2) {
        return CKR_ARGUMENTS_BAD;
    }
    const uint8_t* p = in + 1;
    int32_t dataLen = 0;
    if (in[0] == kX931Padded) {
        const int32_t span = inLen - 3;
        int32_t i = 0;
        for (; i < span; ++i) {
            const uint8_t c = *p++;
            if (c == kX931Mark) {
                break;
            }
            if (c != kX931Fill) {
                return CKR_ARGUMENTS_BAD;
            }
        }
        if (i == 0) {
            return CKR_ARGUMENTS_BAD;
        }
        // After the mark, p stands on the first data byte. With inLen = 128 and 105 fill bytes,
        // span is 125 and 20 data bytes remain, so p[dataLen] is the last input byte.
        dataLen = span - i;
    } else if (in[0] == kX931Bare) {
        dataLen = inLen - 2;
    } else {
        return CKR_ARGUMENTS_BAD;
    }
    if (p[dataLen] != kX931Trailer) {
        return CKR_ARGUMENTS_BAD;
    }
    if (dataLen > 0) {
        if (out == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        std::memcpy(out, p, static_cast<size_t>(dataLen));
    }
    *pOutLen = dataLen;
    return CKR_OK;
}

namespace {

// One MGF1 block: Hash(seed || counter) into digest; answers its length.
uint32_t Mgf1Block(CK_MECHANISM_TYPE hashAlg, const uint8_t* seed, uint32_t seedLen,
                   const uint8_t counter[4], uint8_t digest[64]) {
    // Any mechanism other than the three named here falls to SHA-1. The largest digest is 64
    // bytes, which sets the size of the caller's buffer.
    switch (hashAlg) {
    case CKM_SHA256: {
        mbedtls_sha256_context ctx;
        mbedtls_sha256_init(&ctx);
        mbedtls_sha256_starts_ret(&ctx, 0);
        mbedtls_sha256_update_ret(&ctx, seed, seedLen);
        mbedtls_sha256_update_ret(&ctx, counter, 4);
        mbedtls_sha256_finish_ret(&ctx, digest);
        mbedtls_sha256_free(&ctx);
        return 32;
    }
    case CKM_SHA384:
    case CKM_SHA512: {
        // SHA-384 runs on the SHA-512 context with a flag and yields 48 bytes instead of 64.
        const int is384 = hashAlg == CKM_SHA384 ? 1 : 0;
        mbedtls_sha512_context ctx;
        mbedtls_sha512_init(&ctx);
        mbedtls_sha512_starts_ret(&ctx, is384);
        mbedtls_sha512_update_ret(&ctx, seed, seedLen);
        mbedtls_sha512_update_ret(&ctx, counter, 4);
        mbedtls_sha512_finish_ret(&ctx, digest);
        mbedtls_sha512_free(&ctx);
        return is384 ? 48 : 64;
    }
    default: {
        mbedtls_sha1_context ctx;
        mbedtls_sha1_init(&ctx);
        mbedtls_sha1_starts_ret(&ctx);
        mbedtls_sha1_update_ret(&ctx, seed, seedLen);
        mbedtls_sha1_update_ret(&ctx, counter, 4);
        mbedtls_sha1_finish_ret(&ctx, digest);
        mbedtls_sha1_free(&ctx);
        return 20;
    }
    }
}

}  // namespace

CK_RV Mgf1(CK_MECHANISM_TYPE hashAlg, uint8_t* mask, uint32_t maskLen, const uint8_t* seed,
           uint32_t seedLen) {
    if ((mask == nullptr && maskLen != 0) || (seed == nullptr && seedLen != 0)) {
        return CKR_ARGUMENTS_BAD;
    }
    uint8_t digest[64];
    uint32_t done = 0;
    for (uint32_t c = 0; done < maskLen; ++c) {
        // The counter is hashed as four big-endian bytes starting from 0; another byte order would
        // give a different mask from the second block on.
        const uint8_t counter[4] = {static_cast<uint8_t>(c >> 24), static_cast<uint8_t>(c >> 16),
                                    static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
        const uint32_t len = Mgf1Block(hashAlg, seed, seedLen, counter, digest);
        // The last block is cut to fit: a 50-byte mask with SHA-256 takes 32 bytes and then 18.
        const uint32_t take = std::min(len, maskLen - done);
        std::memcpy(mask + done, digest, take);
        done += take;
    }
    // The mask bytes also pass through digest, so it is wiped with a call the compiler may not
    // drop as a dead store.
    mbedtls_platform_zeroize(digest, sizeof(digest));
    return CKR_OK;
}
