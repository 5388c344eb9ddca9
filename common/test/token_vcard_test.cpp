// The token against the virtual card, in-process: PC/SC calls served by the
// stand-in, the real reader device in between.
#if __has_include("vcard/card.h") && __has_include("vcard/transport/pcsc_standin.h")

#include "common/product_config.h"
#include "common/result_codes.h"
#include "common/token/apdu.h"
#include "common/token/module_settings.h"
#include "common/token/token_wren.h"
#include "reader/pcsc_dev.h"
#include "testing/ipc_sandbox.h"
#include "vcard/card.h"
#include "vcard/transport/pcsc_standin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace standin = vcard::pcsc_standin;
using Bytes = std::vector<uint8_t>;

const bool kSettingsPath = [] {
    // The last argument 0 keeps a path already set in the environment, so a run can point at
    // another settings file. The bool exists only so that the call runs during static
    // initialisation.
    setenv(kSettingsPathEnv, CSP11_SOURCE_DIR "/etc/CorvaneNexusCsp11_Wrenauto.conf", 0);
    return true;
}();

constexpr const char* kReader = "Virtual Wren Reader 00";

// Gives a blank card an MF and the card-information file carrying the
// module's marker, sent to the card directly (before any host sees it).
bool MarkCard(vcard::Card& card) {
    // The order of the three commands matters. The first creates the file 3F00 and the second 2F01
    // with a size of 0x000F, 15 bytes. The third is an UPDATE BINARY without a SELECT before it,
    // so it relies on the new file being the current one. It writes 4 bytes at offset 0x0B: 11 + 4
    // = 15, exactly the end of the file.
    const uint8_t* m = GetProductConfig().CARD_MARKER;
    const std::vector<Bytes> apdus = {
        {0x00, 0xE0, 0x00, 0x00, 0x14, 0x62, 0x12, 0x82, 0x02, 0x38, 0x00, 0x83, 0x02, 0x3F,
         0x00, 0x86, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
        {0x00, 0xE0, 0x00, 0x00, 0x18, 0x62, 0x16, 0x80, 0x02, 0x00, 0x0F, 0x82, 0x02, 0x01,
         0x00, 0x83, 0x02, 0x2F, 0x01, 0x86, 0x08, 0x90, 0x90, 0xFF, 0x90, 0xFF, 0xFF, 0xFF,
         0xFF},
        {0x00, 0xD6, 0x00, 0x0B, 0x04, m[0], m[1], m[2], m[3]},
    };
    for (const Bytes& apdu : apdus) {
        const Bytes answer = card.Transmit(apdu);
        // Only the first status byte is checked, and an answer too short to hold a status word
        // counts as a failure.
        if (answer.size() < 2 || answer[answer.size() - 2] != 0x90) return false;
    }
    return true;
}

class TokenOnVirtualCard : public ::testing::Test {
protected:
    void SetUp() override { standin::Reset(); }
    void TearDown() override { standin::Reset(); }

    // A token over a virtual card of the profile; NULL when it was refused.
    std::unique_ptr<CTokenWren> Insert(const std::string& profile, bool marked = true) {
        // The marker is written before the card goes into the reader, so the token meets a
        // finished card. NULL also comes back when marking or inserting fails, not only when no
        // creator accepts the device.
        card_ = std::make_shared<vcard::Card>(vcard::CardSettings::ForProfile(profile));
        if (marked && !MarkCard(*card_)) return nullptr;
        standin::AddReader(kReader);
        if (!standin::InsertCard(kReader, card_)) return nullptr;
        const Bytes atr = card_->Atr();
        auto* device = new pcsc_dev_t(kReader, atr.data(), atr.size(), 0, 0);
        IToken* token = CreateTokenForDevice(device);
        if (token == nullptr) {
            // Without a token nobody has taken over the device, so it is deleted here; otherwise
            // the token owns it.
            delete device;
            return nullptr;
        }
        // Commands sent while marking the card and making the token must not enter the counts of
        // Logged.
        card_->ClearApduLog();
        // The cast is unchecked and holds only while the creator that accepts this device makes a
        // CTokenWren.
        return std::unique_ptr<CTokenWren>(static_cast<CTokenWren*>(token));
    }

    // Sends one GET DATA for tag 0x83, the command most tests here count. The output is left
    // untouched on an error.
    static CK_RV CardInfo(CTokenWren& token, Bytes* out = nullptr) {
        uint8_t buf[64] = {};
        uint32_t len = sizeof(buf);
        const CK_RV rv = token.GetData(0x83, buf, &len);
        if (out != nullptr && rv == CKR_OK) out->assign(buf, buf + len);
        return rv;
    }

    // A p2 of 0xFF means any P2, so commands whose P2 really is 0xFF cannot be counted separately.
    size_t Logged(uint8_t ins, uint8_t p2 = 0xFF) const {
        const auto& log = card_->ApduLog();
        return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const auto& e) {
            return e.ins == ins && (p2 == 0xFF || e.p2 == p2);
        }));
    }

    std::shared_ptr<vcard::Card> card_;
};

TEST_F(TokenOnVirtualCard, CommandsRunInEveryProfile) {
    REQUIRE_IPC_SANDBOX();
    ASSERT_NE(GetModuleSettings(), nullptr);
    struct Case {
        const char* profile;
        bool sm;
        uint8_t mode;
    };
    const Case kCases[] = {
        {"aes", true, SM_MODE_AES},
        {"des3", true, SM_MODE_DES},
        {"plain", false, SM_MODE_DES},
    };
    for (const Case& c : kCases) {
        auto token = Insert(c.profile);
        ASSERT_NE(token, nullptr) << c.profile;
        Bytes info;
        ASSERT_EQ(CardInfo(*token, &info), CKR_OK) << c.profile;
        EXPECT_EQ(info.size(), 24u) << c.profile;
        EXPECT_EQ(std::string(info.begin() + 7, info.begin() + 12), "VCARD") << c.profile;
        EXPECT_EQ(token->SecureMessagingEnabled(), c.sm) << c.profile;
        // Without secure messaging the mode is not compared, so the mode in the "plain" row has no
        // effect.
        if (c.sm) {
            EXPECT_EQ(token->SecureMessagingMode(), c.mode) << c.profile;
        }
        // These two checks look at the newest log entry and must stay ahead of the next commands,
        // which would replace it.
        EXPECT_EQ(card_->ApduLog().back().secureMessaging, c.sm) << c.profile;
        EXPECT_EQ(card_->ApduLog().back().sw, 0x9000) << c.profile;
        uint8_t serial[16];
        EXPECT_EQ(token->GetSerialNumber(serial), CKR_OK) << c.profile;
        EXPECT_EQ(token->SelectFile(0x2F01), CKR_OK) << c.profile;
        // MarkCard creates only 3F00 and 2F01, so this file is missing on the card.
        EXPECT_EQ(token->SelectFile(0x1234), FS_ERR_NO_FILE) << c.profile;
        standin::Reset();
    }
}

TEST_F(TokenOnVirtualCard, UnmarkedCardAnswersSessionErrorToEveryCommand) {
    REQUIRE_IPC_SANDBOX();
    auto token = Insert("aes", false);
    // The token is made even for a card without the marker; the refusal shows only when a command
    // is sent.
    ASSERT_NE(token, nullptr);
    for (int i = 0; i < 3; ++i) {
        ApduCommand cmd(0x00, 0xCA, 0x01, 0x83, 0, nullptr, 0);
        uint8_t buf[64];
        uint32_t len = sizeof(buf);
        EXPECT_EQ(token->Transmit(cmd, buf, &len, true), SW_SESSION_ERROR) << i;
    }
    // The session error comes from the token itself: the GET DATA never reached the card in any of
    // the three rounds.
    EXPECT_EQ(Logged(0xCA, 0x83), 0u);
}

TEST_F(TokenOnVirtualCard, LostSessionIsReopenedBeforeTheSecondAndThirdSending) {
    REQUIRE_IPC_SANDBOX();
    auto token = Insert("aes");
    ASSERT_NE(token, nullptr);
    ASSERT_EQ(CardInfo(*token), CKR_OK);
    card_->ClearApduLog();
    // The first two sendings fail and the third succeeds: 3 GET DATA, with one INITIALIZE UPDATE
    // (0x50) before each repeat, so 2.
    card_->Knobs().smErrorOnNext = 2;
    ASSERT_EQ(CardInfo(*token), CKR_OK);
    EXPECT_EQ(Logged(0xCA, 0x83), 3u);
    EXPECT_EQ(Logged(0x50), 2u);

    card_->ClearApduLog();
    // Four failures use up the limit: one first sending plus three repeats, each after a new
    // session, and then the error goes to the caller.
    card_->Knobs().smErrorOnNext = 4;
    EXPECT_EQ(CardInfo(*token), CKR_DEVICE_ERROR);
    EXPECT_EQ(Logged(0xCA, 0x83), 4u);
    EXPECT_EQ(Logged(0x50), 3u);
}

TEST_F(TokenOnVirtualCard, CardResetBetweenCommandsAndInsideATransactionIsRecovered) {
    REQUIRE_IPC_SANDBOX();
    for (const char* profile : {"aes", "des3"}) {
        auto token = Insert(profile);
        ASSERT_NE(token, nullptr) << profile;
        ASSERT_EQ(CardInfo(*token), CKR_OK) << profile;

        // Another application resets the card: the device reconnects and the
        // token finds its secure-messaging session gone.
        ASSERT_TRUE(standin::ResetCard(kReader));
        EXPECT_EQ(CardInfo(*token), CKR_OK) << profile;

        ASSERT_EQ(token->BeginTransaction(), CKR_OK) << profile;
        {
            TransactionGuard guard(token.get());
            ASSERT_TRUE(standin::ResetCard(kReader));
            EXPECT_EQ(CardInfo(*token), CKR_OK) << profile;
            // The second command shows that the transaction stays usable after the recovery inside
            // it.
            EXPECT_EQ(CardInfo(*token), CKR_OK) << profile;
        }
        // The reset is met by the command's exchange itself: its
        // transaction begins before the reset shows.
        card_->ClearApduLog();
        ASSERT_TRUE(standin::ResetCard(kReader));
        // The injected success hides the reset from the begin call, so the recovery has to start
        // from the failed exchange.
        standin::InjectResult(standin::Fn::kBeginTransaction, SCARD_S_SUCCESS);
        EXPECT_EQ(CardInfo(*token), CKR_OK) << profile;
        EXPECT_EQ(Logged(0x50), 1u) << profile << ": a new session";
        standin::Reset();
    }
}

}  // namespace

#endif
