/*
 * Encrypts the CKA_VALUE of one key under an RSA public key, and decrypts such a block into the
 * value of a new key, in both directions through a cipher object lent by the caller. Init checks
 * the mechanism and the keys and stores them only when everything passed; Execute refuses to run
 * without them. Wrapping initialises the lent cipher again on each Execute, while unwrapping uses
 * it as it stands, so a decryption must arrive initialised. The cipher is borrowed and must live
 * as long as Execute may be called.
 */
#include "alg/wrap_soft.h"

#include "alg/alg_factory.h"
#include "common/objects/attr_template.h"
#include "common/objects/obj_attr.h"
#include "common/util/secure_bytes.h"

#include <cstring>
#include <utility>
#include <vector>

namespace {

// A template, each attribute compared with it, a value to wrap and an
// unwrapped value each fit this.
constexpr uint32_t kValueBufLen = 1024;
// The wrapped result fits this.
constexpr uint32_t kWrappedBufLen = 2048;

// Reads an attribute of at most maxLen bytes: CKR_VENDOR_NOT_FOUND when
// absent, CKR_VENDOR_BUFFER_TOO_SMALL when longer.
CK_RV ReadValue(const IObj* obj, uint32_t type, uint32_t maxLen, SecureBytes& out) {
    // The value is read into a buffer of full size and then cut to the reported length. The swap
    // comes last, so out is unchanged when the read fails.
    SecureBytes value(maxLen);
    uint32_t len = maxLen;
    const CK_RV rv = obj->GetAttribute(type, value.data(), &len);
    if (rv != CKR_OK) {
        return rv;
    }
    value.resize(len);
    out.swap(value);
    return CKR_OK;
}

// Reads through the pointer at once, so both Init methods test it for null before they call this.
bool IsRsaWrapMechanism(const CK_MECHANISM* mechanism) {
    return mechanism->mechanism == CKM_RSA_PKCS || mechanism->mechanism == CKM_RSA_X_509;
}

}  // namespace

// Each template entry must be on the key with the same length and the same bytes; the first one
// that fails decides the result. An empty template accepts the key.
CK_RV CheckKeyTemplate(const IObj* holder, CK_ATTRIBUTE_TYPE templateType, const IObj* key) {
    if (holder == nullptr || key == nullptr) {
        return CKR_OBJECT_HANDLE_INVALID;
    }
    // A holder without the template sets no condition. A type wider than 32 bits is treated the
    // same way, so the cast below cannot turn it into another attribute.
    if (templateType > 0xFFFFFFFFUL || !holder->HasAttribute(templateType)) {
        return CKR_OK;
    }
    SecureBytes stored;
    CK_RV rv = ReadValue(holder, static_cast<uint32_t>(templateType), kValueBufLen, stored);
    if (rv != CKR_OK) {
        return rv;
    }
    std::vector<AttrTemplateEntry> entries;
    if (!DecodeAttrTemplate(stored.data(), stored.size(), entries)) {
        return CKR_GENERAL_ERROR;
    }
    for (const AttrTemplateEntry& entry : entries) {
        SecureBytes actual;
        // An attribute the key lacks ends the check with the read error, which callers can tell
        // from a mismatch.
        rv = ReadValue(key, entry.type, kValueBufLen, actual);
        if (rv != CKR_OK) {
            return rv;
        }
        // Comparing the lengths first keeps memcmp inside both buffers. Two empty values match
        // without a memcmp call, as their pointers may be null.
        if (actual.size() != entry.length ||
            (entry.length != 0 && std::memcmp(actual.data(), entry.value, entry.length) != 0)) {
            return CKR_OBJECT_HANDLE_INVALID;
        }
    }
    return CKR_OK;
}

CK_RV CheckWrapTemplate(const IObj* wrappingKey, const IObj* keyToWrap) {
    return CheckKeyTemplate(wrappingKey, CKA_WRAP_TEMPLATE, keyToWrap);
}

CK_RV CheckUnwrapTemplate(const IObj* unwrappingKey, const IObj* key) {
    return CheckKeyTemplate(unwrappingKey, CKA_UNWRAP_TEMPLATE, key);
}

// ---- wrapping ----

WrapKeySoft::~WrapKeySoft() = default;

// The input arguments are ignored, because the data to encrypt is the value of keyToWrap.
CK_RV WrapKeySoft::Execute(const uint8_t*, uint32_t, uint8_t* out, uint32_t* pOutLen) {
    if (!wrappingKey || !keyToWrap) {
        return CKR_GENERAL_ERROR;
    }
    SecureBytes value;
    CK_RV rv = ReadValue(keyToWrap.get(), static_cast<uint32_t>(CKA_VALUE), kValueBufLen, value);
    if (rv != CKR_OK) {
        return rv;
    }
    // Starting a cipher with a key needs the AlgMultiPart interface. The cast gives null for a
    // missing cipher as well as for one of another kind.
    auto* encryption = dynamic_cast<AlgMultiPart*>(cipher);
    if (encryption == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    const CK_MECHANISM mech = mechanism.Get();
    // A new start on each call lets a length query be followed by the real call on the same
    // objects.
    rv = encryption->Init(&mech, wrappingKey);
    if (rv != CKR_OK) {
        return rv;
    }
    // The length is known only after encrypting, so the result goes to a local buffer first. A
    // length query or a short buffer then leaves out untouched.
    std::vector<uint8_t> wrapped(kWrappedBufLen);
    uint32_t wrappedLen = kWrappedBufLen;
    rv = encryption->Execute(value.data(), static_cast<uint32_t>(value.size()), wrapped.data(),
                             &wrappedLen);
    if (rv != CKR_OK) {
        return rv;
    }
    bool write = false;
    // write is set only when there is something to copy. Otherwise rv is already the answer,
    // CKR_OK for a length query or an error for a short buffer.
    rv = CheckOutputLength(out, pOutLen, wrappedLen, &write);
    if (!write) {
        return rv;
    }
    std::memcpy(out, wrapped.data(), wrappedLen);
    return CKR_OK;
}

WrapSecKeyWithRSAPubSoft::~WrapSecKeyWithRSAPubSoft() = default;

CK_RV WrapSecKeyWithRSAPubSoft::Init(const CK_MECHANISM* mech, std::shared_ptr<IObj> wrapping,
                                     std::shared_ptr<IObj> toWrap, Alg* encryption) {
    if (mech == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // The mechanism is judged before the keys, so an unsupported one gives CKR_MECHANISM_INVALID
    // even when a key is null.
    if (!IsRsaWrapMechanism(mech)) {
        return CKR_MECHANISM_INVALID;
    }
    if (!wrapping || !toWrap) {
        return CKR_ARGUMENTS_BAD;
    }
    CK_BBOOL flag = CK_FALSE;
    CK_RV rv = GetAttrBool(wrapping.get(), CKA_WRAP, &flag);
    if (rv != CKR_OK) {
        return rv;
    }
    if (flag == CK_FALSE) {
        return CKR_GENERAL_ERROR;
    }
    rv = GetAttrExtractable(toWrap.get(), &flag);
    if (rv != CKR_OK) {
        return rv;
    }
    if (flag == CK_FALSE) {
        return CKR_KEY_UNEXTRACTABLE;
    }
    // Only a key that asks for a trusted wrapping key (and says so
    // readably) checks CKA_TRUSTED.
    if (GetAttrBool(toWrap.get(), CKA_WRAP_WITH_TRUSTED, &flag) == CKR_OK && flag != CK_FALSE) {
        rv = GetAttrBool(wrapping.get(), CKA_TRUSTED, &flag);
        if (rv != CKR_OK) {
            return rv;
        }
        if (flag == CK_FALSE) {
            return CKR_KEY_NOT_WRAPPABLE;
        }
    }
    rv = CheckWrapTemplate(wrapping.get(), toWrap.get());
    if (rv != CKR_OK) {
        return rv;
    }
    // The last step that can fail. The keys and the cipher are taken over only after it.
    rv = mechanism.Assign(mech);
    if (rv != CKR_OK) {
        return rv;
    }
    wrappingKey = std::move(wrapping);
    keyToWrap = std::move(toWrap);
    cipher = encryption;
    return CKR_OK;
}

WrapSecKeyWithSecKeySoft::~WrapSecKeyWithSecKeySoft() = default;

CK_RV WrapSecKeyWithSecKeySoft::Init(const CK_MECHANISM*, std::shared_ptr<IObj>,
                                     std::shared_ptr<IObj>, Alg*) {
    return CKR_VENDOR_NOT_SUPPORTED;
}

WrapRSAPriWithSecKeySoft::~WrapRSAPriWithSecKeySoft() = default;

CK_RV WrapRSAPriWithSecKeySoft::Init(const CK_MECHANISM*, std::shared_ptr<IObj>,
                                     std::shared_ptr<IObj>, Alg*) {
    return CKR_VENDOR_NOT_SUPPORTED;
}

CK_RV WrapRSAPriWithSecKeySoft::Execute(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return CKR_VENDOR_NOT_SUPPORTED;
}

// ---- unwrapping ----

UnwrapKey::~UnwrapKey() = default;

CK_RV UnwrapKey::Init(const CK_MECHANISM* mech, std::shared_ptr<IObj> unwrapping,
                      std::shared_ptr<IObj> created, Alg* decryption) {
    if (mech == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (!IsRsaWrapMechanism(mech)) {
        return CKR_MECHANISM_INVALID;
    }
    if (!unwrapping || !created) {
        return CKR_ARGUMENTS_BAD;
    }
    CK_BBOOL flag = CK_FALSE;
    CK_RV rv = GetAttrBool(unwrapping.get(), CKA_UNWRAP, &flag);
    if (rv != CKR_OK) {
        return rv;
    }
    if (flag == CK_FALSE) {
        return CKR_GENERAL_ERROR;
    }
    // Only a token key may unwrap; a session key is refused with the same code as a false
    // CKA_UNWRAP.
    rv = GetAttrToken(unwrapping.get(), &flag);
    if (rv != CKR_OK) {
        return rv;
    }
    if (flag == CK_FALSE) {
        return CKR_GENERAL_ERROR;
    }
    rv = CheckKeyObject(unwrapping.get(), CKO_PRIVATE_KEY, CKK_RSA);
    if (rv != CKR_OK) {
        return rv;
    }
    rv = mechanism.Assign(mech);
    if (rv != CKR_OK) {
        return rv;
    }
    unwrappingKey = std::move(unwrapping);
    newKey = std::move(created);
    cipher = decryption;
    return CKR_OK;
}

CK_RV UnwrapKey::Execute(const uint8_t* in, uint32_t inLen, uint8_t*, uint32_t*) {
    if (in == nullptr || inLen == 0) {
        return CKR_ARGUMENTS_BAD;
    }
    // Init accepts a null cipher, so it has to be caught here before the call through it.
    if (!unwrappingKey || !newKey || cipher == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    SecureBytes value(kValueBufLen);
    uint32_t len = kValueBufLen;
    // len goes in as the room available and comes back as the length of the plain text.
    CK_RV rv = cipher->Execute(in, inLen, value.data(), &len);
    if (rv != CKR_OK) {
        return rv;
    }
    // A reported length above the buffer would make resize add bytes that were never decrypted.
    if (len > kValueBufLen) {
        return CKR_GENERAL_ERROR;
    }
    value.resize(len);
    // The plain text is stored whole: under raw RSA with a 1024-bit key that is 128 bytes, leading
    // zeros included.
    return SetAttrValue(newKey.get(), value);
}

namespace {

template <class T>
Alg* Make() {
    return new T;
}

// Runs during static initialisation. Each mechanism is registered once for wrapping and once for
// unwrapping, and &= lets the later registrations run even if an earlier one fails.
const bool kWrapRegistered = [] {
    bool ok = AlgFactory::RegisterSoft(CKM_RSA_PKCS, Make<WrapSecKeyWithRSAPubSoft>);
    ok &= AlgFactory::RegisterSoft(CKM_RSA_X_509, Make<WrapSecKeyWithRSAPubSoft>);
    ok &= AlgFactory::RegisterSoft(CKM_RSA_PKCS, Make<UnwrapKey>);
    ok &= AlgFactory::RegisterSoft(CKM_RSA_X_509, Make<UnwrapKey>);
    return ok;
}();

}  // namespace
