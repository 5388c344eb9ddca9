// Attribute templates for the object tests: a builder that owns its values,
// and the templates of the objects the tests create.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "common/p11_types.h"

namespace object_test {

using Bytes = std::vector<uint8_t>;

// A template whose values live as long as it does. Numbers are given as a
// whole CK_ULONG, the way an application on this platform passes them.
class Tmpl {
public:
    Tmpl() = default;
    // A copy points at its own values.
    Tmpl(const Tmpl& other) : values_(other.values_), attrs_(other.attrs_) { Rebase(); }
    Tmpl& operator=(const Tmpl& other) {
        values_ = other.values_;
        attrs_ = other.attrs_;
        Rebase();
        return *this;
    }

    Tmpl& Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
        return Raw(type, reinterpret_cast<const uint8_t*>(&value), sizeof(value));
    }
    Tmpl& Bool(CK_ATTRIBUTE_TYPE type, bool value) {
        return Data(type, Bytes{static_cast<uint8_t>(value ? CK_TRUE : CK_FALSE)});
    }
    Tmpl& Data(CK_ATTRIBUTE_TYPE type, const Bytes& value) {
        values_.push_back(Value{value, false});
        attrs_.push_back({type, values_.back().bytes.data(), static_cast<CK_ULONG>(value.size())});
        return *this;
    }
    Tmpl& Text(CK_ATTRIBUTE_TYPE type, const std::string& value) {
        return Data(type, Bytes(value.begin(), value.end()));
    }
    Tmpl& Raw(CK_ATTRIBUTE_TYPE type, const uint8_t* data, size_t len) {
        return Data(type, Bytes(data, data + len));
    }
    // An entry that points at no value, with any length.
    Tmpl& Null(CK_ATTRIBUTE_TYPE type, CK_ULONG len) {
        values_.push_back(Value{Bytes(), true});
        attrs_.push_back({type, nullptr, len});
        return *this;
    }

    CK_ATTRIBUTE* data() { return attrs_.data(); }
    CK_ULONG size() const { return attrs_.size(); }
    CK_ATTRIBUTE& operator[](size_t i) { return attrs_[i]; }

private:
    struct Value {
        Bytes bytes;
        bool null;
    };
    void Rebase() {
        for (size_t i = 0; i < attrs_.size(); ++i) {
            attrs_[i].pValue = values_[i].null ? nullptr : values_[i].bytes.data();
        }
    }

    std::deque<Value> values_;
    std::vector<CK_ATTRIBUTE> attrs_;
};

inline Tmpl DataObject(bool token, const std::string& label) {
    Tmpl t;
    t.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, token).Text(CKA_LABEL, label);
    return t;
}

// The objects the template matches, at most `most` of them, in one call of
// the search; each step of the search is expected to succeed.
inline std::vector<CK_OBJECT_HANDLE> FindAll(CK_SESSION_HANDLE h, Tmpl t, size_t most = 64) {
    std::vector<CK_OBJECT_HANDLE> found(most);
    CK_ULONG n = 0;
    EXPECT_EQ(CKR_OK, C_FindObjectsInit(h, t.data(), t.size()));
    EXPECT_EQ(CKR_OK, C_FindObjects(h, found.data(), found.size(), &n));
    EXPECT_EQ(CKR_OK, C_FindObjectsFinal(h));
    found.resize(n);
    return found;
}

// Makes a private token data object and destroys it again: a write to the
// card and back. The value is valueLen bytes, the first one lead, the rest
// zero. The first failing call's code, else CKR_OK.
inline CK_RV CreateAndDestroyPrivateData(CK_SESSION_HANDLE h, const std::string& label,
                                         size_t valueLen, uint8_t lead) {
    Bytes value(valueLen, 0);
    if (!value.empty()) value[0] = lead;
    Tmpl t = DataObject(true, label);
    t.Bool(CKA_PRIVATE, true).Data(CKA_VALUE, value);
    CK_OBJECT_HANDLE obj = CK_INVALID_HANDLE;
    const CK_RV rv = C_CreateObject(h, t.data(), t.size(), &obj);
    return rv != CKR_OK ? rv : C_DestroyObject(h, obj);
}

inline Tmpl SecretKey(bool token, const Bytes& value, bool sensitive) {
    Tmpl t;
    t.Ulong(CKA_CLASS, CKO_SECRET_KEY)
        .Ulong(CKA_KEY_TYPE, CKK_AES)
        .Bool(CKA_TOKEN, token)
        .Bool(CKA_SENSITIVE, sensitive)
        .Data(CKA_VALUE, value);
    return t;
}

inline Tmpl Certificate(bool token, const Bytes& der, const Bytes& id) {
    Tmpl t;
    t.Ulong(CKA_CLASS, CKO_CERTIFICATE)
        .Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .Bool(CKA_TOKEN, token)
        .Data(CKA_ID, id)
        .Data(CKA_VALUE, der);
    return t;
}

// The parts of an RSA key, big-endian and minimal.
struct RsaParts {
    Bytes n, e, d, p, q, dp, dq, qinv;
};

inline Bytes BnParam(const EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    Bytes out;
    if (EVP_PKEY_get_bn_param(key, name, &bn) == 1) {
        out.resize(BN_num_bytes(bn));
        BN_bn2bin(bn, out.data());
    }
    BN_free(bn);
    return out;
}

inline RsaParts NewRsaKey(unsigned bits) {
    EVP_PKEY* key = EVP_RSA_gen(bits);
    RsaParts k{BnParam(key, OSSL_PKEY_PARAM_RSA_N),         BnParam(key, OSSL_PKEY_PARAM_RSA_E),
               BnParam(key, OSSL_PKEY_PARAM_RSA_D),         BnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
               BnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR2),   BnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT1),
               BnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT2),
               BnParam(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)};
    EVP_PKEY_free(key);
    return k;
}

inline Tmpl RsaPrivateKey(bool token, const RsaParts& k, const Bytes& id, bool decrypt = true) {
    Tmpl t;
    t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY)
        .Ulong(CKA_KEY_TYPE, CKK_RSA)
        .Bool(CKA_TOKEN, token)
        .Bool(CKA_PRIVATE, true)
        .Bool(CKA_DECRYPT, decrypt)
        .Data(CKA_ID, id)
        .Data(CKA_MODULUS, k.n)
        .Data(CKA_PUBLIC_EXPONENT, k.e)
        .Data(CKA_PRIVATE_EXPONENT, k.d)
        .Data(CKA_PRIME_1, k.p)
        .Data(CKA_PRIME_2, k.q)
        .Data(CKA_EXPONENT_1, k.dp)
        .Data(CKA_EXPONENT_2, k.dq)
        .Data(CKA_COEFFICIENT, k.qinv);
    return t;
}

inline Tmpl RsaPublicKey(bool token, const RsaParts& k, const Bytes& id, bool encrypt = true) {
    Tmpl t;
    t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY)
        .Ulong(CKA_KEY_TYPE, CKK_RSA)
        .Bool(CKA_TOKEN, token)
        .Bool(CKA_ENCRYPT, encrypt)
        .Data(CKA_ID, id)
        .Data(CKA_MODULUS, k.n)
        .Data(CKA_PUBLIC_EXPONENT, k.e);
    return t;
}

}  // namespace object_test
