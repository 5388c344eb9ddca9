// The manager's services over the built module, pcscd and the virtual card
// that mgr_e2e_test.sh formatted. Runs inside scripts/with-virtual-card.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "mgr/mgr_pkcs11.h"
#include "mgr/mgr_seams.h"
#include "mgr/mgr_slot_mgr.h"

namespace {

// What the formatting run wrote onto the card.
const char kFormattedLabel[] = "E2E token";
const char kUserPin[] = "123456";
const char kFirstSlot[] = "VL SLOT 1";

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
