// Secret-key generation on the host: the length each mechanism accepts or
// chooses, the template checks, and fresh random values.
#include "alg/alg_factory.h"
#include "alg/keygen_soft.h"
#include "alg/test/test_util.h"
#include "common/objects/obj_attr.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using alg_test::Bytes;
using Key = std::shared_ptr<IObj>;

// Runs secret-key generation for DES, 3DES, AES, generic, RC2 and RC4 keys and checks the length
// and freshness of the value written into the key object. SecretObj builds the template and
// Generate drives the factory, Init and Execute, then reads the value back from that same object.
// A table of mechanism, key type and requested length supplies the expected codes. The constant
// marks a template with no length attribute, which lets the generator choose; a length of 0 is a
// real request and is refused.
constexpr long kAbsent = -1;

Key SecretObj(CK_KEY_TYPE type, long valueLen, CK_OBJECT_CLASS cls = CKO_SECRET_KEY) {
    auto obj = std::make_shared<IObj>();
    const CK_ULONG c = cls;
    const CK_ULONG t = type;
    const CK_BBOOL token = CK_FALSE;
    SetAttrUlong(obj.get(), CKA_CLASS, &c);
    SetAttrUlong(obj.get(), CKA_KEY_TYPE, &t);
    SetAttrBool(obj.get(), CKA_TOKEN, &token);
    // The sentinel must be filtered out before the cast, since -1 would turn into a huge unsigned
    // length.
    if (valueLen != kAbsent) {
        const CK_ULONG len = static_cast<CK_ULONG>(valueLen);
        SetAttrUlong(obj.get(), CKA_VALUE_LEN, &len);
    }
    return obj;
}

// When initRv is an error, execRv keeps its CKR_OK default and value stays empty, so initRv has to
// be looked at first.
struct Generated {
    CK_RV initRv = CKR_OK;
    CK_RV execRv = CKR_OK;
    Bytes value;
};

// Through the factory, as the session does it.
Generated Generate(CK_MECHANISM_TYPE mech, const Key& key) {
    AlgFactory factory(nullptr);
    CK_MECHANISM m{mech, nullptr, 0};
    Alg* alg = nullptr;
    Generated g;
    g.initRv = factory.CreateGenerateKey(&m, key, &alg);
    // Ownership is taken before the early return, so the operation is freed on that path too.
    std::unique_ptr<Alg> owner(alg);
    if (g.initRv != CKR_OK) return g;
    EXPECT_EQ(AlgOpKind::GenerateKey, alg->GetOpKind());
    g.execRv = alg->Execute(nullptr, 0, nullptr, nullptr);
    // Execute was given no output buffer; the new key exists only as the object's value attribute.
    GetAttrValue(key.get(), g.value);
    return g;
}

struct Case {
    CK_MECHANISM_TYPE mech;
    CK_KEY_TYPE type;
    long valueLen;  // kAbsent: no CKA_VALUE_LEN
    CK_RV initRv;
    size_t keyLen;  // when initRv is 0
};

// Rows sit on both sides of each limit, such as 256 accepted and 257 refused for RC4. With no
// length given, the expected default depends on the mechanism: 16 bytes for AES, 24 for 3DES, 64
// for a generic secret and 5 for RC2 and RC4.
const Case kCases[] = {
    {CKM_DES_KEY_GEN, CKK_DES, kAbsent, CKR_OK, 8},
    {CKM_DES_KEY_GEN, CKK_DES, 8, CKR_OK, 8},
    {CKM_DES_KEY_GEN, CKK_DES, 16, CKR_TEMPLATE_INCONSISTENT, 0},
    {CKM_DES_KEY_GEN, CKK_DES, 0, CKR_TEMPLATE_INCONSISTENT, 0},
    {CKM_DES3_KEY_GEN, CKK_DES3, kAbsent, CKR_OK, 24},
    {CKM_DES3_KEY_GEN, CKK_DES3, 16, CKR_OK, 16},
    {CKM_DES3_KEY_GEN, CKK_DES3, 24, CKR_OK, 24},
    {CKM_DES3_KEY_GEN, CKK_DES3, 20, CKR_TEMPLATE_INCONSISTENT, 0},
    {CKM_DES3_KEY_GEN, CKK_DES3, 32, CKR_TEMPLATE_INCONSISTENT, 0},
    {CKM_DES3_KEY_GEN, CKK_DES3, 8, CKR_TEMPLATE_INCONSISTENT, 0},
    {CKM_AES_KEY_GEN, CKK_AES, kAbsent, CKR_OK, 16},
    {CKM_AES_KEY_GEN, CKK_AES, 16, CKR_OK, 16},
    {CKM_AES_KEY_GEN, CKK_AES, 24, CKR_OK, 24},
    {CKM_AES_KEY_GEN, CKK_AES, 32, CKR_OK, 32},
    {CKM_AES_KEY_GEN, CKK_AES, 20, CKR_TEMPLATE_INCONSISTENT, 0},
    {CKM_AES_KEY_GEN, CKK_AES, 8, CKR_TEMPLATE_INCONSISTENT, 0},
    {CKM_AES_KEY_GEN, CKK_AES, 40, CKR_TEMPLATE_INCONSISTENT, 0},
    {CKM_AES_KEY_GEN, CKK_AES, 0, CKR_TEMPLATE_INCONSISTENT, 0},
    {CKM_GENERIC_SECRET_KEY_GEN, CKK_GENERIC_SECRET, kAbsent, CKR_OK, 64},
    {CKM_GENERIC_SECRET_KEY_GEN, CKK_GENERIC_SECRET, 1, CKR_OK, 1},
    {CKM_GENERIC_SECRET_KEY_GEN, CKK_GENERIC_SECRET, 256, CKR_OK, 256},
    {CKM_GENERIC_SECRET_KEY_GEN, CKK_GENERIC_SECRET, 257, CKR_TEMPLATE_INCONSISTENT, 0},
    {CKM_GENERIC_SECRET_KEY_GEN, CKK_GENERIC_SECRET, 0, CKR_TEMPLATE_INCONSISTENT, 0},
    {CKM_RC2_KEY_GEN, CKK_RC2, kAbsent, CKR_OK, 5},
    {CKM_RC2_KEY_GEN, CKK_RC2, 128, CKR_OK, 128},
    {CKM_RC2_KEY_GEN, CKK_RC2, 129, CKR_TEMPLATE_INCONSISTENT, 0},
    {CKM_RC4_KEY_GEN, CKK_RC4, kAbsent, CKR_OK, 5},
    {CKM_RC4_KEY_GEN, CKK_RC4, 1, CKR_OK, 1},
    {CKM_RC4_KEY_GEN, CKK_RC4, 256, CKR_OK, 256},
    {CKM_RC4_KEY_GEN, CKK_RC4, 257, CKR_TEMPLATE_INCONSISTENT, 0},
    // The key type must be the mechanism's.
    {CKM_AES_KEY_GEN, CKK_DES3, kAbsent, CKR_TEMPLATE_INCONSISTENT, 0},
    {CKM_DES3_KEY_GEN, CKK_DES, kAbsent, CKR_TEMPLATE_INCONSISTENT, 0},
    {CKM_RC4_KEY_GEN, CKK_RC2, kAbsent, CKR_TEMPLATE_INCONSISTENT, 0},
};

TEST(GenerateKeySoft, LengthsByMechanism) {
    for (const Case& k : kCases) {
        const Key key = SecretObj(k.type, k.valueLen);
        const Generated g = Generate(k.mech, key);
        const std::string name = "mechanism " + std::to_string(k.mech) + " CKA_VALUE_LEN " +
                                 std::to_string(k.valueLen);
        EXPECT_EQ(k.initRv, g.initRv) << name;
        // A refused template must also leave the object without a value, and there is no generated
        // length to compare.
        if (k.initRv != CKR_OK) {
            EXPECT_FALSE(key->HasAttribute(CKA_VALUE)) << name;
            continue;
        }
        EXPECT_EQ(CKR_OK, g.execRv) << name;
        EXPECT_EQ(k.keyLen, g.value.size()) << name;
    }
}

// Each key is fresh: two generations never repeat, and a value of any
// length is not all zero bytes.
TEST(GenerateKeySoft, ValuesAreFresh) {
    const Key a = SecretObj(CKK_AES, 32);
    const Key b = SecretObj(CKK_AES, 32);
    const Generated ga = Generate(CKM_AES_KEY_GEN, a);
    const Generated gb = Generate(CKM_AES_KEY_GEN, b);
    // The size is settled first because a value of another length would differ from the 32 zero
    // bytes below without proving anything.
    ASSERT_EQ(32u, ga.value.size());
    EXPECT_NE(ga.value, gb.value);
    EXPECT_NE(Bytes(32, 0), ga.value);
    // A second execution of one generator replaces the value.
    AlgFactory factory(nullptr);
    CK_MECHANISM m{CKM_GENERIC_SECRET_KEY_GEN, nullptr, 0};
    const Key key = SecretObj(CKK_GENERIC_SECRET, 48);
    Alg* alg = nullptr;
    ASSERT_EQ(CKR_OK, factory.CreateGenerateKey(&m, key, &alg));
    std::unique_ptr<Alg> owner(alg);
    ASSERT_EQ(CKR_OK, alg->Execute(nullptr, 0, nullptr, nullptr));
    Bytes first;
    GetAttrValue(key.get(), first);
    ASSERT_EQ(CKR_OK, alg->Execute(nullptr, 0, nullptr, nullptr));
    Bytes second;
    GetAttrValue(key.get(), second);
    // Still 48 bytes after two runs, so the second value took the place of the first and was not
    // appended to it.
    EXPECT_EQ(48u, second.size());
    EXPECT_NE(first, second);
}

TEST(GenerateKeySoft, InitChecks) {
    CK_MECHANISM aes{CKM_AES_KEY_GEN, nullptr, 0};
    CK_MECHANISM des{CKM_DES_KEY_GEN, nullptr, 0};
    // Each of these two objects lacks just one attribute that Init reads, so the expected code can
    // come only from that missing attribute.
    auto noType = std::make_shared<IObj>();
    const CK_ULONG secret = CKO_SECRET_KEY;
    SetAttrUlong(noType.get(), CKA_CLASS, &secret);
    auto noClass = std::make_shared<IObj>();
    const CK_ULONG aesType = CKK_AES;
    SetAttrUlong(noClass.get(), CKA_KEY_TYPE, &aesType);

    struct InitCase {
        const char* name;
        const CK_MECHANISM* mech;
        Key key;
        CK_RV rv;
    };
    // Two kinds of failure are kept apart: a null or unsuitable argument gives CKR_GENERAL_ERROR,
    // while an attribute that cannot be found passes on the read error.
    const InitCase kInit[] = {
        {"no mechanism", nullptr, SecretObj(CKK_AES, kAbsent), CKR_GENERAL_ERROR},
        {"no key", &aes, nullptr, CKR_GENERAL_ERROR},
        {"public-key class", &aes, SecretObj(CKK_AES, kAbsent, CKO_PUBLIC_KEY), CKR_GENERAL_ERROR},
        {"no class", &aes, noClass, CKR_VENDOR_NOT_FOUND},
        {"no key type", &aes, noType, CKR_VENDOR_NOT_FOUND},
        {"another class's mechanism", &des, SecretObj(CKK_AES, kAbsent), CKR_GENERAL_ERROR},
    };
    for (const InitCase& k : kInit) {
        // Constructed directly so that a DES mechanism can reach the AES class. A new generator
        // for each row keeps one row's Init from affecting the next row's Execute.
        GenerateKeyAESSoft alg;
        EXPECT_EQ(k.rv, alg.Init(k.mech, k.key)) << k.name;
        // Nothing was kept to generate into.
        EXPECT_EQ(CKR_GENERAL_ERROR, alg.Execute(nullptr, 0, nullptr, nullptr)) << k.name;
    }
}

}  // namespace
