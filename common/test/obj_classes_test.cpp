/*
 * Runs object classes through a shared table, one row per leaf type. A row becomes a template,
 * CreateObjFromTemplate picks and fills the leaf, and the tests read attributes back to compare
 * them with the expected defaults or a given value. Further tests feed wrong, missing or oversized
 * class and type attributes, where either creation yields an empty pointer or SetAttributes on a
 * leaf at hand returns the precise error code.
 */
#include "common/objects/obj.h"
#include "common/objects/obj_attr.h"
#include "common/objects/obj_cert.h"
#include "common/objects/obj_data.h"
#include "common/objects/obj_key_dh.h"
#include "common/objects/obj_key_ec.h"
#include "common/objects/obj_key_rsa.h"
#include "common/objects/obj_key_secret.h"
#include "common/objects/obj_mech.h"
#include "common/result_codes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// These and the tables below are set up at program start from top to bottom. A constant has to
// stay above the tables that copy it, or they would copy an object not yet constructed.
const Bytes kT = {1};
const Bytes kF = {0};
const Bytes kEmpty = {};
// Numeric attributes with this default are read back as four bytes, although the templates pass
// class and subtype in eight.
const Bytes kZero4 = {0, 0, 0, 0};

// Values are compared as raw bytes, so length counts as well: kF is one zero byte, kZero4 four,
// and kEmpty an attribute that can be read but has no content.
struct Expect {
    CK_ATTRIBUTE_TYPE type;
    Bytes value;
};

// Defaults every storage object reads back.
const Expect kStorage[] = {
    {CKA_TOKEN, kF},       {CKA_PRIVATE, kF},     {CKA_MODIFIABLE, kT},
    {CKA_LABEL, kEmpty},   {CKA_DESTROYABLE, kT}, {CKA_COPYABLE, kT},
};
// ... and every key.
const std::vector<Expect> kKey = {
    {CKA_ID, kEmpty}, {CKA_START_DATE, kEmpty}, {CKA_END_DATE, kEmpty}, {CKA_LOCAL, kF},
};
// All secret-key rows use this list unchanged; a default specific to one algorithm has to be
// joined in its own row.
const std::vector<Expect> kSecret = {
    {CKA_SENSITIVE, kF},   {CKA_ENCRYPT, kT},          {CKA_DECRYPT, kT},
    {CKA_SIGN, kF},        {CKA_VERIFY, kF},           {CKA_WRAP, kF},
    {CKA_UNWRAP, kF},      {CKA_EXTRACTABLE, kT},      {CKA_ALWAYS_SENSITIVE, kF},
    {CKA_NEVER_EXTRACTABLE, kF}, {CKA_VALUE, kEmpty}, {CKA_WRAP_WITH_TRUSTED, kF},
    {CKA_TRUSTED, kT},     {CKA_DERIVE, kF},
};

// Takes a by value and appends to that copy, so kKey itself stays unchanged for the next row.
std::vector<Expect> Join(std::vector<Expect> a, const std::vector<Expect>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Case {
    const char* name;
    CK_OBJECT_CLASS cls;
    // Zero makes Template leave the subtype out and ends the wrong-type checks early.
    CK_ATTRIBUTE_TYPE subtypeAttr;  // 0: none (data objects)
    CK_ULONG subtype;
    // A std::function, so that rows with different leaf types fit in one array.
    std::function<bool(const IObj*)> isLeaf;
    std::vector<Expect> defaults;   // beyond kStorage
    // If it equalled the default, the test could not tell a kept value from one overwritten by the
    // default.
    Expect given;                   // a value that differs from its default
};

template <class T>
std::function<bool(const IObj*)> Is() {
    // dynamic_cast also accepts types derived from T, and yields null for an unrelated leaf.
    return [](const IObj* o) { return dynamic_cast<const T*>(o) != nullptr; };
}

const std::vector<Expect> kPrivateRsa = Join(kKey, {
    {CKA_SENSITIVE, kT}, {CKA_DECRYPT, kT}, {CKA_SIGN, kT}, {CKA_SIGN_RECOVER, kT},
    {CKA_UNWRAP, kT}, {CKA_EXTRACTABLE, kF}, {CKA_ALWAYS_SENSITIVE, kT},
    {CKA_NEVER_EXTRACTABLE, kT}, {CKA_ALWAYS_AUTHENTICATE, kF}, {CKA_WRAP_WITH_TRUSTED, kF},
    {CKA_DERIVE, kF}, {CKA_SUBJECT, kEmpty}, {CKA_MODULUS, kEmpty},
    {CKA_PUBLIC_EXPONENT, kEmpty}, {CKA_PRIVATE_EXPONENT, kEmpty}, {CKA_PRIME_1, kEmpty},
    {CKA_PRIME_2, kEmpty}, {CKA_EXPONENT_1, kEmpty}, {CKA_EXPONENT_2, kEmpty},
    {CKA_COEFFICIENT, kEmpty}});

// Each row's given value overrides one default from its own list, from kKey or from kStorage. In
// the public RSA row 00 08 00 00 is 2048 in little-endian order.
const Case kCases[] = {
    {"data", CKO_DATA, 0, 0, Is<ObjData>(),
     {{CKA_APPLICATION, kEmpty}, {CKA_OBJECT_ID, kEmpty}, {CKA_VALUE, kEmpty}},
     {CKA_MODIFIABLE, kF}},
    {"x509", CKO_CERTIFICATE, CKA_CERTIFICATE_TYPE, CKC_X_509, Is<ObjCertX509pubk>(),
     {{CKA_TRUSTED, kT}, {CKA_VENDOR_CERT_EXTRA, kEmpty}, {CKA_CERTIFICATE_CATEGORY, kZero4},
      {CKA_CHECK_VALUE, kEmpty}, {CKA_START_DATE, kEmpty}, {CKA_END_DATE, kEmpty},
      {CKA_ID, kEmpty}, {CKA_VALUE, kEmpty}},
     {CKA_TRUSTED, kF}},
    {"public RSA", CKO_PUBLIC_KEY, CKA_KEY_TYPE, CKK_RSA, Is<ObjKeyPublicRSA>(),
     Join(kKey, {{CKA_ENCRYPT, kT}, {CKA_VERIFY, kT}, {CKA_VERIFY_RECOVER, kT}, {CKA_WRAP, kT},
                 {CKA_TRUSTED, kT}, {CKA_DERIVE, kF}, {CKA_SUBJECT, kEmpty},
                 {CKA_MODULUS, kEmpty}, {CKA_MODULUS_BITS, kZero4},
                 {CKA_PUBLIC_EXPONENT, kEmpty}}),
     {CKA_MODULUS_BITS, {0, 8, 0, 0}}},
    {"public DH", CKO_PUBLIC_KEY, CKA_KEY_TYPE, CKK_DH, Is<ObjKeyPublicDH>(),
     Join(kKey, {{CKA_ENCRYPT, kF}, {CKA_VERIFY, kF}, {CKA_VERIFY_RECOVER, kF}, {CKA_WRAP, kF},
                 {CKA_DERIVE, kT}, {CKA_TRUSTED, kT}, {CKA_PRIME, kEmpty}, {CKA_BASE, kEmpty},
                 {CKA_VALUE, kEmpty}}),
     {CKA_DERIVE, kF}},
    {"public EC", CKO_PUBLIC_KEY, CKA_KEY_TYPE, CKK_EC, Is<ObjKeyPublicEC>(),
     Join(kKey, {{CKA_ENCRYPT, kT}, {CKA_VERIFY, kT}, {CKA_VERIFY_RECOVER, kT}, {CKA_WRAP, kT},
                 {CKA_DERIVE, kF}, {CKA_EC_PARAMS, kEmpty}, {CKA_EC_POINT, kEmpty}}),
     {CKA_EC_POINT, {1, 2, 3, 4}}},
    {"private RSA", CKO_PRIVATE_KEY, CKA_KEY_TYPE, CKK_RSA, Is<ObjKeyPrivateRSA>(), kPrivateRsa,
     {CKA_SENSITIVE, kF}},
    {"private DH", CKO_PRIVATE_KEY, CKA_KEY_TYPE, CKK_DH, Is<ObjKeyPrivateDH>(),
     Join(kKey, {{CKA_SENSITIVE, kT}, {CKA_DECRYPT, kF}, {CKA_SIGN, kF}, {CKA_SIGN_RECOVER, kF},
                 {CKA_UNWRAP, kF}, {CKA_EXTRACTABLE, kF}, {CKA_ALWAYS_SENSITIVE, kT},
                 {CKA_NEVER_EXTRACTABLE, kT}, {CKA_DERIVE, kT}, {CKA_PRIME, kEmpty},
                 {CKA_BASE, kEmpty}, {CKA_VALUE, kEmpty}, {CKA_VALUE_BITS, kEmpty}}),
     {CKA_DECRYPT, kT}},
    {"private EC", CKO_PRIVATE_KEY, CKA_KEY_TYPE, CKK_EC, Is<ObjKeyPrivateEC>(),
     Join(kKey, {{CKA_SENSITIVE, kT}, {CKA_DECRYPT, kF}, {CKA_SIGN, kT}, {CKA_SIGN_RECOVER, kF},
                 {CKA_UNWRAP, kF}, {CKA_EXTRACTABLE, kF}, {CKA_ALWAYS_SENSITIVE, kT},
                 {CKA_NEVER_EXTRACTABLE, kT}, {CKA_EC_PARAMS, kEmpty}, {CKA_EC_POINT, kEmpty},
                 {CKA_ALWAYS_AUTHENTICATE, kF}}),
     {CKA_LABEL, {'k'}}},
    {"generic secret", CKO_SECRET_KEY, CKA_KEY_TYPE, CKK_GENERIC_SECRET,
     Is<ObjKeySecretGeneric>(), Join(kKey, kSecret), {CKA_ENCRYPT, kF}},
    {"RC2", CKO_SECRET_KEY, CKA_KEY_TYPE, CKK_RC2, Is<ObjKeySecretRC2>(), Join(kKey, kSecret),
     {CKA_TOKEN, kT}},
    {"RC4", CKO_SECRET_KEY, CKA_KEY_TYPE, CKK_RC4, Is<ObjKeySecretRC4>(), Join(kKey, kSecret),
     {CKA_SENSITIVE, kT}},
    {"DES", CKO_SECRET_KEY, CKA_KEY_TYPE, CKK_DES, Is<ObjKeySecretDES>(), Join(kKey, kSecret),
     {CKA_VALUE, {1, 2, 3, 4, 5, 6, 7, 8}}},
    {"DES3", CKO_SECRET_KEY, CKA_KEY_TYPE, CKK_DES3, Is<ObjKeySecret3DES>(),
     Join(kKey, kSecret), {CKA_TRUSTED, kF}},
    {"AES", CKO_SECRET_KEY, CKA_KEY_TYPE, CKK_AES, Is<ObjKeySecretAES>(), Join(kKey, kSecret),
     {CKA_EXTRACTABLE, kF}},
    {"SSF33", CKO_SECRET_KEY, CKA_KEY_TYPE, CKK_SSF33, Is<ObjKeySecretSSF33>(),
     Join(kKey, kSecret), {CKA_PRIVATE, kT}},
    {"SCB2", CKO_SECRET_KEY, CKA_KEY_TYPE, CKK_SCB2, Is<ObjKeySecretSCB2>(),
     Join(kKey, kSecret), {CKA_ID, {'i', 'd'}}},
};

// A template of class and subtype, both as 8-byte CK_ULONGs, plus extras.
struct Template {
    // attrs points at these two members, so changing cls or subtype after construction changes the
    // template too. For the same reason a copied Template would still point into the original,
    // which would have to stay alive.
    CK_ULONG cls;
    CK_ULONG subtype;
    std::vector<CK_ATTRIBUTE> attrs;

    Template(const Case& c, bool withClass, bool withSubtype) : cls(c.cls), subtype(c.subtype) {
        if (withClass) attrs.push_back({CKA_CLASS, &cls, sizeof(cls)});
        if (withSubtype && c.subtypeAttr != 0) {
            attrs.push_back({c.subtypeAttr, &subtype, sizeof(subtype)});
        }
    }
    // Calls the leaf directly and so gets the error code, where CreateObjFromTemplate shows only
    // an empty pointer.
    CK_RV SetOn(IObj& obj) const { return obj.SetAttributes(attrs.data(), attrs.size()); }
};

// Asks for the length with a null buffer first, then fetches the value into a buffer of that size.
// An empty attribute needs no second call. On an error the status is what counts, and the returned
// bytes have no meaning.
Bytes Read(const IObj& obj, CK_ATTRIBUTE_TYPE type, CK_RV* rv) {
    uint32_t len = 0;
    *rv = obj.GetAttribute(static_cast<uint32_t>(type), nullptr, &len);
    Bytes value(len);
    if (*rv == CKR_OK && len != 0) {
        *rv = obj.GetAttribute(static_cast<uint32_t>(type), value.data(), &len);
    }
    return value;
}

void ExpectValue(const IObj& obj, const Expect& e, const std::string& where) {
    CK_RV rv = CKR_OK;
    // An expected empty value would also match a failed read of length 0, so the status is checked
    // as well.
    const Bytes value = Read(obj, e.type, &rv);
    EXPECT_EQ(CKR_OK, rv) << where << " attribute 0x" << std::hex << e.type;
    EXPECT_EQ(e.value, value) << where << " attribute 0x" << std::hex << e.type;
}

TEST(ObjClasses, MinimalTemplateReadsBackDefaults) {
    for (const Case& c : kCases) {
        // Only class and subtype are given, so whatever else is read back was filled in by the
        // object itself.
        Template t(c, true, true);
        const ObjPtr obj = CreateObjFromTemplate(t.attrs.data(), t.attrs.size());
        ASSERT_TRUE(obj) << c.name;
        EXPECT_TRUE(c.isLeaf(obj.get())) << c.name;
        EXPECT_EQ(0u, obj->GetHandle()) << c.name;
        for (const Expect& e : kStorage) ExpectValue(*obj, e, c.name);
        for (const Expect& e : c.defaults) ExpectValue(*obj, e, c.name);
        CK_ULONG cls = 0;
        EXPECT_EQ(CKR_OK, GetAttrClass(obj.get(), &cls)) << c.name;
        EXPECT_EQ(c.cls, cls) << c.name;
    }
}

TEST(ObjClasses, GivenValueIsNeverOverridden) {
    for (const Case& c : kCases) {
        Template t(c, true, true);
        // The attribute takes a non-const pointer, so the value is copied out of the const table;
        // the copy must live until creation is done.
        Bytes given = c.given.value;
        t.attrs.push_back({c.given.type, given.data(), given.size()});
        const ObjPtr obj = CreateObjFromTemplate(t.attrs.data(), t.attrs.size());
        ASSERT_TRUE(obj) << c.name;
        ExpectValue(*obj, c.given, c.name);
        // Validating again (as a re-read of a stored object does) keeps it too.
        EXPECT_EQ(CKR_OK, obj->SetAttributes(nullptr, 0)) << c.name;
        ExpectValue(*obj, c.given, c.name);
    }
}

// Validation of each leaf made directly, with a wrong or missing class or
// subtype.
TEST(ObjClasses, WrongOrMissingClassAndType) {
    for (const Case& c : kCases) {
        // Creates a valid leaf of the row's type. The checks then empty it and call its own
        // validation, since creation from a wrong class could pick another leaf or none.
        const auto leaf = [&c] {
            Template t(c, true, true);
            return CreateObjFromTemplate(t.attrs.data(), t.attrs.size());
        };
        ASSERT_TRUE(leaf()) << c.name;

        ObjPtr obj = leaf();
        // Without this the class from the creation would still be present, and leaving it out of
        // the template would go unnoticed.
        obj->ClearAttributes();
        Template noClass(c, false, true);
        EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, noClass.SetOn(*obj)) << c.name << ": no class";

        obj->ClearAttributes();
        Template wrongClass(c, true, true);
        // Any other class will do; data objects get the secret-key class, the rest the data class.
        wrongClass.cls = c.cls == CKO_DATA ? CKO_SECRET_KEY : CKO_DATA;
        EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, wrongClass.SetOn(*obj)) << c.name << ": class";

        if (c.subtypeAttr == 0) continue;
        obj->ClearAttributes();
        Template noType(c, true, false);
        EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, noType.SetOn(*obj)) << c.name << ": no type";

        obj->ClearAttributes();
        Template wrongType(c, true, true);
        // AES becomes DES and every other subtype AES. For the certificate row CKK_AES is likewise
        // a number other than CKC_X_509.
        wrongType.subtype = c.subtype == CKK_AES ? CKK_DES : CKK_AES;
        EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, wrongType.SetOn(*obj)) << c.name << ": type";
    }
}

TEST(ObjClasses, PairsWithoutCreator) {
    struct Pair {
        const char* name;
        CK_OBJECT_CLASS cls;
        CK_ATTRIBUTE_TYPE subtypeAttr;
        CK_ULONG subtype;
    };
    // Creation has to give an empty pointer for each, whether no leaf is found or the chosen leaf
    // refuses.
    const Pair kPairs[] = {
        {"DES2", CKO_SECRET_KEY, CKA_KEY_TYPE, CKK_DES2},
        {"secret without key type", CKO_SECRET_KEY, 0, 0},
        {"DSA public", CKO_PUBLIC_KEY, CKA_KEY_TYPE, CKK_DSA},
        {"WTLS certificate", CKO_CERTIFICATE, CKA_CERTIFICATE_TYPE, CKC_WTLS},
        {"mechanism", CKO_MECHANISM, 0, 0},
        {"hardware feature", CKO_HW_FEATURE, 0, 0},
        // Without a key type the RSA leaf is chosen and refuses the template.
        {"private without key type", CKO_PRIVATE_KEY, 0, 0},
    };
    for (const Pair& p : kPairs) {
        CK_ULONG cls = p.cls;
        CK_ULONG sub = p.subtype;
        std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof(cls)}};
        if (p.subtypeAttr != 0) t.push_back({p.subtypeAttr, &sub, sizeof(sub)});
        EXPECT_FALSE(CreateObjFromTemplate(t.data(), t.size())) << p.name;
    }
}

TEST(ObjClasses, PrivateKeyClassAndSubtypeQuirks) {
    // CKA_CERTIFICATE_TYPE before CKA_KEY_TYPE picks subtype 0 (RSA), whose
    // validation then refuses the EC key type.
    CK_ULONG cls = CKO_PRIVATE_KEY;
    CK_ULONG certType = CKC_X_509;
    CK_ULONG ec = CKK_EC;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                        {CKA_CERTIFICATE_TYPE, &certType, sizeof(certType)},
                        {CKA_KEY_TYPE, &ec, sizeof(ec)}};
    EXPECT_FALSE(CreateObjFromTemplate(t, 3));
    // The same three attributes on an RSA leaf made directly: the stray certificate type is
    // tolerated, and the key type alone decides between success and refusal.
    ObjKeyPrivateRSA rsa;
    CK_ULONG rsaType = CKK_RSA;
    t[2].pValue = &rsaType;
    EXPECT_EQ(CKR_OK, rsa.SetAttributes(t, 3));
    rsa.ClearAttributes();
    t[2].pValue = &ec;
    EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, rsa.SetAttributes(t, 3));

    // A class value longer than 4 bytes: the private-key class answers the
    // read's own result, the public-key class CKR_TEMPLATE_INCOMPLETE.
    const uint8_t longClass[5] = {3, 0, 0, 0, 0};
    // The bytes are a little-endian 3, the private-key class, with one zero too many, so for prv
    // the value is right and only the length is wrong.
    CK_ATTRIBUTE bad[] = {{CKA_CLASS, (void*)longClass, sizeof(longClass)},
                          {CKA_KEY_TYPE, &rsaType, sizeof(rsaType)}};
    ObjKeyPrivateRSA prv;
    EXPECT_EQ(CKR_VENDOR_BUFFER_TOO_SMALL, prv.SetAttributes(bad, 2));
    ObjKeyPublicRSA pub;
    EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, pub.SetAttributes(bad, 2));
}

TEST(ObjClasses, MechanismObjectNeedsOnlyClass) {
    CK_ULONG cls = CKO_MECHANISM;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)}};
    ObjMech mech;
    // A null template is allowed here; it just runs the validation, which finds no class.
    EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, mech.SetAttributes(nullptr, 0));
    EXPECT_EQ(CKR_OK, mech.SetAttributes(t, 1));
    std::vector<uint32_t> types;
    mech.ListAttributeTypes(types);
    // Unlike for the leaves in the table, no defaults are added: the class given is all that is
    // listed.
    EXPECT_EQ(std::vector<uint32_t>{CKA_CLASS}, types);
}

TEST(ObjClasses, PublicEcKeyHasNoModulus) {
    CK_ULONG cls = CKO_PUBLIC_KEY;
    CK_ULONG ec = CKK_EC;
    uint8_t point[4] = {9, 8, 7, 6};
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                        {CKA_KEY_TYPE, &ec, sizeof(ec)},
                        {CKA_EC_POINT, point, sizeof(point)}};
    const ObjPtr obj = CreateObjFromTemplate(t, 3);
    ASSERT_TRUE(obj);
    // Attributes of RSA and private keys must be absent, not just empty, after the defaults are
    // filled in.
    EXPECT_FALSE(obj->HasAttribute(CKA_MODULUS));
    EXPECT_FALSE(obj->HasAttribute(CKA_SENSITIVE));
}

}  // namespace
