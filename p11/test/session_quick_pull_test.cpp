// A card taken out and put back between two looks of the reader service,
// which shows it present and powered all along: the card has lost its power
// and answers nothing. Through the module over the in-process PC/SC
// stand-in: the same card goes on with the process's login; another card,
// or one whose identity cannot be read, is reported removed and arrived, and
// the old token sends nothing more to it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "p11/test/object_templates.h"
#include "p11/test/session_card_fixture.h"
#include "vcard/card_endpoint.h"

namespace {

using namespace session_card;

constexpr auto kBound = std::chrono::seconds(30);
const char kOtherSerial[] = "VC26000000000777";
// The PIN proof's instruction byte; the secure-messaging handshake's
// EXTERNAL AUTHENTICATE shares it under a proprietary class byte.
constexpr uint8_t kInsPinProof = 0x82;
constexpr uint8_t kClaProprietary = 0x80;

// A card of this model that, once powered, answers every command with an
// error: its identity cannot be read.
class UnreadableCard : public vcard::CardEndpoint {
public:
    explicit UnreadableCard(std::vector<uint8_t> atr) : atr_(std::move(atr)) {}
    std::vector<uint8_t> Atr() const override { return atr_; }
    void PowerOn() override { powered_ = true; }
    void PowerOff() override { powered_ = false; }
    void Reset() override { powered_ = true; }
    bool Powered() const override { return powered_; }
    std::vector<uint8_t> Transmit(const std::vector<uint8_t>&) override {
        if (!powered_) return {};
        return {0x6F, 0x00};
    }

private:
    std::vector<uint8_t> atr_;
    std::atomic<bool> powered_{true};
};

// A private token data object made and destroyed again.
CK_RV CreateDataObject(CK_SESSION_HANDLE h) {
    return object_test::CreateAndDestroyPrivateData(h, "quick pull", 32, 0x51);
}

// Takes every presence event pending for this thread.
void DrainSlotEvents() {
    CK_SLOT_ID s = 0;
    while (C_WaitForSlotEvent(CKF_DONT_BLOCK, &s, nullptr) == CKR_OK) {
    }
}

class QuickPull : public CardSessions {
protected:
    // Runs change and waits, on the presence events (a thread's queue keeps
    // one per slot), until the slot holds a token other than before; false
    // when that does not come in time.
    template <class Change>
    bool SlotRenewedAfter(Change change) {
        const std::shared_ptr<Slot> before = GetSlotManager()->GetSlot(slotId_);
        const CK_SLOT_ID id = slotId_;
        std::promise<void> drained;
        auto waiter = std::async(std::launch::async, [&drained, before, id] {
            DrainSlotEvents();
            drained.set_value();
            for (;;) {
                const std::shared_ptr<Slot> now = GetSlotManager()->GetSlot(id);
                if (now && now != before && now->HasToken()) return true;
                CK_SLOT_ID s = 0;
                if (C_WaitForSlotEvent(0, &s, nullptr) != CKR_OK) return false;
            }
        });
        if (drained.get_future().wait_for(kBound) == std::future_status::ready) change();
        // A waiter still blocked is woken, so that the future can end.
        if (waiter.wait_for(kBound) != std::future_status::ready) {
            GetSlotManager()->CancelWaiters();
            waiter.wait();
            GetSlotManager()->ResumeWaiters();
        }
        return waiter.get();
    }

    // A copy of the test card (files, keys, PINs) with another serial number.
    std::shared_ptr<vcard::Card> OtherCopy() {
        char path[] = "/tmp/quick-pull-card.XXXXXX";
        const int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        if (fd >= 0) close(fd);
        vcard::CardSettings settings = vcard::CardSettings::ForProfile("aes");
        settings.serialNumber = kOtherSerial;
        auto other = std::make_shared<vcard::Card>(settings);
        EXPECT_TRUE(card_->SaveState(path));
        EXPECT_TRUE(other->LoadState(path));
        unlink(path);
        return other;
    }
};

// The same card back: the process is still logged in and every call works
// at once, in the same slot, with no slot event.
TEST_F(QuickPull, TheSameCardKeepsTheLogin) {
    ASSERT_TRUE(ready_);
    const CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(CKR_OK, Login(h, CKU_USER, kUserPin));
    ASSERT_EQ(CKR_OK, CreateDataObject(h));
    const std::shared_ptr<Slot> before = GetSlotManager()->GetSlot(slotId_);
    DrainSlotEvents();

    struct Step {
        const char* what;
        CK_RV (*call)(CK_SLOT_ID, CK_SESSION_HANDLE);
    };
    const Step kSteps[] = {
        {"C_GetTokenInfo",
         [](CK_SLOT_ID slot, CK_SESSION_HANDLE) {
             CK_TOKEN_INFO info;
             return C_GetTokenInfo(slot, &info);
         }},
        {"C_CreateObject of a private object", [](CK_SLOT_ID, CK_SESSION_HANDLE s) {
             return CreateDataObject(s);
         }},
        {"C_GenerateRandom", [](CK_SLOT_ID, CK_SESSION_HANDLE s) {
             CK_BYTE random[16];
             return C_GenerateRandom(s, random, sizeof(random));
         }},
    };
    for (const Step& step : kSteps) {
        ASSERT_TRUE(standin::PullAndReinsertUnseen(kReader));
        EXPECT_EQ(CKR_OK, step.call(slotId_, h)) << step.what;
        EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State(h)) << step.what;
        EXPECT_EQ(CKR_OK, CreateDataObject(h)) << step.what;
    }
    EXPECT_EQ(before, GetSlotManager()->GetSlot(slotId_));
    CK_SLOT_ID s = 0;
    EXPECT_EQ(CKR_NO_EVENT, C_WaitForSlotEvent(CKF_DONT_BLOCK, &s, nullptr));
}

// Another card, or one that cannot tell who it is, put in unseen: the slot
// is reported emptied and filled again, the old session ends, the old token
// proves no PIN to the card now in the reader, and a new session sees the
// card that is there.
TEST_F(QuickPull, AnotherOrAnUnreadableCardIsRemovedAndArrives) {
    ASSERT_TRUE(ready_);
    struct Case {
        const char* what;
        bool readable;
    };
    const Case kCases[] = {{"another card", true}, {"an unreadable card", false}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const CK_SESSION_HANDLE h = Open();
        ASSERT_EQ(CKR_OK, Login(h, CKU_USER, kUserPin));
        ASSERT_EQ(CKR_OK, CreateDataObject(h));
        std::shared_ptr<vcard::Card> other = c.readable ? OtherCopy() : nullptr;
        std::shared_ptr<vcard::CardEndpoint> inserted =
            c.readable ? std::shared_ptr<vcard::CardEndpoint>(other)
                       : std::make_shared<UnreadableCard>(card_->Atr());

        // The call that meets the card fails; the slot is emptied and filled
        // again.
        ASSERT_TRUE(SlotRenewedAfter([&] {
            ASSERT_TRUE(standin::PullAndReinsertUnseen(kReader, inserted));
            EXPECT_NE(CKR_OK, CreateDataObject(h));
        })) << "no removal and arrival";
        EXPECT_EQ(slotId_, GetSlotManager()->FindSlotIdByReaderName(kReader));
        CK_SESSION_INFO sessionInfo;
        EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_GetSessionInfo(h, &sessionInfo));

        if (c.readable) {
            for (const vcard::ApduLogEntry& e : other->ApduLog())
                EXPECT_FALSE(e.ins == kInsPinProof && (e.cla & kClaProprietary) == 0)
                    << "a PIN proof reached the other card";
            // A new session works with the card now there.
            const CK_SESSION_HANDLE fresh = Open();
            EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(fresh));
            CK_TOKEN_INFO info;
            ASSERT_EQ(CKR_OK, C_GetTokenInfo(slotId_, &info));
            EXPECT_EQ(0, memcmp(info.serialNumber, kOtherSerial, sizeof(info.serialNumber)));
            ASSERT_EQ(CKR_OK, Login(fresh, CKU_USER, kUserPin));
            EXPECT_EQ(CKR_OK, CreateDataObject(fresh));
            EXPECT_EQ(CKR_OK, C_CloseSession(fresh));
        }
        // Back to the test card, seen by the service as a new card.
        ASSERT_TRUE(SlotRenewedAfter([&] { ASSERT_TRUE(standin::InsertCard(kReader, card_)); }));
        CK_TOKEN_INFO info;
        ASSERT_EQ(CKR_OK, C_GetTokenInfo(slotId_, &info));
        ASSERT_EQ(0, memcmp(info.serialNumber, card_->Settings().serialNumber.data(),
                            sizeof(info.serialNumber)));
    }
}

}  // namespace
