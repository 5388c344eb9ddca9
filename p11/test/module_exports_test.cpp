// The built module as an application sees it: loaded by path, its exports
// and function list, and many load-initialise-finalise-unload rounds in one
// process.
#include <dirent.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/p11_types.h"
#include "testing/fork_child.h"
#include "testing/ipc_sandbox.h"

namespace {

// The member names of the function list, in member order.
const char* const kMemberNames[] = {
    "C_Initialize", "C_Finalize", "C_GetInfo", "C_GetFunctionList", "C_GetSlotList",
    "C_GetSlotInfo", "C_GetTokenInfo", "C_GetMechanismList", "C_GetMechanismInfo",
    "C_InitToken", "C_InitPIN", "C_SetPIN", "C_OpenSession", "C_CloseSession",
    "C_CloseAllSessions", "C_GetSessionInfo", "C_GetOperationState", "C_SetOperationState",
    "C_Login", "C_Logout", "C_CreateObject", "C_CopyObject", "C_DestroyObject",
    "C_GetObjectSize", "C_GetAttributeValue", "C_SetAttributeValue", "C_FindObjectsInit",
    "C_FindObjects", "C_FindObjectsFinal", "C_EncryptInit", "C_Encrypt", "C_EncryptUpdate",
    "C_EncryptFinal", "C_DecryptInit", "C_Decrypt", "C_DecryptUpdate", "C_DecryptFinal",
    "C_DigestInit", "C_Digest", "C_DigestUpdate", "C_DigestKey", "C_DigestFinal",
    "C_SignInit", "C_Sign", "C_SignUpdate", "C_SignFinal", "C_SignRecoverInit",
    "C_SignRecover", "C_VerifyInit", "C_Verify", "C_VerifyUpdate", "C_VerifyFinal",
    "C_VerifyRecoverInit", "C_VerifyRecover", "C_DigestEncryptUpdate",
    "C_DecryptDigestUpdate", "C_SignEncryptUpdate", "C_DecryptVerifyUpdate",
    "C_GenerateKey", "C_GenerateKeyPair", "C_WrapKey", "C_UnwrapKey", "C_DeriveKey",
    "C_SeedRandom", "C_GenerateRandom", "C_GetFunctionStatus", "C_CancelFunction",
    "C_WaitForSlotEvent",
};
constexpr size_t kMemberCount = sizeof(kMemberNames) / sizeof(kMemberNames[0]);
// The names index the list's function pointers one for one, so a name left out or added would
// shift all later comparisons; the build stops if the count is not 68.
static_assert(kMemberCount == 68, "every function of the list");

// Holds one reference to the module for the length of a test. A failed load leaves a null handle,
// and handle() has to be checked before List(): glibc takes a null handle in dlsym as RTLD_DEFAULT
// and would search the program's own symbols instead. A list obtained here points into the module,
// so it must not be used after this object is gone.
class LoadedModule {
public:
    LoadedModule() : handle_(dlopen(CSP11_MODULE_PATH, RTLD_NOW | RTLD_LOCAL)) {}
    ~LoadedModule() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    // Copies would share one dlopen reference and each call dlclose for it.
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    void* handle() const { return handle_; }
    // Looks the entry point up and calls it anew each time, which lets a test compare the results
    // of two calls. Null means the export is missing or the call failed.
    CK_FUNCTION_LIST* List() const {
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
        CK_FUNCTION_LIST* list = nullptr;
        if (get == nullptr || get(&list) != CKR_OK) return nullptr;
        return list;
    }

private:
    void* handle_;
};

TEST(ModuleExports, FunctionListMembersAreTheExports) {
    LoadedModule module;
    ASSERT_NE(nullptr, module.handle()) << dlerror();
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module.handle(), "C_GetFunctionList"));
    ASSERT_NE(nullptr, get);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, get(nullptr));
    CK_FUNCTION_LIST* list = module.List();
    ASSERT_NE(nullptr, list);
    // Two calls give the same pointer, so the list is not built afresh for each caller.
    EXPECT_EQ(list, module.List());
    EXPECT_EQ(2, list->version.major);
    EXPECT_EQ(40, list->version.minor);
    // Reads the function pointers as an array. It starts at C_Initialize because the version comes
    // before it in the structure, and it relies on the pointers lying next to each other in the
    // order of kMemberNames. For example, members[3] is compared with the symbol
    // C_GetFunctionList.
    void* const* members = reinterpret_cast<void* const*>(&list->C_Initialize);
    for (size_t i = 0; i < kMemberCount; ++i) {
        void* exported = dlsym(module.handle(), kMemberNames[i]);
        EXPECT_NE(nullptr, exported) << kMemberNames[i];
        EXPECT_EQ(exported, members[i]) << kMemberNames[i];
    }
}

TEST(ModuleExports, OnlyTheFunctionsAreExported) {
    const std::string command = std::string("nm -D --defined-only ") + CSP11_MODULE_PATH;
    // popen succeeds as soon as the shell starts, so a missing nm or an unreadable module shows
    // only in the status that pclose returns below.
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    std::set<std::string> exported;
    char line[512];
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        char address[64];
        char kind[8];
        char name[400];
        // A line of nm reads address, kind, name. The widths are one less than the buffers, which
        // leaves room for the terminating zero. The kind is not looked at, so exported data would
        // turn up as an extra name too.
        if (sscanf(line, "%63s %7s %399s", address, kind, name) == 3) exported.insert(name);
    }
    ASSERT_EQ(0, pclose(pipe));
    // Comparing whole sets catches a missing export as well as an extra one.
    std::set<std::string> expected(kMemberNames, kMemberNames + kMemberCount);
    expected.insert("E_GetAuxFunctionList");
    EXPECT_EQ(expected, exported);
}

// The count includes "." and "..", and for /proc/self/fd also the descriptor opendir itself holds.
// These extras are the same in each measurement, so the results are good for comparing, not as
// exact numbers: a process with one thread gives 3 for its task directory. A directory that cannot
// be opened counts as 0.
size_t CountEntries(const char* dir) {
    size_t n = 0;
    DIR* d = opendir(dir);
    if (d == nullptr) return 0;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

// Counts newlines. The /proc/sysvipc tables begin with a heading line, so an empty table gives 1.
// The character is kept in an int so that EOF stays distinct from the byte 0xFF.
size_t CountLines(const char* path) {
    size_t n = 0;
    FILE* f = fopen(path, "r");
    if (f == nullptr) return 0;
    for (int c; (c = fgetc(f)) != EOF;)
        if (c == '\n') ++n;
    fclose(f);
    return n;
}

// Threads and descriptors belong to this process, but the semaphore and segment tables cover the
// whole IPC namespace, so another process working there would change them as well.
struct Resources {
    size_t threads;
    size_t fds;
    size_t semaphores;
    size_t segments;
    bool operator==(const Resources& o) const {
        return threads == o.threads && fds == o.fds && semaphores == o.semaphores &&
               segments == o.segments;
    }
};

// The braces evaluate the four counts from left to right, and each closes what it opened before
// the next begins, so one reading does not disturb another.
Resources Measure() {
    return {CountEntries("/proc/self/task"), CountEntries("/proc/self/fd"),
            CountLines("/proc/sysvipc/sem"), CountLines("/proc/sysvipc/shm")};
}

void Print(const char* when, const Resources& r) {
    fprintf(stderr, "%s: threads %zu, fds %zu, semaphore sets %zu, segments %zu\n", when,
            r.threads, r.fds, r.semaphores, r.segments);
}

// One round as an application makes it; 0 or the number of the failed step.
int LoadUseUnload() {
    void* handle = dlopen(CSP11_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return 1;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST* f = nullptr;
    int failed = 0;
    CK_INFO info;
    // The chain stops at the first failing step and keeps its number. After a failure at step 2, 3
    // or 4 the module is unloaded without C_Finalize.
    if (get == nullptr || get(&f) != CKR_OK) failed = 2;
    else if (f->C_Initialize(nullptr) != CKR_OK) failed = 3;
    else if (f->C_GetInfo(&info) != CKR_OK) failed = 4;
    else if (f->C_Finalize(nullptr) != CKR_OK) failed = 5;
    dlclose(handle);
    // Unloaded for real, so the next round starts from a fresh module.
    void* still = dlopen(CSP11_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD gives a handle only if the module is still resident, and that handle is a new
    // reference which has to be closed. Step 6 is reported only when nothing failed earlier, so
    // the first cause is not overwritten.
    if (still != nullptr) {
        dlclose(still);
        if (failed == 0) failed = 6;
    }
    return failed;
}

TEST(ModuleExports, HundredLoadCyclesLeaveNothingBehind) {
    REQUIRE_IPC_SANDBOX();
    constexpr int kRounds = 100;
    // In a child: this process has the module's code linked in already.
    const int rc = testing_support::RunInChild([] {
        // The first round comes before the baseline, so whatever is set up once per process is not
        // taken for a leak. The 99 rounds after it must add nothing: one descriptor lost per round
        // would show as 99 more.
        int failed = LoadUseUnload();
        if (failed != 0) return failed;
        const Resources first = Measure();
        Print("after the first round", first);
        for (int round = 2; round <= kRounds; ++round) {
            failed = LoadUseUnload();
            if (failed != 0) {
                fprintf(stderr, "round %d failed at step %d\n", round, failed);
                return failed;
            }
        }
        const Resources last = Measure();
        Print("after the last round", last);
        // 10 lies outside the step numbers 1 to 6, so a difference in the counts cannot be
        // confused with a failed round.
        return first == last ? 0 : 10;
    });
    EXPECT_EQ(0, rc);
}

// Unloading with the monitor and the listener running ends both; so does
// the exit of a process that never finalised.
TEST(ModuleExports, UnloadAndExitStopTheRunningThreads) {
    REQUIRE_IPC_SANDBOX();
    constexpr int kRounds = 3;
    const int rc = testing_support::RunInChild([] {
        const size_t before = Measure().threads;
        for (int round = 1; round <= kRounds; ++round) {
            void* handle = dlopen(CSP11_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) return 1;
            auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
            CK_FUNCTION_LIST* f = nullptr;
            if (get == nullptr || get(&f) != CKR_OK) return 2;
            if (f->C_Initialize(nullptr) != CKR_OK) return 3;
            if (Measure().threads <= before) return 4;  // monitor and listener run
            // C_Finalize is left out on purpose here. The count is taken straight after dlclose
            // with no waiting, so the threads must have ended by the time it returns.
            dlclose(handle);
            if (Measure().threads != before) return 5;
        }
        // Left loaded and initialised: exit() ends it.
        void* handle = dlopen(CSP11_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        // Codes 6 and 7 tell this last load apart from those in the rounds, which use 1 to 5.
        if (handle == nullptr) return 6;
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
        CK_FUNCTION_LIST* f = nullptr;
        if (get == nullptr || get(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) return 7;
        // exit() runs the exit handlers and destructors while the module is loaded and
        // initialised, which is the case under test; a crash on that path would spoil the expected
        // 0.
        exit(0);
    });
    EXPECT_EQ(0, rc);
}

}  // namespace
