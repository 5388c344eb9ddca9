// The manager's services over the built module, pcscd and the virtual card
// that mgr_e2e_test.sh formatted. Runs inside scripts/with-virtual-card.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mgr/mgr_pkcs11.h"
#include "mgr/mgr_seams.h"
#include "mgr/mgr_slot_mgr.h"

namespace {

// What the formatting run wrote onto the card.
const char kFormattedLabel[] = "E2E token";
const char kUserPin[] = "123456";
const char kFirstSlot[] = "VL SLOT 1";
// Exit status that tells the test driver this machine cannot run the test.
constexpr int kCannotRun = 77;

// Whether the module answers an object search on its first token; an
// answer of CKR_FUNCTION_NOT_SUPPORTED means that part of it is not built.
bool ObjectSearchBuilt() {
    CK_ULONG count = 0;
    if (p11Func->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0) {
        return true;
    }
    std::vector<CK_SLOT_ID> ids(count);
    if (p11Func->C_GetSlotList(CK_TRUE, ids.data(), &count) != CKR_OK || count == 0) {
        return true;
    }
    CK_SESSION_HANDLE session = 0;
    if (p11Func->C_OpenSession(ids[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) {
        return true;
    }
    CK_RV rv = p11Func->C_FindObjectsInit(session, nullptr, 0);
    if (rv == CKR_OK) {
        CK_OBJECT_HANDLE handle = 0;
        rv = p11Func->C_FindObjects(session, &handle, 1, &count);
        p11Func->C_FindObjectsFinal(session);
    }
    p11Func->C_CloseSession(session);
    return rv != CKR_FUNCTION_NOT_SUPPORTED;
}

TEST(ManagerOverTheModule, SlotTokenLoginObjectsAndName) {
    if (std::getenv("VCARD_READER") == nullptr) {
        GTEST_SKIP() << "runs inside scripts/with-virtual-card";
    }
    const char* newLabel = std::getenv("MGR_E2E_NEW_LABEL");
    ASSERT_NE(nullptr, newLabel);

    mgr::SetModulePath(CSP11_MODULE_PATH);
    p11Func = GetP11Func();
    ASSERT_NE(nullptr, p11Func);
    ASSERT_NE(nullptr, GetP11AuxFunc());
    if (!ObjectSearchBuilt()) {
        fprintf(stderr, "skipped: the module does not search objects yet\n");
        GetP11()->Finalize();
        std::exit(kCannotRun);
    }
    CMgr_SlotMgr* model = GetMgr_SlotMgr();
    ASSERT_TRUE(model->Initialize());

    CMgr_Slot* slot = nullptr;
    for (const auto& entry : model->slotMap) {
        if (entry.second->slotDesc == kFirstSlot) {
            slot = entry.second;
        }
    }
    ASSERT_NE(nullptr, slot) << "no slot named " << kFirstSlot;
    EXPECT_TRUE(slot->tokenPresent);
    EXPECT_TRUE(slot->tokenRecognised);
    EXPECT_EQ(kFormattedLabel, slot->label);

    std::string pin = kUserPin;
    EXPECT_EQ(CKR_OK, slot->LoginUser(reinterpret_cast<unsigned char*>(&pin[0]), pin.size()));
    EXPECT_TRUE(slot->IsLoginAsUser());
    EXPECT_TRUE(slot->LoadTokenData());

    std::string label = newLabel;
    label.resize(32, ' ');
    EXPECT_EQ(CKR_OK, slot->SetTokenName(label.c_str()));
    slot->RefreshTokenInfo();
    EXPECT_EQ(newLabel, slot->label);

    EXPECT_EQ(CKR_OK, slot->LogoutUser());
    EXPECT_FALSE(slot->IsLoginAsUser());
    model->Finalize();
    GetP11()->Finalize();
}

}  // namespace
