/*
 * Checks key objects, answers output-length questions and drives block-wise algorithms. Update
 * gathers input in pending and sends whole blocks through ProcessBlocks to ProcessBlock; Final
 * sends what Update left there. Execute goes to ProcessBlocks directly and neither reads nor
 * changes pending. Init and a successful Final both leave pending empty, so no bytes carry over
 * from one message into the next.
 */
#include "alg/alg.h"

#include "common/objects/obj_attr.h"

Alg::~Alg() = default;

CK_RV CheckKeyObject(const IObj* key, CK_OBJECT_CLASS wantedClass, CK_KEY_TYPE wantedType,
                     KeyPlace place) {
    if (key == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    CK_ULONG value = 0;
    CK_RV rv = GetAttrClass(key, &value);
    if (rv != CKR_OK) {
        return rv;
    }
    if (value != wantedClass) {
        return CKR_GENERAL_ERROR;
    }
    rv = GetAttrKeyType(key, &value);
    if (rv != CKR_OK) {
        return rv;
    }
    if (value != wantedType) {
        return CKR_GENERAL_ERROR;
    }
    // CKA_TOKEN is not read for Anywhere, so a failure to read it cannot reject such a key.
    if (place == KeyPlace::Anywhere) {
        return CKR_OK;
    }
    CK_BBOOL onToken = CK_FALSE;
    rv = GetAttrToken(key, &onToken);
    if (rv != CKR_OK) {
        return rv;
    }
    // The two answers must agree: a token key passes with Token and a non-token key with Host,
    // while a token key with Host compares true with false and is refused.
    return (onToken == CK_TRUE) == (place == KeyPlace::Token) ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CheckOutputLength(const uint8_t* out, uint32_t* pOutLen, uint32_t need, bool* write) {
    *write = false;
    if (pOutLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // *pOutLen carries the capacity in and the needed length out, so the capacity is saved first.
    // With need 32 and a capacity of 16, the caller reads back 32 along with the too-small result.
    const uint32_t capacity = *pOutLen;
    *pOutLen = need;
    if (out == nullptr) {
        return CKR_OK;
    }
    if (capacity < need) {
        return CKR_VENDOR_BUFFER_TOO_SMALL;
    }
    *write = true;
    return CKR_OK;
}

CK_RV AlgMultiPart::Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) {
    if (in == nullptr && inLen != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    const uint32_t n = GetBlockSize();
    if (n == 0 || inLen % n != 0) {
        return CKR_DATA_LEN_RANGE;
    }
    bool write = false;
    const CK_RV rv = CheckOutputLength(out, pOutLen, inLen, &write);
    // A clear write flag covers a bad argument, a size query and a short buffer; rv already tells
    // them apart.
    if (!write) {
        return rv;
    }
    if (in != nullptr && inLen != 0) {
        return ProcessBlocks(in, out, inLen);
    }
    return CKR_OK;
}

CK_RV AlgMultiPart::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) {
    // A null key is refused here, so a class that works without a key needs its own Init.
    if (mechanism == nullptr || !key) {
        return CKR_ARGUMENTS_BAD;
    }
    CK_ULONG cls = 0;
    const CK_RV rv = GetAttrClass(key.get(), &cls);
    if (rv != CKR_OK) {
        return rv;
    }
    if (cls != CKO_SECRET_KEY) {
        return CKR_GENERAL_ERROR;
    }
    pending.Clear();
    return CKR_OK;
}

CK_RV AlgMultiPart::Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) {
    if (in == nullptr || inLen == 0) {
        // Nothing comes out of no input.
        if (pOutLen != nullptr) {
            *pOutLen = 0;
        }
        return CKR_OK;
    }
    if (pOutLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    const uint32_t n = GetBlockSize();
    if (n == 0) {
        return CKR_GENERAL_ERROR;
    }
    // Work on a copy so that any failure leaves pending as it was.
    Blocker next;
    CK_RV rv = next.Append(pending.Peek(0, 0), pending.Size());
    if (rv == CKR_OK) {
        rv = next.Append(in, inLen);
    }
    if (rv != CKR_OK) {
        return rv;
    }
    uint32_t len = 0;
    const uint8_t* take = next.TakeBlocks(n, &len, holdBack ? n : 0);
    const uint32_t capacity = *pOutLen;
    *pOutLen = len;
    // A size query drops next, so the input is not absorbed and has to be passed again with a real
    // buffer.
    if (out == nullptr) {
        return CKR_OK;
    }
    // Input that completes no block to release is still accepted: it moves into pending and the
    // call succeeds with length 0.
    if (take == nullptr) {
        pending.Swap(next);
        *pOutLen = 0;
        return CKR_OK;
    }
    if (capacity < len) {
        return CKR_VENDOR_BUFFER_TOO_SMALL;
    }
    rv = ProcessBlocks(take, out, len);
    if (rv != CKR_OK) {
        return rv;
    }
    // The swap commits the remainder only after ProcessBlocks succeeded. With 16-byte blocks and
    // no hold-back, 10 pending plus 30 new bytes emit 32 and leave 8.
    next.Consume(len);
    pending.Swap(next);
    return CKR_OK;
}

CK_RV AlgMultiPart::Final(uint8_t* out, uint32_t* pOutLen) {
    if (pOutLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    const uint32_t n = GetBlockSize();
    // An empty buffer passes, since 0 % n is 0; 8 bytes left over with 16-byte blocks do not.
    if (n == 0 || pending.Size() % n != 0) {
        return CKR_DATA_LEN_RANGE;
    }
    uint32_t len = 0;
    const uint8_t* take = pending.TakeBlocks(n, &len, 0);
    const uint32_t capacity = *pOutLen;
    *pOutLen = len;
    if (out == nullptr) {
        return CKR_OK;
    }
    if (take == nullptr) {
        *pOutLen = 0;
        return CKR_OK;
    }
    if (capacity < len) {
        return CKR_VENDOR_BUFFER_TOO_SMALL;
    }
    const CK_RV rv = ProcessBlocks(take, out, len);
    if (rv != CKR_OK) {
        return rv;
    }
    // Cleared last, so the call can be repeated after a size query or a short buffer.
    pending.Clear();
    return CKR_OK;
}

CK_RV AlgMultiPart::ProcessBlocks(const uint8_t* in, uint8_t* out, uint32_t len) {
    const uint32_t n = GetBlockSize();
    if (n == 0) {
        return CKR_GENERAL_ERROR;
    }
    for (uint32_t i = 0; i + n <= len; i += n) {
        const CK_RV rv = ProcessBlock(in + i, out + i);
        if (rv != CKR_OK) {
            return rv;
        }
    }
    return CKR_OK;
}

// Reports success without touching out, so a class that overrides ProcessBlocks need not supply
// this.
CK_RV AlgMultiPart::ProcessBlock(const uint8_t*, uint8_t*) {
    return CKR_OK;
}

// Pending is not consulted; the extra block makes room for up to n - 1 carried bytes. With n = 16,
// 15 pending and 17 new bytes make 32, which is also what the formula gives for 17.
CK_RV AlgMultiPart::GetUpdateOutputLen(uint32_t inLen, uint32_t* pLen) {
    if (pLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    const uint32_t n = GetBlockSize();
    if (n == 0) {
        return CKR_GENERAL_ERROR;
    }
    *pLen = (inLen / n + 1) * n;
    return CKR_OK;
}

CK_RV AlgMultiPart::GetFinalOutputLen(uint32_t* pLen) {
    if (pLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    const uint32_t n = GetBlockSize();
    if (n == 0) {
        return CKR_GENERAL_ERROR;
    }
    switch (GetOpKind()) {
    case AlgOpKind::Encrypt:
        *pLen = (pending.Size() / n + 1) * n;
        break;
    case AlgOpKind::Decrypt:
        *pLen = pending.Size();
        break;
    default:
        break;
    }
    return CKR_OK;
}
