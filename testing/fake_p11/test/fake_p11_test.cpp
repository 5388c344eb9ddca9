// The parts of the fake module that the manager's own tests do not reach
// yet: the blocking slot-event wait, created and destroyed objects, and
// the call log.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "testing/fake_p11/fake_p11_loader.h"

namespace {

// A future that becomes ready ends the wait at once, so the full 20 seconds pass only when the
// awaited call does not return.
constexpr std::chrono::seconds kGenerousWait(20);

class FakeModule : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(nullptr, fake_.state());
        fake_p11::Reset(st());
        // Only this one symbol is looked up by name; the tests reach the module's other entry
        // points through the list it fills in.
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
        ASSERT_NE(nullptr, getList);
        ASSERT_EQ(CKR_OK, getList(&list_));
        ASSERT_EQ(CKR_OK, list_->C_Initialize(nullptr));
    }
    void TearDown() override {
        // gtest runs TearDown even after a fatal failure in SetUp, and list_ is still null if that
        // happened before the list was fetched.
        if (list_ != nullptr) {
            list_->C_Finalize(nullptr);
        }
        dlclose(handle_);
    }
    fake_p11::State& st() { return *fake_.state(); }

    fake_p11::Loader fake_{FAKE_P11_PATH};
    void* handle_ = dlopen(FAKE_P11_PATH, RTLD_NOW);
    CK_FUNCTION_LIST* list_ = nullptr;
};

TEST_F(FakeModule, SlotEventsWakeABlockedWait) {
    CK_SLOT_ID slot = 0;
    // The queue is empty after Reset, so the non-blocking form must answer at once instead of
    // waiting.
    EXPECT_EQ(CKR_NO_EVENT, list_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));

    auto waiter = std::async(std::launch::async, [this] {
        CK_SLOT_ID id = 0;
        const CK_RV rv = list_->C_WaitForSlotEvent(0, &id, nullptr);
        return std::make_pair(rv, id);
    });
    // Nothing synchronises this push with the thread, so the event may arrive before or after the
    // wait begins; slot 4 is expected in both orders.
    fake_p11::PushSlotEvent(st(), 4);
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(kGenerousWait));
    EXPECT_EQ(std::make_pair(CK_RV(CKR_OK), CK_SLOT_ID(4)), waiter.get());

    // Cancelling ends a blocked wait, as C_Finalize does.
    auto cancelled = std::async(std::launch::async, [this] {
        CK_SLOT_ID id = 0;
        return list_->C_WaitForSlotEvent(0, &id, nullptr);
    });
    fake_p11::CancelWaits(st());
    ASSERT_EQ(std::future_status::ready, cancelled.wait_for(kGenerousWait));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, cancelled.get());
}

TEST_F(FakeModule, CreatedObjectsAreFoundAndDestroyed) {
    fake_p11::Slot slot;
    slot.id = 1;
    slot.tokenPresent = true;
    fake_p11::AddSlot(st(), slot);
    CK_SESSION_HANDLE session = 0;
    // PKCS#11 demands CKF_SERIAL_SESSION on every open. The slot must already be added, with its
    // token present.
    ASSERT_EQ(CKR_OK, list_->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session));

    CK_OBJECT_CLASS cls = CKO_DATA;
    char label[] = "note";
    // Length 4 leaves out the terminating NUL of the five-byte array, as PKCS#11 strings carry
    // none.
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_LABEL, label, 4}};
    CK_OBJECT_HANDLE object = 0;
    ASSERT_EQ(CKR_OK, list_->C_CreateObject(session, templ, 2, &object));

    // Skipping the first entry makes this a search by label alone.
    ASSERT_EQ(CKR_OK, list_->C_FindObjectsInit(session, templ + 1, 1));
    // Room for two handles lets an unexpected second match show up as a count of 2.
    CK_OBJECT_HANDLE found[2] = {};
    CK_ULONG count = 0;
    ASSERT_EQ(CKR_OK, list_->C_FindObjects(session, found, 2, &count));
    ASSERT_EQ(CKR_OK, list_->C_FindObjectsFinal(session));
    ASSERT_EQ(1u, count);
    EXPECT_EQ(object, found[0]);

    EXPECT_EQ(CKR_OK, list_->C_DestroyObject(session, object));
    // The repeated call shows that the first one really removed the object and that its handle is
    // not accepted again.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, list_->C_DestroyObject(session, object));
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, list_->C_Sign(session, nullptr, 0, nullptr, nullptr));

    // The n-th call of a function answers the scripted code.
    fake_p11::FailCall(st(), "C_GetSessionInfo", 2, CKR_DEVICE_ERROR);
    CK_SESSION_INFO info{};
    // Counting starts at the FailCall: call 1 succeeds, call 2 gets the device error and call 3
    // succeeds again.
    EXPECT_EQ(CKR_OK, list_->C_GetSessionInfo(session, &info));
    EXPECT_EQ(CKR_DEVICE_ERROR, list_->C_GetSessionInfo(session, &info));
    EXPECT_EQ(CKR_OK, list_->C_GetSessionInfo(session, &info));

    const auto log = fake_p11::Log(st());
    // The whole entry has to match. Types 0x0 and 0x3 are CKA_CLASS and CKA_LABEL, in template
    // order.
    EXPECT_NE(log.end(), std::find(log.begin(), log.end(), "C_CreateObject session=1 attributes=0x0,0x3"));
    EXPECT_NE(log.end(), std::find(log.begin(), log.end(), "C_Sign"));
}

}  // namespace
