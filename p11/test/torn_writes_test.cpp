// Card writes cut short: the virtual card leaves its reader right after
// command N (or answers command N with an error), for every N of one
// operation. After reinsertion a fresh module instance must find the old
// state or the new one, no object without its card file, no card file
// without its object, and every byte of card memory back once the objects
// are destroyed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs/file_system.h"
#include "common/p11_types.h"
#include "common/slot.h"
#include "common/token.h"
#include "common/token/module_settings.h"
#include "common/token/token_format.h"
#include "p11/slot_manager.h"
#include "p11/test/object_templates.h"
#include "p11/test/session_card_fixture.h"
#include "testing/ipc_sandbox.h"
#include "vcard/card.h"
#include "vcard/card_settings.h"
#include "vcard/transport/pcsc_standin.h"

namespace {

namespace standin = vcard::pcsc_standin;
using object_test::Bytes;
using object_test::Tmpl;
using session_card::FinalizeAll;
using session_card::kReader;
using session_card::kUserPin;
using session_card::Pin;
using Kind = vcard::TestKnobs::FaultPlan::Kind;
using CardPtr = std::shared_ptr<vcard::Card>;

constexpr const char* kNewUserPin = "654321";
constexpr const char* kLabel = "torn";
constexpr uint8_t kInsCreateFile = 0xE0;
constexpr uint8_t kInsUpdateBinary = 0xD6;
constexpr uint16_t kSwMemoryFull = 0x6A84;
constexpr uint8_t kInsDeleteFile = 0xE4;
constexpr uint8_t kInsListFiles = 0x34;
constexpr uint8_t kInsExternalAuthenticate = 0x82;
// Freeze detector for waits on slot events.
constexpr auto kEventBound = std::chrono::seconds(60);
constexpr uint16_t kSwMemoryFailure = 0x6581;
// More commands than any operation here sends.
constexpr uint32_t kMaxCommands = 400;

// Where the module keeps the files of key pairs.
bool IsKeyPairFileId(uint16_t fid) {
    return (fid >= 0x8000 && fid < 0xA000) || (fid >= 0xA020 && fid <= 0xC000);
}

size_t KeyPairFiles(const vcard::Card& card) {
    size_t n = 0;
    for (uint16_t fid : card.FileIds()) n += IsKeyPairFileId(fid) ? 1 : 0;
    return n;
}

std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE h, Tmpl t = Tmpl()) {
    return object_test::FindAll(h, t);
}

std::vector<CK_OBJECT_HANDLE> FindLabelled(CK_SESSION_HANDLE h, CK_OBJECT_CLASS cls) {
    Tmpl t;
    t.Ulong(CKA_CLASS, cls).Text(CKA_LABEL, kLabel);
    return Find(h, t);
}

Bytes Attr(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a = {type, nullptr, 0};
    if (C_GetAttributeValue(h, o, &a, 1) != CKR_OK) return Bytes{0xEE};
    Bytes value(a.ulValueLen);
    a.pValue = value.data();
    EXPECT_EQ(CKR_OK, C_GetAttributeValue(h, o, &a, 1));
    value.resize(a.ulValueLen);
    return value;
}

// What an empty token occupies.
struct Figure {
    size_t freeBytes = 0;
    size_t files = 0;
    size_t keyFiles = 0;
};

Figure FigureOf(const vcard::Card& card) {
    return Figure{card.FreeBytes(), card.FileIds().size(), KeyPairFiles(card)};
}

class TornWrites : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_IPC_SANDBOX();
        setenv(kSettingsPathEnv, CSP11_SOURCE_DIR "/etc/CorvaneNexusCsp11_Wrenauto.conf", 0);
        FinalizeAll();
        standin::Reset();
        standin::AddReader(kReader);
        statePath_ = ::testing::TempDir() + "torn_writes_" + std::to_string(getpid()) + ".state";
        formatted_ = std::make_shared<vcard::Card>(vcard::CardSettings::ForProfile("aes"));
        ASSERT_TRUE(standin::InsertCard(kReader, formatted_));
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        std::shared_ptr<Slot> slot =
            GetSlotManager()->GetSlot(GetSlotManager()->FindSlotIdByReaderName(kReader));
        ASSERT_TRUE(slot);
        FormatParams params;
        memset(&params, 0, sizeof(params));
        SetFormatParamsTexts(&params, "Torn token", "87654321", kUserPin);
        params.soMaxTries = 3;
        params.userMaxTries = 5;
        ASSERT_EQ(CKR_OK, slot->FormatToken(&params));
        FinalizeAll();
        // The container files take their working size with the first pair.
        const CK_SESSION_HANDLE h = Up(formatted_);
        CK_OBJECT_HANDLE pub = 0, prv = 0;
        ASSERT_EQ(CKR_OK, GenerateRsa(h, "settle", &pub, &prv));
        ASSERT_EQ(CKR_OK, C_DestroyObject(h, prv));
        ASSERT_EQ(CKR_OK, C_DestroyObject(h, pub));
        FinalizeAll();
        ready_ = true;
    }
    void TearDown() override {
        FinalizeAll();
        standin::Reset();
        if (!statePath_.empty()) unlink(statePath_.c_str());
    }

public:
    CardPtr Copy(const vcard::Card& card) {
        EXPECT_TRUE(card.SaveState(statePath_));
        auto copy = std::make_shared<vcard::Card>(card.Settings());
        EXPECT_TRUE(copy->LoadState(statePath_));
        return copy;
    }

    // The module started afresh with card in the reader; a read/write
    // session, logged in with pin when given.
    CK_SESSION_HANDLE Up(const CardPtr& card, const char* pin = kUserPin) {
        EXPECT_TRUE(standin::InsertCard(kReader, card));
        EXPECT_EQ(CKR_OK, C_Initialize(nullptr));
        slotId_ = GetSlotManager()->FindSlotIdByReaderName(kReader);
        CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
        EXPECT_EQ(CKR_OK, C_OpenSession(slotId_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                        nullptr, &h));
        if (pin != nullptr) {
            EXPECT_EQ(CKR_OK, Login(h, pin));
        }
        return h;
    }
    static CK_RV Login(CK_SESSION_HANDLE h, const char* pin) {
        return C_Login(h, CKU_USER, Pin(pin), strlen(pin));
    }

public:
    static CK_RV CreateData(CK_SESSION_HANDLE h, const Bytes& value, CK_OBJECT_HANDLE* o) {
        Tmpl t = object_test::DataObject(true, kLabel).Data(CKA_VALUE, value);
        return C_CreateObject(h, t.data(), t.size(), o);
    }
    static CK_RV GenerateRsa(CK_SESSION_HANDLE h, const char* label, CK_OBJECT_HANDLE* pub,
                             CK_OBJECT_HANDLE* prv, CK_ULONG bits = 1024) {
        CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        Tmpl pubT;
        pubT.Bool(CKA_TOKEN, true).Ulong(CKA_MODULUS_BITS, bits).Text(CKA_LABEL, label);
        Tmpl prvT;
        prvT.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bool(CKA_SIGN, true).Text(CKA_LABEL, label);
        return C_GenerateKeyPair(h, &mech, pubT.data(), pubT.size(), prvT.data(), prvT.size(), pub,
                                 prv);
    }
    static CK_RV GenerateEc(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* prv) {
        CK_MECHANISM mech = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        const Bytes p256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
        Tmpl pubT;
        pubT.Bool(CKA_TOKEN, true).Data(CKA_EC_PARAMS, p256).Text(CKA_LABEL, kLabel);
        Tmpl prvT;
        prvT.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bool(CKA_SIGN, true).Text(CKA_LABEL, kLabel);
        return C_GenerateKeyPair(h, &mech, pubT.data(), pubT.size(), prvT.data(), prvT.size(), pub,
                                 prv);
    }

protected:
    // Every key object has its key file and signs; then everything goes and
    // the card is back at the figure.
    void CheckAndEmpty(CK_SESSION_HANDLE h, const vcard::Card& card, const Figure& empty,
                       const std::string& round) {
        const std::vector<CK_OBJECT_HANDLE> all = Find(h);
        size_t keys = 0;
        for (CK_OBJECT_HANDLE o : all) {
            const Bytes cls = Attr(h, o, CKA_CLASS);
            CK_OBJECT_CLASS c = 0;
            ASSERT_EQ(sizeof(c), cls.size()) << round;
            memcpy(&c, cls.data(), sizeof(c));
            if (c != CKO_PUBLIC_KEY && c != CKO_PRIVATE_KEY) continue;
            ++keys;
            if (c != CKO_PRIVATE_KEY) continue;
            const Bytes type = Attr(h, o, CKA_KEY_TYPE);
            CK_KEY_TYPE kt = 0;
            memcpy(&kt, type.data(), sizeof(kt));
            CK_MECHANISM mech = {kt == CKK_EC ? CKM_ECDSA : CKM_SHA256_RSA_PKCS, nullptr, 0};
            Bytes msg(32, 0x5C);
            Bytes sig(512);
            CK_ULONG sigLen = sig.size();
            EXPECT_EQ(CKR_OK, C_SignInit(h, &mech, o)) << round << ": a private key that signs";
            EXPECT_EQ(CKR_OK, C_Sign(h, msg.data(), msg.size(), sig.data(), &sigLen)) << round;
        }
        EXPECT_EQ(empty.keyFiles + keys, KeyPairFiles(card))
            << round << ": one key file for each key object";
        for (CK_OBJECT_HANDLE o : all) {
            EXPECT_EQ(CKR_OK, C_DestroyObject(h, o)) << round;
        }
        EXPECT_TRUE(Find(h).empty()) << round;
        EXPECT_EQ(empty.files, card.FileIds().size()) << round << ": card files left";
        EXPECT_EQ(empty.freeBytes, card.FreeBytes()) << round << ": card memory back";
    }

    // The number N of the first command with that INS that op sends.
    uint32_t CommandNumber(const CardPtr& card, const std::function<CK_RV(CK_SESSION_HANDLE)>& op,
                           uint8_t ins) {
        const CK_SESSION_HANDLE h = Up(card);
        card->ClearApduLog();
        const uint64_t before = card->CommandCount();
        (void)op(h);
        uint32_t n = 0;
        const auto& log = card->ApduLog();
        for (size_t i = 0; i < log.size(); ++i) {
            if (log[i].ins == ins) {
                n = static_cast<uint32_t>(card->CommandCount() - before - (log.size() - 1 - i));
                break;
            }
        }
        FinalizeAll();
        return n;
    }

    std::string statePath_;
    CardPtr formatted_;
    CK_SLOT_ID slotId_ = 0;
    bool ready_ = false;
};

// Waits (bounded) for the next slot event of this thread; false when none
// came.
bool NextSlotEvent() {
    auto waiter = std::async(std::launch::async, [] {
        CK_SLOT_ID s = 0;
        return C_WaitForSlotEvent(0, &s, nullptr);
    });
    if (waiter.wait_for(kEventBound) != std::future_status::ready) {
        GetSlotManager()->CancelWaiters();
        return false;
    }
    return waiter.get() == CKR_OK;
}

// The card that tore itself out goes back into the reader of the running
// module; a logged-in session on the new token, CK_INVALID_HANDLE when the
// module did not take the card up again.
CK_SESSION_HANDLE PutBack(const CardPtr& card, CK_SLOT_ID old) {
    // The module sees the card leave first, then come back.
    CK_SLOT_INFO info;
    while (C_GetSlotInfo(old, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT) != 0) {
        if (!NextSlotEvent()) return CK_INVALID_HANDLE;
    }
    if (!standin::InsertCard(kReader, card)) return CK_INVALID_HANDLE;
    for (;;) {
        const CK_SLOT_ID slot = GetSlotManager()->FindSlotIdByReaderName(kReader);
        CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
        if (slot != 0 && C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                       nullptr, &h) == CKR_OK) {
            return TornWrites::Login(h, kUserPin) == CKR_OK ? h : CK_INVALID_HANDLE;
        }
        if (!NextSlotEvent()) return CK_INVALID_HANDLE;
    }
}

struct Scenario {
    const char* id;  // test name
    const char* name;
    // Makes what the operation works on (the card before it).
    std::function<void(CK_SESSION_HANDLE)> prepare;
    std::function<CK_RV(CK_SESSION_HANDLE)> operation;
    // The user PIN afterwards may be the old or the new one.
    bool changesPin;
    // The check runs in the module that saw the pull too, once the card is
    // back in its reader.
    bool checkSameModule;
    // After reinsertion: the old state or the new one.
    std::function<void(CK_SESSION_HANDLE, const std::string&)> check;
};

const Bytes kOldValue(700, 0x11);
const Bytes kSameSize(700, 0x22);
const Bytes kNewSize(1000, 0x33);

// The data object holds one of the allowed values; at least minCount of it.
void OneValueOf(CK_SESSION_HANDLE h, const std::vector<Bytes>& allowed, size_t minCount,
                const std::string& round) {
    const std::vector<CK_OBJECT_HANDLE> found = FindLabelled(h, CKO_DATA);
    ASSERT_GE(found.size(), minCount) << round << ": object lost";
    ASSERT_LE(found.size(), 1u) << round << ": object doubled";
    if (found.empty()) return;
    const Bytes value = Attr(h, found[0], CKA_VALUE);
    bool known = false;
    for (const Bytes& b : allowed) known = known || b == value;
    EXPECT_TRUE(known) << round << ": a value of " << value.size() << " bytes, neither old nor new";
}

CK_OBJECT_HANDLE TheData(CK_SESSION_HANDLE h) {
    const std::vector<CK_OBJECT_HANDLE> found = FindLabelled(h, CKO_DATA);
    return found.size() == 1 ? found[0] : CK_INVALID_HANDLE;
}

CK_RV SetValue(CK_SESSION_HANDLE h, const Bytes& value) {
    Bytes v = value;
    CK_ATTRIBUTE a = {CKA_VALUE, v.data(), v.size()};
    return C_SetAttributeValue(h, TheData(h), &a, 1);
}

// A generated pair is whole or gone.
void PairWholeOrNone(CK_SESSION_HANDLE h, const std::string& round) {
    const size_t pub = FindLabelled(h, CKO_PUBLIC_KEY).size();
    const size_t prv = FindLabelled(h, CKO_PRIVATE_KEY).size();
    EXPECT_EQ(pub, prv) << round << ": half a pair (public " << pub << ", private " << prv << ")";
    EXPECT_LE(pub, 1u) << round;
}

void KeyPairCounts(CK_SESSION_HANDLE h, size_t minPublic, const std::string& round) {
    const size_t pub = FindLabelled(h, CKO_PUBLIC_KEY).size();
    const size_t prv = FindLabelled(h, CKO_PRIVATE_KEY).size();
    EXPECT_GE(pub, minPublic) << round << ": public key lost";
    EXPECT_LE(pub, 1u) << round;
    EXPECT_LE(prv, 1u) << round;
}

std::vector<Scenario> Scenarios() {
    auto makeData = [](CK_SESSION_HANDLE h) {
        CK_OBJECT_HANDLE o = 0;
        ASSERT_EQ(CKR_OK, TornWrites::CreateData(h, kOldValue, &o));
    };
    auto makePair = [](CK_SESSION_HANDLE h) {
        CK_OBJECT_HANDLE pub = 0, prv = 0;
        ASSERT_EQ(CKR_OK, TornWrites::GenerateRsa(h, kLabel, &pub, &prv));
    };
    auto nothing = [](CK_SESSION_HANDLE) {};
    return {
        {"SetAttributeSameSize", "C_SetAttributeValue of the same size", makeData,
         [](CK_SESSION_HANDLE h) { return SetValue(h, kSameSize); }, false, false,
         [](CK_SESSION_HANDLE h, const std::string& r) { OneValueOf(h, {kOldValue, kSameSize}, 1, r); }},
        {"SetAttributeNewSize", "C_SetAttributeValue of a new size", makeData,
         [](CK_SESSION_HANDLE h) { return SetValue(h, kNewSize); }, false, false,
         [](CK_SESSION_HANDLE h, const std::string& r) { OneValueOf(h, {kOldValue, kNewSize}, 1, r); }},
        {"CreateObject", "C_CreateObject", nothing,
         [](CK_SESSION_HANDLE h) {
             CK_OBJECT_HANDLE o = 0;
             return TornWrites::CreateData(h, kOldValue, &o);
         },
         false, false,
         [](CK_SESSION_HANDLE h, const std::string& r) { OneValueOf(h, {kOldValue}, 0, r); }},
        {"DestroyObject", "C_DestroyObject", makeData,
         [](CK_SESSION_HANDLE h) { return C_DestroyObject(h, TheData(h)); }, false, false,
         [](CK_SESSION_HANDLE h, const std::string& r) { OneValueOf(h, {kOldValue}, 0, r); }},
        {"GenerateRsaPair", "C_GenerateKeyPair, RSA", nothing,
         [](CK_SESSION_HANDLE h) {
             CK_OBJECT_HANDLE pub = 0, prv = 0;
             return TornWrites::GenerateRsa(h, kLabel, &pub, &prv);
         },
         false, false, PairWholeOrNone},
        {"GenerateEcPair", "C_GenerateKeyPair, EC", nothing,
         [](CK_SESSION_HANDLE h) {
             CK_OBJECT_HANDLE pub = 0, prv = 0;
             return TornWrites::GenerateEc(h, &pub, &prv);
         },
         false, true, PairWholeOrNone},
        {"DestroyPrivateKeyOfContainer", "C_DestroyObject of a private key (container files)", makePair,
         [](CK_SESSION_HANDLE h) {
             const std::vector<CK_OBJECT_HANDLE> prv = FindLabelled(h, CKO_PRIVATE_KEY);
             return C_DestroyObject(h, prv.empty() ? CK_INVALID_HANDLE : prv[0]);
         },
         false, false,
         [](CK_SESSION_HANDLE h, const std::string& r) { KeyPairCounts(h, 1, r); }},
        {"SetPin", "C_SetPIN", nothing,
         [](CK_SESSION_HANDLE h) {
             return C_SetPIN(h, Pin(kUserPin), strlen(kUserPin), Pin(kNewUserPin),
                             strlen(kNewUserPin));
         },
         true, false, [](CK_SESSION_HANDLE, const std::string&) {}},
    };
}

class TornSweep : public TornWrites, public ::testing::WithParamInterface<size_t> {};

TEST_P(TornSweep, PullAfterEveryCommandLeavesOldOrNewState) {
    {
        const Scenario s = Scenarios()[GetParam()];
        CardPtr before = Copy(*formatted_);
        CK_SESSION_HANDLE h = Up(before);
        s.prepare(h);
        FinalizeAll();
        // The figure of the empty token, from a run without faults.
        CardPtr clean = Copy(*before);
        h = Up(clean);
        CheckAndEmpty(h, *clean, FigureOf(*formatted_), std::string(s.name) + ", no fault");
        const Figure empty = FigureOf(*clean);
        FinalizeAll();
        EXPECT_EQ(FigureOf(*formatted_).freeBytes, empty.freeBytes) << s.name;

        for (uint32_t n = 1; n < kMaxCommands; ++n) {
            const std::string round = std::string(s.name) + ", pulled after command " +
                                      std::to_string(n);
            CardPtr card = Copy(*before);
            h = Up(card);
            card->Knobs().fault = {Kind::kTearAfter, n, 0};
            (void)s.operation(h);
            const bool fired = card->Knobs().fault.kind == Kind::kNone;
            card->Knobs().fault = {};
            if (fired && s.checkSameModule) {
                h = PutBack(card, slotId_);
                ASSERT_NE(CK_INVALID_HANDLE, h) << round << ": the card was not taken up again";
                s.check(h, round + ", same module");
            }
            FinalizeAll();

            h = Up(card, nullptr);
            CK_RV login = Login(h, kUserPin);
            if (s.changesPin && login == CKR_PIN_INCORRECT) login = Login(h, kNewUserPin);
            ASSERT_EQ(CKR_OK, login) << round;
            s.check(h, round);
            CheckAndEmpty(h, *card, empty, round);
            FinalizeAll();
            if (::testing::Test::HasFatalFailure()) return;
            if (!fired) break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, TornSweep, ::testing::Range<size_t>(0, Scenarios().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(Scenarios()[info.param].id);
                         });

// A rewrite that finds no room for its new copy keeps the old one.
TEST_F(TornWrites, RewriteWithoutRoomKeepsTheObject) {
    CardPtr before = Copy(*formatted_);
    CK_SESSION_HANDLE h = Up(before);
    CK_OBJECT_HANDLE o = 0;
    ASSERT_EQ(CKR_OK, CreateData(h, kOldValue, &o));
    FinalizeAll();
    const auto rewrite = [](CK_SESSION_HANDLE s) { return SetValue(s, kNewSize); };
    const uint32_t n = CommandNumber(Copy(*before), rewrite, kInsCreateFile);
    ASSERT_NE(0u, n);

    CardPtr card = Copy(*before);
    h = Up(card);
    card->Knobs().fault = {Kind::kStatusAt, n, kSwMemoryFull};
    EXPECT_EQ(CKR_DEVICE_MEMORY, rewrite(h));
    OneValueOf(h, {kOldValue}, 1, "same process");
    FinalizeAll();
    h = Up(card);
    OneValueOf(h, {kOldValue}, 1, "fresh module");
}

// A rewrite at another size whose new copy lands in a record below the old
// one (freed by a destroyed neighbour), with one of its directory-record
// writes (the new record, the clear of the old one) answered "memory
// failure": the object then holds the value the call answered for, and once
// destroyed it stays gone, in this process and in a fresh module.
TEST_F(TornWrites, ARewriteWhoseSwitchFailsLeavesNothingToComeBack) {
    const Bytes small(300, 0x11);
    const Bytes large(600, 0x22);
    CardPtr before = Copy(*formatted_);
    CK_SESSION_HANDLE h = Up(before);
    CK_OBJECT_HANDLE x = 0, y = 0;
    ASSERT_EQ(CKR_OK, CreateData(h, Bytes(300, 0x33), &x));
    Tmpl t = object_test::DataObject(true, "y").Data(CKA_VALUE, small);
    ASSERT_EQ(CKR_OK, C_CreateObject(h, t.data(), t.size(), &y));
    ASSERT_EQ(CKR_OK, C_DestroyObject(h, x));
    FinalizeAll();

    const auto findY = [](CK_SESSION_HANDLE s) {
        Tmpl y;
        y.Text(CKA_LABEL, "y");
        return Find(s, y);
    };
    const auto rewrite = [&](CK_SESSION_HANDLE s) {
        const std::vector<CK_OBJECT_HANDLE> found = findY(s);
        if (found.size() != 1) return CKR_GENERAL_ERROR;
        Bytes v = large;
        CK_ATTRIBUTE a = {CKA_VALUE, v.data(), v.size()};
        return C_SetAttributeValue(s, found[0], &a, 1);
    };
    // The numbers of the rewrite's directory-record writes (30 bytes each).
    std::vector<uint32_t> recordWrites;
    {
        CardPtr dry = Copy(*before);
        h = Up(dry);
        (void)findY(h);
        dry->ClearApduLog();
        ASSERT_EQ(CKR_OK, rewrite(h));
        const auto& log = dry->ApduLog();
        for (size_t i = 0; i < log.size(); ++i) {
            if (log[i].ins == kInsUpdateBinary && log[i].dataLen == kDirRecordBytes) {
                recordWrites.push_back(static_cast<uint32_t>(i + 1));
            }
        }
        FinalizeAll();
    }
    ASSERT_GE(recordWrites.size(), 2u);

    for (uint32_t n : recordWrites) {
        const std::string round = "memory failure at command " + std::to_string(n);
        CardPtr card = Copy(*before);
        h = Up(card);
        (void)findY(h);
        card->Knobs().fault = {Kind::kStatusAt, n, kSwMemoryFailure};
        const CK_RV rv = rewrite(h);
        EXPECT_EQ(Kind::kNone, card->Knobs().fault.kind) << round;
        card->Knobs().fault = {};
        const std::vector<CK_OBJECT_HANDLE> found = findY(h);
        ASSERT_EQ(1u, found.size()) << round << ": the object lost or doubled";
        const Bytes now = Attr(h, found[0], CKA_VALUE);
        if (rv == CKR_OK) {
            EXPECT_EQ(large, now) << round;
        } else {
            EXPECT_TRUE(now == small || now == large) << round;
        }
        EXPECT_EQ(CKR_OK, C_DestroyObject(h, found[0])) << round;
        EXPECT_TRUE(findY(h).empty()) << round << ": the destroyed object came back";
        FinalizeAll();
        h = Up(card);
        EXPECT_TRUE(findY(h).empty()) << round << ": the destroyed object came back (fresh module)";
        FinalizeAll();
    }
}

// Runs op on a fresh copy of the formatted card with command N answered
// "memory full", for every N; each failing round must leave no key object
// labelled and the card at its empty figure. Returns the failing rounds.
size_t FailEveryCommand(TornWrites& t, const CardPtr& formatted,
                        const std::function<CK_RV(CK_SESSION_HANDLE)>& op) {
    const Figure empty = FigureOf(*formatted);
    size_t failures = 0;
    for (uint32_t n = 1; n < kMaxCommands; ++n) {
        const std::string round = "memory full at command " + std::to_string(n);
        CardPtr card = t.Copy(*formatted);
        CK_SESSION_HANDLE h = t.Up(card);
        card->Knobs().fault = {Kind::kStatusAt, n, kSwMemoryFull};
        const CK_RV rv = op(h);
        const bool fired = card->Knobs().fault.kind == Kind::kNone;
        card->Knobs().fault = {};
        if (rv != CKR_OK) {
            ++failures;
            EXPECT_TRUE(FindLabelled(h, CKO_PUBLIC_KEY).empty()) << round;
            EXPECT_TRUE(FindLabelled(h, CKO_PRIVATE_KEY).empty()) << round;
            EXPECT_EQ(empty.files, card->FileIds().size()) << round << ": card files left";
            EXPECT_EQ(empty.freeBytes, card->FreeBytes()) << round << ": card memory left";
        }
        FinalizeAll();
        if (!fired) break;
    }
    return failures;
}

// A key-pair generation that fails, at whatever command, leaves nothing.
TEST_F(TornWrites, FailedKeyPairGenerationLeavesNothing) {
    const size_t failures = FailEveryCommand(*this, formatted_, [](CK_SESSION_HANDLE h) {
        CK_OBJECT_HANDLE pub = 0, prv = 0;
        return GenerateRsa(h, kLabel, &pub, &prv);
    });
    EXPECT_GT(failures, 5u);
}

// So does a private key brought in with C_CreateObject, its material
// written to the card first.
TEST_F(TornWrites, FailedKeyImportLeavesNothing) {
    static const object_test::RsaParts key = object_test::NewRsaKey(1024);
    const size_t failures = FailEveryCommand(*this, formatted_, [](CK_SESSION_HANDLE h) {
        Tmpl t = object_test::RsaPrivateKey(true, key, Bytes{0x42}).Text(CKA_LABEL, kLabel);
        CK_OBJECT_HANDLE o = 0;
        return C_CreateObject(h, t.data(), t.size(), &o);
    });
    EXPECT_GT(failures, 5u);
}

// No fault at all: pairs made and destroyed give back every byte.
TEST_F(TornWrites, KeyPairsMadeAndDestroyedGiveBackTheirMemory) {
    const Figure empty = FigureOf(*formatted_);
    CardPtr card = Copy(*formatted_);
    CK_SESSION_HANDLE h = Up(card);
    std::vector<CK_OBJECT_HANDLE> made;
    for (int i = 0; i < 20; ++i) {
        CK_OBJECT_HANDLE pub = 0, prv = 0;
        ASSERT_EQ(CKR_OK, GenerateRsa(h, kLabel, &pub, &prv, 2048)) << i;
        made.push_back(prv);
        made.push_back(pub);
    }
    for (CK_OBJECT_HANDLE o : made) EXPECT_EQ(CKR_OK, C_DestroyObject(h, o));
    EXPECT_EQ(empty.files, card->FileIds().size());
    EXPECT_EQ(empty.freeBytes, card->FreeBytes());
    FinalizeAll();
}

// A file in the key range that no object names and that the card will not
// delete, at the id the next public key would take or far from the ids in
// use: the first tidy leaves it, key-id allocation passes it by, generated
// pairs work, and later syncs send no LIST FILES, DELETE FILE or
// re-authentication for it.
TEST_F(TornWrites, UndeletableLeftoverInTheKeyRange) {
    struct Case {
        const char* name;
        uint16_t fid;
    };
    const Case kCases[] = {
        {"leftover at the first public key id", 0x8000},
        {"leftover far from the ids in use", 0x9E00},
    };
    constexpr uint8_t kAcAlways = 0x90;
    constexpr uint8_t kAcNever = 0xFF;
    constexpr int kSyncs = 5;
    const size_t keyFilesBefore = KeyPairFiles(*formatted_);
    for (const Case& c : kCases) {
        CardPtr card = Copy(*formatted_);
        CK_SESSION_HANDLE h = Up(card);
        {
            std::shared_ptr<Slot> slot = GetSlotManager()->GetSlot(slotId_);
            ASSERT_TRUE(slot);
            ASSERT_EQ(CKR_OK,
                      slot->GetToken()->CreateBinaryFile(c.fid, 16, kAcAlways, kAcAlways, kAcNever))
                << c.name;
        }
        FinalizeAll();
        ASSERT_EQ(keyFilesBefore + 1, KeyPairFiles(*card)) << c.name;

        size_t pairs = 0;
        for (bool ec : {false, true}) {
            const std::string round = std::string(c.name) + (ec ? ", EC pair" : ", RSA pair");
            h = Up(card);
            CK_OBJECT_HANDLE pub = 0, prv = 0;
            const CK_RV rv = ec ? GenerateEc(h, &pub, &prv) : GenerateRsa(h, kLabel, &pub, &prv);
            EXPECT_EQ(CKR_OK, rv) << round;
            if (rv == CKR_OK) {
                ++pairs;
                CK_MECHANISM mech = {ec ? CKM_ECDSA : CKM_SHA256_RSA_PKCS, nullptr, 0};
                Bytes msg(32, 0x5C);
                Bytes sig(512);
                CK_ULONG sigLen = sig.size();
                EXPECT_EQ(CKR_OK, C_SignInit(h, &mech, prv)) << round;
                EXPECT_EQ(CKR_OK, C_Sign(h, msg.data(), msg.size(), sig.data(), &sigLen))
                    << round << ": the new key's file is there";
            }
            card->ClearApduLog();
            for (int i = 0; i < kSyncs; ++i) (void)Find(h);
            size_t lists = 0, deletes = 0, auths = 0;
            for (const vcard::ApduLogEntry& e : card->ApduLog()) {
                lists += e.ins == kInsListFiles ? 1 : 0;
                deletes += e.ins == kInsDeleteFile ? 1 : 0;
                auths += e.ins == kInsExternalAuthenticate ? 1 : 0;
            }
            EXPECT_EQ(0u, lists + deletes + auths)
                << round << ": LIST FILES " << lists << ", DELETE FILE " << deletes
                << ", EXTERNAL AUTHENTICATE " << auths << " in " << kSyncs << " syncs";
            FinalizeAll();
        }
        const std::vector<uint16_t> left = card->FileIds();
        EXPECT_NE(left.end(), std::find(left.begin(), left.end(), c.fid))
            << c.name << ": the leftover stays";
        EXPECT_EQ(keyFilesBefore + 1 + 2 * pairs, KeyPairFiles(*card))
            << c.name << ": the pairs' files and the leftover";
    }
}

// A directory filled by creations keeps a record for the copy of a rewrite:
// an object of a full token still takes a value of another size.
TEST_F(TornWrites, FullDirectoryStillTakesARewrite) {
    const Bytes small(24, 0x44);
    const Bytes smaller(8, 0x55);
    CardPtr card = Copy(*formatted_);
    CK_SESSION_HANDLE h = Up(card);
    std::vector<CK_OBJECT_HANDLE> made;
    CK_RV rv = CKR_OK;
    while (made.size() < 64) {
        CK_OBJECT_HANDLE o = 0;
        rv = CreateData(h, small, &o);
        if (rv != CKR_OK) break;
        made.push_back(o);
    }
    ASSERT_EQ(CKR_DEVICE_MEMORY, rv) << "after " << made.size() << " objects";
    // 50 directory records: the token's own 8 directories and files, one
    // kept free, the rest for objects.
    constexpr size_t kObjectsOfAFullToken = 41;
    EXPECT_EQ(kObjectsOfAFullToken, made.size());
    ASSERT_FALSE(made.empty());
    Bytes v = smaller;
    CK_ATTRIBUTE a = {CKA_VALUE, v.data(), v.size()};
    EXPECT_EQ(CKR_OK, C_SetAttributeValue(h, made.back(), &a, 1)) << "a shrink";
    Bytes w = kNewSize;
    a = {CKA_VALUE, w.data(), w.size()};
    EXPECT_EQ(CKR_OK, C_SetAttributeValue(h, made.front(), &a, 1)) << "a growth";
    FinalizeAll();
    h = Up(card);
    const std::vector<CK_OBJECT_HANDLE> found = FindLabelled(h, CKO_DATA);
    EXPECT_EQ(made.size(), found.size());
    size_t smallerSeen = 0, grownSeen = 0;
    for (CK_OBJECT_HANDLE o : found) {
        const Bytes value = Attr(h, o, CKA_VALUE);
        smallerSeen += value == smaller ? 1 : 0;
        grownSeen += value == kNewSize ? 1 : 0;
    }
    EXPECT_EQ(1u, smallerSeen);
    EXPECT_EQ(1u, grownSeen);
}

}  // namespace
