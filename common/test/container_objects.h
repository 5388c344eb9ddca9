// Small key and certificate objects for the object-manager and container
// tests, built directly on IObj.
#pragma once

#include "common/objects/obj.h"
#include "common/objects/obj_attr.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace container_test {

using Bytes = std::vector<uint8_t>;

inline const Bytes kOidP256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
inline const Bytes kOidP192 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01};

inline ObjPtr NewObj(CK_OBJECT_CLASS cls) {
    ObjPtr obj = std::make_shared<IObj>();
    CK_ULONG v = cls;
    SetAttrUlong(obj.get(), CKA_CLASS, &v);
    return obj;
}

inline void SetUlong(const ObjPtr& obj, CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    SetAttrUlong(obj.get(), type, &value);
}

inline void SetBool(const ObjPtr& obj, CK_ATTRIBUTE_TYPE type, bool value) {
    CK_BBOOL v = value ? CK_TRUE : CK_FALSE;
    SetAttrBool(obj.get(), type, &v);
}

// An RSA key (class CKO_PRIVATE_KEY or CKO_PUBLIC_KEY); usage is CKA_DECRYPT
// for a private key and CKA_ENCRYPT for a public one.
inline ObjPtr RsaKey(CK_OBJECT_CLASS cls, const Bytes& modulus, bool usage = false,
                     uint32_t fid = 0) {
    ObjPtr obj = NewObj(cls);
    SetUlong(obj, CKA_KEY_TYPE, CKK_RSA);
    SetAttrBytes(obj.get(), CKA_MODULUS, modulus);
    SetBool(obj, cls == CKO_PRIVATE_KEY ? CKA_DECRYPT : CKA_ENCRYPT, usage);
    if (fid != 0) SetUlong(obj, CKA_VENDOR_KEY_FID, fid);
    return obj;
}

inline ObjPtr EcKey(CK_OBJECT_CLASS cls, const Bytes& params, const Bytes& point) {
    ObjPtr obj = NewObj(cls);
    SetUlong(obj, CKA_KEY_TYPE, CKK_EC);
    SetAttrBytes(obj.get(), CKA_EC_PARAMS, params);
    SetAttrBytes(obj.get(), CKA_EC_POINT, point);
    return obj;
}

inline ObjPtr Certificate(const Bytes& der) {
    ObjPtr obj = NewObj(CKO_CERTIFICATE);
    SetUlong(obj, CKA_CERTIFICATE_TYPE, CKC_X_509);
    SetAttrBytes(obj.get(), CKA_VALUE, der);
    return obj;
}

// A self-signed certificate over a fresh key of the given type, and the
// key's RSA modulus (big-endian, minimal) when it is an RSA key.
struct CertAndModulus {
    Bytes der;
    Bytes modulus;
};

inline CertAndModulus MakeSelfSigned(bool rsa) {
    CertAndModulus out;
    EVP_PKEY* key = rsa ? EVP_RSA_gen(1024) : EVP_EC_gen("P-256");
    X509* crt = X509_new();
    X509_set_version(crt, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(crt), 7);
    X509_gmtime_adj(X509_getm_notBefore(crt), 0);
    X509_gmtime_adj(X509_getm_notAfter(crt), 3600);
    X509_NAME* name = X509_get_subject_name(crt);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("container test"), -1, -1, 0);
    X509_set_issuer_name(crt, name);
    X509_set_pubkey(crt, key);
    X509_sign(crt, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int len = i2d_X509(crt, &der);
    if (len > 0) out.der.assign(der, der + len);
    OPENSSL_free(der);
    if (rsa) {
        BIGNUM* n = nullptr;
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
        out.modulus.resize(BN_num_bytes(n));
        BN_bn2bin(n, out.modulus.data());
        BN_free(n);
    }
    X509_free(crt);
    EVP_PKEY_free(key);
    return out;
}

}  // namespace container_test
