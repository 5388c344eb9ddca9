/*
 * Tests the PKCS#12 import against a SoftHSM token, with files built on the spot by the fixtures.
 * A recorder stands between the import and the token: it keeps the templates and handles of each
 * creation, and it can make a chosen C_CreateObject fail. Message boxes go to a handler that
 * stores their text. The first tests run ImportP12 from end to end, the next call ReadP12File
 * alone and look at the state it leaves, and the label tests need no token.
 */
#include "mgr/imppk12/imppk12.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <openssl/err.h>

#include "mgr/mgr_seams.h"
#include "testing/softhsm_token/cert_fixtures.h"
#include "testing/softhsm_token/recording_p11.h"
#include "testing/softhsm_token/softhsm_token.h"

namespace {

using fixtures::Bytes;
using fixtures::P12Bag;
using fixtures::P12Safe;
using p11rec::Call;
using p11rec::FindAttr;
using p11rec::TypesOf;

const char kPassword[] = "secret";
// The label GetCertLabel forms from the fixture certificate: subject CN "Alice", then "'s ",
// issuer O "Example CA", then " ID".
const char kAliceLabel[] = "Alice's Example CA ID";

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// PKCS#11 passes numbers as the memory of a CK_ULONG, so the expected bytes follow the machine's
// own size and byte order.
Bytes Ulong(CK_ULONG value) {
    const auto* p = reinterpret_cast<const unsigned char*>(&value);
    return Bytes(p, p + sizeof(value));
}

// 36 lower-case hexadecimal characters with hyphens after bytes 4, 6, 8, 10.
bool IsIdText(const std::string& text) {
    if (text.size() != 36) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        // Four bytes are 8 digits, so the first hyphen is at index 8. Groups of 4 digits put the
        // next ones at 13, 18 and 23, and 12 digits remain.
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = text[i];
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Gives each test its own token and recorder, and catches message boxes so that no window opens.
class ImportP12Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(token_.Ready()) << token_.Error();
        // The flag is a global of the import and would otherwise carry over from an earlier test.
        g_bNoSaveCert = false;
        mgr::SetMessageBoxHandler([this](const mgr::MessageBoxRequest& r) {
            shown_.push_back(r.text.utf8_string());
            captions_.push_back(r.caption.utf8_string());
            return wxOK;
        });
    }
    // The handler captures this test object, so it must be gone before the object is destroyed.
    void TearDown() override { mgr::ResetSeams(); }

    std::string Write(const std::string& name, const Bytes& bytes) {
        return fixtures::WriteFile(token_.Folder(), name, bytes);
    }
    std::string AliceP12() {
        return Write("alice.p12", fixtures::StandardP12(fixtures::AliceKey(), alice_.get(), kPassword));
    }
    // By default the list of existing certificates is empty, so the duplicate check lets the
    // certificate pass.
    int Import(const std::string& path, const char* password = kPassword, CertValues existing = {}) {
        return ImportP12(rec_.List(), token_.Session(), path.c_str(), password, std::move(existing), nullptr);
    }

    SoftHsmToken token_;
    // Built from token_, so token_ has to be declared before it.
    p11rec::RecordingP11 rec_{token_.Functions()};
    fixtures::CertPtr alice_ = fixtures::MakeCert(fixtures::AliceKey());
    std::vector<std::string> shown_;
    std::vector<std::string> captions_;
};

TEST_F(ImportP12Test, CreatesKeyCertificateAndPublicKeyWithOneIdAndLabel) {
    ASSERT_EQ(kImportOk, Import(AliceP12()));

    // TypesOf is compared as a whole vector, so the order of the attributes is checked too, not
    // just their presence.
    const std::vector<CK_ATTRIBUTE_TYPE> priTypes = {
        CKA_CLASS,    CKA_TOKEN,           CKA_PRIVATE,          CKA_LABEL,   CKA_KEY_TYPE,   CKA_ID,
        CKA_LOCAL,    CKA_SUBJECT,         CKA_MODULUS,          CKA_PUBLIC_EXPONENT,
        CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,          CKA_EXPONENT_1, CKA_EXPONENT_2,
        CKA_COEFFICIENT};
    const std::vector<CK_ATTRIBUTE_TYPE> certTypes = {
        CKA_CLASS,   CKA_TOKEN,  CKA_PRIVATE,       CKA_LABEL, CKA_CERTIFICATE_TYPE,
        CKA_SUBJECT, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_VALUE, CKA_ID};
    const std::vector<CK_ATTRIBUTE_TYPE> pubTypes = {CKA_CLASS, CKA_TOKEN,   CKA_PRIVATE, CKA_LABEL,
                                                     CKA_KEY_TYPE, CKA_ID, CKA_LOCAL, CKA_SUBJECT,
                                                     CKA_MODULUS,  CKA_PUBLIC_EXPONENT};
    const auto& creates = rec_.Creates();
    // An assertion, because the indexing below would be out of range with fewer than three
    // templates. They stand in creation order: private key, certificate, public key.
    ASSERT_EQ(3u, creates.size());
    EXPECT_EQ(priTypes, TypesOf(creates[0]));
    EXPECT_EQ(certTypes, TypesOf(creates[1]));
    EXPECT_EQ(pubTypes, TypesOf(creates[2]));

    // Numbers as whole CK_ULONGs, flags as one byte.
    EXPECT_EQ(Ulong(CKO_PRIVATE_KEY), *FindAttr(creates[0], CKA_CLASS));
    EXPECT_EQ(Ulong(CKO_CERTIFICATE), *FindAttr(creates[1], CKA_CLASS));
    EXPECT_EQ(Ulong(CKC_X_509), *FindAttr(creates[1], CKA_CERTIFICATE_TYPE));
    EXPECT_EQ(Ulong(CKO_PUBLIC_KEY), *FindAttr(creates[2], CKA_CLASS));
    EXPECT_EQ(Bytes{CK_TRUE}, *FindAttr(creates[0], CKA_PRIVATE));
    EXPECT_EQ(Bytes{CK_FALSE}, *FindAttr(creates[2], CKA_PRIVATE));
    EXPECT_EQ(Bytes{CK_FALSE}, *FindAttr(creates[0], CKA_LOCAL));

    // Taken from the private key and then compared with every template, which shows that one id
    // serves all three objects.
    const Bytes id = *FindAttr(creates[0], CKA_ID);
    const std::string idText(id.begin(), id.end());
    EXPECT_TRUE(IsIdText(idText)) << idText;
    for (const auto& t : creates) {
        EXPECT_EQ(id, *FindAttr(t, CKA_ID));
        EXPECT_EQ(Text(kAliceLabel), *FindAttr(t, CKA_LABEL));
    }
    // The public key object has to carry the private key's modulus to be its counterpart.
    EXPECT_EQ(*FindAttr(creates[0], CKA_MODULUS), *FindAttr(creates[2], CKA_MODULUS));
    // 65537 without leading zero bytes, as KeyNumber produces it.
    EXPECT_EQ((Bytes{0x01, 0x00, 0x01}), *FindAttr(creates[2], CKA_PUBLIC_EXPONENT));

    // On the token.
    ASSERT_EQ(3u, token_.ObjectCount());
    // The recorder shows what was asked for; these checks show what the token really stored.
    const auto certs = token_.Objects(CKO_CERTIFICATE);
    ASSERT_EQ(1u, certs.size());
    EXPECT_EQ(fixtures::Der(alice_.get()), token_.Attribute(certs[0], CKA_VALUE));
    EXPECT_EQ(id, token_.Attribute(certs[0], CKA_ID));
    EXPECT_EQ(1u, token_.Objects(CKO_PRIVATE_KEY).size());
    EXPECT_EQ(1u, token_.Objects(CKO_PUBLIC_KEY).size());
    EXPECT_TRUE(rec_.Destroyed().empty());
    EXPECT_FALSE(g_bNoSaveCert);
    EXPECT_TRUE(shown_.empty());
    // Nothing of the file stays in memory after the import.
    EXPECT_EQ(nullptr, P12PrivateKey());
    EXPECT_EQ(nullptr, P12Certificate());
}

TEST_F(ImportP12Test, TwoImportsGiveTwoIds) {
    const std::string path = AliceP12();
    ASSERT_EQ(kImportOk, Import(path));
    // The same file is accepted twice because Import passes no existing certificates, so nothing
    // counts as a duplicate.
    ASSERT_EQ(kImportOk, Import(path));
    ASSERT_EQ(6u, rec_.Creates().size());
    // Each import makes three creations, so index 3 is the private key of the second import.
    EXPECT_NE(*FindAttr(rec_.Creates()[0], CKA_ID), *FindAttr(rec_.Creates()[3], CKA_ID));
}

TEST_F(ImportP12Test, CertificateAlreadyOnTokenCreatesNothing) {
    const Bytes other = fixtures::Der(fixtures::MakeCert(fixtures::BobKey()).get());
    // The equal certificate comes second, so the check has to look past one that differs. The
    // result is still kImportOk, and only the flag shows that nothing was saved.
    EXPECT_EQ(kImportOk, Import(AliceP12(), kPassword, {other, fixtures::Der(alice_.get())}));
    EXPECT_TRUE(g_bNoSaveCert);
    EXPECT_EQ(std::vector<std::string>{"The certificate already exists, cannot import!"}, shown_);
    EXPECT_EQ(std::vector<std::string>{"Vellamore PKI Manager(User)"}, captions_);
    EXPECT_EQ(0, rec_.Count(Call::CreateObject));
    EXPECT_EQ(0u, token_.ObjectCount());

    // A list without it imports, and clears the flag.
    EXPECT_EQ(kImportOk, Import(AliceP12(), kPassword, {other}));
    EXPECT_FALSE(g_bNoSaveCert);
    EXPECT_EQ(3u, token_.ObjectCount());
}

TEST_F(ImportP12Test, CertificateWithoutUsableNamesCreatesNothing) {
    fixtures::CertSpec spec;
    // An organizational unit alone gives GetCertLabel neither a CN nor an O, so the import stops
    // before the first creation.
    spec.subject = {{NID_organizationalUnitName, MBSTRING_UTF8, "Unit"}};
    auto cert = fixtures::MakeCert(fixtures::AliceKey(), spec);
    const std::string path = Write("nolabel.p12", fixtures::StandardP12(fixtures::AliceKey(), cert.get(), kPassword));
    EXPECT_EQ(kImportUnsupported, Import(path));
    EXPECT_EQ(0, rec_.Count(Call::CreateObject));
}

// The module's refusal of the private key: its code maps to the dialog's
// result, and nothing stays on the token.
TEST_F(ImportP12Test, RefusedPrivateKeyMapsItsCodeAndLeavesNothing) {
    struct Case {
        CK_RV rv;
        int expected;
    };
    // Covers each code MapP12CreateFailure lists, and then three that end at kImportNoSpace.
    const Case kCases[] = {
        {CKR_KEY_TYPE_INCONSISTENT, kImportKeyType},   {CKR_GENERAL_ERROR, kImportUnsupported},
        {CKR_DEVICE_ERROR, kImportUnsupported},        {CKR_TEMPLATE_INCONSISTENT, kImportUnsupported},
        {CKR_KEY_SIZE_RANGE, kImportKeySizeRange},     {CKR_MECHANISM_PARAM_INVALID, kImportKeySizeRange},
        {CKR_PIN_INCORRECT, kImportParseFailed},       {CKR_USER_NOT_LOGGED_IN, kImportNotLoggedIn},
        {CKR_DEVICE_MEMORY, kImportNoSpace},           {CKR_HOST_MEMORY, kImportNoSpace},
        {CKR_SESSION_HANDLE_INVALID, kImportNoSpace},
    };
    const std::string path = AliceP12();
    for (const Case& c : kCases) {
        // Fails the first creation of the coming import. The recorder's lists grow over all cases,
        // so the count has to start afresh with each FailCall.
        rec_.FailCall(Call::CreateObject, 1, c.rv);
        EXPECT_EQ(c.expected, Import(path)) << "rv 0x" << std::hex << c.rv;
    }
    // Refused attempts are recorded too, so one template per case means the certificate and public
    // key were never tried.
    EXPECT_EQ(std::size(kCases), rec_.Creates().size());  // nothing after the refused key
    // The refused key has handle 0, so there is nothing to destroy.
    EXPECT_TRUE(rec_.Destroyed().empty());
    EXPECT_EQ(0u, token_.ObjectCount());
}

// Lets the private key, or the key and the certificate, be created before the refusal, to see that
// the import undoes them.
TEST_F(ImportP12Test, LaterRefusalDestroysWhatWasMade) {
    struct Case {
        int failingCreate;  // 2 certificate, 3 public key
        CK_RV rv;
        int expected;
    };
    const Case kCases[] = {{2, CKR_DEVICE_MEMORY, kImportNoSpace}, {3, CKR_DEVICE_ERROR, kImportUnsupported}};
    const std::string path = AliceP12();
    for (const Case& c : kCases) {
        // The recorder adds up over both cases, so the sizes taken here mark where this import's
        // handles begin.
        const size_t madeBefore = rec_.Created().size();
        const size_t destroyedBefore = rec_.Destroyed().size();
        rec_.FailCall(Call::CreateObject, c.failingCreate, c.rv);
        EXPECT_EQ(c.expected, Import(path)) << "create " << c.failingCreate;
        const std::vector<CK_OBJECT_HANDLE> made(rec_.Created().begin() + madeBefore, rec_.Created().end());
        // A refusal at creation 2 leaves one object and at creation 3 two.
        ASSERT_EQ(static_cast<size_t>(c.failingCreate - 1), made.size());
        // Private key first, then (public key,) certificate.
        const std::vector<CK_OBJECT_HANDLE> destroyed(rec_.Destroyed().begin() + destroyedBefore,
                                                      rec_.Destroyed().end());
        // Objects are made as private key, certificate and destroyed in the same order, because
        // the public key between them in the clean-up loop has handle 0.
        std::vector<CK_OBJECT_HANDLE> expected = {made[0]};
        if (made.size() > 1) {
            expected.push_back(made[1]);
        }
        EXPECT_EQ(expected, destroyed) << "create " << c.failingCreate;
        EXPECT_EQ(0u, token_.ObjectCount()) << "create " << c.failingCreate;
    }
}

// Reading files: which key and certificate the walk picks, and what it
// refuses.
class ReadP12Test : public ImportP12Test {};

TEST_F(ReadP12Test, PicksTheCertificateOfTheKey) {
    // A valid certificate of another key, there to be picked by mistake if the matching went
    // wrong.
    auto bob = fixtures::MakeCert(fixtures::BobKey(), {fixtures::Cn("Bob"), fixtures::O("Example CA"), 2});
    struct Case {
        const char* name;
        std::vector<P12Safe> safes;
    };
    // The first case puts both certificates in the safe before the key's, so a single pass would
    // adopt "decoy" as the id and pick Bob's. The second leaves Bob's without an id, and the third
    // stores the key unencrypted.
    const Case kCases[] = {
        {"certificates first, decoy first, key last",
         {{{{P12Bag::kCertificate, bob.get(), nullptr, "decoy"}, {P12Bag::kCertificate, alice_.get(), nullptr, "k1"}},
           true},
          {{{P12Bag::kShroudedKey, nullptr, fixtures::AliceKey(), "k1"}}, false}}},
        {"key first, certificate without key id ignored",
         {{{{P12Bag::kShroudedKey, nullptr, fixtures::AliceKey(), "k1"}}, false},
          {{{P12Bag::kCertificate, bob.get(), nullptr, ""}, {P12Bag::kCertificate, alice_.get(), nullptr, "k1"}},
           true}}},
        {"plain key bag",
         {{{{P12Bag::kPlainKey, nullptr, fixtures::AliceKey(), "k1"}, {P12Bag::kCertificate, alice_.get(), nullptr, "k1"}},
           false}}},
    };
    const Bytes aliceDer = fixtures::Der(alice_.get());
    for (const Case& c : kCases) {
        const std::string path = Write("case.p12", fixtures::BuildP12(c.safes));
        ASSERT_EQ(kImportOk, ReadP12File(path.c_str(), kPassword)) << c.name;
        ASSERT_NE(nullptr, P12Certificate()) << c.name;
        EXPECT_EQ(aliceDer, fixtures::Der(P12Certificate())) << c.name;
        // EVP_PKEY_eq gives 1 only for equal keys; 0 and negative values mean different or not
        // comparable.
        EXPECT_EQ(1, EVP_PKEY_eq(P12PrivateKey(), fixtures::AliceKey())) << c.name;
    }
    // ReadP12File leaves its result for the caller, unlike ImportP12, so the test has to release
    // it.
    ReleaseP12State();
}

TEST_F(ReadP12Test, ResultForEachKindOfFile) {
    // A well-formed file with a matching pair, refused only because the key is not RSA.
    auto ecKey = fixtures::NewEcKey();
    auto ecCert = fixtures::MakeCert(ecKey.get());
    struct Case {
        const char* name;
        // A function, so that each file is built only when its case runs.
        std::function<Bytes()> file;
        const char* password;
        int expected;
    };
    const Case kCases[] = {
        {"right password", [&] { return fixtures::StandardP12(fixtures::AliceKey(), alice_.get(), kPassword); },
         kPassword, kImportOk},
        {"wrong password", [&] { return fixtures::StandardP12(fixtures::AliceKey(), alice_.get(), kPassword); },
         "wrong", kImportParseFailed},
        {"no MAC",
         [&] {
             fixtures::P12Options o;
             // The password is right here, but VerifyMac refuses a file without a MAC before any
             // bag is read.
             o.mac = false;
             return fixtures::BuildP12({{{{P12Bag::kShroudedKey, nullptr, fixtures::AliceKey(), "k1"},
                                          {P12Bag::kCertificate, alice_.get(), nullptr, "k1"}},
                                         false}},
                                       o);
         },
         kPassword, kImportParseFailed},
        {"no password, read with the empty one",
         [&] { return fixtures::StandardP12(fixtures::AliceKey(), alice_.get(), nullptr); }, "", kImportOk},
        {"no password, read with none",
         [&] { return fixtures::StandardP12(fixtures::AliceKey(), alice_.get(), nullptr); }, nullptr, kImportOk},
        {"empty password", [&] { return fixtures::StandardP12(fixtures::AliceKey(), alice_.get(), ""); }, "",
         kImportOk},
        {"RC2-40 certificate safe",
         [&] {
             // RC2 comes from the "legacy" provider, so this case fails if LoadImportProviders has
             // not made it available.
             return fixtures::StandardP12(fixtures::AliceKey(), alice_.get(), kPassword,
                                          NID_pbe_WithSHA1And40BitRC2_CBC);
         },
         kPassword, kImportOk},
        {"key without localKeyID",
         [&] {
             // The key is skipped for want of an id, and the certificate matches its own. The
             // parse succeeds without a key, hence kImportUnsupported and not kImportParseFailed.
             return fixtures::BuildP12({{{{P12Bag::kShroudedKey, nullptr, fixtures::AliceKey(), ""},
                                          {P12Bag::kCertificate, alice_.get(), nullptr, "k1"}},
                                         false}});
         },
         kPassword, kImportUnsupported},
        {"certificate without localKeyID",
         [&] {
             // The reverse: the key is taken, but the certificate goes to the others and the pair
             // stays incomplete.
             return fixtures::BuildP12({{{{P12Bag::kShroudedKey, nullptr, fixtures::AliceKey(), "k1"},
                                          {P12Bag::kCertificate, alice_.get(), nullptr, ""}},
                                         false}});
         },
         kPassword, kImportUnsupported},
        {"EC key", [&] { return fixtures::StandardP12(ecKey.get(), ecCert.get(), kPassword); }, kPassword,
         kImportUnsupported},
        {"a certificate, not PKCS#12", [&] { return fixtures::Der(alice_.get()); }, kPassword, kImportUnsupported},
        {"empty file", [] { return Bytes(); }, kPassword, kImportUnsupported},
    };
    for (const Case& c : kCases) {
        const std::string path = Write("case.p12", c.file());
        // Starts with an empty queue so that an error found afterwards can only come from this
        // read.
        ERR_clear_error();
        EXPECT_EQ(c.expected, ReadP12File(path.c_str(), c.password)) << c.name;
        // After a refusal no certificate may remain, neither from this file nor from the case
        // before.
        EXPECT_EQ(c.expected == kImportOk, P12Certificate() != nullptr) << c.name;
        // Only this result comes from the parse itself, which clears its own errors; a file that
        // is not PKCS#12 fails earlier, in the decoding.
        if (c.expected == kImportParseFailed) {
            EXPECT_EQ(0u, ERR_peek_error()) << c.name << ": the parse leaves no errors queued";
        }
    }
    EXPECT_EQ(kImportFileError, ReadP12File((token_.Folder() + "/missing.p12").c_str(), kPassword));
    ReleaseP12State();
}

TEST(GetCertLabelTest, NamesTheSubjectAndIssuer) {
    using fixtures::NameEntry;
    struct Case {
        const char* name;
        std::vector<NameEntry> subject;
        std::vector<NameEntry> issuer;
        int expected;
        std::string label;
    };
    // The length is given because the text contains zero bytes, which would otherwise end it at
    // once: five characters of two bytes make 10.
    const std::string bmpAlice("\0A\0l\0i\0c\0e", 10);
    // Where both names are present, the order of the entries is the reverse of the preference, so
    // taking simply the first entry would fail. In the low-byte case 00 41 gives "A" and 01 42
    // gives "B". The last two cases show what label holds when a name is missing.
    const Case kCases[] = {
        {"CN and O", fixtures::Cn("Alice"), fixtures::O("Example CA"), 0, kAliceLabel},
        {"subject CN before O",
         {{NID_organizationName, MBSTRING_UTF8, "Acme"}, {NID_commonName, MBSTRING_UTF8, "Alice"}},
         fixtures::O("Example CA"), 0, kAliceLabel},
        {"issuer O before CN",
         fixtures::Cn("Alice"),
         {{NID_commonName, MBSTRING_UTF8, "Root"}, {NID_organizationName, MBSTRING_UTF8, "Example CA"}}, 0,
         kAliceLabel},
        {"subject O, issuer CN", fixtures::O("Acme"), fixtures::Cn("Root"), 0, "Acme's Root ID"},
        {"two-byte subject", {{NID_commonName, V_ASN1_BMPSTRING, bmpAlice}}, fixtures::O("Example CA"), 0,
         kAliceLabel},
        {"two-byte characters give their low bytes",
         {{NID_commonName, V_ASN1_BMPSTRING, std::string("\0A\x01\x42", 4)}}, fixtures::O("Example CA"), 0,
         "AB's Example CA ID"},
        {"UTF-8 bytes kept", fixtures::Cn("Zo\xc3\xab"), fixtures::O("Example CA"), 0, "Zo\xc3\xab's Example CA ID"},
        {"subject without CN or O", {{NID_organizationalUnitName, MBSTRING_UTF8, "Unit"}},
         fixtures::O("Example CA"), 1, ""},
        {"issuer without O or CN", fixtures::Cn("Alice"), {{NID_countryName, MBSTRING_UTF8, "DE"}}, 1,
         "Alice's "},
    };
    for (const Case& c : kCases) {
        auto cert = fixtures::MakeCert(fixtures::AliceKey(), {c.subject, c.issuer, 1});
        // Old content must not survive, not even when the function fails: the case without a
        // usable subject expects an empty label.
        std::string label = "stale";
        EXPECT_EQ(c.expected, GetCertLabel(cert.get(), label)) << c.name;
        EXPECT_EQ(c.label, label) << c.name;
    }
}

// A two-byte value of odd length (no encoder writes one, but a decoded
// name is not checked for it) is read only as far as its length goes.
TEST(GetCertLabelTest, OddTwoByteValueIsReadWithinItsLength) {
    auto cert = fixtures::MakeCert(fixtures::AliceKey());
    // The entry belongs to the certificate, so changing it here changes what GetCertLabel reads.
    X509_NAME_ENTRY* cn = X509_NAME_get_entry(X509_get_subject_name(cert.get()), 0);
    // Index 1 gives "B". The next low byte would be at index 3, just past the end, so reading has
    // to stop there.
    const unsigned char odd[] = {0x00, 'B', 0x00};
    ASSERT_EQ(1, X509_NAME_ENTRY_set_data(cn, V_ASN1_BMPSTRING, odd, sizeof(odd)));
    std::string label;
    EXPECT_EQ(0, GetCertLabel(cert.get(), label));
    EXPECT_EQ("B's Example CA ID", label);
}

}  // namespace
