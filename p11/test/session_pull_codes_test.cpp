// The card is taken out while a call runs: the call meets the pull at its
// card transaction or at a card command. Whether the reader monitor has
// emptied the slot (and closed the session) by then or not, the call
// answers CKR_DEVICE_REMOVED, never what a layer below made of the missing
// card; the slot's description answers CKR_OK with the token flag clear; and
// once the slot is empty the session answers CKR_SESSION_HANDLE_INVALID.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p11/test/session_card_fixture.h"
#include "reader/pcsc_dev.h"

namespace {

using session_card::CardSessions;
using session_card::kReader;
using session_card::kSoPin;
using session_card::kUserPin;
using session_card::Pin;
namespace standin = vcard::pcsc_standin;

constexpr auto kBound = std::chrono::seconds(30);
constexpr auto kSlice = std::chrono::milliseconds(20);
constexpr CK_USER_TYPE kNobody = ~CK_USER_TYPE(0);
// More commands than any call sends.
constexpr unsigned kMaxCommands = 200;
// Key generation is met by the pull at every so many of its commands.
constexpr unsigned kKeyGenStride = 7;
char kDataLabel[] = "met by a pull";
CK_BYTE kKeyId[] = {0x51, 0x2E};
CK_BYTE kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
CK_BYTE kMessage[] = "signed while the card goes";

// Where the call meets the pull.
enum class Meet { kTransaction, kCommand };
// What the slot shows when it does.
enum class Phase { kSlotShown, kSlotEmptied };

const char* Name(Meet m) { return m == Meet::kTransaction ? "at its transaction" : "at command"; }
const char* Name(Phase p) { return p == Phase::kSlotShown ? "slot shown" : "slot emptied"; }

// What a call works on, found again on each new token.
struct Work {
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    CK_SLOT_ID slot = 0;
    CK_OBJECT_HANDLE prv = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE data = CK_INVALID_HANDLE;
};

struct Call {
    const char* name;
    CK_USER_TYPE login;
    // Steps before the call (an operation's Init); may be empty.
    std::function<CK_RV(const Work&)> prepare;
    std::function<CK_RV(const Work&)> call;
    // Its answer once the slot is empty.
    CK_RV afterwards = CKR_SESSION_HANDLE_INVALID;
    // The pull meets every stride-th command of the call.
    unsigned stride = 1;
};

CK_RV FindOne(CK_SESSION_HANDLE h, CK_ATTRIBUTE* t, CK_ULONG n, CK_OBJECT_HANDLE* out) {
    CK_RV rv = C_FindObjectsInit(h, t, n);
    if (rv != CKR_OK) return rv;
    CK_ULONG found = 0;
    rv = C_FindObjects(h, out, 1, &found);
    C_FindObjectsFinal(h);
    if (rv != CKR_OK) return rv;
    return found == 1 ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
}

CK_RV GeneratePair(CK_SESSION_HANDLE h, bool rsa) {
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 1024;
    std::vector<CK_ATTRIBUTE> pubT = {{CKA_TOKEN, &yes, sizeof(yes)},
                                      {CKA_VERIFY, &yes, sizeof(yes)}};
    std::vector<CK_ATTRIBUTE> prvT = {{CKA_TOKEN, &yes, sizeof(yes)},
                                      {CKA_SIGN, &yes, sizeof(yes)}};
    if (rsa) {
        pubT.push_back({CKA_MODULUS_BITS, &bits, sizeof(bits)});
    } else {
        pubT.push_back({CKA_EC_PARAMS, kP256, sizeof(kP256)});
    }
    CK_MECHANISM mech = {rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    return C_GenerateKeyPair(h, &mech, pubT.data(), pubT.size(), prvT.data(), prvT.size(), &pub,
                             &prv);
}

// The token data object the calls work on.
CK_RV CreateData(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* obj) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    char value[] = "kept on the card";
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                        {CKA_TOKEN, &yes, sizeof(yes)},
                        {CKA_LABEL, kDataLabel, sizeof(kDataLabel) - 1},
                        {CKA_VALUE, value, sizeof(value)}};
    return C_CreateObject(h, t, 4, obj);
}

class PullCodes : public CardSessions {
protected:
    void SetUp() override {
        CardSessions::SetUp();
        if (!ready_) return;
        ready_ = false;
        const CK_SESSION_HANDLE h = Open();
        ASSERT_EQ(CKR_OK, Login(h, CKU_USER, kUserPin));
        CK_BBOOL yes = CK_TRUE;
        CK_ULONG bits = 1024;
        CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, sizeof(yes)},
                               {CKA_MODULUS_BITS, &bits, sizeof(bits)},
                               {CKA_ENCRYPT, &yes, sizeof(yes)},
                               {CKA_ID, kKeyId, sizeof(kKeyId)}};
        CK_ATTRIBUTE prvT[] = {{CKA_TOKEN, &yes, sizeof(yes)},
                               {CKA_SIGN, &yes, sizeof(yes)},
                               {CKA_DECRYPT, &yes, sizeof(yes)},
                               {CKA_ID, kKeyId, sizeof(kKeyId)}};
        CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE pub = 0, prv = 0;
        ASSERT_EQ(CKR_OK, C_GenerateKeyPair(h, &gen, pubT, 4, prvT, 4, &pub, &prv));
        CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
        ASSERT_EQ(CKR_OK, C_EncryptInit(h, &pkcs, pub));
        cipher_.resize(128);
        CK_ULONG len = cipher_.size();
        ASSERT_EQ(CKR_OK, C_Encrypt(h, kMessage, sizeof(kMessage), cipher_.data(), &len));
        cipher_.resize(len);
        CK_OBJECT_HANDLE data = 0;
        ASSERT_EQ(CKR_OK, CreateData(h, &data));
        ASSERT_EQ(CKR_OK, C_CloseSession(h));
        // The monitor is parked: the test reports the card's comings and
        // goings to the slot manager itself, the way the monitor does, at
        // the moment each case needs them.
        ASSERT_TRUE(ParkMonitor());
        ready_ = true;
    }
    void TearDown() override {
        standin::ReleaseHeldCall();
        CardSessions::TearDown();
    }

    // The monitor's report of the card gone: the slot is emptied and its
    // sessions closed when this returns.
    void ReportRemoval() {
        pcsc_dev_t device(kReader, nullptr, 0, 0, 0);
        GetSlotManager()->OnReaderRemoved(&device);
    }

    // The card back in its reader, reported as the monitor does.
    bool ReportArrival() {
        if (!standin::InsertCard(kReader, card_)) return false;
        const std::vector<uint8_t> atr = card_->Atr();
        std::unique_ptr<pcsc_dev_t> device(new pcsc_dev_t(kReader, atr.data(), atr.size(), 0, 0));
        int32_t id = 0;
        if (GetSlotManager()->OnReaderArrived(device.get(), &id)) device.release();
        return SlotHasToken(true);
    }

    bool SlotHasToken(bool token) {
        std::shared_ptr<Slot> s = GetSlotManager()->GetSlot(slotId_);
        return s && s->HasToken() == token;
    }

    // The card in its reader and a new session on its token, logged in as
    // the call asks, with the objects it works on.
    ::testing::AssertionResult Begin(const Call& c, Work* w) {
        if (!SlotHasToken(true) && !ReportArrival())
            return ::testing::AssertionFailure() << "the card did not come back";
        w->slot = slotId_;
        CK_RV rv = C_OpenSession(slotId_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                 &w->h);
        if (rv == CKR_OK) rv = Login(w->h, CKU_USER, kUserPin);
        CK_OBJECT_CLASS prvClass = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE prvT[] = {{CKA_CLASS, &prvClass, sizeof(prvClass)},
                               {CKA_ID, kKeyId, sizeof(kKeyId)}};
        if (rv == CKR_OK) rv = FindOne(w->h, prvT, 2, &w->prv);
        // A case may have destroyed the data object: it is made again.
        CK_ATTRIBUTE dataT[] = {{CKA_LABEL, kDataLabel, sizeof(kDataLabel) - 1}};
        if (rv == CKR_OK && FindOne(w->h, dataT, 1, &w->data) != CKR_OK)
            rv = CreateData(w->h, &w->data);
        if (rv == CKR_OK && c.login != CKU_USER) rv = C_Logout(w->h);
        if (rv == CKR_OK && c.login == CKU_SO) rv = Login(w->h, CKU_SO, kSoPin);
        if (rv == CKR_OK && c.prepare) rv = c.prepare(*w);
        if (rv != CKR_OK) return ::testing::AssertionFailure() << "set-up: 0x" << std::hex << rv;
        return ::testing::AssertionSuccess();
    }

    std::vector<Call> Calls() const {
        const std::vector<CK_BYTE> cipher = cipher_;
        return {
            {"C_CreateObject", CKU_USER, nullptr,
             [](const Work& w) {
                 CK_OBJECT_CLASS cls = CKO_DATA;
                 CK_BBOOL yes = CK_TRUE;
                 char value[] = "never written";
                 CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                                     {CKA_TOKEN, &yes, sizeof(yes)},
                                     {CKA_VALUE, value, sizeof(value)}};
                 CK_OBJECT_HANDLE obj = 0;
                 return C_CreateObject(w.h, t, 3, &obj);
             }},
            {"C_SetAttributeValue", CKU_USER, nullptr,
             [](const Work& w) {
                 char value[] = "another value, and a longer one";
                 CK_ATTRIBUTE t = {CKA_VALUE, value, sizeof(value)};
                 return C_SetAttributeValue(w.h, w.data, &t, 1);
             }},
            {"C_DestroyObject", CKU_USER, nullptr,
             [](const Work& w) { return C_DestroyObject(w.h, w.data); }},
            {"C_GenerateKeyPair RSA", CKU_USER, nullptr,
             [](const Work& w) { return GeneratePair(w.h, true); }, CKR_SESSION_HANDLE_INVALID,
             kKeyGenStride},
            {"C_GenerateKeyPair EC", CKU_USER, nullptr,
             [](const Work& w) { return GeneratePair(w.h, false); }, CKR_SESSION_HANDLE_INVALID,
             kKeyGenStride},
            {"C_GenerateRandom", CKU_USER, nullptr,
             [](const Work& w) {
                 CK_BYTE buf[48];
                 return C_GenerateRandom(w.h, buf, sizeof(buf));
             }},
            {"C_Login", kNobody, nullptr,
             [](const Work& w) { return C_Login(w.h, CKU_USER, Pin(kUserPin), strlen(kUserPin)); }},
            {"C_Logout", CKU_USER, nullptr, [](const Work& w) { return C_Logout(w.h); }},
            {"C_Sign", CKU_USER,
             [](const Work& w) {
                 CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
                 return C_SignInit(w.h, &mech, w.prv);
             },
             [](const Work& w) {
                 CK_BYTE sig[128];
                 CK_ULONG len = sizeof(sig);
                 return C_Sign(w.h, kMessage, sizeof(kMessage), sig, &len);
             }},
            {"C_Decrypt", CKU_USER,
             [](const Work& w) {
                 CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
                 return C_DecryptInit(w.h, &mech, w.prv);
             },
             [cipher](const Work& w) {
                 std::vector<CK_BYTE> in = cipher;
                 CK_BYTE out[128];
                 CK_ULONG len = sizeof(out);
                 return C_Decrypt(w.h, in.data(), in.size(), out, &len);
             }},
            {"C_GetTokenInfo", CKU_USER, nullptr,
             [](const Work& w) {
                 CK_TOKEN_INFO info;
                 return C_GetTokenInfo(w.slot, &info);
             }, CKR_TOKEN_NOT_PRESENT},
            {"C_FindObjectsInit", CKU_USER, nullptr,
             [](const Work& w) {
                 CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
                 CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof(cls)};
                 return C_FindObjectsInit(w.h, &t, 1);
             }},
            {"C_InitPIN", CKU_SO, nullptr,
             [](const Work& w) { return C_InitPIN(w.h, Pin(kUserPin), strlen(kUserPin)); }},
            {"C_SetPIN", CKU_USER, nullptr,
             [](const Work& w) {
                 return C_SetPIN(w.h, Pin(kUserPin), strlen(kUserPin), Pin(kUserPin),
                                 strlen(kUserPin));
             }},
        };
    }

    // One case: the call meets the pull at its card transaction or at its
    // command number `command` (from 0), with the slot still shown or
    // already emptied. Answers the call's result in *rv; the other answers
    // that are not the ones wanted go to *wrong. False when the call sent
    // fewer commands (it then ran whole).
    bool Run(const Call& c, Meet meet, unsigned command, Phase phase, CK_RV* rv,
             std::vector<std::string>* wrong) {
        const std::string name = std::string(c.name) + ", " + Name(meet) +
                                 (meet == Meet::kCommand ? " " + std::to_string(command) : "") +
                                 ", " + Name(phase);
        auto expect = [&](const char* what, CK_RV want, CK_RV got) {
            if (got == want) return;
            char text[64];
            snprintf(text, sizeof(text), ": %s 0x%lx, not 0x%lx", what,
                     static_cast<unsigned long>(got), static_cast<unsigned long>(want));
            wrong->push_back(name + text);
        };
        Work w;
        const ::testing::AssertionResult begun = Begin(c, &w);
        EXPECT_TRUE(begun) << name;
        if (!begun) return false;

        standin::HoldCall(meet == Meet::kTransaction ? standin::Fn::kBeginTransaction
                                                     : standin::Fn::kTransmit,
                          command);
        auto call = std::async(std::launch::async, [&c, w] { return c.call(w); });
        bool held = false;
        while (!(held = standin::WaitHeldCall(kSlice)) &&
               call.wait_for(kSlice) != std::future_status::ready) {
        }
        if (!held) {
            standin::ReleaseHeldCall();
            // Sent all its commands: the call ran as usual.
            expect("whole call", CKR_OK, call.get());
            C_CloseSession(w.h);
            return false;
        }
        standin::RemoveCard(kReader);
        if (phase == Phase::kSlotEmptied) {
            ReportRemoval();
            EXPECT_FALSE(SessionOf(w.h)) << name << ": the session stayed open";
        }
        standin::ReleaseHeldCall();
        EXPECT_EQ(std::future_status::ready, call.wait_for(kBound)) << name;
        *rv = call.get();
        if (phase == Phase::kSlotShown) {
            // Before the monitor has seen the card go, the slot's
            // description says what the call found.
            CK_SLOT_INFO info;
            memset(&info, 0, sizeof(info));
            expect("C_GetSlotInfo", CKR_OK, C_GetSlotInfo(slotId_, &info));
            expect("token flag", 0, info.flags & CKF_TOKEN_PRESENT);
            ReportRemoval();
        }
        CK_SESSION_INFO info;
        expect("C_GetSessionInfo after", CKR_SESSION_HANDLE_INVALID, C_GetSessionInfo(w.h, &info));
        expect("called again", c.afterwards, c.call(w));
        return true;
    }

    std::vector<CK_BYTE> cipher_;
};

TEST_F(PullCodes, ACallThatMeetsThePullAnswersDeviceRemoved) {
    const Phase kPhases[] = {Phase::kSlotShown, Phase::kSlotEmptied};
    std::vector<std::string> wrong;
    int cases = 0;
    auto check = [&](const Call& c, const std::string& where, Phase phase, CK_RV rv, bool last) {
        ++cases;
        // A pull at the last command (the old copy's removal after a
        // rewrite) may come after the change was made.
        if (rv == CKR_DEVICE_REMOVED || (last && rv == CKR_OK)) return;
        char text[32];
        snprintf(text, sizeof(text), ": 0x%lx", static_cast<unsigned long>(rv));
        wrong.push_back(std::string(c.name) + ", " + where + ", " + Name(phase) + text);
    };
    for (const Call& c : Calls()) {
        for (Phase phase : kPhases) {
            // At the call's card transaction, then at each of its commands
            // in turn (every few for key generation, which leaves what the
            // card made of a torn generation behind), until it sends no more.
            CK_RV rv = CKR_OK;
            ASSERT_TRUE(Run(c, Meet::kTransaction, 0, phase, &rv, &wrong))
                << c.name << ", " << Name(phase);
            check(c, Name(Meet::kTransaction), phase, rv, false);
            std::vector<std::pair<unsigned, CK_RV>> answers;
            for (unsigned k = 0; Run(c, Meet::kCommand, k, phase, &rv, &wrong); k += c.stride) {
                ASSERT_LT(k, kMaxCommands) << c.name;
                answers.emplace_back(k, rv);
            }
            for (size_t i = 0; i < answers.size(); ++i) {
                check(c, std::string(Name(Meet::kCommand)) + " " + std::to_string(answers[i].first),
                      phase, answers[i].second, c.stride == 1 && i + 1 == answers.size());
            }
            if (HasFatalFailure()) return;
        }
    }
    std::string all;
    for (const std::string& w : wrong) all += "\n  " + w;
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers in " << cases << " cases:"
                               << all;
}

}  // namespace
