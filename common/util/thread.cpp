#include "common/util/thread.h"

#include <sys/time.h>

namespace {

constexpr int32_t kStopAccepted = 1;
constexpr long kNanosPerMicro = 1000;

}  // namespace

Thread::~Thread() { Stop(-1); }

void Thread::SetRunning(bool running) {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        running_ = running;
    }
    if (!running) exited_.notify_all();
}

bool Thread::IsRunning() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return running_;
}

void* Thread::ThreadMain(void* arg) {
    Thread* self = static_cast<Thread*>(arg);
    self->result_.store(0);
    self->result_.store(self->proc_(self->userData_));
    self->SetRunning(false);
    return nullptr;
}

int32_t Thread::Start(Procedure proc, Procedure stopProc, void* userData) {
    if (proc == nullptr) return 1;
    std::lock_guard<std::mutex> control(controlMutex_);
    if (IsRunning()) return 1;
    // A thread that ended by itself is collected before the next one starts.
    JoinLocked();
    stopRequested_.store(false);
    proc_ = proc;
    stopProc_ = stopProc;
    userData_ = userData;
    // Marked running here, not by the new thread, so that a second Start
    // right after this one cannot start a second thread.
    SetRunning(true);
    if (pthread_create(&handle_, nullptr, &Thread::ThreadMain, this) != 0) {
        SetRunning(false);
        return 1;
    }
    hasHandle_ = true;
    return 0;
}

void Thread::Stop(int /*ms*/) {
    std::lock_guard<std::mutex> control(controlMutex_);
    if (IsRunning() && hasHandle_) {
        stopRequested_.store(true);
        if (stopProc_ != nullptr && stopProc_(userData_) != kStopAccepted) {
            pthread_cancel(handle_);
            SetRunning(false);
        }
    }
    JoinLocked();
}

void Thread::Cancel() {
    std::lock_guard<std::mutex> control(controlMutex_);
    if (IsRunning() && hasHandle_) {
        pthread_cancel(handle_);
        SetRunning(false);
    }
}

int32_t Thread::WaitForExit(int /*ms*/) {
    std::unique_lock<std::mutex> lock(stateMutex_);
    exited_.wait(lock, [this] { return !running_; });
    return 0;
}

void Thread::JoinLocked() {
    if (!hasHandle_) return;
    if (pthread_equal(handle_, pthread_self())) {
        // Stopped from its own procedure: it cannot wait for itself.
        pthread_detach(handle_);
    } else {
        pthread_join(handle_, nullptr);
    }
    hasHandle_ = false;
    handle_ = pthread_t{};
}

int NowAsTimespec(struct timespec* ts, int clock) {
    if (ts == nullptr || clock != kClockTimeOfDay) return 0;
    timeval tv{};
    if (gettimeofday(&tv, nullptr) != 0) return 0;
    ts->tv_sec = tv.tv_sec;
    ts->tv_nsec = tv.tv_usec * kNanosPerMicro;
    return 1;
}
