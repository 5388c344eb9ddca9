// Key wrapping and unwrapping with RSA (CKM_RSA_PKCS, CKM_RSA_X_509).
// The RSA arithmetic is done by an encryption or decryption object that the
// session made for the same mechanism and key and lends to the wrap or
// unwrap object; the lender keeps it alive for the borrower's whole use.
#pragma once

#include "alg/alg.h"
#include "alg/mechanism_copy.h"

#include <memory>

// Compares key against the template kept in holder's attribute templateType
// (serialized, see common/objects/attr_template.h). Passes when holder has no such
// attribute. Each entry must equal key's attribute of its type in length
// and bytes, else CKR_OBJECT_HANDLE_INVALID; an attribute of key that
// cannot be read gives the read error; a template that is not a whole
// number of entries gives CKR_GENERAL_ERROR; a missing object gives
// CKR_OBJECT_HANDLE_INVALID. The template and each compared attribute may
// hold up to 1024 bytes (else CKR_VENDOR_BUFFER_TOO_SMALL).
CK_RV CheckKeyTemplate(const IObj* holder, CK_ATTRIBUTE_TYPE templateType, const IObj* key);
// The wrapping key's CKA_WRAP_TEMPLATE against the key to wrap.
CK_RV CheckWrapTemplate(const IObj* wrappingKey, const IObj* keyToWrap);
// The unwrapping key's CKA_UNWRAP_TEMPLATE against a key.
CK_RV CheckUnwrapTemplate(const IObj* unwrappingKey, const IObj* key);

// Encrypts the CKA_VALUE of the key to wrap with the borrowed encryption
// object. Init is the subclass's.
class WrapKeySoft : public AlgWrap {
public:
    ~WrapKeySoft() override;

    AlgOpKind GetOpKind() override { return AlgOpKind::Wrap; }
    // (NULL, 0, out, pOutLen): the wrapped key under the output-length
    // protocol. Every call, a size query included, runs the whole
    // encryption.
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;

protected:
    std::shared_ptr<IObj> wrappingKey;
    std::shared_ptr<IObj> keyToWrap;
    MechanismCopy mechanism;
    // Borrowed.
    Alg* cipher = nullptr;
};

// A secret key wrapped with an RSA public key.
class WrapSecKeyWithRSAPubSoft : public WrapKeySoft {
public:
    ~WrapSecKeyWithRSAPubSoft() override;

    // Checks the mechanism, that the wrapping key may wrap (CKA_WRAP, and
    // CKA_TRUSTED when the key to wrap asks for CKA_WRAP_WITH_TRUSTED),
    // that the key to wrap is extractable and matches the wrap template;
    // keeps the keys, the mechanism and the cipher.
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> wrappingKey,
               std::shared_ptr<IObj> keyToWrap, Alg* cipher) override;
};

// Secret-key wrapping keys are not supported: Init answers
// CKR_VENDOR_NOT_SUPPORTED. Not registered.
class WrapSecKeyWithSecKeySoft : public WrapKeySoft {
public:
    ~WrapSecKeyWithSecKeySoft() override;
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> wrappingKey,
               std::shared_ptr<IObj> keyToWrap, Alg* cipher) override;
};

// RSA private keys are not wrapped: Init and Execute answer
// CKR_VENDOR_NOT_SUPPORTED. Not registered.
class WrapRSAPriWithSecKeySoft : public WrapKeySoft {
public:
    ~WrapRSAPriWithSecKeySoft() override;
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> wrappingKey,
               std::shared_ptr<IObj> keyToWrap, Alg* cipher) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
};

// Decrypts a wrapped key with the borrowed decryption object and makes it
// the new key's CKA_VALUE. The unwrapping key must be an RSA private key of
// the token that may unwrap.
class UnwrapKey : public AlgUnwrap {
public:
    ~UnwrapKey() override;

    AlgOpKind GetOpKind() override { return AlgOpKind::Unwrap; }
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> unwrappingKey,
               std::shared_ptr<IObj> newKey, Alg* cipher) override;
    // (wrapped, wrappedLen, NULL, NULL). The decrypted bytes become the new
    // key's value as they are; its class, type and CKA_VALUE_LEN are not
    // compared with them.
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;

protected:
    std::shared_ptr<IObj> unwrappingKey;
    std::shared_ptr<IObj> newKey;
    MechanismCopy mechanism;
    // Borrowed.
    Alg* cipher = nullptr;
};
