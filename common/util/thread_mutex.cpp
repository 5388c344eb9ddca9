#include "common/util/thread_mutex.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char kSourceName[] = "common/util/thread_mutex";

// A failing pthread call here means a corrupted or misused mutex: stop with
// an assertion that names the operation, in builds with or without NDEBUG.
void CheckPthread(int res, const char* operation) {
    if (res == 0) return;
    std::fprintf(stderr, "%s: %s: Assertion `res == 0' failed.\n", kSourceName, operation);
    std::abort();
}

// Never destroyed, so that a late user at process exit finds it intact.
ThreadMutex& CounterMutex() {
    static ThreadMutex* const mutex = new ThreadMutex;
    return *mutex;
}

}  // namespace

ThreadMutex::ThreadMutex() { pthread_mutex_init(&mutex_, nullptr); }

ThreadMutex::~ThreadMutex() { CheckPthread(pthread_mutex_destroy(&mutex_), "~ThreadMutex"); }

bool ThreadMutex::HeldByCaller() const {
    return owned_.load() && pthread_equal(owner_.load(), pthread_self());
}

void ThreadMutex::Lock() {
    if (HeldByCaller()) {
        ++count_;
        return;
    }
    CheckPthread(pthread_mutex_lock(&mutex_), "Lock");
    owner_.store(pthread_self());
    owned_.store(true);
    count_ = 1;
}

void ThreadMutex::Unlock() {
    if (!HeldByCaller() || count_ <= 0) return;
    if (--count_ > 0) return;
    owned_.store(false);
    CheckPthread(pthread_mutex_unlock(&mutex_), "Unlock");
}

uint32_t AdjustCounterLocked(uint32_t* counter, CounterStep step) {
    if (counter == nullptr) return 0;
    ThreadMutexHolder hold(CounterMutex());
    if (step == CounterStep::kIncrement) {
        ++*counter;
    } else {
        --*counter;
    }
    return *counter;
}
