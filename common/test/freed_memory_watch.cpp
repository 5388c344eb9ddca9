/*
 * Replaces the global new and delete operators so that freed blocks can be searched for byte
 * patterns. Start copies the patterns into fixed arrays and opens the watch, the delete operators
 * count matching blocks, and Stop closes the watch and returns the count. Only the flag and the
 * count are atomic, so call Start while no other thread is freeing memory.
 */
#include "common/test/freed_memory_watch.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace freedwatch {
namespace {

constexpr size_t kMaxPatterns = 4;
constexpr size_t kMaxPatternLen = 64;

// Fixed storage: the search itself must not allocate.
uint8_t gPatterns[kMaxPatterns][kMaxPatternLen];
size_t gLengths[kMaxPatterns];
size_t gCount = 0;
std::atomic<bool> gWatching{false};
std::atomic<size_t> gHits{0};

bool Holds(const void* block, size_t size) {
    for (size_t i = 0; i < gCount; ++i) {
        if (gLengths[i] != 0 && memmem(block, size, gPatterns[i], gLengths[i]) != nullptr) {
            return true;
        }
    }
    return false;
}

void* Allocate(size_t size) {
    // malloc(0) may return null, which would look like a failed allocation, so an empty request
    // takes one byte.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void Release(void* p) noexcept {
    if (p == nullptr) return;
    // The search must come before free and covers the usable size, which can exceed the size asked
    // for. A block holding several patterns counts once.
    if (gWatching.load() && Holds(p, malloc_usable_size(p))) ++gHits;
    std::free(p);
}

}  // namespace

void Start(const std::vector<std::vector<uint8_t>>& patterns) {
    gWatching = false;
    gCount = 0;
    for (const auto& p : patterns) {
        // Unusable patterns are skipped without notice: a 65-byte one is never searched for.
        if (gCount == kMaxPatterns || p.empty() || p.size() > kMaxPatternLen) continue;
        std::memcpy(gPatterns[gCount], p.data(), p.size());
        gLengths[gCount] = p.size();
        ++gCount;
    }
    gHits = 0;
    gWatching = true;
}

size_t Stop() {
    gWatching = false;
    return gHits.load();
}

}  // namespace freedwatch

void* operator new(std::size_t size) { return freedwatch::Allocate(size); }
void* operator new[](std::size_t size) { return freedwatch::Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { freedwatch::Release(p); }
void operator delete[](void* p) noexcept { freedwatch::Release(p); }
void operator delete(void* p, std::size_t) noexcept { freedwatch::Release(p); }
void operator delete[](void* p, std::size_t) noexcept { freedwatch::Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { freedwatch::Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { freedwatch::Release(p); }
