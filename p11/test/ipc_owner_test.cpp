// Another local user can compute this user's IPC keys and create an object
// under one of them first. C_Initialize then fails with one line on standard
// error naming the object and its owner, instead of running without it.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "common/p11_types.h"
#include "common/util/ipc_name.h"
#include "common/util/process_notify.h"
#include "reader/rdr_mgr.h"
#include "testing/fork_child.h"
#include "testing/ipc_sandbox.h"

namespace {

constexpr uid_t kOtherUser = 65534;

// Makes the object of that plain name and hands it to kOtherUser; its id, or
// -1.
int MakeForeign(IpcKind kind, const std::string& name) {
    const key_t key = static_cast<key_t>(IpcUserKey(name));
    if (kind == IpcKind::kSemaphoreSet) {
        const int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
        if (id < 0) return -1;
        semid_ds ds{};
        ds.sem_perm.uid = kOtherUser;
        ds.sem_perm.gid = kOtherUser;
        ds.sem_perm.mode = 0666;
        union {
            int val;
            semid_ds* buf;
        } arg;
        arg.buf = &ds;
        return semctl(id, 0, IPC_SET, arg) == 0 ? id : -1;
    }
    const int id = shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0) return -1;
    shmid_ds ds{};
    ds.shm_perm.uid = kOtherUser;
    ds.shm_perm.gid = kOtherUser;
    ds.shm_perm.mode = 0666;
    return shmctl(id, IPC_SET, &ds) == 0 ? id : -1;
}

void RemoveObject(IpcKind kind, int id) {
    if (kind == IpcKind::kSemaphoreSet)
        semctl(id, 0, IPC_RMID);
    else
        shmctl(id, IPC_RMID, nullptr);
}

TEST(InitializeIpcOwners, ObjectOfAnotherUserFailsTheStartWithOneLine) {
    REQUIRE_IPC_SANDBOX();
    REQUIRE_ROOT();
    struct Case {
        IpcKind kind;
        std::string name;
    };
    const Case kCases[] = {
        {IpcKind::kSemaphoreSet, kMonitorFirstPassMutexName},
        {IpcKind::kSemaphoreSet, "KavelWren_pcsc_mutex_Orlimar KavelWren 00 00"},
        {IpcKind::kSharedSegment, CProcessNotify::IpcObjects().front().name},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const int id = MakeForeign(c.kind, c.name);
        ASSERT_GE(id, 0);
        int err[2];
        ASSERT_EQ(0, pipe(err));
        const int status = testing_support::RunInChild([&] {
            dup2(err[1], STDERR_FILENO);
            close(err[0]);
            return C_Initialize(nullptr) == CKR_GENERAL_ERROR ? 0 : 1;
        });
        close(err[1]);
        std::string text;
        char buf[512];
        for (ssize_t n; (n = read(err[0], buf, sizeof(buf))) > 0;) text.append(buf, static_cast<size_t>(n));
        close(err[0]);
        RemoveObject(c.kind, id);
        EXPECT_EQ(0, status) << "C_Initialize did not fail";
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.size() - 1, text.find('\n')) << "one line: " << text;
        EXPECT_NE(std::string::npos, text.find(IpcUserName(c.name))) << text;
        EXPECT_NE(std::string::npos, text.find(std::to_string(kOtherUser))) << text;
    }
    // Without them the start goes through.
    EXPECT_EQ(0, testing_support::RunInChild([] {
        if (C_Initialize(nullptr) != CKR_OK) return 1;
        return C_Finalize(nullptr) == CKR_OK ? 0 : 2;
    }));
}

}  // namespace
