// A POSIX thread with a cooperative stop.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class Thread {
public:
    using Procedure = int (*)(void* userData);

    Thread() = default;
    virtual ~Thread();  // stops the thread (Stop(-1))
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Runs proc(userData) on a new thread: 0, or 1 when the thread runs
    // already or cannot be created. stopProc may be NULL; see Stop.
    int32_t Start(Procedure proc, Procedure stopProc, void* userData);
    // Asks a running thread to stop: sets the stop flag and, when there is a
    // stop procedure that does not answer 1, cancels the thread; otherwise
    // waits for the procedure to return. The thread is then joined. ms is
    // not a bound.
    void Stop(int ms);
    // Cancels a running thread; it is joined by the next Stop or Start.
    void Cancel();
    // Waits, without bound, until the procedure has returned: 0.
    int32_t WaitForExit(int ms);

    bool IsRunning() const;
    bool IsStopRequested() const { return stopRequested_.load(); }
    // The procedure's answer; -1 before the first run.
    int32_t Result() const { return result_.load(); }

private:
    static void* ThreadMain(void* self);
    void SetRunning(bool running);
    void JoinLocked();

    std::mutex controlMutex_;  // serialises Start, Stop and Cancel
    pthread_t handle_{};
    bool hasHandle_ = false;  // a thread was created and not yet joined
    Procedure proc_ = nullptr;
    Procedure stopProc_ = nullptr;
    void* userData_ = nullptr;
    std::atomic<bool> stopRequested_{false};

    mutable std::mutex stateMutex_;
    std::condition_variable exited_;
    bool running_ = false;  // under stateMutex_
    std::atomic<int32_t> result_{-1};
};

// The clock NowAsTimespec understands: the time of day.
constexpr int kClockTimeOfDay = 1;

// For kClockTimeOfDay, fills *ts with the time of day (microsecond
// resolution) and answers 1; any other clock or a NULL ts answers 0.
int NowAsTimespec(struct timespec* ts, int clock);
