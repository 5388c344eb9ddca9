// Diffie-Hellman derivation on the host against an OpenSSL peer in the
// 2048-bit MODP group of RFC 3526: the secret matches OpenSSL's, it is fitted
// to the new key's type and length, and a base key that cannot give the
// right secret gives an error instead of a key.
#include "alg/alg_factory.h"
#include "alg/derive_soft.h"
#include "alg/test/key_template.h"
#include "alg/test/test_util.h"
#include "common/objects/obj_attr.h"

#include <gtest/gtest.h>
#include <mbedtls/dhm.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

namespace {

using alg_test::Bytes;
using alg_test::KeyTemplate;

// ---- the OpenSSL side ----

struct PkeyFree {
    // Lets unique_ptr release the key through OpenSSL, which counts references to it, so that an
    // early return from a test doesn't leak it.
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Makes a fresh Diffie-Hellman key pair in the named group. The group has to be set after
// keygen_init and before generate, because it fixes the prime and the generator that the new pair
// uses.
Pkey GenerateModp2048() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* key = nullptr;
    // A writable array, because the OSSL_PARAM constructor takes a non-const char pointer. The
    // size 0 passed with it makes OpenSSL measure the string itself.
    char group[] = "modp_2048";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_end(),
    };
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_params(ctx, params), 1);
    EXPECT_EQ(EVP_PKEY_generate(ctx, &key), 1);
    EVP_PKEY_CTX_free(ctx);
    return Pkey(key);
}

// Reads one number of a key as big-endian bytes. There are no leading zeros, so a value can come
// out shorter than the prime.
Bytes BnParam(EVP_PKEY* pkey, const char* name) {
    // Starting from null makes OpenSSL allocate the number, which this function then has to free.
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, name, &bn), 1) << name;
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    // The clearing variant, because the private value passes through here as well.
    BN_clear_free(bn);
    return out;
}

// The unpadded shared secret as OpenSSL computes it on the peer's side.
Bytes OpenSslSecret(EVP_PKEY* own, EVP_PKEY* peer) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
    size_t len = 0;
    EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
    // With padding off, OpenSSL drops leading zero bytes of the secret, so its length varies with
    // the value.
    EXPECT_EQ(EVP_PKEY_CTX_set_dh_pad(ctx, 0), 1);
    EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx, peer), 1);
    EXPECT_EQ(EVP_PKEY_derive(ctx, nullptr, &len), 1);
    Bytes out(len);
    EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &len), 1);
    // The first derive call reports an upper bound, and the second the actual length, which is
    // smaller when leading zeros were dropped.
    out.resize(len);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// Our key pair, the peer's and the secret, made once for the whole run.
struct Group {
    // Big-endian numbers: p, g and x form the module's base key, peerPublic is its mechanism
    // parameter, and secret is the value both sides must reach.
    Bytes p, g, x, peerPublic, secret;
};

const Group& Modp2048() {
    // A static local is initialised once, on first use, so the costly key generation is shared by
    // the tests.
    static const Group group = [] {
        OPENSSL_init_crypto(0, nullptr);
        Pkey own = GenerateModp2048();
        Pkey peer = GenerateModp2048();
        Group g;
        g.p = BnParam(own.get(), OSSL_PKEY_PARAM_FFC_P);
        g.g = BnParam(own.get(), OSSL_PKEY_PARAM_FFC_G);
        g.x = BnParam(own.get(), OSSL_PKEY_PARAM_PRIV_KEY);
        g.peerPublic = BnParam(peer.get(), OSSL_PKEY_PARAM_PUB_KEY);
        // Computed from the peer's private and our public value, the reverse of what the module
        // does with x and peerPublic. Agreement therefore checks the exchange and not a repeated
        // calculation.
        g.secret = OpenSslSecret(peer.get(), own.get());
        return g;
    }();
    return group;
}

// ---- the module side ----

KeyTemplate BaseKey(const Bytes& p, const Bytes& g, const Bytes& x) {
    // A base key that Init accepts. Tests derive their bad variants from it by setting an
    // attribute again or removing it.
    KeyTemplate t;
    t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY)
        .Ulong(CKA_KEY_TYPE, CKK_DH)
        .Bool(CKA_TOKEN, false)
        .Bool(CKA_DERIVE, true)
        .Bytes(CKA_PRIME, p)
        .Bytes(CKA_BASE, g)
        .Bytes(CKA_VALUE, x);
    return t;
}

KeyTemplate BaseKey() {
    const Group& grp = Modp2048();
    return BaseKey(grp.p, grp.g, grp.x);
}

// Template of the key to be derived. CKA_LOCAL is true on purpose, so that a test can see the
// derivation turn it to false.
KeyTemplate NewKey(CK_KEY_TYPE type) {
    KeyTemplate t;
    t.Ulong(CKA_CLASS, CKO_SECRET_KEY)
        .Ulong(CKA_KEY_TYPE, type)
        .Bool(CKA_TOKEN, false)
        .Bool(CKA_SENSITIVE, true)
        .Bool(CKA_EXTRACTABLE, false)
        .Bool(CKA_LOCAL, true);
    return t;
}

// The codes of the two phases are kept apart. rv says something only when initRv is CKR_OK,
// because Derive returns before Execute otherwise.
struct Derived {
    CK_RV initRv = CKR_OK;
    CK_RV rv = CKR_OK;
    Bytes value;
};

// Created through the factory, as the session does, then executed.
Derived Derive(const KeyTemplate& base, const KeyTemplate& created, const Bytes& peer,
               std::shared_ptr<IObj>* newKeyOut = nullptr) {
    Derived d;
    auto baseKey = base.Make();
    auto newKey = created.Make();
    EXPECT_TRUE(baseKey && newKey);
    AlgFactory factory(nullptr);
    // The parameter is the peer's public value itself, as bare bytes, without a structure around
    // it.
    CK_MECHANISM mech{CKM_DH_PKCS_DERIVE, const_cast<uint8_t*>(peer.data()), peer.size()};
    Alg* alg = nullptr;
    d.initRv = factory.CreateDerive(&mech, baseKey, newKey, &alg);
    // On this path newKeyOut is left unset, so callers have to check initRv before they touch the
    // new key.
    if (d.initRv != CKR_OK) return d;
    std::unique_ptr<Alg> owned(alg);
    EXPECT_EQ(owned->GetOpKind(), AlgOpKind::Derive);
    // Execute gets neither input nor output buffer: the secret goes into the new key object as its
    // value.
    d.rv = owned->Execute(nullptr, 0, nullptr, nullptr);
    if (d.rv == CKR_OK) {
        EXPECT_EQ(GetAttrValue(newKey.get(), d.value), CKR_OK);
    }
    // Handed out after a failed Execute too, so that a test can verify that no value was left
    // behind.
    if (newKeyOut != nullptr) *newKeyOut = newKey;
    return d;
}

// The last n bytes, which are the least significant ones of a big-endian number. n must not exceed
// the size of b.
Bytes Last(const Bytes& b, size_t n) {
    return Bytes(b.end() - static_cast<std::ptrdiff_t>(n), b.end());
}

// The library's code as the derivation reports it.
CK_RV LibraryCode(int ret) {
    // The step through uint32_t prevents sign extension where CK_ULONG has 64 bits: -1 becomes
    // 0x00000000FFFFFFFF and not 0xFFFFFFFFFFFFFFFF.
    return static_cast<CK_RV>(static_cast<uint32_t>(ret));
}

TEST(DeriveDH, SecretMatchesOpenSslAndIsFittedToTheKey) {
    const Group& grp = Modp2048();
    // 128 bytes is the longest key that a row derives. With a longer secret, each expected key is
    // a plain tail of it and no zero filling comes in.
    ASSERT_GT(grp.secret.size(), 128u);
    struct Case {
        const char* name;
        CK_KEY_TYPE type;
        CK_ULONG valueLen;  // 0: no CKA_VALUE_LEN
        CK_RV rv;
        size_t keyLen;
    };
    // Without CKA_VALUE_LEN the type decides: 16 bytes for AES, 8 for DES, 24 for triple DES and 5
    // for RC2. A given length must suit the type, so triple DES refuses 16 here and RC4 takes 128
    // but not 200. A generic secret is refused with or without a length, and with a different
    // code.
    const Case kCases[] = {
        {"AES default", CKK_AES, 0, CKR_OK, 16},
        {"AES 32", CKK_AES, 32, CKR_OK, 32},
        {"AES 20", CKK_AES, 20, CKR_KEY_SIZE_RANGE, 0},
        {"DES default", CKK_DES, 0, CKR_OK, 8},
        {"DES 16", CKK_DES, 16, CKR_KEY_SIZE_RANGE, 0},
        {"DES3 default", CKK_DES3, 0, CKR_OK, 24},
        {"DES3 16", CKK_DES3, 16, CKR_KEY_SIZE_RANGE, 0},
        {"RC2 default", CKK_RC2, 0, CKR_OK, 5},
        {"RC2 4", CKK_RC2, 4, CKR_KEY_SIZE_RANGE, 0},
        {"RC4 128", CKK_RC4, 128, CKR_OK, 128},
        {"RC4 200", CKK_RC4, 200, CKR_KEY_SIZE_RANGE, 0},
        {"generic", CKK_GENERIC_SECRET, 0, CKR_GENERAL_ERROR, 0},
        {"generic 16", CKK_GENERIC_SECRET, 16, CKR_GENERAL_ERROR, 0},
    };
    for (const Case& c : kCases) {
        KeyTemplate created = NewKey(c.type);
        if (c.valueLen != 0) created.Ulong(CKA_VALUE_LEN, c.valueLen);
        std::shared_ptr<IObj> newKey;
        const Derived d = Derive(BaseKey(), created, grp.peerPublic, &newKey);
        // The length is not judged by Init: the refused rows get this far and fail in Execute.
        ASSERT_EQ(d.initRv, CKR_OK) << c.name;
        EXPECT_EQ(d.rv, c.rv) << c.name;
        if (c.rv != CKR_OK) {
            EXPECT_FALSE(newKey->HasAttribute(CKA_VALUE)) << c.name << ": no value after a failure";
            continue;
        }
        // A secret longer than the key loses bytes at its front. For the default AES key, its last
        // 16 bytes remain.
        EXPECT_EQ(d.value, Last(grp.secret, c.keyLen)) << c.name;
        // Preset to the wrong answer, so a read that leaves it untouched can't pass the check
        // below.
        CK_BBOOL local = CK_TRUE;
        EXPECT_EQ(GetAttrBool(newKey.get(), CKA_LOCAL, &local), CKR_OK) << c.name;
        EXPECT_EQ(local, CK_FALSE) << c.name;
    }
}

// A secret shorter than the key gets zeros at its end: in the group p = 23,
// g = 5 with x = 6 and the peer's 5^15 = 19, the secret is the single byte 2.
TEST(DeriveDH, ShortSecretIsPaddedAtItsEnd) {
    // The module computes 19^6 mod 23. As 19 is -4 modulo 23, this is 4096 = 178 * 23 + 2, so the
    // secret is 2.
    const Derived d = Derive(BaseKey({23}, {5}, {6}), NewKey(CKK_DES), Bytes{19});
    ASSERT_EQ(d.rv, CKR_OK);
    // The value sits in front and seven zeros fill the 8 bytes of a DES key. No parity bits are
    // set, or the zeros would have turned into ones.
    EXPECT_EQ(d.value, (Bytes{2, 0, 0, 0, 0, 0, 0, 0}));
}

// A base key that cannot give the secret the peer computes ends the
// derivation with an error and leaves the new key without a value.
TEST(DeriveDH, BadInputsGiveErrorsNotKeys) {
    const Group& grp = Modp2048();
    // One byte longer than the prime, so it is refused for its length.
    Bytes longPeer(grp.p.size() + 1, 0x01);
    // The number 1 written with the full width of the prime, so that its value and not its length
    // is the reason for refusal. Raised to whatever exponent, it stays 1, and the secret would be
    // known in advance.
    Bytes one(grp.p.size() - 1, 0);
    one.push_back(1);
    struct Case {
        const char* name;
        KeyTemplate base;
        Bytes peer;
        CK_RV rv;
    };
    // The private value p - 1 is a special case: by Fermat's little theorem a public value raised
    // to it gives 1 modulo p. The limit of 1024 bytes for the private value is tested with 1025.
    // Errors found by the library come back as its own code, the others as module codes.
    const Case kCases[] = {
        {"no private value", BaseKey().Without(CKA_VALUE), grp.peerPublic, CKR_VENDOR_NOT_FOUND},
        {"private value over 1024 bytes", BaseKey().Bytes(CKA_VALUE, Bytes(1025, 0x11)),
         grp.peerPublic, CKR_VENDOR_BUFFER_TOO_SMALL},
        {"empty private value", BaseKey().Bytes(CKA_VALUE, {}), grp.peerPublic,
         CKR_GENERAL_ERROR},
        {"private value p - 1", BaseKey(grp.p, grp.g, [&] {
             Bytes v = grp.p;
             // Subtracts 1 without a borrow: p is an odd prime, so its last byte is at least 1.
             v.back() -= 1;
             return v;
         }()),
         grp.peerPublic, CKR_GENERAL_ERROR},
        {"no prime", BaseKey().Without(CKA_PRIME), grp.peerPublic, CKR_VENDOR_NOT_FOUND},
        {"no base", BaseKey().Without(CKA_BASE), grp.peerPublic, CKR_VENDOR_NOT_FOUND},
        {"peer longer than the prime", BaseKey(), longPeer,
         LibraryCode(MBEDTLS_ERR_DHM_BAD_INPUT_DATA)},
        {"empty peer", BaseKey(), Bytes{}, LibraryCode(MBEDTLS_ERR_DHM_BAD_INPUT_DATA)},
        {"peer value 1", BaseKey(), one, LibraryCode(MBEDTLS_ERR_DHM_BAD_INPUT_DATA)},
    };
    for (const Case& c : kCases) {
        std::shared_ptr<IObj> newKey;
        // An empty peer still needs a non-NULL parameter to pass Init.
        Bytes peer = c.peer;
        // Works on the local copy, which Derive takes by reference. Another copy of the empty
        // vector might have no storage and so give a null pointer again.
        peer.reserve(1);
        const Derived d = Derive(c.base, NewKey(CKK_AES), peer, &newKey);
        // These inputs pass Init, and the error has to come from Execute.
        ASSERT_EQ(d.initRv, CKR_OK) << c.name;
        EXPECT_EQ(d.rv, c.rv) << c.name;
        EXPECT_FALSE(newKey->HasAttribute(CKA_VALUE)) << c.name;
    }
}

TEST(DeriveDH, InitChecksMechanismAndKeys) {
    const Group& grp = Modp2048();
    struct Case {
        const char* name;
        KeyTemplate base;
        KeyTemplate created;
        CK_MECHANISM_TYPE mech;
        bool withParam;
        CK_RV rv;
    };
    // The rows for CKA_DERIVE separate three states: false is refused, absent reports a missing
    // attribute, and present but empty is accepted. The key type follows the same pattern, with
    // different codes for a wrong type and a missing one.
    const Case kCases[] = {
        {"accepted", BaseKey(), NewKey(CKK_AES), CKM_DH_PKCS_DERIVE, true, CKR_OK},
        {"no parameter", BaseKey(), NewKey(CKK_AES), CKM_DH_PKCS_DERIVE, false,
         CKR_MECHANISM_INVALID},
        {"other mechanism", BaseKey(), NewKey(CKK_AES), CKM_ECDH1_DERIVE, true,
         CKR_MECHANISM_INVALID},
        {"CKA_DERIVE false", BaseKey().Bool(CKA_DERIVE, false), NewKey(CKK_AES),
         CKM_DH_PKCS_DERIVE, true, CKR_GENERAL_ERROR},
        {"CKA_DERIVE empty", BaseKey().Bytes(CKA_DERIVE, {}), NewKey(CKK_AES), CKM_DH_PKCS_DERIVE,
         true, CKR_OK},
        {"CKA_DERIVE absent", BaseKey().Without(CKA_DERIVE), NewKey(CKK_AES), CKM_DH_PKCS_DERIVE,
         true, CKR_VENDOR_NOT_FOUND},
        {"public base key", BaseKey().Ulong(CKA_CLASS, CKO_PUBLIC_KEY), NewKey(CKK_AES),
         CKM_DH_PKCS_DERIVE, true, CKR_GENERAL_ERROR},
        {"RSA base key", BaseKey().Ulong(CKA_KEY_TYPE, CKK_RSA), NewKey(CKK_AES),
         CKM_DH_PKCS_DERIVE, true, CKR_GENERAL_ERROR},
        {"base key without type", BaseKey().Without(CKA_KEY_TYPE), NewKey(CKK_AES),
         CKM_DH_PKCS_DERIVE, true, CKR_VENDOR_NOT_FOUND},
        {"new key not secret", BaseKey(), NewKey(CKK_AES).Ulong(CKA_CLASS, CKO_DATA),
         CKM_DH_PKCS_DERIVE, true, CKR_GENERAL_ERROR},
    };
    for (const Case& c : kCases) {
        // Init is called on the class directly, so its code is seen without the factory in
        // between.
        DeriveKeyDHPKCS alg;
        CK_MECHANISM mech{c.mech, c.withParam ? const_cast<uint8_t*>(grp.peerPublic.data()) : nullptr,
                          c.withParam ? grp.peerPublic.size() : 0};
        EXPECT_EQ(alg.Init(&mech, c.base.Make(), c.created.Make()), c.rv) << c.name;
    }
    DeriveKeyDHPKCS alg;
    CK_MECHANISM mech{CKM_DH_PKCS_DERIVE, const_cast<uint8_t*>(grp.peerPublic.data()),
                      grp.peerPublic.size()};
    // A null mechanism counts as an invalid mechanism, while a null key object is an argument
    // error.
    EXPECT_EQ(alg.Init(nullptr, BaseKey().Make(), NewKey(CKK_AES).Make()), CKR_MECHANISM_INVALID);
    EXPECT_EQ(alg.Init(&mech, nullptr, NewKey(CKK_AES).Make()), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(alg.Init(&mech, BaseKey().Make(), nullptr), CKR_ARGUMENTS_BAD);
    // The three Init calls on this object have failed, so Execute must find nothing to work with.
    EXPECT_EQ(alg.Execute(nullptr, 0, nullptr, nullptr), CKR_GENERAL_ERROR) << "before Init";
}

// The parameter is copied: the caller's buffer may change after Init.
TEST(DeriveDH, KeepsItsOwnCopyOfThePeerValue) {
    const Group& grp = Modp2048();
    Bytes peer = grp.peerPublic;
    auto newKey = NewKey(CKK_AES).Make();
    DeriveKeyDHPKCS alg;
    CK_MECHANISM mech{CKM_DH_PKCS_DERIVE, peer.data(), peer.size()};
    ASSERT_EQ(alg.Init(&mech, BaseKey().Make(), newKey), CKR_OK);
    std::fill(peer.begin(), peer.end(), 0xFF);
    // First the content is overwritten, then the storage is given up. A context that had kept the
    // caller's pointer would compute with the wrong value or read released memory.
    peer = Bytes();
    ASSERT_EQ(alg.Execute(nullptr, 0, nullptr, nullptr), CKR_OK);
    Bytes value;
    EXPECT_EQ(GetAttrValue(newKey.get(), value), CKR_OK);
    // 16 is the AES length used when the template gives no CKA_VALUE_LEN.
    EXPECT_EQ(value, Last(grp.secret, 16));
}

// Checks how CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE of the new key follow from the base
// key.
TEST(DeriveDH, NewKeyInheritsTheBaseKeysHistory) {
    const Group& grp = Modp2048();
    struct Case {
        const char* name;
        int baseAlwaysSensitive;  // -1: absent
        int baseNeverExtractable;
        bool sensitive;
        bool extractable;
        int wantAlwaysSensitive;  // -1: unchanged (absent)
        int wantNeverExtractable;
    };
    // A false flag in the base key stays false. A true one lets the new key decide: always
    // sensitive becomes its CKA_SENSITIVE, and never extractable the opposite of its
    // CKA_EXTRACTABLE. If the base key lacks the attributes, the new key doesn't get them either.
    const Case kCases[] = {
        {"base false", 0, 0, true, false, 0, 0},
        {"base true, new sensitive, not extractable", 1, 1, true, false, 1, 1},
        {"base true, new not sensitive, extractable", 1, 1, false, true, 0, 0},
        {"base silent", -1, -1, true, false, -1, -1},
    };
    for (const Case& c : kCases) {
        KeyTemplate base = BaseKey();
        // Negative means the attribute is not set at all, which is different from setting it to
        // false.
        if (c.baseAlwaysSensitive >= 0) base.Bool(CKA_ALWAYS_SENSITIVE, c.baseAlwaysSensitive);
        if (c.baseNeverExtractable >= 0) base.Bool(CKA_NEVER_EXTRACTABLE, c.baseNeverExtractable);
        KeyTemplate created = NewKey(CKK_AES)
                                  .Bool(CKA_SENSITIVE, c.sensitive)
                                  .Bool(CKA_EXTRACTABLE, c.extractable);
        std::shared_ptr<IObj> newKey;
        ASSERT_EQ(Derive(base, created, grp.peerPublic, &newKey).rv, CKR_OK) << c.name;
        const struct {
            CK_ATTRIBUTE_TYPE type;
            int want;
        } checks[] = {{CKA_ALWAYS_SENSITIVE, c.wantAlwaysSensitive},
                      {CKA_NEVER_EXTRACTABLE, c.wantNeverExtractable}};
        for (const auto& check : checks) {
            // 0xAA is neither CK_TRUE nor CK_FALSE, so a value that was never written fails the
            // comparison.
            CK_BBOOL b = 0xAA;
            const CK_RV rv = GetAttrBool(newKey.get(), check.type, &b);
            if (check.want < 0) {
                EXPECT_EQ(rv, CKR_VENDOR_NOT_FOUND) << c.name;
            } else {
                EXPECT_EQ(rv, CKR_OK) << c.name;
                EXPECT_EQ(b, check.want ? CK_TRUE : CK_FALSE) << c.name << " " << check.type;
            }
        }
    }
}

}  // namespace
