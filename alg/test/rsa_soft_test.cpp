// Software RSA, cross-checked with OpenSSL: signatures made here verify
// there and the other way round, ciphertexts made here decrypt there and
// the other way round; block layouts, lengths and key checks.
#include "alg/alg_factory.h"
#include "alg/rsa_prv_hard.h"
#include "alg/rsa_prv_soft.h"
#include "alg/rsa_pub_soft.h"
#include "alg/test/test_util.h"
#include "common/objects/obj_attr.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace {

using alg_test::Bytes;
using alg_test::FromHex;
using alg_test::FromText;

// ---- keys ----

struct RsaKey {
    // The destructor frees pkey, so copying is ruled out: two copies would free the same key
    // twice. A default-made key holds null, which EVP_PKEY_free accepts.
    RsaKey() = default;
    RsaKey(const RsaKey&) = delete;
    RsaKey& operator=(const RsaKey&) = delete;
    ~RsaKey() { EVP_PKEY_free(pkey); }

    EVP_PKEY* pkey = nullptr;
    // Big-endian numbers without leading zero bytes, as BN_bn2bin writes them. A CRT value can
    // therefore now and then be shorter than half the modulus.
    Bytes n, e, d, p, q, dp, dq, qinv;
    // Modulus length in bytes, which is also the length of each signature and ciphertext block:
    // 128 for 1024 bits, 129 for 1025.
    uint32_t k = 0;
};

// OpenSSL allocates the number because bn goes in as null, so it has to be freed here after its
// bytes are copied out.
Bytes BnParam(EVP_PKEY* pkey, const char* name) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, name, &bn), 1) << name;
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// Made once per size and kept for the whole run.
const RsaKey& Key(unsigned bits) {
    // OpenSSL is started first, so that the keys are freed before its
    // clean-up at exit.
    static const bool started = OPENSSL_init_crypto(0, nullptr) == 1;
    // Tests hold references to these keys while other sizes are being added. That works because
    // each key sits in its own allocation and entries are not erased during the run.
    static std::map<unsigned, std::unique_ptr<RsaKey>> keys;
    EXPECT_TRUE(started);
    auto it = keys.find(bits);
    if (it != keys.end()) return *it->second;
    auto made = std::make_unique<RsaKey>();
    RsaKey& key = *made;
    key.pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
    EXPECT_NE(key.pkey, nullptr);
    key.n = BnParam(key.pkey, OSSL_PKEY_PARAM_RSA_N);
    key.e = BnParam(key.pkey, OSSL_PKEY_PARAM_RSA_E);
    key.d = BnParam(key.pkey, OSSL_PKEY_PARAM_RSA_D);
    key.p = BnParam(key.pkey, OSSL_PKEY_PARAM_RSA_FACTOR1);
    key.q = BnParam(key.pkey, OSSL_PKEY_PARAM_RSA_FACTOR2);
    key.dp = BnParam(key.pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1);
    key.dq = BnParam(key.pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2);
    key.qinv = BnParam(key.pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    key.k = static_cast<uint32_t>(key.n.size());
    return *keys.emplace(bits, std::move(made)).first->second;
}

// An empty value still sets the attribute, with length 0. PrivateObj relies on this to build a key
// whose CRT parts are present but empty, which loads differently from a key that lacks them.
void SetBytes(IObj* obj, CK_ATTRIBUTE_TYPE type, const Bytes& value) {
    obj->SetAttribute(static_cast<uint32_t>(type), value.data(), static_cast<uint32_t>(value.size()));
}

// Session object by default, because the software private-key classes refuse an object with
// CKA_TOKEN true. The OAEP parameter test passes CK_TRUE to get a key for the card-side class.
std::shared_ptr<IObj> BaseObj(CK_OBJECT_CLASS cls, CK_BBOOL token = CK_FALSE) {
    auto obj = std::make_shared<IObj>();
    const CK_ULONG c = cls;
    const CK_ULONG t = CKK_RSA;
    SetAttrUlong(obj.get(), CKA_CLASS, &c);
    SetAttrUlong(obj.get(), CKA_KEY_TYPE, &t);
    SetAttrBool(obj.get(), CKA_TOKEN, &token);
    return obj;
}

std::shared_ptr<IObj> PublicObj(const RsaKey& key) {
    auto obj = BaseObj(CKO_PUBLIC_KEY);
    SetBytes(obj.get(), CKA_MODULUS, key.n);
    SetBytes(obj.get(), CKA_PUBLIC_EXPONENT, key.e);
    return obj;
}

// With withE false the public exponent is left out altogether, while with withCrt false the five
// CRT attributes are set but empty. PrivateKeyLoading expects the first key to sign and the second
// to load and then fail when used.
std::shared_ptr<IObj> PrivateObj(const RsaKey& key, bool withE = true, bool withCrt = true) {
    auto obj = BaseObj(CKO_PRIVATE_KEY);
    SetBytes(obj.get(), CKA_MODULUS, key.n);
    if (withE) SetBytes(obj.get(), CKA_PUBLIC_EXPONENT, key.e);
    SetBytes(obj.get(), CKA_PRIVATE_EXPONENT, key.d);
    SetBytes(obj.get(), CKA_PRIME_1, withCrt ? key.p : Bytes{});
    SetBytes(obj.get(), CKA_PRIME_2, withCrt ? key.q : Bytes{});
    SetBytes(obj.get(), CKA_EXPONENT_1, withCrt ? key.dp : Bytes{});
    SetBytes(obj.get(), CKA_EXPONENT_2, withCrt ? key.dq : Bytes{});
    SetBytes(obj.get(), CKA_COEFFICIENT, withCrt ? key.qinv : Bytes{});
    return obj;
}

// ---- the classes under test ----

struct Made {
    CK_RV rv = CKR_OK;
    std::unique_ptr<AlgMultiPart> alg;
};

// Builds the algorithm through the factory, as a caller would, and keeps the factory's answer
// beside it, so refused parameters show up in rv. The mechanism and the factory are locals that
// end with this call, so the algorithm must not go on using them; the bytes behind param belong to
// the caller.
Made Create(AlgOpKind kind, CK_MECHANISM_TYPE type, std::shared_ptr<IObj> key,
            const void* param = nullptr, size_t paramLen = 0) {
    AlgFactory factory(nullptr);
    CK_MECHANISM mech{type, const_cast<void*>(param), paramLen};
    Alg* alg = nullptr;
    Made made;
    switch (kind) {
    case AlgOpKind::Encrypt: made.rv = factory.CreateEncrypt(&mech, key, &alg); break;
    case AlgOpKind::Decrypt: made.rv = factory.CreateDecrypt(&mech, key, &alg); break;
    case AlgOpKind::Sign: made.rv = factory.CreateSign(&mech, key, &alg); break;
    case AlgOpKind::Verify: made.rv = factory.CreateVerify(&mech, key, &alg); break;
    case AlgOpKind::VerifyRecover: made.rv = factory.CreateVerifyRecover(&mech, key, &alg); break;
    // Any other kind would come back as CKR_OK with no algorithm, so add a case here before
    // passing a new one.
    default: break;
    }
    // The cast gives null when the factory made nothing, so callers check rv or alg before using
    // it.
    made.alg.reset(dynamic_cast<AlgMultiPart*>(alg));
    return made;
}

// Execute with a buffer of the size the size query reports.
Bytes RunAlg(AlgMultiPart& alg, const Bytes& in, CK_RV* rv) {
    // Both calls go to the same object with the same input, so the size query must leave the
    // operation usable. If the query itself is refused, its code is handed back and no second call
    // is made.
    uint32_t len = 0;
    *rv = alg.Execute(in.data(), static_cast<uint32_t>(in.size()), nullptr, &len);
    if (*rv != CKR_OK) return {};
    Bytes out(len);
    *rv = alg.Execute(in.data(), static_cast<uint32_t>(in.size()), out.data(), &len);
    // The size query may answer an upper bound, as PKCS#1 decryption does, so the result is cut to
    // the length the second call reports. A failed call yields an empty result.
    out.resize(*rv == CKR_OK ? len : 0);
    return out;
}

// Each call makes a new algorithm object, so no state passes from one signature to the next. If
// creation fails, the expectation is recorded and an empty signature returned, so the caller's own
// comparison fails too instead of crashing.
Bytes SignHere(CK_MECHANISM_TYPE mech, const RsaKey& key, const Bytes& data) {
    Made m = Create(AlgOpKind::Sign, mech, PrivateObj(key));
    EXPECT_EQ(m.rv, CKR_OK) << std::hex << mech;
    if (!m.alg) return {};
    CK_RV rv = CKR_OK;
    Bytes sig = RunAlg(*m.alg, data, &rv);
    EXPECT_EQ(rv, CKR_OK) << std::hex << mech;
    return sig;
}

// In the verify convention the signature travels in the output parameters: its bytes in the buffer
// and its length in len. The buffer pointer is not const, which is why sig is taken by value. A
// refusal at creation is returned as the result, so tests see parameter errors and signature
// errors through one code.
CK_RV VerifyHere(CK_MECHANISM_TYPE mech, const RsaKey& key, const Bytes& data, Bytes sig,
                 const void* param = nullptr, size_t paramLen = 0) {
    Made m = Create(AlgOpKind::Verify, mech, PublicObj(key), param, paramLen);
    if (m.rv != CKR_OK) return m.rv;
    uint32_t len = static_cast<uint32_t>(sig.size());
    return m.alg->Execute(data.data(), static_cast<uint32_t>(data.size()), sig.data(), &len);
}

// ---- OpenSSL ----

struct Ossl {
    int padding = RSA_PKCS1_PADDING;
    // With no digest named, OpenSSL pads the given bytes as they are. With one, the input must be
    // a hash of that length, and PKCS#1 signing wraps it in a DigestInfo first.
    const EVP_MD* md = nullptr;
    // Read only for PSS padding. The default makes the salt as long as the hash; tests put a plain
    // number here, such as 5 or 0, for other lengths.
    int saltLen = RSA_PSS_SALTLEN_DIGEST;
    // Null leaves MGF1 at OpenSSL's default, which follows the main digest.
    const EVP_MD* mgf = nullptr;
    Bytes label;
};

using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

CtxPtr Prepare(const RsaKey& key, int (*init)(EVP_PKEY_CTX*), const Ossl& o) {
    CtxPtr ctx(EVP_PKEY_CTX_new(key.pkey, nullptr), EVP_PKEY_CTX_free);
    EXPECT_EQ(init(ctx.get()), 1);
    // Signature and encryption contexts take their digest through different setters and at
    // different points, so the init function passed in decides which of the two branches below
    // runs.
    const bool cipher = init == EVP_PKEY_encrypt_init || init == EVP_PKEY_decrypt_init;
    // X9.31 padding is accepted only once the digest is known; OAEP
    // digests only once the padding is.
    if (o.md != nullptr && !cipher) {
        EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(ctx.get(), o.md), 1);
    }
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), o.padding), 1) << o.padding;
    if (o.md != nullptr && cipher) {
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), o.md), 1);
    }
    // OpenSSL accepts a salt length only on a context that is already set to PSS, so this has to
    // follow the padding call.
    if (o.padding == RSA_PKCS1_PSS_PADDING) {
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), o.saltLen), 1);
    }
    if (o.mgf != nullptr) {
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), o.mgf), 1);
    }
    if (!o.label.empty()) {
        // The set0 call takes ownership and the context later frees the label with OpenSSL's
        // allocator. It therefore gets its own copy, and the label in the options stays with the
        // caller.
        void* copy = OPENSSL_memdup(o.label.data(), o.label.size());
        EXPECT_EQ(EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), copy, static_cast<int>(o.label.size())), 1);
    }
    return ctx;
}

// What tbs must hold depends on the options: the hash when o.md is set, otherwise the bare data,
// and for RSA_NO_PADDING a full block of k bytes. The first call asks only for the size.
Bytes OsslSign(const RsaKey& key, const Bytes& tbs, const Ossl& o) {
    CtxPtr ctx = Prepare(key, EVP_PKEY_sign_init, o);
    size_t len = 0;
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), nullptr, &len, tbs.data(), tbs.size()), 1);
    Bytes sig(len);
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, tbs.data(), tbs.size()), 1);
    sig.resize(len);
    return sig;
}

bool OsslVerify(const RsaKey& key, const Bytes& tbs, const Bytes& sig, const Ossl& o) {
    CtxPtr ctx = Prepare(key, EVP_PKEY_verify_init, o);
    // Compared with 1 because OpenSSL reports a mismatch as 0 and other failures as negative
    // numbers, which would count as true.
    return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), tbs.data(), tbs.size()) == 1;
}

// The raw public operation of a signature.
Bytes OsslRecoverRaw(const RsaKey& key, const Bytes& sig) {
    Ossl o;
    // Without padding the whole k-byte block comes back, leading zeros included, so tests can
    // compare the exact layout that was signed.
    o.padding = RSA_NO_PADDING;
    CtxPtr ctx = Prepare(key, EVP_PKEY_verify_recover_init, o);
    size_t len = 0;
    EXPECT_EQ(EVP_PKEY_verify_recover(ctx.get(), nullptr, &len, sig.data(), sig.size()), 1);
    Bytes out(len);
    EXPECT_EQ(EVP_PKEY_verify_recover(ctx.get(), out.data(), &len, sig.data(), sig.size()), 1);
    out.resize(len);
    return out;
}

Bytes OsslEncrypt(const RsaKey& key, const Bytes& in, const Ossl& o) {
    CtxPtr ctx = Prepare(key, EVP_PKEY_encrypt_init, o);
    size_t len = 0;
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in.data(), in.size()), 1);
    Bytes out(len);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in.data(), in.size()), 1);
    out.resize(len);
    return out;
}

// Empty with *ok false when OpenSSL refuses.
Bytes OsslDecrypt(const RsaKey& key, const Bytes& in, const Ossl& o, bool* ok) {
    CtxPtr ctx = Prepare(key, EVP_PKEY_decrypt_init, o);
    size_t len = 0;
    *ok = EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in.data(), in.size()) == 1;
    // If the size call was refused, len is still 0 and the short circuit below skips the second
    // call. The flag is needed because an empty plaintext is also a valid result.
    Bytes out(len);
    *ok = *ok && EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in.data(), in.size()) == 1;
    out.resize(*ok ? len : 0);
    return out;
}

Bytes Digest(const EVP_MD* md, const Bytes& data) {
    // The buffer is the largest digest size OpenSSL knows and is cut to the real one afterwards,
    // because signing with a named digest insists on the exact hash length.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr), 1);
    out.resize(len);
    return out;
}

Bytes Message(size_t n, uint8_t seed = 1) {
    Bytes m(n);
    // Steps of 31 taken modulo 256 give 1, 32, 63 and so on for seed 1. As 31 is odd, a value
    // comes back only after 256 bytes, and two messages with different seeds differ in each
    // position.
    for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(seed + i * 31);
    return m;
}

struct HashCase {
    const char* name;
    CK_MECHANISM_TYPE pkcs;
    // The PSS test skips rows with 0 here, so their mgf of 0 is never used.
    CK_MECHANISM_TYPE pss;  // 0: none
    CK_MECHANISM_TYPE digest;
    CK_ULONG mgf;
    const EVP_MD* (*md)();
};

const HashCase kHashes[] = {
    {"MD5", CKM_MD5_RSA_PKCS, 0, CKM_MD5, 0, EVP_md5},
    {"SHA-1", CKM_SHA1_RSA_PKCS, CKM_SHA1_RSA_PKCS_PSS, CKM_SHA_1, CKG_MGF1_SHA1, EVP_sha1},
    {"SHA-224", CKM_SHA224_RSA_PKCS, 0, CKM_SHA224, 0, EVP_sha224},
    {"SHA-256", CKM_SHA256_RSA_PKCS, CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256,
     EVP_sha256},
    {"SHA-384", CKM_SHA384_RSA_PKCS, CKM_SHA384_RSA_PKCS_PSS, CKM_SHA384, CKG_MGF1_SHA384,
     EVP_sha384},
    {"SHA-512", CKM_SHA512_RSA_PKCS, CKM_SHA512_RSA_PKCS_PSS, CKM_SHA512, CKG_MGF1_SHA512,
     EVP_sha512},
};

// ---- signatures ----

TEST(RsaSoft, HashAndSignMatchesOpenSslBothWays) {
    const RsaKey& key = Key(2048);
    const Bytes msg = Message(300);
    for (const HashCase& h : kHashes) {
        const Bytes hash = Digest(h.md(), msg);
        Ossl o;
        // Naming the digest makes OpenSSL build the same DigestInfo around the hash that the
        // hash-and-sign mechanisms have to build themselves.
        o.md = h.md();
        // Made here, checked there; single part and split give one signature.
        const Bytes sig = SignHere(h.pkcs, key, msg);
        ASSERT_EQ(sig.size(), key.k) << h.name;
        EXPECT_TRUE(OsslVerify(key, hash, sig, o)) << h.name;
        Made split = Create(AlgOpKind::Sign, h.pkcs, PrivateObj(key));
        ASSERT_EQ(split.rv, CKR_OK) << h.name;
        // Splitting 300 bytes as 7 + 293 ends the first part in the middle of a hash block, so the
        // hash state has to carry over between the calls.
        EXPECT_EQ(split.alg->Update(msg.data(), 7, nullptr, nullptr), CKR_OK);
        EXPECT_EQ(split.alg->Update(msg.data() + 7, 293, nullptr, nullptr), CKR_OK);
        uint32_t len = 0;
        // Final without a buffer only asks for the length and must not finish the hash; the second
        // Final still has to produce the signature.
        EXPECT_EQ(split.alg->Final(nullptr, &len), CKR_OK);
        EXPECT_EQ(len, key.k);
        Bytes sig2(len);
        EXPECT_EQ(split.alg->Final(sig2.data(), &len), CKR_OK);
        EXPECT_EQ(sig2, sig) << h.name;

        // Made there, checked here, whole and in parts; bad ones refused.
        const Bytes theirs = OsslSign(key, hash, o);
        EXPECT_EQ(VerifyHere(h.pkcs, key, msg, theirs), CKR_OK) << h.name;
        Made v = Create(AlgOpKind::Verify, h.pkcs, PublicObj(key));
        ASSERT_EQ(v.rv, CKR_OK);
        EXPECT_EQ(v.alg->Update(msg.data(), 100, nullptr, nullptr), CKR_OK);
        EXPECT_EQ(v.alg->Update(msg.data() + 100, 200, nullptr, nullptr), CKR_OK);
        // Final takes the signature through a writable pointer, so it gets a copy and the original
        // stays intact for the altered versions below.
        Bytes copy = theirs;
        len = key.k;
        EXPECT_EQ(v.alg->Final(copy.data(), &len), CKR_OK) << h.name;
        Bytes bad = theirs;
        // One flipped bit in the middle keeps the length right, so this must fail on content. The
        // signature that lacks its first byte must fail on length, with a code of its own.
        bad[key.k / 2] ^= 0x10;
        EXPECT_EQ(VerifyHere(h.pkcs, key, msg, bad), CKR_SIGNATURE_INVALID) << h.name;
        EXPECT_EQ(VerifyHere(h.pkcs, key, Message(300, 2), theirs), CKR_SIGNATURE_INVALID);
        EXPECT_EQ(VerifyHere(h.pkcs, key, msg, Bytes(theirs.begin() + 1, theirs.end())),
                  CKR_SIGNATURE_LEN_RANGE)
            << h.name;
    }
    // MD2 has no OpenSSL counterpart here: its own round trip.
    const Bytes sig = SignHere(CKM_MD2_RSA_PKCS, key, msg);
    EXPECT_EQ(VerifyHere(CKM_MD2_RSA_PKCS, key, msg, sig), CKR_OK);
    EXPECT_EQ(VerifyHere(CKM_MD2_RSA_PKCS, key, Message(300, 9), sig), CKR_SIGNATURE_INVALID);
}

TEST(RsaSoft, RawPkcs1SignatureBothWays) {
    const RsaKey& key = Key(1024);
    Ossl o;
    // The longest input is k - 11 = 117 bytes, which leaves exactly the eight FF bytes that a type
    // 1 block needs.
    for (size_t len : {size_t{1}, size_t{35}, size_t{key.k - 11}}) {
        const Bytes data = Message(len, 3);
        const Bytes sig = SignHere(CKM_RSA_PKCS, key, data);
        EXPECT_TRUE(OsslVerify(key, data, sig, o)) << len;
        const Bytes theirs = OsslSign(key, data, o);
        // PKCS#1 v1.5 signing uses no random bytes, so both sides must produce identical
        // signatures and not merely ones that verify.
        EXPECT_EQ(theirs, sig) << len;
        EXPECT_EQ(VerifyHere(CKM_RSA_PKCS, key, data, theirs), CKR_OK) << len;
        Bytes bad = theirs;
        bad.back() ^= 1;
        EXPECT_EQ(VerifyHere(CKM_RSA_PKCS, key, data, bad), CKR_SIGNATURE_INVALID) << len;
    }
    Made m = Create(AlgOpKind::Sign, CKM_RSA_PKCS, PrivateObj(key));
    ASSERT_EQ(m.rv, CKR_OK);
    CK_RV rv = CKR_OK;
    // 118 bytes would need a block of 129. Empty data is refused below with the same code,
    // although the type 1 padding routine itself accepts it.
    RunAlg(*m.alg, Message(key.k - 10), &rv);
    EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);
    RunAlg(*m.alg, Bytes{}, &rv);
    EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);
    const Bytes data = Message(20);
    uint8_t out[256];
    // One byte too little room: the call must fail and still answer the needed length, so that a
    // caller can retry with a larger buffer.
    uint32_t len = key.k - 1;
    EXPECT_EQ(m.alg->Execute(data.data(), 20, out, &len), CKR_VENDOR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, key.k);
    // The raw mechanism signs in a single call only; Update and Final have to say so instead of
    // collecting data.
    EXPECT_EQ(m.alg->Update(data.data(), 20, nullptr, nullptr), CKR_VENDOR_NOT_SUPPORTED);
    EXPECT_EQ(m.alg->Final(out, &len), CKR_VENDOR_NOT_SUPPORTED);
}

TEST(RsaSoft, RawSignatureLayoutAndVerification) {
    const RsaKey& key = Key(1024);
    struct Case {
        const char* name;
        Bytes data;
        CK_RV sign;
    };
    Bytes belowN = key.n;
    // Flipping the lowest bit of an odd number lowers it by one, which gives the largest value
    // that can be signed. N itself has the same length but is out of range, so it fails as bad
    // data and not as a bad length.
    belowN.back() ^= 0x01;  // N is odd: N - 1
    const Bytes atN = key.n;
    const Case kCases[] = {
        {"short", FromHex("0001"), CKR_OK},
        {"k - 1 bytes of ff", Bytes(key.k - 1, 0xFF), CKR_OK},
        {"N - 1", belowN, CKR_OK},
        {"N", atN, CKR_DATA_INVALID},
        {"k bytes of ff", Bytes(key.k, 0xFF), CKR_DATA_INVALID},
        {"k + 1 bytes", Bytes(key.k + 1, 0x01), CKR_DATA_LEN_RANGE},
    };
    for (const Case& c : kCases) {
        Made m = Create(AlgOpKind::Sign, CKM_RSA_X_509, PrivateObj(key));
        ASSERT_EQ(m.rv, CKR_OK);
        CK_RV rv = CKR_OK;
        const Bytes sig = RunAlg(*m.alg, c.data, &rv);
        EXPECT_EQ(rv, c.sign) << c.name;
        if (rv != CKR_OK) continue;
        // Short data is right-aligned in the block: 00 01 becomes 126 zero bytes followed by 00
        // 01.
        Bytes block(key.k - c.data.size(), 0);
        block.insert(block.end(), c.data.begin(), c.data.end());
        EXPECT_EQ(OsslRecoverRaw(key, sig), block) << c.name;
        EXPECT_EQ(VerifyHere(CKM_RSA_X_509, key, c.data, sig), CKR_OK) << c.name;
        // Leading zeros of the data do not count.
        Bytes padded(3, 0);
        padded.insert(padded.end(), c.data.begin(), c.data.end());
        // Only the short row has room for three more zero bytes; with the longer rows the data
        // would exceed k.
        if (padded.size() <= key.k) {
            EXPECT_EQ(VerifyHere(CKM_RSA_X_509, key, padded, sig), CKR_OK) << c.name;
        }
        Bytes other = c.data;
        // Changes the value while keeping the length, so 00 01 becomes 00 03. The next check drops
        // the last byte instead, which leaves 00 and again a different value.
        other.back() ^= 0x02;
        EXPECT_EQ(VerifyHere(CKM_RSA_X_509, key, other, sig), CKR_SIGNATURE_INVALID) << c.name;
        EXPECT_EQ(VerifyHere(CKM_RSA_X_509, key, Bytes(c.data.begin(), c.data.end() - 1), sig),
                  CKR_SIGNATURE_INVALID)
            << c.name;
    }
    // A signature made there verifies here.
    Ossl raw;
    raw.padding = RSA_NO_PADDING;
    Bytes block(key.k, 0);
    // The block holds the number 1, so the data 00 00 01 and 01 both stand for it. The shortened
    // signature must be refused for its length, whatever the data.
    block[key.k - 1] = 0x01;
    const Bytes theirs = OsslSign(key, block, raw);
    EXPECT_EQ(VerifyHere(CKM_RSA_X_509, key, FromHex("000001"), theirs), CKR_OK);
    EXPECT_EQ(VerifyHere(CKM_RSA_X_509, key, FromHex("01"), Bytes(theirs.begin(), theirs.end() - 1)),
              CKR_SIGNATURE_LEN_RANGE);
}

// Gives the second accepted form of an X9.31 signature. Because the public exponent is odd, N - s
// raised to it gives N minus the block, and a verifier can recover the block from that.
Bytes SubtractFromModulus(const RsaKey& key, const Bytes& sig) {
    BIGNUM* n = BN_bin2bn(key.n.data(), static_cast<int>(key.n.size()), nullptr);
    BIGNUM* s = BN_bin2bn(sig.data(), static_cast<int>(sig.size()), nullptr);
    BN_sub(s, n, s);
    Bytes out(key.k);
    // Pads to the full k bytes. The difference can start with zero bytes, and a shorter array
    // would be refused for its length before its value counted.
    BN_bn2binpad(s, out.data(), static_cast<int>(key.k));
    BN_free(n);
    BN_free(s);
    return out;
}

TEST(RsaSoft, X931SignaturesBothWaysAndTheirLayout) {
    const RsaKey& key = Key(1024);
    const Bytes msg = Message(77);
    Bytes hashId = Digest(EVP_sha1(), msg);
    // CKM_RSA_X9_31 signs what it is given, so the caller appends this byte to the hash.
    // CKM_SHA1_RSA_X9_31 takes the message and adds the byte itself, hence the two signatures must
    // be equal.
    hashId.push_back(0x33);
    Ossl o;
    o.padding = RSA_X931_PADDING;
    o.md = EVP_sha1();

    const Bytes sig = SignHere(CKM_SHA1_RSA_X9_31, key, msg);
    EXPECT_EQ(SignHere(CKM_RSA_X9_31, key, hashId), sig);
    EXPECT_TRUE(OsslVerify(key, Digest(EVP_sha1(), msg), sig, o));
    Bytes layout = {0x6B};
    // The fill takes what 6B, BA, the 21 bytes of hash and trailing byte, and CC leave over: k -
    // 24, or 104 bytes of BB for a 128-byte key.
    layout.insert(layout.end(), key.k - 24, 0xBB);
    layout.push_back(0xBA);
    layout.insert(layout.end(), hashId.begin(), hashId.end());
    layout.push_back(0xCC);
    // Raising the signature to the public exponent gives the block itself and not N minus it, so
    // the signer returns the plain value.
    EXPECT_EQ(OsslRecoverRaw(key, sig), layout);

    // Both the plain value and N minus it verify; OpenSSL sends the smaller.
    for (const Bytes& s : {sig, SubtractFromModulus(key, sig),
                           OsslSign(key, Digest(EVP_sha1(), msg), o)}) {
        EXPECT_EQ(VerifyHere(CKM_SHA1_RSA_X9_31, key, msg, s), CKR_OK);
        EXPECT_EQ(VerifyHere(CKM_RSA_X9_31, key, hashId, s), CKR_OK);
        Made v = Create(AlgOpKind::Verify, CKM_SHA1_RSA_X9_31, PublicObj(key));
        ASSERT_EQ(v.rv, CKR_OK);
        EXPECT_EQ(v.alg->Update(msg.data(), 50, nullptr, nullptr), CKR_OK);
        EXPECT_EQ(v.alg->Update(msg.data() + 50, 27, nullptr, nullptr), CKR_OK);
        Bytes copy = s;
        uint32_t len = key.k;
        EXPECT_EQ(v.alg->Final(copy.data(), &len), CKR_OK);
    }
    Bytes bad = sig;
    bad[5] ^= 0x40;
    EXPECT_EQ(VerifyHere(CKM_SHA1_RSA_X9_31, key, msg, bad), CKR_SIGNATURE_INVALID);
    EXPECT_EQ(VerifyHere(CKM_SHA1_RSA_X9_31, key, Message(76), sig), CKR_SIGNATURE_INVALID);
    // The most that fits is k - 2 bytes, between 6A and CC, so k - 1 bytes of data cannot belong
    // to a valid block.
    EXPECT_EQ(VerifyHere(CKM_RSA_X9_31, key, Bytes(key.k - 1, 1), sig), CKR_DATA_LEN_RANGE);

    struct Layout {
        size_t len;
        Bytes head;
    };
    // The two layouts without fill: k - 2 bytes leave room for 6A and CC only, and k - 3 for 6B,
    // BA and CC. They are compared through the raw public operation, so no padding checker is
    // involved.
    const Layout kLayouts[] = {{key.k - 2, {0x6A}}, {key.k - 3, {0x6B, 0xBA}}};
    for (const Layout& l : kLayouts) {
        const Bytes data = Message(l.len, 5);
        const Bytes s = SignHere(CKM_RSA_X9_31, key, data);
        Bytes expect = l.head;
        expect.insert(expect.end(), data.begin(), data.end());
        expect.push_back(0xCC);
        EXPECT_EQ(OsslRecoverRaw(key, s), expect) << l.len;
    }
    // Checkers (here as in OpenSSL) refuse 6B BA without fill bytes; the
    // bare form round-trips.
    const Bytes bare = SignHere(CKM_RSA_X9_31, key, Message(key.k - 2, 5));
    EXPECT_EQ(VerifyHere(CKM_RSA_X9_31, key, Message(key.k - 2, 5), bare), CKR_OK);
    Made m = Create(AlgOpKind::Sign, CKM_RSA_X9_31, PrivateObj(key));
    CK_RV rv = CKR_OK;
    RunAlg(*m.alg, Message(key.k - 1), &rv);
    EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);
}

CK_RSA_PKCS_PSS_PARAMS PssParams(CK_MECHANISM_TYPE hashAlg, CK_ULONG mgf, CK_ULONG sLen) {
    CK_RSA_PKCS_PSS_PARAMS p;
    p.hashAlg = hashAlg;
    p.mgf = mgf;
    p.sLen = sLen;
    return p;
}

TEST(RsaSoft, OpenSslPssSignaturesVerify) {
    // 1025 bits is the awkward size: PSS encodes into modulus bits minus one, here 1024, so the
    // encoded message is 128 bytes while the signature has 129. A verifier that mixes up the two
    // lengths fails on this key only.
    for (unsigned bits : {1024u, 1025u, 2048u}) {
        const RsaKey& key = Key(bits);
        const Bytes msg = Message(123);
        for (const HashCase& h : kHashes) {
            if (h.pss == 0) continue;
            const CK_ULONG hLen = RsaHashLen(h.digest);
            // SHA-512 with a salt of equal length needs 64 + 64 + 2 = 130 bytes, and both small
            // keys offer 128.
            if (bits < 1100 && hLen == 64) continue;  // no room for a SHA-512 salt
            Ossl o;
            o.padding = RSA_PKCS1_PSS_PADDING;
            o.md = h.md();
            o.mgf = h.md();
            o.saltLen = RSA_PSS_SALTLEN_DIGEST;
            const Bytes hash = Digest(h.md(), msg);
            const Bytes sig = OsslSign(key, hash, o);
            // An sLen of 0 asks the verifier to find the salt length from the signature itself.
            // Any other value has to match exactly, as the hLen + 1 case below shows.
            for (CK_ULONG sLen : {hLen, CK_ULONG{0}}) {
                const auto p = PssParams(h.digest, h.mgf, sLen);
                EXPECT_EQ(VerifyHere(h.pss, key, msg, sig, &p, sizeof(p)), CKR_OK)
                    << h.name << " bits " << bits << " sLen " << sLen;
            }
            const auto wrongSalt = PssParams(h.digest, h.mgf, hLen + 1);
            EXPECT_EQ(VerifyHere(h.pss, key, msg, sig, &wrongSalt, sizeof(wrongSalt)),
                      CKR_SIGNATURE_INVALID);
            Bytes bad = sig;
            bad[1] ^= 0x80;
            const auto p = PssParams(h.digest, h.mgf, hLen);
            EXPECT_EQ(VerifyHere(h.pss, key, msg, bad, &p, sizeof(p)), CKR_SIGNATURE_INVALID);
            EXPECT_EQ(VerifyHere(h.pss, key, Message(123, 4), sig, &p, sizeof(p)),
                      CKR_SIGNATURE_INVALID);

            // The raw mechanism: the caller's hash, MGF1 over SHA-1.
            Ossl raw = o;
            // Only the mask digest changes; the hash and the salt length stay as they were. This
            // mechanism also takes the finished hash as its data, where the others take the
            // message.
            raw.mgf = EVP_sha1();
            const Bytes rawSig = OsslSign(key, hash, raw);
            for (CK_ULONG sLen : {hLen, CK_ULONG{0}}) {
                const auto rp = PssParams(h.digest, CKG_MGF1_SHA1, sLen);
                EXPECT_EQ(VerifyHere(CKM_RSA_PKCS_PSS, key, hash, rawSig, &rp, sizeof(rp)), CKR_OK)
                    << h.name << " raw, bits " << bits;
            }
        }
    }
    // A salt of other length than the hash, recovered.
    const RsaKey& key = Key(1024);
    Ossl o;
    o.padding = RSA_PKCS1_PSS_PADDING;
    o.md = EVP_sha256();
    o.mgf = EVP_sha256();
    // A length that is neither 0 nor the hash length of 32, so the check with sLen 0 can pass only
    // if the salt length is really recovered.
    o.saltLen = 5;
    const Bytes msg = Message(10);
    const Bytes sig = OsslSign(key, Digest(EVP_sha256(), msg), o);
    const auto recover = PssParams(CKM_SHA256, CKG_MGF1_SHA256, 0);
    const auto five = PssParams(CKM_SHA256, CKG_MGF1_SHA256, 5);
    EXPECT_EQ(VerifyHere(CKM_SHA256_RSA_PKCS_PSS, key, msg, sig, &recover, sizeof(recover)), CKR_OK);
    EXPECT_EQ(VerifyHere(CKM_SHA256_RSA_PKCS_PSS, key, msg, sig, &five, sizeof(five)), CKR_OK);
    // An empty salt never verifies.
    o.saltLen = 0;
    // A caller cannot ask for an empty salt, since an sLen of 0 already means recovery, and the
    // recovered length of 0 has to be refused.
    const Bytes noSalt = OsslSign(key, Digest(EVP_sha256(), msg), o);
    EXPECT_EQ(VerifyHere(CKM_SHA256_RSA_PKCS_PSS, key, msg, noSalt, &recover, sizeof(recover)),
              CKR_SIGNATURE_INVALID);
}

TEST(RsaSoft, PssParametersAreChecked) {
    const RsaKey& key = Key(1024);
    struct Case {
        const char* name;
        CK_MECHANISM_TYPE mech;
        CK_RSA_PKCS_PSS_PARAMS params;
        size_t len;
        CK_RV expect;
    };
    // The rows build on this size: n is a whole structure, n - 8 a truncated one, and 0 makes the
    // loop pass a null pointer as well.
    const size_t n = sizeof(CK_RSA_PKCS_PSS_PARAMS);
    const Case kCases[] = {
        {"SHA-256 with MGF1-SHA1", CKM_SHA256_RSA_PKCS_PSS, PssParams(CKM_SHA256, CKG_MGF1_SHA1, 32), n,
         CKR_MECHANISM_INVALID},
        {"SHA-256 naming SHA-1", CKM_SHA256_RSA_PKCS_PSS, PssParams(CKM_SHA_1, CKG_MGF1_SHA256, 32), n,
         CKR_MECHANISM_INVALID},
        {"short block", CKM_SHA1_RSA_PKCS_PSS, PssParams(CKM_SHA_1, CKG_MGF1_SHA1, 20), n - 8,
         CKR_MECHANISM_INVALID},
        {"no block", CKM_SHA1_RSA_PKCS_PSS, PssParams(CKM_SHA_1, CKG_MGF1_SHA1, 20), 0,
         CKR_MECHANISM_INVALID},
        // Raw PSS takes MGF1-SHA1 or the MGF1 of its own hash.
        {"raw with MGF1-SHA256", CKM_RSA_PKCS_PSS, PssParams(CKM_SHA256, CKG_MGF1_SHA256, 32), n,
         CKR_OK},
        {"raw with MGF1-SHA1", CKM_RSA_PKCS_PSS, PssParams(CKM_SHA256, CKG_MGF1_SHA1, 32), n,
         CKR_OK},
        {"raw SHA-256 with MGF1-SHA384", CKM_RSA_PKCS_PSS,
         PssParams(CKM_SHA256, CKG_MGF1_SHA384, 32), n, CKR_MECHANISM_PARAM_INVALID},
        {"raw SHA-1 with MGF1-SHA512", CKM_RSA_PKCS_PSS, PssParams(CKM_SHA_1, CKG_MGF1_SHA512, 20),
         n, CKR_MECHANISM_PARAM_INVALID},
        {"good", CKM_SHA512_RSA_PKCS_PSS, PssParams(CKM_SHA512, CKG_MGF1_SHA512, 64), n, CKR_OK},
    };
    for (const Case& c : kCases) {
        // Parameters are judged when the algorithm is created, before any data or signature is
        // seen, so the code read here is the factory's answer.
        Made m = Create(AlgOpKind::Verify, c.mech, PublicObj(key), c.len ? &c.params : nullptr, c.len);
        EXPECT_EQ(m.rv, c.expect) << c.name;
    }
}

TEST(RsaSoft, VerifyRecoverTakesBlockTypeOneOnly) {
    const RsaKey& key = Key(1024);
    const Bytes data = Message(36);
    const Bytes sig = OsslSign(key, data, Ossl{});
    Made m = Create(AlgOpKind::VerifyRecover, CKM_RSA_PKCS, PublicObj(key));
    ASSERT_EQ(m.rv, CKR_OK);
    Bytes copy = sig;
    // Here the signature is the input and the recovered data the output, the reverse of how Verify
    // uses its parameters.
    uint32_t len = 0;
    // The size query answers the exact 36 bytes and not an upper bound. That length is known only
    // from the recovered block, so the query has to do the public operation too.
    EXPECT_EQ(m.alg->Execute(copy.data(), key.k, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, data.size());
    Bytes out(64);
    len = 35;
    EXPECT_EQ(m.alg->Execute(copy.data(), key.k, out.data(), &len), CKR_VENDOR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, data.size());
    len = 64;
    EXPECT_EQ(m.alg->Execute(copy.data(), key.k, out.data(), &len), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), data);
    EXPECT_EQ(m.alg->Execute(copy.data(), key.k - 1, out.data(), &len), CKR_SIGNATURE_LEN_RANGE);

    // A type-2 block signed raw is refused.
    Bytes type2 = {0x00, 0x02};
    // Fills the block to k bytes: 2 for the head, k - 3 - 36 = 89 padding bytes, the separator and
    // the 36 data bytes. It starts with 00, so its value is below N and raw signing accepts it.
    type2.insert(type2.end(), key.k - 3 - data.size(), 0x5A);
    type2.push_back(0x00);
    type2.insert(type2.end(), data.begin(), data.end());
    Bytes raw = SignHere(CKM_RSA_X_509, key, type2);
    len = 64;
    EXPECT_EQ(m.alg->Execute(raw.data(), key.k, out.data(), &len), CKR_SIGNATURE_INVALID);
}

// ---- encryption ----

struct OaepCase {
    const char* name;
    CK_MECHANISM_TYPE hash;
    CK_ULONG mgf;
    // OAEP lets the hash over the label and the hash inside MGF1 differ, so each row names both,
    // once for the code under test and once for OpenSSL.
    const EVP_MD* (*md)();
    const EVP_MD* (*mgfMd)();
    Bytes label;
};

// The structure points into label without copying it, so the label must live as long as the
// parameters are used. An empty label gives a null pointer, which makes passing a temporary {}
// harmless.
CK_RSA_PKCS_OAEP_PARAMS OaepParams(CK_MECHANISM_TYPE hash, CK_ULONG mgf, const Bytes& label) {
    CK_RSA_PKCS_OAEP_PARAMS p;
    p.hashAlg = hash;
    p.mgf = mgf;
    p.source = CKZ_DATA_SPECIFIED;
    p.pSourceData = label.empty() ? nullptr : const_cast<uint8_t*>(label.data());
    p.ulSourceDataLen = label.size();
    return p;
}

TEST(RsaSoft, OaepCiphertextsDecryptInOpenSsl) {
    const RsaKey& key = Key(1024);
    const OaepCase kCases[] = {
        {"SHA-1", CKM_SHA_1, CKG_MGF1_SHA1, EVP_sha1, EVP_sha1, {}},
        {"SHA-256", CKM_SHA256, CKG_MGF1_SHA256, EVP_sha256, EVP_sha256, {}},
        {"SHA-256 label", CKM_SHA256, CKG_MGF1_SHA256, EVP_sha256, EVP_sha256, FromText("a label")},
        {"SHA-256 MGF1-SHA1", CKM_SHA256, CKG_MGF1_SHA1, EVP_sha256, EVP_sha1, {}},
        {"SHA-1 MGF1-SHA256", CKM_SHA_1, CKG_MGF1_SHA256, EVP_sha1, EVP_sha256, {}},
        {"SHA-256 600-byte label", CKM_SHA256, CKG_MGF1_SHA256, EVP_sha256, EVP_sha256,
         Message(600)},
    };
    for (const OaepCase& c : kCases) {
        const auto p = OaepParams(c.hash, c.mgf, c.label);
        Ossl o;
        o.padding = RSA_PKCS1_OAEP_PADDING;
        o.md = c.md();
        o.mgf = c.mgfMd();
        o.label = c.label;
        const uint32_t hLen = RsaHashLen(c.hash);
        // The longest message leaves room for two hashes and two more bytes: 128 - 2 * 20 - 2 = 86
        // with SHA-1 and 62 with SHA-256. The label takes no room because only its hash enters the
        // block, so even 600 bytes of it work.
        for (size_t len : {size_t{0}, size_t{1}, size_t{key.k - 2 * hLen - 2}}) {
            Made m = Create(AlgOpKind::Encrypt, CKM_RSA_PKCS_OAEP, PublicObj(key), &p, sizeof(p));
            ASSERT_EQ(m.rv, CKR_OK) << c.name;
            const Bytes msg = Message(len, 7);
            CK_RV rv = CKR_OK;
            const Bytes ct = RunAlg(*m.alg, msg, &rv);
            ASSERT_EQ(rv, CKR_OK) << c.name << " " << len;
            EXPECT_EQ(ct.size(), key.k);
            // Checked besides the plaintext because for a message of length 0 a refused decryption
            // would compare equal as well.
            bool ok = false;
            EXPECT_EQ(OsslDecrypt(key, ct, o, &ok), msg) << c.name << " " << len;
            EXPECT_TRUE(ok) << c.name << " " << len;
        }
    }
}

TEST(RsaSoft, OaepMessageLengthLimit) {
    const RsaKey& key = Key(1024);
    struct Case {
        CK_MECHANISM_TYPE hash;
        CK_ULONG mgf;
        size_t len;
        CK_RV expect;
    };
    // SHA-256 allows 128 - 64 - 2 = 62 bytes. SHA-512 would need 130 bytes before any message, so
    // even an empty one is refused, yet only at Execute: Init still succeeds for that key.
    const Case kCases[] = {
        {CKM_SHA256, CKG_MGF1_SHA256, 62, CKR_OK},
        {CKM_SHA256, CKG_MGF1_SHA256, 63, CKR_DATA_LEN_RANGE},
        {CKM_SHA512, CKG_MGF1_SHA512, 0, CKR_DATA_LEN_RANGE},
    };
    for (const Case& c : kCases) {
        const auto p = OaepParams(c.hash, c.mgf, {});
        Made m = Create(AlgOpKind::Encrypt, CKM_RSA_PKCS_OAEP, PublicObj(key), &p, sizeof(p));
        ASSERT_EQ(m.rv, CKR_OK);
        CK_RV rv = CKR_OK;
        RunAlg(*m.alg, Message(c.len), &rv);
        EXPECT_EQ(rv, c.expect) << std::hex << c.hash << std::dec << " " << c.len;
    }
}

// The OAEP parameters as the encrypting class on the host and the
// decrypting class of a token key take them: a source left at 0 with no
// label is an empty label; whatever is refused is refused at Init with
// CKR_MECHANISM_PARAM_INVALID.
TEST(RsaSoft, OaepParametersAreCheckedAtInit) {
    const RsaKey& key = Key(1024);
    // Only the modulus is set, without any private parts, because the key stands for one on a
    // token and this test goes no further than Init.
    auto tokenKey = BaseObj(CKO_PRIVATE_KEY, CK_TRUE);
    SetBytes(tokenKey.get(), CKA_MODULUS, key.n);
    uint8_t labelByte = 0x41;
    struct Case {
        const char* name;
        CK_RSA_PKCS_OAEP_PARAMS params;
        size_t paramLen;  // 0: the structure's size
        bool noParam;
        CK_RV expect;
    };
    const CK_RSA_PKCS_OAEP_PARAMS sha1 = {CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
    // Each row starts from the accepted SHA-1 parameters and changes only what it names, so a
    // refusal can be put down to that change.
    auto with = [&](auto change) {
        CK_RSA_PKCS_OAEP_PARAMS p = sha1;
        change(p);
        return p;
    };
    const Case kCases[] = {
        {"SHA-1, no label", sha1, 0, false, CKR_OK},
        {"SHA-256, MGF1-SHA1, a label",
         with([&](auto& p) {
             p.hashAlg = CKM_SHA256;
             p.pSourceData = &labelByte;
             p.ulSourceDataLen = 1;
         }),
         0, false, CKR_OK},
        {"source unset, no label", with([](auto& p) { p.source = 0; }), 0, false, CKR_OK},
        {"source unset, a label",
         with([&](auto& p) {
             p.source = 0;
             p.pSourceData = &labelByte;
             p.ulSourceDataLen = 1;
         }),
         0, false, CKR_MECHANISM_PARAM_INVALID},
        {"source unset, a length only",
         with([](auto& p) {
             p.source = 0;
             p.ulSourceDataLen = 1;
         }),
         0, false, CKR_MECHANISM_PARAM_INVALID},
        {"source 2", with([](auto& p) { p.source = 2; }), 0, false, CKR_MECHANISM_PARAM_INVALID},
        {"hash SHA-224", with([](auto& p) { p.hashAlg = CKM_SHA224; }), 0, false,
         CKR_MECHANISM_PARAM_INVALID},
        {"hash MD5", with([](auto& p) { p.hashAlg = CKM_MD5; }), 0, false,
         CKR_MECHANISM_PARAM_INVALID},
        {"mgf 0", with([](auto& p) { p.mgf = 0; }), 0, false, CKR_MECHANISM_PARAM_INVALID},
        {"mgf 5", with([](auto& p) { p.mgf = 5; }), 0, false, CKR_MECHANISM_PARAM_INVALID},
        {"one byte short", sha1, sizeof(sha1) - 1, false, CKR_MECHANISM_PARAM_INVALID},
        {"no parameter", sha1, 0, true, CKR_MECHANISM_PARAM_INVALID},
    };
    for (const Case& c : kCases) {
        const void* param = c.noParam ? nullptr : &c.params;
        // Since 0 in a row means the full size, a missing parameter needs the separate noParam
        // flag, which gives a null pointer and length 0 together.
        const size_t len = c.noParam ? 0 : (c.paramLen != 0 ? c.paramLen : sizeof(c.params));
        CK_MECHANISM mech = {CKM_RSA_PKCS_OAEP, const_cast<void*>(param), len};
        EXPECT_EQ(Create(AlgOpKind::Encrypt, CKM_RSA_PKCS_OAEP, PublicObj(key), param, len).rv,
                  c.expect)
            << "encrypt: " << c.name;
        // Built without a token, so Init has to reach its answer from the mechanism and the key
        // object alone.
        RSAOAEPPrvHardDecrypt decrypt(nullptr);
        EXPECT_EQ(decrypt.Init(&mech, tokenKey), c.expect) << "decrypt: " << c.name;
    }

    // An unset source encrypts as an empty label does: OpenSSL decrypts it
    // without a label.
    const CK_RSA_PKCS_OAEP_PARAMS unset = with([](auto& p) { p.source = 0; });
    Made m = Create(AlgOpKind::Encrypt, CKM_RSA_PKCS_OAEP, PublicObj(key), &unset, sizeof(unset));
    ASSERT_EQ(m.rv, CKR_OK);
    const Bytes msg = Message(40, 3);
    CK_RV rv = CKR_OK;
    const Bytes ct = RunAlg(*m.alg, msg, &rv);
    ASSERT_EQ(rv, CKR_OK);
    Ossl o;
    o.padding = RSA_PKCS1_OAEP_PADDING;
    o.md = EVP_sha1();
    o.mgf = EVP_sha1();
    bool ok = false;
    EXPECT_EQ(OsslDecrypt(key, ct, o, &ok), msg);
    EXPECT_TRUE(ok);
}

TEST(RsaSoft, Pkcs1EncryptionInBlocksDecryptsInOpenSsl) {
    const RsaKey& key = Key(1024);
    Ossl o;
    for (size_t len : {size_t{0}, size_t{5}, size_t{key.k - 11}, size_t{key.k - 10},
                       size_t{3 * (key.k - 11)}}) {
        Made m = Create(AlgOpKind::Encrypt, CKM_RSA_PKCS, PublicObj(key));
        ASSERT_EQ(m.rv, CKR_OK);
        const Bytes msg = Message(len, 9);
        CK_RV rv = CKR_OK;
        const Bytes ct = RunAlg(*m.alg, msg, &rv);
        ASSERT_EQ(rv, CKR_OK) << len;
        // Rounds len / 117 up: 117 bytes give (117 + 116) / 117 = 1 block, 118 give 2 and 351 give
        // 3. Empty input would come to 0 by this formula but still produces one block.
        const size_t blocks = len == 0 ? 1 : (len + key.k - 12) / (key.k - 11);
        ASSERT_EQ(ct.size(), blocks * key.k) << len;
        Bytes plain;
        // Each k-byte slice is a complete ciphertext of its own, so OpenSSL decrypts them one at a
        // time and the parts must join to the message.
        for (size_t b = 0; b < blocks; ++b) {
            bool ok = false;
            const Bytes part =
                OsslDecrypt(key, Bytes(ct.begin() + b * key.k, ct.begin() + (b + 1) * key.k), o, &ok);
            EXPECT_TRUE(ok) << len;
            plain.insert(plain.end(), part.begin(), part.end());
        }
        EXPECT_EQ(plain, msg) << len;
    }
}

TEST(RsaSoft, Pkcs1DecryptionOfOpenSslCiphertexts) {
    const RsaKey& key = Key(2048);
    Ossl o;
    const Bytes a = Message(17, 1);
    const Bytes b = Message(key.k - 11, 2);
    // A full 245-byte part follows one of only 17 bytes, so the decryptor must pack the results by
    // their real lengths and not at fixed offsets.
    Bytes ct = OsslEncrypt(key, a, o);
    const Bytes ctB = OsslEncrypt(key, b, o);
    ct.insert(ct.end(), ctB.begin(), ctB.end());

    Made m = Create(AlgOpKind::Decrypt, CKM_RSA_PKCS, PrivateObj(key));
    ASSERT_EQ(m.rv, CKR_OK);
    uint32_t len = 0;
    EXPECT_EQ(m.alg->Execute(ct.data(), 2 * key.k, nullptr, &len), CKR_OK);
    // Before decrypting, only an upper bound is known: 2 * 245 = 490 bytes, though the real result
    // has 17 + 245 = 262. The next check shows that 489 is refused even so.
    EXPECT_EQ(len, 2 * (key.k - 11));
    Bytes out(len);
    len = 2 * (key.k - 11) - 1;
    EXPECT_EQ(m.alg->Execute(ct.data(), 2 * key.k, out.data(), &len), CKR_VENDOR_BUFFER_TOO_SMALL);
    len = static_cast<uint32_t>(out.size());
    EXPECT_EQ(m.alg->Execute(ct.data(), 2 * key.k, out.data(), &len), CKR_OK);
    Bytes expect = a;
    expect.insert(expect.end(), b.begin(), b.end());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), expect);

    // A bad second block fails the whole call.
    Bytes bad = ct;
    bad[key.k + 3] ^= 0x01;
    len = static_cast<uint32_t>(out.size());
    EXPECT_EQ(m.alg->Execute(bad.data(), 2 * key.k, out.data(), &len), CKR_GENERAL_ERROR);
    // The length stays as the caller set it when a block fails, so it must not be read as a count
    // of decrypted bytes.
    EXPECT_EQ(len, out.size());
    // One byte less than two blocks is not a whole number of blocks, which is an error of length
    // and not of content.
    EXPECT_EQ(m.alg->Execute(ct.data(), 2 * key.k - 1, out.data(), &len), CKR_DATA_LEN_RANGE);
}

TEST(RsaSoft, RawEncryptionAndDecryption) {
    const RsaKey& key = Key(1024);
    Ossl raw;
    raw.padding = RSA_NO_PADDING;
    struct Case {
        const char* name;
        Bytes block;
        size_t stripped;  // leading zero bytes of the block, left out when encrypting
    };
    Bytes leading = Message(key.k, 3);
    // Zero leading bytes keep the value below N, so the block is valid input for the raw operation
    // whatever the key.
    leading[0] = 0;
    leading[1] = 0;
    leading[2] = 0x01;
    const Case kCases[] = {
        {"three-byte value", [&] {
             Bytes b(key.k, 0);
             b[key.k - 3] = 1;
             return b;
         }(),
         key.k - 3},
        {"two leading zeros", leading, 2},
        {"all zero", Bytes(key.k, 0), key.k},
    };
    for (const Case& c : kCases) {
        const Bytes ct = OsslEncrypt(key, c.block, raw);
        Made m = Create(AlgOpKind::Decrypt, CKM_RSA_X_509, PrivateObj(key));
        ASSERT_EQ(m.rv, CKR_OK);
        CK_RV rv = CKR_OK;
        const Bytes plain = RunAlg(*m.alg, ct, &rv);
        EXPECT_EQ(rv, CKR_OK) << c.name;
        // The whole block, its leading zero bytes included.
        EXPECT_EQ(plain, c.block) << c.name;

        // Encrypted here, decrypted there.
        Made e = Create(AlgOpKind::Encrypt, CKM_RSA_X_509, PublicObj(key));
        // The input goes in without its leading zeros, so the class has to put them back on the
        // left. The all-zero row strips everything, and an empty input must then encrypt as the
        // number 0.
        const Bytes mine = RunAlg(*e.alg, Bytes(c.block.begin() + c.stripped, c.block.end()), &rv);
        EXPECT_EQ(rv, CKR_OK) << c.name;
        bool ok = false;
        EXPECT_EQ(OsslDecrypt(key, mine, raw, &ok), c.block) << c.name;
    }
    Made m = Create(AlgOpKind::Decrypt, CKM_RSA_X_509, PrivateObj(key));
    CK_RV rv = CKR_OK;
    // The modulus has the right length but is not below itself, so only the range check can refuse
    // it. Decryption and encryption report this with different codes.
    RunAlg(*m.alg, key.n, &rv);
    EXPECT_EQ(rv, CKR_ENCRYPTED_DATA_INVALID);
    Made e = Create(AlgOpKind::Encrypt, CKM_RSA_X_509, PublicObj(key));
    RunAlg(*e.alg, key.n, &rv);
    EXPECT_EQ(rv, CKR_DATA_INVALID);
    RunAlg(*e.alg, Bytes(key.k + 1, 1), &rv);
    EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);
}

// ---- keys and mechanisms ----

TEST(RsaSoft, PrivateKeyLoading) {
    const RsaKey& key = Key(1024);
    const Bytes data = Message(30);
    const Bytes expect = SignHere(CKM_RSA_PKCS, key, data);

    // Without CKA_PUBLIC_EXPONENT the exponent is derived.
    Made noE = Create(AlgOpKind::Sign, CKM_RSA_PKCS, PrivateObj(key, false));
    ASSERT_EQ(noE.rv, CKR_OK);
    CK_RV rv = CKR_OK;
    EXPECT_EQ(RunAlg(*noE.alg, data, &rv), expect);
    EXPECT_EQ(rv, CKR_OK);

    // Empty CRT components load and fail at the operation.
    Made noCrt = Create(AlgOpKind::Sign, CKM_RSA_PKCS, PrivateObj(key, true, false));
    ASSERT_EQ(noCrt.rv, CKR_OK);
    // The parts are present but empty, so Init finds all it looks for and the fault shows only
    // here. A key without the prime attributes is refused by Init already, in the noPrime row
    // below.
    RunAlg(*noCrt.alg, data, &rv);
    EXPECT_EQ(rv, CKR_GENERAL_ERROR);

    // Complete and usable apart from CKA_TOKEN, so the refusal can only come from where the object
    // lives. The EC row works the same way: a full RSA key with just its key type changed.
    auto onToken = PrivateObj(key);
    const CK_BBOOL yes = CK_TRUE;
    SetAttrBool(onToken.get(), CKA_TOKEN, &yes);
    auto noPrime = BaseObj(CKO_PRIVATE_KEY);
    SetBytes(noPrime.get(), CKA_MODULUS, key.n);
    SetBytes(noPrime.get(), CKA_PRIVATE_EXPONENT, key.d);
    auto ecKey = PrivateObj(key);
    const CK_ULONG ec = CKK_EC;
    SetAttrUlong(ecKey.get(), CKA_KEY_TYPE, &ec);
    struct Case {
        const char* name;
        std::shared_ptr<IObj> key;
        CK_RV expect;
    };
    const Case kCases[] = {
        {"token object", onToken, CKR_GENERAL_ERROR},
        {"public key", PublicObj(key), CKR_GENERAL_ERROR},
        {"EC key", ecKey, CKR_GENERAL_ERROR},
        {"no primes", noPrime, CKR_VENDOR_NOT_FOUND},
    };
    for (const Case& c : kCases) {
        // Made directly and not through the factory, so the code compared is the one Init itself
        // returns.
        RSAPKCSPrvSoftSign alg;
        CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
        EXPECT_EQ(alg.Init(&mech, c.key), c.expect) << c.name;
    }
    RSASHA256PubSoftVerify verify;
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(verify.Init(&mech, PrivateObj(key)), CKR_GENERAL_ERROR);
}

TEST(RsaSoft, MechanismChecksOfTheClasses) {
    const RsaKey& key = Key(1024);
    struct Case {
        const char* name;
        // A function and not an object, so the table can name different classes and each row gets
        // a fresh one; the loop takes ownership of the pointer.
        std::function<AlgMultiPart*()> make;
        bool priv;
        CK_MECHANISM_TYPE mech;
        // The classes do not agree on the code for a foreign mechanism: some answer
        // CKR_ARGUMENTS_BAD, others CKR_MECHANISM_INVALID. Callers may see either, so the rows fix
        // which class gives which.
        CK_RV expect;
    };
    const Case kCases[] = {
        {"PKCS sign", [] { return new RSAPKCSPrvSoftSign; }, true, CKM_RSA_X_509, CKR_ARGUMENTS_BAD},
        {"raw sign", [] { return new RSAX509PrvSoftSign; }, true, CKM_RSA_PKCS, CKR_ARGUMENTS_BAD},
        {"raw decrypt", [] { return new RSAX509PrvSoftDecrypt; }, true, CKM_RSA_X_509, CKR_OK},
        {"SHA-256 sign", [] { return new RSASHA256PrvSoftSign; }, true, CKM_SHA1_RSA_PKCS,
         CKR_ARGUMENTS_BAD},
        {"raw encrypt", [] { return new RSAX509PubSoftEncrypt; }, false, CKM_RSA_PKCS,
         CKR_MECHANISM_INVALID},
        {"recover", [] { return new RSAPKCSPubSoftVerifyRecover; }, false, CKM_RSA_X_509,
         CKR_MECHANISM_INVALID},
        {"SHA-1 verify", [] { return new RSASHA1PubSoftVerify; }, false, CKM_SHA256_RSA_PKCS,
         CKR_ARGUMENTS_BAD},
    };
    for (const Case& c : kCases) {
        std::unique_ptr<AlgMultiPart> alg(c.make());
        CK_MECHANISM mech{c.mech, nullptr, 0};
        // The key always matches the class, private or public, so the mechanism is the only
        // possible reason for a refusal.
        EXPECT_EQ(alg->Init(&mech, c.priv ? PrivateObj(key) : PublicObj(key)), c.expect) << c.name;
        // A null mechanism is refused on the same object, also in the row where the Init just
        // before succeeded.
        EXPECT_EQ(alg->Init(nullptr, c.priv ? PrivateObj(key) : PublicObj(key)), CKR_ARGUMENTS_BAD)
            << c.name;
    }
}

TEST(RsaSoft, EveryClassIsRegisteredUnderItsKind) {
    struct Row {
        CK_MECHANISM_TYPE mech;
        AlgOpKind kind;
    };
    const Row kRows[] = {
        {CKM_RSA_PKCS, AlgOpKind::Encrypt},       {CKM_RSA_PKCS, AlgOpKind::Decrypt},
        {CKM_RSA_PKCS, AlgOpKind::Sign},          {CKM_RSA_PKCS, AlgOpKind::Verify},
        {CKM_RSA_PKCS, AlgOpKind::VerifyRecover}, {CKM_RSA_X_509, AlgOpKind::Encrypt},
        {CKM_RSA_X_509, AlgOpKind::Decrypt},      {CKM_RSA_X_509, AlgOpKind::Sign},
        {CKM_RSA_X_509, AlgOpKind::Verify},       {CKM_RSA_PKCS_OAEP, AlgOpKind::Encrypt},
        {CKM_RSA_X9_31, AlgOpKind::Sign},         {CKM_RSA_X9_31, AlgOpKind::Verify},
        {CKM_SHA1_RSA_X9_31, AlgOpKind::Sign},    {CKM_SHA1_RSA_X9_31, AlgOpKind::Verify},
        {CKM_RSA_PKCS_PSS, AlgOpKind::Verify},    {CKM_MD2_RSA_PKCS, AlgOpKind::Sign},
        {CKM_MD2_RSA_PKCS, AlgOpKind::Verify},    {CKM_MD5_RSA_PKCS, AlgOpKind::Sign},
        {CKM_SHA1_RSA_PKCS_PSS, AlgOpKind::Verify}, {CKM_SHA224_RSA_PKCS, AlgOpKind::Sign},
        {CKM_SHA512_RSA_PKCS, AlgOpKind::Verify}, {CKM_SHA512_RSA_PKCS_PSS, AlgOpKind::Verify},
    };
    const auto& registry = AlgFactory::SoftRegistry();
    for (const Row& r : kRows) {
        // The registry is keyed by mechanism and kind together, since one mechanism such as
        // CKM_RSA_PKCS serves five kinds through different classes.
        const auto it = registry.find(AlgRegistryKey{r.mech, r.kind});
        ASSERT_NE(it, registry.end()) << std::hex << r.mech;
        std::unique_ptr<Alg> alg(it->second());
        // Catches a class entered under the wrong kind: the object made must name the same kind as
        // the key it was found by.
        EXPECT_EQ(alg->GetOpKind(), r.kind) << std::hex << r.mech;
    }
    // These two operations must stay out of the software registry, so a lookup for them finds
    // nothing. Adding such a class means changing this test as well.
    EXPECT_EQ(registry.count(AlgRegistryKey{CKM_RSA_PKCS_PSS, AlgOpKind::Sign}), 0u);
    EXPECT_EQ(registry.count(AlgRegistryKey{CKM_RSA_PKCS_OAEP, AlgOpKind::Decrypt}), 0u);
}

}  // namespace
