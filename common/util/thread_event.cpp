/*
 * Builds a counting event on an unnamed POSIX semaphore kept on the heap, so that a move hands
 * over the pointer while the semaphore itself stays in place. A non-null sem_ means an initialised
 * semaphore is owned: Create sets it, Close and moving away clear it, and Wait and Post fail
 * without it.
 */
#include "common/util/thread_event.h"

#include <errno.h>

#include <new>
#include <utility>

namespace {

constexpr int kThreadsOnly = 0;  // not shared with other processes

}  // namespace

vlCThreadEvent::~vlCThreadEvent() {
    if (sem_ != nullptr) Close();
}

vlCThreadEvent::vlCThreadEvent(vlCThreadEvent&& other) noexcept
    : sem_(std::exchange(other.sem_, nullptr)) {}

vlCThreadEvent& vlCThreadEvent::operator=(vlCThreadEvent&& other) noexcept {
    if (this != &other) {
        if (sem_ != nullptr) Close();
        sem_ = std::exchange(other.sem_, nullptr);
    }
    return *this;
}

bool vlCThreadEvent::Create() {
    if (sem_ != nullptr) return true;
    sem_t* sem = new (std::nothrow) sem_t;
    if (sem == nullptr) return false;
    if (sem_init(sem, kThreadsOnly, 0) != 0) {
        delete sem;
        return false;
    }
    sem_ = sem;
    return true;
}

bool vlCThreadEvent::Wait() {
    if (sem_ == nullptr) return false;
    int r;
    // A signal handler can interrupt sem_wait before it has taken a post; only that error is
    // retried.
    do {
        r = sem_wait(sem_);
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

bool vlCThreadEvent::Post() {
    if (sem_ == nullptr) return false;
    return sem_post(sem_) == 0;
}

bool vlCThreadEvent::Close() {
    if (sem_ == nullptr) return true;
    const bool failed = sem_destroy(sem_) != 0;
    delete sem_;
    sem_ = nullptr;
    return failed;
}
