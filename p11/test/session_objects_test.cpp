// Creating, reading, changing, finding and destroying objects through the
// C_* functions, against a formatted virtual card.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "common/objects/obj.h"
#include "p11/p11_session_manager.h"
#include "p11/session_object_manager.h"
#include "p11/test/object_templates.h"
#include "p11/test/session_card_fixture.h"

namespace {

using object_test::Bytes;
using object_test::Tmpl;
using session_card::kUserPin;

// Checks the return codes of the object calls together with what a refused call must leave
// untouched: output handles, caller buffers and stored attributes. The helpers wrap the ordinary
// path (make an object, search for it, read an attribute back), which leaves the test bodies to
// state the unusual cases. They report trouble through EXPECT and still return a value, so a test
// runs on after a failed helper. Login state sits behind the C_* functions and is not passed to
// the helpers: a test opens a session and, where private objects are involved, logs in before it
// creates or reads them. Tables of cases run in order against one card, so what an earlier row
// creates or changes is still there for later rows.
class ObjectSessions : public session_card::CardSessions {
protected:
    CK_OBJECT_HANDLE Create(CK_SESSION_HANDLE h, Tmpl t) {
        // Stays CK_INVALID_HANDLE if the call fails, so later uses of the result fail too instead
        // of hitting some other object.
        CK_OBJECT_HANDLE o = CK_INVALID_HANDLE;
        EXPECT_EQ(CKR_OK, C_CreateObject(h, t.data(), t.size(), &o));
        return o;
    }
    // Every handle the search returns, fetched in pages of pageSize.
    std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE h, Tmpl t, CK_ULONG pageSize = 64) {
        // A page that is not full ends the search. When the matches divide evenly, one more call
        // is needed: 3 matches with pageSize 3 give pages of 3 and 0. pageSize must be at least 1,
        // because with 0 a count of 0 would look like a full page and the loop would not end.
        std::vector<CK_OBJECT_HANDLE> found;
        EXPECT_EQ(CKR_OK, C_FindObjectsInit(h, t.data(), t.size()));
        std::vector<CK_OBJECT_HANDLE> page(pageSize);
        CK_ULONG n = 0;
        do {
            EXPECT_EQ(CKR_OK, C_FindObjects(h, page.data(), pageSize, &n));
            found.insert(found.end(), page.begin(), page.begin() + n);
        } while (n == pageSize);
        EXPECT_EQ(CKR_OK, C_FindObjectsFinal(h));
        return found;
    }
    // Reads in the usual two steps: a call with a null pointer asks for the length, a second one
    // fills a buffer of that size. If the length query is refused, the single byte EE comes back
    // as a marker, which tests compare against to show that an attribute could not be read. An
    // empty result means the attribute is there with length 0.
    Bytes Attr(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE a = {type, nullptr, 0};
        if (C_GetAttributeValue(h, o, &a, 1) != CKR_OK) return Bytes{0xEE};
        Bytes value(a.ulValueLen);
        a.pValue = value.data();
        EXPECT_EQ(CKR_OK, C_GetAttributeValue(h, o, &a, 1));
        value.resize(a.ulValueLen);
        return value;
    }
    CK_ULONG FreeMemory() {
        CK_TOKEN_INFO info;
        EXPECT_EQ(CKR_OK, C_GetTokenInfo(slotId_, &info));
        return info.ulFreePublicMemory;
    }
    static Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

    static const object_test::RsaParts& Key1() {
        // Generated on first use and then shared by the tests of this process, since making an RSA
        // key is slow.
        static const object_test::RsaParts key = object_test::NewRsaKey(1024);
        return key;
    }
};

TEST_F(ObjectSessions, CreateObjectCodes) {
    // Taken before any object exists. The table below leaves a token object on the card, which
    // uses up memory, so free + 1 bytes is still too much when the size cases run.
    const CK_ULONG free = FreeMemory();
    Tmpl noModulus;
    noModulus.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true);
    // Differs from noModulus by the one added entry, so the change from CKR_TEMPLATE_INCOMPLETE to
    // CKR_TEMPLATE_INCONSISTENT comes from the 64-byte modulus alone.
    Tmpl shortModulus = noModulus;
    shortModulus.Data(CKA_MODULUS, Bytes(64, 0xC3));
    Tmpl absurd = object_test::DataObject(false, "absurd").Data(CKA_VALUE, Bytes(4, 1));
    // The last entry is the CKA_VALUE just appended. It now claims the largest CK_ULONG while only
    // 4 bytes stand behind it, so the call has to refuse on the length before it reads the value.
    absurd[absurd.size() - 1].ulValueLen = ~CK_ULONG(0);

    struct Case {
        const char* name;
        bool readWrite;
        bool login;
        Tmpl tmpl;
        CK_RV expected;
    };
    // The login column matters as much as the template: the same secret key template is refused in
    // a read/write session without login and accepted in a read-only one, where it becomes a
    // public object.
    const Case kCases[] = {
        {"token object, read-only session", false, true, object_test::DataObject(true, "a"),
         CKR_SESSION_READ_ONLY},
        {"public token data object", true, false, object_test::DataObject(true, "a"), CKR_OK},
        {"session data object, read-only session", false, false,
         object_test::DataObject(false, "a"), CKR_OK},
        // Secret keys default to private in a read/write session only.
        {"secret key without login", true, false, object_test::SecretKey(false, Bytes(16, 1), false),
         CKR_USER_NOT_LOGGED_IN},
        {"secret key, read-only session", false, false,
         object_test::SecretKey(false, Bytes(16, 1), false), CKR_OK},
        {"private data object without login", true, false,
         object_test::DataObject(true, "p").Bool(CKA_PRIVATE, true), CKR_USER_NOT_LOGGED_IN},
        {"key file id given", true, true,
         object_test::SecretKey(false, Bytes(16, 1), false).Ulong(CKA_VENDOR_KEY_FID, 0x11),
         CKR_ATTRIBUTE_READ_ONLY},
        {"token RSA key without modulus", true, true, noModulus, CKR_TEMPLATE_INCOMPLETE},
        {"RSA key with a 64-byte modulus", true, true, shortModulus, CKR_TEMPLATE_INCONSISTENT},
        {"no class", true, false, Tmpl().Bool(CKA_TOKEN, false).Text(CKA_LABEL, "x"),
         CKR_TEMPLATE_INCONSISTENT},
        {"token object beyond the free memory", true, false,
         object_test::DataObject(true, "big").Data(CKA_VALUE, Bytes(free + 1, 7)), CKR_DEVICE_MEMORY},
        {"session object beyond the free memory", true, false,
         object_test::DataObject(false, "big").Data(CKA_VALUE, Bytes(free + 1, 7)),
         CKR_DEVICE_MEMORY},
        {"absurd value length", true, false, absurd, CKR_DEVICE_MEMORY},
        {"NULL value with a length", true, false, object_test::DataObject(false, "n").Null(CKA_ID, 5),
         CKR_ARGUMENTS_BAD},
    };
    // Each row gets a session of its own. Closing the last open session also ends the login, so a
    // row with login set to false really starts logged out after one that logged in, and the next
    // Login does not meet a user who is already logged in.
    for (const Case& c : kCases) {
        const CK_SESSION_HANDLE h =
            Open(c.readWrite ? CKF_SERIAL_SESSION | CKF_RW_SESSION : CKF_SERIAL_SESSION);
        if (c.login) {
            ASSERT_EQ(CKR_OK, Login(h, CKU_USER, kUserPin)) << c.name;
        }
        Tmpl t = c.tmpl;
        // A recognizable value that is not a result: a refused create must leave the caller's
        // handle variable as it was, which the check below the call verifies.
        CK_OBJECT_HANDLE o = 0x5A5A;
        EXPECT_EQ(c.expected, C_CreateObject(h, t.data(), t.size(), &o)) << c.name;
        if (c.expected != CKR_OK) {
            EXPECT_EQ(0x5A5Au, o) << c.name;
        }
        ASSERT_EQ(CKR_OK, C_CloseSession(h));
    }

    const CK_SESSION_HANDLE h = Open();
    CK_OBJECT_HANDLE o = 0;
    // A null template with a count of 2 and a null place for the new handle are both caller
    // errors, reported as such even though the second template is valid by itself.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_CreateObject(h, nullptr, 2, &o));
    Tmpl t = object_test::DataObject(false, "x");
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_CreateObject(h, t.data(), t.size(), nullptr));
}

// CKA_PRIVATE left open: keys with secrets are private in a read/write
// session, everything is public in a read-only one. The first CKA_TOKEN entry
// decides where the object lives.
TEST_F(ObjectSessions, CreatedObjectsTakeTheirDefaults) {
    // The login made through rw counts for ro as well, since PKCS#11 keeps one login state per
    // application and token. Both sessions are therefore logged in, and the differing CKA_PRIVATE
    // defaults in the table come from read/write against read-only.
    const CK_SESSION_HANDLE rw = Open();
    ASSERT_EQ(CKR_OK, Login(rw, CKU_USER, kUserPin));
    const CK_SESSION_HANDLE ro = Open(CKF_SERIAL_SESSION);
    const Bytes kTrue{CK_TRUE}, kFalse{CK_FALSE};
    struct Case {
        const char* name;
        CK_SESSION_HANDLE session;
        Tmpl tmpl;
        // Held as raw bytes so that it compares directly with what Attr returns; a refused read
        // gives EE and matches neither kTrue nor kFalse.
        Bytes isPrivate;
        bool sessionHandle;
    };
    const Case kCases[] = {
        {"data object", rw, object_test::DataObject(true, "d"), kFalse, false},
        {"secret key", rw, object_test::SecretKey(true, Bytes(16, 2), true), kTrue, false},
        {"secret key, read-only", ro, object_test::SecretKey(false, Bytes(16, 2), true), kFalse,
         true},
        {"two CKA_TOKEN entries", rw, object_test::DataObject(false, "t").Bool(CKA_TOKEN, true),
         kFalse, true},
    };
    for (const Case& c : kCases) {
        const CK_OBJECT_HANDLE o = Create(c.session, c.tmpl);
        EXPECT_EQ(c.isPrivate, Attr(rw, o, CKA_PRIVATE)) << c.name;
        // Bit 31 of a handle marks a session object, and it has to agree with CKA_TOKEN. For the
        // row with two CKA_TOKEN entries the first says false, so the bit is set and the attribute
        // reads back as CK_FALSE although true came later. Reading goes through rw even for the
        // object made in ro, because session objects are visible to the other sessions too.
        EXPECT_EQ(c.sessionHandle, (o & 0x80000000u) != 0) << c.name;
        EXPECT_EQ(Bytes{CK_BBOOL(c.sessionHandle ? CK_FALSE : CK_TRUE)}, Attr(rw, o, CKA_TOKEN))
            << c.name;
    }
}

// One call answers every entry; the result is the most important problem.
TEST_F(ObjectSessions, GetAttributeValueAnswersEveryEntry) {
    const CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(CKR_OK, Login(h, CKU_USER, kUserPin));
    const CK_OBJECT_HANDLE data = Create(h, object_test::DataObject(true, "a label"));
    const CK_OBJECT_HANDLE key = Create(h, object_test::SecretKey(false, Bytes(16, 9), true));

    {
        // Preset with a pattern so that a write of only part of the value shows. CKO_DATA is 0, so
        // if just the low 4 bytes were written, the upper half would still hold 5A bytes.
        CK_ULONG cls = 0x5A5A5A5A5A5A5A5Aul;
        char label[3];
        CK_ATTRIBUTE t[] = {
            {CKA_LABEL, label, sizeof(label)},   // too short
            {CKA_MODULUS, nullptr, 0},           // absent
            {CKA_CLASS, &cls, sizeof(cls)},      // a whole CK_ULONG
            {CKA_LABEL, nullptr, 99},            // size query
        };
        // Two entries fail here, the short label buffer first and the absent modulus second, and
        // the absent type wins over the short buffer. The failures do not stop the entries after
        // them: the class is written and the last label entry is answered with 7, the length of "a
        // label", its incoming 99 being ignored because the pointer is null.
        EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, C_GetAttributeValue(h, data, t, 4));
        EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, t[0].ulValueLen);
        EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, t[1].ulValueLen);
        EXPECT_EQ(sizeof(CK_ULONG), t[2].ulValueLen);
        EXPECT_EQ(CK_ULONG(CKO_DATA), cls);
        EXPECT_EQ(7u, t[3].ulValueLen);
    }
    {
        uint32_t narrow = 0;
        CK_ATTRIBUTE t[] = {
            {CKA_CLASS, &narrow, sizeof(narrow)},  // 4 bytes cannot hold a CK_ULONG
            {CKA_CLASS, nullptr, 0},
        };
        // The first entry is refused and marked unavailable, yet the second, a length query for
        // the same attribute, is still answered with the full size.
        EXPECT_EQ(CKR_BUFFER_TOO_SMALL, C_GetAttributeValue(h, data, t, 2));
        EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, t[0].ulValueLen);
        EXPECT_EQ(0u, narrow);
        EXPECT_EQ(sizeof(CK_ULONG), t[1].ulValueLen);
    }
    {
        uint8_t value[32];
        // The buffer is twice the size of the 16-byte key value, so size cannot be the reason for
        // the refusal, and the fill pattern shows that not one byte of the key was copied out.
        memset(value, 0xA5, sizeof(value));
        CK_ULONG keyType = 0;
        CK_ATTRIBUTE t[] = {
            {CKA_VALUE, value, sizeof(value)},
            {CKA_KEY_TYPE, &keyType, sizeof(keyType)},
            {0x7FFF0001, nullptr, 0},
        };
        // Sensitive is the code reported although the third entry has a type the object does not
        // hold. The key type between the two is delivered as usual.
        EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, C_GetAttributeValue(h, key, t, 3));
        EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, t[0].ulValueLen);
        EXPECT_EQ(Bytes(32, 0xA5), Bytes(value, value + sizeof(value)));
        EXPECT_EQ(CK_ULONG(CKK_AES), keyType);
        EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, t[2].ulValueLen);
    }
    // A null template with a count of 1 is an argument error, while a sound query on a handle that
    // was never given out is a handle error.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GetAttributeValue(h, data, nullptr, 1));
    CK_ATTRIBUTE query = {CKA_CLASS, nullptr, 0};
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_GetAttributeValue(h, 0x7777, &query, 1));
}

// Secret parts of a sensitive or non-extractable object never leave, also
// when its flags are kept in a form the object model cannot read as one
// byte. C_CreateObject refuses such a flag; an object that holds one (made
// before that check) is placed straight into the session objects.
TEST_F(ObjectSessions, ProtectedValuesNeverLeave) {
    const CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(CKR_OK, Login(h, CKU_USER, kUserPin));
    Tmpl rsa = object_test::RsaPrivateKey(false, Key1(), Bytes{7});
    // Not sensitive, but not extractable: one of the two flags is enough to hold back the private
    // parts. The modulus is public and stays readable on the same object.
    rsa.Bool(CKA_SENSITIVE, false).Bool(CKA_EXTRACTABLE, false);
    Tmpl wideFlag = object_test::SecretKey(false, Bytes(16, 5), false);
    // Two bytes where a flag should have one. The value must be withheld as if the flag were set,
    // not handed out because it could not be read.
    wideFlag.Data(CKA_SENSITIVE, Bytes{CK_TRUE, 0});
    Tmpl open = object_test::SecretKey(false, Bytes(16, 6), false);
    struct Case {
        const char* name;
        Tmpl tmpl;
        CK_ATTRIBUTE_TYPE type;
        CK_RV expected;
    };
    const Case kCases[] = {
        {"RSA private exponent, not extractable", rsa, CKA_PRIVATE_EXPONENT,
         CKR_ATTRIBUTE_SENSITIVE},
        {"RSA coefficient, not extractable", rsa, CKA_COEFFICIENT, CKR_ATTRIBUTE_SENSITIVE},
        {"RSA modulus, not extractable", rsa, CKA_MODULUS, CKR_OK},
        {"value, sensitive in two bytes", wideFlag, CKA_VALUE, CKR_ATTRIBUTE_SENSITIVE},
        {"value of an open key", open, CKA_VALUE, CKR_OK},
    };
    for (const Case& c : kCases) {
        Tmpl t = c.tmpl;
        CK_OBJECT_HANDLE o = CK_INVALID_HANDLE;
        // Only a refusal with CKR_ATTRIBUTE_VALUE_INVALID takes the detour: the object is built
        // from the same template and added to the session object manager directly. Its handle is
        // fetched after AddObject, so the C_GetAttributeValue call below can find it like any
        // created object. Another error leaves the handle invalid and shows up in that call.
        if (C_CreateObject(h, t.data(), t.size(), &o) == CKR_ATTRIBUTE_VALUE_INVALID) {
            const ObjPtr obj = CreateObjFromTemplate(t.data(), t.size());
            ASSERT_TRUE(obj) << c.name;
            ASSERT_EQ(CKR_OK, GetSessionManager()->GetSessionObjectManager()->AddObject(obj))
                << c.name;
            o = obj->GetHandle();
        }
        // Larger than any value of a 1024-bit key, whose modulus takes 128 bytes, so a refusal
        // cannot come from a short buffer.
        uint8_t buf[512];
        CK_ATTRIBUTE a = {c.type, buf, sizeof(buf)};
        EXPECT_EQ(c.expected, C_GetAttributeValue(h, o, &a, 1)) << c.name;
        if (c.expected != CKR_OK) {
            EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, a.ulValueLen) << c.name;
        }
    }
}

// x || y of a fresh point of the named curve, made by OpenSSL.
Bytes FreshEcPoint(const char* curve) {
    EVP_PKEY* key = EVP_EC_gen(curve);
    // Room to spare for the curves used: an uncompressed P-256 point takes 1 + 2 * 32 = 65 bytes.
    Bytes point(200);
    size_t len = 0;
    // Any failure ends with len 0 and so with an empty result, which the caller has to check. The
    // null test comes first so that OpenSSL is not asked about a missing key; freeing a null key
    // afterwards does nothing.
    if (key == nullptr || EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY,
                                                          point.data(), point.size(), &len) != 1)
        len = 0;
    EVP_PKEY_free(key);
    // Without this, len 0 would build a range whose start lies behind its end.
    if (len < 1) return Bytes();
    return Bytes(point.begin() + 1, point.begin() + len);  // without the 04
}

Bytes Prefixed(const Bytes& head, const Bytes& tail) {
    Bytes out = head;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// A point is taken as x || y, as 04 || x || y or as its DER OCTET STRING, in
// create, set and find alike, and always answered in DER, size queries
// included. A point of none of these forms or of another curve's length is
// refused and changes nothing.
TEST_F(ObjectSessions, EcPointFormsAndDerAnswer) {
    const CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(CKR_OK, Login(h, CKU_USER, kUserPin));
    struct Curve {
        const char* name;
        Bytes params;
        // The length byte of the DER OCTET STRING, which counts the leading 04 and both
        // coordinates: 1 + 2 * 32 = 65 = 0x41 for P-256 and 1 + 2 * 24 = 49 = 0x31 for prime192v1.
        // The code below also uses it to tell the two curves apart.
        uint8_t derLen;
    };
    const Curve kCurves[] = {
        {"P-256", {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 0x41},
        {"prime192v1", {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01}, 0x31},
    };
    for (const Curve& curve : kCurves) {
        SCOPED_TRACE(curve.name);
        const Bytes xy = FreshEcPoint(curve.name);
        // A second point on the same curve: the set calls change the key to it, and the searches
        // at the end must not match it.
        const Bytes other = FreshEcPoint(curve.name);
        ASSERT_FALSE(xy.empty());
        // For P-256 this is 04 41 04 followed by 64 bytes, 67 in all. The first 04 is the OCTET
        // STRING tag, the second belongs to the point itself.
        const Bytes der = Prefixed({0x04, curve.derLen, 0x04}, xy);
        const Bytes otherDer = Prefixed({0x04, curve.derLen, 0x04}, other);
        // Both arrays list the forms in the same order, so one index picks the same form for the
        // create and for the set that follows.
        const Bytes forms[] = {xy, Prefixed({0x04}, xy), der};
        const Bytes otherForms[] = {other, Prefixed({0x04}, other), otherDer};
        // In order: one byte short, a lead byte of 00 and then of 05 in place of 04, a DER length
        // one higher than the bytes that follow, and a proper point of the other curve, which is
        // 48 bytes where P-256 needs 64, or the reverse.
        const Bytes wrong[] = {
            Bytes(xy.begin() + 1, xy.end()),
            Prefixed({0x00}, xy),
            Prefixed({0x05}, xy),
            Prefixed({0x04, static_cast<uint8_t>(curve.derLen + 1), 0x04}, xy),
            FreshEcPoint(curve.derLen == 0x41 ? "prime192v1" : "P-256"),
        };
        auto keyTemplate = [&](CK_OBJECT_CLASS cls, bool token, const Bytes& point) {
            Tmpl t;
            t.Ulong(CKA_CLASS, cls).Ulong(CKA_KEY_TYPE, CKK_EC).Bool(CKA_TOKEN, token)
                .Data(CKA_EC_PARAMS, curve.params).Data(CKA_EC_POINT, point);
            // A private key also needs its value, in the length of the curve's coordinates. The
            // bytes are filler and do not belong to the point, so these tests rely on create and
            // set not checking that the two match.
            if (cls == CKO_PRIVATE_KEY) t.Data(CKA_VALUE, Bytes(curve.derLen == 0x41 ? 32 : 24, 7));
            return t;
        };

        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            // Public and private keys must treat the point alike, so each form is created and then
            // replaced on both.
            for (CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
                const CK_OBJECT_HANDLE o = Create(h, keyTemplate(cls, false, forms[i]));
                EXPECT_EQ(der, Attr(h, o, CKA_EC_POINT));
                Tmpl set;
                set.Data(CKA_EC_POINT, otherForms[i]);
                EXPECT_EQ(CKR_OK, C_SetAttributeValue(h, o, set.data(), 1));
                EXPECT_EQ(otherDer, Attr(h, o, CKA_EC_POINT));
            }
        }

        // The answer's length, and a buffer one byte short of it.
        const CK_OBJECT_HANDLE o = Create(h, keyTemplate(CKO_PUBLIC_KEY, false, xy));
        // The key was created from the bare x || y, so the reported length must already count the
        // three bytes added for DER: 67 for P-256, not 64. A buffer of 66 is then too small.
        CK_ATTRIBUTE a = {CKA_EC_POINT, nullptr, 0};
        ASSERT_EQ(CKR_OK, C_GetAttributeValue(h, o, &a, 1));
        EXPECT_EQ(der.size(), a.ulValueLen);
        Bytes small(der.size() - 1);
        a = {CKA_EC_POINT, small.data(), small.size()};
        EXPECT_EQ(CKR_BUFFER_TOO_SMALL, C_GetAttributeValue(h, o, &a, 1));

        // Each bad point is tried on a new key and on the existing one, and the existing key must
        // answer with its old point after every refused set.
        for (const Bytes& bad : wrong) {
            Tmpl t = keyTemplate(CKO_PUBLIC_KEY, false, bad);
            CK_OBJECT_HANDLE none = CK_INVALID_HANDLE;
            EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, C_CreateObject(h, t.data(), t.size(), &none))
                << bad.size();
            Tmpl set;
            set.Data(CKA_EC_POINT, bad);
            EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, C_SetAttributeValue(h, o, set.data(), 1))
                << bad.size();
            EXPECT_EQ(der, Attr(h, o, CKA_EC_POINT));
        }

        // A token key is found by its point in any form, and by no other.
        const CK_OBJECT_HANDLE onToken = Create(h, keyTemplate(CKO_PUBLIC_KEY, true, der));
        EXPECT_EQ(der, Attr(h, onToken, CKA_EC_POINT));
        for (const Bytes& form : forms) {
            Tmpl find;
            find.Ulong(CKA_KEY_TYPE, CKK_EC).Data(CKA_EC_POINT, form);
            EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{onToken}, Find(h, find)) << form.size();
        }
        for (const Bytes& form : otherForms) {
            Tmpl find;
            find.Ulong(CKA_KEY_TYPE, CKK_EC).Data(CKA_EC_POINT, form);
            EXPECT_TRUE(Find(h, find).empty()) << form.size();
        }
        EXPECT_EQ(CKR_OK, C_DestroyObject(h, onToken));
    }
}

// An attribute whose value is an array of attributes is kept by value and
// read back element by element.
TEST_F(ObjectSessions, ArrayAttributesRoundTrip) {
    // No login is needed: in a read-only session a secret key without CKA_PRIVATE becomes a public
    // object.
    const CK_SESSION_HANDLE h = Open(CKF_SERIAL_SESSION);
    CK_OBJECT_CLASS wantClass = CKO_SECRET_KEY;
    CK_BYTE wantLabel[] = {'w', 'k'};
    CK_ATTRIBUTE inner[] = {
        {CKA_CLASS, &wantClass, sizeof(wantClass)},
        {CKA_LABEL, wantLabel, sizeof(wantLabel)},
    };
    Tmpl t = object_test::SecretKey(false, Bytes(16, 4), false);
    t.Raw(CKA_WRAP_TEMPLATE, reinterpret_cast<const uint8_t*>(inner), sizeof(inner));
    const CK_OBJECT_HANDLE o = Create(h, t);
    // The caller's array may go away: the object keeps its own copy.
    memset(inner, 0, sizeof(inner));

    // Reading takes three calls: the first gives the size of the whole array in bytes, the second
    // fills in type and length of each element, the third delivers the values into buffers set in
    // the elements.
    CK_ATTRIBUTE query = {CKA_WRAP_TEMPLATE, nullptr, 0};
    ASSERT_EQ(CKR_OK, C_GetAttributeValue(h, o, &query, 1));
    ASSERT_EQ(2 * sizeof(CK_ATTRIBUTE), query.ulValueLen);
    // The zeroed elements have null value pointers, which makes the next call a length query for
    // each of them.
    CK_ATTRIBUTE elements[2] = {};
    query.pValue = elements;
    ASSERT_EQ(CKR_OK, C_GetAttributeValue(h, o, &query, 1));
    EXPECT_EQ(CKA_CLASS, elements[0].type);
    EXPECT_EQ(sizeof(CK_ULONG), elements[0].ulValueLen);
    EXPECT_EQ(CKA_LABEL, elements[1].type);
    EXPECT_EQ(2u, elements[1].ulValueLen);
    CK_ULONG cls = 0;
    CK_BYTE label[1];
    elements[0].pValue = &cls;
    elements[1].pValue = label;
    // The previous call left 2 here, the real length. It has to be reset to the buffer's size,
    // since the call takes this field as the room available; with 1 byte for a 2-byte label the
    // element is refused, while the class before it is still written.
    elements[1].ulValueLen = sizeof(label);
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, C_GetAttributeValue(h, o, &query, 1));
    EXPECT_EQ(CK_ULONG(CKO_SECRET_KEY), cls);
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, elements[1].ulValueLen);

    Tmpl ragged = object_test::SecretKey(false, Bytes(16, 4), false);
    // One byte less than two whole attributes. A length that is not a multiple of
    // sizeof(CK_ATTRIBUTE) cannot be an array, so the object is refused.
    ragged.Raw(CKA_WRAP_TEMPLATE, reinterpret_cast<const uint8_t*>(inner), sizeof(inner) - 1);
    CK_OBJECT_HANDLE none = CK_INVALID_HANDLE;
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, C_CreateObject(h, ragged.data(), ragged.size(), &none));
}

// Attributes that say what an object is, or bind it to key material, never
// change; a template with one such entry changes nothing at all.
TEST_F(ObjectSessions, SetAttributeValueRefusals) {
    const CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(CKR_OK, Login(h, CKU_USER, kUserPin));
    // Sensitive and not extractable from the start, so the rows that clear the first flag or set
    // the second try the direction that would weaken the key.
    const CK_OBJECT_HANDLE key = Create(
        h, object_test::SecretKey(false, Bytes(16, 3), true).Bool(CKA_EXTRACTABLE, false));
    const CK_OBJECT_HANDLE cert =
        Create(h, object_test::Certificate(false, Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, Bytes{1}));
    // An RSA private key made public on purpose: CKA_ALWAYS_AUTHENTICATE goes only with a private
    // object, so setting it on this one must fail on the value.
    Tmpl nonPrivate = object_test::RsaPrivateKey(false, Key1(), Bytes{2});
    nonPrivate.Bool(CKA_PRIVATE, false);
    const CK_OBJECT_HANDLE open = Create(h, nonPrivate);

    struct Case {
        const char* name;
        CK_OBJECT_HANDLE object;
        Tmpl tmpl;
        CK_RV expected;
    };
    // Refusal follows the attribute and not whether the value would change: CKA_TOKEN false is
    // what this session key already has, and it is still read-only. The certificate's label is
    // fixed while its id may change. The rows share their objects, and the two that succeed come
    // last; the checks after the loop expect their values.
    const Case kCases[] = {
        {"class", key, Tmpl().Ulong(CKA_CLASS, CKO_DATA), CKR_ATTRIBUTE_READ_ONLY},
        {"key type", key, Tmpl().Ulong(CKA_KEY_TYPE, CKK_DES3), CKR_ATTRIBUTE_READ_ONLY},
        {"certificate type", cert, Tmpl().Ulong(CKA_CERTIFICATE_TYPE, 1), CKR_ATTRIBUTE_READ_ONLY},
        {"local", key, Tmpl().Bool(CKA_LOCAL, true), CKR_ATTRIBUTE_READ_ONLY},
        {"always sensitive", key, Tmpl().Bool(CKA_ALWAYS_SENSITIVE, false), CKR_ATTRIBUTE_READ_ONLY},
        {"never extractable", key, Tmpl().Bool(CKA_NEVER_EXTRACTABLE, true),
         CKR_ATTRIBUTE_READ_ONLY},
        {"key file id", key, Tmpl().Ulong(CKA_VENDOR_KEY_FID, 0x21), CKR_ATTRIBUTE_READ_ONLY},
        {"token", key, Tmpl().Bool(CKA_TOKEN, false), CKR_ATTRIBUTE_READ_ONLY},
        {"private", key, Tmpl().Bool(CKA_PRIVATE, false), CKR_ATTRIBUTE_READ_ONLY},
        {"modifiable", key, Tmpl().Bool(CKA_MODIFIABLE, true), CKR_ATTRIBUTE_READ_ONLY},
        {"sensitive off", key, Tmpl().Bool(CKA_SENSITIVE, false), CKR_ATTRIBUTE_READ_ONLY},
        {"extractable on", key, Tmpl().Bool(CKA_EXTRACTABLE, true), CKR_ATTRIBUTE_READ_ONLY},
        {"sensitive in two bytes", key, Tmpl().Data(CKA_SENSITIVE, Bytes{1, 0}),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"label first, then class", key, Tmpl().Text(CKA_LABEL, "new").Ulong(CKA_CLASS, CKO_DATA),
         CKR_ATTRIBUTE_READ_ONLY},
        {"certificate label", cert, Tmpl().Text(CKA_LABEL, "new"), CKR_ATTRIBUTE_READ_ONLY},
        {"always authenticate on a public private key", open,
         Tmpl().Bool(CKA_ALWAYS_AUTHENTICATE, true), CKR_ATTRIBUTE_VALUE_INVALID},
        {"value length above 32 bits", key, Tmpl().Ulong(CKA_VALUE_LEN, 0x100000000ul),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"NULL value with a length", key, Tmpl().Null(CKA_LABEL, 4), CKR_ARGUMENTS_BAD},
        {"certificate id", cert, Tmpl().Data(CKA_ID, Bytes{9}), CKR_OK},
        {"label", key, Tmpl().Text(CKA_LABEL, "relabelled"), CKR_OK},
    };
    for (const Case& c : kCases) {
        // Compared again after each refused row. In the row with a label followed by a class, it
        // shows that the valid first entry was not applied before the second was rejected.
        const Bytes labelBefore = Attr(h, c.object, CKA_LABEL);
        Tmpl t = c.tmpl;
        EXPECT_EQ(c.expected, C_SetAttributeValue(h, c.object, t.data(), t.size())) << c.name;
        if (c.expected != CKR_OK) {
            EXPECT_EQ(labelBefore, Attr(h, c.object, CKA_LABEL)) << c.name;
        }
    }
    // The class reads back as an 8-byte CK_ULONG with the low byte first, so this comparison
    // expects a 64-bit little-endian host.
    const Bytes secretKeyClass = {CKO_SECRET_KEY, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(secretKeyClass, Attr(h, key, CKA_CLASS));
    EXPECT_EQ(Bytes{CK_TRUE}, Attr(h, key, CKA_SENSITIVE));
    EXPECT_EQ(Bytes{9}, Attr(h, cert, CKA_ID));
    EXPECT_EQ(Text("relabelled"), Attr(h, key, CKA_LABEL));
    // The unknown handle is what gets reported, even with an empty template that would change
    // nothing.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_SetAttributeValue(h, 0x7777, nullptr, 0));
}

// A token object whose new values cannot be written to the card keeps the
// values it had, in memory as on the card. (A value larger than a card file
// can be, though the card has room for it.)
TEST_F(ObjectSessions, FailedWriteBackLeavesTheObjectAsItWas) {
    const CK_SESSION_HANDLE h = Open();
    const CK_OBJECT_HANDLE o = Create(h, object_test::DataObject(true, "kept"));
    const size_t kBeyondOneFile = 0x10000 + 16;
    // Makes sure the 65552-byte value passes the free memory check, so that the failure comes from
    // the write itself and the restoring of old values is really exercised.
    ASSERT_GT(FreeMemory(), kBeyondOneFile);
    Tmpl t;
    // The label comes first and is valid by itself. If the object kept any part of a failed
    // change, it would now be called "lost".
    t.Text(CKA_LABEL, "lost").Data(CKA_VALUE, Bytes(kBeyondOneFile, 1));
    const CK_RV rv = C_SetAttributeValue(h, o, t.data(), t.size());
    EXPECT_NE(CKR_OK, rv);
    // Values beyond the free memory are refused before anything changes.
    Tmpl huge;
    huge.Data(CKA_VALUE, Bytes(4, 1));
    // Only 4 bytes stand behind the claimed length, so the refusal must come from the length,
    // before the value is read.
    huge[0].ulValueLen = 0xFFFFFFF0ul;
    EXPECT_EQ(CKR_DEVICE_MEMORY, C_SetAttributeValue(h, o, huge.data(), huge.size()));
    EXPECT_EQ(Text("kept"), Attr(h, o, CKA_LABEL));
    EXPECT_EQ(Bytes(), Attr(h, o, CKA_VALUE));
    // Another session, which reloads the objects, sees the same.
    const CK_SESSION_HANDLE other = Open();
    EXPECT_EQ(Text("kept"), Attr(other, o, CKA_LABEL));
}

TEST_F(ObjectSessions, FindPagesThroughTheMatches) {
    const CK_SESSION_HANDLE h = Open();
    std::vector<CK_OBJECT_HANDLE> made;
    // The handles are kept in creation order and compared as a sequence, so the search has to
    // return matches in that order too.
    for (int i = 0; i < 3; ++i) made.push_back(Create(h, object_test::DataObject(true, "page")));
    Create(h, object_test::DataObject(true, "other"));
    Create(h, object_test::DataObject(false, "page"));  // session objects are never found

    // With 3 matches, sizes 1 and 3 end on a full page and need an extra empty one, size 2 ends on
    // a page of 1, and 64 takes everything at once.
    for (CK_ULONG pageSize : {1ul, 2ul, 3ul, 64ul}) {
        EXPECT_EQ(made, Find(h, Tmpl().Text(CKA_LABEL, "page"), pageSize)) << pageSize;
    }
    // Pages of 2: 2, then 1, then none, and none again.
    Tmpl t = Tmpl().Text(CKA_LABEL, "page");
    ASSERT_EQ(CKR_OK, C_FindObjectsInit(h, t.data(), t.size()));
    CK_OBJECT_HANDLE page[2];
    // A stale count, so that a call which fails to set it is noticed.
    CK_ULONG n = 99;
    for (CK_ULONG expected : {2ul, 1ul, 0ul, 0ul}) {
        ASSERT_EQ(CKR_OK, C_FindObjects(h, page, 2, &n));
        EXPECT_EQ(expected, n);
    }
    // Nothing is written into an empty array.
    CK_OBJECT_HANDLE sentinel = 0x1234;
    n = 99;
    EXPECT_EQ(CKR_OK, C_FindObjects(h, &sentinel, 0, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(0x1234u, sentinel);
    // A null array is fine as long as no handles are asked for; with room for 2 claimed, as in the
    // last of these calls, it is an argument error.
    EXPECT_EQ(CKR_OK, C_FindObjects(h, nullptr, 0, &n));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_FindObjects(h, page, 2, nullptr));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_FindObjects(h, nullptr, 2, &n));
    // A second Init starts over.
    ASSERT_EQ(CKR_OK, C_FindObjectsInit(h, t.data(), t.size()));
    // The first two matches come again although the search before had been read to its end and not
    // closed with C_FindObjectsFinal.
    ASSERT_EQ(CKR_OK, C_FindObjects(h, page, 2, &n));
    EXPECT_EQ(2u, n);
    EXPECT_EQ(CKR_OK, C_FindObjectsFinal(h));
    // Once closed, a search cannot be read further, but closing it a second time is not an error.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_FindObjects(h, page, 2, &n));
    EXPECT_EQ(CKR_OK, C_FindObjectsFinal(h));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_FindObjectsInit(h, nullptr, 1));
    Tmpl nullValue = Tmpl().Null(CKA_LABEL, 4);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_FindObjectsInit(h, nullValue.data(), 1));

    // No search starts while another operation runs.
    SessionOf(h)->SetActive(SESSION_OP_SIGN);
    EXPECT_EQ(CKR_OPERATION_ACTIVE, C_FindObjectsInit(h, t.data(), t.size()));
    SessionOf(h)->ClearActive(SESSION_OP_SIGN);
}

// Private objects are skipped until the user logs in, also within one search.
TEST_F(ObjectSessions, PrivateObjectsAreFoundOnlyAfterLogin) {
    const CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(CKR_OK, Login(h, CKU_USER, kUserPin));
    const CK_OBJECT_HANDLE pub = Create(h, object_test::DataObject(true, "x"));
    const CK_OBJECT_HANDLE priv =
        Create(h, object_test::DataObject(true, "x").Bool(CKA_PRIVATE, true));
    ASSERT_EQ(CKR_OK, C_Logout(h));

    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{pub}, Find(h, Tmpl().Text(CKA_LABEL, "x")));
    // EE is Attr's marker for a refused read: knowing the handle from before the logout does not
    // help to read the private object. Destroying it is refused as well, with a code of its own.
    EXPECT_EQ(Bytes{0xEE}, Attr(h, priv, CKA_LABEL));
    EXPECT_EQ(CKR_TOKEN_WRITE_PROTECTED, C_DestroyObject(h, priv));

    Tmpl t = Tmpl().Text(CKA_LABEL, "x");
    ASSERT_EQ(CKR_OK, C_FindObjectsInit(h, t.data(), t.size()));
    CK_OBJECT_HANDLE got[4];
    CK_ULONG n = 0;
    // Takes only the public object and leaves the search open. After the login the same search
    // delivers the private one and does not repeat the first, so login state is judged when
    // handles are fetched, not when the search starts.
    ASSERT_EQ(CKR_OK, C_FindObjects(h, got, 1, &n));
    EXPECT_EQ(1u, n);
    EXPECT_EQ(pub, got[0]);
    ASSERT_EQ(CKR_OK, Login(h, CKU_USER, kUserPin));
    ASSERT_EQ(CKR_OK, C_FindObjects(h, got, 4, &n));
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{priv}, std::vector<CK_OBJECT_HANDLE>(got, got + n));
    EXPECT_EQ(CKR_OK, C_FindObjectsFinal(h));
    EXPECT_EQ(Text("x"), Attr(h, priv, CKA_LABEL));
}

TEST_F(ObjectSessions, DestroyObjectCodes) {
    const CK_SESSION_HANDLE rw = Open();
    const CK_SESSION_HANDLE ro = Open(CKF_SERIAL_SESSION);
    const CK_OBJECT_HANDLE token = Create(rw, object_test::DataObject(true, "t"));
    // Stays on the card for the rest of the test, since CKA_DESTROYABLE false blocks its removal
    // even in a read/write session.
    const CK_OBJECT_HANDLE fixed =
        Create(rw, object_test::DataObject(true, "f").Bool(CKA_DESTROYABLE, false));
    // A read-only session may create and destroy session objects; only token objects are closed to
    // it.
    const CK_OBJECT_HANDLE mine = Create(ro, object_test::DataObject(false, "s"));

    EXPECT_EQ(CKR_SESSION_READ_ONLY, C_DestroyObject(ro, token));
    EXPECT_EQ(CKR_ACTION_PROHIBITED, C_DestroyObject(rw, fixed));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_DestroyObject(rw, 0x7777));
    EXPECT_EQ(CKR_OK, C_DestroyObject(rw, token));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_DestroyObject(rw, token));
    // An empty template matches every token object the session may see. Only the undestroyable one
    // is left, and the session object does not count.
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{fixed}, Find(rw, Tmpl()));

    // A session object may be destroyed through any session.
    ASSERT_EQ(std::vector<CK_OBJECT_HANDLE>{mine}, SessionOf(ro)->GetCreatedObjects());
    EXPECT_EQ(CKR_OK, C_DestroyObject(rw, mine));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_DestroyObject(ro, mine));
    const CK_OBJECT_HANDLE again = Create(ro, object_test::DataObject(false, "s"));
    EXPECT_EQ(CKR_OK, C_DestroyObject(ro, again));
    // The creating session drops a handle from its list when it destroys the object itself, as
    // with the second object here. The first was destroyed through the other session, and its
    // handle is still listed although the object is gone, so code that walks this list has to cope
    // with handles that are no longer valid.
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{mine}, SessionOf(ro)->GetCreatedObjects());
}

}  // namespace
