// A byte buffer for key values, PIN values and session keys: every block it
// gives back to the heap is wiped first, so no exit path leaves a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include <mbedtls/platform_util.h>

namespace vcard {

template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) {
        mbedtls_platform_zeroize(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const { return true; }
    template <class U>
    bool operator!=(const WipingAllocator<U>&) const { return false; }
};

using SecureBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

inline SecureBytes ToSecure(const uint8_t* p, std::size_t n) { return SecureBytes(p, p + n); }

}  // namespace vcard
