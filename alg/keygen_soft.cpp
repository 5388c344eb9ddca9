/*
 * Makes symmetric keys on the host in two steps that must run in order: Init checks the template
 * and keeps the key object, then Execute fills that object with random bytes. The leaf classes
 * come from one macro and differ only in their rule, which names the mechanism, key type and
 * accepted lengths. A leaf's Init hands its rule to InitWithRule, which leaves newKey and keyLen
 * set for GenerateValue. Static initialization registers a maker for each mechanism with
 * AlgFactory.
 */
#include "alg/keygen_soft.h"

#include "alg/alg_factory.h"
#include "common/objects/obj_attr.h"
#include "common/util/random.h"
#include "common/util/secure_bytes.h"

#include <utility>

namespace {

// The range test comes first so that len - minLen cannot wrap below zero. With the triple DES rule
// (16 to 24, step 8) a length of 20 leaves 4 and is refused, while 24 leaves 0 and passes.
bool LengthAccepted(const KeyGenRule& rule, CK_ULONG len) {
    return len >= rule.minLen && len <= rule.maxLen && (len - rule.minLen) % rule.step == 0;
}

}  // namespace

CK_RV CheckKeyGenTemplate(const CK_MECHANISM* mechanism, const IObj* newKey,
                          const KeyGenRule& rule, CK_RV badLength, uint32_t* keyLen) {
    if (mechanism == nullptr || newKey == nullptr || keyLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (mechanism->mechanism != rule.mechanism) {
        return CKR_GENERAL_ERROR;
    }
    CK_ULONG type = CKK_VENDOR_DEFINED;
    const CK_RV rv = GetAttrKeyType(newKey, &type);
    if (rv != CKR_OK) {
        return rv;
    }
    if (type != rule.keyType) {
        return CKR_TEMPLATE_INCONSISTENT;
    }
    CK_ULONG len = 0;
    // Any read error selects the default, whatever its code; a length that can be read must pass
    // the rule.
    if (GetAttrValueLen(newKey, &len) != CKR_OK) {
        *keyLen = rule.defaultLen;
        return CKR_OK;
    }
    // Passing this test bounds len by the 32-bit maxLen, so the narrowing cast below loses
    // nothing.
    if (!LengthAccepted(rule, len)) {
        return badLength;
    }
    *keyLen = static_cast<uint32_t>(len);
    return CKR_OK;
}

GenerateKeySoft::GenerateKeySoft() = default;
GenerateKeySoft::~GenerateKeySoft() = default;

CK_RV GenerateKeySoft::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) {
    if (mechanism == nullptr || !key) {
        return CKR_GENERAL_ERROR;
    }
    CK_ULONG cls = CKO_VENDOR_DEFINED;
    const CK_RV rv = GetAttrClass(key.get(), &cls);
    if (rv != CKR_OK) {
        return rv;
    }
    if (cls != CKO_SECRET_KEY) {
        return CKR_GENERAL_ERROR;
    }
    // Stored only after the class check, so a failed call leaves an earlier newKey as it was.
    newKey = std::move(key);
    return CKR_OK;
}

CK_RV GenerateKeySoft::InitWithRule(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key,
                                    const KeyGenRule& rule) {
    // The qualified name switches off virtual dispatch. A plain Init call would reach the leaf's
    // override, which calls InitWithRule again without end.
    CK_RV rv = GenerateKeySoft::Init(mechanism, std::move(key));
    if (rv != CKR_OK) {
        return rv;
    }
    uint32_t len = 0;
    rv = CheckKeyGenTemplate(mechanism, newKey.get(), rule, CKR_TEMPLATE_INCONSISTENT, &len);
    if (rv != CKR_OK) {
        // The base Init has already stored the object. Dropping it makes a later GenerateValue
        // fail rather than fill a key whose template was refused.
        newKey.reset();
        return rv;
    }
    keyLen = len;
    return CKR_OK;
}

CK_RV GenerateKeySoft::FillRandom(uint8_t* buf, uint32_t len) {
    // The random source counts in int32_t, so a larger length would not survive the cast below.
    if (len > static_cast<uint32_t>(INT32_MAX)) {
        return CKR_HOST_MEMORY;
    }
    const int32_t want = static_cast<int32_t>(len);
    return GenRandomBytes(buf, want) == want ? CKR_OK : CKR_HOST_MEMORY;
}

CK_RV GenerateKeySoft::GenerateValue() {
    // keyLen starts at 0 and is set only by InitWithRule, so running Execute before a successful
    // Init ends here.
    if (!newKey || keyLen == 0) {
        return CKR_GENERAL_ERROR;
    }
    SecureBytes value(keyLen);
    const CK_RV rv = FillRandom(value.data(), keyLen);
    if (rv != CKR_OK) {
        return rv;
    }
    return SetAttrValue(newKey.get(), value);
}

#define CSP11_GENERATE_KEY_SOFT_BODY(Name, Mech, Type, Min, Max, Step, Default)             \
    const KeyGenRule Name::kRule = {Mech, Type, Min, Max, Step, Default};                   \
    Name::~Name() = default;                                                                \
    CK_RV Name::Execute(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {                    \
        return GenerateValue();                                                             \
    }                                                                                       \
    CK_RV Name::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) {            \
        return InitWithRule(mechanism, std::move(key), kRule);                              \
    }

CSP11_GENERATE_KEY_SOFT_BODY(GenerateKeyDESSoft, CKM_DES_KEY_GEN, CKK_DES, 8, 8, 1, 8)
CSP11_GENERATE_KEY_SOFT_BODY(GenerateKeyDES3Soft, CKM_DES3_KEY_GEN, CKK_DES3, 16, 24, 8, 24)
CSP11_GENERATE_KEY_SOFT_BODY(GenerateKeyAESSoft, CKM_AES_KEY_GEN, CKK_AES, 16, 32, 8, 16)
CSP11_GENERATE_KEY_SOFT_BODY(GenerateKeyGenericSoft, CKM_GENERIC_SECRET_KEY_GEN,
                             CKK_GENERIC_SECRET, 1, 256, 1, 64)
CSP11_GENERATE_KEY_SOFT_BODY(GenerateKeyRC2Soft, CKM_RC2_KEY_GEN, CKK_RC2, 1, 128, 1, 5)
CSP11_GENERATE_KEY_SOFT_BODY(GenerateKeyRC4Soft, CKM_RC4_KEY_GEN, CKK_RC4, 1, 256, 1, 5)

#undef CSP11_GENERATE_KEY_SOFT_BODY

namespace {

template <class T>
Alg* Make() {
    return new T;
}

// The &= does not short-circuit, so the remaining mechanisms are still registered after one call
// has answered false.
const bool kKeyGenRegistered = [] {
    bool ok = AlgFactory::RegisterSoft(CKM_DES_KEY_GEN, Make<GenerateKeyDESSoft>);
    ok &= AlgFactory::RegisterSoft(CKM_DES3_KEY_GEN, Make<GenerateKeyDES3Soft>);
    ok &= AlgFactory::RegisterSoft(CKM_AES_KEY_GEN, Make<GenerateKeyAESSoft>);
    ok &= AlgFactory::RegisterSoft(CKM_GENERIC_SECRET_KEY_GEN, Make<GenerateKeyGenericSoft>);
    ok &= AlgFactory::RegisterSoft(CKM_RC2_KEY_GEN, Make<GenerateKeyRC2Soft>);
    ok &= AlgFactory::RegisterSoft(CKM_RC4_KEY_GEN, Make<GenerateKeyRC4Soft>);
    return ok;
}();

}  // namespace
