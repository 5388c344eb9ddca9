// Opening sessions, the session states and the login rules, against a
// formatted virtual card.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "p11/test/session_card_fixture.h"

namespace {

using session_card::CardSessions;
using session_card::kSoPin;
using session_card::kUserPin;
using session_card::Pin;

// Drives the C_* session and login calls against the virtual card and checks both the return code
// and the session state left behind. Usually a test opens a session, logs in through it and reads
// the state back with State or C_GetSessionInfo; one goes below the C interface and sets operation
// bits on the session object itself. The login is shared by the sessions of a slot and ends with
// the last of them, so the table tests that log in close their session at the end of a row, and
// the next row starts with nobody logged in.
TEST_F(CardSessions, OpenSessionFlagsAndSlots) {
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    struct Case {
        CK_SLOT_ID slot;  // 0: the card's slot
        CK_FLAGS flags;
        bool withHandle;
        CK_RV expected;
    };
    const Case kCases[] = {
        {0, CKF_RW_SESSION, true, CKR_ARGUMENTS_BAD},
        {0, CKF_SERIAL_SESSION, false, CKR_ARGUMENTS_BAD},
        {99, CKF_SERIAL_SESSION, true, CKR_SLOT_ID_INVALID},
        {0, CKF_SERIAL_SESSION, true, CKR_OK},
        {0, CKF_SERIAL_SESSION | CKF_RW_SESSION, true, CKR_OK},
    };
    for (const Case& c : kCases) {
        const CK_SLOT_ID slot = c.slot == 0 ? slotId_ : c.slot;
        EXPECT_EQ(c.expected,
                  C_OpenSession(slot, c.flags, nullptr, nullptr, c.withHandle ? &h : nullptr))
            << c.slot << " " << c.flags;
    }
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_CloseSession(h ^ 1));
    EXPECT_EQ(CKR_OK, C_CloseSession(h));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_CloseSession(h));
}

// With the SO logged in through a read/write session no read-only session
// opens; closing that last session ends the SO login and then one does.
TEST_F(CardSessions, ReadOnlySessionBesideSoSession) {
    // Open without flags gives a read/write session, which the SO login needs: LoginRules shows it
    // refused through a read-only one.
    const CK_SESSION_HANDLE rw = Open();
    ASSERT_EQ(CKR_OK, Login(rw, CKU_SO, kSoPin));
    CK_SESSION_HANDLE ro = CK_INVALID_HANDLE;
    EXPECT_EQ(CKR_SESSION_READ_WRITE_SO_EXISTS,
              C_OpenSession(slotId_, CKF_SERIAL_SESSION, nullptr, nullptr, &ro));
    ASSERT_EQ(CKR_OK, C_CloseSession(rw));
    ASSERT_EQ(CKR_OK, C_OpenSession(slotId_, CKF_SERIAL_SESSION, nullptr, nullptr, &ro));
    // The public state proves that the SO login itself is gone, not merely that the open was let
    // through.
    EXPECT_EQ(CKS_RO_PUBLIC_SESSION, State(ro));
}

TEST_F(CardSessions, SessionInfoByKindAndLogin) {
    struct Case {
        CK_FLAGS flags;
        CK_USER_TYPE login;  // ~0: nobody
        CK_STATE state;
    };
    // Zero cannot mean nobody here, because CKU_SO is 0; the value with all bits set clashes with
    // no user type in the table.
    const CK_USER_TYPE kNobody = ~CK_USER_TYPE(0);
    // There is no read-only row for the SO, since that login is refused with
    // CKR_SESSION_READ_ONLY_EXISTS.
    const Case kCases[] = {
        {CKF_SERIAL_SESSION, kNobody, CKS_RO_PUBLIC_SESSION},
        {CKF_SERIAL_SESSION, CKU_USER, CKS_RO_USER_FUNCTIONS},
        {CKF_SERIAL_SESSION | CKF_RW_SESSION, kNobody, CKS_RW_PUBLIC_SESSION},
        {CKF_SERIAL_SESSION | CKF_RW_SESSION, CKU_USER, CKS_RW_USER_FUNCTIONS},
        {CKF_SERIAL_SESSION | CKF_RW_SESSION, CKU_SO, CKS_RW_SO_FUNCTIONS},
    };
    for (const Case& c : kCases) {
        const CK_SESSION_HANDLE h = Open(c.flags);
        if (c.login != kNobody) {
            ASSERT_EQ(CKR_OK, Login(h, c.login, c.login == CKU_SO ? kSoPin : kUserPin));
        }
        CK_SESSION_INFO info;
        // The fill makes a field that the call leaves unwritten visible: ulDeviceError would then
        // read as a run of 0xA5 bytes and not as 0.
        memset(&info, 0xA5, sizeof(info));
        ASSERT_EQ(CKR_OK, C_GetSessionInfo(h, &info));
        EXPECT_EQ(slotId_, info.slotID);
        EXPECT_EQ(c.state, info.state);
        EXPECT_EQ(c.flags, info.flags);
        EXPECT_EQ(0u, info.ulDeviceError);
        EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GetSessionInfo(h, nullptr));
        ASSERT_EQ(CKR_OK, C_CloseSession(h));  // the last session: logs out
    }
}

// userType against who is logged in and which sessions are open.
TEST_F(CardSessions, LoginRules) {
    enum Setup { kRwNobody, kRoNobody, kRwUser, kRoUser, kRwSo };
    struct Case {
        Setup setup;
        CK_USER_TYPE type;
        const char* pin;
        CK_RV expected;
        // Read after refused logins too, so a refusal that still changed the login state would
        // show. A wrong user PIN, for example, must leave CKS_RW_PUBLIC_SESSION.
        CK_STATE after;
    };
    // Where two reasons to refuse apply, the table fixes which one is reported. An SO login while
    // the user is logged in gives CKR_USER_ANOTHER_ALREADY_LOGGED_IN in a read/write session, but
    // CKR_SESSION_READ_ONLY_EXISTS in a read-only one, so the read-only rule comes first.
    const Case kCases[] = {
        {kRwNobody, CKU_USER, kUserPin, CKR_OK, CKS_RW_USER_FUNCTIONS},
        {kRwNobody, CKU_SO, kSoPin, CKR_OK, CKS_RW_SO_FUNCTIONS},
        {kRwNobody, CKU_USER, "654321", CKR_PIN_INCORRECT, CKS_RW_PUBLIC_SESSION},
        {kRwNobody, CKU_SO, "12345678", CKR_PIN_INCORRECT, CKS_RW_PUBLIC_SESSION},
        {kRwNobody, 3, kUserPin, CKR_ARGUMENTS_BAD, CKS_RW_PUBLIC_SESSION},
        {kRwNobody, CKU_CONTEXT_SPECIFIC, kUserPin, CKR_OPERATION_NOT_INITIALIZED,
         CKS_RW_PUBLIC_SESSION},
        {kRoNobody, CKU_SO, kSoPin, CKR_SESSION_READ_ONLY_EXISTS, CKS_RO_PUBLIC_SESSION},
        {kRoNobody, CKU_USER, kUserPin, CKR_OK, CKS_RO_USER_FUNCTIONS},
        {kRwUser, CKU_USER, kUserPin, CKR_USER_ALREADY_LOGGED_IN, CKS_RW_USER_FUNCTIONS},
        {kRwUser, CKU_SO, kSoPin, CKR_USER_ANOTHER_ALREADY_LOGGED_IN, CKS_RW_USER_FUNCTIONS},
        {kRoUser, CKU_USER, kUserPin, CKR_USER_ALREADY_LOGGED_IN, CKS_RO_USER_FUNCTIONS},
        {kRoUser, CKU_SO, kSoPin, CKR_SESSION_READ_ONLY_EXISTS, CKS_RO_USER_FUNCTIONS},
        {kRwSo, CKU_SO, kSoPin, CKR_USER_ALREADY_LOGGED_IN, CKS_RW_SO_FUNCTIONS},
        {kRwSo, CKU_USER, kUserPin, CKR_USER_ANOTHER_ALREADY_LOGGED_IN, CKS_RW_SO_FUNCTIONS},
    };
    for (const Case& c : kCases) {
        const bool ro = c.setup == kRoNobody || c.setup == kRoUser;
        const CK_SESSION_HANDLE h =
            Open(ro ? CKF_SERIAL_SESSION : CKF_SERIAL_SESSION | CKF_RW_SESSION);
        if (c.setup == kRwUser || c.setup == kRoUser) {
            ASSERT_EQ(CKR_OK, Login(h, CKU_USER, kUserPin));
        }
        if (c.setup == kRwSo) {
            ASSERT_EQ(CKR_OK, Login(h, CKU_SO, kSoPin));
        }
        EXPECT_EQ(c.expected, Login(h, c.type, c.pin)) << c.setup << " " << c.type;
        EXPECT_EQ(c.after, State(h)) << c.setup << " " << c.type;
        // Closing the slot's last session also logs out. Without it the login of this row would
        // carry over and spoil the setup of the next one.
        ASSERT_EQ(CKR_OK, C_CloseSession(h));
    }
}

// A context-specific login during a signature with an always-authenticate
// session key verifies the PIN on the card: a wrong PIN is refused.
TEST_F(CardSessions, ContextSpecificLoginVerifiesThePin) {
    const CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(CKR_OK, Login(h, CKU_USER, kUserPin));
    // The internal session behind the handle lets the test set the operation bits and key flags
    // directly, with no real signature running.
    const std::shared_ptr<P11Session> session = SessionOf(h);
    ASSERT_TRUE(session);

    // A signature whose key needs no per-operation login.
    session->SetActive(SESSION_OP_SIGN);
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, Login(h, CKU_CONTEXT_SPECIFIC, kUserPin));

    // A session key with CKA_ALWAYS_AUTHENTICATE, while encryption runs too.
    session->SetOpKeyAlwaysAuth(true);
    session->SetOpKeyOnToken(false);
    // A context login is accepted only while a sign or decrypt operation runs alone. With
    // encryption active as well it is refused, although the key flag is already set.
    session->SetActive(SESSION_OP_ENCRYPT);
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, Login(h, CKU_CONTEXT_SPECIFIC, kUserPin));
    session->ClearActive(SESSION_OP_ENCRYPT);

    // The wrong PIN must leave the done flag unset and the signature waiting, so that the right
    // PIN can still follow for the same operation.
    EXPECT_EQ(CKR_PIN_INCORRECT, Login(h, CKU_CONTEXT_SPECIFIC, "000000"));
    EXPECT_FALSE(session->IsContextLoginDone());
    EXPECT_EQ(CKR_OK, Login(h, CKU_CONTEXT_SPECIFIC, kUserPin));
    EXPECT_TRUE(session->IsContextLoginDone());
    // One context login covers the running operation; a second one is refused even with the right
    // PIN.
    EXPECT_EQ(CKR_USER_ALREADY_LOGGED_IN, Login(h, CKU_CONTEXT_SPECIFIC, kUserPin));

    // The end of the signature ends the context login.
    session->ClearActive(SESSION_OP_SIGN);
    // Setting the sign bit again is not enough: ClearActive dropped the always-authenticate flag
    // together with the done flag, so the new signature counts as one whose key needs no login.
    session->SetActive(SESSION_OP_SIGN);
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, Login(h, CKU_CONTEXT_SPECIFIC, kUserPin));
}

TEST_F(CardSessions, LogoutNeedsALogin) {
    const CK_SESSION_HANDLE h = Open();
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_Logout(h));
    ASSERT_EQ(CKR_OK, Login(h, CKU_USER, kUserPin));
    EXPECT_EQ(CKR_OK, C_Logout(h));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(h));
    // The first logout ended the login, so a second one is an error and not a silent success.
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_Logout(h));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_Logout(h + 1));
}

// The login belongs to the slot in this process: it outlives the session
// that made it while another session of the slot stays open.
TEST_F(CardSessions, LastSessionOfTheSlotEndsTheLogin) {
    const CK_SESSION_HANDLE first = Open();
    const CK_SESSION_HANDLE second = Open(CKF_SERIAL_SESSION);
    ASSERT_EQ(CKR_OK, Login(first, CKU_USER, kUserPin));
    // The login was made through the first session, yet the second shows it, in its own read-only
    // form.
    EXPECT_EQ(CKS_RO_USER_FUNCTIONS, State(second));
    ASSERT_EQ(CKR_OK, C_CloseSession(first));
    EXPECT_EQ(CKS_RO_USER_FUNCTIONS, State(second));
    ASSERT_EQ(CKR_OK, C_CloseSession(second));
    const CK_SESSION_HANDLE third = Open();
    // Nobody logged out explicitly; the public state of a new session shows that closing the
    // second one did it.
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(third));

    // Closing all sessions of the slot ends a login too, also when the slot
    // has no session left.
    ASSERT_EQ(CKR_OK, Login(third, CKU_SO, kSoPin));
    EXPECT_EQ(CKR_OK, C_CloseAllSessions(slotId_));
    // Both the handle and the pointer are bad here and the handle error wins, while
    // SessionInfoByKindAndLogin gets CKR_ARGUMENTS_BAD for a null pointer with an open session.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_GetSessionInfo(third, nullptr));
    // A known slot without sessions is no error, an unknown slot is.
    EXPECT_EQ(CKR_OK, C_CloseAllSessions(slotId_));
    EXPECT_EQ(CKR_SLOT_ID_INVALID, C_CloseAllSessions(99));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(Open()));
}

TEST_F(CardSessions, GenerateRandomThroughItsSession) {
    const CK_SESSION_HANDLE h = Open(CKF_SERIAL_SESSION);
    std::vector<CK_BYTE> a(40, 0), b(40, 0);
    ASSERT_EQ(CKR_OK, C_GenerateRandom(h, a.data(), a.size()));
    ASSERT_EQ(CKR_OK, C_GenerateRandom(h, b.data(), b.size()));
    EXPECT_NE(a, b);
    // Comparing with the zero start value catches a call that reports success without filling the
    // buffer, which the comparison of a and b would miss if only b had been written. By chance
    // alone, 40 random bytes practically never match.
    EXPECT_NE(std::vector<CK_BYTE>(40, 0), a);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GenerateRandom(h, nullptr, 16));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_GenerateRandom(h + 1, a.data(), 16));
}

}  // namespace
