// The exported functions through the module's own function list: the list,
// the answers that need no state, the library state machine and the
// arguments of C_Initialize.
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/p11_types.h"
#include "p11/ckr_name.h"
#include "p11/fill_blank_padded.h"
#include "testing/fork_child.h"
#include "testing/ipc_sandbox.h"

namespace {

// Fetches the list anew on each call and works whether or not the library is initialised. A
// failure is only recorded, because ASSERT cannot be used in a function that returns a value; the
// caller then gets a null pointer.
CK_FUNCTION_LIST* List() {
    CK_FUNCTION_LIST* list = nullptr;
    EXPECT_EQ(CKR_OK, C_GetFunctionList(&list));
    return list;
}

// Brings the library back to the uninitialised state.
void FinalizeAll() {
    // Stops at the first answer other than CKR_OK. On an initialised library the second call
    // answers CKR_CRYPTOKI_NOT_INITIALIZED; on one that is already down the first does, so calling
    // this at any time is harmless.
    while (C_Finalize(nullptr) == CKR_OK) {
    }
}

// Gives each test a freshly initialised library and takes it down afterwards, whatever state the
// test leaves it in.
class InitializedLibrary : public ::testing::Test {
protected:
    // The sandbox is demanded before the library is touched, because C_Initialize works with IPC
    // objects that other processes of the same user would share.
    void SetUp() override {
        REQUIRE_IPC_SANDBOX();
        // An earlier test in the same process may have left the library up; C_Initialize would
        // then answer CKR_CRYPTOKI_ALREADY_INITIALIZED and the ASSERT would fail.
        FinalizeAll();
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    }
    void TearDown() override { FinalizeAll(); }
};

// Callers may fetch the list as often as they like and keep the pointer: a second fetch has to
// return the same address.
TEST(FunctionList, NullIsRefusedAndTheListIsStable) {
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GetFunctionList(nullptr));
    CK_FUNCTION_LIST* first = List();
    CK_FUNCTION_LIST* second = List();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, second);
    EXPECT_EQ(2, first->version.major);
    EXPECT_EQ(40, first->version.minor);
    // Compares the first, the fourth and the last function of the 2.40 list with the exported
    // symbols. An entry left out or inserted in between would shift the last one.
    EXPECT_EQ(&C_Initialize, first->C_Initialize);
    EXPECT_EQ(&C_GetFunctionList, first->C_GetFunctionList);
    EXPECT_EQ(&C_WaitForSlotEvent, first->C_WaitForSlotEvent);
    // The members follow the version without a gap and none is empty.
    void* const* members = reinterpret_cast<void* const*>(&first->C_Initialize);
    // Reads the function pointers as a plain array of 68 pointers, the number of functions in a
    // 2.40 list, so that no member has to be named.
    for (int i = 0; i < 68; ++i) EXPECT_NE(nullptr, members[i]) << "member " << i;
    // Shows that the loop covered the structure to its end. With 8-byte pointers and natural
    // alignment the version takes 8 bytes with padding, and 8 + 68 * 8 makes 552.
    EXPECT_EQ(sizeof(CK_FUNCTION_LIST),
              offsetof(CK_FUNCTION_LIST, C_Initialize) + 68 * sizeof(void*));
}

// The functions this module does not offer answer the same in every state.
void ExpectFixedAnswers(const char* state) {
    // Runs the same table for both callers. Handles 1 and 2 were never issued, so the expected
    // codes also show that neither the library state nor the handles are checked before the answer
    // is given.
    CK_FUNCTION_LIST* f = List();
    CK_BYTE buf[16] = {};
    CK_ULONG len = sizeof(buf);
    CK_OBJECT_HANDLE obj = 0;
    struct Case {
        const char* name;
        std::function<CK_RV()> call;
        CK_RV expected;
    };
    const Case kCases[] = {
        {"GetOperationState", [&] { return f->C_GetOperationState(1, buf, &len); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"SetOperationState", [&] { return f->C_SetOperationState(1, buf, len, 0, 0); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"CopyObject", [&] { return f->C_CopyObject(1, 2, nullptr, 0, &obj); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"GetObjectSize", [&] { return f->C_GetObjectSize(1, 2, &len); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"DigestKey", [&] { return f->C_DigestKey(1, 2); }, CKR_FUNCTION_NOT_SUPPORTED},
        {"DigestEncryptUpdate", [&] { return f->C_DigestEncryptUpdate(1, buf, 1, buf, &len); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"DecryptDigestUpdate", [&] { return f->C_DecryptDigestUpdate(1, buf, 1, buf, &len); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"SignEncryptUpdate", [&] { return f->C_SignEncryptUpdate(1, buf, 1, buf, &len); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"DecryptVerifyUpdate", [&] { return f->C_DecryptVerifyUpdate(1, buf, 1, buf, &len); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"GetFunctionStatus", [&] { return f->C_GetFunctionStatus(1); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"CancelFunction", [&] { return f->C_CancelFunction(1); }, CKR_FUNCTION_NOT_SUPPORTED},
        {"SeedRandom", [&] { return f->C_SeedRandom(1, buf, 1); }, CKR_RANDOM_SEED_NOT_SUPPORTED},
        // Not even a missing buffer is looked at.
        {"SeedRandom NULL", [&] { return f->C_SeedRandom(1, nullptr, 8); },
         CKR_RANDOM_SEED_NOT_SUPPORTED},
    };
    // The state goes into the message because the same case runs once before and once after
    // C_Initialize.
    for (const Case& c : kCases) EXPECT_EQ(c.expected, c.call()) << c.name << " " << state;
}

// A plain TEST, without the fixture, because the library must be down here.
TEST(FixedAnswers, BeforeInitialize) {
    FinalizeAll();
    ExpectFixedAnswers("before C_Initialize");
}

// Session handle 1 is unknown at this point, yet the answer must not turn into
// CKR_SESSION_HANDLE_INVALID.
TEST_F(InitializedLibrary, FixedAnswersAfterInitialize) {
    ExpectFixedAnswers("after C_Initialize");
}

// Every function that needs the library answers 0x190 before C_Initialize;
// argument checks still come first.
TEST(Uninitialized, StateCheckAfterArgumentChecks) {
    // Test order is not fixed, so the uninitialised state is made here and not assumed.
    FinalizeAll();
    CK_FUNCTION_LIST* f = List();
    CK_INFO info;
    CK_SLOT_INFO slotInfo;
    CK_ULONG count = 0;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    CK_BYTE buf[8] = {};
    // Only its address counts: a reserved argument must be NULL, and any other pointer is to be
    // refused.
    int reserved = 0;
    struct Case {
        const char* name;
        std::function<CK_RV()> call;
        CK_RV expected;
    };
    // Several functions appear twice, once with sound arguments and once with a bad one, which
    // pins the order of the two checks. C_GetInfo, for instance, answers CKR_ARGUMENTS_BAD for
    // NULL although the library is down. For C_WaitForSlotEvent the flag value 2 is a bit other
    // than CKF_DONT_BLOCK, which is 1.
    const Case kCases[] = {
        {"GetInfo NULL", [&] { return f->C_GetInfo(nullptr); }, CKR_ARGUMENTS_BAD},
        {"GetInfo", [&] { return f->C_GetInfo(&info); }, CKR_CRYPTOKI_NOT_INITIALIZED},
        {"GetSlotList", [&] { return f->C_GetSlotList(CK_FALSE, nullptr, &count); },
         CKR_CRYPTOKI_NOT_INITIALIZED},
        {"GetSlotList NULL count", [&] { return f->C_GetSlotList(CK_FALSE, nullptr, nullptr); },
         CKR_ARGUMENTS_BAD},
        {"GetSlotInfo", [&] { return f->C_GetSlotInfo(1, &slotInfo); },
         CKR_CRYPTOKI_NOT_INITIALIZED},
        {"GetSlotInfo NULL", [&] { return f->C_GetSlotInfo(1, nullptr); }, CKR_ARGUMENTS_BAD},
        {"WaitForSlotEvent", [&] { return f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr); },
         CKR_CRYPTOKI_NOT_INITIALIZED},
        {"WaitForSlotEvent flags 2", [&] { return f->C_WaitForSlotEvent(2, &slot, nullptr); },
         CKR_ARGUMENTS_BAD},
        {"OpenSession",
         [&] { return f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session); },
         CKR_CRYPTOKI_NOT_INITIALIZED},
        {"OpenSession RW only",
         [&] { return f->C_OpenSession(1, CKF_RW_SESSION, nullptr, nullptr, &session); },
         CKR_ARGUMENTS_BAD},
        {"InitToken NULL label", [&] { return f->C_InitToken(1, buf, 4, nullptr); },
         CKR_ARGUMENTS_BAD},
        {"Login NULL PIN with length", [&] { return f->C_Login(1, CKU_USER, nullptr, 4); },
         CKR_ARGUMENTS_BAD},
        {"Login", [&] { return f->C_Login(1, CKU_USER, buf, 4); }, CKR_CRYPTOKI_NOT_INITIALIZED},
        {"Sign", [&] { return f->C_Sign(1, buf, 1, buf, &count); }, CKR_CRYPTOKI_NOT_INITIALIZED},
        {"GenerateRandom", [&] { return f->C_GenerateRandom(1, buf, 1); },
         CKR_CRYPTOKI_NOT_INITIALIZED},
        {"Finalize reserved", [&] { return f->C_Finalize(&reserved); }, CKR_ARGUMENTS_BAD},
        {"Finalize", [&] { return f->C_Finalize(nullptr); }, CKR_CRYPTOKI_NOT_INITIALIZED},
    };
    for (const Case& c : kCases) EXPECT_EQ(c.expected, c.call()) << c.name;
}

TEST_F(InitializedLibrary, InfoDescribesTheLibrary) {
    CK_INFO info;
    // Filled with a pattern so that a field C_GetInfo leaves untouched shows up as wrong instead
    // of passing as zero.
    memset(&info, 0xA5, sizeof(info));
    ASSERT_EQ(CKR_OK, C_GetInfo(&info));
    EXPECT_EQ(2, info.cryptokiVersion.major);
    EXPECT_EQ(40, info.cryptokiVersion.minor);
    // The field is 32 bytes, padded with blanks and without a terminating zero: 13 characters and
    // 19 blanks. That is why the string is built with an explicit length.
    EXPECT_EQ(
        std::string("Corvane Nexus") + std::string(19, ' '),
        std::string(reinterpret_cast<char*>(info.manufacturerID), sizeof(info.manufacturerID)));
    EXPECT_EQ(0u, info.flags);
    // 30 characters and two blanks make up the 32 bytes of this field.
    EXPECT_EQ(std::string("KavelWrenRiro PKCS#11 Library.  "),
              std::string(reinterpret_cast<char*>(info.libraryDescription),
                          sizeof(info.libraryDescription)));
    EXPECT_EQ(1, info.libraryVersion.major);
    EXPECT_EQ(20, info.libraryVersion.minor);
}

// Starts from the initialised state made by SetUp and walks through a refused second start, the
// end, a refused second end and a new start.
TEST_F(InitializedLibrary, LifeCycle) {
    EXPECT_EQ(CKR_CRYPTOKI_ALREADY_INITIALIZED, C_Initialize(nullptr));
    // One C_Finalize is enough after two calls of C_Initialize: the refused one is not counted.
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_Finalize(nullptr));
    CK_INFO info;
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_GetInfo(&info));
    // Set-up ran once in this process: a new C_Initialize does not look at
    // its arguments again.
    CK_C_INITIALIZE_ARGS args{};
    int reserved = 0;
    // A first C_Initialize refuses a non-null pReserved with CKR_ARGUMENTS_BAD, as the
    // InitializeArgs test shows, so CKR_OK here proves that the arguments were not read.
    args.pReserved = &reserved;
    EXPECT_EQ(CKR_OK, C_Initialize(&args));
    EXPECT_EQ(CKR_OK, C_GetInfo(&info));
}

// A session handle never issued is unknown to every function that takes one.
TEST_F(InitializedLibrary, UnknownSessionHandle) {
    CK_FUNCTION_LIST* f = List();
    // The fixture opens no session, so any value would do.
    const CK_SESSION_HANDLE h = 0x1234;
    CK_BYTE buf[8] = {};
    CK_ULONG len = sizeof(buf);
    CK_OBJECT_HANDLE obj = 0;
    CK_OBJECT_HANDLE obj2 = 0;
    CK_SESSION_INFO sessionInfo;
    // The mechanism and template are well formed, and lengths and pointers are set, so that an
    // argument check does not answer first. The object and key handles are unknown too; the
    // session has to be looked up before them.
    CK_MECHANISM mech = {CKM_SHA_1, nullptr, 0};
    CK_ATTRIBUTE attr = {CKA_LABEL, buf, sizeof(buf)};
    struct Case {
        const char* name;
        std::function<CK_RV()> call;
    };
    // The Update and Final calls have no Init before them. They must still report the unknown
    // session and not a missing operation, which could only be looked for in a session that
    // exists.
    const Case kCases[] = {
        {"GetSessionInfo", [&] { return f->C_GetSessionInfo(h, &sessionInfo); }},
        {"CreateObject", [&] { return f->C_CreateObject(h, &attr, 1, &obj); }},
        {"DestroyObject", [&] { return f->C_DestroyObject(h, 1); }},
        {"GetAttributeValue", [&] { return f->C_GetAttributeValue(h, 1, &attr, 1); }},
        {"SetAttributeValue", [&] { return f->C_SetAttributeValue(h, 1, &attr, 1); }},
        {"FindObjectsInit", [&] { return f->C_FindObjectsInit(h, &attr, 1); }},
        {"FindObjects", [&] { return f->C_FindObjects(h, &obj, 1, &len); }},
        {"FindObjectsFinal", [&] { return f->C_FindObjectsFinal(h); }},
        {"EncryptInit", [&] { return f->C_EncryptInit(h, &mech, 1); }},
        {"Encrypt", [&] { return f->C_Encrypt(h, buf, 1, buf, &len); }},
        {"EncryptUpdate", [&] { return f->C_EncryptUpdate(h, buf, 1, buf, &len); }},
        {"EncryptFinal", [&] { return f->C_EncryptFinal(h, buf, &len); }},
        {"DecryptInit", [&] { return f->C_DecryptInit(h, &mech, 1); }},
        {"Decrypt", [&] { return f->C_Decrypt(h, buf, 1, buf, &len); }},
        {"DecryptUpdate", [&] { return f->C_DecryptUpdate(h, buf, 1, buf, &len); }},
        {"DecryptFinal", [&] { return f->C_DecryptFinal(h, buf, &len); }},
        {"DigestInit", [&] { return f->C_DigestInit(h, &mech); }},
        {"Digest", [&] { return f->C_Digest(h, buf, 1, buf, &len); }},
        {"DigestUpdate", [&] { return f->C_DigestUpdate(h, buf, 1); }},
        {"DigestFinal", [&] { return f->C_DigestFinal(h, buf, &len); }},
        {"SignInit", [&] { return f->C_SignInit(h, &mech, 1); }},
        {"Sign", [&] { return f->C_Sign(h, buf, 1, buf, &len); }},
        {"SignUpdate", [&] { return f->C_SignUpdate(h, buf, 1); }},
        {"SignFinal", [&] { return f->C_SignFinal(h, buf, &len); }},
        {"SignRecoverInit", [&] { return f->C_SignRecoverInit(h, &mech, 1); }},
        {"SignRecover", [&] { return f->C_SignRecover(h, buf, 1, buf, &len); }},
        {"VerifyInit", [&] { return f->C_VerifyInit(h, &mech, 1); }},
        {"Verify", [&] { return f->C_Verify(h, buf, 1, buf, 1); }},
        {"VerifyUpdate", [&] { return f->C_VerifyUpdate(h, buf, 1); }},
        {"VerifyFinal", [&] { return f->C_VerifyFinal(h, buf, 1); }},
        {"VerifyRecoverInit", [&] { return f->C_VerifyRecoverInit(h, &mech, 1); }},
        {"VerifyRecover", [&] { return f->C_VerifyRecover(h, buf, 1, buf, &len); }},
        {"GenerateKey", [&] { return f->C_GenerateKey(h, &mech, &attr, 1, &obj); }},
        {"GenerateKeyPair",
         [&] { return f->C_GenerateKeyPair(h, &mech, &attr, 1, &attr, 1, &obj, &obj2); }},
        {"WrapKey", [&] { return f->C_WrapKey(h, &mech, 1, 2, buf, &len); }},
        {"UnwrapKey", [&] { return f->C_UnwrapKey(h, &mech, 1, buf, 1, &attr, 1, &obj); }},
        {"DeriveKey", [&] { return f->C_DeriveKey(h, &mech, 1, &attr, 1, &obj); }},
        // Functions with logic of their own that start from a session.
        {"CloseSession", [&] { return f->C_CloseSession(h); }},
        {"Login", [&] { return f->C_Login(h, CKU_USER, buf, 4); }},
        {"Logout", [&] { return f->C_Logout(h); }},
        {"InitPIN", [&] { return f->C_InitPIN(h, buf, 4); }},
        {"SetPIN", [&] { return f->C_SetPIN(h, buf, 4, buf, 4); }},
        {"GenerateRandom", [&] { return f->C_GenerateRandom(h, buf, sizeof(buf)); }},
    };
    for (const Case& c : kCases) EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, c.call()) << c.name;
}

TEST_F(InitializedLibrary, SlotEventWaitArguments) {
    CK_SLOT_ID slot = 0;
    int reserved = 0;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, &reserved));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_WaitForSlotEvent(2, &slot, nullptr));
    // No slot has changed since the start, so the poll returns at once with CKR_NO_EVENT. Without
    // CKF_DONT_BLOCK this call would wait for an event.
    EXPECT_EQ(CKR_NO_EVENT, C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
}

// The arguments of the first C_Initialize of a process; each case runs in a
// child of its own, where the set-up has not run yet.
TEST(InitializeArgs, FirstSetUpChecksThem) {
    REQUIRE_IPC_SANDBOX();
    // The callbacks do nothing, since only their presence is being tested. Creating a mutex takes
    // a void**, while destroying, locking and unlocking take a void*, so one function serves for
    // those three.
    CK_RV (*const create)(void**) = [](void**) -> CK_RV { return CKR_OK; };
    CK_RV (*const other)(void*) = [](void*) -> CK_RV { return CKR_OK; };
    static int reserved = 0;
    struct Case {
        const char* name;
        CK_C_INITIALIZE_ARGS args;
        CK_RV expected;
    };
    // The four callbacks come together or not at all: two of them are refused even with
    // CKF_OS_LOCKING_OK. Flag value 4 alone is refused, while 5, which adds
    // CKF_LIBRARY_CANT_CREATE_OS_THREADS (1), is accepted.
    const Case kCases[] = {
        {"all zero", {nullptr, nullptr, nullptr, nullptr, 0, nullptr}, CKR_OK},
        {"pReserved set", {nullptr, nullptr, nullptr, nullptr, 0, &reserved}, CKR_ARGUMENTS_BAD},
        {"flags 4", {nullptr, nullptr, nullptr, nullptr, 4, nullptr}, CKR_ARGUMENTS_BAD},
        {"flags 5", {nullptr, nullptr, nullptr, nullptr, 5, nullptr}, CKR_OK},
        {"OS locking, four callbacks",
         {create, other, other, other, CKF_OS_LOCKING_OK, nullptr},
         CKR_OK},
        {"two callbacks",
         {create, other, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr},
         CKR_ARGUMENTS_BAD},
    };
    for (const Case& c : kCases) {
        // The child reports through its exit value, as a gtest failure recorded there would not
        // reach this process. Each step has a number of its own, so the value tells which one
        // failed; 0 means that the case went through.
        const int rc = testing_support::RunInChild([&c] {
            // C_Initialize takes a pointer to non-const arguments, while the case itself is const.
            CK_C_INITIALIZE_ARGS args = c.args;
            if (C_Initialize(&args) != c.expected) return 1;
            CK_INFO info;
            if (c.expected != CKR_OK) {
                // Still uninitialised, and the next call checks again.
                if (C_GetInfo(&info) != CKR_CRYPTOKI_NOT_INITIALIZED) return 2;
                // A refused call must not count as the one-time set-up. If it did, this second
                // call would skip the argument check and succeed, as it does in LifeCycle.
                if (C_Initialize(&args) != c.expected) return 3;
                // Brings the library up after the refusals, so that both kinds of case reach the
                // common end below in the initialised state.
                if (C_Initialize(nullptr) != CKR_OK) return 4;
            }
            if (C_GetInfo(&info) != CKR_OK) return 5;
            return C_Finalize(nullptr) == CKR_OK ? 0 : 6;
        });
        EXPECT_EQ(0, rc) << c.name;
    }
}

// CkrName has three kinds of answer: a null pointer for CKR_OK, the constant's name, and one fixed
// text for the rest.
TEST(CkrName, StandardNamesAndTheRest) {
    struct Case {
        CK_RV rv;
        const char* name;  // NULL: no text
    };
    const char* const kUnknown = "N/A (Unknown PKCS#11 error code)";
    // Being defined in the standard is not enough to have a name: CKR_ACTION_PROHIBITED,
    // CKR_CURVE_NOT_SUPPORTED and CKR_NEW_PIN_MODE get the fixed text, as does 4, a gap in the
    // numbering. CKR_VENDOR_DEFINED is matched as an exact value, so adding 4 to it loses the
    // name.
    const Case kCases[] = {
        {CKR_OK, nullptr},
        {CKR_CANCEL, "CKR_CANCEL"},
        {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
        {4, kUnknown},
        {CKR_ACTION_PROHIBITED, kUnknown},
        {CKR_UNWRAPPING_KEY_HANDLE_INVALID, "CKR_UNWRAPPING_KEY_HANDLE_INVALID"},
        {CKR_CURVE_NOT_SUPPORTED, kUnknown},
        {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
        {CKR_MUTEX_NOT_LOCKED, "CKR_MUTEX_NOT_LOCKED"},
        {CKR_NEW_PIN_MODE, kUnknown},
        {CKR_VENDOR_DEFINED, "CKR_VENDOR_DEFINED"},
        {CKR_VENDOR_DEFINED + 4, kUnknown},
    };
    for (const Case& c : kCases) {
        const char* got = CkrName(c.rv);
        if (c.name == nullptr) {
            EXPECT_EQ(nullptr, got) << c.rv;
        } else {
            ASSERT_NE(nullptr, got) << c.rv;
            EXPECT_STREQ(c.name, got) << c.rv;
        }
    }
    // Every value that has a name has its own.
    int named = 0;
    // Starts at 1 because CKR_OK yields a null pointer, which strcmp must not be given. The range
    // ends at 0x1A1, so CKR_VENDOR_DEFINED has a name but is not counted.
    for (CK_RV rv = 1; rv <= CKR_MUTEX_NOT_LOCKED; ++rv)
        if (strcmp(CkrName(rv), kUnknown) != 0) ++named;
    // Changes with the table: a name added or removed within the range has to be reflected here.
    EXPECT_EQ(83, named);
}

TEST(FillBlankPadded, PadsOrRefuses) {
    char field[8];
    // The filler makes visible which bytes the call writes: after "abc" the remaining five must be
    // blanks and no longer 'x'.
    memset(field, 'x', sizeof(field));
    EXPECT_TRUE(FillBlankPadded(field, "abc", sizeof(field)));
    EXPECT_EQ(std::string("abc     "), std::string(field, sizeof(field)));
    // Eight characters fill the field exactly. No room is kept for a terminating zero, unlike in a
    // C string.
    EXPECT_TRUE(FillBlankPadded(field, "12345678", sizeof(field)));
    EXPECT_EQ(std::string("12345678"), std::string(field, sizeof(field)));
    EXPECT_FALSE(FillBlankPadded(field, "123456789", sizeof(field)));
    // A text that is too long is refused before anything is written, so the field still holds the
    // previous value and not a truncated one.
    EXPECT_EQ(std::string("12345678"), std::string(field, sizeof(field)));
}

}  // namespace
