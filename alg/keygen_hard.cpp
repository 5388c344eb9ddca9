/*
 * Makes secret keys for the token by drawing random bytes on the host, writing them to a card slot
 * and storing the same bytes and the slot's identifier in the key object. A leaf's Init passes its
 * rule to InitWithRule, which checks the object and sets newKey and keyLen; Execute then runs
 * GenerateIntoSlot, which depends on both. Generic, RC2 and RC4 keys take another path: their
 * classes ignore the token and inherit generation from the software classes.
 */
#include "alg/keygen_hard.h"

#include "common/objects/obj_attr.h"
#include "common/token.h"
#include "common/util/random.h"
#include "common/util/secure_bytes.h"

#include <utility>

namespace {

// Card secret-key file identifiers carry this high byte.
constexpr uint32_t kSecretKeyFidBase = 0x0500;

}  // namespace

// The token argument exists so that these classes are constructed like the card-backed ones; it is
// dropped, and the software base is default-constructed.
#define CSP11_GENERATE_KEY_HOST_FOR_TOKEN_BODY(Name) \
    Name::Name(IToken*) {}                           \
    Name::~Name() = default;

CSP11_GENERATE_KEY_HOST_FOR_TOKEN_BODY(GenerateKeyGenericHard)
CSP11_GENERATE_KEY_HOST_FOR_TOKEN_BODY(GenerateKeyRC2Hard)
CSP11_GENERATE_KEY_HOST_FOR_TOKEN_BODY(GenerateKeyRC4Hard)

#undef CSP11_GENERATE_KEY_HOST_FOR_TOKEN_BODY

GenerateKeyHard::GenerateKeyHard(IToken* t) : token(t) {}
GenerateKeyHard::~GenerateKeyHard() = default;

CK_RV GenerateKeyHard::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) {
    if (mechanism == nullptr || !key) {
        return CKR_ARGUMENTS_BAD;
    }
    CK_ULONG cls = CKO_VENDOR_DEFINED;
    const CK_RV rv = GetAttrClass(key.get(), &cls);
    if (rv != CKR_OK) {
        return rv;
    }
    if (cls != CKO_SECRET_KEY) {
        return CKR_ARGUMENTS_BAD;
    }
    // Kept only after the class check, so a refused object is not stored.
    newKey = std::move(key);
    return CKR_OK;
}

CK_RV GenerateKeyHard::InitWithRule(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key,
                                    const KeyGenRule& rule, CK_RV badLength) {
    // The qualified name matters: a plain Init call is virtual and would reach the leaf's Init,
    // which calls this method again without end.
    CK_RV rv = GenerateKeyHard::Init(mechanism, std::move(key));
    if (rv != CKR_OK) {
        return rv;
    }
    uint32_t len = 0;
    rv = CheckKeyGenTemplate(mechanism, newKey.get(), rule, badLength, &len);
    if (rv != CKR_OK) {
        // Dropping the object makes a later Execute stop with CKR_GENERAL_ERROR and not generate a
        // key from a refused template.
        newKey.reset();
        return rv;
    }
    keyLen = len;
    return CKR_OK;
}

CK_RV GenerateKeyHard::FillRandom(uint8_t* buf, uint32_t len) {
    // GenRandomBytes works with a signed 32-bit count, so a length above 0x7FFFFFFF would not fit
    // in want.
    if (buf == nullptr || len > static_cast<uint32_t>(INT32_MAX)) {
        return CKR_HOST_MEMORY;
    }
    const int32_t want = static_cast<int32_t>(len);
    // Only the exact count passes; a partly filled buffer is treated as a failure.
    return GenRandomBytes(buf, want) == want ? CKR_OK : CKR_HOST_MEMORY;
}

CK_RV GenerateKeyHard::GenerateIntoSlot(CK_KEY_TYPE keyType) {
    // Both are set by a successful InitWithRule, so this catches an Execute without one.
    if (!newKey || keyLen == 0) {
        return CKR_GENERAL_ERROR;
    }
    CK_BBOOL onToken = CK_FALSE;
    CK_RV rv = GetAttrToken(newKey.get(), &onToken);
    if (rv != CKR_OK) {
        return rv;
    }
    if (onToken == CK_FALSE) {
        return CKR_TEMPLATE_INCONSISTENT;
    }
    if (token == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    uint32_t fid = 0;
    rv = token->AllocKeyFID(CKO_SECRET_KEY, static_cast<uint32_t>(keyType), &fid);
    if (rv != CKR_OK) {
        return rv;
    }
    // Holds the key between drawing it and storing it. FillRandom is virtual, so a subclass can
    // replace the source of the bytes.
    SecureBytes value(keyLen);
    rv = FillRandom(value.data(), keyLen);
    if (rv != CKR_OK) {
        return rv;
    }
    // The card takes the slot number alone, the low byte of fid. Writing it before the object is
    // touched is what keeps the object unchanged when the card fails.
    if (token->WriteSecretKey(static_cast<uint8_t>(fid & 0xFF), value.data(), keyLen) != CKR_OK) {
        return CKR_DEVICE_ERROR;
    }
    rv = SetAttrValue(newKey.get(), value);
    if (rv != CKR_OK) {
        return rv;
    }
    // For slot 2 the recorded identifier is 0x0502, the same form that key import uses.
    const CK_ULONG keyFid = fid | kSecretKeyFidBase;
    return SetAttrUlong(newKey.get(), CKA_VENDOR_KEY_FID, &keyFid);
}

GenerateKeyAESHard::GenerateKeyAESHard(IToken* t) : GenerateKeyHard(t) {}
GenerateKeyAESHard::~GenerateKeyAESHard() = default;

// The rule comes from the software AES class, so host and card generation accept the same
// templates.
CK_RV GenerateKeyAESHard::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) {
    return InitWithRule(mechanism, std::move(key), GenerateKeyAESSoft::kRule,
                        CKR_TEMPLATE_INCONSISTENT);
}

CK_RV GenerateKeyAESHard::Execute(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return GenerateIntoSlot(CKK_AES);
}

GenerateKeyDesBaseHard::GenerateKeyDesBaseHard(IToken* t) : GenerateKeyHard(t) {}
GenerateKeyDesBaseHard::~GenerateKeyDesBaseHard() = default;

// Serves both leaves. The slot type is CKK_DES even for triple DES; the amount written is the
// keyLen that the leaf's Init obtained from its own rule.
CK_RV GenerateKeyDesBaseHard::Execute(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return GenerateIntoSlot(CKK_DES);
}

GenerateKeyDESHard::GenerateKeyDESHard(IToken* t) : GenerateKeyDesBaseHard(t) {}
GenerateKeyDESHard::~GenerateKeyDESHard() = default;

CK_RV GenerateKeyDESHard::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) {
    return InitWithRule(mechanism, std::move(key), GenerateKeyDESSoft::kRule,
                        CKR_TEMPLATE_INCONSISTENT);
}

GenerateKeyDES3Hard::GenerateKeyDES3Hard(IToken* t) : GenerateKeyDesBaseHard(t) {}
GenerateKeyDES3Hard::~GenerateKeyDES3Hard() = default;

// Only the checks differ from single DES; generation itself is the inherited Execute.
CK_RV GenerateKeyDES3Hard::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) {
    return InitWithRule(mechanism, std::move(key), GenerateKeyDES3Soft::kRule, CKR_ARGUMENTS_BAD);
}
