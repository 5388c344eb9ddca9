/*
 * Checks that named mutexes, semaphores and shared memory segments belong to one effective user.
 * IpcUserKey turns a plain name into the System V key, so the tests can go round the wrapper
 * classes and ask the kernel about the same object with semget and shmget. The cross-user tests
 * let a child process with another user id make objects first; the parent then tries to use them
 * under its own id.
 */
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include "common/result_codes.h"
#include "common/util/ipc_name.h"
#include "common/util/process_mutex.h"
#include "common/util/share_mem.h"
#include "testing/fork_child.h"
#include "testing/ipc_sandbox.h"

using testing_support::RunInChild;

namespace {

constexpr uid_t kOtherUid = 12345;
constexpr int kSegSize = 4096;
// The kernel also keeps state flags for shared memory, such as a pending removal, in the mode
// field; the mask leaves the nine permission bits to compare.
constexpr int kPermBits = 0777;

// The ids change in a child, so the test process keeps its own. The group must go first: once the
// user id is no longer root, setresgid would be refused. 100 and 101 stay clear of the small codes
// the callers' functions return.
int32_t RunAsOtherUser(const std::function<int()>& fn) {
    return RunInChild([&] {
        if (setresgid(kOtherUid, kOtherUid, kOtherUid) != 0) return 100;
        if (setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) return 101;
        return fn();
    });
}

}  // namespace

TEST(IpcOwner, NamesCarryTheEffectiveUserId) {
    const std::string expected = "n_u" + std::to_string(geteuid());
    EXPECT_EQ(expected, IpcUserName("n"));
    EXPECT_EQ(-1, IpcUserKey(""));
    EXPECT_NE(IpcUserKey("a"), IpcUserKey("b"));
}

TEST(IpcOwner, ObjectsAreCreatedForTheOwnerOnly) {
    REQUIRE_IPC_SANDBOX();
    CProcessMutex mutex;
    ASSERT_EQ(IPC_OK, mutex.Create("own-mutex"));
    const int32_t sem = SemCreate("own-sem");
    ASSERT_NE(-1, sem);
    CShareMem seg;
    ASSERT_EQ(IPC_OK, seg.Create("own-seg", kSegSize));

    for (const char* name : {"own-mutex", "own-sem"}) {
        // With a count of 0 and no flags, semget only looks up an existing set and never creates
        // one, so a wrong key fails here.
        const int id = semget(IpcUserKey(name), 0, 0);
        ASSERT_GE(id, 0) << name;
        semid_ds ds{};
        ASSERT_EQ(0, semctl(id, 0, IPC_STAT, &ds)) << name;
        EXPECT_EQ(0600u, ds.sem_perm.mode & kPermBits) << name;
    }
    const int segId = shmget(IpcUserKey("own-seg"), 0, 0);
    ASSERT_GE(segId, 0);
    shmid_ds ds{};
    ASSERT_EQ(0, shmctl(segId, IPC_STAT, &ds));
    EXPECT_EQ(0600u, ds.shm_perm.mode & kPermBits);
}

// Another user made objects under the keys of this user's names (mode 0666,
// so that the system alone would let this user in): every open refuses them.
TEST(IpcOwner, ObjectsOfAnotherUserAreRefused) {
    REQUIRE_IPC_SANDBOX();
    REQUIRE_ROOT();
    // The keys are worked out before the child starts, because they depend on the effective user;
    // computed inside the child they would be the other user's keys and nothing would collide.
    const int32_t mutexKey = IpcUserKey("foreign-mutex");
    const int32_t semKey = IpcUserKey("foreign-sem");
    const int32_t segKey = IpcUserKey("foreign-seg");
    ASSERT_EQ(0, RunAsOtherUser([&] {
        // IPC_EXCL makes the call fail if the key is already taken, so success proves that the
        // other user owns the object.
        if (semget(mutexKey, 1, IPC_CREAT | IPC_EXCL | 0666) < 0) return 1;
        if (semget(semKey, 1, IPC_CREAT | IPC_EXCL | 0666) < 0) return 2;
        if (shmget(segKey, kSegSize, IPC_CREAT | IPC_EXCL | 0666) < 0) return 3;
        return 0;
    }));

    CProcessMutex mutex;
    EXPECT_EQ(IPC_BAD_NAME, mutex.Open("foreign-mutex"));
    EXPECT_FALSE(mutex.IsOpen());
    // Create reports the taken key as IPC_EXISTS, while Open and Remove answer IPC_BAD_NAME for
    // the same set.
    EXPECT_EQ(IPC_EXISTS, mutex.Create("foreign-mutex"));
    EXPECT_EQ(IPC_BAD_NAME, mutex.Remove("foreign-mutex"));
    // This process runs as root and the kernel would let it delete the set, so the refusal has to
    // come from Remove itself.
    EXPECT_GE(semget(mutexKey, 0, 0), 0) << "Remove must leave another user's set alone";

    EXPECT_EQ(-1, SemOpen("foreign-sem"));
    EXPECT_EQ(-1, SemCreate("foreign-sem"));

    CShareMem seg;
    EXPECT_EQ(IPC_BAD_NAME, seg.Open("foreign-seg", 0));
    EXPECT_EQ(nullptr, seg.GetAddr());
    // One foreign part is enough to make Lock return null: first the segment, then, below, the
    // mutex.
    CMutexShareMem guarded("foreign-seg", "foreign-seg-mutex", kSegSize);
    EXPECT_EQ(nullptr, guarded.Lock());
    CMutexShareMem guardedByForeignMutex("own-seg-2", "foreign-mutex", kSegSize);
    EXPECT_EQ(nullptr, guardedByForeignMutex.Lock());
}

// Objects another user makes through the same plain names are its own.
TEST(IpcOwner, UsersDoNotShareObjects) {
    REQUIRE_IPC_SANDBOX();
    REQUIRE_ROOT();
    // Here the child derives the keys itself, after its user id has changed, so the same plain
    // names lead to other keys than in the parent.
    ASSERT_EQ(0, RunAsOtherUser([] {
        CProcessMutex m;
        if (m.Create("per-user-mutex") != IPC_OK) return 1;
        if (SemCreate("per-user-sem") == -1) return 2;
        CShareMem seg;
        if (seg.Create("per-user-seg", kSegSize) != IPC_OK) return 3;
        return 0;
    }));
    EXPECT_EQ(IPC_NOT_FOUND, CProcessMutex().Open("per-user-mutex"));
    EXPECT_EQ(-1, SemOpen("per-user-sem"));
    // A missing segment is reported as IPC_SYSCALL_FAILED, unlike the IPC_NOT_FOUND of a missing
    // mutex.
    EXPECT_EQ(IPC_SYSCALL_FAILED, CShareMem().Open("per-user-seg", 0));
    CProcessMutex mine;
    // Were the key shared with the other user, this would give IPC_EXISTS.
    EXPECT_EQ(IPC_OK, mine.Create("per-user-mutex"));
}
