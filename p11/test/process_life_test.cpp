// The module across fork and exit: a child starts afresh without touching
// its parent's threads and registration, and an exception inside a function
// never reaches the caller.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "common/p11_types.h"
#include "common/slot_notify_code.h"
#include "p11/slot_manager.h"
#include "p11/terminal_session.h"
#include "testing/fork_child.h"
#include "testing/ipc_sandbox.h"

// Allocation that fails on request, to make the module throw where it
// allocates. Unarmed it is plain malloc and free.
namespace {
std::atomic<bool> g_failNextAllocation{false};
}  // namespace

namespace {
void* Allocate(size_t size) {
    if (g_failNextAllocation.exchange(false)) throw std::bad_alloc();
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* AllocateNoThrow(size_t size) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
}  // namespace

// Every plain form, so that each allocation pairs with its release.
void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return AllocateNoThrow(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return AllocateNoThrow(size); }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

// A forked child keeps, on purpose, what its parent's threads had allocated;
// with those threads gone from the child the leak checker would count it as
// leaked. It checks the test process itself only.
namespace {
const pid_t g_testProcess = getpid();
}  // namespace
extern "C" int __lsan_is_turned_off() { return getpid() != g_testProcess ? 1 : 0; }

namespace {

void FinalizeAll() {
    while (C_Finalize(nullptr) == CKR_OK) {
    }
}

// Records the notifications of other processes that reach this process.
class NotifyRecorder : public SlotManagerObserver {
public:
    void ProcessNotified(const std::string& reader, int32_t code, int32_t value) override {
        std::lock_guard<std::mutex> hold(mutex_);
        if (reader == kReader && code == ObjectAdded) {
            lastValue_ = value;
            ++count_;
        }
        arrived_.notify_all();
    }
    // Waits up to 20 s for the n-th message; its value, or -1.
    int32_t WaitFor(int n) {
        std::unique_lock<std::mutex> hold(mutex_);
        const bool got =
            arrived_.wait_for(hold, std::chrono::seconds(20), [&] { return count_ >= n; });
        return got ? lastValue_ : -1;
    }

    static constexpr const char* kReader = "Orlimar KavelWren 00 00";

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    int count_ = 0;
    int32_t lastValue_ = -1;
};

// A child that announces an object to the other processes and ends with
// exit(), the way an application ends.
int BroadcastFromChild(int32_t value) {
    std::shared_ptr<SlotManager> manager = GetSlotManager();
    if (!manager) exit(20);
    manager->Notify(NotifyRecorder::kReader, ObjectAdded, value, false);
    manager.reset();
    exit(0);
}

TEST(ProcessLife, ChildStartsAfreshAndLeavesTheParentAlone) {
    REQUIRE_IPC_SANDBOX();
    FinalizeAll();
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    NotifyRecorder recorder;
    std::shared_ptr<SlotManager> manager = GetSlotManager();
    ASSERT_TRUE(manager);
    manager->SetObserver(&recorder);

    // A child that only exits, and one that uses the module and exits.
    EXPECT_EQ(0, testing_support::RunInChild([]() -> int { exit(0); }));
    testing_support::SyncPipe childReady;
    testing_support::ChildProcess user = testing_support::StartChild([&childReady]() -> int {
        CK_INFO info;
        // Inherited as initialised, but a new process: set up anew.
        if (C_Initialize(nullptr) != CKR_OK) exit(1);
        if (C_GetInfo(&info) != CKR_OK) exit(2);
        childReady.Signal();
        if (C_Finalize(nullptr) != CKR_OK) exit(3);
        if (C_GetInfo(&info) != CKR_CRYPTOKI_NOT_INITIALIZED) exit(4);
        exit(0);
    });
    // The parent goes on working while the child runs.
    ASSERT_TRUE(childReady.WaitSignal(20000));
    CK_INFO info;
    EXPECT_EQ(CKR_OK, C_GetInfo(&info));
    EXPECT_EQ(0, user.Wait());

    // Its listener still runs and is still registered.
    EXPECT_EQ(0, testing_support::RunInChild([] { return BroadcastFromChild(41); }));
    EXPECT_EQ(41, recorder.WaitFor(1));
    EXPECT_EQ(CKR_OK, C_GetInfo(&info));
    EXPECT_EQ(CKR_CRYPTOKI_ALREADY_INITIALIZED, C_Initialize(nullptr));

    // Finalising and initialising again in the parent still works, and the
    // listener survives it.
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
    EXPECT_EQ(CKR_OK, C_Initialize(nullptr));
    EXPECT_EQ(0, testing_support::RunInChild([] { return BroadcastFromChild(42); }));
    EXPECT_EQ(42, recorder.WaitFor(2));

    manager->SetObserver(nullptr);
    FinalizeAll();
}

// An exception inside a function ends as CKR_GENERAL_ERROR, and the library
// is usable afterwards. Run in a child, whose registry is not made yet.
TEST(ProcessLife, ExceptionBecomesGeneralError) {
    REQUIRE_IPC_SANDBOX();
    const int rc = testing_support::RunInChild([] {
        CK_INFO info;
        g_failNextAllocation = true;
        const CK_RV first = C_GetInfo(&info);
        g_failNextAllocation = false;
        if (first != CKR_GENERAL_ERROR) return 1;
        g_failNextAllocation = true;
        const CK_RV init = C_Initialize(nullptr);
        g_failNextAllocation = false;
        if (init != CKR_GENERAL_ERROR) return 2;
        if (C_GetInfo(&info) != CKR_CRYPTOKI_NOT_INITIALIZED) return 3;
        if (C_Initialize(nullptr) != CKR_OK) return 4;
        if (C_GetInfo(&info) != CKR_OK) return 5;
        return C_Finalize(nullptr) == CKR_OK ? 0 : 6;
    });
    EXPECT_EQ(0, rc);
}

}  // namespace
