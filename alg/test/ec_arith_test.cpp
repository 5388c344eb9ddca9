/*
 * Checks elliptic-curve keys and ECDSA signatures by playing them against OpenSSL's EVP interface
 * and against published answers. Keys cross between the two sides as fixed-width x || y and
 * signatures as r || s, and the helpers convert these to the point and DER forms that EVP expects.
 * The EcArith tests run once per entry of kCurves and build fresh keys, while the last test covers
 * hex output alone. Verification has three results that the tests keep apart: 1 for valid, 0 for
 * refused and -1 when it cannot run.
 */
#include "alg/ec_arith.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "common/util/random.h"

namespace {

using Bytes = std::vector<uint8_t>;

// name selects the curve on the EVP side and nid on the EcKey side, so both must mean the same
// curve. One length is enough because order and field are equally wide on both curves; x || y and
// r || s are therefore both 2 * nLen bytes.
struct Curve {
    const char* name;  // OpenSSL group name
    int nid;
    size_t nLen;  // order and field byte length
};

// GoogleTest finds this overload through the argument's type and prints the curve name instead of
// the raw bytes of the struct.
void PrintTo(const Curve& c, std::ostream* os) { *os << c.name; }

const Curve kCurves[] = {
    {"prime256v1", NID_X9_62_prime256v1, 32},
    {"prime192v1", NID_X9_62_prime192v1, 24},
};

// Reads two digits at a time; a single digit left at the end is dropped, so "0FA" gives just 0x0F.
Bytes Hex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// GenRandomBytes reports the number of bytes it produced, so anything but the full length is
// recorded as a failure.
Bytes RandomBytes(size_t len) {
    Bytes b(len);
    EXPECT_EQ(static_cast<int32_t>(len), GenRandomBytes(b.data(), static_cast<int32_t>(len)));
    return b;
}

// Lets a unique_ptr free the key also when a failing ASSERT leaves the test early.
struct PkeyDeleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Needed for numbers that OpenSSL allocates and hands to the caller, such as the private value
// read from a generated key.
struct BnDeleter {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;

// Gives a key that has a curve but no private or public part. The local group is released right
// after SetGroup, so the key has to hold its own copy or reference.
std::unique_ptr<EcKey> KeyWithGroup(int nid) {
    auto key = std::make_unique<EcKey>();
    EC_GROUP* group = EC_GROUP_new_by_curve_name(nid);
    EXPECT_NE(nullptr, group);
    EXPECT_TRUE(key->SetGroup(group));
    EC_GROUP_free(group);
    return key;
}

// A null private value with length 0 asks EcGenerateKey to pick a random one.
std::unique_ptr<EcKey> GeneratedKey(int nid) {
    auto key = KeyWithGroup(nid);
    EXPECT_EQ(1, EcGenerateKey(key.get(), nullptr, 0));
    return key;
}

// The eight spare bytes leave the length to PublicToRaw: the vector is cut to what it returns, and
// tests compare that with 2 * nLen.
Bytes PublicRaw(const EcKey& key) {
    Bytes out(2 * key.FieldBytes() + 8);
    out.resize(key.PublicToRaw(out.data(), out.size()));
    return out;
}

// An OpenSSL public key from our x || y encoding.
PkeyPtr OsslPublicKey(const Curve& c, const Bytes& xy) {
    // 0x04 marks an uncompressed point, giving 65 bytes for the 256-bit curve and 49 for the
    // 192-bit one.
    Bytes octets(1, 0x04);
    octets.insert(octets.end(), xy.begin(), xy.end());
    // The parameters only point at the name and the octets, so both must outlive
    // EVP_PKEY_fromdata. A length of 0 makes OpenSSL measure the name itself, and the cast only
    // satisfies the char* signature.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(c.name), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, octets.data(), octets.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* pkey = nullptr;
    // Any failing step leads to a null key, which callers catch with ASSERT_TRUE; freeing a null
    // context is allowed.
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        pkey = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    return PkeyPtr(pkey);
}

// OpenSSL's verdict on our raw r || s over a hash.
bool OsslVerify(EVP_PKEY* pkey, const Bytes& hash, const Bytes& raw) {
    const size_t half = raw.size() / 2;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 hands both numbers over to sig, so ECDSA_SIG_free releases them too and they
    // must not be freed separately.
    ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), static_cast<int>(half), nullptr),
                   BN_bin2bn(raw.data() + half, static_cast<int>(half), nullptr));
    // Starting from null makes i2d_ECDSA_SIG allocate the buffer, which is why it is released with
    // OPENSSL_free below.
    unsigned char* der = nullptr;
    const int derLen = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    // EVP_PKEY_verify returns 1 for a valid signature, 0 for a wrong one and may return a negative
    // value on error, so the result is compared with 1 instead of being used as a truth value.
    const bool ok = derLen > 0 && ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                    EVP_PKEY_verify(ctx, der, static_cast<size_t>(derLen), hash.data(),
                                    hash.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
    return ok;
}

// OpenSSL's signature of a hash, as raw r || s.
Bytes OsslSign(EVP_PKEY* pkey, const Bytes& hash, size_t nLen) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    // Ample room: a DER signature on the 256-bit curve takes at most 72 bytes. derLen carries the
    // capacity in and the real length out.
    Bytes der(256);
    size_t derLen = der.size();
    Bytes raw;
    if (ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
        EVP_PKEY_sign(ctx, der.data(), &derLen, hash.data(), hash.size()) == 1) {
        // d2i_ECDSA_SIG moves the pointer it is given past the parsed data, so it gets a separate
        // one.
        const unsigned char* p = der.data();
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen));
        if (sig != nullptr) {
            // Each half is padded on the left to nLen bytes. A 31-byte r on the 256-bit curve gets
            // one leading zero, so s still begins at offset 32. If signing or parsing fails, raw
            // stays empty and the caller sees the wrong size.
            raw.resize(2 * nLen);
            BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), static_cast<int>(nLen));
            BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + nLen, static_cast<int>(nLen));
            ECDSA_SIG_free(sig);
        }
    }
    EVP_PKEY_CTX_free(ctx);
    return raw;
}

// len goes in as capacity and comes out as the signature length. A failed signing sets it to 0, so
// the caller then gets an empty vector along with the recorded failure.
Bytes Sign(const EcKey& key, const Bytes& hash) {
    Bytes out(2 * key.OrderBytes());
    uint32_t len = static_cast<uint32_t>(out.size());
    EXPECT_EQ(1, EcdsaSignRaw(hash.data(), static_cast<int>(hash.size()), out.data(), &len, &key));
    out.resize(len);
    return out;
}

// Returns the code unchanged instead of a bool, because tests distinguish a refused signature (0)
// from a verification that could not run (-1).
int Verify(const EcKey& key, const Bytes& hash, const Bytes& sig) {
    return EcdsaVerifyRaw(hash.data(), static_cast<int>(hash.size()), sig.data(),
                          static_cast<int>(sig.size()), &key);
}

// The number still belongs to the key's group: do not free it, and do not use it after the key is
// gone.
const BIGNUM* Order(const EcKey& key) { return EC_GROUP_get0_order(key.Group()); }

// Holds no state; a test gets its curve from GetParam.
class EcArith : public ::testing::TestWithParam<Curve> {};

// The lambda puts the curve name into the test name, which may contain only letters, digits and
// underscores, so a new curve name has to fit that.
INSTANTIATE_TEST_SUITE_P(Curves, EcArith, ::testing::ValuesIn(kCurves),
                         [](const auto& info) { return std::string(info.param.name); });

// Hash lengths: the module's 20-byte SHA-1 values, and lengths above the
// order's that must be cut to its leftmost bits the way OpenSSL does.
const size_t kHashLens[] = {20, 24, 32, 48, 64};

// Only the public point crosses to OpenSSL. Its acceptance shows that our encoding, our signature
// and our cut of long hashes agree with an outside implementation, which our own Verify alone
// could not prove.
TEST_P(EcArith, OurSignaturesVerifyWithOpenSSL) {
    const Curve& c = GetParam();
    auto key = GeneratedKey(c.nid);
    PkeyPtr pkey = OsslPublicKey(c, PublicRaw(*key));
    ASSERT_TRUE(pkey);
    for (size_t hashLen : kHashLens) {
        const Bytes hash = RandomBytes(hashLen);
        const Bytes sig = Sign(*key, hash);
        EXPECT_EQ(2 * c.nLen, sig.size()) << "hash length " << hashLen;
        EXPECT_TRUE(OsslVerify(pkey.get(), hash, sig)) << "hash length " << hashLen;
        EXPECT_EQ(1, Verify(*key, hash, sig)) << "hash length " << hashLen;
    }
}

// The opposite direction: OpenSSL makes the key, both parts are loaded into an EcKey, and
// signatures are then checked both ways.
TEST_P(EcArith, OpenSSLKeysAndSignaturesWorkWithOurs) {
    const Curve& c = GetParam();
    PkeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", c.name));
    ASSERT_TRUE(pkey);
    // With a null d, OpenSSL allocates the number, and dOwner takes it over right after the call.
    BIGNUM* d = nullptr;
    ASSERT_EQ(1, EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d));
    BnPtr dOwner(d);
    Bytes octets(1 + 2 * c.nLen);
    size_t octetsLen = 0;
    ASSERT_EQ(1, EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                                 octets.data(), octets.size(), &octetsLen));
    // 1 + 2 * nLen bytes confirm the uncompressed form; a compressed point would have only 1 +
    // nLen.
    ASSERT_EQ(octets.size(), octetsLen);

    auto key = KeyWithGroup(c.nid);
    // dOwner still frees d at the end of the test, so the key must not take ownership of it.
    ASSERT_TRUE(key->SetPrivate(d));
    // Skips the 0x04 byte, because SetPublicRaw expects x || y alone.
    ASSERT_TRUE(key->SetPublicRaw(octets.data() + 1, octets.size() - 1));
    EXPECT_EQ(Bytes(octets.begin() + 1, octets.end()), PublicRaw(*key));

    for (size_t hashLen : kHashLens) {
        const Bytes hash = RandomBytes(hashLen);
        const Bytes theirs = OsslSign(pkey.get(), hash, c.nLen);
        // Also stops here when OsslSign failed, as it then returns an empty vector.
        ASSERT_EQ(2 * c.nLen, theirs.size());
        EXPECT_EQ(1, Verify(*key, hash, theirs)) << "hash length " << hashLen;
        EXPECT_TRUE(OsslVerify(pkey.get(), hash, Sign(*key, hash))) << "hash length " << hashLen;
    }
}

// Known answers: RFC 6979 A.2.3 (P-192) and A.2.5 (P-256), SHA-256 of
// "sample". The SHA-256 value is longer than the P-192 order, so that vector
// also checks the cut of a long hash.
TEST_P(EcArith, Rfc6979KnownAnswers) {
    struct Case {
        int nid;
        const char* d;
        const char* ux;
        const char* uy;
        const char* r;
        const char* s;
    };
    const Case kCases[] = {
        {NID_X9_62_prime192v1, "6FAB034934E4C0FC9AE67F5B5659A9D7D1FEFD187EE09FD4",
         "AC2C77F529F91689FEA0EA5EFEC7F210D8EEA0B9E047ED56",
         "3BC723E57670BD4887EBC732C523063D0A7C957BC97C1C43",
         "4B0B8CE98A92866A2820E20AA6B75B56382E0F9BFD5ECB55",
         "CCDB006926EA9565CBADC840829D8C384E06DE1F1E381B85"},
        {NID_X9_62_prime256v1, "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721",
         "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6",
         "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299",
         "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
         "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
    };
    const Curve& c = GetParam();
    Bytes hash(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>("sample"), 6, hash.data());
    for (const Case& kc : kCases) {
        // The table covers both curves, while each run of the test uses the one it was given.
        if (kc.nid != c.nid) continue;
        auto key = KeyWithGroup(c.nid);
        const Bytes d = Hex(kc.d);
        // Given a private value, EcGenerateKey derives the public point from it, which is compared
        // with the published ux and uy.
        ASSERT_EQ(1, EcGenerateKey(key.get(), d.data(), static_cast<int>(d.size())));
        EXPECT_EQ(Hex(std::string(kc.ux) + kc.uy), PublicRaw(*key));
        const Bytes sig = Hex(std::string(kc.r) + kc.s);
        // The published signature is only verified, not compared with ours: Sign uses a fresh
        // random value each time, so its bytes differ from run to run.
        EXPECT_EQ(1, Verify(*key, hash, sig));
        // Our own signature of the same hash verifies too.
        EXPECT_EQ(1, Verify(*key, hash, Sign(*key, hash)));
    }
}

// A number with a leading zero byte must keep that byte, otherwise s would start at the wrong
// offset. The test signs until it has met such an r and such an s; with 20000 tries at about 1 in
// 256, missing one is practically impossible.
TEST_P(EcArith, SignatureKeepsFullWidthWhenROrSHasLeadingZero) {
    const Curve& c = GetParam();
    auto key = GeneratedKey(c.nid);
    PkeyPtr pkey = OsslPublicKey(c, PublicRaw(*key));
    ASSERT_TRUE(pkey);
    const Bytes hash = RandomBytes(20);
    bool rHit = false;
    bool sHit = false;
    // Each half starts with a zero byte about once in 256 signatures.
    for (int i = 0; i < 20000 && !(rHit && sHit); ++i) {
        const Bytes sig = Sign(*key, hash);
        ASSERT_EQ(2 * c.nLen, sig.size());
        const bool r0 = sig[0] == 0;
        const bool s0 = sig[c.nLen] == 0;
        // Runs the checks just for the first hit of each half, so OpenSSL is called at most twice.
        if ((r0 && !rHit) || (s0 && !sHit)) {
            EXPECT_TRUE(OsslVerify(pkey.get(), hash, sig)) << (r0 ? "r" : "s") << " led by zero";
            EXPECT_EQ(1, Verify(*key, hash, sig));
        }
        rHit = rHit || r0;
        sHit = sHit || s0;
    }
    EXPECT_TRUE(rHit);
    EXPECT_TRUE(sHit);
}

// r depends only on the secret random number of the signature and not on the hash. Equal r values
// would mean that number had been reused, which would expose the private key, so the first halves
// are compared.
TEST_P(EcArith, TwoSignaturesOfOneHashDiffer) {
    auto key = GeneratedKey(GetParam().nid);
    const Bytes hash = RandomBytes(20);
    const Bytes a = Sign(*key, hash);
    const Bytes b = Sign(*key, hash);
    EXPECT_NE(Bytes(a.begin(), a.begin() + a.size() / 2), Bytes(b.begin(), b.begin() + b.size() / 2));
    EXPECT_EQ(1, Verify(*key, hash, a));
    EXPECT_EQ(1, Verify(*key, hash, b));
}

// Values outside [1, n - 1] never verify, in particular s + n and r + n, which
// reduce to a valid signature modulo n.
TEST_P(EcArith, RefusesOutOfRangeAndAlteredSignatures) {
    // Each value names one change applied to a valid signature in the switch below.
    enum Change { kNone, kRZero, kSZero, kRPlusN, kSPlusN, kREqualsN, kSEqualsN, kSNegative, kSFlip };
    struct Case {
        const char* what;
        Change change;
        int expected;
    };
    const Case kCases[] = {
        {"unchanged", kNone, 1},        {"r = 0", kRZero, 0},       {"s = 0", kSZero, 0},
        {"r + n", kRPlusN, 0},          {"s + n", kSPlusN, 0},      {"r = n", kREqualsN, 0},
        {"s = n", kSEqualsN, 0},        {"-s", kSNegative, 0},      {"s bit flipped", kSFlip, 0},
    };
    const Curve& c = GetParam();
    auto key = GeneratedKey(c.nid);
    const Bytes hash = RandomBytes(20);
    const Bytes good = Sign(*key, hash);
    const BIGNUM* n = Order(*key);
    for (const Case& kc : kCases) {
        // Parsed afresh from the good bytes for every case, so changes do not add up.
        EcdsaSigPtr sig(EcdsaSigNew());
        ASSERT_TRUE(EcdsaSigFromRaw(sig.get(), good.data(), static_cast<long>(good.size())));
        switch (kc.change) {
            case kNone: break;
            case kRZero: BN_zero(sig->r); break;
            case kSZero: BN_zero(sig->s); break;
            case kRPlusN: BN_add(sig->r, sig->r, n); break;
            case kSPlusN: BN_add(sig->s, sig->s, n); break;
            case kREqualsN: BN_copy(sig->r, n); break;
            case kSEqualsN: BN_copy(sig->s, n); break;
            // Modulo n, -s equals n - s, which also satisfies the ECDSA equation with the same r.
            // Only the range check can refuse this value.
            case kSNegative: BN_set_negative(sig->s, 1); break;
            // Toggles the lowest bit, which normally leaves s in range, so here the signature
            // equation itself has to fail.
            case kSFlip: BN_is_bit_set(sig->s, 0) ? BN_clear_bit(sig->s, 0) : BN_set_bit(sig->s, 0); break;
        }
        EXPECT_EQ(kc.expected, EcdsaVerifyDigest(hash.data(), static_cast<int>(hash.size()),
                                                 sig.get(), key.get()))
            << kc.what;
        // The raw form has no room for a sign, so this case ends here.
        if (BN_is_negative(sig->s)) continue;
        // The same through the raw form, with halves wide enough for the value.
        const size_t width = c.nLen + 1;
        // r + n and s + n lie below 2n and can need one bit more than n, hence one extra byte per
        // half. On the 256-bit curve this gives 66 bytes, so Verify has to split at the middle of
        // the input and not at a fixed 32.
        Bytes raw(2 * width);
        ASSERT_EQ(raw.size(), EcdsaSigToRaw(sig.get(), width, raw.data(), raw.size())) << kc.what;
        EXPECT_EQ(kc.expected, Verify(*key, hash, raw)) << kc.what << " (raw)";
    }
}

// A hash longer than the order counts by its leftmost order-length bits only.
TEST_P(EcArith, LongHashIsCutToOrderLength) {
    // On the 256-bit curve only the first 32 of the 64 hash bytes count, on the other the first
    // 24. Both orders are a whole number of bytes long, so cutting at a byte boundary is exact.
    const Curve& c = GetParam();
    auto key = GeneratedKey(c.nid);
    constexpr size_t kLongHash = 64;
    const Bytes hash = RandomBytes(kLongHash);
    const Bytes sig = Sign(*key, hash);
    const Bytes head(hash.begin(), hash.begin() + static_cast<long>(c.nLen));
    Bytes tailChanged = hash;
    tailChanged.at(kLongHash - 1) ^= 0x01;
    Bytes headChanged = hash;
    // Changes the last byte that still counts, index 31 or 23. A cut even one byte too short would
    // miss it and wrongly verify.
    headChanged[c.nLen - 1] ^= 0x01;
    EXPECT_EQ(1, Verify(*key, head, sig));
    EXPECT_EQ(1, Verify(*key, tailChanged, sig));
    EXPECT_EQ(0, Verify(*key, headChanged, sig));
}

// SetPublicRaw must refuse anything that is not a finite point of the curve, and a refused input
// must leave the key without a public point.
TEST_P(EcArith, PublicPointMustLieOnTheCurve) {
    const Curve& c = GetParam();
    auto good = GeneratedKey(c.nid);
    const Bytes xy = PublicRaw(*good);
    ASSERT_EQ(2 * c.nLen, xy.size());

    Bytes yChanged = xy;
    // For a given x only y and p - y lie on the curve, so changing the lowest bit moves the point
    // off it, bar a negligible chance.
    yChanged.back() ^= 0x01;
    // This has the same length as the accepted x || y with an odd final byte, 65 bytes on the
    // 256-bit curve. Length cannot tell them apart; the shifted coordinates fail because they are
    // not on the curve.
    Bytes withFormatByte(1, 0x04);
    withFormatByte.insert(withFormatByte.end(), xy.begin(), xy.end());
    // A DER octet string: tag 0x04, a length, then the content. One length byte is enough because
    // 65 and 49 are below 128.
    Bytes derWrapped(2 + withFormatByte.size());
    derWrapped[0] = 0x04;
    derWrapped[1] = static_cast<uint8_t>(withFormatByte.size());
    std::copy(withFormatByte.begin(), withFormatByte.end(), derWrapped.begin() + 2);
    Bytes oddTail = xy;
    oddTail.push_back(0x5A);
    struct Case {
        const char* what;
        Bytes raw;
        bool accepted;
    };
    const Case kCases[] = {
        {"x || y", xy, true},
        {"x || y and an odd final byte", oddTail, true},
        {"y changed", yChanged, false},
        {"all zero", Bytes(xy.size(), 0), false},
        {"0x04 x y", withFormatByte, false},
        {"DER-wrapped 0x04 x y", derWrapped, false},
        {"x only", Bytes(xy.begin(), xy.begin() + static_cast<long>(c.nLen)), false},
        {"empty", Bytes(), false},
    };
    for (const Case& kc : kCases) {
        // A new key per case, so that Public() being null really reflects this input and not an
        // earlier one.
        auto key = KeyWithGroup(c.nid);
        EXPECT_EQ(kc.accepted, key->SetPublicRaw(kc.raw.data(), kc.raw.size())) << kc.what;
        EXPECT_EQ(kc.accepted, key->Public() != nullptr) << kc.what;
    }

    auto key = KeyWithGroup(c.nid);
    // OpenSSL counts the point at infinity as being on the curve, so a curve check alone would let
    // it through and it needs a refusal of its own.
    EC_POINT* infinity = EC_POINT_new(key->Group());
    ASSERT_EQ(1, EC_POINT_set_to_infinity(key->Group(), infinity));
    EXPECT_FALSE(key->SetPublic(infinity));
    EC_POINT_free(infinity);
    // Without a public point verification cannot run.
    const Bytes hash = RandomBytes(20);
    // The key has a group but no public point, since infinity was refused. The result is -1 and
    // not 0, although the signature is a proper one from another key.
    EXPECT_EQ(-1, Verify(*key, hash, Sign(*good, hash)));
}

// Checks that the private value lies in [1, n - 1], and generates keys until one has an x with a
// leading zero byte, which must still be encoded at full width.
TEST_P(EcArith, GeneratedKeyIsValidAndEncodesAtFullWidth) {
    const Curve& c = GetParam();
    bool leadingZeroX = false;
    // x starts with a zero byte about once in 256 keys.
    for (int i = 0; i < 20000 && !leadingZeroX; ++i) {
        auto key = GeneratedKey(c.nid);
        ASSERT_NE(nullptr, key->Private());
        ASSERT_FALSE(BN_is_zero(key->Private()));
        ASSERT_LT(BN_cmp(key->Private(), Order(*key)), 0);
        const Bytes xy = PublicRaw(*key);
        ASSERT_EQ(2 * c.nLen, xy.size());
        leadingZeroX = xy[0] == 0;
        // Ordinary keys stop here; the slower reload and OpenSSL check run once, for the key that
        // ends the loop.
        if (!leadingZeroX) continue;
        // The short x still round-trips and names the key to OpenSSL.
        auto reloaded = KeyWithGroup(c.nid);
        EXPECT_TRUE(reloaded->SetPublicRaw(xy.data(), xy.size()));
        PkeyPtr pkey = OsslPublicKey(c, xy);
        ASSERT_TRUE(pkey);
        const Bytes hash = RandomBytes(20);
        EXPECT_TRUE(OsslVerify(pkey.get(), hash, Sign(*key, hash)));
    }
    EXPECT_TRUE(leadingZeroX);
}

// Covers the edges of the allowed range [1, n - 1]. Values may be shorter than the order, as the
// single byte 0x01 shows, and a refused value must not disturb the key already present.
TEST_P(EcArith, GivenPrivateValueIsChecked) {
    const Curve& c = GetParam();
    auto probe = KeyWithGroup(c.nid);
    Bytes n(c.nLen);
    BN_bn2binpad(Order(*probe), n.data(), static_cast<int>(n.size()));
    Bytes nMinus1 = n;
    // Because n is odd its last byte is at least 1, so the subtraction never borrows from the byte
    // before.
    nMinus1.back() -= 1;  // the order is odd
    struct Case {
        const char* what;
        Bytes d;
        int expected;
    };
    const Case kCases[] = {
        {"1", {0x01}, 1},
        {"n - 1", nMinus1, 1},
        {"0", {0x00}, 0},
        {"n", n, 0},
        {"all 0xFF", Bytes(c.nLen, 0xFF), 0},
        {"128 bytes", Bytes(128, 0x01), 0},
    };
    for (const Case& kc : kCases) {
        // Starts from a complete key, so that a refused value has something it could damage.
        auto key = GeneratedKey(c.nid);
        const Bytes before = PublicRaw(*key);
        EXPECT_EQ(kc.expected, EcGenerateKey(key.get(), kc.d.data(), static_cast<int>(kc.d.size())))
            << kc.what;
        if (kc.expected == 0) {
            EXPECT_EQ(before, PublicRaw(*key)) << kc.what << ": key changed";
        }
    }
    // d = 1 gives the generator.
    auto key = KeyWithGroup(c.nid);
    const uint8_t one = 1;
    ASSERT_EQ(1, EcGenerateKey(key.get(), &one, 1));
    EXPECT_EQ(0, EC_POINT_cmp(key->Group(), key->Public(), EC_GROUP_get0_generator(key->Group()),
                              nullptr));
    // A non-null pointer with length 0 is refused, unlike the null pointer with length 0, which
    // asks for a random key.
    EXPECT_EQ(0, EcGenerateKey(key.get(), &one, 0));
}

// Covers calls that cannot succeed. Signing reports 0 or a null signature, while verification
// without a usable key reports -1.
TEST_P(EcArith, MissingPartsAndShortBuffers) {
    const Curve& c = GetParam();
    auto key = GeneratedKey(c.nid);
    const Bytes hash = RandomBytes(20);
    Bytes out(2 * c.nLen);

    // One byte short of r || s. The refusal also sets len to 0, so a caller that uses len
    // afterwards sees no output.
    uint32_t len = static_cast<uint32_t>(out.size() - 1);
    EXPECT_EQ(0, EcdsaSignRaw(hash.data(), 20, out.data(), &len, key.get()));
    EXPECT_EQ(0u, len);
    len = static_cast<uint32_t>(out.size());
    EXPECT_EQ(0, EcdsaSignRaw(hash.data(), 20, out.data(), &len, nullptr));
    EXPECT_EQ(0u, len);
    EXPECT_EQ(0, EcdsaSignRaw(hash.data(), 20, out.data(), nullptr, key.get()));

    // A key without a private value cannot sign, but further down it verifies, which needs the
    // public point alone.
    auto publicOnly = KeyWithGroup(c.nid);
    const Bytes xy = PublicRaw(*key);
    ASSERT_TRUE(publicOnly->SetPublicRaw(xy.data(), xy.size()));
    EXPECT_EQ(nullptr, EcdsaSignDigest(hash.data(), 20, publicOnly.get()));
    EXPECT_EQ(nullptr, EcdsaSignDigest(hash.data(), 20, nullptr));
    // Never given a curve, so it can neither generate a key nor verify.
    EcKey noGroup;
    EXPECT_EQ(0, EcGenerateKey(&noGroup, nullptr, 0));

    const Bytes sig = Sign(*key, hash);
    EXPECT_EQ(1, Verify(*publicOnly, hash, sig));
    EXPECT_EQ(-1, Verify(noGroup, hash, sig));
    EXPECT_EQ(-1, EcdsaVerifyRaw(hash.data(), 20, sig.data(), static_cast<int>(sig.size()), nullptr));
    // An odd final byte is not part of the signature.
    Bytes odd = sig;
    // The length becomes odd, and halving it rounds down: 65 / 2 = 32 on the 256-bit curve, so the
    // extra byte falls outside both halves.
    odd.push_back(0xA5);
    EXPECT_EQ(1, Verify(*publicOnly, hash, odd));
    // Too short to hold r and s.
    EXPECT_EQ(0, Verify(*publicOnly, hash, Bytes(1, 0x01)));
}

TEST(EcBytesToHex, UpperCaseTwoCharactersPerByte) {
    struct Case {
        Bytes in;
        const char* text;
    };
    const Case kCases[] = {
        {{}, ""},
        {{0x00}, "00"},
        {{0x0F, 0xA0, 0xFF, 0x5c}, "0FA0FF5C"},
    };
    for (const Case& kc : kCases) {
        // The largest case needs 2 * 4 digits and a terminator, 9 of the 16 characters. Empty
        // input succeeds as well and gives an empty string.
        char text[16];
        ASSERT_TRUE(EcBytesToHex(kc.in.data(), static_cast<uint16_t>(kc.in.size()), text, sizeof(text)));
        EXPECT_STREQ(kc.text, text);
    }
    const uint8_t two[2] = {1, 2};
    // Two bytes need four digits and a terminator, five characters in all. Four would hold the
    // digits alone, so the call must fail.
    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_FALSE(EcBytesToHex(two, 2, small, sizeof(small)));
    // The refused call must not have started writing; the filler is still there.
    EXPECT_EQ('x', small[0]);
}

}  // namespace
