// A byte vector for key numbers: every block it frees is wiped first, so no
// copy of a private value stays in freed memory.
#ifndef MGR_IMPPK12_CLEANSED_BYTES_H
#define MGR_IMPPK12_CLEANSED_BYTES_H

#include <cstddef>
#include <memory>
#include <vector>

#include <openssl/crypto.h>

template <class T>
struct CleansingAllocator {
    using value_type = T;

    CleansingAllocator() noexcept = default;
    template <class U>
    CleansingAllocator(const CleansingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        OPENSSL_cleanse(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
};

template <class T, class U>
bool operator==(const CleansingAllocator<T>&, const CleansingAllocator<U>&) noexcept {
    return true;
}
template <class T, class U>
bool operator!=(const CleansingAllocator<T>&, const CleansingAllocator<U>&) noexcept {
    return false;
}

using CleansedBytes = std::vector<unsigned char, CleansingAllocator<unsigned char>>;

#endif  // MGR_IMPPK12_CLEANSED_BYTES_H
