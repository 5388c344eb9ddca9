#include "mgr_ui/single_instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "mgr/mgr_seams.h"
#include "mgr_ui/private_dir.h"

namespace {

// Owner-only: the file lies in a folder of the user's own.
constexpr mode_t kLockFileMode = 0600;
constexpr int kFailureStatus = 1;

// Ends the process after an unexpected failure; answers 1 (another
// instance) when a test's exit handler returns.
int Fail(const char* what, int fd) {
    perror(what);
    if (fd >= 0) {
        close(fd);
    }
    mgr::ExitProcess(kFailureStatus);
    return 1;
}

}  // namespace

std::string SingleInstanceLockPath() { return mgr::LockDir() + mgr::ModuleFileName(); }

int check_single_on() {
    const std::string path = SingleInstanceLockPath();
    // The settings folder may not exist yet on a first start.
    MakePrivateDir(mgr::LockDir());
    // O_NOFOLLOW: a link planted at the path is refused, never followed.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockFileMode);
    if (fd < 0) {
        return Fail("open in check_single_on()", -1);
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (fcntl(fd, F_SETLK, &lock) < 0) {
        if (errno == EACCES || errno == EAGAIN) {
            // Another instance holds it; the file is left as it is. The
            // descriptor stays open: closing it would not matter to the
            // holder, and start-up ends anyway.
            return 1;
        }
        return Fail("write_lock", fd);
    }
    if (ftruncate(fd, 0) < 0) {
        return Fail("ftruncate", fd);
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    if (write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
        return Fail("write in check_single_on()", fd);
    }
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0) {
        return Fail("fcntl", fd);
    }
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
        return Fail("fcntl again", fd);
    }
    // The descriptor stays open for the life of the process: the lock ends
    // with it.
    return 0;
}

bool isSingleApp() {
    if (check_single_on() == 0) {
        return true;
    }
    mgr::ShowMessageBox("Already running", "Message", wxOK, nullptr);
    return false;
}
