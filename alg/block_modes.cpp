/*
 * Supplies the CBC chaining value and the PKCS#5 padding on top of the multi-part engine in
 * AlgMultiPart. Init runs the base checks and then loads the IV into the iv array, through which
 * the cipher's ProcessBlocks chains. CBCPAD also splits Execute and Final by GetOpKind: encryption
 * pads a copy of the pending bytes and runs it through ProcessBlocks, while decryption lets the
 * base write the blocks and then has Pkcs5Unpad reduce the length.
 */
#include "alg/block_modes.h"

#include "alg/padding.h"

#include <mbedtls/platform_util.h>

#include <cstring>
#include <utility>

CK_RV LoadCbcIv(uint8_t (&iv)[CBC_IV_AREA_LEN], const CK_MECHANISM* mechanism,
                uint32_t blockSize) {
    // Clearing comes before the checks, so a refused parameter leaves zeros rather than the IV of
    // an earlier operation.
    std::memset(iv, 0, sizeof(iv));
    if (mechanism == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // With a 16-byte block a parameter of 16 bytes passes, while 8 or 17 bytes are refused. The
    // bound on blockSize keeps the copy below inside iv.
    if (mechanism->ulParameterLen != blockSize || blockSize > CBC_IV_AREA_LEN ||
        mechanism->pParameter == nullptr) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    std::memcpy(iv, mechanism->pParameter, blockSize);
    return CKR_OK;
}

ECB::~ECB() = default;

CBC::CBC() {
    std::memset(iv, 0, sizeof(iv));
}

CBC::~CBC() {
    // Unlike a plain memset just before the object dies, this call is not dropped by the
    // optimizer.
    mbedtls_platform_zeroize(iv, sizeof(iv));
}

CK_RV CBC::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) {
    const CK_RV rv = AlgMultiPart::Init(mechanism, std::move(key));
    if (rv != CKR_OK) {
        return rv;
    }
    // The block size comes from the concrete cipher through the virtual GetBlockSize. A repeated
    // Init reloads iv and so starts a new chain.
    return LoadCbcIv(iv, mechanism, GetBlockSize());
}

CBCPAD::CBCPAD() {
    std::memset(iv, 0, sizeof(iv));
    holdBack = true;
}

CBCPAD::~CBCPAD() {
    mbedtls_platform_zeroize(iv, sizeof(iv));
}

CK_RV CBCPAD::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) {
    const CK_RV rv = AlgMultiPart::Init(mechanism, std::move(key));
    if (rv != CKR_OK) {
        return rv;
    }
    return LoadCbcIv(iv, mechanism, GetBlockSize());
}

CK_RV CBCPAD::Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) {
    return GetOpKind() == AlgOpKind::Encrypt ? EncryptExecute(in, inLen, out, pOutLen)
                                             : DecryptExecute(in, inLen, out, pOutLen);
}

CK_RV CBCPAD::Final(uint8_t* out, uint32_t* pOutLen) {
    return GetOpKind() == AlgOpKind::Encrypt ? EncryptFinal(out, pOutLen)
                                             : DecryptFinal(out, pOutLen);
}

// Joins pending and input, pads them and encrypts the result in one run. PKCS#5 adds 1 to n bytes,
// so with n = 16 an input of 20 bytes gives 32, and one of 16 bytes gives 32 as well.
CK_RV CBCPAD::EncryptExecute(const uint8_t* in, uint32_t inLen, uint8_t* out,
                             uint32_t* pOutLen) {
    if (pOutLen == nullptr || (in == nullptr && inLen != 0)) {
        return CKR_ARGUMENTS_BAD;
    }
    const uint32_t n = GetBlockSize();
    if (n == 0) {
        return CKR_GENERAL_ERROR;
    }
    if (out == nullptr) {
        // The padded length of what is pending and the input.
        return GetUpdateOutputLen(pending.Size() + inLen, pOutLen);
    }
    // The padded message is built aside: a short buffer keeps nothing.
    Blocker message;
    // With nothing pending, Peek may return NULL, but Append accepts a zero length before it looks
    // at the pointer.
    CK_RV rv = message.Append(pending.Peek(0, 0), pending.Size());
    if (rv == CKR_OK) {
        rv = message.Append(in, inLen);
    }
    if (rv == CKR_OK) {
        rv = Pkcs5Pad(message, n);
    }
    if (rv != CKR_OK) {
        return rv;
    }
    const uint32_t len = message.Size();
    // pOutLen carries the capacity in and the length out, so the capacity must be saved before the
    // needed length replaces it.
    const uint32_t capacity = *pOutLen;
    *pOutLen = len;
    if (capacity < len) {
        return CKR_VENDOR_BUFFER_TOO_SMALL;
    }
    rv = ProcessBlocks(message.Peek(len, 0), out, len);
    if (rv != CKR_OK) {
        return rv;
    }
    // Cleared only after success: a short buffer or a failed run leaves the pending bytes in
    // place.
    pending.Clear();
    return CKR_OK;
}

CK_RV CBCPAD::EncryptFinal(uint8_t* out, uint32_t* pOutLen) {
    if (pOutLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (out == nullptr) {
        return GetFinalOutputLen(pOutLen);
    }
    const uint32_t n = GetBlockSize();
    if (n == 0) {
        return CKR_GENERAL_ERROR;
    }
    // Pad a copy, so that a short buffer leaves pending without padding and
    // a repeated call pads once.
    Blocker message;
    // An empty pending buffer still yields output, namely one whole block of padding.
    CK_RV rv = message.Append(pending.Peek(0, 0), pending.Size());
    if (rv == CKR_OK) {
        rv = Pkcs5Pad(message, n);
    }
    if (rv != CKR_OK) {
        return rv;
    }
    const uint32_t len = message.Size();
    const uint32_t capacity = *pOutLen;
    *pOutLen = len;
    if (capacity < len) {
        return CKR_VENDOR_BUFFER_TOO_SMALL;
    }
    rv = ProcessBlocks(message.Peek(len, 0), out, len);
    if (rv != CKR_OK) {
        return rv;
    }
    pending.Clear();
    return CKR_OK;
}

CK_RV CBCPAD::DecryptExecute(const uint8_t* in, uint32_t inLen, uint8_t* out,
                             uint32_t* pOutLen) {
    // A size query returns the base's length unreduced, since the padding is known only once the
    // last block is decrypted.
    CK_RV rv = AlgMultiPart::Execute(in, inLen, out, pOutLen);
    if (rv != CKR_OK || out == nullptr) {
        return rv;
    }
    return Pkcs5Unpad(out, *pOutLen, GetBlockSize(), pOutLen);
}

CK_RV CBCPAD::DecryptFinal(uint8_t* out, uint32_t* pOutLen) {
    if (pOutLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    const uint32_t n = GetBlockSize();
    // Only whole blocks can be decrypted: with n = 16, 17 pending bytes leave a remainder of 1 and
    // are refused.
    if (n == 0 || pending.Size() % n != 0) {
        return CKR_DATA_LEN_RANGE;
    }
    if (out == nullptr) {
        return GetFinalOutputLen(pOutLen);
    }
    const CK_RV rv = AlgMultiPart::Final(out, pOutLen);
    if (rv != CKR_OK) {
        return rv;
    }
    // The base has put the decrypted length in *pOutLen, which is both the input and the result
    // here: 16 bytes ending in a padding of 5 become 11.
    return Pkcs5Unpad(out, *pOutLen, n, pOutLen);
}
