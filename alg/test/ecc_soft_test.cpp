// Software ECDSA on P-256 and P-192, cross-checked with OpenSSL: signatures
// made here verify there and the other way round; signature widths, refused
// signatures, key and curve checks.
#include "alg/alg_factory.h"
#include "alg/ecc_soft.h"
#include "alg/test/test_util.h"
#include "common/objects/obj_attr.h"
#include "common/util/random.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>

namespace {

using alg_test::Bytes;
using alg_test::FromHex;
using alg_test::FromText;
using Key = std::shared_ptr<IObj>;

// Values for CKA_EC_PARAMS. The first two belong to the curves in kCurves; kP384Params is there to
// be refused, and InitChecks expects CKR_ARGUMENTS_BAD for it with a public and a private key
// alike.
const Bytes kP256Params = FromHex("06082A8648CE3D030107");
const Bytes kP192Params = FromHex("06082A8648CE3D030101");
const Bytes kP384Params = FromHex("06052B81040022");

// One test parameter. nLen is the width of r, s, x and y alike, so a signature and a bare point
// are both 2 * nLen bytes: 64 for P-256 and 48 for P-192.
struct Curve {
    const char* name;  // OpenSSL group name
    Bytes params;
    size_t nLen;  // order and field byte length
};

// GoogleTest finds this overload through the argument's type and prints the group name for a
// parameter instead of the raw bytes of the struct.
void PrintTo(const Curve& c, std::ostream* os) { *os << c.name; }

// P-256 has to stay first: InitChecks and RawSignerLengths take kCurves[0] and rely on kP256Params
// and on 64-byte signatures.
const Curve kCurves[] = {
    {"prime256v1", kP256Params, 32},
    {"prime192v1", kP192Params, 24},
};

struct PkeyDeleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

Bytes RandomBytes(size_t len) {
    Bytes b(len);
    GenRandomBytes(b.data(), static_cast<int32_t>(len));
    return b;
}

// A SHA-1 hash has 20 bytes, fewer than either order (24 and 32), so signatures over it involve no
// cutting.
Bytes Sha1(const Bytes& data) {
    Bytes out(SHA_DIGEST_LENGTH);
    SHA1(data.data(), data.size(), out.data());
    return out;
}

void SetBytes(IObj* obj, CK_ATTRIBUTE_TYPE type, const Bytes& value) {
    obj->SetAttribute(static_cast<uint32_t>(type), value.data(),
                      static_cast<uint32_t>(value.size()));
}

// Builds an object with the attributes shared by public and private keys. It holds no key material
// yet: callers add CKA_EC_POINT or CKA_VALUE, and the "no point" case uses the object just as it
// is returned.
Key EcObj(CK_OBJECT_CLASS cls, const Bytes& params, CK_BBOOL token = CK_FALSE,
          CK_KEY_TYPE type = CKK_EC) {
    auto obj = std::make_shared<IObj>();
    const CK_ULONG c = cls;
    const CK_ULONG t = type;
    SetAttrUlong(obj.get(), CKA_CLASS, &c);
    SetAttrUlong(obj.get(), CKA_KEY_TYPE, &t);
    SetAttrBool(obj.get(), CKA_TOKEN, &token);
    SetBytes(obj.get(), CKA_EC_PARAMS, params);
    return obj;
}

// An OpenSSL key and the two objects that hold it.
struct EcPair {
    // Kept so that OpenSSL can sign and verify with the same key that prv and pub describe.
    PkeyPtr pkey;
    Bytes d;
    Bytes xy;  // x || y
    Key prv;
    Key pub;
};

// Lets OpenSSL generate the key and copies its numbers into the two objects, so both sides work
// with one key. The checks are EXPECT and not ASSERT because ASSERT returns without a value, which
// a function with a result cannot do.
EcPair MakePair(const Curve& c) {
    EcPair p;
    p.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", c.name));
    EXPECT_TRUE(p.pkey);
    // A null pointer makes OpenSSL allocate the number; it then belongs to this function, and
    // BN_clear_free wipes it as it frees it.
    BIGNUM* d = nullptr;
    EXPECT_EQ(1, EVP_PKEY_get_bn_param(p.pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d));
    // BN_num_bytes gives the shortest length, so a private value with a leading zero byte is
    // stored as 31 bytes on P-256. The signer has to accept such short values.
    p.d.resize(static_cast<size_t>(BN_num_bytes(d)));
    BN_bn2bin(d, p.d.data());
    BN_clear_free(d);
    // Room for an uncompressed point: one format byte, then x and y, which makes 65 bytes on P-256
    // and 49 on P-192.
    Bytes octets(1 + 2 * c.nLen);
    size_t len = 0;
    EXPECT_EQ(1, EVP_PKEY_get_octet_string_param(p.pkey.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                                 octets.data(), octets.size(), &len));
    // Drops the format byte, since CKA_EC_POINT is given as bare x and y here; InitChecks expects
    // a point with that byte in front to be refused.
    p.xy.assign(octets.begin() + 1, octets.end());
    p.prv = EcObj(CKO_PRIVATE_KEY, c.params);
    SetBytes(p.prv.get(), CKA_VALUE, p.d);
    p.pub = EcObj(CKO_PUBLIC_KEY, c.params);
    SetBytes(p.pub.get(), CKA_EC_POINT, p.xy);
    return p;
}

// Checks a signature of the form r || s with OpenSSL. EVP_PKEY_verify wants the DER form, so the
// two halves are turned into numbers and encoded first. A wrong signature and an OpenSSL error
// both come back as false.
bool OsslVerify(EVP_PKEY* pkey, const Bytes& hash, const Bytes& raw) {
    const size_t half = raw.size() / 2;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes ownership of both numbers, so ECDSA_SIG_free releases them too; freeing
    // them separately would be a double free.
    ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), static_cast<int>(half), nullptr),
                   BN_bin2bn(raw.data() + half, static_cast<int>(half), nullptr));
    // With a null pointer i2d_ECDSA_SIG allocates the output itself, which is why der goes to
    // OPENSSL_free at the end.
    unsigned char* der = nullptr;
    const int derLen = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    const bool ok = derLen > 0 && ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                    EVP_PKEY_verify(ctx, der, static_cast<size_t>(derLen), hash.data(),
                                    hash.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
    return ok;
}

// Signs the hash with OpenSSL and returns r || s, each nLen bytes wide. The context is given no
// digest, so the bytes are signed as they are and not hashed again. On failure the result is
// empty, which the verifier under test refuses for its length.
Bytes OsslSign(EVP_PKEY* pkey, const Bytes& hash, size_t nLen) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    // The largest DER signature on P-256 takes 72 bytes: 2 for the sequence header and twice 2 +
    // 33 for the integers. derLen carries the capacity in and the written length out.
    Bytes der(256);
    size_t derLen = der.size();
    Bytes raw;
    if (ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
        EVP_PKEY_sign(ctx, der.data(), &derLen, hash.data(), hash.size()) == 1) {
        // d2i_ECDSA_SIG moves the pointer it is given past the parsed bytes, so it gets a copy and
        // not the buffer's own pointer.
        const unsigned char* p = der.data();
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen));
        if (sig != nullptr) {
            raw.resize(2 * nLen);
            // DER integers drop leading zero bytes. BN_bn2binpad puts them back on the left, so
            // that s begins at nLen whatever the size of r.
            BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), static_cast<int>(nLen));
            BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + nLen, static_cast<int>(nLen));
            ECDSA_SIG_free(sig);
        }
    }
    EVP_PKEY_CTX_free(ctx);
    return raw;
}

// Result of a creation call. alg may be set although rv is an error, because the factory leaves an
// object whose Init failed to the caller for these kinds; the unique_ptr then deletes it.
struct Made {
    CK_RV rv = CKR_OK;
    std::unique_ptr<AlgMultiPart> alg;
};

// Asks a factory without a token for a signer or verifier; a kind other than Sign gives a
// verifier. The keys passed here are session keys, or faulty ones that must be refused, so the
// software classes answer.
Made Create(AlgOpKind kind, CK_MECHANISM_TYPE type, Key key) {
    AlgFactory factory(nullptr);
    CK_MECHANISM mech{type, nullptr, 0};
    Alg* alg = nullptr;
    Made made;
    made.rv = kind == AlgOpKind::Sign ? factory.CreateSign(&mech, key, &alg)
                                      : factory.CreateVerify(&mech, key, &alg);
    // A null result stays null through the cast, so callers look at rv or at alg before they use
    // the object.
    made.alg.reset(dynamic_cast<AlgMultiPart*>(alg));
    return made;
}

// Runs the usual pair of calls: a null output asks for the length, then the same input is signed
// into a buffer of that size. The length query must leave the signer ready, and the signer can be
// used again afterwards, as SignatureWidthIsFixed does.
Bytes SignWith(AlgMultiPart& alg, const Bytes& in, CK_RV* rv) {
    uint32_t len = 0;
    *rv = alg.Execute(in.data(), static_cast<uint32_t>(in.size()), nullptr, &len);
    if (*rv != CKR_OK) return {};
    Bytes out(len);
    *rv = alg.Execute(in.data(), static_cast<uint32_t>(in.size()), out.data(), &len);
    // Cuts the buffer to the length the second call reported, so that the tests' width checks see
    // what was really written.
    out.resize(len);
    return out;
}

// Signs once with a new object. A failure is recorded here and an empty signature returned, so the
// caller's own size check fails as well.
Bytes Sign(CK_MECHANISM_TYPE mech, const Key& prv, const Bytes& in) {
    Made m = Create(AlgOpKind::Sign, mech, prv);
    EXPECT_EQ(CKR_OK, m.rv);
    if (!m.alg) return {};
    CK_RV rv = CKR_OK;
    Bytes sig = SignWith(*m.alg, in, &rv);
    EXPECT_EQ(CKR_OK, rv);
    return sig;
}

// Verifies once with a new object and returns the error of its creation or else the verdict.
// Execute receives the signature through its output parameter, which is not const; hence sig is
// taken by value and its length is passed by address.
CK_RV Verify(CK_MECHANISM_TYPE mech, const Key& pub, const Bytes& in, Bytes sig) {
    Made m = Create(AlgOpKind::Verify, mech, pub);
    if (m.rv != CKR_OK) return m.rv;
    uint32_t sigLen = static_cast<uint32_t>(sig.size());
    return m.alg->Execute(in.data(), static_cast<uint32_t>(in.size()), sig.data(), &sigLen);
}

// Each TEST_P below runs once for every entry of kCurves.
class EccSoft : public ::testing::TestWithParam<Curve> {};

// Names the runs after the curve. GoogleTest allows letters, digits and underscores in such a
// name, and the OpenSSL group names fit.
INSTANTIATE_TEST_SUITE_P(Curves, EccSoft, ::testing::ValuesIn(kCurves),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(EccSoft, SignaturesCrossVerifyWithOpenSSL) {
    const Curve& c = GetParam();
    EcPair p = MakePair(c);
    const Bytes data = FromText("the quick brown fox");
    const Bytes hash = Sha1(data);

    const Bytes raw = Sign(CKM_ECDSA, p.prv, hash);
    ASSERT_EQ(2 * c.nLen, raw.size());
    EXPECT_TRUE(OsslVerify(p.pkey.get(), hash, raw));
    EXPECT_EQ(CKR_OK, Verify(CKM_ECDSA, p.pub, hash, raw));
    // The hashing verifier gets the data and the raw verifier its hash, yet both must accept the
    // same signature, because CKM_ECDSA_SHA1 is CKM_ECDSA over the SHA-1 of the input.
    EXPECT_EQ(CKR_OK, Verify(CKM_ECDSA_SHA1, p.pub, data, raw));

    const Bytes hashed = Sign(CKM_ECDSA_SHA1, p.prv, data);
    ASSERT_EQ(2 * c.nLen, hashed.size());
    EXPECT_TRUE(OsslVerify(p.pkey.get(), hash, hashed));

    const Bytes theirs = OsslSign(p.pkey.get(), hash, c.nLen);
    EXPECT_EQ(CKR_OK, Verify(CKM_ECDSA, p.pub, hash, theirs));
    EXPECT_EQ(CKR_OK, Verify(CKM_ECDSA_SHA1, p.pub, data, theirs));
    // The raw verifier takes a hash of any length.
    const Bytes hash32 = RandomBytes(32);
    // On P-256 all 32 bytes count; on P-192 both sides have to use the first 24.
    EXPECT_EQ(CKR_OK, Verify(CKM_ECDSA, p.pub, hash32, OsslSign(p.pkey.get(), hash32, c.nLen)));
}

// The parts given to Update, Final and Execute must together sign the same hash as the whole
// input. Signatures differ from call to call, so the comparison is made by verifying and not by
// comparing bytes.
TEST_P(EccSoft, MultiPartMatchesSinglePart) {
    const Curve& c = GetParam();
    EcPair p = MakePair(c);
    const Bytes data = RandomBytes(1000);
    const Bytes hash = Sha1(data);

    Made s = Create(AlgOpKind::Sign, CKM_ECDSA_SHA1, p.prv);
    ASSERT_EQ(CKR_OK, s.rv);
    ASSERT_EQ(CKR_OK, s.alg->Update(data.data(), 333, nullptr, nullptr));
    // An empty part in the middle must be accepted and must not change the hash.
    ASSERT_EQ(CKR_OK, s.alg->Update(data.data() + 333, 0, nullptr, nullptr));
    uint32_t len = 0;
    // A length query must not end the operation: the calls below still build on the 333 bytes
    // already hashed.
    ASSERT_EQ(CKR_OK, s.alg->Final(nullptr, &len));
    ASSERT_EQ(2 * c.nLen, len);
    // Too small a buffer consumes nothing.
    Bytes tiny(c.nLen);
    // Half the needed size. The call fails, but len comes back as the full 2 * nLen, and the
    // buffer for the real call is sized from it.
    len = static_cast<uint32_t>(tiny.size());
    ASSERT_EQ(CKR_VENDOR_BUFFER_TOO_SMALL, s.alg->Final(tiny.data(), &len));
    EXPECT_EQ(2 * c.nLen, len);
    Bytes sig(len);
    // Execute adds its data to what the parts brought.
    ASSERT_EQ(CKR_OK, s.alg->Execute(data.data() + 333, 667, sig.data(), &len));
    EXPECT_TRUE(OsslVerify(p.pkey.get(), hash, sig));

    Made v = Create(AlgOpKind::Verify, CKM_ECDSA_SHA1, p.pub);
    ASSERT_EQ(CKR_OK, v.rv);
    // The verifier gets its data split at 500 while the signer split at 333, so the result cannot
    // depend on where the parts end.
    ASSERT_EQ(CKR_OK, v.alg->Update(data.data(), 500, nullptr, nullptr));
    ASSERT_EQ(CKR_OK, v.alg->Update(data.data() + 500, 500, nullptr, nullptr));
    // As in Execute, the signature goes in through the output parameter; len still holds 2 * nLen
    // from the signing call.
    EXPECT_EQ(CKR_OK, v.alg->Final(sig.data(), &len));
}

// A hash longer than the order is signed and verified by its leftmost
// bytes up to the order's length, as OpenSSL does: its signature verifies
// there over those bytes and over the whole hash; the bytes past the
// order's length do not count. Above 64 bytes the signer refuses.
TEST_P(EccSoft, RawHashesAreCutToTheOrderLength) {
    const Curve& c = GetParam();
    EcPair p = MakePair(c);
    // The lengths include both order lengths, 24 and 32, values below and above them, and the two
    // ends of the accepted range, 1 and 64.
    for (size_t len : {size_t{1}, size_t{20}, size_t{24}, size_t{32}, size_t{48}, size_t{64}}) {
        const Bytes hash = RandomBytes(len);
        // The bytes that count: a 48-byte hash is cut to 32 on P-256 and to 24 on P-192, while a
        // 20-byte hash stays whole.
        const Bytes used(hash.begin(), hash.begin() + static_cast<long>(std::min(len, c.nLen)));
        const Bytes sig = Sign(CKM_ECDSA, p.prv, hash);
        EXPECT_EQ(2 * c.nLen, sig.size()) << len;
        // Sign has already recorded the failure; going on would add a row of errors that follow
        // from it.
        if (sig.empty()) continue;
        EXPECT_TRUE(OsslVerify(p.pkey.get(), used, sig)) << len;
        EXPECT_TRUE(OsslVerify(p.pkey.get(), hash, sig)) << len;
        EXPECT_EQ(CKR_OK, Verify(CKM_ECDSA, p.pub, hash, sig)) << len;
        EXPECT_EQ(CKR_OK, Verify(CKM_ECDSA, p.pub, used, sig)) << len;
        Bytes other = hash;
        // Changes the last byte. With 48 bytes on P-256 that is byte 47, past the 32 that count,
        // so the signature still holds; with exactly 32 bytes it is byte 31 and verification must
        // fail.
        other.back() ^= 0x01;
        EXPECT_EQ(len > c.nLen ? CKR_OK : CKR_SIGNATURE_INVALID,
                  Verify(CKM_ECDSA, p.pub, other, sig))
            << len;
        // OpenSSL's signature of the whole hash verifies here.
        EXPECT_EQ(CKR_OK, Verify(CKM_ECDSA, p.pub, hash, OsslSign(p.pkey.get(), hash, c.nLen)))
            << len;
    }
    Made s = Create(AlgOpKind::Sign, CKM_ECDSA, p.prv);
    ASSERT_EQ(CKR_OK, s.rv);
    const Bytes tooLong = RandomBytes(65);
    Bytes out(2 * c.nLen);
    // The buffer is large enough, so the refusal can come from the input length alone.
    uint32_t outLen = static_cast<uint32_t>(out.size());
    EXPECT_EQ(CKR_DATA_LEN_RANGE, s.alg->Execute(tooLong.data(), 65, out.data(), &outLen));
}

// Signatures whose r or s has leading zero bytes keep the full width.
TEST_P(EccSoft, SignatureWidthIsFixed) {
    const Curve& c = GetParam();
    EcPair p = MakePair(c);
    Made s = Create(AlgOpKind::Sign, CKM_ECDSA, p.prv);
    ASSERT_EQ(CKR_OK, s.rv);
    bool rShort = false;
    bool sShort = false;
    // The first byte of r, and likewise of s, is zero in about one signature of 256, so both cases
    // normally turn up within a few hundred rounds. The bound keeps a signer that never yields
    // them from looping for ever.
    for (int i = 0; i < 20000 && !(rShort && sShort); ++i) {
        const Bytes hash = RandomBytes(20);
        CK_RV rv = CKR_OK;
        const Bytes sig = SignWith(*s.alg, hash, &rv);
        ASSERT_EQ(CKR_OK, rv);
        ASSERT_EQ(2 * c.nLen, sig.size());
        const bool r0 = sig[0] == 0;
        const bool s0 = sig[c.nLen] == 0;
        // Verifying is done just for the first signature with a short r and the first with a short
        // s; the others are checked for their width.
        if ((r0 && !rShort) || (s0 && !sShort)) {
            EXPECT_TRUE(OsslVerify(p.pkey.get(), hash, sig)) << "signature " << i;
            EXPECT_EQ(CKR_OK, Verify(CKM_ECDSA, p.pub, hash, sig)) << "signature " << i;
        }
        rShort |= r0;
        sShort |= s0;
    }
    EXPECT_TRUE(rShort && sShort);
}

// ECDSA needs a fresh secret number for each signature, so two signatures of one hash differ while
// both verify. A signer that derived that number from key and hash would fail this test.
TEST_P(EccSoft, SignaturesOfOneHashDiffer) {
    const Curve& c = GetParam();
    EcPair p = MakePair(c);
    const Bytes hash = RandomBytes(20);
    const Bytes a = Sign(CKM_ECDSA, p.prv, hash);
    const Bytes b = Sign(CKM_ECDSA, p.prv, hash);
    EXPECT_NE(a, b);
    EXPECT_EQ(CKR_OK, Verify(CKM_ECDSA, p.pub, hash, a));
    EXPECT_EQ(CKR_OK, Verify(CKM_ECDSA, p.pub, hash, b));
}

// Big-endian a + b over equal-length a and b, one byte longer.
Bytes AddBytes(const Bytes& a, const Bytes& b) {
    Bytes sum(a.size() + 1);
    unsigned carry = 0;
    // Runs from the last byte to the first and writes one place further right, which leaves sum[0]
    // for the final carry. For FF + 01, v is 256: sum[1] becomes 00, the carry 1, and the result
    // is 01 00.
    for (size_t i = a.size(); i-- > 0;) {
        const unsigned v = a[i] + b[i] + carry;
        sum[i + 1] = static_cast<uint8_t>(v);
        carry = v >> 8;
    }
    sum[0] = static_cast<uint8_t>(carry);
    return sum;
}

TEST_P(EccSoft, RefusesAlteredSignatures) {
    const Curve& c = GetParam();
    EcPair p = MakePair(c);
    const Bytes hash = RandomBytes(20);
    const Bytes good = Sign(CKM_ECDSA, p.prv, hash);
    const Bytes r(good.begin(), good.begin() + c.nLen);
    const Bytes s(good.begin() + c.nLen, good.end());

    EC_GROUP* group = EC_GROUP_new_by_curve_name(OBJ_sn2nid(c.name));
    ASSERT_NE(nullptr, group);
    Bytes n(c.nLen);
    // Writes the group order n at full width, so that it can stand in for r or s without changing
    // the signature's length.
    BN_bn2binpad(EC_GROUP_get0_order(group), n.data(), static_cast<int>(c.nLen));
    EC_GROUP_free(group);
    const Bytes zero(c.nLen, 0);
    auto cat = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    Bytes flipped = good;
    flipped[c.nLen / 2] ^= 0x01;
    // s + n equals s modulo n, so the arithmetic alone would accept it. The sum has one byte more,
    // and r gets a leading zero to keep the halves equal: 66 bytes instead of 64 on P-256.
    Bytes sPlusN = AddBytes(s, n);
    Bytes rWide(1, 0);
    rWide.insert(rWide.end(), r.begin(), r.end());

    struct Case {
        const char* name;
        Bytes sig;
        CK_RV rv;
    };
    // The first five cases keep the full width and must fail on their values; the last four have a
    // wrong length and must get the length error instead.
    const Case kCases[] = {
        {"r = 0", cat(zero, s), CKR_SIGNATURE_INVALID},
        {"s = 0", cat(r, zero), CKR_SIGNATURE_INVALID},
        {"r = n", cat(n, s), CKR_SIGNATURE_INVALID},
        {"s = n", cat(r, n), CKR_SIGNATURE_INVALID},
        {"one bit of r", flipped, CKR_SIGNATURE_INVALID},
        {"s + n, r widened to match", cat(rWide, sPlusN), CKR_SIGNATURE_LEN_RANGE},
        {"a byte after s", cat(good, Bytes(1, 0)), CKR_SIGNATURE_LEN_RANGE},
        {"s one byte short", Bytes(good.begin(), good.end() - 1), CKR_SIGNATURE_LEN_RANGE},
        {"empty", Bytes(), CKR_SIGNATURE_LEN_RANGE},
    };
    for (const Case& k : kCases) {
        EXPECT_EQ(k.rv, Verify(CKM_ECDSA, p.pub, hash, k.sig)) << k.name;
    }
    // The unaltered signature still verifies, which shows that the refusals above come from the
    // alterations and not from the key or the hash.
    EXPECT_EQ(CKR_OK, Verify(CKM_ECDSA, p.pub, hash, good));
}

// Checks what Init accepts of a key. Nothing is signed in the table's cases; the code returned at
// creation is the result.
TEST(EccSoftKeys, InitChecks) {
    const Curve& c = kCurves[0];
    EcPair p = MakePair(c);
    auto pubWith = [&](const Bytes& params, const Bytes& point) {
        Key k = EcObj(CKO_PUBLIC_KEY, params);
        SetBytes(k.get(), CKA_EC_POINT, point);
        return k;
    };
    auto prvWith = [&](const Bytes& params, const Bytes& d, CK_BBOOL token = CK_FALSE) {
        Key k = EcObj(CKO_PRIVATE_KEY, params, token);
        SetBytes(k.get(), CKA_VALUE, d);
        return k;
    };
    Bytes wrapped = FromHex("044104");  // DER OCTET STRING around 04 x y
    wrapped.insert(wrapped.end(), p.xy.begin(), p.xy.end());
    Bytes withFormatByte(1, 0x04);
    withFormatByte.insert(withFormatByte.end(), p.xy.begin(), p.xy.end());
    // One extra byte after a known identifier is tolerated, while an identifier cut short is
    // refused.
    Bytes paramsPlus = kP256Params;
    paramsPlus.push_back(0x00);
    Key noPoint = EcObj(CKO_PUBLIC_KEY, kP256Params);
    Bytes offCurve = p.xy;
    // For a given x only y and its negative lie on the curve, so flipping the lowest bit of y
    // takes the point off it for all practical purposes.
    offCurve.back() ^= 0x01;

    struct Case {
        const char* name;
        AlgOpKind kind;
        Key key;
        CK_RV rv;
    };
    const Case kCases[] = {
        {"P-256 public", AlgOpKind::Verify, p.pub, CKR_OK},
        {"P-256 private", AlgOpKind::Sign, p.prv, CKR_OK},
        {"trailing bytes after the curve identifier", AlgOpKind::Verify,
         pubWith(paramsPlus, p.xy), CKR_OK},
        {"P-384 public", AlgOpKind::Verify, pubWith(kP384Params, p.xy), CKR_ARGUMENTS_BAD},
        {"P-384 private", AlgOpKind::Sign, prvWith(kP384Params, p.d), CKR_ARGUMENTS_BAD},
        {"short curve identifier", AlgOpKind::Verify, pubWith(FromHex("06082A86"), p.xy),
         CKR_ARGUMENTS_BAD},
        {"DER-wrapped point", AlgOpKind::Verify, pubWith(kP256Params, wrapped),
         CKR_GENERAL_ERROR},
        {"point with format byte", AlgOpKind::Verify, pubWith(kP256Params, withFormatByte),
         CKR_GENERAL_ERROR},
        {"point off the curve", AlgOpKind::Verify, pubWith(kP256Params, offCurve),
         CKR_GENERAL_ERROR},
        {"no point", AlgOpKind::Verify, noPoint, CKR_VENDOR_NOT_FOUND},
        {"point over 256 bytes", AlgOpKind::Verify, pubWith(kP256Params, Bytes(257, 1)),
         CKR_VENDOR_BUFFER_TOO_SMALL},
        {"private value 0", AlgOpKind::Sign, prvWith(kP256Params, Bytes(32, 0)),
         CKR_GENERAL_ERROR},
        {"private value over 256 bytes", AlgOpKind::Sign, prvWith(kP256Params, Bytes(257, 1)),
         CKR_GENERAL_ERROR},
        {"public key for signing", AlgOpKind::Sign, p.pub, CKR_GENERAL_ERROR},
        {"private key for verifying", AlgOpKind::Verify, p.prv, CKR_GENERAL_ERROR},
        {"RSA key type", AlgOpKind::Verify, EcObj(CKO_PUBLIC_KEY, kP256Params, CK_FALSE, CKK_RSA),
         CKR_GENERAL_ERROR},
    };
    // The raw and the SHA-1 mechanism must give the same code for the same key.
    for (const Case& k : kCases) {
        for (CK_MECHANISM_TYPE mech : {CKM_ECDSA, CKM_ECDSA_SHA1}) {
            EXPECT_EQ(k.rv, Create(k.kind, mech, k.key).rv) << k.name << " mechanism " << mech;
        }
    }

    // A private key of the token never reaches the host's arithmetic; the
    // software classes refuse it whatever the factory would choose.
    CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
    CK_MECHANISM ecdsaSha1{CKM_ECDSA_SHA1, nullptr, 0};
    // The key holds the valid value p.d, so its token flag is the one reason for the refusal.
    EXPECT_EQ(CKR_GENERAL_ERROR, ECCECDSAPrvSoftSign().Init(&ecdsa, prvWith(kP256Params, p.d, CK_TRUE)));
    // A token public key verifies like a session one.
    Key tokenPub = EcObj(CKO_PUBLIC_KEY, kP256Params, CK_TRUE);
    SetBytes(tokenPub.get(), CKA_EC_POINT, p.xy);
    EXPECT_EQ(CKR_OK, ECCECDSAPubSoftVerify().Init(&ecdsa, tokenPub));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, ECCECDSAPubSoftVerify().Init(nullptr, p.pub));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, ECCECDSAPrvSoftSign().Init(&ecdsa, nullptr));
    // Each class accepts its own mechanism alone, even when the key would suit it.
    EXPECT_EQ(CKR_MECHANISM_INVALID, ECCECDSAPrvSoftSign().Init(&ecdsaSha1, p.prv));
    EXPECT_EQ(CKR_MECHANISM_INVALID, ECCECDSASHA1PubSoftVerify().Init(&ecdsa, p.pub));
}

TEST(EccSoftKeys, RawSignerLengths) {
    EcPair p = MakePair(kCurves[0]);
    Made s = Create(AlgOpKind::Sign, CKM_ECDSA, p.prv);
    ASSERT_EQ(CKR_OK, s.rv);
    // The fill pattern shows later whether a refused call wrote into the buffer.
    Bytes out(64, 0xAA);
    uint32_t len = 64;
    // The raw mechanism signs 1 to 64 bytes.
    const Bytes sha256 = RandomBytes(65);
    // These are 65 random bytes despite the variable's name; the calls use prefixes of them. len
    // is 64 here, enough for a signature, so the input length decides.
    EXPECT_EQ(CKR_DATA_LEN_RANGE, s.alg->Execute(sha256.data(), 65, out.data(), &len));
    EXPECT_EQ(CKR_DATA_LEN_RANGE, s.alg->Execute(sha256.data(), 0, out.data(), &len));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, s.alg->Execute(sha256.data(), 20, out.data(), nullptr));
    // One byte less than a signature needs: the call must report 64 and leave the buffer as it
    // was.
    len = 63;
    EXPECT_EQ(CKR_VENDOR_BUFFER_TOO_SMALL, s.alg->Execute(sha256.data(), 20, out.data(), &len));
    EXPECT_EQ(64u, len);
    EXPECT_EQ(Bytes(64, 0xAA), out);
    len = 0;
    EXPECT_EQ(CKR_OK, s.alg->Execute(sha256.data(), 20, nullptr, &len));
    EXPECT_EQ(64u, len);
    // The raw mechanism signs a finished hash and gathers no parts, so Execute is its one way in.
    EXPECT_EQ(CKR_VENDOR_NOT_SUPPORTED, s.alg->Update(sha256.data(), 20, nullptr, nullptr));
    EXPECT_EQ(CKR_VENDOR_NOT_SUPPORTED, s.alg->Final(out.data(), &len));
    EXPECT_EQ(32u, s.alg->GetBlockSize());
    EXPECT_EQ(AlgOpKind::Sign, s.alg->GetOpKind());
}

}  // namespace
