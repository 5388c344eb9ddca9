/*
 * Drives the binding of the PKCS#11 module through GetP11Func, against fake libraries that lack
 * one piece or are told to fail one call. Apart from the first, the tests choose a library with
 * SetModulePath, ask for the function list and then check what stayed loaded, what the getters
 * return and which calls the fake counted. The module object, p11Func and the seams are
 * process-wide, so the fixture undoes them after each test.
 */
#include "mgr/mgr_pkcs11.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "mgr/mgr_seams.h"
#include "testing/fake_p11/fake_p11_loader.h"

namespace {

class Binding : public ::testing::Test {
protected:
    void TearDown() override {
        GetP11()->Finalize();
        // p11Func is a global of its own that a test may have assigned, so it is cleared here too
        // and no pointer into the old module reaches the next test.
        p11Func = nullptr;
        mgr::ResetSeams();
    }
};

TEST_F(Binding, NothingBoundBeforeInitialize) {
    // Asking for the vendor list must not load the module, unlike GetP11Func, which the other
    // tests use for that.
    EXPECT_EQ(nullptr, GetP11AuxFunc());
    EXPECT_FALSE(GetP11()->IsLoaded());
}

TEST_F(Binding, MissingPiecesLeaveNothingHalfBound) {
    mgr::SetModulePath("/nonexistent/folder/module.so");
    EXPECT_EQ(nullptr, GetP11Func());
    EXPECT_FALSE(GetP11()->IsLoaded());

    // A library without C_GetFunctionList is unloaded again.
    mgr::SetModulePath(FAKE_P11_NO_FUNCTION_LIST_PATH);
    EXPECT_EQ(nullptr, GetP11Func());
    EXPECT_FALSE(GetP11()->IsLoaded());
    EXPECT_FALSE(fake_p11::IsResident(FAKE_P11_NO_FUNCTION_LIST_PATH));
}

TEST_F(Binding, WithoutVendorListStaysLoadedUninitialised) {
    mgr::SetModulePath(FAKE_P11_NO_AUX_LIST_PATH);
    EXPECT_EQ(nullptr, GetP11Func());
    EXPECT_TRUE(GetP11()->IsLoaded());
    EXPECT_NE(nullptr, GetP11()->FunctionList());
    EXPECT_EQ(nullptr, GetP11AuxFunc());

    // The fake's state is opened only now and not reset, because the count wanted is the one left
    // by the GetP11Func call above.
    fake_p11::Loader fake(FAKE_P11_NO_AUX_LIST_PATH);
    ASSERT_NE(nullptr, fake.state());
    EXPECT_EQ(0, fake_p11::CallCount(*fake.state(), "C_Initialize"));
}

TEST_F(Binding, FailedFunctionListOrInitializeUnloads) {
    // CKR_CRYPTOKI_ALREADY_INITIALIZED counts as a failure like any other code: the manager does
    // not go on with a module it did not initialise itself.
    const struct {
        const char* function;
        CK_RV rv;
    } kCases[] = {
        {"C_GetFunctionList", CKR_GENERAL_ERROR},
        {"C_Initialize", CKR_CRYPTOKI_ALREADY_INITIALIZED},
    };
    for (const auto& c : kCases) {
        {
            // The inner block ends this loader's hold on the library before IsResident is asked;
            // otherwise the test itself would keep the library in memory.
            fake_p11::Loader fake(FAKE_P11_PATH);
            ASSERT_NE(nullptr, fake.state());
            fake_p11::Reset(*fake.state());
            fake_p11::FailCall(*fake.state(), c.function, 0, c.rv);
            mgr::SetModulePath(FAKE_P11_PATH);
            EXPECT_EQ(nullptr, GetP11Func()) << c.function;
            EXPECT_FALSE(GetP11()->IsLoaded()) << c.function;
            EXPECT_EQ(nullptr, GetP11()->FunctionList()) << c.function;
            EXPECT_EQ(nullptr, GetP11AuxFunc()) << c.function;
        }
        EXPECT_FALSE(fake_p11::IsResident(FAKE_P11_PATH)) << c.function;
    }
}

TEST_F(Binding, ResumesWhereItFailed) {
    fake_p11::Loader fake(FAKE_P11_PATH);
    ASSERT_NE(nullptr, fake.state());
    fake_p11::State& st = *fake.state();
    fake_p11::Reset(st);
    // Call number 1 is the one that fails, so the first GetP11Func stops at the vendor list and
    // the second gets past it.
    fake_p11::FailCall(st, "E_GetAuxFunctionList", 1, CKR_GENERAL_ERROR);
    mgr::SetModulePath(FAKE_P11_PATH);

    EXPECT_EQ(nullptr, GetP11Func());
    EXPECT_TRUE(GetP11()->IsLoaded());
    EXPECT_EQ(nullptr, GetP11()->GetP11AuxFunc());
    // The vendor list is fetched before C_Initialize, so a failure there leaves the library loaded
    // but not initialised.
    EXPECT_EQ(0, fake_p11::CallCount(st, "C_Initialize"));

    CK_FUNCTION_LIST* list = GetP11Func();
    ASSERT_NE(nullptr, list);
    EXPECT_NE(nullptr, GetP11AuxFunc());
    // The function list was kept; only the vendor list and the library
    // initialisation were done again.
    EXPECT_EQ(1, fake_p11::CallCount(st, "C_GetFunctionList"));
    EXPECT_EQ(2, fake_p11::CallCount(st, "E_GetAuxFunctionList"));
    EXPECT_EQ(1, fake_p11::CallCount(st, "C_Initialize"));
}

TEST_F(Binding, VendorEntryReachesTheModuleWithItsArguments) {
    fake_p11::Loader fake(FAKE_P11_PATH);
    ASSERT_NE(nullptr, fake.state());
    fake_p11::State& st = *fake.state();
    fake_p11::Reset(st);
    mgr::SetModulePath(FAKE_P11_PATH);

    p11Func = GetP11Func();
    ASSERT_NE(nullptr, p11Func);
    E_AUX_FUNCTION_LIST* aux = GetP11AuxFunc();
    ASSERT_NE(nullptr, aux);
    EXPECT_EQ(1, aux->version.major);
    EXPECT_EQ(0, aux->version.minor);

    auto setLabel = GetAuxEntry<E_SetTokenLabel_t>(aux, kAuxSetTokenLabel);
    ASSERT_NE(nullptr, setLabel);
    std::string label = "abc";
    // A PKCS#11 token label is 32 bytes filled up with blanks, so "abc" gets 29 of them and its
    // hex form is 616263 followed by 29 times 20.
    label.resize(32, ' ');
    EXPECT_EQ(CKR_OK, setLabel(7, 1, 0, 0, label.c_str()));

    std::string hex;
    for (unsigned char ch : label) {
        char pair[3];
        snprintf(pair, sizeof(pair), "%02x", ch);
        hex += pair;
    }
    const auto log = fake_p11::Log(st);
    EXPECT_NE(log.end(), std::find(log.begin(), log.end(), "E_SetTokenLabel slot=7 1 0 0 label=" + hex));

    // The entries the manager does not call stay reachable at their places.
    auto query = GetAuxEntry<E_QueryLoginTimeout_t>(aux, kAuxQueryLoginTimeout);
    ASSERT_NE(nullptr, query);
    CK_ULONG length = 0;
    // A null buffer asks only for the size needed, which comes back in length.
    EXPECT_EQ(CKR_OK, query(3, CK_TRUE, nullptr, &length));
    EXPECT_EQ(sizeof(CK_ULONG), length);
    // An empty place and an index one past the table both give null, so a caller can test the
    // result instead of the index.
    EXPECT_EQ(nullptr, GetAuxEntry<E_Unused_t>(aux, 10));
    EXPECT_EQ(nullptr, GetAuxEntry<E_Unused_t>(aux, AUX_ENTRY_COUNT));
}

}  // namespace
