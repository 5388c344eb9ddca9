// HMAC signing and verification on the host, single part, with the value of
// the key object as the HMAC key.
#pragma once

#include "alg/alg.h"

#include <mbedtls/md.h>

#include <cstdint>
#include <memory>

// Shared by both directions: the key object is kept from Init on and its
// CKA_VALUE read only when the MAC is computed; any key class and length
// is taken. Multi-part calls are not supported.
class HmacSoftBase : public AlgMultiPart {
public:
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Final(uint8_t* out, uint32_t* pOutLen) override;

protected:
    // The mechanism and digest of the leaf.
    virtual CK_MECHANISM_TYPE LeafMechanism() const = 0;
    virtual mbedtls_md_type_t LeafDigest() const = 0;
    // HMAC of data with the key's value into out, GetBlockSize() bytes.
    CK_RV Compute(const uint8_t* data, uint32_t dataLen, uint8_t* out);

    std::shared_ptr<IObj> key;
    CK_MECHANISM_TYPE mechanism = 0;
};

// Execute (data, dataLen, out, pOutLen) writes the MAC.
class HmacSignSoft : public HmacSoftBase {
public:
    AlgOpKind GetOpKind() override { return AlgOpKind::Sign; }
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
};

// Execute (data, dataLen, mac, pMacLen) checks a MAC of *pMacLen bytes:
// CKR_SIGNATURE_LEN_RANGE for a wrong length, CKR_SIGNATURE_INVALID when it
// does not match. The comparison takes the same time wherever it differs.
class HmacVerifySoft : public HmacSoftBase {
public:
    AlgOpKind GetOpKind() override { return AlgOpKind::Verify; }
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
};

template <class Base, CK_MECHANISM_TYPE Mech, mbedtls_md_type_t Md, uint32_t L>
class HmacSoftLeaf : public Base {
public:
    uint32_t GetBlockSize() override { return L; }

protected:
    CK_MECHANISM_TYPE LeafMechanism() const override { return Mech; }
    mbedtls_md_type_t LeafDigest() const override { return Md; }
};

#define CSP11_HMAC_LEAVES(Prefix, Mech, Md, L)                                          \
    class Prefix##HmacSignSoft final : public HmacSoftLeaf<HmacSignSoft, Mech, Md, L> {}; \
    class Prefix##HmacVerifySoft final : public HmacSoftLeaf<HmacVerifySoft, Mech, Md, L> {};

CSP11_HMAC_LEAVES(SHA1, CKM_SHA_1_HMAC, MBEDTLS_MD_SHA1, 20)
CSP11_HMAC_LEAVES(MD2, CKM_MD2_HMAC, MBEDTLS_MD_MD2, 16)
CSP11_HMAC_LEAVES(MD5, CKM_MD5_HMAC, MBEDTLS_MD_MD5, 16)
CSP11_HMAC_LEAVES(SHA224, CKM_SHA224_HMAC, MBEDTLS_MD_SHA224, 28)
CSP11_HMAC_LEAVES(SHA256, CKM_SHA256_HMAC, MBEDTLS_MD_SHA256, 32)
CSP11_HMAC_LEAVES(SHA384, CKM_SHA384_HMAC, MBEDTLS_MD_SHA384, 48)
CSP11_HMAC_LEAVES(SHA512, CKM_SHA512_HMAC, MBEDTLS_MD_SHA512, 64)

#undef CSP11_HMAC_LEAVES
