// The vendor extension list of the built module, loaded by path the way an
// application loads it, against the virtual card behind pcscd; several
// processes share the card. Runs inside scripts/with-virtual-card.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p11/aux_function_list.h"
#include "testing/fork_child.h"

namespace {

// The demo token: what the main job and the pkcs11-tool test expect.
constexpr const char* kLabel = "E2E token";
constexpr const char* kSoPin = "87654321";
constexpr const char* kUserPin = "123456";
constexpr uint8_t kSoTries = 3;
constexpr uint8_t kUserTries = 5;
// The label the relabelling test gives, blank-padded to the full field.
constexpr const char* kNewLabel = "Relabelled E2E token";
constexpr size_t kLabelLen = 32;
// How long the transaction holder keeps the card after the other process
// started its call: time enough for that call to finish if it did not wait.
constexpr unsigned kHoldMs = 500;
constexpr int kBoundMs = 30000;

// The parameter block of a format, laid out as the module reads it.
#pragma pack(push, 1)
struct FormatBlock {
    uint8_t reserved0[2];
    const char* label;
    uint8_t reserved1[8];
    const char* soPin;
    const char* userPin;
    uint8_t soMaxTries;
    uint8_t userMaxTries;
    uint8_t reserved2[27];
    uint8_t tokenInfoTail[8];
};
#pragma pack(pop)
static_assert(sizeof(FormatBlock) == 0x47, "format parameter block");

// The module, loaded once per process; forked children use the same copy.
struct Module {
    void* handle = nullptr;
    CK_FUNCTION_LIST* p11 = nullptr;
    E_AUX_FUNCTION_LIST* aux = nullptr;
};

const Module& Loaded() {
    static const Module module = [] {
        Module m;
        m.handle = dlopen(CSP11_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (m.handle == nullptr) return m;
        auto getList =
            reinterpret_cast<CK_C_GetFunctionList>(dlsym(m.handle, "C_GetFunctionList"));
        auto getAux =
            reinterpret_cast<E_GetAuxFunctionList_t>(dlsym(m.handle, "E_GetAuxFunctionList"));
        if (getList == nullptr || getList(&m.p11) != CKR_OK) m.p11 = nullptr;
        if (getAux == nullptr || getAux(&m.aux) != CKR_OK) m.aux = nullptr;
        return m;
    }();
    return module;
}

CK_FUNCTION_LIST* P11() { return Loaded().p11; }
E_AUX_FUNCTION_LIST* Aux() { return Loaded().aux; }

// The first slot with a token; 0 when there is none.
CK_SLOT_ID CardSlot() {
    CK_SLOT_ID ids[8];
    CK_ULONG n = sizeof(ids) / sizeof(ids[0]);
    if (P11()->C_GetSlotList(CK_TRUE, ids, &n) != CKR_OK || n == 0) return 0;
    return ids[0];
}

std::string Label(CK_SLOT_ID slot) {
    CK_TOKEN_INFO info;
    if (P11()->C_GetTokenInfo(slot, &info) != CKR_OK) return "<no token info>";
    std::string text(reinterpret_cast<const char*>(info.label), sizeof(info.label));
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

CK_RV FormatDemoToken(CK_SLOT_ID slot) {
    FormatBlock params;
    memset(&params, 0, sizeof(params));
    params.label = kLabel;
    params.soPin = kSoPin;
    params.userPin = kUserPin;
    params.soMaxTries = kSoTries;
    params.userMaxTries = kUserTries;
    return Aux()->E_FormatToken(slot, reinterpret_cast<const FormatParams*>(&params));
}

CK_RV LoginUser(CK_SESSION_HANDLE session, const char* pin) {
    return P11()->C_Login(session, CKU_USER,
                          reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), strlen(pin));
}

// The state of a session; 0 when it cannot be read.
CK_STATE StateOf(CK_SESSION_HANDLE session) {
    CK_SESSION_INFO info;
    return P11()->C_GetSessionInfo(session, &info) == CKR_OK ? info.state : 0;
}

// A logged-in read-write session on the first card slot of this process.
CK_SESSION_HANDLE LoggedInSession() {
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    if (P11()->C_OpenSession(CardSlot(), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                             &session) != CKR_OK)
        return CK_INVALID_HANDLE;
    return LoginUser(session, kUserPin) == CKR_OK ? session : CK_INVALID_HANDLE;
}

class VendorListOnCard : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("VCARD_READER") == nullptr)
            GTEST_SKIP() << "runs inside scripts/with-virtual-card";
        ASSERT_NE(nullptr, P11()) << dlerror();
        ASSERT_NE(nullptr, Aux());
        ASSERT_EQ(CKR_OK, P11()->C_Initialize(nullptr));
        slot_ = CardSlot();
        ASSERT_NE(0u, slot_);
    }
    void TearDown() override {
        if (P11() != nullptr) P11()->C_Finalize(nullptr);
    }
    // Formats the card unless an earlier test did.
    void EnsureFormatted() {
        CK_TOKEN_INFO info;
        if (P11()->C_GetTokenInfo(slot_, &info) != CKR_OK) {
            ASSERT_EQ(CKR_OK, FormatDemoToken(slot_));
        }
    }

    CK_SLOT_ID slot_ = 0;
};

// The card of the run formatted through the list, as an application does it;
// the card's state is kept when the run saves it.
TEST_F(VendorListOnCard, FormatsTheDemoToken) {
    ASSERT_EQ(CKR_OK, FormatDemoToken(slot_));
    EXPECT_EQ(kLabel, Label(slot_));
    uint8_t pinInfo[4 + sizeof(CK_ULONG)] = {};
    ASSERT_EQ(CKR_OK, Aux()->E_GetPinInfo(slot_, pinInfo));
    const uint8_t kCounts[] = {kSoTries, kSoTries, kUserTries, kUserTries};
    EXPECT_EQ(0, memcmp(kCounts, pinInfo, sizeof(kCounts)));
}

// The manager's form of a label: blank-padded, no terminator.
TEST_F(VendorListOnCard, RelabelsTheToken) {
    EnsureFormatted();
    std::string field(kNewLabel);
    field.resize(kLabelLen, ' ');
    field += "not part of the label";
    ASSERT_EQ(CKR_OK, Aux()->E_SetTokenLabel(slot_, 1, 0, 0, field.data()));
    EXPECT_EQ(kNewLabel, Label(slot_));
}

// A process waiting for notifications gets exactly the two update codes
// that another process sends.
TEST_F(VendorListOnCard, UpdateReachesAWaitingProcess) {
    testing_support::SyncPipe ready;
    testing_support::ChildProcess waiter = testing_support::StartChild([&ready]() -> int {
        if (P11()->C_Initialize(nullptr) != CKR_OK) return 1;
        const CK_SLOT_ID slot = CardSlot();
        int32_t slotId = 0, code = 0, value = 0;
        while (Aux()->E_WaitForSlotEventEx(CKF_DONT_BLOCK, &slotId, &code, &value, nullptr) ==
               CKR_OK) {
        }
        ready.Signal();
        const int32_t kCodes[] = {271, 272};
        for (int32_t expected : kCodes) {
            if (Aux()->E_WaitForSlotEventEx(0, &slotId, &code, &value, nullptr) != CKR_OK) return 2;
            if (code != expected || value != 0) return 3;
            if (static_cast<CK_SLOT_ID>(slotId) != slot) return 4;
        }
        if (Aux()->E_WaitForSlotEventEx(CKF_DONT_BLOCK, &slotId, &code, &value, nullptr) !=
            CKR_NO_EVENT)
            return 5;
        return 0;
    });
    ASSERT_TRUE(ready.WaitSignal(kBoundMs));
    char data = 0;
    EXPECT_EQ(CKR_OK, Aux()->E_NotifyUpdate(slot_, &data, &data));
    EXPECT_EQ(0, waiter.Wait());
}

// A slot transaction begun through the list keeps another process's token
// information waiting until it ends.
TEST_F(VendorListOnCard, TransactionHoldsOffAnotherProcess) {
    EnsureFormatted();
    testing_support::SyncPipe begun, calling, ending;
    testing_support::ChildProcess holder =
        testing_support::StartChild([&begun, &calling, &ending]() -> int {
            if (P11()->C_Initialize(nullptr) != CKR_OK) return 1;
            const CK_SLOT_ID slot = CardSlot();
            if (Aux()->E_BeginTransaction(slot) != CKR_OK) return 2;
            begun.Signal();
            if (!calling.WaitSignal(kBoundMs)) return 3;
            // Gives a call that did not wait the time to come back first.
            usleep(kHoldMs * 1000);
            ending.Signal();
            return Aux()->E_EndTransaction(slot) == CKR_OK ? 0 : 4;
        });
    ASSERT_TRUE(begun.WaitSignal(kBoundMs));
    calling.Signal();
    CK_TOKEN_INFO info;
    EXPECT_EQ(CKR_OK, P11()->C_GetTokenInfo(slot_, &info));
    EXPECT_TRUE(ending.WaitSignal(0)) << "the token information came before the transaction ended";
    EXPECT_EQ(0, holder.Wait());
}

// The login time-out lives on the token: a change made by one process is
// what the next process reads, switching it off included.
TEST_F(VendorListOnCard, TimeoutIsSharedWithAnotherProcess) {
    EnsureFormatted();
    testing_support::SyncPipe set, read;
    testing_support::ChildProcess reader = testing_support::StartChild([&set, &read]() -> int {
        if (P11()->C_Initialize(nullptr) != CKR_OK) return 1;
        const CK_SLOT_ID slot = CardSlot();
        const CK_ULONG kExpected[] = {60000, 0};
        for (CK_ULONG expected : kExpected) {
            if (!set.WaitSignal(kBoundMs)) return 2;
            CK_ULONG ms = 12345;
            if (Aux()->E_GetLoginTimeout(slot, &ms) != CKR_OK) return 3;
            if (ms != expected) return 4;
            read.Signal();
        }
        return 0;
    });
    const CK_ULONG kValues[] = {60000, 0};
    for (CK_ULONG ms : kValues) {
        ASSERT_EQ(CKR_OK, Aux()->E_SetLoginTimeout(slot_, ms));
        set.Signal();
        ASSERT_TRUE(read.WaitSignal(kBoundMs)) << ms;
    }
    EXPECT_EQ(0, reader.Wait());
}

// The formatted token takes its user PIN; a wrong one costs one try, which
// the right one gives back.
TEST_F(VendorListOnCard, UserPinAndOneWrongTry) {
    EnsureFormatted();
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, P11()->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session));
    EXPECT_EQ(CKR_PIN_INCORRECT, LoginUser(session, "000000"));
    uint8_t pinInfo[4 + sizeof(CK_ULONG)] = {};
    ASSERT_EQ(CKR_OK, Aux()->E_GetPinInfo(slot_, pinInfo));
    const uint8_t kAfterWrong[] = {kSoTries, kSoTries, kUserTries, kUserTries - 1};
    EXPECT_EQ(0, memcmp(kAfterWrong, pinInfo, sizeof(kAfterWrong)));
    ASSERT_EQ(CKR_OK, LoginUser(session, kUserPin));
    EXPECT_EQ(static_cast<CK_STATE>(CKS_RO_USER_FUNCTIONS), StateOf(session));
    ASSERT_EQ(CKR_OK, Aux()->E_GetPinInfo(slot_, pinInfo));
    EXPECT_EQ(kUserTries, pinInfo[3]);
    EXPECT_EQ(CKR_OK, P11()->C_CloseSession(session));
}

// Every object a session of this process can see; -1 when the search fails.
int CountObjects(CK_SESSION_HANDLE session) {
    if (P11()->C_FindObjectsInit(session, nullptr, 0) != CKR_OK) return -1;
    int n = 0;
    CK_OBJECT_HANDLE handle = 0;
    CK_ULONG got = 0;
    CK_RV rv;
    while ((rv = P11()->C_FindObjects(session, &handle, 1, &got)) == CKR_OK && got == 1) ++n;
    P11()->C_FindObjectsFinal(session);
    return rv == CKR_OK ? n : -1;
}

// A public data object on the token.
CK_RV CreateTokenData(CK_SESSION_HANDLE session) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    char label[] = "e2e data";
    char value[] = "kept until the next format";
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &cls, sizeof(cls)},
        {CKA_TOKEN, &yes, sizeof(yes)},
        {CKA_PRIVATE, &no, sizeof(no)},
        {CKA_LABEL, label, sizeof(label) - 1},
        {CKA_VALUE, value, sizeof(value) - 1},
    };
    CK_OBJECT_HANDLE handle = 0;
    return P11()->C_CreateObject(session, tmpl, sizeof(tmpl) / sizeof(tmpl[0]), &handle);
}

// A process logged in on the token sees another process format it: when
// the format's end reaches its queue, its login is gone and the objects it
// saw are gone with the old content; the formatting process sees none
// either.
TEST_F(VendorListOnCard, FormatElsewhereLogsASessionOut) {
    EnsureFormatted();
    const CK_SESSION_HANDLE mine = LoggedInSession();
    ASSERT_NE(CK_INVALID_HANDLE, mine);
    ASSERT_EQ(CKR_OK, CreateTokenData(mine));
    ASSERT_GT(CountObjects(mine), 0);
    testing_support::SyncPipe ready;
    testing_support::ChildProcess holder = testing_support::StartChild([&ready]() -> int {
        if (P11()->C_Initialize(nullptr) != CKR_OK) return 1;
        const CK_SESSION_HANDLE session = LoggedInSession();
        if (session == CK_INVALID_HANDLE) return 2;
        if (StateOf(session) != CKS_RW_USER_FUNCTIONS) return 3;
        if (CountObjects(session) <= 0) return 4;
        int32_t slotId = 0, code = 0, value = 0;
        while (Aux()->E_WaitForSlotEventEx(CKF_DONT_BLOCK, &slotId, &code, &value, nullptr) ==
               CKR_OK) {
        }
        ready.Signal();
        const int32_t kCodes[] = {265, 266};
        for (int32_t expected : kCodes) {
            if (Aux()->E_WaitForSlotEventEx(0, &slotId, &code, &value, nullptr) != CKR_OK) return 5;
            if (code != expected) return 6;
        }
        if (StateOf(session) != CKS_RW_PUBLIC_SESSION) return 7;
        return CountObjects(session) == 0 ? 0 : 8;
    });
    ASSERT_TRUE(ready.WaitSignal(kBoundMs));
    EXPECT_EQ(CKR_OK, FormatDemoToken(slot_));
    EXPECT_EQ(0, holder.Wait());
    EXPECT_EQ(kLabel, Label(slot_));
    EXPECT_EQ(static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION), StateOf(mine));
    EXPECT_EQ(0, CountObjects(mine));
    EXPECT_EQ(CKR_OK, P11()->C_CloseSession(mine));
}

// The time-out one process sets governs another process's login at that
// process's next slot transaction; switched off, it ends no login.
TEST_F(VendorListOnCard, TimeoutSetElsewhereGovernsALogin) {
    EnsureFormatted();
    // 999 ms count as 0 whole seconds: any later second has elapsed.
    constexpr CK_ULONG kShortMs = 999;
    struct Case {
        const char* name;
        CK_ULONG setAfterLogin;
        bool stillLoggedIn;
    };
    const Case kCases[] = {
        {"kept short", kShortMs, false},
        {"switched off", 0, true},
    };
    for (const Case& c : kCases) {
        ASSERT_EQ(CKR_OK, Aux()->E_SetLoginTimeout(slot_, kShortMs)) << c.name;
        testing_support::SyncPipe loggedIn, set;
        testing_support::ChildProcess child =
            testing_support::StartChild([&loggedIn, &set]() -> int {
                if (P11()->C_Initialize(nullptr) != CKR_OK) return 10;
                const CK_SESSION_HANDLE session = LoggedInSession();
                if (session == CK_INVALID_HANDLE) return 11;
                const time_t loginTime = time(nullptr);
                loggedIn.Signal();
                if (!set.WaitSignal(kBoundMs)) return 12;
                // Two clock seconds on, the short time-out has surely passed.
                while (time(nullptr) < loginTime + 2) usleep(50 * 1000);
                char data = 0;
                if (Aux()->E_TouchSlot(CardSlot(), &data) != CKR_OK) return 13;
                return StateOf(session) == CKS_RW_USER_FUNCTIONS ? 0 : 1;
            });
        ASSERT_TRUE(loggedIn.WaitSignal(kBoundMs)) << c.name;
        ASSERT_EQ(CKR_OK, Aux()->E_SetLoginTimeout(slot_, c.setAfterLogin)) << c.name;
        set.Signal();
        EXPECT_EQ(c.stillLoggedIn ? 0 : 1, child.Wait()) << c.name;
    }
    EXPECT_EQ(CKR_OK, Aux()->E_SetLoginTimeout(slot_, 0));
}

}  // namespace
