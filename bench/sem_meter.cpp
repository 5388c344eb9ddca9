#include "bench/sem_meter.h"

#include <dlfcn.h>
#include <errno.h>
#include <sys/sem.h>

#include <cstdarg>
#include <cstring>

namespace sem_meter {

std::atomic<int64_t> calls{0};

}  // namespace sem_meter

namespace {

// The fourth argument of semctl, as the C library passes it on.
union SemArg {
    int val;
    semid_ds* buf;
    unsigned short* array;
    unsigned long raw;
};

using SemopFn = int (*)(int, sembuf*, size_t);
using SemtimedopFn = int (*)(int, sembuf*, size_t, const timespec*);
using SemctlFn = int (*)(int, int, int, ...);

template <typename Fn>
Fn Next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// These definitions take the place of the library's for every caller in
// this program; each counts one call and hands it on unchanged.
extern "C" int semop(int semId, sembuf* ops, size_t count) noexcept {
    static const SemopFn real = Next<SemopFn>("semop");
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    ++sem_meter::calls;
    return real(semId, ops, count);
}

extern "C" int semtimedop(int semId, sembuf* ops, size_t count, const timespec* timeout) noexcept {
    static const SemtimedopFn real = Next<SemtimedopFn>("semtimedop");
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    ++sem_meter::calls;
    return real(semId, ops, count, timeout);
}

extern "C" int semctl(int semId, int semNum, int cmd, ...) noexcept {
    static const SemctlFn real = Next<SemctlFn>("semctl");
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    // Commands without a fourth argument ignore whatever is read here.
    va_list ap;
    va_start(ap, cmd);
    SemArg arg;
    arg.raw = va_arg(ap, unsigned long);
    va_end(ap);
    ++sem_meter::calls;
    return real(semId, semNum, cmd, arg);
}
