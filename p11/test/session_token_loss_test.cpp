// Sessions whose token goes away: a card taken out of its reader and
// C_Finalize close the sessions of the slot and free their contexts while
// the token they point into is still there; later calls on those handles
// find no session.
#include <chrono>
#include <cstring>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "alg/alg.h"
#include "alg/alg_factory.h"
#include "p11/test/session_card_fixture.h"

namespace {

using session_card::CardSessions;
using session_card::kReader;
using session_card::kUserPin;
namespace standin = vcard::pcsc_standin;

constexpr auto kBound = std::chrono::seconds(20);

ObjPtr SessionAesKey() {
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_AES;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    uint8_t value[16];
    memset(value, 0x3C, sizeof(value));
    CK_ATTRIBUTE attrs[] = {
        {CKA_CLASS, &cls, sizeof(cls)},       {CKA_KEY_TYPE, &type, sizeof(type)},
        {CKA_TOKEN, &no, sizeof(no)},         {CKA_PRIVATE, &yes, sizeof(yes)},
        {CKA_ENCRYPT, &yes, sizeof(yes)},     {CKA_VALUE, value, sizeof(value)},
    };
    return CreateObjFromTemplate(attrs, sizeof(attrs) / sizeof(attrs[0]));
}

class TokenLoss : public CardSessions {
protected:
    // Runs change (a card taken out or put in) and waits for the slot event
    // it causes; false when none came in time. The events are per thread:
    // one waiting thread first takes what is pending, then waits.
    template <class Change>
    bool AfterSlotEvent(Change change) {
        std::promise<void> drained;
        auto waiter = std::async(std::launch::async, [&drained] {
            CK_SLOT_ID s = 0;
            while (C_WaitForSlotEvent(CKF_DONT_BLOCK, &s, nullptr) == CKR_OK) {
            }
            drained.set_value();
            return C_WaitForSlotEvent(0, &s, nullptr);
        });
        bool seen = drained.get_future().wait_for(kBound) == std::future_status::ready &&
                    change() && waiter.wait_for(kBound) == std::future_status::ready;
        // A waiter still blocked is woken, so that the future can end.
        if (!seen) GetSlotManager()->CancelWaiters();
        return seen && waiter.get() == CKR_OK;
    }

    // A session with a multi-part encryption under a session key and a
    // digest from the token's factory both half done, as the crypto
    // operations leave them.
    CK_SESSION_HANDLE SessionInTheMiddleOfWork(ObjPtr* key) {
        const CK_SESSION_HANDLE h = Open();
        EXPECT_EQ(CKR_OK, Login(h, CKU_USER, kUserPin));
        const std::shared_ptr<P11Session> session = SessionOf(h);
        std::shared_ptr<Slot> slot;
        EXPECT_EQ(CKR_OK, session->AcquireSlot(&slot));
        AlgFactory* factory = slot->GetAlgFactory();
        EXPECT_NE(nullptr, factory);

        *key = SessionAesKey();
        EXPECT_EQ(CKR_OK, GetSessionManager()->GetSessionObjectManager()->AddObject(*key));
        session->AddCreatedObject((*key)->GetHandle());

        uint8_t iv[16] = {};
        CK_MECHANISM cbc = {CKM_AES_CBC, iv, sizeof(iv)};
        EXPECT_EQ(CKR_OK, factory->CreateEncrypt(&cbc, *key, session->ContextSlot(SessionCtx::Encrypt)));
        session->SetActive(SESSION_OP_ENCRYPT);
        uint8_t in[20] = {}, out[32];
        uint32_t outLen = sizeof(out);
        auto* encrypt = dynamic_cast<AlgMultiPart*>(session->GetContext(SessionCtx::Encrypt));
        EXPECT_NE(nullptr, encrypt);
        if (encrypt != nullptr) {
            EXPECT_EQ(CKR_OK, encrypt->Update(in, sizeof(in), out, &outLen));
        }

        CK_MECHANISM sha = {CKM_SHA256, nullptr, 0};
        EXPECT_EQ(CKR_OK, factory->CreateDigest(&sha, session->ContextSlot(SessionCtx::Digest)));
        session->SetActive(SESSION_OP_DIGEST);
        auto* digest = dynamic_cast<AlgMultiPart*>(session->GetContext(SessionCtx::Digest));
        EXPECT_NE(nullptr, digest);
        uint32_t none = 0;
        if (digest != nullptr) {
            EXPECT_EQ(CKR_OK, digest->Update(in, sizeof(in), nullptr, &none));
        }
        return h;
    }
};

// The card leaves while a call still holds the session: the session is
// closed at once, the call finishes on the old token, and the contexts go
// before the token does. Run under ASan, any use of the freed token shows.
TEST_F(TokenLoss, CardPulledDuringAMultiPartOperation) {
    ObjPtr key;
    const CK_SESSION_HANDLE h = SessionInTheMiddleOfWork(&key);
    std::shared_ptr<P11Session> inFlight = SessionOf(h);
    ASSERT_TRUE(inFlight);

    ASSERT_TRUE(AfterSlotEvent([] { return standin::RemoveCard(kReader); }));

    uint8_t part[16] = {}, out[32];
    CK_ULONG outLen = sizeof(out);
    CK_SESSION_INFO info;
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_GetSessionInfo(h, &info));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_EncryptUpdate(h, part, sizeof(part), out, &outLen));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_GenerateRandom(h, out, 8));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_CloseSession(h));
    EXPECT_FALSE(GetSessionManager()->GetSessionObjectManager()->GetObject(key->GetHandle()));
    // The empty slot opens no session; closing all of its sessions finds
    // nobody left to log out.
    CK_SESSION_HANDLE none = CK_INVALID_HANDLE;
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT,
              C_OpenSession(slotId_, CKF_SERIAL_SESSION, nullptr, nullptr, &none));
    EXPECT_EQ(CKR_OK, C_CloseAllSessions(slotId_));

    // The call in flight goes on with its contexts; its slot is gone.
    std::shared_ptr<Slot> slot;
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, inFlight->AcquireSlot(&slot));
    auto* digest = dynamic_cast<AlgMultiPart*>(inFlight->GetContext(SessionCtx::Digest));
    ASSERT_NE(nullptr, digest);
    uint8_t hash[32];
    uint32_t hashLen = sizeof(hash);
    digest->Final(hash, &hashLen);  // any answer; the token is still alive
    inFlight.reset();

    // The card comes back: a new slot and new sessions.
    ASSERT_TRUE(AfterSlotEvent([this] { return standin::InsertCard(kReader, card_); }));
    const CK_SLOT_ID again = GetSlotManager()->FindSlotIdByReaderName(kReader);
    ASSERT_NE(0u, again);
    CK_SESSION_HANDLE fresh = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, C_OpenSession(again, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                    &fresh));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(fresh));
    EXPECT_EQ(CKR_OK, Login(fresh, CKU_USER, kUserPin));
}

// C_Finalize releases the tokens and closes every session with them; the
// handles stay unknown after the next C_Initialize.
TEST_F(TokenLoss, FinalizeClosesTheSessions) {
    ObjPtr key;
    const CK_SESSION_HANDLE h = SessionInTheMiddleOfWork(&key);
    const CK_SESSION_HANDLE other = Open(CKF_SERIAL_SESSION);
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_GetSessionInfo(h, nullptr));
    EXPECT_FALSE(GetSessionManager()->FindSession(h));
    EXPECT_FALSE(GetSessionManager()->FindSession(other));
    EXPECT_FALSE(GetSessionManager()->GetSessionObjectManager()->GetObject(key->GetHandle()));

    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    CK_SESSION_INFO info;
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_GetSessionInfo(h, &info));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_GetSessionInfo(other, &info));
    const CK_SESSION_HANDLE fresh = Open();
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(fresh));
}

}  // namespace
