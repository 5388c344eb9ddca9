// Runs code in forked child processes, for tests of cross-process behaviour.
#pragma once

#include <sys/types.h>

#include <functional>

namespace testing_support {

// A child started by StartChild; Wait collects its result.
class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess();  // kills and reaps a child that was never waited for

    pid_t pid() const { return pid_; }
    // Waits for the child and answers its exit code; -1 when it did not
    // exit normally (killed by a signal, already collected).
    int Wait();
    // Sends SIGKILL and reaps the child.
    void Kill();

private:
    pid_t pid_ = -1;
};

// Forks; the child runs fn and exits with its answer (0..255) without
// running the parent's atexit handlers or gtest's. An exception in the child
// exits with 254.
ChildProcess StartChild(const std::function<int()>& fn);

// Forks, runs fn in the child and waits for it: answers the child's exit code.
int RunInChild(const std::function<int()>& fn);

// A pipe that a parent and its child use to wait for each other at a point
// of a test, without sleeps.
class SyncPipe {
public:
    SyncPipe();
    ~SyncPipe();
    SyncPipe(const SyncPipe&) = delete;
    SyncPipe& operator=(const SyncPipe&) = delete;

    void Signal();                       // writes one byte
    bool WaitSignal(int timeoutMs = 10000);  // reads one byte; false on time-out or EOF

private:
    int fds_[2] = {-1, -1};
};

}  // namespace testing_support
