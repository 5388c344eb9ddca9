/*
 * Forks children for tests and collects their exit codes. StartChild hands the pid to a
 * ChildProcess, whose Wait or Kill reaps it and resets the pid to -1, so a child is reaped once
 * and later calls do nothing. SyncPipe lets the two processes meet at a point; it must be created
 * before the fork so that both inherit its descriptors.
 */
#include "testing/fork_child.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace testing_support {

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // Reaps the child held so far, which would otherwise be left without an owner.
        Kill();
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

ChildProcess::~ChildProcess() { Kill(); }

int ChildProcess::Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    pid_ = -1;
    if (r < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

void ChildProcess::Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

ChildProcess StartChild(const std::function<int()>& fn) {
    // Unflushed output would be copied into the child by fork and printed twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return ChildProcess();
    if (pid == 0) {
        int rc = 254;
        try {
            rc = fn();
        } catch (...) {
            rc = 254;
        }
        // _exit does not flush stdio, so the child's output would be lost without this.
        fflush(stdout);
        fflush(stderr);
        _exit(rc & 0xFF);
    }
    return ChildProcess(pid);
}

int RunInChild(const std::function<int()>& fn) { return StartChild(fn).Wait(); }

SyncPipe::SyncPipe() {
    if (pipe(fds_) != 0) {
        fds_[0] = fds_[1] = -1;
    }
}

SyncPipe::~SyncPipe() {
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
}

void SyncPipe::Signal() {
    const char b = 1;
    ssize_t n;
    do {
        n = write(fds_[1], &b, 1);
    } while (n < 0 && errno == EINTR);
}

bool SyncPipe::WaitSignal(int timeoutMs) {
    pollfd p{fds_[0], POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    char b = 0;
    return read(fds_[0], &b, 1) == 1;
}

}  // namespace testing_support
