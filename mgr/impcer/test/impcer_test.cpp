/*
 * Runs the certificate import against a SoftHSM token through a recording function list, so that a
 * test can check both the templates passed to C_CreateObject and the objects left on the token.
 * Message boxes are caught by a handler that stores their text. Each import uses a new engine and
 * sees as existing just the certificates the test passes in, whatever the token holds. The last
 * test needs no token and checks the line wrapping of RebuildPemText.
 */
#include "mgr/impcer/impcer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "mgr/impcer/cert_file.h"
#include "mgr/imppk12/imppk12.h"
#include "mgr/imppk7/imppk7.h"
#include "mgr/mgr_seams.h"
#include "testing/softhsm_token/cert_fixtures.h"
#include "testing/softhsm_token/recording_p11.h"
#include "testing/softhsm_token/softhsm_token.h"

namespace {

using fixtures::Bytes;
using p11rec::Call;
using p11rec::FindAttr;
using p11rec::TypesOf;

// Repeated here rather than shared, so that a changed prefix in the code under test makes the
// checks fail.
const char kCertIdPrefix[] = "A22BC348-28EF-4AA9-A7CF-4B56651FBC7E";
// 36 characters of prefix and 16 bytes of UUID.
constexpr size_t kCertIdLength = 52;
constexpr unsigned long kPlentyOfMemory = 64 * 1024;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The Base64 body of a PEM text, on one line.
std::string Body(const std::string& pem) {
    std::string body;
    // Skips the BEGIN line; the text must have a line break after it.
    size_t start = pem.find('\n') + 1;
    const size_t end = pem.find("-----END");
    for (size_t i = start; i < end; ++i) {
        // Drops line feeds alone, so the input must be PEM with plain LF endings.
        if (pem[i] != '\n') {
            body += pem[i];
        }
    }
    return body;
}

// Expects LF endings: a text that already has CRLF would get a second carriage return.
std::string WithCrlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

// Size first, so that memcmp has enough bytes to read. The 16 bytes after the prefix differ from
// import to import and are not compared.
bool IsFreshCertId(const Bytes& id) {
    return id.size() == kCertIdLength && std::memcmp(id.data(), kCertIdPrefix, std::strlen(kCertIdPrefix)) == 0;
}

class ImportCerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(token_.Ready()) << token_.Error();
        // The handler captures this fixture, so TearDown has to remove it before the fixture is
        // gone. It answers wxOK at once, and no test waits for a user.
        mgr::SetMessageBoxHandler([this](const mgr::MessageBoxRequest& r) {
            shown_.push_back(r.text.utf8_string());
            return wxOK;
        });
    }
    void TearDown() override { mgr::ResetSeams(); }

    std::string Write(const std::string& name, const Bytes& bytes) {
        return fixtures::WriteFile(token_.Folder(), name, bytes);
    }
    std::string Write(const std::string& name, const std::string& text) {
        return fixtures::WriteFile(token_.Folder(), name, text);
    }
    int Import(const std::string& path, CertValues existing = {}, unsigned long freeMemory = kPlentyOfMemory,
               bool* duplicate = nullptr) {
        // The engine lives for one import, so the duplicate flag cannot carry over from an earlier
        // one.
        CImportCer engine(std::move(existing));
        const int rc = engine.ImportCer(rec_.List(), token_.Session(), freeMemory, path.c_str(), nullptr);
        if (duplicate != nullptr) {
            *duplicate = engine.IsNoSaveSameCert();
        }
        return rc;
    }
    // The values of the certificate objects on the token.
    std::vector<Bytes> TokenCertificates() { return token_.CertificateValues(); }

    SoftHsmToken token_;
    // Declared after token_, whose function list it is built from; members are initialised in this
    // order.
    p11rec::RecordingP11 rec_{token_.Functions()};
    fixtures::CertPtr alice_ = fixtures::MakeCert(fixtures::AliceKey());
    std::vector<std::string> shown_;
};

// Six ways of writing the same certificate must lead to the same DER value, label and order of
// attributes.
TEST_F(ImportCerTest, EveryFileFormImportsTheSameCertificate) {
    const std::string pem = fixtures::Pem(alice_.get());
    const std::string body = Body(pem);
    struct Case {
        const char* name;
        Bytes content;
    };
    const Case kCases[] = {
        {"DER", fixtures::Der(alice_.get())},
        {"PEM, LF", Text(pem)},
        {"PEM, CRLF", Text(WithCrlf(pem))},
        {"PEM, no line breaks", Text("-----BEGIN CERTIFICATE-----" + body + "-----END CERTIFICATE-----")},
        {"Base64 without BEGIN and END, in lines", Text(pem.substr(pem.find('\n') + 1, pem.find("-----END") - pem.find('\n') - 1))},
        {"Base64 on one line, text after a zero byte ignored", [&] {
             // The text is cut at the zero byte, so the exclamation mark, which is not a Base64
             // character, never reaches the decoder.
             Bytes b = Text(body);
             b.push_back(0);
             b.push_back('!');
             return b;
         }()},
    };
    const Bytes der = fixtures::Der(alice_.get());
    const std::vector<CK_ATTRIBUTE_TYPE> certTypes = {
        CKA_CLASS,   CKA_TOKEN,  CKA_PRIVATE,       CKA_LABEL, CKA_CERTIFICATE_TYPE,
        CKA_SUBJECT, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_VALUE, CKA_ID};
    for (const Case& c : kCases) {
        const size_t before = rec_.Creates().size();
        // Starts as true so that the false expected below must come from the engine.
        bool duplicate = true;
        EXPECT_EQ(kImportOk, Import(Write("alice.cer", c.content), {}, kPlentyOfMemory, &duplicate)) << c.name;
        EXPECT_FALSE(duplicate) << c.name;
        // Fatal, because the lines below read the last recorded template and would otherwise look
        // at an older one or at none.
        ASSERT_EQ(before + 1, rec_.Creates().size()) << c.name;
        const auto& t = rec_.Creates().back();
        EXPECT_EQ(certTypes, TypesOf(t)) << c.name;
        EXPECT_EQ(der, *FindAttr(t, CKA_VALUE)) << c.name;
        EXPECT_EQ(Text("Alice's Example CA ID"), *FindAttr(t, CKA_LABEL)) << c.name;
        EXPECT_TRUE(IsFreshCertId(*FindAttr(t, CKA_ID))) << c.name;
    }
    // All six copies are stored: each import was given an empty list of existing certificates, so
    // none counted as a duplicate.
    EXPECT_EQ(std::size(kCases), TokenCertificates().size());
}

TEST_F(ImportCerTest, RefusedFilesCreateNothing) {
    // An Ed25519 key and signature are short enough to keep the whole certificate under 256 bytes,
    // which gives a header of 30 81 instead of 30 82.
    auto edKey = fixtures::NewEd25519Key();
    auto small = fixtures::MakeCert(edKey.get());
    const Bytes smallDer = fixtures::Der(small.get());
    ASSERT_EQ(0x81, smallDer[1]) << "the fixture must be a DER certificate with a one-byte length";
    fixtures::CertSpec unnamed;
    // A unit name alone, so there is neither a CN nor an O to build the label from.
    unnamed.subject = {{NID_organizationalUnitName, MBSTRING_UTF8, "Unit"}};
    auto noNames = fixtures::MakeCert(fixtures::AliceKey(), unnamed);
    const Bytes der = fixtures::Der(alice_.get());
    const std::string pem = fixtures::Pem(alice_.get());
    struct Case {
        const char* name;
        Bytes content;
        unsigned long freeMemory;
        int expected;
    };
    // The first three cases all take the Base64 path, since none begins with 30 82, and fail in
    // the PEM decoder. The empty file becomes a frame with no body. A limit of 100 is too small
    // for the PEM case, as the frame alone takes 56 bytes.
    const Case kCases[] = {
        {"DER with a one-byte length", smallDer, kPlentyOfMemory, kImportUnsupported},
        {"text that is no certificate", Text("hello"), kPlentyOfMemory, kImportUnsupported},
        {"empty file", Bytes(), kPlentyOfMemory, kImportUnsupported},
        {"DER larger than the free memory", der, der.size() - 1, kImportNoSpace},
        {"PEM larger than the free memory", Text(pem), 100, kImportNoSpace},
        {"no free memory", der, 0, kImportNoSpace},
        {"no CN and no O", fixtures::Der(noNames.get()), kPlentyOfMemory, kImportNoLabel},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(c.expected, Import(Write("case.cer", c.content), {}, c.freeMemory)) << c.name;
    }
    EXPECT_EQ(kImportFileError, Import(token_.Folder() + "/missing.cer"));
    // Counts attempts as well as results: the refusals must come before C_CreateObject is called
    // at all.
    EXPECT_EQ(0, rec_.Count(Call::CreateObject));
    EXPECT_EQ(0u, token_.ObjectCount());

    // Free memory exactly the file's size is enough.
    EXPECT_EQ(kImportOk, Import(Write("alice.cer", der), {}, der.size()));
}

TEST_F(ImportCerTest, CertificateAlreadyOnTokenCreatesNothing) {
    const std::string path = Write("alice.cer", fixtures::Der(alice_.get()));
    bool duplicate = false;
    // The duplicate is recognised from the list passed in; the token itself is empty. The result
    // is still kImportOk, and the flag alone shows that nothing was stored.
    EXPECT_EQ(kImportOk, Import(path, {fixtures::Der(alice_.get())}, kPlentyOfMemory, &duplicate));
    EXPECT_TRUE(duplicate);
    EXPECT_EQ(std::vector<std::string>{"The certificate already exists, cannot import!"}, shown_);
    EXPECT_EQ(0, rec_.Count(Call::CreateObject));
}

TEST_F(ImportCerTest, RefusalPassesTheModulesCodeThrough) {
    struct Case {
        CK_RV rv;
        int expected;
    };
    // CKR_DEVICE_MEMORY is the one translated here, to kImportNoSpace; the other two come back as
    // the same number.
    const Case kCases[] = {{CKR_SESSION_HANDLE_INVALID, static_cast<int>(CKR_SESSION_HANDLE_INVALID)},
                           {CKR_DEVICE_MEMORY, kImportNoSpace},
                           {CKR_USER_NOT_LOGGED_IN, static_cast<int>(CKR_USER_NOT_LOGGED_IN)}};
    const std::string path = Write("alice.cer", fixtures::Der(alice_.get()));
    for (const Case& c : kCases) {
        // Set anew for each case, ahead of the import whose create call is to fail.
        rec_.FailCall(Call::CreateObject, 1, c.rv);
        EXPECT_EQ(c.expected, Import(path)) << "rv 0x" << std::hex << c.rv;
    }
    EXPECT_EQ(0u, token_.ObjectCount());
}

// A certificate joins the key pair already on the token (one imported from
// a PKCS#12 file) through the key's CKA_ID; a bundle never does.
TEST_F(ImportCerTest, CertificateOfAKeyOnTheTokenTakesTheKeysId) {
    const std::string p12 =
        Write("alice.p12", fixtures::StandardP12(fixtures::AliceKey(), alice_.get(), "secret"));
    // Puts Alice's key pair on the token, which gives the later certificate import a public key to
    // find by its modulus.
    ASSERT_EQ(kImportOk, ImportP12(rec_.List(), token_.Session(), p12.c_str(), "secret", {}, nullptr));
    const Bytes keyId = *FindAttr(rec_.Creates()[0], CKA_ID);
    // A key's identifier has 36 bytes and a fresh certificate identifier 52, so the two cannot be
    // confused in the checks below.
    ASSERT_EQ(36u, keyId.size());

    EXPECT_EQ(kImportOk, Import(Write("alice.cer", fixtures::Der(alice_.get()))));
    EXPECT_EQ(keyId, *FindAttr(rec_.Creates().back(), CKA_ID));

    CImportP7 bundle({});
    EXPECT_EQ(kImportOk, bundle.ImportP7(rec_.List(), token_.Session(), kPlentyOfMemory,
                                         Write("alice.p7b", fixtures::P7Der({alice_.get()})).c_str(), nullptr));
    // The same certificate with its key still on the token, yet the PKCS#7 import gives it a fresh
    // identifier.
    EXPECT_TRUE(IsFreshCertId(*FindAttr(rec_.Creates().back(), CKA_ID)));

    // Another certificate of no key on the token gets a fresh identifier.
    auto bob = fixtures::MakeCert(fixtures::BobKey(), {fixtures::Cn("Bob"), fixtures::O("Example CA"), 2});
    EXPECT_EQ(kImportOk, Import(Write("bob.cer", fixtures::Der(bob.get()))));
    // Bob's modulus matches no key on the token, so the search finds nothing and the UUID form is
    // used.
    EXPECT_TRUE(IsFreshCertId(*FindAttr(rec_.Creates().back(), CKA_ID)));
}

// A failed key lookup still ends the search, so the session can search
// again, and the certificate gets a fresh identifier.
TEST_F(ImportCerTest, FailedKeyLookupEndsTheSearch) {
    const std::string p12 =
        Write("alice.p12", fixtures::StandardP12(fixtures::AliceKey(), alice_.get(), "secret"));
    ASSERT_EQ(kImportOk, ImportP12(rec_.List(), token_.Session(), p12.c_str(), "secret", {}, nullptr));
    const std::string cer = Write("alice.cer", fixtures::Der(alice_.get()));

    // Hits the first attribute read of the lookup, the one that asks for the length of CKA_ID,
    // when the search is already open.
    rec_.FailCall(Call::GetAttributeValue, 1, CKR_GENERAL_ERROR);
    // A failed lookup does not fail the import; it just leaves the certificate without the key's
    // identifier.
    EXPECT_EQ(kImportOk, Import(cer));
    EXPECT_TRUE(IsFreshCertId(*FindAttr(rec_.Creates().back(), CKA_ID)));
    // Equal counts show that each search begun was also ended, the failed one included.
    EXPECT_EQ(rec_.Count(Call::FindObjectsInit), rec_.Count(Call::FindObjectsFinal));

    EXPECT_EQ(kImportOk, Import(cer));
    // 36 bytes again: the second lookup could open its search and found the key.
    EXPECT_EQ(36u, FindAttr(rec_.Creates().back(), CKA_ID)->size());
}

TEST(CertFileTest, RebuiltTextHasLinesOf64) {
    struct Case {
        size_t bodyLength;
        std::vector<size_t> lineLengths;
    };
    // Lengths around the limit of 64: a full line must not be followed by an empty one, and 130
    // splits into 64 + 64 + 2.
    const Case kCases[] = {{10, {10}}, {64, {64}}, {65, {64, 1}}, {128, {64, 64}}, {130, {64, 64, 2}}};
    for (const Case& c : kCases) {
        const std::string body(c.bodyLength, 'A');
        // The input carries PKCS7 lines, so the check of the head below also proves that they are
        // replaced by CERTIFICATE ones.
        const std::string pem = RebuildPemText(Text("-----BEGIN PKCS7-----\n" + body + "\n-----END PKCS7-----\n"));
        std::vector<size_t> lines;
        const std::string head = "-----BEGIN CERTIFICATE-----\r\n";
        const std::string tail = "\r\n-----END CERTIFICATE-----";
        ASSERT_EQ(0u, pem.find(head)) << c.bodyLength;
        ASSERT_EQ(pem.size() - tail.size(), pem.rfind(tail)) << c.bodyLength;
        const std::string inner = pem.substr(head.size(), pem.size() - head.size() - tail.size());
        // Measures the lines between CRLF pairs. For 65 characters inner has 67 bytes: the first
        // break is at 64, the next line starts at 66, and the rest is 67 - 66 = 1. With <= a stray
        // break at the end would show up as a line of length 0.
        for (size_t at = 0; at <= inner.size();) {
            const size_t next = inner.find("\r\n", at);
            lines.push_back((next == std::string::npos ? inner.size() : next) - at);
            if (next == std::string::npos) {
                break;
            }
            at = next + 2;
        }
        EXPECT_EQ(c.lineLengths, lines) << c.bodyLength;
    }
}

}  // namespace
