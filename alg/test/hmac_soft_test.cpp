// Software HMAC: RFC 2202 and RFC 4231 vectors, length rules, single part.
#include "alg/alg_factory.h"
#include "alg/hmac_soft.h"
#include "alg/test/test_util.h"
#include "common/objects/obj_attr.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using alg_test::Bytes;
using alg_test::FromHex;
using alg_test::FromText;

// Checks the software HMAC operations against published MACs, then their refusals, length rules
// and key handling. MacKey builds a key object, Create turns it and a mechanism into an operation
// through the factory, and Sign and Verify each run one Execute on a fresh operation. The vector
// tests therefore share only constant tables. The last test constructs the SHA-1 classes directly
// instead, so that a mechanism they do not serve can reach their Init. A null value pointer leaves
// the key without a value attribute, which is a different case from an empty value.
std::shared_ptr<IObj> MacKey(const Bytes* value, CK_OBJECT_CLASS cls = CKO_SECRET_KEY) {
    auto key = std::make_shared<IObj>();
    const CK_ULONG c = cls;
    const CK_BBOOL no = CK_FALSE;
    SetAttrUlong(key.get(), CKA_CLASS, &c);
    SetAttrBool(key.get(), CKA_TOKEN, &no);
    if (value != nullptr) SetAttrValue(key.get(), *value);
    return key;
}

// Passes ownership to the caller. The factory and the mechanism struct are locals, so the returned
// operation runs after both are gone and must not refer to either. The error code goes out through
// rv, because the pointer alone cannot say why creation failed.
std::unique_ptr<Alg> Create(CK_MECHANISM_TYPE type, AlgOpKind kind, std::shared_ptr<IObj> key,
                            CK_RV* rv) {
    AlgFactory factory(nullptr);
    CK_MECHANISM mech{type, nullptr, 0};
    Alg* alg = nullptr;
    *rv = kind == AlgOpKind::Sign ? factory.CreateSign(&mech, std::move(key), &alg)
                                  : factory.CreateVerify(&mech, std::move(key), &alg);
    return std::unique_ptr<Alg>(alg);
}

Bytes Sign(CK_MECHANISM_TYPE type, const Bytes& key, const Bytes& data) {
    CK_RV rv = CKR_OK;
    auto alg = Create(type, AlgOpKind::Sign, MacKey(&key), &rv);
    EXPECT_EQ(rv, CKR_OK);
    // EXPECT_EQ does not stop the function, so a failed creation gets here and must not be
    // dereferenced. The empty result then fails the caller's comparison.
    if (!alg) return {};
    // 64 bytes hold the longest MAC used here, SHA-512's. Execute lowers len to the real size, for
    // example 20 for SHA-1, and the returned copy is cut to that.
    uint8_t out[64];
    uint32_t len = sizeof(out);
    EXPECT_EQ(alg->Execute(data.data(), static_cast<uint32_t>(data.size()), out, &len), CKR_OK);
    return Bytes(out, out + len);
}

// Returns the creation error if there is one, otherwise the verdict of Execute. When verifying,
// the output buffer and its length carry the MAC in, which is why mac is taken by value: the
// parameter is not const.
CK_RV Verify(CK_MECHANISM_TYPE type, const Bytes& key, const Bytes& data, Bytes mac) {
    CK_RV rv = CKR_OK;
    auto alg = Create(type, AlgOpKind::Verify, MacKey(&key), &rv);
    if (rv != CKR_OK) return rv;
    uint32_t len = static_cast<uint32_t>(mac.size());
    return alg->Execute(data.data(), static_cast<uint32_t>(data.size()), mac.data(), &len);
}

struct Vector {
    const char* name;
    CK_MECHANISM_TYPE mech;
    Bytes key;
    std::string data;
    const char* mac;
};

const std::string kHiThere = "Hi There";
const std::string kJefeData = "what do ya want for nothing?";
const std::string kLongKeyData = "Test Using Larger Than Block-Size Key - Hash Key First";
const Bytes kJefe = FromText("Jefe");

// The table must stay below the constants it copies, since objects in one source file are
// initialised in order of definition. The long keys are there to exceed the hash block, which
// makes HMAC hash the key first: 80 bytes is over the 64 of MD5 and SHA-1, while SHA-512 has a
// 128-byte block and needs the 131-byte key.
const Vector kVectors[] = {
    // RFC 2202 test cases 1, 2 and 6.
    {"MD5 1", CKM_MD5_HMAC, Bytes(16, 0x0b), kHiThere, "9294727a3638bb1c13f48ef8158bfc9d"},
    {"MD5 2", CKM_MD5_HMAC, kJefe, kJefeData, "750c783e6ab0b503eaa86e310a5db738"},
    {"MD5 6", CKM_MD5_HMAC, Bytes(80, 0xaa), kLongKeyData, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    {"SHA-1 1", CKM_SHA_1_HMAC, Bytes(20, 0x0b), kHiThere,
     "b617318655057264e28bc0b6fb378c8ef146be00"},
    {"SHA-1 2", CKM_SHA_1_HMAC, kJefe, kJefeData, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {"SHA-1 6", CKM_SHA_1_HMAC, Bytes(80, 0xaa), kLongKeyData,
     "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    // RFC 4231 test cases 1, 2 and 6.
    {"SHA-224 1", CKM_SHA224_HMAC, Bytes(20, 0x0b), kHiThere,
     "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
    {"SHA-224 2", CKM_SHA224_HMAC, kJefe, kJefeData,
     "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
    {"SHA-256 1", CKM_SHA256_HMAC, Bytes(20, 0x0b), kHiThere,
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"SHA-256 2", CKM_SHA256_HMAC, kJefe, kJefeData,
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"SHA-256 6", CKM_SHA256_HMAC, Bytes(131, 0xaa), kLongKeyData,
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {"SHA-384 1", CKM_SHA384_HMAC, Bytes(20, 0x0b), kHiThere,
     "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
    {"SHA-384 2", CKM_SHA384_HMAC, kJefe, kJefeData,
     "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
    {"SHA-512 1", CKM_SHA512_HMAC, Bytes(20, 0x0b), kHiThere,
     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4"
     "be9d914eeb61f1702e696c203a126854"},
    {"SHA-512 2", CKM_SHA512_HMAC, kJefe, kJefeData,
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
     "caeab1a34d4a6b4b636e070a38bce737"},
    {"SHA-512 6", CKM_SHA512_HMAC, Bytes(131, 0xaa), kLongKeyData,
     "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e52"
     "95e64f73f63f0aec8b915a985d786598"},
    // An empty key value is an empty HMAC key.
    {"SHA-256 empty key", CKM_SHA256_HMAC, Bytes{}, "",
     "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
};

TEST(HmacSoft, PublishedVectorsSignAndVerify) {
    for (const Vector& v : kVectors) {
        const Bytes data = FromText(v.data);
        const Bytes mac = FromHex(v.mac);
        EXPECT_EQ(Sign(v.mech, v.key, data), mac) << v.name;
        // Verification gets the published MAC, not the output of Sign, so a mistake common to both
        // directions cannot cancel out.
        EXPECT_EQ(Verify(v.mech, v.key, data, mac), CKR_OK) << v.name;
    }
}

TEST(HmacSoft, WrongMacsAreRefused) {
    // 100 bytes is over the 64-byte block of MD5, SHA-1, SHA-224 and SHA-256 but under the 128 of
    // SHA-384 and SHA-512, so the loop covers both hashed and padded keys.
    const Bytes key(100, 0x42);
    const Bytes data = FromText("message");
    const CK_MECHANISM_TYPE kMechs[] = {CKM_MD2_HMAC,    CKM_MD5_HMAC,    CKM_SHA_1_HMAC,
                                        CKM_SHA224_HMAC, CKM_SHA256_HMAC, CKM_SHA384_HMAC,
                                        CKM_SHA512_HMAC};
    for (CK_MECHANISM_TYPE m : kMechs) {
        const Bytes mac = Sign(m, key, data);
        // Must be fatal: with an empty MAC, size() - 1 would wrap and end() - 1 would be invalid
        // below.
        ASSERT_FALSE(mac.empty()) << std::hex << m;
        EXPECT_EQ(Verify(m, key, data, mac), CKR_OK) << std::hex << m;
        // First, middle and last byte, so 0, 10 and 19 for a 20-byte MAC. A comparison that
        // stopped early would miss the later ones.
        for (size_t at : {size_t{0}, mac.size() / 2, mac.size() - 1}) {
            Bytes bad = mac;
            bad[at] ^= 0x01;
            EXPECT_EQ(Verify(m, key, data, bad), CKR_SIGNATURE_INVALID) << std::hex << m << " at " << at;
        }
        // A correct but truncated MAC must not pass as a prefix match, and a wrong length has its
        // own code, distinct from wrong content.
        Bytes shorter(mac.begin(), mac.end() - 1);
        Bytes longer = mac;
        longer.push_back(0);
        EXPECT_EQ(Verify(m, key, data, shorter), CKR_SIGNATURE_LEN_RANGE) << std::hex << m;
        EXPECT_EQ(Verify(m, key, data, longer), CKR_SIGNATURE_LEN_RANGE) << std::hex << m;
        EXPECT_EQ(Verify(m, key, FromText("messagf"), mac), CKR_SIGNATURE_INVALID) << std::hex << m;
    }
}

// All calls use one operation, so the size query and the refused calls must leave it able to
// produce the MAC afterwards.
TEST(HmacSoft, OutputLengthProtocol) {
    const Bytes key(32, 7);
    CK_RV rv = CKR_OK;
    auto alg = Create(CKM_SHA512_HMAC, AlgOpKind::Sign, MacKey(&key), &rv);
    ASSERT_EQ(rv, CKR_OK);
    const uint8_t data[3] = {1, 2, 3};
    uint8_t out[64];
    uint32_t len = 0;
    EXPECT_EQ(alg->Execute(data, 3, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 64u);
    // One byte short of the 64 needed: the call fails but still writes the required size back into
    // len.
    len = 63;
    EXPECT_EQ(alg->Execute(data, 3, out, &len), CKR_VENDOR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 64u);
    EXPECT_EQ(alg->Execute(data, 3, out, nullptr), CKR_ARGUMENTS_BAD);
    len = 64;
    EXPECT_EQ(alg->Execute(data, 3, out, &len), CKR_OK);
    auto* multi = dynamic_cast<AlgMultiPart*>(alg.get());
    ASSERT_NE(multi, nullptr);
    // The expected 64 equals the MAC length; SHA-512's own hash block is 128 bytes.
    EXPECT_EQ(multi->GetBlockSize(), 64u);
    EXPECT_EQ(multi->Update(data, 3, nullptr, nullptr), CKR_VENDOR_NOT_SUPPORTED);
    EXPECT_EQ(multi->Final(out, &len), CKR_VENDOR_NOT_SUPPORTED);
}

TEST(HmacSoft, InitAndKeyObject) {
    const Bytes key(16, 1);
    // The execute code matters only when init is CKR_OK. A key without a value passes Init and is
    // noticed by Execute, and the object's class is not checked at all.
    struct Case {
        const char* name;
        std::shared_ptr<IObj> key;
        CK_MECHANISM_TYPE mech;  // asked of the SHA-1 classes
        CK_RV init;
        CK_RV execute;
    };
    const Case kCases[] = {
        {"good", MacKey(&key), CKM_SHA_1_HMAC, CKR_OK, CKR_OK},
        {"data object as key", MacKey(&key, CKO_DATA), CKM_SHA_1_HMAC, CKR_OK, CKR_OK},
        {"no key", nullptr, CKM_SHA_1_HMAC, CKR_GENERAL_ERROR, CKR_OK},
        {"other mechanism", MacKey(&key), CKM_SHA256_HMAC, CKR_MECHANISM_INVALID, CKR_OK},
        {"no value", MacKey(nullptr), CKM_SHA_1_HMAC, CKR_OK, CKR_VENDOR_NOT_FOUND},
    };
    for (const Case& c : kCases) {
        for (AlgOpKind kind : {AlgOpKind::Sign, AlgOpKind::Verify}) {
            std::unique_ptr<AlgMultiPart> alg(kind == AlgOpKind::Sign
                                                  ? static_cast<AlgMultiPart*>(new SHA1HmacSignSoft)
                                                  : new SHA1HmacVerifySoft);
            CK_MECHANISM mech{c.mech, nullptr, 0};
            EXPECT_EQ(alg->Init(&mech, c.key), c.init) << c.name;
            // A null mechanism is reported ahead of a missing key. In the good case this failed
            // second Init must also leave the first one's key usable, because Execute follows.
            EXPECT_EQ(alg->Init(nullptr, c.key), CKR_ARGUMENTS_BAD) << c.name;
            if (c.init != CKR_OK) continue;
            uint8_t mac[20] = {};
            uint32_t len = sizeof(mac);
            // The same zeroed buffer is the 4 bytes of data and the MAC. When verifying, it is not
            // the right MAC, so the result is compared only for signing or where an error is
            // expected.
            const CK_RV rv = alg->Execute(mac, 4, mac, &len);
            if (kind == AlgOpKind::Sign || c.execute != CKR_OK) {
                EXPECT_EQ(rv, c.execute) << c.name;
            }
        }
    }
}

}  // namespace
