// Count of the System V semaphore calls (semop, semtimedop, semctl) made in
// a benchmark program: sem_meter.cpp wraps the C library's functions for
// every caller in that program, the module included, and changes nothing
// else about them.
#pragma once

#include <atomic>
#include <cstdint>

namespace sem_meter {

extern std::atomic<int64_t> calls;

inline void Reset() { calls = 0; }

}  // namespace sem_meter
