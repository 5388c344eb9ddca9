/*
 * Tests of a named, recursive mutex and counting semaphores built on System V semaphore sets, run
 * between real processes. Forked children take or post the objects and report through exit codes,
 * while pipes fix the order of the steps. FreeForOtherProcess tells whether a process other than
 * the holder can take the mutex at that moment. Each test runs REQUIRE_IPC_SANDBOX before it
 * creates a named object.
 */
#include "common/util/process_mutex.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>

#include <thread>

#include "common/result_codes.h"
#include "common/util/ipc_name.h"
#include "common/util/test/ipc_test_util.h"
#include "testing/fork_child.h"
#include "testing/ipc_sandbox.h"

using ipc_test::FreeForOtherProcess;
using testing_support::ChildProcess;
using testing_support::StartChild;
using testing_support::SyncPipe;

TEST(ProcessMutex, KilledHolderDoesNotBlockTheNextProcess) {
    REQUIRE_IPC_SANDBOX();
    const std::string name = "pm-killed-holder";
    CProcessMutex setup;
    ASSERT_EQ(IPC_OK, setup.Create(name));

    SyncPipe held, never;
    ChildProcess holder = StartChild([&] {
        CProcessMutex m;
        // Two locks, so that the death of the holder has to give back a nested hold and not just a
        // single one. A failure returns before the signal, and the parent's wait then fails.
        if (m.Open(name) != IPC_OK || m.Lock() != IPC_OK || m.Lock() != IPC_OK) return 1;
        held.Signal();
        // Nobody signals this pipe. The child sits here holding the mutex, so it is ended by Kill
        // and not by a normal return that would run destructors.
        never.WaitSignal(60000);
        return 0;
    });
    ASSERT_TRUE(held.WaitSignal());
    EXPECT_FALSE(FreeForOtherProcess(name)) << "the holder's lock must exclude other processes";

    holder.Kill();
    EXPECT_TRUE(FreeForOtherProcess(name)) << "the system must give back a dead holder's lock";
    // The object opened before the kill must be usable too, not just one opened afterwards.
    EXPECT_EQ(IPC_OK, setup.TryLock());
    EXPECT_EQ(IPC_OK, setup.Unlock());
}

// Locks and unlocks from one thread; another process then either can or
// cannot take the mutex.
TEST(ProcessMutex, RecursionIsCountedPerThread) {
    REQUIRE_IPC_SANDBOX();
    struct Case {
        const char* what;
        int locks;
        int unlocks;
        // True when the unlocks are at least as many as the locks: 2 locks and 1 unlock leave the
        // mutex held.
        bool freeAfter;
    };
    const Case kCases[] = {
        {"one lock, one unlock", 1, 1, true},
        {"two locks, one unlock", 2, 1, false},
        {"two locks, two unlocks", 2, 2, true},
        {"three locks, two unlocks", 3, 2, false},
        {"extra unlocks change nothing", 1, 3, true},
    };
    int n = 0;
    for (const Case& c : kCases) {
        // Create answers IPC_EXISTS for a name in use, so each row gets a name of its own.
        const std::string name = "pm-recursion-" + std::to_string(n++);
        CProcessMutex m;
        ASSERT_EQ(IPC_OK, m.Create(name)) << c.what;
        for (int i = 0; i < c.locks; ++i) ASSERT_EQ(IPC_OK, m.Lock()) << c.what;
        // Surplus unlocks also answer IPC_OK, as in the row with 1 lock and 3 unlocks.
        for (int i = 0; i < c.unlocks; ++i) ASSERT_EQ(IPC_OK, m.Unlock()) << c.what;
        EXPECT_EQ(c.freeAfter, FreeForOtherProcess(name)) << c.what;
        // Whatever is left, the mutex works normally once fully released.
        for (int i = c.unlocks; i < c.locks; ++i) ASSERT_EQ(IPC_OK, m.Unlock()) << c.what;
        EXPECT_TRUE(FreeForOtherProcess(name)) << c.what;
        // Taking the mutex once more checks that surplus unlocks have not left it unusable.
        EXPECT_EQ(IPC_OK, m.Lock()) << c.what;
        EXPECT_EQ(IPC_OK, m.Unlock()) << c.what;
    }
}

TEST(ProcessMutex, UnlockByANonHolderHasNoEffect) {
    REQUIRE_IPC_SANDBOX();
    const std::string name = "pm-non-owner";
    CProcessMutex m;
    ASSERT_EQ(IPC_OK, m.Create(name));
    ASSERT_EQ(IPC_OK, m.Lock());

    // Another thread using the same object.
    int32_t otherThread = -1;
    std::thread t([&] { otherThread = m.Unlock(); });
    // The join must come before otherThread is read, as it orders the thread's write before that
    // read.
    t.join();
    // The result is IPC_OK although nothing was released, so a caller cannot tell from the code
    // that it was not the holder.
    EXPECT_EQ(IPC_OK, otherThread);
    EXPECT_FALSE(FreeForOtherProcess(name));

    // A second object of this process is a different holder.
    CProcessMutex second;
    ASSERT_EQ(IPC_OK, second.Open(name));
    // This is the same thread that holds the lock through m, so a hold belongs to the object as
    // well as to the thread.
    EXPECT_EQ(IPC_OK, second.Unlock());
    EXPECT_FALSE(FreeForOtherProcess(name));

    EXPECT_EQ(IPC_OK, m.Unlock());
    EXPECT_TRUE(FreeForOtherProcess(name));
}

TEST(ProcessMutex, ResultCodes) {
    REQUIRE_IPC_SANDBOX();
    CProcessMutex existing;
    ASSERT_EQ(IPC_OK, existing.Create("pm-codes"));

    struct Case {
        const char* what;
        // Lambdas without captures convert to a plain function pointer. Each call builds a
        // temporary mutex, so every row starts from a closed object.
        int32_t (*call)();
        int32_t expected;
    };
    const Case kCases[] = {
        {"Open of a missing name", [] { return CProcessMutex().Open("pm-codes-missing"); }, IPC_NOT_FOUND},
        {"Open of an empty name", [] { return CProcessMutex().Open(""); }, IPC_BAD_NAME},
        {"Create of an empty name", [] { return CProcessMutex().Create(""); }, IPC_BAD_NAME},
        {"Create of an existing name", [] { return CProcessMutex().Create("pm-codes"); }, IPC_EXISTS},
        {"Lock when closed", [] { return CProcessMutex().Lock(); }, IPC_NOT_OPEN},
        {"Unlock when closed", [] { return CProcessMutex().Unlock(); }, IPC_NOT_OPEN},
        {"Destroy when closed", [] { return CProcessMutex().Destroy(); }, IPC_NOT_OPEN},
        {"Remove of a missing name", [] { return CProcessMutex().Remove("pm-codes-missing"); }, IPC_NOT_FOUND},
        {"Remove of an empty name", [] { return CProcessMutex().Remove(""); }, IPC_BAD_NAME},
    };
    for (const Case& c : kCases) EXPECT_EQ(c.expected, c.call()) << c.what;

    CProcessMutex again;
    EXPECT_EQ(IPC_EXISTS, again.Create("pm-codes"));
    EXPECT_FALSE(again.IsOpen()) << "a refused Create leaves the object closed";

    // Remove works by name from an object that was never opened, even while existing still has the
    // mutex open.
    EXPECT_EQ(IPC_OK, CProcessMutex().Remove("pm-codes"));
    EXPECT_EQ(IPC_NOT_FOUND, CProcessMutex().Open("pm-codes"));

    // The calls that return a semaphore id report failure as -1, not as a result code. Removing
    // the id -1 counts as success.
    EXPECT_EQ(-1, SemCreate(""));
    EXPECT_EQ(-1, SemOpen("pm-codes-missing"));
    EXPECT_EQ(IPC_OK, SemRemove(-1));
    EXPECT_EQ(IPC_SYSCALL_FAILED, SemWaitAll(nullptr, 1));
}

TEST(ProcessMutex, SemaphoresCountPostsAcrossProcesses) {
    REQUIRE_IPC_SANDBOX();
    const int32_t sem = SemCreate("pm-signal");
    ASSERT_NE(-1, sem);
    EXPECT_EQ(-1, SemCreate("pm-signal")) << "a second create must not reuse the set";

    SyncPipe posted, done;
    ChildProcess poster = StartChild([&] {
        const int32_t id = SemOpen("pm-signal");
        if (id == -1) return 1;
        for (int i = 0; i < 3; ++i) {
            if (SemPost(id) != IPC_OK) return 2;
        }
        posted.Signal();
        done.WaitSignal(60000);  // stay alive while the parent consumes
        return 0;
    });
    ASSERT_TRUE(posted.WaitSignal());
    const int32_t both[] = {sem, sem};
    // Listing the same id twice takes two posts in one call. With the single wait below, the count
    // goes 3 - 2 - 1 = 0.
    EXPECT_EQ(IPC_OK, SemWaitAll(both, 2));
    EXPECT_EQ(IPC_OK, SemWait(sem));
    EXPECT_EQ(0, semctl(sem, 0, GETVAL)) << "three posts let exactly three waits through";
    done.Signal();
    EXPECT_EQ(0, poster.Wait());

    EXPECT_EQ(IPC_OK, SemRemove(sem));
    EXPECT_EQ(-1, SemOpen("pm-signal"));
    // The id outlives the set it named, and using it afterwards fails instead of creating a new
    // set.
    EXPECT_EQ(IPC_SYSCALL_FAILED, SemPost(sem));
}

TEST(ProcessMutex, AdjustCounterProcessLockedSerialisesProcesses) {
    REQUIRE_IPC_SANDBOX();
    constexpr int kProcesses = 3;
    constexpr int kRounds = 300;
    // A shared mapping is inherited across fork, so all children change the same integer. An
    // ordinary variable would be copied into each child.
    void* mem = mmap(nullptr, sizeof(int32_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, mem);
    auto* counter = static_cast<volatile int32_t*>(mem);
    *counter = 0;

    SyncPipe go;
    std::vector<ChildProcess> children;
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(StartChild([&] {
            // The children start together, so that their rounds overlap and compete for the lock.
            if (!go.WaitSignal()) return 2;
            for (int i = 0; i < kRounds; ++i) {
                // The function answers 1 for success and 0 for failure, unlike the IPC_ result
                // codes.
                if (AdjustCounterProcessLocked("pm-counter", const_cast<int32_t*>(counter),
                                               CounterStep::kIncrement) != 1)
                    return 1;
            }
            return 0;
        }));
    }
    // One signal for each waiting child.
    for (int p = 0; p < kProcesses; ++p) go.Signal();
    for (ChildProcess& c : children) EXPECT_EQ(0, c.Wait());
    // 3 processes times 300 rounds gives 900. A lost update between an unprotected read and write
    // would leave less.
    EXPECT_EQ(kProcesses * kRounds, *counter);
    int32_t local = 5;
    EXPECT_EQ(1, AdjustCounterProcessLocked("pm-counter", &local, CounterStep::kDecrement));
    EXPECT_EQ(4, local);
    EXPECT_EQ(0, AdjustCounterProcessLocked("", &local, CounterStep::kIncrement));
    munmap(mem, sizeof(int32_t));
}

TEST(ProcessMutex, AFailedLockIsReportedOnStandardError) {
    REQUIRE_IPC_SANDBOX();
    CProcessMutex m;
    ASSERT_EQ(IPC_OK, m.Create("pm-gone"));
    // Removing the set through another object leaves m open with an id the system no longer knows.
    // Its semop then fails with EINVAL, which is 22, or 0x16 in the message.
    ASSERT_EQ(IPC_OK, CProcessMutex().Remove("pm-gone"));
    // Both captures have to begin before Lock, which prints the message. Standard output is
    // captured to show that nothing goes there.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(IPC_SYSCALL_FAILED, m.Lock());
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("", out);
    // The comparison stops before the handle, whose value differs from run to run.
    EXPECT_NE(std::string::npos, err.find("common/util/process_mutex  semop  errno = 0x16 m_hMutex = "))
        << err;
    EXPECT_EQ(IPC_SYSCALL_FAILED, m.TryLock());
}
