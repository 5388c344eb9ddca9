// Host key pairs: RSA keys that sign and verify with OpenSSL, EC points at
// full width that match the private value, DH values that match the group,
// and the template checks of every family.
#include "alg/alg_factory.h"
#include "alg/keypair_soft.h"
#include "alg/test/test_util.h"
#include "common/objects/obj_attr.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <memory>
#include <string>

namespace {

using alg_test::Bytes;
using alg_test::FromHex;
using alg_test::FromText;
using Key = std::shared_ptr<IObj>;

// Generates RSA, EC and DH key pairs and checks the results with OpenSSL arithmetic and
// signatures, independently of the generating classes. Helpers build public and private template
// objects, Init receives both, and Execute writes the generated attributes back into them, where
// the tests read them. Some tests go through the factory, while others construct a class directly
// to see its own return codes. Template faults mostly surface in Execute, whereas wrong
// mechanisms, classes and key types are refused by Init; the last test checks the latter for all
// the families.
const Bytes kP256Params = FromHex("06082A8648CE3D030107");
const Bytes kP192Params = FromHex("06082A8648CE3D030101");
const Bytes kP384Params = FromHex("06052B81040022");

// Lets unique_ptr release a BIGNUM with the library's own function, so helpers can return early or
// build temporaries without leaking.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// Reads big-endian bytes. Leading zero bytes do not survive in a BIGNUM, so tests of stored width
// must look at the byte strings and not at this result.
BnPtr ToBn(const Bytes& b) {
    return BnPtr(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

void SetBytes(IObj* obj, CK_ATTRIBUTE_TYPE type, const Bytes& value) {
    obj->SetAttribute(static_cast<uint32_t>(type), value.data(),
                      static_cast<uint32_t>(value.size()));
}

// Builds only the class, key type and token flag. Sizes, curves and groups are added by the
// callers, which lets a test leave one out on purpose.
Key KeyObj(CK_OBJECT_CLASS cls, CK_KEY_TYPE type, CK_BBOOL token = CK_FALSE) {
    auto obj = std::make_shared<IObj>();
    const CK_ULONG c = cls;
    const CK_ULONG t = type;
    SetAttrUlong(obj.get(), CKA_CLASS, &c);
    SetAttrUlong(obj.get(), CKA_KEY_TYPE, &t);
    SetAttrBool(obj.get(), CKA_TOKEN, &token);
    return obj;
}

Bytes Attr(const Key& key, CK_ATTRIBUTE_TYPE type) {
    Bytes out;
    GetAttrBytes(key.get(), type, out);
    return out;
}

// execRv keeps its CKR_OK default when Init fails, so it means something only after initRv has
// been checked.
struct Result {
    CK_RV initRv = CKR_OK;
    CK_RV execRv = CKR_OK;
};

// Through the factory, as the session does it.
Result GeneratePair(CK_MECHANISM_TYPE mech, const Key& pub, const Key& prv) {
    AlgFactory factory(nullptr);
    CK_MECHANISM m{mech, nullptr, 0};
    Alg* alg = nullptr;
    Result r;
    r.initRv = factory.CreateGenerateKeyPair(&m, pub, prv, &alg);
    // Takes ownership whether or not creation succeeded. The generated values outlive the
    // operation because they are stored in pub and prv.
    std::unique_ptr<Alg> owner(alg);
    if (r.initRv == CKR_OK) {
        EXPECT_EQ(AlgOpKind::GenerateKeyPair, alg->GetOpKind());
        r.execRv = alg->Execute(nullptr, 0, nullptr, nullptr);
    }
    return r;
}

// ---- RSA ----

Key RsaPublicTemplate(CK_ULONG bits, CK_BBOOL token = CK_FALSE) {
    Key pub = KeyObj(CKO_PUBLIC_KEY, CKK_RSA, token);
    SetAttrModulusBits(pub.get(), &bits);
    return pub;
}

// OpenSSL's verdict on a SHA-256 PKCS#1 v1.5 signature under (n, e).
bool OsslVerifySha256(const Bytes& n, const Bytes& e, const Bytes& data, const Bytes& sig) {
    // Both numbers must live until OSSL_PARAM_BLD_to_param runs, because the builder only keeps
    // pointers to what is pushed.
    BnPtr bn = ToBn(n);
    BnPtr be = ToBn(e);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be.get());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    // Each step runs only if the one before succeeded. On failure pkey stays null, which the free
    // functions below accept, so the cleanup needs no branches.
    bool ok = ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
              EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Compared with 1 because a bad signature gives 0 and other errors can be negative, which
    // would count as true. No padding is set, so OpenSSL's RSA default, PKCS#1 v1.5, applies.
    ok = ok && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
         EVP_DigestVerify(md, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return ok;
}

Bytes SignSha256Rsa(const Key& prv, const Bytes& data) {
    AlgFactory factory(nullptr);
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    Alg* alg = nullptr;
    EXPECT_EQ(CKR_OK, factory.CreateSign(&m, prv, &alg));
    std::unique_ptr<Alg> owner(alg);
    if (alg == nullptr) return {};
    // The first Execute has a null buffer and only reports the length; the second signs into a
    // buffer of that size. The final resize keeps just the bytes reported as written.
    uint32_t len = 0;
    EXPECT_EQ(CKR_OK, alg->Execute(data.data(), static_cast<uint32_t>(data.size()), nullptr, &len));
    Bytes sig(len);
    EXPECT_EQ(CKR_OK, alg->Execute(data.data(), static_cast<uint32_t>(data.size()), sig.data(), &len));
    sig.resize(len);
    return sig;
}

TEST(KeyPairSoft, RsaPairsSignAndOpenSSLVerifies) {
    struct Case {
        CK_MECHANISM_TYPE mech;
        CK_ULONG bits;
    };
    // The two mechanisms use different sizes, giving moduli of 256 and 128 bytes.
    const Case kCases[] = {{CKM_RSA_PKCS_KEY_PAIR_GEN, 2048}, {CKM_RSA_X9_31_KEY_PAIR_GEN, 1024}};
    for (const Case& k : kCases) {
        SCOPED_TRACE("mechanism " + std::to_string(k.mech));
        Key pub = RsaPublicTemplate(k.bits);
        // The template's exponent is not consulted.
        SetBytes(pub.get(), CKA_PUBLIC_EXPONENT, FromHex("03"));
        Key prv = KeyObj(CKO_PRIVATE_KEY, CKK_RSA);
        const Result r = GeneratePair(k.mech, pub, prv);
        ASSERT_EQ(CKR_OK, r.initRv);
        ASSERT_EQ(CKR_OK, r.execRv);

        const Bytes n = Attr(pub, CKA_MODULUS);
        ASSERT_EQ(k.bits / 8, n.size());
        // Together with the byte count this fixes the exact bit length: a 2048-bit modulus fills
        // 256 bytes and has its top bit set.
        EXPECT_GE(n[0], 0x80);
        // 010001 is 65537, expected in both objects although the public template asked for 3.
        EXPECT_EQ(FromHex("010001"), Attr(pub, CKA_PUBLIC_EXPONENT));
        EXPECT_EQ(FromHex("010001"), Attr(prv, CKA_PUBLIC_EXPONENT));
        EXPECT_EQ(n, Attr(prv, CKA_MODULUS));
        // The private parts must be in the private object, without leading zero bytes, and must
        // not leak into the public one.
        for (CK_ATTRIBUTE_TYPE t : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
                                    CKA_EXPONENT_2, CKA_COEFFICIENT}) {
            const Bytes v = Attr(prv, t);
            ASSERT_FALSE(v.empty()) << "attribute " << t;
            EXPECT_NE(0, v[0]) << "attribute " << t << " not at its minimal length";
            EXPECT_FALSE(pub->HasAttribute(t)) << "attribute " << t;
        }
        // n = p q.
        BnPtr p = ToBn(Attr(prv, CKA_PRIME_1));
        BnPtr q = ToBn(Attr(prv, CKA_PRIME_2));
        BnPtr pq(BN_new());
        BN_CTX* bnCtx = BN_CTX_new();
        BN_mul(pq.get(), p.get(), q.get(), bnCtx);
        BN_CTX_free(bnCtx);
        EXPECT_EQ(0, BN_cmp(pq.get(), ToBn(n).get()));

        const Bytes data = FromText("a message to sign");
        // Verifying with OpenSSL shows that the private key really belongs to this modulus and
        // exponent, which the product check alone does not.
        const Bytes sig = SignSha256Rsa(prv, data);
        EXPECT_TRUE(OsslVerifySha256(n, FromHex("010001"), data, sig));
    }
}

TEST(KeyPairSoft, RsaRefusals) {
    Key noBits = KeyObj(CKO_PUBLIC_KEY, CKK_RSA);
    struct Case {
        const char* name;
        Key pub;
        Key prv;
        CK_RV execRv;
    };
    // A token public key or a missing size is a template error, while a size that is present but
    // unusable gives CKR_GENERAL_ERROR. The largest, 1UL << 20, asks for 1048576 bits.
    const Case kCases[] = {
        {"token public key", RsaPublicTemplate(1024, CK_TRUE), KeyObj(CKO_PRIVATE_KEY, CKK_RSA),
         CKR_TEMPLATE_INCONSISTENT},
        {"no modulus bits", noBits, KeyObj(CKO_PRIVATE_KEY, CKK_RSA), CKR_TEMPLATE_INCONSISTENT},
        {"0 bits", RsaPublicTemplate(0), KeyObj(CKO_PRIVATE_KEY, CKK_RSA), CKR_GENERAL_ERROR},
        {"odd bits", RsaPublicTemplate(1025), KeyObj(CKO_PRIVATE_KEY, CKK_RSA), CKR_GENERAL_ERROR},
        {"too many bits", RsaPublicTemplate(1UL << 20), KeyObj(CKO_PRIVATE_KEY, CKK_RSA),
         CKR_GENERAL_ERROR},
    };
    for (const Case& k : kCases) {
        GenerateKeyPairRSASoft alg;
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        // Init accepts all of these templates; the refusal has to come from Execute.
        ASSERT_EQ(CKR_OK, alg.Init(&m, k.pub, k.prv)) << k.name;
        EXPECT_EQ(k.execRv, alg.Execute(nullptr, 0, nullptr, nullptr)) << k.name;
        // A failed run must not leave half a pair behind in either object.
        EXPECT_FALSE(k.pub->HasAttribute(CKA_MODULUS)) << k.name;
        EXPECT_FALSE(k.prv->HasAttribute(CKA_PRIVATE_EXPONENT)) << k.name;
    }
}

// ---- EC ----

struct Curve {
    const char* name;
    int nid;
    Bytes params;
    size_t fieldLen;
};

const Curve kCurves[] = {
    {"P-256", NID_X9_62_prime256v1, kP256Params, 32},
    {"P-192", NID_X9_62_prime192v1, kP192Params, 24},
};

// d x G as x || y at the field width, computed by OpenSSL.
Bytes OsslPublicFromPrivate(int nid, const Bytes& d, size_t fieldLen) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(nid);
    EC_POINT* q = EC_POINT_new(group);
    BnPtr bd = ToBn(d);
    BnPtr x(BN_new());
    BnPtr y(BN_new());
    Bytes out(2 * fieldLen);
    const int w = static_cast<int>(fieldLen);
    // With the scalar in the third argument and no other point, EC_POINT_mul multiplies the
    // curve's generator. BN_bn2binpad fills with zeros on the left up to w bytes, where BN_bn2bin
    // would drop them and shift y out of its place.
    const bool ok = EC_POINT_mul(group, q, bd.get(), nullptr, nullptr, nullptr) == 1 &&
                    EC_POINT_get_affine_coordinates(group, q, x.get(), y.get(), nullptr) == 1 &&
                    BN_bn2binpad(x.get(), out.data(), w) == w &&
                    BN_bn2binpad(y.get(), out.data() + fieldLen, w) == w;
    EC_POINT_free(q);
    EC_GROUP_free(group);
    // The empty result cannot equal a full-width point, so an OpenSSL failure shows up as a failed
    // comparison.
    return ok ? out : Bytes();
}

struct EcPair {
    Key pub;
    Key prv;
    Result r;
};

// Puts the curve on both halves and uses the EC class directly, so that the token flags are judged
// by that class. Errors are returned rather than asserted, because some callers expect them.
EcPair GenerateEc(const Bytes& params, CK_BBOOL pubToken = CK_FALSE, CK_BBOOL prvToken = CK_FALSE) {
    EcPair p;
    p.pub = KeyObj(CKO_PUBLIC_KEY, CKK_EC, pubToken);
    SetBytes(p.pub.get(), CKA_EC_PARAMS, params);
    p.prv = KeyObj(CKO_PRIVATE_KEY, CKK_EC, prvToken);
    SetBytes(p.prv.get(), CKA_EC_PARAMS, params);
    GenerateKeyPairECCSoft alg;
    CK_MECHANISM m{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    p.r.initRv = alg.Init(&m, p.pub, p.prv);
    if (p.r.initRv == CKR_OK) p.r.execRv = alg.Execute(nullptr, 0, nullptr, nullptr);
    return p;
}

TEST(KeyPairSoft, EcPairsSignAndVerify) {
    for (const Curve& c : kCurves) {
        SCOPED_TRACE(c.name);
        Key pub = KeyObj(CKO_PUBLIC_KEY, CKK_EC);
        SetBytes(pub.get(), CKA_EC_PARAMS, c.params);
        Key prv = KeyObj(CKO_PRIVATE_KEY, CKK_EC);
        SetBytes(prv.get(), CKA_EC_PARAMS, c.params);
        const Result r = GeneratePair(CKM_EC_KEY_PAIR_GEN, pub, prv);
        ASSERT_EQ(CKR_OK, r.initRv);
        ASSERT_EQ(CKR_OK, r.execRv);
        const Bytes point = Attr(pub, CKA_EC_POINT);
        const Bytes d = Attr(prv, CKA_VALUE);
        // The point is bare x || y, 64 bytes for P-256 and 48 for P-192, with no format byte in
        // front.
        EXPECT_EQ(2 * c.fieldLen, point.size());
        ASSERT_FALSE(d.empty());
        // Unlike the point, the private value is stored without leading zero bytes.
        EXPECT_NE(0, d[0]);
        // Recomputing the point from the private value proves that the two halves belong together.
        EXPECT_EQ(OsslPublicFromPrivate(c.nid, d, c.fieldLen), point);
        EXPECT_FALSE(prv->HasAttribute(CKA_EC_POINT));
        EXPECT_FALSE(pub->HasAttribute(CKA_VALUE));

        // The pair works with the signing and verifying classes.
        AlgFactory factory(nullptr);
        CK_MECHANISM m{CKM_ECDSA_SHA1, nullptr, 0};
        Alg* signer = nullptr;
        Alg* verifier = nullptr;
        ASSERT_EQ(CKR_OK, factory.CreateSign(&m, prv, &signer));
        std::unique_ptr<Alg> s(signer);
        ASSERT_EQ(CKR_OK, factory.CreateVerify(&m, pub, &verifier));
        std::unique_ptr<Alg> v(verifier);
        const Bytes data = FromText("data");
        // The signature is r || s, each at the field width, hence twice the field length.
        Bytes sig(2 * c.fieldLen);
        // Shared by both calls: room available for the signer, then signature length for the
        // verifier.
        uint32_t len = static_cast<uint32_t>(sig.size());
        ASSERT_EQ(CKR_OK, s->Execute(data.data(), 4, sig.data(), &len));
        EXPECT_EQ(CKR_OK, v->Execute(data.data(), 4, sig.data(), &len));
    }
}

// A point whose x begins with zero bytes keeps x at the field width.
TEST(KeyPairSoft, EcLeadingZeroXKeepsFullWidth) {
    for (const Curve& c : kCurves) {
        SCOPED_TRACE(c.name);
        bool seen = false;
        // About one point in 256 has an x starting with a zero byte, so the loop normally ends
        // after a few hundred pairs. Missing it 20000 times has a chance of roughly 10^-34, so the
        // bound only guards against an endless loop.
        for (int i = 0; i < 20000 && !seen; ++i) {
            EcPair p = GenerateEc(c.params);
            ASSERT_EQ(CKR_OK, p.r.execRv);
            const Bytes point = Attr(p.pub, CKA_EC_POINT);
            // Checked for each pair, so an x stored short fails here before its first byte is
            // looked at.
            ASSERT_EQ(2 * c.fieldLen, point.size());
            if (point[0] != 0) continue;
            seen = true;
            EXPECT_EQ(OsslPublicFromPrivate(c.nid, Attr(p.prv, CKA_VALUE), c.fieldLen), point);
        }
        EXPECT_TRUE(seen);
    }
}

TEST(KeyPairSoft, EcRefusals) {
    struct Case {
        const char* name;
        Bytes params;
        CK_BBOOL pubToken;
        CK_BBOOL prvToken;
        CK_RV execRv;
    };
    // Extra bytes after a known identifier are tolerated, whereas one that is cut short is
    // refused. The copy keeps the shared constant unchanged.
    Bytes p256Plus = kP256Params;
    p256Plus.push_back(0x05);
    const Case kCases[] = {
        {"P-384", kP384Params, CK_FALSE, CK_FALSE, CKR_ARGUMENTS_BAD},
        {"short identifier", FromHex("06082A8648CE3D0301"), CK_FALSE, CK_FALSE, CKR_ARGUMENTS_BAD},
        {"empty identifier", Bytes(), CK_FALSE, CK_FALSE, CKR_ARGUMENTS_BAD},
        {"both on the token", kP256Params, CK_TRUE, CK_TRUE, CKR_ARGUMENTS_BAD},
        {"P-256 identifier with a trailing byte", p256Plus, CK_FALSE, CK_FALSE, CKR_OK},
        {"public key on the token", kP192Params, CK_TRUE, CK_FALSE, CKR_OK},
    };
    for (const Case& k : kCases) {
        EcPair p = GenerateEc(k.params, k.pubToken, k.prvToken);
        ASSERT_EQ(CKR_OK, p.r.initRv) << k.name;
        EXPECT_EQ(k.execRv, p.r.execRv) << k.name;
        // The outputs must be there exactly when Execute succeeded, so a single comparison covers
        // accepted and refused rows.
        EXPECT_EQ(k.execRv == CKR_OK, p.pub->HasAttribute(CKA_EC_POINT)) << k.name;
        EXPECT_EQ(k.execRv == CKR_OK, p.prv->HasAttribute(CKA_VALUE)) << k.name;
    }
    // No curve at all: the read error.
    Key pub = KeyObj(CKO_PUBLIC_KEY, CKK_EC);
    Key prv = KeyObj(CKO_PRIVATE_KEY, CKK_EC);
    GenerateKeyPairECCSoft alg;
    CK_MECHANISM m{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    // Init does not look at the curve. Its absence is reported by Execute as the read error,
    // unlike the empty identifier above, which is a bad argument.
    ASSERT_EQ(CKR_OK, alg.Init(&m, pub, prv));
    EXPECT_EQ(CKR_VENDOR_NOT_FOUND, alg.Execute(nullptr, 0, nullptr, nullptr));
}

// ---- DH ----

struct DhGroup {
    Bytes p;
    Bytes g;
};

// Built on first use and kept for the whole run, so the returned reference stays valid and the
// prime is converted only once.
const DhGroup& Group2048() {
    static const DhGroup group = [] {
        // Given null, OpenSSL allocates a new BIGNUM that the caller must free, hence the owning
        // pointer.
        BnPtr p(BN_get_rfc3526_prime_2048(nullptr));
        DhGroup g;
        g.p.resize(static_cast<size_t>(BN_num_bytes(p.get())));
        BN_bn2bin(p.get(), g.p.data());
        g.g = FromHex("02");
        return g;
    }();
    return group;
}

Key DhPublic(const Bytes& p, const Bytes& g) {
    Key pub = KeyObj(CKO_PUBLIC_KEY, CKK_DH);
    SetBytes(pub.get(), CKA_PRIME, p);
    SetBytes(pub.get(), CKA_BASE, g);
    return pub;
}

// A negative valueBits leaves the attribute out, which is refused later. Zero is stored as given
// and asks for a private value as long as the prime.
Key DhPrivate(long valueBits, CK_BBOOL token = CK_FALSE) {
    Key prv = KeyObj(CKO_PRIVATE_KEY, CKK_DH, token);
    if (valueBits >= 0) {
        const CK_ULONG bits = static_cast<CK_ULONG>(valueBits);
        SetAttrUlong(prv.get(), CKA_VALUE_BITS, &bits);
    }
    return prv;
}

// g^x mod p = y.
bool DhConsistent(const DhGroup& group, const Bytes& x, const Bytes& y) {
    BnPtr r(BN_new());
    BN_CTX* ctx = BN_CTX_new();
    // The temporaries from ToBn live until the end of this whole statement, so the raw pointers
    // stay valid through both the exponentiation and the comparison.
    const bool ok = BN_mod_exp(r.get(), ToBn(group.g).get(), ToBn(x).get(), ToBn(group.p).get(),
                               ctx) == 1 &&
                    BN_cmp(r.get(), ToBn(y).get()) == 0;
    BN_CTX_free(ctx);
    return ok;
}

TEST(KeyPairSoft, DhPairsMatchTheGroup) {
    const DhGroup& group = Group2048();
    struct Case {
        const char* name;
        long valueBits;
        CK_BBOOL token;
        // A range and not one size, because a random value may begin with zero bytes that are not
        // stored. 256 bits need at most 32 bytes, and falling below 16 would take more than 16
        // leading zero bytes.
        size_t minX, maxX;  // bytes of the private value
    };
    const Case kCases[] = {
        {"value bits 0: prime length", 0, CK_FALSE, 240, 256},
        {"value bits 256", 256, CK_FALSE, 16, 32},
        {"token private key, still on the host", 256, CK_TRUE, 16, 32},
    };
    for (const Case& k : kCases) {
        Key pub = DhPublic(group.p, group.g);
        Key prv = DhPrivate(k.valueBits, k.token);
        // Constructed directly so that the row with a token private key is handled by this class.
        GenerateKeyPairDHSoft alg;
        CK_MECHANISM m{CKM_DH_PKCS_KEY_PAIR_GEN, nullptr, 0};
        ASSERT_EQ(CKR_OK, alg.Init(&m, pub, prv)) << k.name;
        ASSERT_EQ(CKR_OK, alg.Execute(nullptr, 0, nullptr, nullptr)) << k.name;
        const Bytes x = Attr(prv, CKA_VALUE);
        const Bytes y = Attr(pub, CKA_VALUE);
        EXPECT_GE(x.size(), k.minX) << k.name;
        EXPECT_LE(x.size(), k.maxX) << k.name;
        ASSERT_FALSE(y.empty()) << k.name;
        EXPECT_NE(0, y[0]) << k.name;
        EXPECT_TRUE(DhConsistent(group, x, y)) << k.name;
        // The private template holds neither prime nor base, so finding them here shows that
        // Execute copied the group over from the public object.
        EXPECT_EQ(group.p, Attr(prv, CKA_PRIME)) << k.name;
        EXPECT_EQ(group.g, Attr(prv, CKA_BASE)) << k.name;
        // Even with the token flag set, the private value sits in the object itself and this
        // vendor attribute stays unset.
        EXPECT_FALSE(prv->HasAttribute(CKA_VENDOR_KEY_FID)) << k.name;
    }
    // Through the factory with session objects.
    Key pub = DhPublic(group.p, group.g);
    // 160 bits is far below the prime's 2048, which shows that a short private value also works by
    // this route.
    Key prv = DhPrivate(160);
    const Result r = GeneratePair(CKM_DH_PKCS_KEY_PAIR_GEN, pub, prv);
    EXPECT_EQ(CKR_OK, r.initRv);
    EXPECT_EQ(CKR_OK, r.execRv);
    EXPECT_TRUE(DhConsistent(group, Attr(prv, CKA_VALUE), Attr(pub, CKA_VALUE)));
}

TEST(KeyPairSoft, DhRefusals) {
    const DhGroup& group = Group2048();
    Key noPrime = KeyObj(CKO_PUBLIC_KEY, CKK_DH);
    SetBytes(noPrime.get(), CKA_BASE, group.g);
    Key noBase = KeyObj(CKO_PUBLIC_KEY, CKK_DH);
    SetBytes(noBase.get(), CKA_PRIME, group.p);
    struct Case {
        const char* name;
        Key pub;
        Key prv;
        CK_RV execRv;
    };
    // An empty prime or base is a template error, but a missing one gives CKR_GENERAL_ERROR.
    // FromHex("0100") is 256, hence even. The 2048 bytes of 0xFF make an odd 16384-bit number, so
    // it is refused for its size and not for being even.
    const Case kCases[] = {
        {"empty prime", DhPublic(Bytes(), group.g), DhPrivate(0), CKR_TEMPLATE_INCONSISTENT},
        {"empty base", DhPublic(group.p, Bytes()), DhPrivate(0), CKR_TEMPLATE_INCONSISTENT},
        {"no prime", noPrime, DhPrivate(0), CKR_GENERAL_ERROR},
        {"no base", noBase, DhPrivate(0), CKR_GENERAL_ERROR},
        {"no value bits", DhPublic(group.p, group.g), DhPrivate(-1), CKR_GENERAL_ERROR},
        {"prime 0", DhPublic(Bytes(4, 0), group.g), DhPrivate(0), CKR_GENERAL_ERROR},
        {"even prime", DhPublic(FromHex("0100"), group.g), DhPrivate(0), CKR_GENERAL_ERROR},
        {"base 1", DhPublic(group.p, FromHex("01")), DhPrivate(0), CKR_GENERAL_ERROR},
        {"prime over the library's limit", DhPublic(Bytes(2048, 0xFF), group.g), DhPrivate(0),
         CKR_GENERAL_ERROR},
    };
    for (const Case& k : kCases) {
        GenerateKeyPairDHSoft alg;
        CK_MECHANISM m{CKM_DH_PKCS_KEY_PAIR_GEN, nullptr, 0};
        // Init does not examine the group or the value bits, so each of these faults has to be
        // caught by Execute.
        ASSERT_EQ(CKR_OK, alg.Init(&m, k.pub, k.prv)) << k.name;
        EXPECT_EQ(k.execRv, alg.Execute(nullptr, 0, nullptr, nullptr)) << k.name;
        EXPECT_FALSE(k.prv->HasAttribute(CKA_VALUE)) << k.name;
    }
}

// ---- the checks every family shares ----

TEST(KeyPairSoft, InitChecks) {
    // make is a plain function pointer, which works because the lambdas capture nothing; the casts
    // give them all the same return type. EC and DH have a single mechanism here and repeat it as
    // otherOwnMech, so that row simply succeeds again.
    struct Family {
        const char* name;
        AlgGenerateKeyPair* (*make)();
        CK_MECHANISM_TYPE mech;
        CK_MECHANISM_TYPE otherOwnMech;
        CK_KEY_TYPE type;
    };
    const Family kFamilies[] = {
        {"RSA", [] { return static_cast<AlgGenerateKeyPair*>(new GenerateKeyPairRSASoft); },
         CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_X9_31_KEY_PAIR_GEN, CKK_RSA},
        {"RSA X9.31",
         [] { return static_cast<AlgGenerateKeyPair*>(new GenerateKeyPairRSAX931Soft); },
         CKM_RSA_X9_31_KEY_PAIR_GEN, CKM_RSA_PKCS_KEY_PAIR_GEN, CKK_RSA},
        {"EC", [] { return static_cast<AlgGenerateKeyPair*>(new GenerateKeyPairECCSoft); },
         CKM_EC_KEY_PAIR_GEN, CKM_EC_KEY_PAIR_GEN, CKK_EC},
        {"DH", [] { return static_cast<AlgGenerateKeyPair*>(new GenerateKeyPairDHSoft); },
         CKM_DH_PKCS_KEY_PAIR_GEN, CKM_DH_PKCS_KEY_PAIR_GEN, CKK_DH},
    };
    for (const Family& f : kFamilies) {
        // Must differ from the family under test: EC is tried against an RSA type and a DH
        // mechanism, the rest against EC ones.
        const CK_KEY_TYPE otherType = f.type == CKK_EC ? CKK_RSA : CKK_EC;
        const CK_MECHANISM_TYPE otherMech =
            f.type == CKK_EC ? CKM_DH_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN;
        // These build new objects on each call, so no two rows share a key.
        auto pub = [&] { return KeyObj(CKO_PUBLIC_KEY, f.type); };
        auto prv = [&] { return KeyObj(CKO_PRIVATE_KEY, f.type); };
        // Wholly empty, so the class cannot be read and the read error comes back in place of
        // CKR_ARGUMENTS_BAD.
        auto noClass = std::make_shared<IObj>();
        struct Case {
            const char* name;
            CK_MECHANISM_TYPE mech;
            bool noMech;
            Key pub;
            Key prv;
            CK_RV rv;
        };
        const Case kCases[] = {
            {"good", f.mech, false, pub(), prv(), CKR_OK},
            {"the family's other mechanism", f.otherOwnMech, false, pub(), prv(), CKR_OK},
            {"no mechanism", f.mech, true, pub(), prv(), CKR_ARGUMENTS_BAD},
            {"no public key", f.mech, false, nullptr, prv(), CKR_ARGUMENTS_BAD},
            {"no private key", f.mech, false, pub(), nullptr, CKR_ARGUMENTS_BAD},
            {"another family's mechanism", otherMech, false, pub(), prv(), CKR_ARGUMENTS_BAD},
            {"keys swapped", f.mech, false, prv(), pub(), CKR_ARGUMENTS_BAD},
            {"secret key as public", f.mech, false, KeyObj(CKO_SECRET_KEY, f.type), prv(),
             CKR_ARGUMENTS_BAD},
            {"another key type", f.mech, false, pub(), KeyObj(CKO_PRIVATE_KEY, otherType),
             CKR_ARGUMENTS_BAD},
            {"no class", f.mech, false, pub(), noClass, CKR_VENDOR_NOT_FOUND},
        };
        for (const Case& k : kCases) {
            std::unique_ptr<AlgGenerateKeyPair> alg(f.make());
            CK_MECHANISM m{k.mech, nullptr, 0};
            EXPECT_EQ(k.rv, alg->Init(k.noMech ? nullptr : &m, k.pub, k.prv))
                << f.name << ": " << k.name;
            // The kind must be right even after a refused Init, so it cannot depend on the keys.
            EXPECT_EQ(AlgOpKind::GenerateKeyPair, alg->GetOpKind());
            // Accepted rows are not executed, since their templates carry no modulus size, curve
            // or group to generate from.
            if (k.rv != CKR_OK) {
                // Nothing was kept to generate into.
                EXPECT_EQ(CKR_GENERAL_ERROR, alg->Execute(nullptr, 0, nullptr, nullptr))
                    << f.name << ": " << k.name;
            }
        }
    }
}

}  // namespace
