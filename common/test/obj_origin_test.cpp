/*
 * Checks which trust and history attributes a caller may claim, what a new object reads for them,
 * and which key material each key type must carry. Templates are built by chained Tmpl calls, and
 * the attribute arrays given to the code under test point into the bytes Tmpl owns. The history
 * test creates an object, applies SetNewObjectHistory, reads the flags through BoolOf, then
 * repeats the reads on a copy that went through the file format. Another test cuts those records
 * out of the file to reach the class defaults. The material test removes or empties one required
 * attribute at a time.
 */
#include "common/objects/obj_origin.h"

#include "common/obj_store/store_wren.h"
#include "common/objects/obj_attr.h"
#include "common/result_codes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A template that owns its values.
class Tmpl {
public:
    // Stores the value in the machine's own byte order and at the full width of CK_ULONG, as a
    // caller's template would.
    Tmpl& Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
        const auto* p = reinterpret_cast<const uint8_t*>(&value);
        return Data(type, Bytes(p, p + sizeof(value)));
    }
    Tmpl& Bool(CK_ATTRIBUTE_TYPE type, bool value) {
        return Data(type, Bytes{static_cast<uint8_t>(value ? CK_TRUE : CK_FALSE)});
    }
    // Appends without looking for an earlier entry, so giving a type twice leaves two entries. To
    // replace a value, call Without first.
    Tmpl& Data(CK_ATTRIBUTE_TYPE type, const Bytes& value) {
        types_.push_back(type);
        values_.push_back(value);
        return *this;
    }
    // Drops each entry of the type and returns a new template; this one stays as it was, so a full
    // template can be reused for many variants.
    Tmpl Without(CK_ATTRIBUTE_TYPE type) const {
        Tmpl out;
        for (size_t i = 0; i < types_.size(); ++i) {
            if (types_[i] != type) out.Data(types_[i], values_[i]);
        }
        return out;
    }
    // The returned entries point into values_, so they are valid only while this Tmpl lives and
    // gets no further entries. An empty value becomes a null pointer with length 0.
    std::vector<CK_ATTRIBUTE> Attrs() {
        std::vector<CK_ATTRIBUTE> attrs;
        for (size_t i = 0; i < types_.size(); ++i) {
            attrs.push_back({types_[i], values_[i].empty() ? nullptr : values_[i].data(),
                             values_[i].size()});
        }
        return attrs;
    }
    // The result is null when the template is refused, so callers test it before use.
    ObjPtr Make() {
        std::vector<CK_ATTRIBUTE> attrs = Attrs();
        return CreateObjFromTemplate(attrs.data(), attrs.size());
    }

private:
    std::vector<CK_ATTRIBUTE_TYPE> types_;
    std::vector<Bytes> values_;
};

Tmpl Key(CK_OBJECT_CLASS cls, CK_KEY_TYPE type) {
    Tmpl t;
    t.Ulong(CKA_CLASS, cls).Ulong(CKA_KEY_TYPE, type);
    return t;
}

// 0 or 1; 0xEE when absent, 0xDD when it cannot be read.
uint8_t BoolOf(const IObj& obj, CK_ATTRIBUTE_TYPE type) {
    // The two markers lie outside 0 and 1, which lets one comparison tell apart false, true,
    // absent and unreadable.
    if (!obj.HasAttribute(type)) return 0xEE;
    CK_BBOOL v = 0;
    return GetAttrBool(&obj, type, &v) == CKR_OK ? v : 0xDD;
}

TEST(NewObjectTemplate, WhoMayClaimWhat) {
    struct Case {
        const char* name;
        Tmpl tmpl;
        bool so;
        CK_RV want;
    };
    // CKA_TRUSTED is judged by value and role: only TRUE from a user is refused. The two history
    // attributes are refused for being named at all, even as FALSE and even for the SO. The case
    // with CKA_TOKEN in front shows that the check looks past the first entry.
    const Case kCases[] = {
        {"trusted, user", Tmpl().Bool(CKA_TRUSTED, true), false, CKR_ATTRIBUTE_READ_ONLY},
        {"trusted, SO", Tmpl().Bool(CKA_TRUSTED, true), true, CKR_OK},
        {"untrusted, user", Tmpl().Bool(CKA_TRUSTED, false), false, CKR_OK},
        {"trusted after other entries, user",
         Tmpl().Bool(CKA_TOKEN, true).Bool(CKA_TRUSTED, true), false, CKR_ATTRIBUTE_READ_ONLY},
        {"always sensitive, SO", Tmpl().Bool(CKA_ALWAYS_SENSITIVE, true), true,
         CKR_ATTRIBUTE_READ_ONLY},
        {"always sensitive FALSE, user", Tmpl().Bool(CKA_ALWAYS_SENSITIVE, false), false,
         CKR_ATTRIBUTE_READ_ONLY},
        {"never extractable, user", Tmpl().Bool(CKA_NEVER_EXTRACTABLE, true), false,
         CKR_ATTRIBUTE_READ_ONLY},
        {"sensitive and extractable, user",
         Tmpl().Bool(CKA_SENSITIVE, true).Bool(CKA_EXTRACTABLE, true), false, CKR_OK},
        {"empty template", Tmpl(), false, CKR_OK},
    };
    for (const Case& c : kCases) {
        // Attrs is not const, so the case is copied. The copy must outlive attrs, which points
        // into it.
        Tmpl t = c.tmpl;
        std::vector<CK_ATTRIBUTE> attrs = t.Attrs();
        EXPECT_EQ(c.want, CheckNewObjectTemplate(attrs.data(), attrs.size(), c.so)) << c.name;
    }
}

// What a new object reads after SetNewObjectHistory, by class, flags and
// origin.
TEST(NewObjectHistory, ByClassFlagsAndOrigin) {
    constexpr uint8_t kAbsent = 0xEE;
    struct Case {
        const char* name;
        Tmpl tmpl;
        ObjOrigin origin;
        // Expected BoolOf readings, with kAbsent where the class does not have the attribute at
        // all.
        uint8_t trusted, alwaysSensitive, neverExtractable;
    };
    // Created and unwrapped keys read 0 for both history flags, whatever they say now, because
    // their past is unknown. For generated and derived keys the flags follow the current state: a
    // generated EC private key with CKA_EXTRACTABLE true reads 1 for always sensitive and 0 for
    // never extractable. Private keys start out sensitive and not extractable, while AES keys
    // start out the other way round, so the same origin gives 1, 1 for one and 0, 0 for the other.
    const Case kCases[] = {
        {"certificate", Tmpl().Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509),
         ObjOrigin::kCreated, 0, kAbsent, kAbsent},
        {"certificate said trusted",
         Tmpl().Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
             .Bool(CKA_TRUSTED, true),
         ObjOrigin::kCreated, 1, kAbsent, kAbsent},
        {"RSA public", Key(CKO_PUBLIC_KEY, CKK_RSA), ObjOrigin::kGenerated, 0, kAbsent, kAbsent},
        {"EC public said trusted", Key(CKO_PUBLIC_KEY, CKK_EC).Bool(CKA_TRUSTED, true),
         ObjOrigin::kCreated, 1, kAbsent, kAbsent},
        {"RSA private, created", Key(CKO_PRIVATE_KEY, CKK_RSA), ObjOrigin::kCreated, kAbsent, 0, 0},
        {"RSA private, unwrapped", Key(CKO_PRIVATE_KEY, CKK_RSA), ObjOrigin::kUnwrapped, kAbsent,
         0, 0},
        {"RSA private, generated", Key(CKO_PRIVATE_KEY, CKK_RSA), ObjOrigin::kGenerated, kAbsent,
         1, 1},
        {"EC private, generated extractable",
         Key(CKO_PRIVATE_KEY, CKK_EC).Bool(CKA_EXTRACTABLE, true), ObjOrigin::kGenerated, kAbsent,
         1, 0},
        {"DH private, generated not sensitive",
         Key(CKO_PRIVATE_KEY, CKK_DH).Bool(CKA_SENSITIVE, false), ObjOrigin::kGenerated, kAbsent,
         0, 1},
        {"AES, generated with defaults", Key(CKO_SECRET_KEY, CKK_AES), ObjOrigin::kGenerated, 0,
         0, 0},
        {"AES, generated sensitive and fixed",
         Key(CKO_SECRET_KEY, CKK_AES).Bool(CKA_SENSITIVE, true).Bool(CKA_EXTRACTABLE, false),
         ObjOrigin::kGenerated, 0, 1, 1},
        {"AES, derived sensitive", Key(CKO_SECRET_KEY, CKK_AES).Bool(CKA_SENSITIVE, true),
         ObjOrigin::kDerived, 0, 1, 0},
        {"3DES, created sensitive and fixed",
         Key(CKO_SECRET_KEY, CKK_DES3).Bool(CKA_SENSITIVE, true).Bool(CKA_EXTRACTABLE, false),
         ObjOrigin::kCreated, 0, 0, 0},
        {"AES, unwrapped, said trusted by the SO",
         Key(CKO_SECRET_KEY, CKK_AES).Bool(CKA_TRUSTED, true).Bool(CKA_SENSITIVE, true),
         ObjOrigin::kUnwrapped, 1, 0, 0},
    };
    for (const Case& c : kCases) {
        Tmpl t = c.tmpl;
        const ObjPtr obj = t.Make();
        ASSERT_TRUE(obj) << c.name;
        std::vector<CK_ATTRIBUTE> attrs = t.Attrs();
        // The template is passed along with the object. A public key whose template is silent
        // about trust must read 0 here, although the class default for a stored one is 1.
        ASSERT_EQ(CKR_OK, SetNewObjectHistory(obj.get(), attrs.data(), attrs.size(), c.origin))
            << c.name;
        EXPECT_EQ(c.trusted, BoolOf(*obj, CKA_TRUSTED)) << c.name;
        EXPECT_EQ(c.alwaysSensitive, BoolOf(*obj, CKA_ALWAYS_SENSITIVE)) << c.name;
        EXPECT_EQ(c.neverExtractable, BoolOf(*obj, CKA_NEVER_EXTRACTABLE)) << c.name;

        // The token keeps what the new object says; a stored object that
        // says nothing reads the class defaults, as it always did.
        std::vector<uint8_t> file;
        // The flags must be in the file itself: if they were left out, the reread object would
        // fall back to the class defaults, and a plain public key would turn from 0 to 1.
        ASSERT_EQ(CKR_OK, SerializeObjFile(*obj, file)) << c.name;
        const ObjPtr reread = ParseObjFile(file);
        ASSERT_TRUE(reread) << c.name;
        EXPECT_EQ(c.trusted, BoolOf(*reread, CKA_TRUSTED)) << c.name;
        EXPECT_EQ(c.alwaysSensitive, BoolOf(*reread, CKA_ALWAYS_SENSITIVE)) << c.name;
        EXPECT_EQ(c.neverExtractable, BoolOf(*reread, CKA_NEVER_EXTRACTABLE)) << c.name;
    }
}

TEST(NewObjectHistory, StoredObjectsWithoutTheValuesReadAsBefore) {
    // Files of an object that named neither trust nor history.
    const ObjPtr pub = Key(CKO_PUBLIC_KEY, CKK_RSA).Make();
    const ObjPtr prv = Key(CKO_PRIVATE_KEY, CKK_EC).Make();
    ASSERT_TRUE(pub && prv);
    for (const ObjPtr& obj : {pub, prv}) {
        std::vector<uint8_t> full;
        ASSERT_EQ(CKR_OK, SerializeObjFile(*obj, full));
        // Drop the three records from the file.
        std::vector<uint8_t> file;
        // Each record is a 4-byte type, a 4-byte length and then the value, with both numbers
        // stored low byte first. A 4-byte value thus takes 12 bytes, and the next record starts at
        // pos + 12. The condition makes sure a whole header is left to read.
        for (size_t pos = 0; pos + 8 <= full.size();) {
            // The top byte is cast before the shift because it would otherwise be a signed int,
            // and a byte of 0x80 or more shifted by 24 does not fit in one.
            const uint32_t type = full[pos] | full[pos + 1] << 8 | full[pos + 2] << 16 |
                                  static_cast<uint32_t>(full[pos + 3]) << 24;
            const uint32_t len = full[pos + 4] | full[pos + 5] << 8 | full[pos + 6] << 16 |
                                 static_cast<uint32_t>(full[pos + 7]) << 24;
            // Kept records are copied with header and value together, so the file stays well
            // formed.
            if (type != CKA_TRUSTED && type != CKA_ALWAYS_SENSITIVE && type != CKA_NEVER_EXTRACTABLE)
                file.insert(file.end(), full.begin() + pos, full.begin() + pos + 8 + len);
            pos += 8 + len;
        }
        const ObjPtr reread = ParseObjFile(file);
        ASSERT_TRUE(reread);
        if (obj == pub) {
            // The default is the opposite of what a new object gets: silence in a stored file
            // reads as 1.
            EXPECT_EQ(1, BoolOf(*reread, CKA_TRUSTED));
        } else {
            EXPECT_EQ(1, BoolOf(*reread, CKA_ALWAYS_SENSITIVE));
            EXPECT_EQ(1, BoolOf(*reread, CKA_NEVER_EXTRACTABLE));
        }
    }
}

// Each key type with all of its material passes; without any one piece of
// it, or with that piece empty, CKR_TEMPLATE_INCOMPLETE.
TEST(KeyMaterial, EachRequiredAttributeOfEachKeyType) {
    // The same three bytes serve as modulus, point and AES value alike, so the check passes on
    // presence and non-empty content and does not judge sizes.
    const Bytes some = {0x01, 0x02, 0x03};
    struct Case {
        const char* name;
        CK_OBJECT_CLASS cls;
        CK_KEY_TYPE type;
        std::vector<CK_ATTRIBUTE_TYPE> needed;
    };
    // An RSA private key is complete without its public exponent, and an EC private key needs its
    // curve parameters as well as the value.
    const Case kCases[] = {
        {"RSA public", CKO_PUBLIC_KEY, CKK_RSA, {CKA_MODULUS, CKA_PUBLIC_EXPONENT}},
        {"RSA private", CKO_PRIVATE_KEY, CKK_RSA, {CKA_MODULUS, CKA_PRIVATE_EXPONENT}},
        {"EC public", CKO_PUBLIC_KEY, CKK_EC, {CKA_EC_PARAMS, CKA_EC_POINT}},
        {"EC private", CKO_PRIVATE_KEY, CKK_EC, {CKA_EC_PARAMS, CKA_VALUE}},
        {"DH public", CKO_PUBLIC_KEY, CKK_DH, {CKA_PRIME, CKA_BASE, CKA_VALUE}},
        {"DH private", CKO_PRIVATE_KEY, CKK_DH, {CKA_PRIME, CKA_BASE, CKA_VALUE}},
        {"generic secret", CKO_SECRET_KEY, CKK_GENERIC_SECRET, {CKA_VALUE}},
        {"RC2", CKO_SECRET_KEY, CKK_RC2, {CKA_VALUE}},
        {"RC4", CKO_SECRET_KEY, CKK_RC4, {CKA_VALUE}},
        {"DES", CKO_SECRET_KEY, CKK_DES, {CKA_VALUE}},
        {"3DES", CKO_SECRET_KEY, CKK_DES3, {CKA_VALUE}},
        {"AES", CKO_SECRET_KEY, CKK_AES, {CKA_VALUE}},
        {"SSF33", CKO_SECRET_KEY, CKK_SSF33, {CKA_VALUE}},
        {"SCB2", CKO_SECRET_KEY, CKK_SCB2, {CKA_VALUE}},
    };
    for (const Case& c : kCases) {
        size_t count = 0;
        const CK_ATTRIBUTE_TYPE* types = KeyMaterialTypes(c.cls, c.type, &count);
        // The vectors are compared element by element, so the order of the returned types counts
        // too.
        EXPECT_EQ(c.needed, std::vector<CK_ATTRIBUTE_TYPE>(types, types + count)) << c.name;

        Tmpl full = Key(c.cls, c.type);
        for (CK_ATTRIBUTE_TYPE t : c.needed) full.Data(t, some);
        const ObjPtr whole = full.Make();
        ASSERT_TRUE(whole) << c.name;
        EXPECT_EQ(CKR_OK, CheckKeyMaterial(whole.get())) << c.name;
        // Each required type is tested twice, once missing and once present with length 0, and
        // both must give the same code.
        for (CK_ATTRIBUTE_TYPE t : c.needed) {
            const ObjPtr without = full.Without(t).Make();
            ASSERT_TRUE(without) << c.name;
            EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, CheckKeyMaterial(without.get()))
                << c.name << " without 0x" << std::hex << t;
            // Without comes first because Data only appends; otherwise the full value would remain
            // beside the empty one.
            const ObjPtr empty = full.Without(t).Data(t, Bytes()).Make();
            ASSERT_TRUE(empty) << c.name;
            EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, CheckKeyMaterial(empty.get()))
                << c.name << " with 0x" << std::hex << t << " empty";
        }
    }
    // Certificates and data objects carry no key material.
    const ObjPtr cert =
        Tmpl().Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).Make();
    const ObjPtr data = Tmpl().Ulong(CKA_CLASS, CKO_DATA).Make();
    ASSERT_TRUE(cert && data);
    EXPECT_EQ(CKR_OK, CheckKeyMaterial(cert.get()));
    EXPECT_EQ(CKR_OK, CheckKeyMaterial(data.get()));
}

}  // namespace
