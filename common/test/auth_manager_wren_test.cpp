// PIN login, changes, resets and try counters against the virtual card.
#include "common/result_codes.h"
#include "common/test/token_vcard_fixture.h"
#include "common/token/auth_manager_wren.h"
#include "testing/ipc_sandbox.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using vcardtoken::Bytes;
using vcardtoken::CardPins;
using vcardtoken::FlagsToken;
using vcardtoken::PinValue;

constexpr uint8_t INS_PIN = 0x82;
constexpr uint8_t INS_GET_CHALLENGE = 0x84;
constexpr uint8_t INS_WRITE_KEY = 0xE5;
constexpr uint8_t INS_READ_BINARY = 0xB0;
constexpr uint32_t USER_BITS = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY |
                               CKF_USER_PIN_LOCKED | CKF_USER_PIN_TO_BE_CHANGED;
constexpr uint16_t SECRET_FID = 0x5020;

class PinAuth : public vcardtoken::TokenOnVirtualCard {
protected:
    FlagsToken* Prepare(const char* profile = "aes") {
        FlagsToken* token = InsertWithPins(profile);
        if (token != nullptr) token->flags = FlagsToken::kFormatted;
        return token;
    }
    // PIN proofs that carried a response (try queries carry none; EXTERNAL
    // AUTHENTICATE shares the INS).
    size_t Proofs() const {
        size_t n = 0;
        for (const auto& e : Logged(INS_PIN)) n += e.p1 == 0x01 && e.dataLen != 0 ? 1 : 0;
        return n;
    }
    int32_t TriesLeft(uint32_t pinId) {
        int32_t left = -1;
        EXPECT_EQ(Auth()->GetTriesLeft(pinId, &left), CKR_OK);
        return left;
    }
    bool ManagerSaysLoggedIn(uint32_t pinId) {
        PinInfo info{};
        EXPECT_EQ(Auth()->GetPinInfo(pinId, &info), CKR_OK);
        return (info.flags & PIN_INFO_LOGGED_IN) != 0;
    }
};

TEST_F(PinAuth, CorrectLoginInEveryProfile) {
    REQUIRE_IPC_SANDBOX();
    for (const char* profile : {"aes", "des3", "plain"}) {
        FlagsToken* token = Prepare(profile);
        ASSERT_NE(token, nullptr) << profile;
        token->flags |= CKF_USER_PIN_COUNT_LOW;
        ASSERT_EQ(Login(USER_PIN_ID, pins_.user), CKR_OK) << profile;
        EXPECT_TRUE(token->IsLoggedIn()) << profile;
        EXPECT_TRUE(token->UserLoggedIn()) << profile;
        EXPECT_FALSE(token->SoLoggedIn()) << profile;
        EXPECT_TRUE(ManagerSaysLoggedIn(USER_PIN_ID)) << profile;
        EXPECT_FALSE(ManagerSaysLoggedIn(SO_PIN_ID)) << profile;
        // A good proof clears the warning bits and nothing else.
        EXPECT_EQ(token->flags, FlagsToken::kFormatted) << profile;

        uint8_t key[TOKEN_PIN_KEY_LEN] = {};
        int32_t len = 0;
        ASSERT_EQ(Auth()->GetCachedPinKey(key, &len), CKR_OK) << profile;
        EXPECT_EQ(Bytes(key, key + len), PinValue(pins_.user)) << profile;
        EXPECT_EQ(Logged(INS_GET_CHALLENGE).size(), 1u) << profile;
        EXPECT_EQ(Proofs(), 1u) << profile;
    }
}

TEST_F(PinAuth, SoLoginLeavesTheUserFlagFalse) {
    REQUIRE_IPC_SANDBOX();
    FlagsToken* token = Prepare();
    ASSERT_NE(token, nullptr);
    ASSERT_EQ(Login(USER_PIN_ID, pins_.user), CKR_OK);
    ASSERT_EQ(Login(SO_PIN_ID, pins_.so), CKR_OK);
    EXPECT_TRUE(token->IsLoggedIn());
    EXPECT_FALSE(token->UserLoggedIn());
    EXPECT_TRUE(token->SoLoggedIn());
    EXPECT_TRUE(ManagerSaysLoggedIn(SO_PIN_ID));
    const auto proofs = Logged(INS_PIN);
    ASSERT_FALSE(proofs.empty());
    EXPECT_EQ(proofs.back().p1, 0x01);
    EXPECT_EQ(proofs.back().p2, 0x82);
}

// Wrong PINs count down to the lock; the flags follow every answer.
TEST_F(PinAuth, WrongPinsCountDownToTheLock) {
    REQUIRE_IPC_SANDBOX();
    FlagsToken* token = Prepare();
    ASSERT_NE(token, nullptr);
    ASSERT_EQ(pins_.userTries, 3);
    struct Step {
        const char* name;
        bool correct;
        CK_RV rv;
        int32_t triesLeft;
        uint32_t userBits;
    };
    const Step kSteps[] = {
        {"first wrong", false, CKR_PIN_INCORRECT, 2, CKF_USER_PIN_COUNT_LOW},
        {"second wrong", false, CKR_PIN_INCORRECT, 1,
         CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
        {"correct resets", true, CKR_OK, 3, 0},
        {"wrong after reset", false, CKR_PIN_INCORRECT, 2, CKF_USER_PIN_COUNT_LOW},
        {"wrong", false, CKR_PIN_INCORRECT, 1, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
        {"final try wrong", false, CKR_PIN_LOCKED, 0, CKF_USER_PIN_LOCKED},
        {"correct when locked", true, CKR_PIN_LOCKED, 0, CKF_USER_PIN_LOCKED},
        {"wrong when locked", false, CKR_PIN_LOCKED, 0, CKF_USER_PIN_LOCKED},
    };
    for (const Step& s : kSteps) {
        const CK_RV rv = Login(USER_PIN_ID, s.correct ? pins_.user : "999999");
        EXPECT_EQ(rv, s.rv) << s.name;
        EXPECT_EQ(token->UserLoggedIn(), s.rv == CKR_OK) << s.name;
        EXPECT_EQ(TriesLeft(USER_PIN_ID), s.triesLeft) << s.name;
        EXPECT_EQ(token->flags & USER_BITS, s.userBits | CKF_USER_PIN_TO_BE_CHANGED) << s.name;
    }
    // The SO bits were never touched.
    EXPECT_EQ(token->flags & ~USER_BITS, FlagsToken::kFormatted & ~USER_BITS);
}

TEST_F(PinAuth, TheTryQueryCostsNoTry) {
    REQUIRE_IPC_SANDBOX();
    FlagsToken* token = Prepare();
    ASSERT_NE(token, nullptr);
    ASSERT_EQ(Login(SO_PIN_ID, "000000"), CKR_PIN_INCORRECT);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(TriesLeft(SO_PIN_ID), pins_.soTries - 1) << i;
    }
    EXPECT_EQ(Proofs(), 1u);
    int32_t max = 0;
    ASSERT_EQ(Auth()->GetMaxTries(SO_PIN_ID, &max), CKR_OK);
    EXPECT_EQ(max, pins_.soTries);
    ASSERT_EQ(Auth()->GetMaxTries(USER_PIN_ID, &max), CKR_OK);
    EXPECT_EQ(max, pins_.userTries);
}

// Only 16- and 24-byte values are triple-DES keys: anything else is refused
// before the card sees a command.
TEST_F(PinAuth, ValuesOfOtherLengthsAreRefusedUnsent) {
    REQUIRE_IPC_SANDBOX();
    FlagsToken* token = Prepare();
    ASSERT_NE(token, nullptr);
    const Bytes good = PinValue(pins_.user);
    for (const uint32_t len : {0u, 8u, 20u, 32u, 23u, 40u}) {
        const Bytes v(len == 0 ? 1 : len, 0x31);
        ClearLogs();
        EXPECT_EQ(Auth()->Login(USER_PIN_ID, v.data(), len), CKR_ARGUMENTS_BAD) << len;
        EXPECT_EQ(Auth()->ChangePin(USER_PIN_ID, good.data(), 24, v.data(), len),
                  CKR_ARGUMENTS_BAD)
            << len;
        EXPECT_EQ(Auth()->ChangePin(USER_PIN_ID, v.data(), len, good.data(), 24),
                  CKR_ARGUMENTS_BAD)
            << len;
        EXPECT_EQ(Auth()->InitPin(USER_PIN_ID, v.data(), len), CKR_ARGUMENTS_BAD) << len;
        EXPECT_EQ(token->WritePin(1, v.data(), len, 3, 3), CKR_ARGUMENTS_BAD) << len;
        EXPECT_TRUE(endpoint_->sent.empty()) << len;
    }
    EXPECT_EQ(Auth()->Login(USER_PIN_ID, nullptr, 24), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(endpoint_->sent.empty());
    // A 16-byte value is a two-key triple-DES key: the card is asked.
    ClearLogs();
    EXPECT_EQ(Auth()->Login(USER_PIN_ID, good.data(), 16), CKR_PIN_INCORRECT);
    EXPECT_EQ(Proofs(), 1u);
}

TEST_F(PinAuth, ChangeProvesTheOldPinAndWritesTheNewOne) {
    REQUIRE_IPC_SANDBOX();
    FlagsToken* token = Prepare();
    ASSERT_NE(token, nullptr);
    const Bytes oldV = PinValue(pins_.user);
    const Bytes newV = PinValue("24682468");
    const Bytes wrong = PinValue("11111111");
    ASSERT_EQ(Login(USER_PIN_ID, pins_.user), CKR_OK);

    // A wrong old PIN: nothing written, the role logged out in the manager.
    ClearLogs();
    EXPECT_EQ(Auth()->ChangePin(USER_PIN_ID, wrong.data(), 24, newV.data(), 24),
              CKR_PIN_INCORRECT);
    EXPECT_TRUE(Logged(INS_WRITE_KEY).empty());
    EXPECT_FALSE(ManagerSaysLoggedIn(USER_PIN_ID));
    EXPECT_EQ(TriesLeft(USER_PIN_ID), pins_.userTries - 1);
    EXPECT_NE(token->flags & CKF_USER_PIN_COUNT_LOW, 0u);

    ASSERT_EQ(Auth()->ChangePin(USER_PIN_ID, oldV.data(), 24, newV.data(), 24), CKR_OK);
    const auto writes = Logged(INS_WRITE_KEY);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].p1, 0x04);
    EXPECT_EQ(writes[0].p2, 0x01);
    EXPECT_EQ(writes[0].dataLen, 25u);
    // Changed: no longer to be changed, warnings gone.
    EXPECT_EQ(token->flags & USER_BITS, 0u);
    EXPECT_EQ(token->flags & 0x40Cu, 0x40Cu);

    EXPECT_EQ(Login(USER_PIN_ID, pins_.user), CKR_PIN_INCORRECT);
    EXPECT_EQ(Login(USER_PIN_ID, "24682468"), CKR_OK);
    // The counters come from the PIN-limits file: all tries back.
    EXPECT_EQ(TriesLeft(USER_PIN_ID), pins_.userTries);
}

TEST_F(PinAuth, SoResetUnblocksTheUserPinAndAsksForAChange) {
    REQUIRE_IPC_SANDBOX();
    FlagsToken* token = Prepare();
    ASSERT_NE(token, nullptr);
    for (int i = 0; i < pins_.userTries; ++i) Login(USER_PIN_ID, "000000");
    ASSERT_EQ(Login(USER_PIN_ID, pins_.user), CKR_PIN_LOCKED);
    token->flags &= ~static_cast<uint32_t>(CKF_USER_PIN_TO_BE_CHANGED);

    // Resetting needs the SO: the card refuses the write without a login.
    const Bytes fresh = PinValue("13571357");
    EXPECT_EQ(Auth()->InitPin(USER_PIN_ID, fresh.data(), 24), CKR_USER_NOT_LOGGED_IN);

    ASSERT_EQ(Login(SO_PIN_ID, pins_.so), CKR_OK);
    ASSERT_EQ(Auth()->InitPin(USER_PIN_ID, fresh.data(), 24), CKR_OK);
    EXPECT_EQ(token->flags & USER_BITS, static_cast<uint32_t>(CKF_USER_PIN_TO_BE_CHANGED));
    EXPECT_EQ(TriesLeft(USER_PIN_ID), pins_.userTries);
    EXPECT_EQ(Login(USER_PIN_ID, "13571357"), CKR_OK);

    // Counters given by the caller, the value from the cached key.
    ASSERT_EQ(Auth()->RewritePin(USER_PIN_ID, 0, 2), CKR_OK);
    EXPECT_EQ(TriesLeft(USER_PIN_ID), 2);
    EXPECT_EQ(Login(USER_PIN_ID, "13571357"), CKR_OK);
}

// After logout nothing logs the process back in: not the re-login after a
// 6982, not the recovery after a card reset.
TEST_F(PinAuth, AfterLogoutNoProofIsSentAgain) {
    REQUIRE_IPC_SANDBOX();
    for (const char* profile : {"aes", "plain"}) {
        FlagsToken* token = Prepare(profile);
        ASSERT_NE(token, nullptr) << profile;
        ASSERT_EQ(Login(USER_PIN_ID, pins_.user), CKR_OK) << profile;
        // A file only a PIN holder may read.
        ASSERT_EQ(token->CreateBinaryFile(SECRET_FID, 8, 0x96, 0x96, 0x96), CKR_OK) << profile;
        uint8_t buf[8];

        // Logged in: the card forgets the login, the token proves it again;
        // a session recovery (after a card reset) logs in again too.
        ClearLogs();
        card_->Knobs().dropSecurityState = true;
        EXPECT_EQ(token->ReadBinary(SECRET_FID, buf, 0, 8), CKR_OK) << profile;
        EXPECT_EQ(Proofs(), 1u) << profile;
        ASSERT_EQ(token->RecoverSession(), CKR_OK) << profile;
        EXPECT_EQ(Proofs(), 2u) << profile;

        Auth()->Logout(USER_PIN_ID);
        EXPECT_FALSE(token->IsLoggedIn()) << profile;
        EXPECT_FALSE(ManagerSaysLoggedIn(USER_PIN_ID)) << profile;
        uint8_t key[TOKEN_PIN_KEY_LEN];
        int32_t len = -1;
        ASSERT_EQ(Auth()->GetCachedPinKey(key, &len), CKR_OK) << profile;
        EXPECT_EQ(len, 0) << profile;

        ClearLogs();
        card_->Knobs().dropSecurityState = true;
        EXPECT_EQ(token->ReadBinary(SECRET_FID, buf, 0, 8), CKR_USER_NOT_LOGGED_IN) << profile;
        ASSERT_EQ(token->RecoverSession(), CKR_OK) << profile;
        EXPECT_EQ(token->ReadBinary(SECRET_FID, buf, 0, 8), CKR_USER_NOT_LOGGED_IN) << profile;
        EXPECT_EQ(Proofs(), 0u) << profile;
        EXPECT_EQ(Logged(INS_READ_BINARY).size(), 2u) << profile;
        EXPECT_EQ(TriesLeft(USER_PIN_ID), pins_.userTries) << profile;

        // The re-login path itself refuses an empty cached key.
        ClearLogs();
        EXPECT_EQ(Auth()->Login(USER_PIN_ID, key, 0), CKR_ARGUMENTS_BAD) << profile;
        EXPECT_TRUE(endpoint_->sent.empty()) << profile;
    }
}

// A card that keeps answering 6982, also to the GET CHALLENGE of the
// re-login itself: one re-login per command, never one inside another.
TEST_F(PinAuth, ReloginThatMeetsSecurityStatusStartsNoOther) {
    REQUIRE_IPC_SANDBOX();
    constexpr uint8_t INS_UPDATE_BINARY = 0xD6;
    const Bytes kDenied = {0x69, 0x82};
    for (const char* profile : {"aes", "plain"}) {
        FlagsToken* token = Prepare(profile);
        ASSERT_NE(token, nullptr) << profile;
        ASSERT_EQ(Login(USER_PIN_ID, pins_.user), CKR_OK) << profile;
        ASSERT_EQ(token->CreateBinaryFile(SECRET_FID, 8, 0x96, 0x96, 0x96), CKR_OK) << profile;
        uint8_t buf[8] = {};

        ClearLogs();
        endpoint_->scripted[INS_READ_BINARY] = kDenied;
        endpoint_->scripted[INS_UPDATE_BINARY] = kDenied;
        // Enough refusals to show nesting, few enough to end if it nests.
        endpoint_->scripted[INS_GET_CHALLENGE] = kDenied;
        endpoint_->scriptedTimes[INS_GET_CHALLENGE] = 50;
        EXPECT_EQ(token->ReadBinary(SECRET_FID, buf, 0, 8), CKR_USER_NOT_LOGGED_IN) << profile;
        EXPECT_EQ(Sent(INS_READ_BINARY).size(), 1u) << profile;
        EXPECT_EQ(Sent(INS_GET_CHALLENGE).size(), 1u) << profile;
        EXPECT_EQ(token->UpdateBinary(SECRET_FID, 0, buf, 8), CKR_USER_NOT_LOGGED_IN) << profile;
        EXPECT_EQ(Sent(INS_GET_CHALLENGE).size(), 2u) << profile;
        // The login of a session recovery meets the same card.
        EXPECT_EQ(token->RecoverSession(), CKR_OK) << profile;
        EXPECT_EQ(Sent(INS_GET_CHALLENGE).size(), 3u) << profile;
        EXPECT_EQ(Proofs(), 0u) << profile;

        // Once the card answers again, the next 6982 logs in again.
        endpoint_->scripted.clear();
        endpoint_->scriptedTimes.clear();
        ClearLogs();
        card_->Knobs().dropSecurityState = true;
        EXPECT_EQ(token->ReadBinary(SECRET_FID, buf, 0, 8), CKR_OK) << profile;
        EXPECT_EQ(Proofs(), 1u) << profile;
    }
}

TEST_F(PinAuth, LogoutOfOneRoleKeepsTheOtherLoggedIn) {
    REQUIRE_IPC_SANDBOX();
    FlagsToken* token = Prepare();
    ASSERT_NE(token, nullptr);
    ASSERT_EQ(Login(SO_PIN_ID, pins_.so), CKR_OK);
    Auth()->Logout(USER_PIN_ID);
    EXPECT_TRUE(token->SoLoggedIn());
    uint8_t key[TOKEN_PIN_KEY_LEN];
    int32_t len = 0;
    ASSERT_EQ(Auth()->GetCachedPinKey(key, &len), CKR_OK);
    EXPECT_EQ(len, 24);
    Auth()->Logout(SO_PIN_ID);
    EXPECT_FALSE(token->IsLoggedIn());
    ASSERT_EQ(Auth()->GetCachedPinKey(key, &len), CKR_OK);
    EXPECT_EQ(len, 0);
}

// A flags record that cannot be read replaces the PIN result; the flags are
// written only when they change.
TEST_F(PinAuth, FlagFailuresAndUnchangedFlags) {
    REQUIRE_IPC_SANDBOX();
    FlagsToken* token = Prepare();
    ASSERT_NE(token, nullptr);
    ASSERT_EQ(Login(USER_PIN_ID, pins_.user), CKR_OK);
    // The card takes the SO proof but the flags cannot be read: the error is
    // returned, and the cached key is the SO's, the role the token now holds.
    token->failRead = CKR_GENERAL_ERROR;
    EXPECT_EQ(Login(SO_PIN_ID, pins_.so), CKR_GENERAL_ERROR);
    EXPECT_TRUE(token->SoLoggedIn());
    uint8_t key[TOKEN_PIN_KEY_LEN];
    int32_t len = 0;
    ASSERT_EQ(Auth()->GetCachedPinKey(key, &len), CKR_OK);
    EXPECT_EQ(Bytes(key, key + len), PinValue(pins_.so));
    // A refused proof leaves no role and no cached key.
    EXPECT_EQ(Login(SO_PIN_ID, "00000000"), CKR_GENERAL_ERROR);
    EXPECT_FALSE(token->IsLoggedIn());
    ASSERT_EQ(Auth()->GetCachedPinKey(key, &len), CKR_OK);
    EXPECT_EQ(len, 0);
    token->failRead = CKR_OK;
    ASSERT_EQ(Login(USER_PIN_ID, pins_.user), CKR_OK);
    const int writes = token->writes;
    ASSERT_EQ(Login(USER_PIN_ID, pins_.user), CKR_OK);
    EXPECT_EQ(token->writes, writes);
}

TEST(AuthManagerWrenIds, PinIdsByTypeAndReference) {
    AuthManagerWren manager(nullptr);
    struct Case {
        CK_USER_TYPE type;
        CK_RV rv;
        uint32_t id;
    };
    const Case kCases[] = {
        {CKU_SO, CKR_OK, SO_PIN_ID},
        {CKU_USER, CKR_OK, USER_PIN_ID},
        {CKU_CONTEXT_SPECIFIC, CKR_OK, USER_PIN_ID},
        {3, CKR_VENDOR_NOT_SUPPORTED, 0},
    };
    for (const Case& c : kCases) {
        uint32_t id = 0;
        EXPECT_EQ(manager.GetPinId(c.type, &id), c.rv) << c.type;
        EXPECT_EQ(id, c.id) << c.type;
    }
    uint32_t id = 0;
    EXPECT_EQ(manager.GetPinIdByRef(1, &id), CKR_OK);
    EXPECT_EQ(id, USER_PIN_ID);
    EXPECT_EQ(manager.GetPinIdByRef(2, &id), CKR_OK);
    EXPECT_EQ(id, SO_PIN_ID);
    EXPECT_EQ(manager.GetPinIdByRef(3, &id), CKR_VENDOR_NOT_SUPPORTED);
    PinInfo info{};
    ASSERT_EQ(manager.GetPinInfo(SO_PIN_ID, &info), CKR_OK);
    EXPECT_EQ(info.kind, 2u);
    EXPECT_EQ(info.minLen, 4u);
    EXPECT_EQ(info.maxLen, 16u);
    EXPECT_EQ(manager.GetPinInfo(SO_PIN_ID, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(manager.GetChallenge(nullptr, 8), CKR_ARGUMENTS_BAD);
}

}  // namespace
