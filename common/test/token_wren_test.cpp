/*
 * Runs CTokenWren against an in-memory card and checks preparation, secure messaging, recovery,
 * the storage layers and the locking of the reader. A Bench joins the card, a device that records
 * what is sent and injects faults, and a token that owns this device. Commands go from the token
 * through the device to the card, and the tests compare the results with the counters on each
 * side. The first command also prepares the card, so tests that count or disturb a later command
 * send a successful one first. Logins end in a substitute that records them and unlocks the card.
 */
#include "common/auth_manager.h"
#include "common/token/module_settings.h"
#include "common/result_codes.h"
#include "common/test/mini_card.h"
#include "common/token/token_wren.h"
#include "common/cache/file_cache_shm.h"
#include "common/obj_store/store_wren.h"
#include "common/product_config.h"
#include "testing/fork_child.h"
#include "testing/ipc_sandbox.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <thread>

namespace {

using minicard::Bytes;
using minicard::Fault;
using minicard::MiniCard;
using minicard::MiniCardDevice;
using minicard::Profile;

// The tests read the settings file of the source tree.
const bool kSettingsPath = [] {
    // A path already set in the environment is kept, because the last argument is 0.
    setenv(kSettingsPathEnv, CSP11_SOURCE_DIR "/etc/CorvaneNexusCsp11_Wrenauto.conf", 0);
    return true;
}();

// Copies the setting into a plain vector. It gives an empty one when the settings cannot be
// loaded, so a Bench can still be constructed.
Bytes Setting(SettingKey key) {
    const ModuleSettings* s = GetModuleSettings();
    if (s == nullptr) return {};
    const SecureBytes& b = s->Bytes(key);
    return Bytes(b.begin(), b.end());
}

Bytes ConfiguredMarker() {
    const uint8_t* m = GetProductConfig().CARD_MARKER;
    return Bytes(m, m + CARD_MARKER_LEN);
}

// Stands in for the PIN login: a login unlocks the mini card (unless told
// not to) and caches the key as the real one does.
class TestAuth : public IAuthManager {
public:
    // All pointers are borrowed, and unlocks is copied here, so changing it on the token later has
    // no effect on an existing object.
    TestAuth(IToken* token, MiniCard* card, std::vector<Bytes>* logins, bool unlocks)
        : token_(token), card_(card), logins_(logins), unlocks_(unlocks) {}

    CK_RV GetPinId(CK_USER_TYPE type, uint32_t* id) override {
        // CKU_CONTEXT_SPECIFIC is the highest type accepted. CKU_SO gets the SO PIN, and the two
        // remaining types share the user PIN.
        if (type > CKU_CONTEXT_SPECIFIC) return CKR_VENDOR_NOT_SUPPORTED;
        *id = type == CKU_SO ? SO_PIN_ID : USER_PIN_ID;
        return CKR_OK;
    }
    // Each login is recorded as the PIN value followed by one byte for the PIN id, so a 24-byte
    // key gives a record of 25 bytes. With unlocks_ false the login still reports success while
    // the card stays locked, which lets a test provoke a second refusal after a re-login.
    CK_RV Login(uint32_t pinId, const uint8_t* value, uint32_t len) override {
        Bytes record(value, value + len);
        record.push_back(static_cast<uint8_t>(pinId));
        logins_->push_back(record);
        if (unlocks_) card_->loggedIn = true;
        return token_->SetCachedPinKey(value, len);
    }
    // Recovery needs only GetPinId and Login. The other operations refuse, so a token that began
    // to depend on one of them would get an error instead of a silent success.
    CK_RV GetPinIdByRef(int32_t, uint32_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV GetChallenge(uint8_t*, uint32_t) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV DiscardChallenge() override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV VerifyResponse(uint32_t, const uint8_t*, uint32_t) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    void Logout(uint32_t) override {}
    CK_RV ChangePin(uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV InitPin(uint32_t, const uint8_t*, uint32_t) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV GetPinInfo(uint32_t, PinInfo*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV GetMaxTries(uint32_t, int32_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV GetTriesLeft(uint32_t, int32_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV GetCachedPinKey(uint8_t*, int32_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV RewritePin(uint32_t, uint32_t, uint32_t) override { return CKR_FUNCTION_NOT_SUPPORTED; }

private:
    IToken* token_;
    MiniCard* card_;
    std::vector<Bytes>* logins_;
    bool unlocks_;
};

// Opens the binding and the login flag to the tests and replaces the login manager. The settings
// below are read when NewAuthManager runs, so a test must set them before the token first needs a
// login.
class TestToken : public CTokenWren {
public:
    using CTokenWren::BindDevice;
    using CTokenWren::SetLoggedIn;

    MiniCard* card = nullptr;
    std::vector<Bytes> logins;
    bool loginUnlocks = true;

protected:
    IAuthManager* NewAuthManager() override {
        return new TestAuth(this, card, &logins, loginUnlocks);
    }
};

// A token bound to a mini card through a fault-injecting device.
struct Bench {
    // The card gets the static keys from the same settings file the token reads, so both sides can
    // derive matching sessions. The card pointer is stored in the token before the device is
    // bound, ahead of any login.
    explicit Bench(Profile p, const std::string& reader = "Mini Reader 00")
        : card(WithMarker(p), Setting(SettingKey::SmStaticEncKey),
               Setting(SettingKey::SmStaticMacKey)),
          device(new MiniCardDevice(reader, &card)) {
        token.card = &card;
        token.BindDevice(device);
    }
    static Profile WithMarker(Profile p) {
        // An empty marker means the configured one. A test for an unmarked card must therefore set
        // a wrong marker that is not empty, or it would be replaced here.
        if (p.marker.empty()) p.marker = ConfiguredMarker();
        return p;
    }
    CK_RV GetCardInfo(Bytes* out = nullptr, uint32_t capacity = 64) {
        // The fill value shows whether a failed call wrote anything: on an error the whole buffer
        // is handed out, on success only the len bytes of the answer.
        Bytes buf(capacity, 0xEE);
        uint32_t len = capacity;
        const CK_RV rv = token.GetData(0x83, buf.data(), &len);
        if (out != nullptr) *out = rv == CKR_OK ? Bytes(buf.begin(), buf.begin() + len) : buf;
        return rv;
    }
    // Gives the raw status word, where GetCardInfo gives only the CK_RV made from it. Tests use it
    // to tell apart errors that share one CK_RV.
    uint16_t SendGetData(uint8_t tag) {
        ApduCommand cmd(0x00, 0xCA, 0x01, tag, 0, nullptr, 0);
        uint8_t buf[64];
        uint32_t len = sizeof(buf);
        return token.Transmit(cmd, buf, &len, true);
    }
    int Sent(uint8_t ins) const {
        // The instruction is byte 1 of the command. Secure messaging leaves the header readable,
        // so wrapped commands are counted too.
        return static_cast<int>(std::count_if(device->sent.begin(), device->sent.end(),
                                              [ins](const Bytes& a) { return a[1] == ins; }));
    }

    // The order of the members matters. The device takes the address of the card, and on
    // destruction the token goes first and deletes the device while the card still exists.
    MiniCard card;
    MiniCardDevice* device;  // owned by the token
    TestToken token;
};

// Mode 1 gives an AES card and mode 2 a DES card, as the expectations of the first test show. With
// smOn false the card works without secure messaging.
Profile MakeProfile(const char* name, int mode, bool smOn) {
    Profile p;
    p.name = name;
    p.mode = mode;
    p.smOn = smOn;
    return p;
}

TEST(TokenPreparation, CardProfilesAnswerThroughTheirSecureMessaging) {
    REQUIRE_IPC_SANDBOX();
    ASSERT_NE(GetModuleSettings(), nullptr);
    struct Case {
        Profile profile;
        bool smExpected;
        uint8_t modeExpected;
        int externalAuths;
    };
    // A card that refuses to open a session stays usable: the token goes on in plain and reports
    // the AES mode. A wrong card cryptogram, tested below, makes the card unusable instead.
    Profile refused = MakeProfile("card refuses INITIALIZE UPDATE", 1, true);
    refused.refuseInitUpdate = true;
    const Case kCases[] = {
        {MakeProfile("aes", 1, true), true, SM_MODE_AES, 1},
        {MakeProfile("des", 2, true), true, SM_MODE_DES, 1},
        {MakeProfile("secure messaging off", 1, false), false, SM_MODE_AES, 0},
        // No EXTERNAL AUTHENTICATE follows the refusal.
        {refused, false, SM_MODE_AES, 0},
    };
    for (const Case& c : kCases) {
        Bench b(c.profile);
        Bytes info;
        ASSERT_EQ(b.GetCardInfo(&info), CKR_OK) << c.profile.name;
        EXPECT_EQ(info, b.card.cardInfo) << c.profile.name;
        EXPECT_EQ(b.token.SecureMessagingEnabled(), c.smExpected) << c.profile.name;
        EXPECT_EQ(b.token.SecureMessagingMode(), c.modeExpected) << c.profile.name;
        EXPECT_EQ(b.token.MaxApduSize(), 2048u) << c.profile.name;
        EXPECT_EQ(b.Sent(0x82), c.externalAuths) << c.profile.name;
        // The last command sent is the GET DATA itself. Under secure messaging its class byte 0x00
        // becomes 0x0C; in plain it is exactly the five bytes of the unwrapped command.
        const Bytes& last = b.device->sent.back();
        if (c.smExpected) {
            EXPECT_EQ(last[0], 0x0C) << c.profile.name;
        } else {
            EXPECT_EQ(last, (Bytes{0x00, 0xCA, 0x01, 0x83, 0x00})) << c.profile.name;
        }
        // Preparation runs once.
        const int before = static_cast<int>(b.device->sent.size());
        // One more entry in the list means that only the command was sent, without another
        // preparation or session.
        ASSERT_EQ(b.GetCardInfo(), CKR_OK) << c.profile.name;
        EXPECT_EQ(static_cast<int>(b.device->sent.size()), before + 1) << c.profile.name;
    }
}

TEST(TokenPreparation, UnusableCardsAnswerSessionErrorEveryTime) {
    REQUIRE_IPC_SANDBOX();
    Profile unmarked = MakeProfile("unmarked card", 1, true);
    // Any marker other than the configured one would do, but it must not be empty, because Bench
    // fills in an empty one.
    unmarked.marker = Bytes(CARD_MARKER_LEN, 0xA5);
    Profile forged = MakeProfile("card cryptogram wrong", 2, true);
    forged.badCardCryptogram = true;
    // Data object 86 longer than the 64 bytes the preparation reads.
    Profile longConfig = MakeProfile("over-long data object 86", 1, false);
    // 100 bytes do not fit into the 64 that are read, and this alone makes the card unusable
    // although secure messaging is off.
    longConfig.smConfigLen = 100;
    for (const Profile& p : {unmarked, forged, longConfig}) {
        Bench b(p);
        // The tag is in P2, byte 3 of the command. Counting by tag separates the reads of the
        // preparation (0x86) from the command of the caller (0x83).
        auto getDataSent = [&b](uint8_t tag) {
            return std::count_if(b.device->sent.begin(), b.device->sent.end(),
                                 [tag](const Bytes& a) { return a[1] == 0xCA && a[3] == tag; });
        };
        EXPECT_EQ(b.SendGetData(0x83), SW_SESSION_ERROR) << p.name;
        EXPECT_EQ(b.SendGetData(0x83), SW_SESSION_ERROR) << p.name;
        // The third command goes through GetData, where the session error becomes
        // CKR_DEVICE_ERROR. Three commands thus give three reads of 0x86.
        EXPECT_EQ(b.GetCardInfo(), CKR_DEVICE_ERROR) << p.name;
        // Every command prepares the card again, and is itself never sent.
        EXPECT_EQ(getDataSent(0x86), 3) << p.name;
        EXPECT_EQ(getDataSent(0x83), 0) << p.name;
    }
}

TEST(TokenTransmit, AnswersLargerThanTheCallersBufferCopyNothing) {
    REQUIRE_IPC_SANDBOX();
    for (const Profile& p : {MakeProfile("aes", 1, true), MakeProfile("plain", 1, false)}) {
        Bench b(p);
        ASSERT_EQ(b.GetCardInfo(), CKR_OK) << p.name;
        Bytes out;
        // The answer has 30 bytes. A capacity of 8 must fail with all 8 fill bytes intact, not
        // with a shortened answer; the last call, with a capacity of 30, checks the limit itself.
        EXPECT_EQ(b.GetCardInfo(&out, 8), CKR_DEVICE_ERROR) << p.name;
        EXPECT_EQ(out, Bytes(8, 0xEE)) << p.name;
        // Exactly the answer's size fits.
        EXPECT_EQ(b.GetCardInfo(&out, 30), CKR_OK) << p.name;
    }
}

TEST(TokenTransmit, ClassBitEightAloneIsRefusedBeforeSending) {
    REQUIRE_IPC_SANDBOX();
    Bench b(MakeProfile("plain", 1, false));
    // Prepares the card first. Otherwise the commands of the preparation could change the count
    // compared at the end.
    ASSERT_EQ(b.GetCardInfo(), CKR_OK);
    const size_t before = b.device->sent.size();
    ApduCommand cmd(0x88, 0xCA, 0x01, 0x83, 0, nullptr, 0);
    uint8_t buf[64];
    uint32_t len = sizeof(buf);
    const uint16_t sw = b.token.Transmit(cmd, buf, &len, true);
    EXPECT_EQ(sw, SW_ENCODE_OR_DEVICE_ERROR);
    // The refusal shares its status word with device errors, yet CommandResult turns it into
    // CKR_ARGUMENTS_BAD.
    EXPECT_EQ(CTokenWren::CommandResult(sw), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(b.device->sent.size(), before);
}

TEST(TokenTransmit, ForgedAnswerMacGivesSessionError) {
    REQUIRE_IPC_SANDBOX();
    for (int mode : {1, 2}) {
        Bench b(MakeProfile("sm", mode, true));
        ASSERT_EQ(b.GetCardInfo(), CKR_OK);
        // Queued after a good command, so that the altered answer belongs to an open session and
        // not to the opening of one.
        b.device->faults.push_back({Fault::kAlterAnswer});
        EXPECT_EQ(b.SendGetData(0x83), SW_SESSION_ERROR) << "mode " << mode;
    }
}

TEST(TokenRecovery, LostSecureMessagingSessionIsReopenedAtMostThreeTimes) {
    REQUIRE_IPC_SANDBOX();
    struct Case {
        const char* name;
        int faults;
        uint16_t sw;
        int sends;
        int reopenings;
    };
    // The limit counts the repeats, not the sendings. Two faults give 3 sendings and 2 new
    // sessions; four faults give 1 + 3 = 4 sendings and 3 new sessions, and then the caller
    // receives 6988 unchanged.
    const Case kCases[] = {
        {"6988 twice, then 9000", 2, SW_OK, 3, 2},
        {"6988 four times", 4, SW_SM_DATA_OBJECTS_INCORRECT, 4, 3},
    };
    for (const Case& c : kCases) {
        Bench b(MakeProfile("aes", 1, true));
        ASSERT_EQ(b.GetCardInfo(), CKR_OK);
        const int inits = b.card.initUpdates;
        const int sends = b.Sent(0xCA);
        // Restricts the faults to GET DATA, so the commands that reopen the session pass. The
        // exact count of sendings also shows that a reopening does not read data object 0x86
        // again.
        b.device->faultIns = 0xCA;
        for (int i = 0; i < c.faults; ++i) b.device->faults.push_back({Fault::kStatus, 0x6988});
        EXPECT_EQ(b.SendGetData(0x83), c.sw) << c.name;
        EXPECT_EQ(b.Sent(0xCA) - sends, c.sends) << c.name;
        EXPECT_EQ(b.card.initUpdates - inits, c.reopenings) << c.name;
        // The new session works.
        b.device->faults.clear();
        EXPECT_EQ(b.GetCardInfo(), CKR_OK) << c.name;
    }
}

TEST(TokenRecovery, CardResetDuringACommandOrATransactionIsRecovered) {
    REQUIRE_IPC_SANDBOX();
    const Bytes pinKey(TOKEN_PIN_KEY_LEN, 0x24);
    for (bool duringBegin : {false, true}) {
        const char* name = duringBegin ? "reset at transaction begin" : "reset during command";
        Bench b(MakeProfile("des", 2, true));
        b.card.requireLogin = true;
        b.card.loggedIn = true;
        // Both sides must agree that the user is logged in: the card so that the first command
        // passes, and the token because it repeats a login only when it believes there was one.
        b.token.SetLoggedIn(true, false);
        ASSERT_EQ(b.token.SetCachedPinKey(pinKey.data(), TOKEN_PIN_KEY_LEN), CKR_OK);
        ASSERT_EQ(b.GetCardInfo(), CKR_OK) << name;
        const int inits = b.card.initUpdates;
        if (duringBegin) {
            // The reset happens while the transaction begins. BeginTransaction must still succeed,
            // and the command inside must find a working session and login.
            b.device->resetOnBegin = 1;
            ASSERT_EQ(b.token.BeginTransaction(), CKR_OK) << name;
            EXPECT_EQ(b.GetCardInfo(), CKR_OK) << name;
            EXPECT_EQ(b.token.EndTransaction(), CKR_OK) << name;
        } else {
            b.device->faultIns = 0xCA;
            b.device->faults.push_back({Fault::kReset});
            EXPECT_EQ(b.GetCardInfo(), CKR_OK) << name;
        }
        // One reset costs exactly one new session, whichever way it was noticed.
        EXPECT_EQ(b.card.initUpdates - inits, 1) << name;
        // The reset logged the card out; the recovery logged in again with
        // the cached key as the user.
        ASSERT_EQ(b.token.logins.size(), 1u) << name;
        Bytes expected = pinKey;
        expected.push_back(static_cast<uint8_t>(USER_PIN_ID));
        EXPECT_EQ(b.token.logins[0], expected) << name;
    }
}

TEST(TokenRecovery, ACardThatKeepsResettingEndsInAnError) {
    REQUIRE_IPC_SANDBOX();
    Bench b(MakeProfile("aes", 1, true));
    ASSERT_EQ(b.GetCardInfo(), CKR_OK);
    // Far more resets than any sensible number of repeats, so the test ends only if the token
    // gives up by itself. The limit of 100 is loose on purpose and does not fix the exact number
    // of tries.
    for (int i = 0; i < 1000; ++i) b.device->faults.push_back({Fault::kReset});
    EXPECT_EQ(b.SendGetData(0x83), SW_ENCODE_OR_DEVICE_ERROR);
    EXPECT_LT(b.device->sent.size(), 100u);

    b.device->faults.clear();
    b.device->resetOnBegin = 1000;
    EXPECT_NE(b.token.BeginTransaction(), CKR_OK);
    EXPECT_LT(b.device->begins, 100);
    // Every begun transaction was ended or given back: the reader mutex is
    // free for another thread.
    b.device->resetOnBegin = 0;
    // Starts as an error, so the check below passes only if the thread really got the transaction.
    // The join comes before the value is read.
    CK_RV other = CKR_GENERAL_ERROR;
    std::thread t([&] {
        other = b.token.BeginTransaction();
        if (other == CKR_OK) b.token.EndTransaction();
    });
    t.join();
    EXPECT_EQ(other, CKR_OK);
}

TEST(TokenRecovery, SecurityStatusTriggersOneReloginOnlyWhenLoggedIn) {
    REQUIRE_IPC_SANDBOX();
    struct Case {
        const char* name;
        bool loggedIn;
        bool loginUnlocks;
        CK_RV rv;
        size_t logins;
    };
    // The card starts locked in each row, so the first GET DATA meets 6982. Row one logs in and
    // repeats it. Row two logs in, but the card stays locked, and the second 6982 is returned
    // without another login. Row three has a cached key too, but the token is not marked as logged
    // in and does not use it.
    const Case kCases[] = {
        {"user logged in: one re-login, then the command", true, true, CKR_OK, 1},
        {"second 6982 after the re-login is returned", true, false, CKR_USER_NOT_LOGGED_IN, 1},
        {"nobody logged in: 6982 at once", false, true, CKR_USER_NOT_LOGGED_IN, 0},
    };
    const Bytes pinKey(TOKEN_PIN_KEY_LEN, 0x42);
    for (const Case& c : kCases) {
        Bench b(MakeProfile("aes", 1, true));
        // Must be set before the first command, because the login manager copies it when it is
        // made.
        b.token.loginUnlocks = c.loginUnlocks;
        b.card.requireLogin = true;
        b.token.SetLoggedIn(c.loggedIn, false);
        ASSERT_EQ(b.token.SetCachedPinKey(pinKey.data(), TOKEN_PIN_KEY_LEN), CKR_OK);
        EXPECT_EQ(b.GetCardInfo(), c.rv) << c.name;
        EXPECT_EQ(b.token.logins.size(), c.logins) << c.name;
        if (c.logins != 0) {
            // The last byte of the record is the PIN id and is left out of the comparison.
            EXPECT_EQ(Bytes(b.token.logins[0].begin(), b.token.logins[0].end() - 1), pinKey)
                << c.name;
        }
    }
}

TEST(TokenStorage, TokenIdIsTheSerialNumberUpToItsFirstZero) {
    REQUIRE_IPC_SANDBOX();
    struct Case {
        const char* name;
        Bytes serial;
        std::string id;
    };
    // Five characters followed by eleven zeros: the id ends before the first zero. The other row
    // has no zero, so all 16 bytes count.
    Bytes shortSerial(16, 0);
    std::memcpy(shortSerial.data(), "AB12C", 5);
    const Case kCases[] = {
        {"full serial", Bytes(16, 'Q'), std::string(16, 'Q')},
        {"zero after five", shortSerial, "AB12C"},
    };
    for (const Case& c : kCases) {
        Bench b(MakeProfile("aes", 1, true));
        // Changing the serial number after the device was bound works because the token reads it
        // only when a storage layer is first asked for.
        b.card.serial = c.serial;
        EXPECT_NE(b.token.GetStore(), nullptr) << c.name;
        EXPECT_EQ(b.token.TokenId(), c.id) << c.name;
    }
    // An unreadable serial number leaves the id empty, and the next call
    // tries again.
    Profile unmarked = MakeProfile("unmarked", 1, true);
    unmarked.marker = Bytes(CARD_MARKER_LEN, 0);
    Bench b(unmarked);
    b.token.GetFileCache();
    EXPECT_EQ(b.token.TokenId(), "");
    // Repairs the card in place. The failed preparation is not remembered, so the next call on the
    // same token succeeds.
    b.card.profile().marker = ConfiguredMarker();
    b.token.GetFileSystem();
    EXPECT_EQ(b.token.TokenId(), std::string(16, 0x5E));
}

// A serial number that cannot be read at the first use of the storage
// layers: nothing is made (no layer, no shared object named after an empty
// id), and the next call builds them under the right id.
TEST(TokenStorage, NoStorageLayerWithoutATokenId) {
    REQUIRE_IPC_SANDBOX();
    Bench b(MakeProfile("aes", 1, true));
    // Prepares the card first, so that the faults hit the reads of the serial number and not those
    // of the preparation.
    ASSERT_EQ(b.GetCardInfo(), CKR_OK);
    b.device->faultIns = 0xCA;
    // One fault for each of the three calls below: every call tries the read again and fails by
    // itself.
    for (int i = 0; i < 3; ++i) b.device->faults.push_back({Fault::kStatus, 0x6A88});
    EXPECT_EQ(b.token.GetStore(), nullptr);
    EXPECT_EQ(b.token.GetFileSystem(), nullptr);
    EXPECT_EQ(b.token.GetFileCache(), nullptr);
    EXPECT_EQ(b.token.TokenId(), "");
    for (const std::string& name :
         {CStoreWren::MutexName(""), CFileCacheShm::MutexName("")}) {
        CProcessMutex probe;
        EXPECT_EQ(probe.Open(name), IPC_NOT_FOUND) << name;
    }

    b.device->faults.clear();
    IStore* store = b.token.GetStore();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(b.token.TokenId(), std::string(16, 0x5E));
    // Once made, a layer is kept and the same object is returned.
    EXPECT_EQ(b.token.GetFileSystem(), b.token.GetFileSystem());
    EXPECT_EQ(b.token.GetStore(), store);
    CProcessMutex probe;
    // The counterpart of the check above: the mutex now exists under the real id.
    EXPECT_EQ(probe.Open(CStoreWren::MutexName(b.token.TokenId())), IPC_OK);
}

TEST(TokenTransactions, ReaderMutexIsNamedAfterTheReader) {
    REQUIRE_IPC_SANDBOX();
    Bench b(MakeProfile("aes", 1, true), "Named Reader 07");
    CProcessMutex probe;
    // The mutex exists as soon as the device is bound, before any transaction begins.
    EXPECT_EQ(probe.Open(std::string(PROCESS_MUTEX_PREFIX) + "Named Reader 07"), IPC_OK);
    EXPECT_EQ(b.token.GetReaderName(), "Named Reader 07");
    ASSERT_EQ(b.token.BeginTransaction(), CKR_OK);
    // The probe is a second handle on the same mutex and cannot lock it while the transaction is
    // open. The guard below only ends the transaction, after which the lock succeeds.
    EXPECT_NE(probe.TryLock(), IPC_OK);
    {
        TransactionGuard guard(&b.token);
    }
    EXPECT_EQ(probe.TryLock(), IPC_OK);
    probe.Unlock();
    EXPECT_EQ(b.device->begins, b.device->ends);
}

TEST(TokenTransactions, TwoProcessesOnOneReaderTakeTurns) {
    REQUIRE_IPC_SANDBOX();
    using testing_support::StartChild;
    using testing_support::SyncPipe;
    // Each child notes on a shared pipe when it holds the reader and when it
    // lets go; the second may only begin after the first has ended.
    int order[2];
    ASSERT_EQ(pipe(order), 0);
    SyncPipe firstHolds;
    SyncPipe secondGo;
    auto holder = [&](char tag, bool first) {
        // The tag and the flag are captured by value because the parameters of holder are gone
        // when the child runs the inner function.
        return [&, tag, first]() -> int {
            // No card is needed, since only transactions are made. The token is created inside the
            // child, so each process opens the mutex for itself.
            MiniCardDevice* device = new MiniCardDevice("Shared Reader", nullptr);
            TestToken token;
            token.BindDevice(device);
            if (!first && !secondGo.WaitSignal()) return 3;
            if (token.BeginTransaction() != CKR_OK) return 1;
            const char begin[2] = {tag, 'B'};
            if (write(order[1], begin, 2) != 2) return 2;
            if (first) {
                firstHolds.Signal();
                // Hold the reader while the second process tries to take it.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
            // The end is noted while the reader is still held. If it were written after
            // EndTransaction, the other process could note its begin first and the order would
            // look wrong.
            const char end[2] = {tag, 'E'};
            if (write(order[1], end, 2) != 2) return 2;
            token.EndTransaction();
            return 0;
        };
    };
    auto first = StartChild(holder('1', true));
    ASSERT_TRUE(firstHolds.WaitSignal());
    auto second = StartChild(holder('2', false));
    secondGo.Signal();
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(second.Wait(), 0);
    // The parent's own write end must be closed before reading. If a child wrote too little, the
    // read then meets the end of the pipe instead of waiting forever.
    close(order[1]);
    char log[8] = {};
    ASSERT_EQ(read(order[0], log, sizeof(log)), 8);
    close(order[0]);
    // Had both held the reader at once, the second begin would stand before the first end, as in
    // 1B2B1E2E.
    EXPECT_EQ(std::string(log, 8), "1B1E2B2E");
}

}  // namespace
