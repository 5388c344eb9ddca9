/*
 * Derives a secret key by Diffie-Hellman with mbedTLS, in two calls that share the state kept in
 * DeriveKey. Init checks both keys and stores them with the peer's public value; Execute then
 * loads the prime, base and private value into the DH context, computes the secret and cuts or
 * pads it to the new key's length. The new key is written only after the secret and the length are
 * settled, and its sensitivity history comes last. The class registers itself with the algorithm
 * factory during static initialisation.
 */
#include "alg/derive_soft.h"

#include "alg/alg_factory.h"
#include "common/objects/obj_attr.h"
#include "common/util/random.h"
#include "common/util/secure_bytes.h"

#include <mbedtls/bignum.h>

#include <algorithm>
#include <utility>

namespace {

// The prime, the base, the private value and the secret each fit this.
constexpr uint32_t kValueBufLen = 1024;

// Key lengths by key type.
constexpr CK_ULONG kRcMinLen = 5;
constexpr CK_ULONG kRcMaxLen = 128;
constexpr CK_ULONG kDesLen = 8;
constexpr CK_ULONG kDes3Len = 24;
// The first entry doubles as the default when the new key gives no length, so 16 has to stay in
// front.
constexpr CK_ULONG kAesLens[] = {16, 24, 32};

// Reads an attribute of at most kValueBufLen bytes: CKR_VENDOR_NOT_FOUND
// when absent, CKR_VENDOR_BUFFER_TOO_SMALL when longer.
CK_RV ReadValue(const IObj* obj, CK_ATTRIBUTE_TYPE type, SecureBytes& out) {
    SecureBytes value(kValueBufLen);
    uint32_t len = kValueBufLen;
    const CK_RV rv = obj->GetAttribute(static_cast<uint32_t>(type), value.data(), &len);
    if (rv != CKR_OK) {
        return rv;
    }
    // len went in as the capacity and came back as the attribute's length, so a 2048-bit prime
    // shrinks the buffer from 1024 to 256 bytes.
    value.resize(len);
    // out changes only on success. Its former content moves into value and is released on return,
    // which lets Execute reuse one buffer for three attributes.
    out.swap(value);
    return CKR_OK;
}

// Releases the DH values when a derivation ends, however it ends, and
// leaves the context as a fresh one.
class DhmReset {
public:
    explicit DhmReset(mbedtls_dhm_context* ctx) : ctx_(ctx) {}
    // A copy would free and reset the same context a second time.
    DhmReset(const DhmReset&) = delete;
    DhmReset& operator=(const DhmReset&) = delete;
    ~DhmReset() {
        mbedtls_dhm_free(ctx_);
        // The destructor of DeriveKey frees this context again later, so it must be left
        // initialised.
        mbedtls_dhm_init(ctx_);
    }

private:
    mbedtls_dhm_context* ctx_;
};

}  // namespace

DeriveKey::DeriveKey() {
    // Done here and not in Execute, so that the destructor can free the context of an object that
    // never ran.
    mbedtls_dhm_init(&dhm);
}

DeriveKey::~DeriveKey() {
    mbedtls_dhm_free(&dhm);
}

DeriveKeyDHPKCS::~DeriveKeyDHPKCS() = default;

CK_RV DeriveKeyDHPKCS::Init(const CK_MECHANISM* mech, std::shared_ptr<IObj> base,
                            std::shared_ptr<IObj> derived) {
    if (!base || !derived) {
        return CKR_ARGUMENTS_BAD;
    }
    if (mech == nullptr || mech->pParameter == nullptr || mech->mechanism != CKM_DH_PKCS_DERIVE) {
        return CKR_MECHANISM_INVALID;
    }
    // CKA_DERIVE FALSE refuses; an empty value reads as length 0 and passes.
    CK_BBOOL mayDerive = CK_FALSE;
    uint32_t len = sizeof(mayDerive);
    CK_RV rv = base->GetAttribute(static_cast<uint32_t>(CKA_DERIVE), &mayDerive, &len);
    if (rv != CKR_OK) {
        return rv;
    }
    if (len != 0 && mayDerive == CK_FALSE) {
        return CKR_GENERAL_ERROR;
    }
    // Checked in order, the base key first. A failed read returns its own error, a wrong value
    // CKR_GENERAL_ERROR. The raw pointers stay valid because the shared pointers are moved away
    // only after the loop.
    const struct {
        const IObj* obj;
        CK_ATTRIBUTE_TYPE type;
        CK_ULONG expected;
    } checks[] = {
        {base.get(), CKA_CLASS, CKO_PRIVATE_KEY},
        {base.get(), CKA_KEY_TYPE, CKK_DH},
        {derived.get(), CKA_CLASS, CKO_SECRET_KEY},
    };
    for (const auto& check : checks) {
        CK_ULONG value = 0;
        rv = GetAttrUlong(check.obj, check.type, &value);
        if (rv != CKR_OK) {
            return rv;
        }
        if (value != check.expected) {
            return CKR_GENERAL_ERROR;
        }
    }
    rv = mechanism.Assign(mech);
    if (rv != CKR_OK) {
        return rv;
    }
    // Stored last: after a failed first Init both are still null, and Execute refuses to run.
    baseKey = std::move(base);
    newKey = std::move(derived);
    return CKR_OK;
}

// The step through uint32_t matters where CK_RV has 64 bits: -16 becomes 0xFFFFFFF0 and is not
// sign-extended into the upper half.
CK_RV DeriveKeyDHPKCS::LibraryError(int ret) {
    // The library's negative code in 32-bit two's complement.
    return static_cast<CK_RV>(static_cast<uint32_t>(ret));
}

// Without a length the type's default applies: 5 for RC2 and RC4, 8 for DES, 24 for DES3, 16 for
// AES. A length that is present but 0 does not count as absent and is refused. For AES, 24 passes
// and 20 gives CKR_KEY_SIZE_RANGE. *length is written only on success.
CK_RV DeriveKeyDHPKCS::KeyLength(CK_KEY_TYPE keyType, bool hasValueLen, CK_ULONG valueLen,
                                 uint32_t* length) {
    CK_ULONG len = 0;
    switch (keyType) {
    case CKK_RC2:
    case CKK_RC4:
        len = hasValueLen ? valueLen : kRcMinLen;
        if (len < kRcMinLen || len > kRcMaxLen) {
            return CKR_KEY_SIZE_RANGE;
        }
        break;
    case CKK_DES:
        len = hasValueLen ? valueLen : kDesLen;
        if (len != kDesLen) {
            return CKR_KEY_SIZE_RANGE;
        }
        break;
    case CKK_DES3:
        len = hasValueLen ? valueLen : kDes3Len;
        if (len != kDes3Len) {
            return CKR_KEY_SIZE_RANGE;
        }
        break;
    case CKK_AES: {
        len = hasValueLen ? valueLen : kAesLens[0];
        bool allowed = false;
        for (CK_ULONG aesLen : kAesLens) {
            allowed = allowed || len == aesLen;
        }
        if (!allowed) {
            return CKR_KEY_SIZE_RANGE;
        }
        break;
    }
    default:
        return CKR_GENERAL_ERROR;
    }
    *length = static_cast<uint32_t>(len);
    return CKR_OK;
}

CK_RV DeriveKeyDHPKCS::Execute(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    if (!baseKey || !newKey) {
        return CKR_GENERAL_ERROR;
    }
    // Must stand before the first load into dhm, so that the returns below all pass its destructor
    // and the private value does not outlive the call.
    const DhmReset reset(&dhm);

    SecureBytes value;
    CK_RV rv = ReadValue(baseKey.get(), CKA_PRIME, value);
    if (rv != CKR_OK) {
        return rv;
    }
    int ret = mbedtls_mpi_read_binary(&dhm.P, value.data(), value.size());
    if (ret != 0) {
        return LibraryError(ret);
    }
    // mbedTLS takes the modulus size from this field: it bounds the peer value read below and the
    // output space needed for the secret. Set it after P and before those calls.
    dhm.len = mbedtls_mpi_size(&dhm.P);
    rv = ReadValue(baseKey.get(), CKA_BASE, value);
    if (rv != CKR_OK) {
        return rv;
    }
    ret = mbedtls_mpi_read_binary(&dhm.G, value.data(), value.size());
    if (ret != 0) {
        return LibraryError(ret);
    }

    // Without its own private value the derivation cannot give the secret
    // the other party computes: the read error ends it.
    rv = ReadValue(baseKey.get(), CKA_VALUE, value);
    if (rv != CKR_OK) {
        return rv;
    }
    ret = mbedtls_mpi_read_binary(&dhm.X, value.data(), value.size());
    if (ret != 0) {
        return LibraryError(ret);
    }
    // A private value outside 2 .. P - 2 (an empty one reads as 0) gives a
    // secret anyone can compute.
    {
        // This number is outside the reach of reset, so it is freed by hand before either return.
        mbedtls_mpi upper;
        mbedtls_mpi_init(&upper);
        ret = mbedtls_mpi_sub_int(&upper, &dhm.P, 2);
        // With P = 23 the upper bound is 21, so X = 21 passes and X = 22 fails. An empty prime
        // reads as 0 and gives the bound -2, which no X can meet. If the subtraction fails,
        // inRange is false too, but the library's error is returned first.
        const bool inRange = ret == 0 && mbedtls_mpi_cmp_int(&dhm.X, 2) >= 0 &&
                             mbedtls_mpi_cmp_mpi(&dhm.X, &upper) <= 0;
        mbedtls_mpi_free(&upper);
        if (ret != 0) {
            return LibraryError(ret);
        }
        if (!inRange) {
            return CKR_GENERAL_ERROR;
        }
    }

    // A peer value longer than the prime, or an empty one, ends here with the library's error.
    ret = mbedtls_dhm_read_public(&dhm, mechanism.Param(), mechanism.ParamLen());
    if (ret != 0) {
        return LibraryError(ret);
    }
    SecureBytes secret(kValueBufLen);
    size_t secretLen = 0;
    // The random source serves to blind the exponentiation and does not change the result. The
    // buffer is large enough because ReadValue limits the prime to the same 1024 bytes.
    ret = mbedtls_dhm_calc_secret(&dhm, secret.data(), secret.size(), &secretLen, CtrDrbgRandom,
                                  nullptr);
    if (ret != 0) {
        return LibraryError(ret);
    }
    // An empty secret would otherwise be padded below into a key of zeros only.
    if (secretLen == 0) {
        return CKR_GENERAL_ERROR;
    }
    secret.resize(secretLen);

    CK_ULONG valueLen = 0;
    // A failed read of the length counts as absent and selects the default, while the key type is
    // required.
    const bool hasValueLen = GetAttrValueLen(newKey.get(), &valueLen) == CKR_OK;
    CK_ULONG keyType = 0;
    rv = GetAttrKeyType(newKey.get(), &keyType);
    if (rv != CKR_OK) {
        return rv;
    }
    uint32_t keyLen = 0;
    rv = KeyLength(keyType, hasValueLen, valueLen, &keyLen);
    if (rv != CKR_OK) {
        return rv;
    }
    // A short secret is padded with zeros at its end; a long one keeps its
    // last keyLen bytes.
    SecureBytes key(keyLen, 0);
    // For a 16-byte AES key a 256-byte secret gives its bytes 240 to 255; for a 24-byte DES3 key a
    // 20-byte secret is followed by four zeros.
    if (secret.size() <= keyLen) {
        std::copy(secret.begin(), secret.end(), key.begin());
    } else {
        std::copy(secret.end() - keyLen, secret.end(), key.begin());
    }
    rv = SetAttrValue(newKey.get(), key);
    if (rv != CKR_OK) {
        return rv;
    }
    // The value was computed from another key, not generated here.
    const CK_BBOOL notLocal = CK_FALSE;
    rv = SetAttrLocal(newKey.get(), &notLocal);
    if (rv != CKR_OK) {
        return rv;
    }
    CarryHistory();
    return CKR_OK;
}

// A FALSE in the base key's history passes straight to the new key. When the base key has TRUE,
// the new key's own current attribute decides, so TRUE results only if both keys qualify.
void DeriveKeyDHPKCS::CarryHistory() {
    // Failed writes here leave the new key's defaults.
    CK_BBOOL base = CK_FALSE;
    if (GetAttrBool(baseKey.get(), CKA_ALWAYS_SENSITIVE, &base) == CKR_OK) {
        CK_BBOOL sensitive = CK_FALSE;
        if (base == CK_FALSE) {
            (void)SetAttrAlwaysSensitive(newKey.get(), &base);
        } else if (GetAttrSensitive(newKey.get(), &sensitive) == CKR_OK) {
            (void)SetAttrAlwaysSensitive(newKey.get(), &sensitive);
        }
    }
    if (GetAttrBool(baseKey.get(), CKA_NEVER_EXTRACTABLE, &base) == CKR_OK) {
        CK_BBOOL extractable = CK_FALSE;
        if (base == CK_FALSE) {
            (void)SetAttrNeverExtractable(newKey.get(), &base);
        } else if (GetAttrExtractable(newKey.get(), &extractable) == CKR_OK) {
            // The attribute states the opposite of CKA_EXTRACTABLE, hence the inversion: an
            // extractable new key gets FALSE even from a base key that never was.
            const CK_BBOOL never = extractable == CK_FALSE ? CK_TRUE : CK_FALSE;
            (void)SetAttrNeverExtractable(newKey.get(), &never);
        }
    }
}

namespace {

// The constant exists to make the registration run before main. The factory function hands out a
// new object by raw pointer, so whoever calls it takes ownership.
const bool kDeriveRegistered =
    AlgFactory::RegisterSoft(CKM_DH_PKCS_DERIVE, [] { return static_cast<Alg*>(new DeriveKeyDHPKCS); });

}  // namespace
