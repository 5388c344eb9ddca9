// Time and count of the module's SCardTransmit calls in the key-pair
// benchmark program: transmit_meter.cpp wraps the library's function for
// every caller in that program.
#pragma once

#include <atomic>
#include <cstdint>

namespace transmit_meter {

extern std::atomic<int64_t> nanos;
extern std::atomic<int64_t> count;

inline void Reset() {
    nanos = 0;
    count = 0;
}

}  // namespace transmit_meter
