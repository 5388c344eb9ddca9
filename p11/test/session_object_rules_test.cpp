// What a caller may claim about a new key, through the C_* functions on the
// formatted virtual card: only the SO vouches for a key (CKA_TRUSTED), a
// key's history (CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE) follows from
// how it came to be, and a key template without its material is refused
// before anything reaches the card.
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "common/p11_types.h"
#include "p11/test/object_templates.h"
#include "p11/test/session_card_fixture.h"

namespace {

using object_test::Bytes;
using object_test::Tmpl;
using session_card::kSoPin;
using session_card::kUserPin;

// Checks the rules on key templates by creating, generating, wrapping and unwrapping keys on the
// virtual card and then reading attributes back. The ObjectRules fixture supplies a logged-in user
// session h_, shared RSA and EC test keys, template builders and a filter over the card's command
// log. Tables of lambdas or templates feed most tests: a row makes one object, and its return
// code, attributes or card writes are compared. A test that looks at the card's writes must clear
// the log right before the call it judges, since the log keeps growing, and tests that need the SO
// switch the login within the same session.
const Bytes kP256Params = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// Commands that change what the card holds.
const std::set<uint8_t> kWritingIns = {
    0xD6,  // UPDATE BINARY
    0xE0,  // CREATE FILE
    0xE4,  // DELETE FILE
    0xE5,  // WRITE PIN / WRITE SECRET KEY
    0xE3,  // CREATE KEY OBJECT
    0xE7,  // WRITE RSA COMPONENT
    0xE9,  // WRITE EC COMPONENT
    0x46,  // GENERATE KEY PAIR
    0xDA,  // PUT DATA
};

// A P-256 key made by OpenSSL: the private value and 04 || x || y.
struct EcParts {
    Bytes value, point;
};

// Fills a part only when OpenSSL hands it out, so after a failure that part stays empty and a
// template built from it counts as incomplete.
EcParts NewEcKey() {
    EcParts k;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) return k;
    BIGNUM* d = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1) {
        // The private value is padded on the left to the full 32 bytes. A number with a leading
        // zero byte, about one key in 256, would otherwise come out shorter.
        k.value.assign(32, 0);
        BN_bn2binpad(d, k.value.data(), static_cast<int>(k.value.size()));
    }
    // Runs also when the getter failed: d is then still null, which BN_clear_free accepts.
    // Otherwise it wipes the private number before freeing it.
    BN_clear_free(d);
    // Room for the uncompressed form, 1 + 32 + 32 = 65 bytes; len then cuts the copy to what was
    // really written.
    Bytes point(65);
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                        &len) == 1)
        k.point.assign(point.begin(), point.begin() + len);
    EVP_PKEY_free(key);
    return k;
}

// Fixture for the object tests, working in the session h_ with the user logged in. Its helpers
// return the raw CK_RV where a test has to compare refusals.
class ObjectRules : public session_card::UserSession {
protected:
    // Without a handle argument the call goes to h_. CK_INVALID_HANDLE is the mark for that, so
    // this helper cannot pass an invalid handle on to the module.
    CK_RV Create(Tmpl t, CK_OBJECT_HANDLE* o, CK_SESSION_HANDLE h = CK_INVALID_HANDLE) {
        return C_CreateObject(h == CK_INVALID_HANDLE ? h_ : h, t.data(), t.size(), o);
    }
    // A boolean attribute: 0 or 1, 0xEE when it cannot be read.
    CK_BBOOL ReadBool(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type,
                      CK_SESSION_HANDLE h = CK_INVALID_HANDLE) {
        // 0xEE is neither CK_TRUE nor CK_FALSE, so a failed read fails a comparison with either
        // value and cannot pass for FALSE.
        CK_BBOOL v = 0xEE;
        CK_ATTRIBUTE a = {type, &v, sizeof(v)};
        if (C_GetAttributeValue(h == CK_INVALID_HANDLE ? h_ : h, o, &a, 1) != CKR_OK) return 0xEE;
        return v;
    }
    // The template holds this one attribute and nothing else, which matters for the SO: a change
    // of CKA_TRUSTED is refused when another attribute comes with it.
    CK_RV SetBool(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type, bool value) {
        Tmpl t;
        t.Bool(type, value);
        return C_SetAttributeValue(h, o, t.data(), t.size());
    }
    // The token objects with that label.
    std::vector<CK_OBJECT_HANDLE> FindLabelled(CK_SESSION_HANDLE h, const std::string& label) {
        Tmpl t;
        t.Text(CKA_LABEL, label);
        return object_test::FindAll(h, t, 16);
    }
    // The writing commands the card received since the log was cleared.
    std::vector<uint8_t> CardWrites() {
        // Keeps the instruction bytes in log order, repeats included. Commands outside
        // kWritingIns, such as reads, are dropped, so an empty result means no listed write and
        // not that the card was left alone.
        std::vector<uint8_t> writes;
        for (const vcard::ApduLogEntry& e : card_->ApduLog()) {
            if (kWritingIns.count(e.ins) != 0) writes.push_back(e.ins);
        }
        return writes;
    }
    // The logout has to come first, as a second user type is refused while another is logged in.
    // If it fails, its code is returned and no login is tried. The session stays open, so its
    // handle and its public session objects remain usable.
    CK_RV SwitchToSo(CK_SESSION_HANDLE h) {
        const CK_RV rv = C_Logout(h);
        return rv == CKR_OK ? Login(h, CKU_SO, kSoPin) : rv;
    }
    CK_RV SwitchToUser(CK_SESSION_HANDLE h) {
        const CK_RV rv = C_Logout(h);
        return rv == CKR_OK ? Login(h, CKU_USER, kUserPin) : rv;
    }

    // Made on first use and then shared by the tests of the process, because generating a 2048-bit
    // key is slow. Its 256-byte modulus also sets the length of the wrapped blobs below.
    static const object_test::RsaParts& Rsa() {
        static const object_test::RsaParts key = object_test::NewRsaKey(2048);
        return key;
    }
    static const EcParts& Ec() {
        static const EcParts key = NewEcKey();
        return key;
    }

    // CKA_WRAP is set so that the key can serve C_WrapKey. CKA_TRUSTED is left out on purpose:
    // tests add it when they want to make a claim.
    static Tmpl RsaPublic(bool token, const std::string& label) {
        Tmpl t = object_test::RsaPublicKey(token, Rsa(), Bytes{7});
        t.Text(CKA_LABEL, label).Bool(CKA_WRAP, true);
        return t;
    }
    // An extractable AES session key that may leave under a trusted key only.
    static Tmpl GuardedAes() {
        Tmpl t = object_test::SecretKey(false, Bytes(16, 0x5C), false);
        // CKA_PRIVATE is false so that the session key outlives a logout;
        // WrapWithTrustedWaitsForTheSo uses it again after two changes of login.
        t.Bool(CKA_PRIVATE, false).Bool(CKA_EXTRACTABLE, true).Bool(CKA_WRAP_WITH_TRUSTED, true);
        return t;
    }
};

// New objects are not trusted unless the SO says so; a user can neither
// create nor make a trusted object, the SO can. What the token stores is
// read back as it was written.
TEST_F(ObjectRules, OnlyTheSoVouchesForAnObject) {
    const Bytes cert = {0x30, 0x03, 0x02, 0x01, 0x01};
    CK_MECHANISM aesGen = {CKM_AES_KEY_GEN, nullptr, 0};
    CK_MECHANISM rsaGen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    // A row's make runs once with a fresh handle. The trusted value counts only when want is
    // CKR_OK; the 0 in refused rows is not compared.
    struct Case {
        const char* name;
        std::function<CK_RV(CK_OBJECT_HANDLE*)> make;
        CK_RV want;
        CK_BBOOL trusted;  // read back when made
    };
    // Hands back the public half, the one that can carry CKA_TRUSTED. With trusted false the
    // attribute is left out altogether, so that row tests the default and not an explicit FALSE.
    const auto generatePair = [&](bool trusted, CK_OBJECT_HANDLE* o) {
        Tmpl pub;
        pub.Ulong(CKA_MODULUS_BITS, 1024);
        if (trusted) pub.Bool(CKA_TRUSTED, true);
        Tmpl prv;
        CK_OBJECT_HANDLE other = CK_INVALID_HANDLE;
        return C_GenerateKeyPair(h_, &rsaGen, pub.data(), pub.size(), prv.data(), prv.size(), o,
                                 &other);
    };
    // The rows cover three cases: CKA_TRUSTED absent reads back as FALSE, an explicit FALSE is
    // accepted, and TRUE is refused for the user whether the object is created or generated.
    const Case kCases[] = {
        {"public key", [&](CK_OBJECT_HANDLE* o) { return Create(RsaPublic(false, "p"), o); },
         CKR_OK, CK_FALSE},
        {"secret key",
         [&](CK_OBJECT_HANDLE* o) { return Create(object_test::SecretKey(false, Bytes(16, 1), true), o); },
         CKR_OK, CK_FALSE},
        {"certificate",
         [&](CK_OBJECT_HANDLE* o) { return Create(object_test::Certificate(false, cert, {1}), o); },
         CKR_OK, CK_FALSE},
        {"generated secret key",
         [&](CK_OBJECT_HANDLE* o) {
             Tmpl t;
             t.Ulong(CKA_VALUE_LEN, 16);
             return C_GenerateKey(h_, &aesGen, t.data(), t.size(), o);
         },
         CKR_OK, CK_FALSE},
        {"generated public key", [&](CK_OBJECT_HANDLE* o) { return generatePair(false, o); },
         CKR_OK, CK_FALSE},
        {"public key said untrusted",
         [&](CK_OBJECT_HANDLE* o) { return Create(RsaPublic(false, "p").Bool(CKA_TRUSTED, false), o); },
         CKR_OK, CK_FALSE},
        {"public key said trusted",
         [&](CK_OBJECT_HANDLE* o) { return Create(RsaPublic(true, "p").Bool(CKA_TRUSTED, true), o); },
         CKR_ATTRIBUTE_READ_ONLY, 0},
        {"secret key said trusted",
         [&](CK_OBJECT_HANDLE* o) {
             return Create(object_test::SecretKey(false, Bytes(16, 1), true).Bool(CKA_TRUSTED, true), o);
         },
         CKR_ATTRIBUTE_READ_ONLY, 0},
        {"certificate said trusted",
         [&](CK_OBJECT_HANDLE* o) {
             return Create(object_test::Certificate(false, cert, {1}).Bool(CKA_TRUSTED, true), o);
         },
         CKR_ATTRIBUTE_READ_ONLY, 0},
        {"generated secret key said trusted",
         [&](CK_OBJECT_HANDLE* o) {
             Tmpl t;
             t.Ulong(CKA_VALUE_LEN, 16).Bool(CKA_TRUSTED, true);
             return C_GenerateKey(h_, &aesGen, t.data(), t.size(), o);
         },
         CKR_ATTRIBUTE_READ_ONLY, 0},
        {"generated public key said trusted",
         [&](CK_OBJECT_HANDLE* o) { return generatePair(true, o); }, CKR_ATTRIBUTE_READ_ONLY, 0},
    };
    for (const Case& c : kCases) {
        CK_OBJECT_HANDLE o = CK_INVALID_HANDLE;
        // Stops at the first wrong result, since the handle is read right after and would mean
        // nothing.
        ASSERT_EQ(c.want, c.make(&o)) << c.name;
        if (c.want == CKR_OK) {
            EXPECT_EQ(c.trusted, ReadBool(o, CKA_TRUSTED)) << c.name;
        }
    }

    // A token key the user imported: the user cannot vouch for it, the SO
    // can, and nothing else in the same call.
    CK_OBJECT_HANDLE userKey = CK_INVALID_HANDLE;
    // Must be a token object: it has to survive the restart of the module at the end of the test.
    ASSERT_EQ(CKR_OK, Create(RsaPublic(true, "user"), &userKey));
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, SetBool(h_, userKey, CKA_TRUSTED, true));
    // Saying FALSE claims nothing, so the user may do it, just as in a creation template.
    EXPECT_EQ(CKR_OK, SetBool(h_, userKey, CKA_TRUSTED, false));
    EXPECT_EQ(CK_FALSE, ReadBool(userKey, CKA_TRUSTED));
    CK_OBJECT_HANDLE userCert = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, Create(object_test::Certificate(true, cert, {2}).Text(CKA_LABEL, "cert"),
                             &userCert));
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, SetBool(h_, userCert, CKA_TRUSTED, true));

    ASSERT_EQ(CKR_OK, SwitchToSo(h_));
    Tmpl labelAndTrust;
    labelAndTrust.Bool(CKA_TRUSTED, true).Text(CKA_LABEL, "x");
    // The label next to CKA_TRUSTED makes the whole call fail, whereas CKA_TRUSTED alone passes
    // just below. The search for the label "user" at the end also shows that the refused call did
    // not rename the key to "x".
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID,
              C_SetAttributeValue(h_, userKey, labelAndTrust.data(), labelAndTrust.size()));
    EXPECT_EQ(CKR_OK, SetBool(h_, userKey, CKA_TRUSTED, true));
    EXPECT_EQ(CKR_OK, SetBool(h_, userCert, CKA_TRUSTED, true));
    CK_OBJECT_HANDLE soKey = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, Create(RsaPublic(true, "so").Bool(CKA_TRUSTED, true), &soKey));
    CK_OBJECT_HANDLE plainKey = CK_INVALID_HANDLE;
    // Made by the SO but without the attribute: being created under the SO login does not make a
    // key trusted by itself.
    ASSERT_EQ(CKR_OK, Create(RsaPublic(true, "plain"), &plainKey));

    // Read back from the card by a fresh start of the module.
    session_card::FinalizeAll();
    // The restart ends the old sessions, so h_ can no longer be used and a new session takes its
    // place. Nobody logs in again; the objects are found in a public session.
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    const CK_SESSION_HANDLE h = Open();
    const struct {
        const char* label;
        CK_BBOOL trusted;
    } kStored[] = {{"user", CK_TRUE}, {"cert", CK_TRUE}, {"so", CK_TRUE}, {"plain", CK_FALSE}};
    for (const auto& s : kStored) {
        const std::vector<CK_OBJECT_HANDLE> found = FindLabelled(h, s.label);
        // Exactly one match is required before found[0] is read, so a lost or doubled object stops
        // the test here.
        ASSERT_EQ(1u, found.size()) << s.label;
        EXPECT_EQ(s.trusted, ReadBool(found[0], CKA_TRUSTED, h)) << s.label;
    }
}

// An extractable key that may leave under a trusted key only: refused under
// a key the user imported, with the code that says why, and wrapped once the
// SO vouched for that key.
TEST_F(ObjectRules, WrapWithTrustedWaitsForTheSo) {
    // The first key lives on the token and gets its trust later from the SO. The second is a
    // session key that stays untrusted to the end, as the counterexample.
    CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE, untrusted = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, Create(RsaPublic(true, "wrapper"), &pub));
    ASSERT_EQ(CKR_OK, Create(RsaPublic(false, "no").Bool(CKA_TRUSTED, false), &untrusted));
    CK_OBJECT_HANDLE aes = CK_INVALID_HANDLE, open = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, Create(GuardedAes(), &aes));
    // The same AES key without the trusted-only rule. It wraps under the untrusted key, which
    // proves that the refusals before it come from that rule and not from the wrapping key or the
    // mechanism.
    ASSERT_EQ(CKR_OK, Create(GuardedAes().Bool(CKA_WRAP_WITH_TRUSTED, false), &open));

    CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
    Bytes wrapped(512);
    // C_WrapKey takes the buffer size in len and writes the result length back to it, so len is
    // set to 512 again before the next call.
    CK_ULONG len = wrapped.size();
    EXPECT_EQ(CKR_KEY_NOT_WRAPPABLE, C_WrapKey(h_, &rsa, pub, aes, wrapped.data(), &len));
    len = wrapped.size();
    EXPECT_EQ(CKR_KEY_NOT_WRAPPABLE, C_WrapKey(h_, &rsa, untrusted, aes, wrapped.data(), &len));
    len = wrapped.size();
    EXPECT_EQ(CKR_OK, C_WrapKey(h_, &rsa, pub, open, wrapped.data(), &len));
    // RSA output has the length of the modulus, 2048 / 8 = 256 bytes, although the wrapped AES key
    // has only 16.
    EXPECT_EQ(256u, len);

    ASSERT_EQ(CKR_OK, SwitchToSo(h_));
    ASSERT_EQ(CKR_OK, SetBool(h_, pub, CKA_TRUSTED, true));
    ASSERT_EQ(CKR_OK, SwitchToUser(h_));
    len = wrapped.size();
    EXPECT_EQ(CKR_OK, C_WrapKey(h_, &rsa, pub, aes, wrapped.data(), &len));
    EXPECT_EQ(256u, len);
    len = wrapped.size();
    // Trust belongs to the single key: vouching for the first one does not help the other, even
    // though both hold the same modulus.
    EXPECT_EQ(CKR_KEY_NOT_WRAPPABLE, C_WrapKey(h_, &rsa, untrusted, aes, wrapped.data(), &len));
}

// CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE tell how a key came to be:
// both FALSE for a key whose value came from outside, the key's own flags
// for a generated one; no caller names them.
TEST_F(ObjectRules, KeyHistoryFollowsHowTheKeyCameToBe) {
    CK_MECHANISM aesGen = {CKM_AES_KEY_GEN, nullptr, 0};
    CK_MECHANISM rsaGen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
    // The unwrapping key, on the card, and its public half.
    CK_OBJECT_HANDLE unwrapper = CK_INVALID_HANDLE, wrapper = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, Create(object_test::RsaPrivateKey(true, Rsa(), {3}).Bool(CKA_UNWRAP, true),
                             &unwrapper));
    ASSERT_EQ(CKR_OK, Create(RsaPublic(false, "w"), &wrapper));
    CK_OBJECT_HANDLE plainAes = CK_INVALID_HANDLE;
    // The trusted-only rule must be off here, because the wrapper is an untrusted key and
    // C_WrapKey would answer CKR_KEY_NOT_WRAPPABLE.
    ASSERT_EQ(CKR_OK, Create(GuardedAes().Bool(CKA_WRAP_WITH_TRUSTED, false), &plainAes));
    Bytes blob(256);
    CK_ULONG blobLen = blob.size();
    // The blob is made once and serves as input for the unwrap rows. It leaves the module and
    // comes back, which is why the key inside counts as coming from outside.
    ASSERT_EQ(CKR_OK, C_WrapKey(h_, &rsa, wrapper, plainAes, blob.data(), &blobLen));

    // Adds the 16-byte length, so a row names just the flags it wants to test.
    const auto generate = [&](Tmpl t, CK_OBJECT_HANDLE* o) {
        t.Ulong(CKA_VALUE_LEN, 16);
        return C_GenerateKey(h_, &aesGen, t.data(), t.size(), o);
    };
    // Hands back the private half, since the history attributes belong to it; the token flag goes
    // into both templates.
    const auto generatePair = [&](bool token, Tmpl prv, CK_OBJECT_HANDLE* o) {
        Tmpl pub;
        pub.Ulong(CKA_MODULUS_BITS, 1024).Bool(CKA_TOKEN, token);
        prv.Bool(CKA_TOKEN, token);
        CK_OBJECT_HANDLE other = CK_INVALID_HANDLE;
        return C_GenerateKeyPair(h_, &rsaGen, pub.data(), pub.size(), prv.data(), prv.size(),
                                 &other, o);
    };
    const auto unwrap = [&](Tmpl t, CK_OBJECT_HANDLE* o) {
        t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES);
        return C_UnwrapKey(h_, &rsa, unwrapper, blob.data(), blobLen, t.data(), t.size(), o);
    };
    struct Case {
        const char* name;
        std::function<CK_RV(CK_OBJECT_HANDLE*)> make;
        CK_RV want;
        CK_BBOOL alwaysSensitive, neverExtractable;
    };
    // Created and unwrapped keys read FALSE for both attributes whatever their flags. For
    // generated keys the first follows CKA_SENSITIVE and the second is the opposite of
    // CKA_EXTRACTABLE: sensitive and extractable gives TRUE and FALSE. With no flags named, an AES
    // key gets FALSE and FALSE, but an RSA session pair TRUE and TRUE.
    const Case kCases[] = {
        {"created RSA key, extractable",
         [&](CK_OBJECT_HANDLE* o) {
             return Create(object_test::RsaPrivateKey(false, Rsa(), {4}).Bool(CKA_EXTRACTABLE, true), o);
         },
         CKR_OK, CK_FALSE, CK_FALSE},
        {"created RSA key, sensitive and fixed",
         [&](CK_OBJECT_HANDLE* o) { return Create(object_test::RsaPrivateKey(false, Rsa(), {4}), o); },
         CKR_OK, CK_FALSE, CK_FALSE},
        {"created token RSA key",
         [&](CK_OBJECT_HANDLE* o) { return Create(object_test::RsaPrivateKey(true, Rsa(), {5}), o); },
         CKR_OK, CK_FALSE, CK_FALSE},
        {"created EC key",
         [&](CK_OBJECT_HANDLE* o) {
             Tmpl t;
             t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_EC).Bool(CKA_TOKEN, false)
                 .Data(CKA_EC_PARAMS, kP256Params).Data(CKA_VALUE, Ec().value);
             return Create(t, o);
         },
         CKR_OK, CK_FALSE, CK_FALSE},
        {"created AES key, sensitive",
         [&](CK_OBJECT_HANDLE* o) {
             return Create(object_test::SecretKey(false, Bytes(16, 2), true).Bool(CKA_EXTRACTABLE, false), o);
         },
         CKR_OK, CK_FALSE, CK_FALSE},
        {"generated AES key, sensitive and fixed",
         [&](CK_OBJECT_HANDLE* o) {
             return generate(Tmpl().Bool(CKA_SENSITIVE, true).Bool(CKA_EXTRACTABLE, false), o);
         },
         CKR_OK, CK_TRUE, CK_TRUE},
        {"generated AES key, sensitive and extractable",
         [&](CK_OBJECT_HANDLE* o) {
             return generate(Tmpl().Bool(CKA_SENSITIVE, true).Bool(CKA_EXTRACTABLE, true), o);
         },
         CKR_OK, CK_TRUE, CK_FALSE},
        {"generated AES key, defaults", [&](CK_OBJECT_HANDLE* o) { return generate(Tmpl(), o); },
         CKR_OK, CK_FALSE, CK_FALSE},
        {"generated token AES key, fixed",
         [&](CK_OBJECT_HANDLE* o) {
             // CKA_SENSITIVE is not named and the first attribute reads FALSE, while the fixed key
             // still earns the second.
             return generate(Tmpl().Bool(CKA_TOKEN, true).Bool(CKA_EXTRACTABLE, false), o);
         },
         CKR_OK, CK_FALSE, CK_TRUE},
        {"generated session RSA key",
         [&](CK_OBJECT_HANDLE* o) { return generatePair(false, Tmpl(), o); }, CKR_OK, CK_TRUE,
         CK_TRUE},
        {"generated token RSA key, extractable",
         [&](CK_OBJECT_HANDLE* o) {
             return generatePair(true, Tmpl().Bool(CKA_EXTRACTABLE, true), o);
         },
         CKR_OK, CK_TRUE, CK_FALSE},
        {"unwrapped AES key, sensitive and fixed",
         [&](CK_OBJECT_HANDLE* o) {
             // The same flags as in the first generated row, but here both attributes are FALSE:
             // the difference lies in the origin of the value alone.
             return unwrap(Tmpl().Bool(CKA_SENSITIVE, true).Bool(CKA_EXTRACTABLE, false), o);
         },
         CKR_OK, CK_FALSE, CK_FALSE},
        {"created, always sensitive named",
         [&](CK_OBJECT_HANDLE* o) {
             return Create(object_test::SecretKey(false, Bytes(16, 2), true).Bool(CKA_ALWAYS_SENSITIVE, true), o);
         },
         CKR_ATTRIBUTE_READ_ONLY, 0, 0},
        {"created, never extractable named",
         [&](CK_OBJECT_HANDLE* o) {
             // FALSE is the very value this key would get anyway, and it is refused all the same:
             // naming the attribute is the error, not the value given.
             return Create(object_test::RsaPrivateKey(false, Rsa(), {6}).Bool(CKA_NEVER_EXTRACTABLE, false), o);
         },
         CKR_ATTRIBUTE_READ_ONLY, 0, 0},
        {"generated, never extractable named",
         [&](CK_OBJECT_HANDLE* o) { return generate(Tmpl().Bool(CKA_NEVER_EXTRACTABLE, true), o); },
         CKR_ATTRIBUTE_READ_ONLY, 0, 0},
        {"generated pair, always sensitive named",
         [&](CK_OBJECT_HANDLE* o) {
             return generatePair(false, Tmpl().Bool(CKA_ALWAYS_SENSITIVE, true), o);
         },
         CKR_ATTRIBUTE_READ_ONLY, 0, 0},
        {"unwrapped, always sensitive named",
         [&](CK_OBJECT_HANDLE* o) { return unwrap(Tmpl().Bool(CKA_ALWAYS_SENSITIVE, true), o); },
         CKR_ATTRIBUTE_READ_ONLY, 0, 0},
    };
    for (const Case& c : kCases) {
        CK_OBJECT_HANDLE o = CK_INVALID_HANDLE;
        ASSERT_EQ(c.want, c.make(&o)) << c.name;
        // A refused row made no object, so there is nothing to read or change.
        if (c.want != CKR_OK) continue;
        EXPECT_EQ(c.alwaysSensitive, ReadBool(o, CKA_ALWAYS_SENSITIVE)) << c.name;
        EXPECT_EQ(c.neverExtractable, ReadBool(o, CKA_NEVER_EXTRACTABLE)) << c.name;
        // Tried on each object made, also on those that already read TRUE: setting the present
        // value again is refused as well.
        EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, SetBool(h_, o, CKA_ALWAYS_SENSITIVE, true)) << c.name;
        EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, SetBool(h_, o, CKA_NEVER_EXTRACTABLE, true)) << c.name;
    }

    // A key that was not sensitive once stays without that history when it
    // becomes sensitive.
    CK_OBJECT_HANDLE later = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, generate(Tmpl().Bool(CKA_SENSITIVE, false).Bool(CKA_EXTRACTABLE, false), &later));
    EXPECT_EQ(CK_FALSE, ReadBool(later, CKA_ALWAYS_SENSITIVE));
    // Making a key sensitive afterwards is allowed, but it does not rewrite the past: the first
    // attribute stays FALSE. The key was not extractable at any time, so the second stays TRUE.
    ASSERT_EQ(CKR_OK, SetBool(h_, later, CKA_SENSITIVE, true));
    EXPECT_EQ(CK_FALSE, ReadBool(later, CKA_ALWAYS_SENSITIVE));
    EXPECT_EQ(CK_TRUE, ReadBool(later, CKA_NEVER_EXTRACTABLE));
}

// Every key type, as a session and as a token object: the whole template is
// taken; without (or with an empty) any one attribute its material needs it
// is refused with CKR_TEMPLATE_INCOMPLETE, and the card receives no write.
TEST_F(ObjectRules, KeyTemplatesWithoutTheirMaterial) {
    const object_test::RsaParts& k = Rsa();
    struct Kind {
        const char* name;
        CK_OBJECT_CLASS cls;
        CK_KEY_TYPE type;
        // An entry here is left out or emptied in turn, so it must hold just what the module
        // insists on; optional parts such as the RSA primes belong in extra.
        std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> material;  // each one needed
        std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> extra;     // given, not needed
        // False for the DH keys and RC4, which are tried as session objects only.
        bool onToken;  // also tried as a token object
    };
    const Kind kKinds[] = {
        {"RSA public", CKO_PUBLIC_KEY, CKK_RSA,
         {{CKA_MODULUS, k.n}, {CKA_PUBLIC_EXPONENT, k.e}}, {}, true},
        {"RSA private", CKO_PRIVATE_KEY, CKK_RSA,
         {{CKA_MODULUS, k.n}, {CKA_PRIVATE_EXPONENT, k.d}},
         {{CKA_PUBLIC_EXPONENT, k.e}, {CKA_PRIME_1, k.p}, {CKA_PRIME_2, k.q}}, true},
        {"EC public", CKO_PUBLIC_KEY, CKK_EC,
         {{CKA_EC_PARAMS, kP256Params}, {CKA_EC_POINT, Ec().point}}, {}, true},
        {"EC private", CKO_PRIVATE_KEY, CKK_EC,
         {{CKA_EC_PARAMS, kP256Params}, {CKA_VALUE, Ec().value}}, {{CKA_EC_POINT, Ec().point}},
         true},
        {"DH public", CKO_PUBLIC_KEY, CKK_DH,
         {{CKA_PRIME, Bytes(128, 0xF7)}, {CKA_BASE, {2}}, {CKA_VALUE, Bytes(128, 0x35)}}, {},
         false},
        {"DH private", CKO_PRIVATE_KEY, CKK_DH,
         {{CKA_PRIME, Bytes(128, 0xF7)}, {CKA_BASE, {2}}, {CKA_VALUE, Bytes(32, 0x35)}}, {},
         false},
        {"AES", CKO_SECRET_KEY, CKK_AES, {{CKA_VALUE, Bytes(16, 0x11)}}, {}, true},
        {"DES", CKO_SECRET_KEY, CKK_DES, {{CKA_VALUE, Bytes(8, 0x12)}}, {}, true},
        {"3DES", CKO_SECRET_KEY, CKK_DES3, {{CKA_VALUE, Bytes(24, 0x13)}}, {}, true},
        {"generic secret", CKO_SECRET_KEY, CKK_GENERIC_SECRET, {{CKA_VALUE, Bytes(20, 0x14)}}, {},
         true},
        {"RC4", CKO_SECRET_KEY, CKK_RC4, {{CKA_VALUE, Bytes(16, 0x15)}}, {}, false},
    };
    // skip: the index of the material left out, or given empty; -1 none.
    const auto build = [](const Kind& kind, bool token, int skip, bool empty) {
        Tmpl t;
        t.Ulong(CKA_CLASS, kind.cls).Ulong(CKA_KEY_TYPE, kind.type).Bool(CKA_TOKEN, token)
            .Text(CKA_LABEL, kind.name);
        for (size_t i = 0; i < kind.material.size(); ++i) {
            // Three outcomes: an entry other than skip goes in with its value, the skipped one
            // goes in with zero length when empty is set, and otherwise it is missing. With skip
            // at -1 no index matches and the template is whole.
            if (static_cast<int>(i) != skip) {
                t.Data(kind.material[i].first, kind.material[i].second);
            } else if (empty) {
                t.Data(kind.material[i].first, Bytes());
            }
        }
        for (const auto& e : kind.extra) t.Data(e.first, e.second);
        return t;
    };
    int refusals = 0;
    for (const Kind& kind : kKinds) {
        for (const bool token : {false, true}) {
            if (token && !kind.onToken) continue;
            const std::string where = std::string(kind.name) + (token ? ", token" : ", session");
            for (size_t skip = 0; skip < kind.material.size(); ++skip) {
                for (const bool empty : {false, true}) {
                    // Cleared right before the call, so that CardWrites speaks of this one attempt
                    // and not of earlier objects.
                    card_->ClearApduLog();
                    // A recognisable start value: a refused creation must leave the caller's
                    // handle as it was.
                    CK_OBJECT_HANDLE o = 0x5A5A;
                    EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE,
                              Create(build(kind, token, static_cast<int>(skip), empty), &o))
                        << where << " without attribute 0x" << std::hex
                        << kind.material[skip].first << (empty ? " (empty)" : "");
                    EXPECT_EQ(0x5A5Au, o) << where;
                    EXPECT_TRUE(CardWrites().empty()) << where << ": the card was written";
                    ++refusals;
                }
            }
            if (token) {
                // The refused attempts must not leave a half-made object that a search by label
                // would bring up.
                EXPECT_TRUE(FindLabelled(h_, kind.name).empty()) << where;
            }
            // The whole template is taken.
            card_->ClearApduLog();
            CK_OBJECT_HANDLE o = CK_INVALID_HANDLE;
            EXPECT_EQ(CKR_OK, Create(build(kind, token, -1, false), &o)) << where;
            if (token) {
                // The counterpart to the empty logs above: a complete token key does cause writes,
                // so the filter would have noticed them.
                EXPECT_FALSE(CardWrites().empty()) << where << ": nothing stored";
            }
            // Removes the object before the next round. The session and the token round use the
            // same label, so a leftover session object could turn up in the token round's search.
            EXPECT_EQ(CKR_OK, C_DestroyObject(h_, o)) << where;
        }
    }
    // Guards against loops that skip work unnoticed. The kinds tried on the token need
    // 2+2+2+2+1+1+1+1 = 12 attributes, times two places and two ways of leaving out makes 48; the
    // session-only kinds need 3+3+1 = 7, times two makes 14; together 62.
    EXPECT_EQ(62, refusals);
}

// A token key or key pair without any login is refused before the card is
// asked to make or keep anything.
TEST_F(ObjectRules, TokenKeysWithoutALogin) {
    ASSERT_EQ(CKR_OK, C_Logout(h_));
    CK_MECHANISM rsaGen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_MECHANISM ecGen = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_MECHANISM aesGen = {CKM_AES_KEY_GEN, nullptr, 0};
    struct Case {
        const char* name;
        CK_MECHANISM* mechanism;
        Tmpl pub;  // empty for a secret key
        Tmpl prv;
    };
    // CKA_PRIVATE is false throughout, so the refusal comes from CKA_TOKEN and not from the rule
    // that private objects need a login. In the EC row just the private half is a token object,
    // and that is enough to refuse the pair.
    const Case kCases[] = {
        {"RSA pair", &rsaGen,
         Tmpl().Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, false).Ulong(CKA_MODULUS_BITS, 1024),
         Tmpl().Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, false)},
        {"EC pair, token private key only", &ecGen,
         Tmpl().Bool(CKA_PRIVATE, false).Data(CKA_EC_PARAMS, kP256Params),
         Tmpl().Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, false)},
        {"AES key", &aesGen, Tmpl(),
         Tmpl().Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, false).Ulong(CKA_VALUE_LEN, 16)},
    };
    for (const Case& c : kCases) {
        Tmpl pub = c.pub;
        Tmpl prv = c.prv;
        CK_OBJECT_HANDLE a = 0x5A5A, b = 0x5A5A;
        card_->ClearApduLog();
        // An empty public template marks a secret key and selects C_GenerateKey, which takes one
        // template and returns one handle.
        const CK_RV rv = pub.size() == 0
                             ? C_GenerateKey(h_, c.mechanism, prv.data(), prv.size(), &a)
                             : C_GenerateKeyPair(h_, c.mechanism, pub.data(), pub.size(),
                                                 prv.data(), prv.size(), &a, &b);
        EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, rv) << c.name;
        EXPECT_TRUE(CardWrites().empty()) << c.name << ": the card was written";
    }
    // The same for a public key brought onto the token.
    card_->ClearApduLog();
    CK_OBJECT_HANDLE imported = 0x5A5A;
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, Create(RsaPublic(true, "public").Bool(CKA_PRIVATE, false),
                                             &imported));
    EXPECT_TRUE(CardWrites().empty()) << "imported public key: the card was written";
    // The object would be public, so this search would find it without a login if it had been
    // stored.
    EXPECT_TRUE(FindLabelled(h_, "public").empty());
    // A session pair needs no login.
    Tmpl pub;
    // The same mechanism and size as the refused RSA row but without CKA_TOKEN, which defaults to
    // false. This shows that the missing login stops token keys and not key generation as such.
    pub.Bool(CKA_PRIVATE, false).Ulong(CKA_MODULUS_BITS, 1024);
    Tmpl prv;
    prv.Bool(CKA_PRIVATE, false);
    CK_OBJECT_HANDLE a = CK_INVALID_HANDLE, b = CK_INVALID_HANDLE;
    EXPECT_EQ(CKR_OK, C_GenerateKeyPair(h_, &rsaGen, pub.data(), pub.size(), prv.data(),
                                        prv.size(), &a, &b));
}

}  // namespace
