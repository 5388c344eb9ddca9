// A recursive in-process mutex and its scope guard.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

class ThreadMutex {
public:
    ThreadMutex();
    virtual ~ThreadMutex();
    ThreadMutex(const ThreadMutex&) = delete;
    ThreadMutex& operator=(const ThreadMutex&) = delete;

    // The holding thread adds a level; any other thread waits for the mutex.
    void Lock();
    // Gives one level back; a thread that does not hold the mutex changes
    // nothing.
    void Unlock();

private:
    bool HeldByCaller() const;

    pthread_mutex_t mutex_;
    // The holding thread; owned_ says whether owner_ is valid.
    std::atomic<pthread_t> owner_{};
    std::atomic<bool> owned_{false};
    int32_t count_ = 0;  // touched only by the holder
};

// Holds a ThreadMutex for the lifetime of the scope.
class ThreadMutexHolder {
public:
    explicit ThreadMutexHolder(ThreadMutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
    ~ThreadMutexHolder() { mutex_.Unlock(); }
    ThreadMutexHolder(const ThreadMutexHolder&) = delete;
    ThreadMutexHolder& operator=(const ThreadMutexHolder&) = delete;

private:
    ThreadMutex& mutex_;
};

enum class CounterStep { kDecrement, kIncrement };

// Changes *counter by one under a process-wide ThreadMutex and answers the
// new value (0 for a NULL counter).
uint32_t AdjustCounterLocked(uint32_t* counter, CounterStep step);
