// Key wrapping with an RSA public key and unwrapping through a lent RSA
// decryption, cross-checked with OpenSSL; the key checks of both and the
// wrap-template check against templates whose source memory is gone.
#include "alg/alg_factory.h"
#include "alg/test/key_template.h"
#include "alg/test/test_util.h"
#include "alg/wrap_soft.h"
#include "common/objects/attr_template.h"
#include "common/objects/obj_attr.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

using alg_test::Bytes;
using alg_test::FromHex;
using alg_test::KeyTemplate;

// The AES-128 key of FIPS-197 appendix A.1.
const Bytes kAesValue = FromHex("2b7e151628aed2a6abf7158809cf4f3c");

// ---- an RSA-1024 key from OpenSSL, made once ----

struct RsaKey {
    // Owned by this struct's holder in Rsa1024(), whose deleter frees it before the struct itself.
    EVP_PKEY* pkey = nullptr;
    // Big-endian numbers without leading zero bytes, as BnParam() delivers them. They feed the key
    // templates, while OpenSslDecrypt() uses pkey directly.
    Bytes n, e, d, p, q, dp, dq, qinv;
};

// With bn null on entry OpenSSL allocates the number, so it has to be freed here. It is cleared as
// well, because the private parts of the key pass through this function too.
Bytes BnParam(EVP_PKEY* pkey, const char* name) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, name, &bn), 1) << name;
    // BN_num_bytes gives the shortest length that holds the number. A private part can therefore
    // come out a byte shorter than its usual size when its top byte is zero.
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_clear_free(bn);
    return out;
}

// The key is generated on the first call and kept until the program ends. All callers get the same
// pair, which is why a block wrapped with RsaPublic() can be opened by OpenSslDecrypt() and by
// RsaPrivate().
const RsaKey& Rsa1024() {
    static const std::unique_ptr<RsaKey, void (*)(RsaKey*)> key(
        [] {
            // Has OpenSSL register its exit cleanup before the destructor of this static is
            // registered. Exit handlers run in reverse order, so the key is freed while OpenSSL is
            // still usable.
            OPENSSL_init_crypto(0, nullptr);
            auto* k = new RsaKey;
            // The function takes variable arguments and reads the RSA size as a size_t. Without
            // the cast an int would be passed, which has another width on 64-bit platforms.
            k->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
            EXPECT_NE(k->pkey, nullptr);
            k->n = BnParam(k->pkey, OSSL_PKEY_PARAM_RSA_N);
            k->e = BnParam(k->pkey, OSSL_PKEY_PARAM_RSA_E);
            k->d = BnParam(k->pkey, OSSL_PKEY_PARAM_RSA_D);
            k->p = BnParam(k->pkey, OSSL_PKEY_PARAM_RSA_FACTOR1);
            k->q = BnParam(k->pkey, OSSL_PKEY_PARAM_RSA_FACTOR2);
            k->dp = BnParam(k->pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1);
            k->dq = BnParam(k->pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2);
            k->qinv = BnParam(k->pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
            return k;
        }(),
        [](RsaKey* k) {
            EVP_PKEY_free(k->pkey);
            delete k;
        });
    return *key;
}

// Decrypts with OpenSSL alone and the private half of the shared key, so the result does not
// depend on the code under test. The padding must be the one that belongs to the wrapping
// mechanism.
Bytes OpenSslDecrypt(const Bytes& in, int padding) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, Rsa1024().pkey, nullptr);
    EXPECT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, padding), 1);
    // The first call only asks for room and reports an upper bound, 128 bytes for this key. The
    // second call sets the true length, for instance 16 for a PKCS#1 block holding an AES-128 key,
    // and the buffer is cut to it.
    size_t len = 0;
    EXPECT_EQ(EVP_PKEY_decrypt(ctx, nullptr, &len, in.data(), in.size()), 1);
    Bytes out(len);
    EXPECT_EQ(EVP_PKEY_decrypt(ctx, out.data(), &len, in.data(), in.size()), 1);
    out.resize(len);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// ---- key objects ----

KeyTemplate RsaPublic() {
    // This key passes each check of the wrapping Init: it may wrap and it is trusted. Tests change
    // or remove single attributes to make one check fail.
    const RsaKey& k = Rsa1024();
    KeyTemplate t;
    t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY)
        .Ulong(CKA_KEY_TYPE, CKK_RSA)
        .Bool(CKA_TOKEN, false)
        .Bool(CKA_WRAP, true)
        .Bool(CKA_TRUSTED, true)
        .Bytes(CKA_MODULUS, k.n)
        .Bytes(CKA_PUBLIC_EXPONENT, k.e);
    return t;
}

KeyTemplate RsaPrivate(bool token) {
    // Both values of token give the same key material. The session form (false) is for the lent
    // decryption, the token form (true) for UnwrapKey::Init, which refuses session keys.
    const RsaKey& k = Rsa1024();
    KeyTemplate t;
    t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY)
        .Ulong(CKA_KEY_TYPE, CKK_RSA)
        .Bool(CKA_TOKEN, token)
        .Bool(CKA_UNWRAP, true)
        .Bool(CKA_SENSITIVE, true)
        .Bool(CKA_EXTRACTABLE, true)
        .Bytes(CKA_MODULUS, k.n)
        .Bytes(CKA_PUBLIC_EXPONENT, k.e)
        .Bytes(CKA_PRIVATE_EXPONENT, k.d)
        .Bytes(CKA_PRIME_1, k.p)
        .Bytes(CKA_PRIME_2, k.q)
        .Bytes(CKA_EXPONENT_1, k.dp)
        .Bytes(CKA_EXPONENT_2, k.dq)
        .Bytes(CKA_COEFFICIENT, k.qinv);
    return t;
}

KeyTemplate AesKey() {
    // Extractable, so that it may be wrapped, and not sensitive, which the template tests rely on
    // when they ask for a sensitive key and expect a refusal.
    KeyTemplate t;
    t.Ulong(CKA_CLASS, CKO_SECRET_KEY)
        .Ulong(CKA_KEY_TYPE, CKK_AES)
        .Bool(CKA_TOKEN, false)
        .Bool(CKA_SENSITIVE, false)
        .Bool(CKA_EXTRACTABLE, true)
        .Bytes(CKA_VALUE, kAesValue);
    return t;
}

// The new key of an unwrapping, before it has a value.
KeyTemplate NewAesKey() {
    // Starting without a value lets a test see whether an unwrap stored one.
    return AesKey().Without(CKA_VALUE);
}

// ---- the session's call sequences ----

// C_WrapKey: the encryption object, then the wrap object borrowing it.
struct Wrapping {
    CK_RV rv = CKR_OK;
    // Declared before wrap, which holds a plain pointer to it. Members are destroyed in reverse
    // order, so the borrower goes first.
    std::unique_ptr<Alg> encryption;
    std::unique_ptr<Alg> wrap;
};

// Runs both creation steps and keeps their objects. If the encryption cannot be made, wrap stays
// null and rv tells why, so callers must look at rv before they use wrap.
Wrapping StartWrap(CK_MECHANISM_TYPE type, std::shared_ptr<IObj> wrappingKey,
                   std::shared_ptr<IObj> keyToWrap) {
    Wrapping w;
    AlgFactory factory(nullptr);
    CK_MECHANISM mech{type, nullptr, 0};
    Alg* alg = nullptr;
    w.rv = factory.CreateEncrypt(&mech, wrappingKey, &alg);
    // Ownership is taken before the result code is looked at, so an object handed out together
    // with an error is still freed.
    w.encryption.reset(alg);
    if (w.rv != CKR_OK) return w;
    // Without this reset, a CreateWrap that fails and leaves alg alone would make w.wrap own the
    // encryption object as well, and it would be deleted twice.
    alg = nullptr;
    // The borrowed pointer stays good when w is returned, since moving a unique_ptr does not move
    // the object it owns.
    w.rv = factory.CreateWrap(&mech, wrappingKey, keyToWrap, w.encryption.get(), &alg);
    w.wrap.reset(alg);
    return w;
}

// Makes the objects, asks for the length and then fetches the block. An error in creation or in
// the length query gives empty bytes, with the code in *rv.
Bytes Wrap(CK_MECHANISM_TYPE type, std::shared_ptr<IObj> wrappingKey,
           std::shared_ptr<IObj> keyToWrap, CK_RV* rv) {
    Wrapping w = StartWrap(type, std::move(wrappingKey), std::move(keyToWrap));
    *rv = w.rv;
    if (*rv != CKR_OK) return {};
    // The length query already encrypts once, and the second call encrypts again. With PKCS#1 v1.5
    // the random padding makes the two blocks differ, but both have the length of the modulus.
    uint32_t len = 0;
    *rv = w.wrap->Execute(nullptr, 0, nullptr, &len);
    if (*rv != CKR_OK) return {};
    Bytes out(len);
    *rv = w.wrap->Execute(nullptr, 0, out.data(), &len);
    out.resize(len);
    return out;
}

// C_UnwrapKey: the decryption object made with decryptionKey, then the
// unwrap object with unwrappingKey borrowing it. The host's RSA decryption
// takes session keys only, while unwrapping asks for a token key: the tests
// lend a decryption made with a session copy of the token key.
CK_RV Unwrap(CK_MECHANISM_TYPE type, std::shared_ptr<IObj> decryptionKey,
             std::shared_ptr<IObj> unwrappingKey, std::shared_ptr<IObj> newKey,
             const Bytes& wrapped) {
    // The same mechanism is used for both objects, so the padding that the lent decryption removes
    // is the one the unwrap object was created for.
    AlgFactory factory(nullptr);
    CK_MECHANISM mech{type, nullptr, 0};
    Alg* alg = nullptr;
    CK_RV rv = factory.CreateDecrypt(&mech, decryptionKey, &alg);
    std::unique_ptr<Alg> decryption(alg);
    if (rv != CKR_OK) return rv;
    // Cleared for the same reason as in StartWrap(): the decryption object must not end up with
    // two owners.
    alg = nullptr;
    rv = factory.CreateUnwrap(&mech, unwrappingKey, newKey, decryption.get(), &alg);
    // Declared after decryption and so destroyed before it, which keeps the borrowed pointer valid
    // for the whole life of the unwrap object.
    std::unique_ptr<Alg> unwrap(alg);
    if (rv != CKR_OK) return rv;
    EXPECT_EQ(unwrap->GetOpKind(), AlgOpKind::Unwrap);
    // No output buffer is passed, because the unwrapped bytes become the value of newKey.
    return unwrap->Execute(wrapped.data(), static_cast<uint32_t>(wrapped.size()), nullptr,
                           nullptr);
}

// ---- wrapping and unwrapping ----

TEST(WrapRsa, WrappedKeyDecryptsWithOpenSslAndUnwrapsToTheSameValue) {
    struct Case {
        const char* name;
        CK_MECHANISM_TYPE mech;
        int padding;
    };
    // The padding is the OpenSSL counterpart of the mechanism. Raw RSA removes nothing, so the
    // plain text then has the full length of the modulus.
    const Case kCases[] = {
        {"PKCS#1 v1.5", CKM_RSA_PKCS, RSA_PKCS1_PADDING},
        {"raw", CKM_RSA_X_509, RSA_NO_PADDING},
    };
    // Each block is opened twice, by OpenSSL and by UnwrapKey. Agreement between the product's own
    // two halves alone would not show that the format is right.
    for (const Case& c : kCases) {
        CK_RV rv = CKR_OK;
        const Bytes wrapped = Wrap(c.mech, RsaPublic().Make(), AesKey().Make(), &rv);
        ASSERT_EQ(rv, CKR_OK) << c.name;
        // 1024 bits are 128 bytes, and an RSA block has the length of the modulus under either
        // padding.
        ASSERT_EQ(wrapped.size(), 128u) << c.name;
        Bytes plain = OpenSslDecrypt(wrapped, c.padding);
        if (c.mech == CKM_RSA_X_509) {
            // The raw block holds the value right-aligned behind zeros.
            EXPECT_EQ(Bytes(plain.begin(), plain.end() - 16), Bytes(112, 0)) << c.name;
            // Keeps the last 16 of the 128 bytes, so that one comparison with the AES value serves
            // both mechanisms.
            plain.erase(plain.begin(), plain.end() - 16);
        }
        EXPECT_EQ(plain, kAesValue) << c.name;

        // A fresh object for each case, so that a value found in it can only come from this
        // unwrap.
        auto newKey = NewAesKey().Make();
        EXPECT_EQ(Unwrap(c.mech, RsaPrivate(false).Make(), RsaPrivate(true).Make(), newKey,
                         wrapped),
                  CKR_OK)
            << c.name;
        Bytes value;
        EXPECT_EQ(GetAttrValue(newKey.get(), value), CKR_OK) << c.name;
        // A raw unwrap gives the whole block, its leading zeros included.
        Bytes want = kAesValue;
        // 112 zeros and the 16 value bytes make up the 128-byte block. The unwrap does not cut the
        // value to an AES key length.
        if (c.mech == CKM_RSA_X_509) want.insert(want.begin(), 112, 0);
        EXPECT_EQ(value, want) << c.name;
    }
}

// One wrap object is executed several times without a new Init. The steps are a length query, a
// buffer one byte too short, a buffer with room to spare and a missing length pointer.
TEST(WrapRsa, OutputLengthProtocol) {
    Wrapping w = StartWrap(CKM_RSA_PKCS, RsaPublic().Make(), AesKey().Make());
    ASSERT_EQ(w.rv, CKR_OK);
    EXPECT_EQ(w.wrap->GetOpKind(), AlgOpKind::Wrap);
    uint32_t len = 0;
    EXPECT_EQ(w.wrap->Execute(nullptr, 0, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 128u);
    // The filler makes a stray write visible, even one past the 128 bytes that the result needs.
    Bytes out(200, 0xEE);
    // 127 is the largest length that must still be refused. The call puts the needed 128 in its
    // place, so a caller can retry with that.
    len = 127;
    EXPECT_EQ(w.wrap->Execute(nullptr, 0, out.data(), &len), CKR_VENDOR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 128u);
    EXPECT_EQ(out, Bytes(200, 0xEE)) << "nothing written into a short buffer";
    // 200 bytes are offered and 128 are used; len has to come back as the number written and not
    // as the buffer size.
    len = static_cast<uint32_t>(out.size());
    EXPECT_EQ(w.wrap->Execute(nullptr, 0, out.data(), &len), CKR_OK);
    EXPECT_EQ(len, 128u);
    EXPECT_EQ(w.wrap->Execute(nullptr, 0, out.data(), nullptr), CKR_ARGUMENTS_BAD);
}

// Init is called directly and with no lent cipher. That is allowed, because a missing cipher is
// only noticed in Execute, so the codes here come from the key and mechanism checks.
TEST(WrapRsa, InitChecksMechanismAndKeys) {
    struct Case {
        const char* name;
        CK_MECHANISM_TYPE mech;
        KeyTemplate wrapping;
        KeyTemplate toWrap;
        CK_RV rv;
    };
    // A false flag and an absent flag fail differently: the first gives the code of the check, the
    // second passes on the code of the failed attribute read. CKA_TRUSTED matters only in rows
    // where the key to wrap sets CKA_WRAP_WITH_TRUSTED to true.
    const Case kCases[] = {
        {"accepted", CKM_RSA_PKCS, RsaPublic(), AesKey(), CKR_OK},
        {"other mechanism", CKM_RSA_PKCS_OAEP, RsaPublic(), AesKey(), CKR_MECHANISM_INVALID},
        {"CKA_WRAP false", CKM_RSA_PKCS, RsaPublic().Bool(CKA_WRAP, false), AesKey(),
         CKR_GENERAL_ERROR},
        {"CKA_WRAP absent", CKM_RSA_PKCS, RsaPublic().Without(CKA_WRAP), AesKey(),
         CKR_VENDOR_NOT_FOUND},
        {"not extractable", CKM_RSA_PKCS, RsaPublic(), AesKey().Bool(CKA_EXTRACTABLE, false),
         CKR_KEY_UNEXTRACTABLE},
        {"trusted wanted, untrusted key", CKM_RSA_PKCS, RsaPublic().Bool(CKA_TRUSTED, false),
         AesKey().Bool(CKA_WRAP_WITH_TRUSTED, true), CKR_KEY_NOT_WRAPPABLE},
        {"trusted wanted, trust unknown", CKM_RSA_PKCS, RsaPublic().Without(CKA_TRUSTED),
         AesKey().Bool(CKA_WRAP_WITH_TRUSTED, true), CKR_VENDOR_NOT_FOUND},
        {"trusted wanted and given", CKM_RSA_PKCS, RsaPublic(),
         AesKey().Bool(CKA_WRAP_WITH_TRUSTED, true), CKR_OK},
        {"trust not wanted", CKM_RSA_PKCS, RsaPublic().Bool(CKA_TRUSTED, false),
         AesKey().Bool(CKA_WRAP_WITH_TRUSTED, false), CKR_OK},
    };
    for (const Case& c : kCases) {
        // A new object for each row, so that keys kept by an accepted Init cannot reach the next
        // row.
        WrapSecKeyWithRSAPubSoft alg;
        CK_MECHANISM mech{c.mech, nullptr, 0};
        EXPECT_EQ(alg.Init(&mech, c.wrapping.Make(), c.toWrap.Make(), nullptr), c.rv) << c.name;
    }
    // Each Init below fails on one null argument while the others are valid. A failed Init keeps
    // no keys, which is why Execute at the end still reports a missing Init.
    WrapSecKeyWithRSAPubSoft alg;
    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(alg.Init(nullptr, RsaPublic().Make(), AesKey().Make(), nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(alg.Init(&mech, nullptr, AesKey().Make(), nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(alg.Init(&mech, RsaPublic().Make(), nullptr, nullptr), CKR_ARGUMENTS_BAD);
    uint32_t len = 0;
    EXPECT_EQ(alg.Execute(nullptr, 0, nullptr, &len), CKR_GENERAL_ERROR) << "before Init";
}

TEST(WrapRsa, ExecuteFailures) {
    // A key without CKA_VALUE (an RSA private key) cannot be wrapped.
    CK_RV rv = CKR_OK;
    // Init does not look at CKA_VALUE, so this key gets through it. The error comes from the
    // length query in Wrap(), which already reads the value.
    Wrap(CKM_RSA_PKCS, RsaPublic().Make(), RsaPrivate(false).Make(), &rv);
    EXPECT_EQ(rv, CKR_VENDOR_NOT_FOUND);
    // Under raw RSA a value longer than the modulus does not fit one block.
    Wrap(CKM_RSA_X_509, RsaPublic().Make(), AesKey().Bytes(CKA_VALUE, Bytes(129, 1)).Make(), &rv);
    // 129 bytes are one more than the modulus holds, yet well inside the buffer the value is read
    // into. The code therefore comes from the encryption and not from reading the attribute.
    EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);
    // Without a lent cipher there is nothing to encrypt with.
    WrapSecKeyWithRSAPubSoft alg;
    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    // Init accepts the null cipher. Execute then reads the value and stops when it finds no
    // encryption object.
    ASSERT_EQ(alg.Init(&mech, RsaPublic().Make(), AesKey().Make(), nullptr), CKR_OK);
    uint32_t len = 0;
    EXPECT_EQ(alg.Execute(nullptr, 0, nullptr, &len), CKR_GENERAL_ERROR);
}

// Both Init methods refuse without looking at their arguments, so ordinary keys are enough here.
TEST(WrapRsa, UnusedSecretKeyWrappersAreNotSupported) {
    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    WrapSecKeyWithSecKeySoft secWithSec;
    EXPECT_EQ(secWithSec.Init(&mech, AesKey().Make(), AesKey().Make(), nullptr),
              CKR_VENDOR_NOT_SUPPORTED);
    WrapRSAPriWithSecKeySoft priWithSec;
    EXPECT_EQ(priWithSec.Init(&mech, AesKey().Make(), RsaPrivate(false).Make(), nullptr),
              CKR_VENDOR_NOT_SUPPORTED);
    uint32_t len = 0;
    // This class gives the same refusal from Execute, without first asking whether Init succeeded.
    EXPECT_EQ(priWithSec.Execute(nullptr, 0, nullptr, &len), CKR_VENDOR_NOT_SUPPORTED);
    EXPECT_EQ(priWithSec.GetOpKind(), AlgOpKind::Wrap);
}

// The unwrapping Init is also called without a lent cipher, whose absence is left for Execute to
// find. Each refused row differs from an accepted one in a single point.
TEST(UnwrapRsa, InitAcceptsOnlyAnRsaPrivateTokenKeyThatMayUnwrap) {
    struct Case {
        const char* name;
        CK_MECHANISM_TYPE mech;
        KeyTemplate unwrapping;
        CK_RV rv;
    };
    // Several refusals share CKR_GENERAL_ERROR, so the code alone does not tell which check fired.
    // The "public key" row changes only the class and the "EC key" row only the key type, which
    // leaves one possible cause for each.
    const Case kCases[] = {
        {"token key", CKM_RSA_PKCS, RsaPrivate(true), CKR_OK},
        {"raw", CKM_RSA_X_509, RsaPrivate(true), CKR_OK},
        {"session key", CKM_RSA_PKCS, RsaPrivate(false), CKR_GENERAL_ERROR},
        {"other mechanism", CKM_RSA_PKCS_OAEP, RsaPrivate(true), CKR_MECHANISM_INVALID},
        {"CKA_UNWRAP false", CKM_RSA_PKCS, RsaPrivate(true).Bool(CKA_UNWRAP, false),
         CKR_GENERAL_ERROR},
        {"CKA_UNWRAP absent", CKM_RSA_PKCS, RsaPrivate(true).Without(CKA_UNWRAP),
         CKR_VENDOR_NOT_FOUND},
        {"public key", CKM_RSA_PKCS, RsaPrivate(true).Ulong(CKA_CLASS, CKO_PUBLIC_KEY),
         CKR_GENERAL_ERROR},
        {"EC key", CKM_RSA_PKCS, RsaPrivate(true).Ulong(CKA_KEY_TYPE, CKK_EC), CKR_GENERAL_ERROR},
    };
    for (const Case& c : kCases) {
        UnwrapKey alg;
        CK_MECHANISM mech{c.mech, nullptr, 0};
        EXPECT_EQ(alg.Init(&mech, c.unwrapping.Make(), NewAesKey().Make(), nullptr), c.rv)
            << c.name;
    }
    // One argument at a time is null. The mechanism pointer is tested before the mechanism is
    // read, and both keys before their attributes are.
    UnwrapKey alg;
    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(alg.Init(nullptr, RsaPrivate(true).Make(), NewAesKey().Make(), nullptr),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(alg.Init(&mech, nullptr, NewAesKey().Make(), nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(alg.Init(&mech, RsaPrivate(true).Make(), nullptr, nullptr), CKR_ARGUMENTS_BAD);
}

TEST(UnwrapRsa, ExecuteFailuresLeaveTheNewKeyWithoutValue) {
    CK_RV rv = CKR_OK;
    // The bad inputs below are derived from this one good block, so each differs from it in a
    // known way.
    const Bytes wrapped = Wrap(CKM_RSA_PKCS, RsaPublic().Make(), AesKey().Make(), &rv);
    ASSERT_EQ(rv, CKR_OK);
    struct Case {
        const char* name;
        Bytes wrapped;
        CK_RV rv;
    };
    // Changing one bit of an RSA block changes the whole decrypted number. The result is very
    // unlikely to begin with the bytes 00 02 that a PKCS#1 encryption block needs.
    Bytes corrupt = wrapped;
    corrupt[5] ^= 0x01;
    // The empty input is stopped by UnwrapKey::Execute itself. The block of 127 bytes and the
    // altered one reach the lent decryption, whose error code is passed on unchanged.
    const Case kCases[] = {
        {"empty input", Bytes{}, CKR_ARGUMENTS_BAD},
        {"wrong length", Bytes(wrapped.begin(), wrapped.end() - 1), CKR_DATA_LEN_RANGE},
        {"not a PKCS#1 block", corrupt, CKR_GENERAL_ERROR},
    };
    for (const Case& c : kCases) {
        auto newKey = NewAesKey().Make();
        EXPECT_EQ(Unwrap(CKM_RSA_PKCS, RsaPrivate(false).Make(), RsaPrivate(true).Make(), newKey,
                         c.wrapped),
                  c.rv)
            << c.name;
        // Execute sets the value as its last step, after the decryption has succeeded, so a
        // failure leaves the new key as it was.
        EXPECT_FALSE(newKey->HasAttribute(CKA_VALUE)) << c.name;
    }
    // The arguments are tested before the keys. One readable byte passes that test and meets the
    // missing Init, while a null input is refused first.
    UnwrapKey alg;
    const uint8_t byte = 0;
    EXPECT_EQ(alg.Execute(&byte, 1, nullptr, nullptr), CKR_GENERAL_ERROR) << "before Init";
    EXPECT_EQ(alg.Execute(nullptr, 1, nullptr, nullptr), CKR_ARGUMENTS_BAD);
}

// ---- the wrap template ----

// Sets CKA_WRAP_TEMPLATE on a wrapping key from an application's template
// in heap memory, then frees and scribbles over that memory before the
// check runs, so that a stored pointer into it would be caught.
struct TemplateEntry {
    CK_ATTRIBUTE_TYPE type;
    // The raw bytes an application would put behind pValue; they may be empty.
    Bytes value;
};

std::shared_ptr<IObj> WrappingKeyWithTemplate(const std::vector<TemplateEntry>& entries) {
    auto key = RsaPublic().Make();
    const size_t n = entries.size();
    // An empty template gives n = 0. The allocation, the loops and the final memset all accept
    // that.
    auto* attrs = new CK_ATTRIBUTE[n];
    std::vector<uint8_t*> values;
    for (size_t i = 0; i < n; ++i) {
        // The extra byte gives even an empty value memory of its own that can be overwritten
        // later.
        values.push_back(new uint8_t[entries[i].value.size() + 1]);
        // data() of an empty vector may be null, which memcpy must not be given even for zero
        // bytes.
        if (!entries[i].value.empty()) {
            std::memcpy(values[i], entries[i].value.data(), entries[i].value.size());
        }
        attrs[i] = CK_ATTRIBUTE{entries[i].type, values[i], entries[i].value.size()};
    }
    SecureBytes encoded;
    EXPECT_EQ(EncodeAttrTemplate(attrs, n, encoded), CKR_OK);
    // The key receives the encoded bytes, not the CK_ATTRIBUTE array, whose pValue members point
    // into memory that is about to go.
    EXPECT_EQ(key->SetAttribute(static_cast<uint32_t>(CKA_WRAP_TEMPLATE), encoded.data(),
                                static_cast<uint32_t>(encoded.size())),
              CKR_OK);
    // This has to come after SetAttribute and before the return: the later check then has nothing
    // but the stored encoding to work from.
    for (size_t i = 0; i < n; ++i) {
        std::memset(values[i], 0xA5, entries[i].value.size() + 1);
        delete[] values[i];
    }
    std::memset(static_cast<void*>(attrs), 0xA5, n * sizeof(CK_ATTRIBUTE));
    delete[] attrs;
    return key;
}

// Gives the number in the platform's own width and byte order, as an application passes it. With
// an 8-byte little-endian CK_ULONG, CKK_AES (0x1F) becomes 1F followed by seven zeros.
Bytes UlongBytes(CK_ULONG v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    return Bytes(p, p + sizeof(v));
}

// The template is checked through the complete wrapping sequence, not by a direct call, so this
// also shows that the wrapping Init consults it.
TEST(WrapTemplate, KeyMustMatchTheStoredTemplateByValue) {
    const Bytes yes{CK_TRUE};
    const Bytes no{CK_FALSE};
    struct Case {
        const char* name;
        std::vector<TemplateEntry> wrapTemplate;
        KeyTemplate toWrap;
        CK_RV rv;
    };
    // In "key type differs" the first entry matches, so the refusal proves that later entries are
    // compared too. In "value length differs" the stored "ab" is a prefix of "abc", so only the
    // length test can refuse it. A missing attribute passes on the read error instead of counting
    // as a mismatch.
    const Case kCases[] = {
        {"sensitive wanted, key not sensitive", {{CKA_SENSITIVE, yes}}, AesKey(),
         CKR_OBJECT_HANDLE_INVALID},
        {"sensitive wanted and given", {{CKA_SENSITIVE, yes}},
         AesKey().Bool(CKA_SENSITIVE, true), CKR_OK},
        // The application's 8-byte CK_ULONG compares with the stored 4 bytes.
        {"key type and sensitivity match",
         {{CKA_KEY_TYPE, UlongBytes(CKK_AES)}, {CKA_SENSITIVE, no}}, AesKey(), CKR_OK},
        {"key type differs", {{CKA_SENSITIVE, no}, {CKA_KEY_TYPE, UlongBytes(CKK_DES3)}},
         AesKey(), CKR_OBJECT_HANDLE_INVALID},
        {"value length differs", {{CKA_LABEL, Bytes{'a', 'b'}}},
         AesKey().Bytes(CKA_LABEL, Bytes{'a', 'b', 'c'}), CKR_OBJECT_HANDLE_INVALID},
        {"empty values match", {{CKA_LABEL, Bytes{}}}, AesKey().Bytes(CKA_LABEL, Bytes{}),
         CKR_OK},
        {"attribute missing on the key", {{CKA_LABEL, Bytes{'a'}}}, AesKey(),
         CKR_VENDOR_NOT_FOUND},
        {"empty template", {}, AesKey(), CKR_OK},
    };
    for (const Case& c : kCases) {
        auto wrapping = WrappingKeyWithTemplate(c.wrapTemplate);
        CK_RV rv = CKR_OK;
        // A template refusal arises while the wrap object is created, so Wrap() returns empty
        // bytes and nothing is encrypted.
        const Bytes wrapped = Wrap(CKM_RSA_PKCS, wrapping, c.toWrap.Make(), &rv);
        EXPECT_EQ(rv, c.rv) << c.name;
        // Only accepted rows have a block to open. Decrypting it shows that a matching template
        // leaves the wrapped value unchanged.
        if (c.rv == CKR_OK) {
            EXPECT_EQ(OpenSslDecrypt(wrapped, RSA_PKCS1_PADDING), kAesValue) << c.name;
        }
    }
}

TEST(WrapTemplate, MalformedAndMissing) {
    auto key = AesKey().Make();
    auto holder = RsaPublic().Make();
    // A wrapping key without a template sets no condition on the other key. A null object on
    // either side is an error, even though there is no template to compare.
    EXPECT_EQ(CheckWrapTemplate(holder.get(), key.get()), CKR_OK) << "no template";
    EXPECT_EQ(CheckWrapTemplate(nullptr, key.get()), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(CheckWrapTemplate(holder.get(), nullptr), CKR_OBJECT_HANDLE_INVALID);

    // A whole entry header, then a value shorter than its length says.
    const Bytes truncated = {0x62, 0x01, 0, 0, 2, 0, 0, 0, CK_TRUE};
    holder->SetAttribute(static_cast<uint32_t>(CKA_WRAP_TEMPLATE), truncated.data(),
                         static_cast<uint32_t>(truncated.size()));
    // Decoding fails as a whole, before an attribute of the key is read.
    EXPECT_EQ(CheckWrapTemplate(holder.get(), key.get()), CKR_GENERAL_ERROR);

    // The unwrap template is compared the same way.
    const CK_BBOOL t = CK_TRUE;
    CK_ATTRIBUTE sensitive{CKA_SENSITIVE, const_cast<CK_BBOOL*>(&t), sizeof(t)};
    SecureBytes encoded;
    ASSERT_EQ(EncodeAttrTemplate(&sensitive, 1, encoded), CKR_OK);
    // The broken wrap template is still on the same holder. The unwrap check reads only its own
    // attribute and is not disturbed by it.
    holder->SetAttribute(static_cast<uint32_t>(CKA_UNWRAP_TEMPLATE), encoded.data(),
                         static_cast<uint32_t>(encoded.size()));
    // The template asks for a sensitive key and AesKey() is not sensitive by default.
    EXPECT_EQ(CheckUnwrapTemplate(holder.get(), key.get()), CKR_OBJECT_HANDLE_INVALID);
    // The temporary object made here lives until the end of the full expression, so the plain
    // pointer is valid during the call.
    EXPECT_EQ(CheckUnwrapTemplate(holder.get(), AesKey().Bool(CKA_SENSITIVE, true).Make().get()),
              CKR_OK);
}

}  // namespace
