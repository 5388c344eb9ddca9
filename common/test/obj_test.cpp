/*
 * Tests how an object is created from a template and how its attributes are stored and read. Three
 * creators are registered for one test class during static initialization, and
 * CreateObjFromTemplate chooses among them by class and subtype; KindOf turns the result into an
 * enum that the tables can compare. The test on registering twice relies on that first
 * registration. The other tests work on a bare object from the fixture and cover the buffer rules,
 * the 32-bit limits and the typed helper functions.
 */
#include "common/objects/obj.h"
#include "common/objects/obj_attr.h"
#include "common/result_codes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Classes and subtypes no real object class uses, so these tests do not
// depend on which classes the module registers.
constexpr CK_OBJECT_CLASS kTestClass = CKO_VENDOR_DEFINED | 0x7E57;
constexpr CK_ULONG kSubA = 0x0A;  // given as a key type
constexpr CK_ULONG kSubB = 0x0B;  // given as a certificate type
// Selected when a template names neither a key type nor a certificate type.
constexpr CK_ULONG kSubNone = 0;

// The three types add nothing to IObj; they differ only so that dynamic_cast can tell which
// creator ran.
struct ObjA : IObj {};
struct ObjB : IObj {};
struct ObjNone : IObj {};

// The initializer of this constant does the registering, so the creators are in place before main
// runs the tests.
const bool kRegistered = [] {
    RegisterObjCreator(kTestClass, kSubA, [] { return ObjPtr(new ObjA); });
    RegisterObjCreator(kTestClass, kSubB, [] { return ObjPtr(new ObjB); });
    RegisterObjCreator(kTestClass, kSubNone, [] { return ObjPtr(new ObjNone); });
    return true;
}();

enum class Made { Nothing, A, B, None };

// Tests null first, since a refused template gives no object. Whatever is neither ObjA nor ObjB
// counts as None, so a new kind needs its own line here.
Made KindOf(const ObjPtr& obj) {
    if (!obj) return Made::Nothing;
    if (dynamic_cast<ObjA*>(obj.get())) return Made::A;
    if (dynamic_cast<ObjB*>(obj.get())) return Made::B;
    return Made::None;
}

TEST(ObjFromTemplate, ClassAndSubtypeSelection) {
    const CK_ULONG cls8 = kTestClass;
    const uint32_t cls4 = static_cast<uint32_t>(kTestClass);
    const uint16_t cls2 = 0x7E57;
    // The low 32 bits equal kTestClass, so code that merely cut the value down would accept it.
    const CK_ULONG clsHigh = (1ULL << 32) | kTestClass;
    const CK_ULONG subA8 = kSubA;
    const uint32_t subB4 = static_cast<uint32_t>(kSubB);
    // No creator is registered for this subtype, and the result is no object rather than a
    // fallback to kSubNone.
    const CK_ULONG unknownSub = 0x77;
    const char label[] = "x";
    // A type whose low 32 bits are CKA_CLASS.
    const CK_ATTRIBUTE_TYPE aliasOfClass = 1ULL << 32;

    struct Case {
        const char* name;
        std::vector<CK_ATTRIBUTE> attrs;
        Made expect;
    };
    // Class and subtype may be 4 or 8 bytes wide. When both subtype attributes are present, the
    // first usable one in template order wins: the certificate type placed ahead of the key type
    // gives B, and the reverse gives A. A 2-byte key type is passed over, so the certificate type
    // after it decides. A 2-byte class, in contrast, leaves no class at all.
    const Case kCases[] = {
        {"class as 8 bytes", {{CKA_CLASS, (void*)&cls8, 8}}, Made::None},
        {"class as 4 bytes", {{CKA_CLASS, (void*)&cls4, 4}}, Made::None},
        {"class as 2 bytes", {{CKA_CLASS, (void*)&cls2, 2}}, Made::Nothing},
        {"class value NULL", {{CKA_CLASS, nullptr, 4}}, Made::Nothing},
        {"no class", {{CKA_KEY_TYPE, (void*)&subA8, 8}}, Made::Nothing},
        {"class wider than 32 bits", {{CKA_CLASS, (void*)&clsHigh, 8}}, Made::Nothing},
        {"key type as 8 bytes",
         {{CKA_CLASS, (void*)&cls8, 8}, {CKA_KEY_TYPE, (void*)&subA8, 8}}, Made::A},
        {"certificate type before key type",
         {{CKA_CERTIFICATE_TYPE, (void*)&subB4, 4}, {CKA_CLASS, (void*)&cls8, 8},
          {CKA_KEY_TYPE, (void*)&subA8, 8}},
         Made::B},
        {"key type before certificate type",
         {{CKA_KEY_TYPE, (void*)&subA8, 8}, {CKA_CERTIFICATE_TYPE, (void*)&subB4, 4},
          {CKA_CLASS, (void*)&cls8, 8}},
         Made::A},
        {"2-byte key type is skipped",
         {{CKA_KEY_TYPE, (void*)&cls2, 2}, {CKA_CERTIFICATE_TYPE, (void*)&subB4, 4},
          {CKA_CLASS, (void*)&cls4, 4}},
         Made::B},
        {"unknown subtype", {{CKA_CLASS, (void*)&cls8, 8}, {CKA_KEY_TYPE, (void*)&unknownSub, 8}},
         Made::Nothing},
        {"type above 32 bits only", {{aliasOfClass, (void*)&cls8, 8}}, Made::Nothing},
        {"type above 32 bits beside a class",
         {{CKA_CLASS, (void*)&cls8, 8}, {aliasOfClass, (void*)&cls8, 8}}, Made::Nothing},
        {"NULL value with a length",
         {{CKA_CLASS, (void*)&cls8, 8}, {CKA_LABEL, nullptr, 5}}, Made::Nothing},
        {"empty label", {{CKA_CLASS, (void*)&cls8, 8}, {CKA_LABEL, (void*)label, 0}}, Made::None},
    };
    for (const Case& c : kCases) {
        std::vector<CK_ATTRIBUTE> attrs = c.attrs;
        const ObjPtr obj = CreateObjFromTemplate(attrs.data(), attrs.size());
        EXPECT_EQ(KindOf(obj), c.expect) << c.name;
        // The caller's template is never written.
        for (size_t i = 0; i < attrs.size(); ++i) {
            EXPECT_EQ(attrs[i].ulValueLen, c.attrs[i].ulValueLen) << c.name;
        }
        if (!obj) continue;
        CK_ULONG cls = 0;
        EXPECT_EQ(GetAttrClass(obj.get(), &cls), CKR_OK) << c.name;
        EXPECT_EQ(cls, kTestClass) << c.name;
        uint32_t len = 0;
        // The null buffer asks only for the size. It is 4 even when the template gave the class as
        // 8 bytes, so the value is stored in 32 bits.
        EXPECT_EQ(obj->GetAttribute(CKA_CLASS, nullptr, &len), CKR_OK) << c.name;
        EXPECT_EQ(len, 4u) << c.name;
        // A new object has handle 0 until a manager assigns one.
        EXPECT_EQ(obj->GetHandle(), 0u) << c.name;
    }
    EXPECT_FALSE(CreateObjFromTemplate(nullptr, 3));
}

TEST(ObjFromTemplate, RegisteringAPairTwiceKeepsTheFirst) {
    // The result is 0 when the pair is already taken and 1 when it is new. This creator makes an
    // ObjB, so a replaced entry would show up as Made::B below.
    EXPECT_EQ(RegisterObjCreator(kTestClass, kSubA, [] { return ObjPtr(new ObjB); }), 0);
    const CK_ULONG cls = kTestClass;
    const CK_ULONG sub = kSubA;
    const CK_ATTRIBUTE attrs[] = {{CKA_CLASS, (void*)&cls, 8}, {CKA_KEY_TYPE, (void*)&sub, 8}};
    EXPECT_EQ(KindOf(CreateObjFromTemplate(attrs, 2)), Made::A);
    EXPECT_EQ(RegisterObjCreator(kTestClass, 0x99, [] { return ObjPtr(new ObjB); }), 1);
}

class ObjAttrTest : public ::testing::Test {
protected:
    ObjNone obj;
};

TEST_F(ObjAttrTest, GetAttributeProtocol) {
    const uint32_t four = 0x11223344;
    ASSERT_EQ(obj.SetAttribute(CKA_CLASS, &four, 4), CKR_OK);
    ASSERT_EQ(obj.SetAttribute(CKA_LABEL, nullptr, 0), CKR_OK);

    struct Case {
        const char* name;
        uint32_t type;
        bool withBuffer;
        uint32_t capacity;
        CK_RV rv;
        uint32_t lenAfter;
        bool written;
    };
    // The length goes in as capacity and comes out as value size, with exceptions. An absent
    // attribute sets it to 0, and a short buffer leaves it at 3 without telling that 4 are needed.
    // A size query ignores the 99 passed in. On success the whole capacity is cleared first: with
    // 256 bytes, 4 hold the value and 252 become zero.
    const Case kCases[] = {
        {"absent", CKA_VALUE, true, 16, CKR_VENDOR_NOT_FOUND, 0, false},
        {"size query", CKA_CLASS, false, 99, CKR_OK, 4, false},
        {"short buffer", CKA_CLASS, true, 3, CKR_VENDOR_BUFFER_TOO_SMALL, 3, false},
        {"exact buffer", CKA_CLASS, true, 4, CKR_OK, 4, true},
        {"large buffer zeroed", CKA_CLASS, true, 256, CKR_OK, 4, true},
        {"empty value", CKA_LABEL, true, 8, CKR_OK, 0, true},
    };
    for (const Case& c : kCases) {
        // Filled with 0xEE so that both stray writes and the zeroing can be seen.
        std::vector<uint8_t> buf(256, 0xEE);
        uint32_t len = c.capacity;
        EXPECT_EQ(obj.GetAttribute(c.type, c.withBuffer ? buf.data() : nullptr, &len), c.rv)
            << c.name;
        EXPECT_EQ(len, c.lenAfter) << c.name;
        std::vector<uint8_t> expect(256, 0xEE);
        if (c.written) {
            std::fill(expect.begin(), expect.begin() + c.capacity, 0);
            if (c.type == CKA_CLASS) std::memcpy(expect.data(), &four, 4);
        }
        EXPECT_EQ(buf, expect) << c.name;
    }
    uint8_t b = 0;
    EXPECT_EQ(obj.GetAttribute(CKA_CLASS, &b, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(ObjAttrTest, SetAttributesRefusesWhatDoesNotFit32Bits) {
    const CK_ULONG cls = CKO_DATA;
    const char text[] = "abc";
    struct Case {
        const char* name;
        CK_ATTRIBUTE attr;
    };
    // Cut to 32 bits, the first type would become CKA_LABEL and the second length would become 3,
    // so both would look valid. They have to be refused before any narrowing.
    const Case kCases[] = {
        {"type above 32 bits", {(1ULL << 32) | CKA_LABEL, (void*)text, 3}},
        {"length above 32 bits", {CKA_LABEL, (void*)text, (1ULL << 32) | 3}},
        {"NULL value with a length", {CKA_LABEL, nullptr, 3}},
    };
    for (const Case& c : kCases) {
        ObjNone o;
        // The class entry in front is valid, so the refusal is due to the second entry alone.
        const CK_ATTRIBUTE attrs[] = {{CKA_CLASS, (void*)&cls, 8}, c.attr};
        EXPECT_EQ(o.SetAttributes(attrs, 2), CKR_ARGUMENTS_BAD) << c.name;
        EXPECT_FALSE(o.HasAttribute(CKA_LABEL)) << c.name;
        EXPECT_FALSE(o.HasAttribute(c.attr.type)) << c.name;
    }
    // A null array is an argument error only when entries are promised; with a count of 0 the
    // complaint is the incomplete template.
    EXPECT_EQ(obj.SetAttributes(nullptr, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(obj.SetAttributes(nullptr, 0), CKR_TEMPLATE_INCOMPLETE);
}

TEST_F(ObjAttrTest, UlongReadsAreZeroExtendedAndBounded) {
    const uint8_t one = 0x7F;
    const uint64_t wide = 0x0102030405060708ULL;
    // The same eight bytes are accepted as a label but refused for CKA_VALUE_LEN, a number that
    // has to fit in 32 bits.
    ASSERT_EQ(obj.SetAttribute(CKA_MODULUS_BITS, &one, 1), CKR_OK);
    ASSERT_EQ(obj.SetAttribute(CKA_LABEL, &wide, 8), CKR_OK);
    ASSERT_EQ(obj.SetAttribute(CKA_VALUE_LEN, &wide, 8), CKR_ARGUMENTS_BAD);

    // Starting with all bits set shows that a 1-byte value also clears the upper bytes: the result
    // is exactly 0x7F.
    CK_ULONG out = ~0UL;
    EXPECT_EQ(GetAttrModulusBits(&obj, &out), CKR_OK);
    EXPECT_EQ(out, 0x7FUL);
    // A failed read must leave the caller's variable alone, so the 5 has to survive.
    out = 5;
    EXPECT_EQ(GetAttrUlong(&obj, CKA_LABEL, &out), CKR_VENDOR_BUFFER_TOO_SMALL);
    EXPECT_EQ(out, 5UL);

    const CK_ULONG fid = 0xA020;
    ASSERT_EQ(SetAttrUlong(&obj, CKA_VENDOR_KEY_FID, &fid), CKR_OK);
    uint32_t fid32 = 0;
    EXPECT_EQ(GetAttrKeyFid(&obj, fid32), CKR_OK);
    EXPECT_EQ(fid32, 0xA020u);
    const CK_ULONG tooWide = 1ULL << 32;
    EXPECT_EQ(SetAttrUlong(&obj, CKA_VENDOR_KEY_FID, &tooWide), CKR_ARGUMENTS_BAD);
    // The refused value did not disturb the stored one, which still reads 0xA020.
    EXPECT_EQ(GetAttrKeyFid(&obj, fid32), CKR_OK);
    EXPECT_EQ(fid32, 0xA020u);
}

TEST_F(ObjAttrTest, BytesAndBools) {
    std::vector<uint8_t> v{1, 2, 3};
    // An absent attribute leaves the vector untouched, whereas one that is present but empty
    // succeeds and clears it.
    EXPECT_EQ(GetAttrValue(&obj, v), CKR_VENDOR_NOT_FOUND);
    EXPECT_EQ(v, (std::vector<uint8_t>{1, 2, 3}));
    ASSERT_EQ(obj.SetAttribute(CKA_VALUE, nullptr, 0), CKR_OK);
    EXPECT_TRUE(obj.HasAttribute(CKA_VALUE));
    EXPECT_EQ(GetAttrValue(&obj, v), CKR_OK);
    EXPECT_TRUE(v.empty());

    ASSERT_EQ(SetAttrValue(&obj, std::vector<uint8_t>{9, 8}), CKR_OK);
    // The shorter second value replaces the first completely, with nothing of {9, 8} left behind.
    ASSERT_EQ(SetAttrValue(&obj, std::vector<uint8_t>{7}), CKR_OK);
    SecureBytes secret;
    EXPECT_EQ(GetAttrValue(&obj, secret), CKR_OK);
    EXPECT_EQ(std::vector<uint8_t>(secret.begin(), secret.end()), std::vector<uint8_t>{7});

    const CK_BBOOL yes = CK_TRUE;
    CK_BBOOL got = CK_FALSE;
    ASSERT_EQ(SetAttrToken(&obj, &yes), CKR_OK);
    EXPECT_EQ(GetAttrToken(&obj, &got), CKR_OK);
    EXPECT_EQ(got, CK_TRUE);

    std::vector<uint32_t> types;
    obj.ListAttributeTypes(types);
    // Types are listed in ascending order: CKA_TOKEN comes first although CKA_VALUE was set
    // earlier.
    EXPECT_EQ(types, (std::vector<uint32_t>{CKA_TOKEN, CKA_VALUE}));
    obj.ClearAttributes();
    EXPECT_FALSE(obj.HasAttribute(CKA_TOKEN));
    EXPECT_EQ(obj.Validate(), CKR_TEMPLATE_INCOMPLETE);
}

}  // namespace
