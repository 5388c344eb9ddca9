// The import engines over the built module, pcscd and the virtual card
// that import_e2e_test.sh formatted. Runs inside scripts/with-virtual-card;
// leaves the PKCS#12 fixture's objects on the card for pkcs11-tool to list,
// and the certificate's DER as alice.der in MGR_E2E_FOLDER to compare.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "mgr/attr_len.h"
#include "mgr/impcer/impcer.h"
#include "mgr/imppk12/imppk12.h"
#include "mgr/mgr_pkcs11.h"
#include "mgr/mgr_seams.h"
#include "mgr/mgr_slot_mgr.h"
#include "testing/softhsm_token/cert_fixtures.h"

namespace {

const char kUserPin[] = "123456";
const char kFirstSlot[] = "VL SLOT 1";
const char kP12Password[] = "secret";
constexpr unsigned long kPlentyOfMemory = 64 * 1024;

// Collects the value of each certificate the session can see. The value is read in two calls: with
// a null pValue the module reports only the length, and the second call fills a buffer of that
// size. A certificate whose length or value cannot be read is skipped, and a search that cannot
// start gives an empty list.
CertValues TokenCertificates(CK_SESSION_HANDLE session) {
    CertValues values;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE search{CKA_CLASS, &cls, sizeof(cls)};
    if (p11Func->C_FindObjectsInit(session, &search, 1) != CKR_OK) {
        return values;
    }
    CK_OBJECT_HANDLE handle = 0;
    CK_ULONG count = 0;
    // Asks for one handle at a time; a count of 0 marks the end of the search.
    while (p11Func->C_FindObjects(session, &handle, 1, &count) == CKR_OK && count == 1) {
        CK_ATTRIBUTE attr{CKA_VALUE, nullptr, 0};
        if (p11Func->C_GetAttributeValue(session, handle, &attr, 1) == CKR_OK && IsUsableAttrLen(attr.ulValueLen)) {
            CertValue value(attr.ulValueLen);
            attr.pValue = value.data();
            if (p11Func->C_GetAttributeValue(session, handle, &attr, 1) == CKR_OK) {
                values.push_back(value);
            }
        }
    }
    // The search stays active in the session until this call, and the next C_FindObjectsInit would
    // be refused meanwhile.
    p11Func->C_FindObjectsFinal(session);
    return values;
}

// An empty template matches every object visible to the session, so the total covers keys as well
// as certificates. Private objects count only while the user is logged in.
CK_ULONG ObjectCount(CK_SESSION_HANDLE session) {
    CK_ULONG total = 0;
    if (p11Func->C_FindObjectsInit(session, nullptr, 0) != CKR_OK) {
        return total;
    }
    CK_OBJECT_HANDLE handle = 0;
    CK_ULONG count = 0;
    while (p11Func->C_FindObjects(session, &handle, 1, &count) == CKR_OK && count == 1) {
        ++total;
    }
    p11Func->C_FindObjectsFinal(session);
    return total;
}

TEST(ImportOverTheModule, Pkcs12ThenTheSameCertificate) {
    if (std::getenv("VCARD_READER") == nullptr) {
        GTEST_SKIP() << "runs inside scripts/with-virtual-card";
    }
    const char* folder = std::getenv("MGR_E2E_FOLDER");
    ASSERT_NE(nullptr, folder);
    mgr::SetMessageBoxHandler([](const mgr::MessageBoxRequest&) { return wxOK; });

    mgr::SetModulePath(CSP11_MODULE_PATH);
    // Must be set before either helper above runs, since both go through this global pointer.
    p11Func = GetP11Func();
    ASSERT_NE(nullptr, p11Func);
    CMgr_SlotMgr* model = GetMgr_SlotMgr();
    ASSERT_TRUE(model->Initialize());
    CMgr_Slot* slot = nullptr;
    for (const auto& entry : model->slotMap) {
        if (entry.second->slotDesc == kFirstSlot) {
            slot = entry.second;
        }
    }
    ASSERT_NE(nullptr, slot) << "no slot named " << kFirstSlot;
    // A mutable copy, because LoginUser is given a non-const pointer.
    std::string pin = kUserPin;
    ASSERT_EQ(CKR_OK, slot->LoginUser(reinterpret_cast<unsigned char*>(&pin[0]), pin.size()));
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(CKR_OK, slot->GetSessionHandle(&session));

    auto alice = fixtures::MakeCert(fixtures::AliceKey());
    const fixtures::Bytes der = fixtures::Der(alice.get());
    fixtures::WriteFile(folder, "alice.der", der);
    const std::string p12 = fixtures::WriteFile(
        folder, "alice.p12", fixtures::StandardP12(fixtures::AliceKey(), alice.get(), kP12Password));
    EXPECT_EQ(kImportOk, ImportP12(p11Func, session, p12.c_str(), kP12Password, TokenCertificates(session), nullptr));
    EXPECT_FALSE(g_bNoSaveCert);

    // The same certificate as a .cer file is already there: nothing made.
    const CertValues onToken = TokenCertificates(session);
    // The import must have added the only certificate; another one already on the card would make
    // this 2.
    ASSERT_EQ(1u, onToken.size());
    EXPECT_EQ(der, onToken[0]);
    // Counting all objects also catches a stray key or data object, which a comparison of
    // certificates alone would miss.
    const CK_ULONG before = ObjectCount(session);
    const std::string cer = fixtures::WriteFile(folder, "alice.cer", der);
    // Gets the list read after the PKCS#12 import, so the certificate it has to recognise is in
    // it.
    CImportCer engine(onToken);
    EXPECT_EQ(kImportOk, engine.ImportCer(p11Func, session, kPlentyOfMemory, cer.c_str(), nullptr));
    EXPECT_TRUE(engine.IsNoSaveSameCert());
    EXPECT_EQ(before, ObjectCount(session));

    // Logging out still needs the module, so it comes before the two Finalize calls.
    EXPECT_EQ(CKR_OK, slot->LogoutUser());
    model->Finalize();
    GetP11()->Finalize();
    mgr::ResetSeams();
}

}  // namespace
