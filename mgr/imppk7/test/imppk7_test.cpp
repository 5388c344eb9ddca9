/*
 * Runs CImportP7 against a SoftHSM token through a recording function list that keeps the
 * templates and handles of created objects and can make a chosen call fail. The fixture makes
 * three certificates, and its Import helper writes a bundle to the token's folder and imports it
 * with a new engine. The tests compare the recorded calls with the objects found on the token, so
 * both the requests and their lasting effect are checked.
 */
#include "mgr/imppk7/imppk7.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <openssl/pkcs7.h>

#include "mgr/mgr_seams.h"
#include "testing/softhsm_token/cert_fixtures.h"
#include "testing/softhsm_token/recording_p11.h"
#include "testing/softhsm_token/softhsm_token.h"

namespace {

using fixtures::Bytes;
using p11rec::Call;
using p11rec::FindAttr;

constexpr unsigned long kPlentyOfMemory = 64 * 1024;
constexpr size_t kCertIdLength = 52;

class ImportP7Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(token_.Ready()) << token_.Error();
        // Takes the place of the message box: the text is kept and wxOK returned, so no test waits
        // for a user. The handler captures this fixture, which is why TearDown has to reset it.
        mgr::SetMessageBoxHandler([this](const mgr::MessageBoxRequest& r) {
            shown_.push_back(r.text.utf8_string());
            return wxOK;
        });
        for (const char* name : {"Alice", "Bob", "Carol"}) {
            fixtures::CertSpec spec;
            spec.subject = fixtures::Cn(name);
            // Serials run 1, 2, 3 as certs_ grows. Together with the subject they keep the
            // encodings distinct, although one key serves all three.
            spec.serial = static_cast<long>(certs_.size()) + 1;
            certs_.push_back(fixtures::MakeCert(fixtures::AliceKey(), spec));
        }
    }
    void TearDown() override { mgr::ResetSeams(); }

    X509* A() { return certs_[0].get(); }
    X509* B() { return certs_[1].get(); }
    X509* C() { return certs_[2].get(); }

    std::string Write(const std::string& name, const Bytes& bytes) {
        return fixtures::WriteFile(token_.Folder(), name, bytes);
    }
    int Import(const Bytes& file, CertValues existing = {}, bool* duplicate = nullptr) {
        CImportP7 engine(std::move(existing));
        const int rc = engine.ImportP7(rec_.List(), token_.Session(), kPlentyOfMemory,
                                       Write("bundle.p7b", file).c_str(), nullptr);
        if (duplicate != nullptr) {
            *duplicate = engine.IsNoSaveSameCert();
        }
        return rc;
    }
    // Gives the CKA_VALUE of the recorded creations from the given index on. A test passes the
    // count taken before an import to see only what that import asked for.
    std::vector<Bytes> CreatedValues(size_t from = 0) {
        std::vector<Bytes> values;
        for (size_t i = from; i < rec_.Creates().size(); ++i) {
            values.push_back(*FindAttr(rec_.Creates()[i], CKA_VALUE));
        }
        return values;
    }

    SoftHsmToken token_;
    // Built from token_, so it must stay declared after it: members are initialised in declaration
    // order.
    p11rec::RecordingP11 rec_{token_.Functions()};
    std::vector<fixtures::CertPtr> certs_;
    std::vector<std::string> shown_;
};

TEST_F(ImportP7Test, ImportsEveryCertificateInOrderWithItsOwnId) {
    const std::string pem = fixtures::P7Pem({A(), B(), C()});
    ASSERT_NE(std::string::npos, pem.find("-----BEGIN PKCS7-----"));
    struct Case {
        const char* name;
        Bytes file;
    };
    const Case kCases[] = {
        {"DER", fixtures::P7Der({A(), B(), C()})},
        {"PEM with PKCS7 armour", Bytes(pem.begin(), pem.end())},
    };
    const std::vector<Bytes> expected = {fixtures::Der(A()), fixtures::Der(B()), fixtures::Der(C())};
    for (const Case& c : kCases) {
        const size_t before = rec_.Creates().size();
        // Starts as true, so the check below passes only if the import's answer is false.
        bool duplicate = true;
        EXPECT_EQ(kImportOk, Import(c.file, {}, &duplicate)) << c.name;
        EXPECT_FALSE(duplicate) << c.name;
        EXPECT_EQ(expected, CreatedValues(before)) << c.name;
        std::vector<Bytes> ids;
        for (size_t i = before; i < rec_.Creates().size(); ++i) {
            ids.push_back(*FindAttr(rec_.Creates()[i], CKA_ID));
            EXPECT_EQ(kCertIdLength, ids.back().size()) << c.name;
        }
        // std::unique finds equal neighbours only, so the identifiers are sorted first.
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids.end(), std::unique(ids.begin(), ids.end())) << c.name << ": identifiers differ";
    }
    // Two cases of three certificates give 6 objects: the list of existing certificates is empty
    // in both, so the second case stores the same three again.
    EXPECT_EQ(6u, token_.Objects(CKO_CERTIFICATE).size());
    EXPECT_TRUE(rec_.Destroyed().empty());
}

TEST_F(ImportP7Test, RefusedCertificateUndoesThisImport) {
    // The third creation fails, so A and B exist when C is refused. Both handles must then be
    // destroyed, in the order they were made.
    rec_.FailCall(Call::CreateObject, 3, CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(static_cast<int>(CKR_SESSION_HANDLE_INVALID), Import(fixtures::P7Der({A(), B(), C()})));
    ASSERT_EQ(2u, rec_.Created().size());
    EXPECT_EQ(rec_.Created(), rec_.Destroyed());
    EXPECT_EQ(0u, token_.ObjectCount());
}

// A certificate skipped as already on the token leaves no handle behind:
// the roll-back after a later refusal touches only what this import made.
TEST_F(ImportP7Test, RollBackAfterADuplicateDestroysOnlyNewObjects) {
    ASSERT_EQ(kImportOk, Import(fixtures::P7Der({B()})));
    ASSERT_EQ(1u, rec_.Created().size());
    const CK_OBJECT_HANDLE onToken = rec_.Created()[0];

    rec_.FailCall(Call::CreateObject, 2, CKR_DEVICE_MEMORY);  // A made, B skipped, C refused
    EXPECT_EQ(kImportNoSpace, Import(fixtures::P7Der({A(), B(), C()}), {fixtures::Der(B())}));
    // The list holds B from the first import at index 0 and A from the second at index 1; only A
    // may be destroyed.
    ASSERT_EQ(2u, rec_.Created().size());
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{rec_.Created()[1]}, rec_.Destroyed());
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{onToken}, token_.Objects(CKO_CERTIFICATE));
}

// The duplicate flag keeps the dialog open over an unchanged token only:
// a bundle that added any certificate counts as imported.
TEST_F(ImportP7Test, DuplicateFlagOnlyWhenNothingWasCreated) {
    struct Case {
        const char* name;
        std::vector<X509*> bundle;
        bool duplicate;
        size_t created;
    };
    const Case kCases[] = {
        {"all on the token", {A(), B()}, true, 0},
        {"new, then one on the token", {C(), A()}, false, 1},
        {"one on the token, then new", {A(), C()}, false, 1},
    };
    // Duplicates are judged by this list and not by the token: C, stored by the second case, still
    // counts as new in the third.
    const CertValues existing = {fixtures::Der(A()), fixtures::Der(B())};
    for (const Case& c : kCases) {
        const size_t before = rec_.Creates().size();
        // Set to the opposite of the expected answer, so a flag left unwritten cannot pass.
        bool duplicate = !c.duplicate;
        EXPECT_EQ(kImportOk, Import(fixtures::P7Der(c.bundle), existing, &duplicate)) << c.name;
        EXPECT_EQ(c.duplicate, duplicate) << c.name;
        EXPECT_EQ(c.created, rec_.Creates().size() - before) << c.name;
    }
}

TEST_F(ImportP7Test, RefusesWhatIsNoCertificateBundle) {
    auto typed = [](int type, bool withCertSet) {
        PKCS7* p7 = PKCS7_new();
        PKCS7_set_type(p7, type);
        if (type == NID_pkcs7_signed) {
            PKCS7_content_new(p7, NID_pkcs7_data);
            if (!withCertSet) {
                sk_X509_pop_free(p7->d.sign->cert, X509_free);
                p7->d.sign->cert = nullptr;
            }
        }
        // The first i2d_PKCS7 call only measures. The second writes and advances the pointer it is
        // given, hence the separate p.
        Bytes out(static_cast<size_t>(i2d_PKCS7(p7, nullptr)));
        unsigned char* p = out.data();
        i2d_PKCS7(p7, &p);
        PKCS7_free(p7);
        return out;
    };
    struct Case {
        const char* name;
        Bytes file;
        int expected;
    };
    const Case kCases[] = {
        {"data content", typed(NID_pkcs7_data, false), kImportUnsupported},
        {"signed data without certificates", typed(NID_pkcs7_signed, false), kImportUnsupported},
        {"a certificate", fixtures::Der(A()), kImportUnsupported},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(c.expected, Import(c.file)) << c.name;
    }
    CImportP7 engine({});
    const Bytes der = fixtures::P7Der({A()});
    // Free memory one byte below the size of the encoded bundle is already refused, and the import
    // ends before it creates an object.
    EXPECT_EQ(kImportNoSpace, engine.ImportP7(rec_.List(), token_.Session(), der.size() - 1,
                                              Write("small.p7b", der).c_str(), nullptr));
    EXPECT_EQ(0, rec_.Count(Call::CreateObject));
}

}  // namespace
