/*
 * Exercises CShareMem, a named memory segment, and CMutexShareMem, which pairs such a segment with
 * a named mutex, largely by letting child processes attach to the same names. A child reports
 * through its return value, 0 for success and another number for the step that failed, and the
 * parent checks it. Where the order between processes matters, SyncPipe signals set it. Each test
 * requires the IPC sandbox before it touches a segment.
 */
#include "common/util/share_mem.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstring>
#include <vector>

#include "common/result_codes.h"
#include "common/util/test/ipc_test_util.h"
#include "testing/fork_child.h"
#include "testing/ipc_sandbox.h"

using ipc_test::FreeForOtherProcess;
using testing_support::ChildProcess;
using testing_support::RunInChild;
using testing_support::StartChild;
using testing_support::SyncPipe;

namespace {

constexpr int kSegSize = 4096;

// Compares the half-open range [from, to), so an empty range passes without reading a byte. The
// reopen test relies on this when a segment is wholly zeroed or wholly kept.
bool AllBytesAre(const void* p, size_t from, size_t to, uint8_t value) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = from; i < to; ++i) {
        if (b[i] != value) return false;
    }
    return true;
}

}  // namespace

TEST(ShareMem, ProcessesShareTheSameBytes) {
    REQUIRE_IPC_SANDBOX();
    CShareMem seg;
    ASSERT_EQ(IPC_OK, seg.Create("sm-shared", kSegSize));
    ASSERT_NE(nullptr, seg.GetAddr());
    EXPECT_EQ(static_cast<size_t>(kSegSize), seg.GetSize());
    auto* bytes = static_cast<uint8_t*>(seg.GetAddr());
    EXPECT_TRUE(AllBytesAre(bytes, 0, kSegSize, 0));
    std::memset(bytes, 0x5C, kSegSize);

    // The child sees the parent's bytes and the parent sees the child's.
    const int rc = RunInChild([] {
        // The lambda captures nothing, so the child must find the segment by its name instead of
        // reusing the parent's object.
        CShareMem other;
        if (other.Open("sm-shared", 0) != IPC_OK) return 1;
        auto* b = static_cast<uint8_t*>(other.GetAddr());
        if (!AllBytesAre(b, 0, kSegSize, 0x5C)) return 2;
        b[kSegSize - 1] = 0x77;
        return 0;
    });
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0x77, bytes[kSegSize - 1]);
}

// A process writes a segment and detaches (or stays attached); a later
// process opens it.
TEST(ShareMem, ReopenedAfterEveryProcessDetachedIsZeroed) {
    REQUIRE_IPC_SANDBOX();
    struct Case {
        const char* name;
        bool writerStaysAttached;
        size_t zeroedPrefix;  // bytes found zero; the rest keep the writer's
    };
    // With a prefix of 4096 the 0xA5 check covers nothing, and with 0 the zero check covers
    // nothing. The registry segment needs both, as its last kSemKeyRegistryTailBytes bytes are
    // expected to survive.
    const Case kCases[] = {
        {"sm-plain", false, kSegSize},
        {"sm-plain-held", true, 0},
        {kSemKeyRegistrySegmentName, false, kSegSize - kSemKeyRegistryTailBytes},
    };
    for (const Case& c : kCases) {
        // The written pipe holds the parent back until the bytes are in place and, where asked,
        // the writer has detached. The release pipe keeps the writer waiting with w in scope until
        // the parent has looked, so the held case really has a second attachment.
        SyncPipe written, release;
        const std::string name = c.name;
        const bool stay = c.writerStaysAttached;
        ChildProcess writer = StartChild([&] {
            CShareMem w;
            if (w.Create(name, kSegSize) != IPC_OK) return 1;
            std::memset(w.GetAddr(), 0xA5, kSegSize);
            if (!stay && w.Detach() != IPC_OK) return 2;
            written.Signal();
            release.WaitSignal(60000);
            return 0;
        });
        ASSERT_TRUE(written.WaitSignal()) << c.name;

        CShareMem reader;
        ASSERT_EQ(IPC_OK, reader.Open(name, 0)) << c.name;
        EXPECT_TRUE(AllBytesAre(reader.GetAddr(), 0, c.zeroedPrefix, 0)) << c.name;
        EXPECT_TRUE(AllBytesAre(reader.GetAddr(), c.zeroedPrefix, kSegSize, 0xA5)) << c.name;
        release.Signal();
        EXPECT_EQ(0, writer.Wait()) << c.name;
    }
}

TEST(ShareMem, ResultCodes) {
    REQUIRE_IPC_SANDBOX();
    // Stays mapped through the whole table, since the first row needs the name to exist already.
    CShareMem seg;
    ASSERT_EQ(IPC_OK, seg.Create("sm-codes", kSegSize));
    EXPECT_EQ(IPC_EXISTS, seg.Open("sm-codes", 0)) << "already mapped";
    // This name is not in use, so the refusal must come from the object already having a mapping.
    EXPECT_EQ(IPC_EXISTS, seg.Create("sm-other", kSegSize)) << "already mapped";

    struct Case {
        const char* what;
        // Captureless lambdas convert to this plain function pointer. Each builds its own
        // temporary CShareMem, so no row meets a mapping left in the object by an earlier one.
        int32_t (*call)();
        int32_t expected;
    };
    const Case kCases[] = {
        {"Create of an existing name", [] { return CShareMem().Create("sm-codes", kSegSize); }, IPC_EXISTS},
        {"Create of size 0", [] { return CShareMem().Create("sm-zero", 0); }, IPC_BAD_NAME},
        {"Create of a negative size", [] { return CShareMem().Create("sm-neg", -8); }, IPC_BAD_NAME},
        {"Create of an empty name", [] { return CShareMem().Create("", kSegSize); }, IPC_BAD_NAME},
        {"Open of an empty name", [] { return CShareMem().Open("", 0); }, IPC_BAD_NAME},
        {"Open of a missing name", [] { return CShareMem().Open("sm-missing", 0); }, IPC_SYSCALL_FAILED},
        {"Destroy of nothing", [] { return CShareMem().Destroy(); }, IPC_SYSCALL_FAILED},
    };
    for (const Case& c : kCases) EXPECT_EQ(c.expected, c.call()) << c.what;

    EXPECT_EQ(IPC_OK, seg.Destroy());
    EXPECT_EQ(nullptr, seg.GetAddr());
    // Destroy must remove the name as well as the mapping, so a fresh object can no longer open
    // it.
    EXPECT_EQ(IPC_SYSCALL_FAILED, CShareMem().Open("sm-codes", 0));
}

// Processes increment a counter in the segment with a pause between the
// read and the write; only mutual exclusion keeps every increment.
TEST(MutexShareMem, SerialisesProcesses) {
    REQUIRE_IPC_SANDBOX();
    constexpr int kProcesses = 3;
    constexpr int kRounds = 500;
    // The parent keeps the segment mapped throughout, so it is not zeroed.
    CMutexShareMem mine("msm-count", "msm-count-mutex", kSegSize);
    ASSERT_NE(nullptr, mine.Lock());
    ASSERT_EQ(IPC_OK, mine.Unlock());
    SyncPipe go;
    std::vector<ChildProcess> children;
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(StartChild([&go] {
            CMutexShareMem mem("msm-count", "msm-count-mutex", kSegSize);
            // Children wait here until all of them have been started, so that their rounds
            // overlap; the parent sends one signal per child.
            if (!go.WaitSignal()) return 2;
            for (int i = 0; i < kRounds; ++i) {
                MutexShareMemHolder hold(mem);
                // The volatile access makes each round really load and store the counter, with the
                // yield in between. Without the lock two processes could both read 7 and both
                // store 8, losing one increment.
                auto* counter = static_cast<volatile uint32_t*>(hold.Get());
                if (counter == nullptr) return 1;
                const uint32_t seen = *counter;
                sched_yield();
                *counter = seen + 1;
            }
            return 0;
        }));
    }
    for (int p = 0; p < kProcesses; ++p) go.Signal();
    for (ChildProcess& c : children) EXPECT_EQ(0, c.Wait());
    MutexShareMemHolder hold(mine);
    auto* counter = static_cast<uint32_t*>(hold.Get());
    ASSERT_NE(nullptr, counter);
    // Counting starts from a zeroed segment, so 3 processes of 500 rounds must give exactly 1500.
    EXPECT_EQ(static_cast<uint32_t>(kProcesses * kRounds), *counter);
}

TEST(MutexShareMem, LocksAreGivenBackByHoldersAndDestructor) {
    REQUIRE_IPC_SANDBOX();
    const std::string mutexName = "msm-locks-mutex";
    {
        CMutexShareMem mem("msm-locks", mutexName, kSegSize);
        EXPECT_EQ(IPC_OK, mem.Unlock()) << "Unlock without Lock";
        {
            MutexShareMemHolder outer(mem);
            ASSERT_NE(nullptr, outer.Get());
            EXPECT_EQ(outer.Get(), outer.Get()) << "a second Get takes no second lock";
            { MutexShareMemHolder unused(mem); }
            EXPECT_FALSE(FreeForOtherProcess(mutexName)) << "an unused holder gave back the outer lock";
            {
                // Adds a level to a lock this process already holds. When inner goes, only that
                // level may go with it, so the next probe must still find the mutex taken.
                MutexShareMemHolder inner(mem, MutexShareMemHolder::Access::kAcquire);
                EXPECT_EQ(outer.Get(), inner.Get());
            }
            EXPECT_FALSE(FreeForOtherProcess(mutexName));
        }
        // Had the second outer.Get() taken another level, one would still be held here and the
        // probe would fail.
        EXPECT_TRUE(FreeForOtherProcess(mutexName));

        // Two locks left outstanding are given back by the destructor.
        ASSERT_NE(nullptr, mem.Lock());
        ASSERT_NE(nullptr, mem.Acquire());
        EXPECT_FALSE(FreeForOtherProcess(mutexName));
    }
    EXPECT_TRUE(FreeForOtherProcess(mutexName));
}

TEST(MutexShareMem, RefusesASegmentSmallerThanItsSize) {
    REQUIRE_IPC_SANDBOX();
    // Occupies the name with only 64 bytes, fewer than the 4096 that the next object asks for.
    CShareMem small;
    ASSERT_EQ(IPC_OK, small.Create("msm-small", 64));
    CMutexShareMem mem("msm-small", "msm-small-mutex", kSegSize);
    EXPECT_EQ(nullptr, mem.Lock());
    EXPECT_TRUE(FreeForOtherProcess("msm-small-mutex")) << "a failed Lock must hold nothing";
    EXPECT_EQ(IPC_OK, mem.Unlock());
}
