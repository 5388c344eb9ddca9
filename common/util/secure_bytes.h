// Byte buffers for secrets: wiped when released.
#pragma once

#include <mbedtls/platform_util.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// An allocator that wipes every block before it is freed, so that a vector
// using it leaves no copy of its bytes behind when it grows, shrinks or dies.
template <class T>
struct ZeroizingAllocator {
    using value_type = T;

    ZeroizingAllocator() noexcept = default;
    template <class U>
    ZeroizingAllocator(const ZeroizingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        mbedtls_platform_zeroize(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
};

template <class T, class U>
bool operator==(const ZeroizingAllocator<T>&, const ZeroizingAllocator<U>&) noexcept {
    return true;
}
template <class T, class U>
bool operator!=(const ZeroizingAllocator<T>&, const ZeroizingAllocator<U>&) noexcept {
    return false;
}

// A byte vector for PIN values, key material and session keys.
using SecureBytes = std::vector<uint8_t, ZeroizingAllocator<uint8_t>>;
