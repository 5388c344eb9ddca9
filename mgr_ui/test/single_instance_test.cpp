// One manager per user, checked with real processes: the lock file's
// holder, a stale file, a planted link and an unusable path.
#include "mgr_ui/single_instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "mgr/mgr_seams.h"
#include "testing/fork_child.h"

namespace {

using testing_support::RunInChild;
using testing_support::StartChild;
using testing_support::SyncPipe;

// Checks that one lock file lets in one manager at a time, replaces what a dead one left behind
// and refuses a path it cannot use. The calls that take the lock run in child processes, because
// the lock belongs to a process and a failure may end it; the child's exit code carries the
// verdict. Pipes set the order: a child signals after its attempt, the parent reads the lock file
// while the child waits, then releases it and collects the code. Each fixture test works in a
// temporary folder of its own.
constexpr int kHolds = 0;
constexpr int kRefused = 1;
// Different from both proper outcomes, so a step that goes wrong inside a child is not taken for a
// refusal.
constexpr int kUnexpected = 3;

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/mgr_instance_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir_ = pattern;
        // Before the two settings below, which it would otherwise undo.
        mgr::ResetSeams();
        mgr::SetModulePath("/nowhere/CorvaneNexusCsp11_Wrenauto.so");
        mgr::SetLockDir(dir_ + "/run/user/");
        // The lock file is named after the module file; the folder of the module path plays no
        // part. The lock folder is not made here, so a test can start without it.
        lockPath_ = dir_ + "/run/user/CorvaneNexusCsp11_Wrenauto.so";
    }
    void TearDown() override {
        mgr::ResetSeams();
        // With an error code the removal does not throw, whatever a test has left in the folder.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // check_single_on in a child whose standard error goes to a file.
    int CheckInChild(const std::string& errFile) {
        // The child keeps both effects away from the test process: the redirected error output and
        // a possible exit.
        return RunInChild([errFile] {
            const int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, STDERR_FILENO);
            return check_single_on();
        });
    }

    std::string dir_;
    std::string lockPath_;
};

TEST_F(SingleInstanceTest, SecondInstanceIsToldAndLeavesTheFileAlone) {
    EXPECT_EQ(lockPath_, SingleInstanceLockPath());
    SyncPipe holding;
    SyncPipe release;
    auto first = StartChild([&] {
        if (check_single_on() != kHolds) {
            return kUnexpected;
        }
        holding.Signal();
        return release.WaitSignal() ? kHolds : kUnexpected;
    });
    ASSERT_TRUE(holding.WaitSignal());
    // The file holds the holder's process id in decimal and a newline, nothing else.
    const std::string firstPid = std::to_string(first.pid()) + "\n";
    EXPECT_EQ(firstPid, ReadText(lockPath_));
    EXPECT_EQ(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
              std::filesystem::status(lockPath_).permissions() & std::filesystem::perms::all);

    const int second = RunInChild([] {
        std::string shown;
        // Installed in the child, so the parent's handler stays as it was.
        mgr::SetMessageBoxHandler([&](const mgr::MessageBoxRequest& r) {
            shown = std::string(r.text.utf8_str()) + "|" + std::string(r.caption.utf8_str()) +
                    (r.parent == nullptr ? "|no parent" : "|parent");
            return wxOK;
        });
        if (isSingleApp()) {
            return kUnexpected;
        }
        return shown == "Already running|Message|no parent" ? kRefused : kUnexpected;
    });
    EXPECT_EQ(kRefused, second);
    // The refused instance may not truncate or rewrite the file, which still names the first
    // holder.
    EXPECT_EQ(firstPid, ReadText(lockPath_));

    release.Signal();
    EXPECT_EQ(kHolds, first.Wait());
    // The lock ended with its holder: the next instance takes the file over.
    auto next = StartChild([&] {
        const int held = check_single_on();
        // Signals whatever the result was, so the parent goes on; the exit code tells whether the
        // lock was held.
        holding.Signal();
        return held == kHolds && release.WaitSignal() ? kHolds : kUnexpected;
    });
    ASSERT_TRUE(holding.WaitSignal());
    EXPECT_EQ(std::to_string(next.pid()) + "\n", ReadText(lockPath_));
    release.Signal();
    EXPECT_EQ(kHolds, next.Wait());
}

TEST_F(SingleInstanceTest, StaleFileIsTakenOver) {
    std::filesystem::create_directories(dir_ + "/run/user");
    // Longer than the new entry, so any old text left behind it would fail the comparison. The
    // file alone stops nobody: what counts is a lock held on it.
    std::ofstream(lockPath_) << "4194303\nleft over by a killed instance\n";
    SyncPipe holding;
    SyncPipe release;
    auto child = StartChild([&] {
        const int held = check_single_on();
        holding.Signal();
        return held == kHolds && release.WaitSignal() ? kHolds : kUnexpected;
    });
    ASSERT_TRUE(holding.WaitSignal());
    EXPECT_EQ(std::to_string(child.pid()) + "\n", ReadText(lockPath_));
    release.Signal();
    EXPECT_EQ(kHolds, child.Wait());
}

TEST_F(SingleInstanceTest, UnusableLockPathEndsTheProcess) {
    struct Case {
        const char* name;
        bool link;  // else a folder at the lock path
    };
    const Case kCases[] = {{"symbolic link", true}, {"folder", false}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Clears the link or folder that the case before put at the lock path.
        std::filesystem::remove_all(dir_ + "/run");
        std::filesystem::create_directories(dir_ + "/run/user");
        const std::string target = dir_ + "/target";
        std::ofstream(target) << "keep me";
        if (c.link) {
            std::filesystem::create_symlink(target, lockPath_);
        } else {
            std::filesystem::create_directories(lockPath_);
        }
        const std::string err = dir_ + "/stderr.txt";
        EXPECT_EQ(1, CheckInChild(err));
        // Position 0 means that the error output begins with this text.
        EXPECT_EQ(0u, ReadText(err).find("open in check_single_on(): ")) << ReadText(err);
        // For the link this shows that the file behind it was not emptied or written.
        EXPECT_EQ("keep me", ReadText(target));
    }
}

TEST_F(SingleInstanceTest, LockFolderIsMadeWhenMissing) {
    // A first start: neither the folder nor its parent exist yet.
    ASSERT_FALSE(std::filesystem::exists(dir_ + "/run"));
    EXPECT_EQ(kHolds, RunInChild([] { return check_single_on(); }));
    for (const char* level : {"/run", "/run/user"}) {
        // Both new levels are open to their owner only, not just the last one.
        EXPECT_EQ(std::filesystem::perms::owner_all,
                  std::filesystem::status(dir_ + level).permissions() & std::filesystem::perms::all)
            << level;
    }
}

TEST(SingleInstanceDefaults, LockIsPerUser) {
    mgr::ResetSeams();
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    // Copied before the variable is changed, since the pointer from getenv may not outlive that.
    // The pointer itself is used later only to tell unset from set.
    const std::string saved = runtime == nullptr ? "" : runtime;
    setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    // The slash at the end is added, so a file name can be appended directly.
    EXPECT_EQ("/run/user/4242/", mgr::LockDir());
    unsetenv("XDG_RUNTIME_DIR");
    // Without a runtime folder the lock goes where the user's settings are.
    EXPECT_EQ(mgr::SettingsDir(), mgr::LockDir());
    if (runtime != nullptr) {
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    }
}

}  // namespace
