/*
 * Stores pending bytes in one heap array and moves a window over it. Peek and TakeBlocks return
 * pointers into the array, and Consume then advances start. Append and Clear may move, wipe or
 * free the bytes, so a pointer taken earlier must not be used after them.
 */
#include "alg/blocker.h"

#include <mbedtls/platform_util.h>

#include <cstring>
#include <new>
#include <utility>

Blocker::~Blocker() {
    Clear();
}

const uint8_t* Blocker::Peek(uint32_t len, uint32_t extra) const {
    // The sum is made in 64 bits, because len + extra could wrap in 32 bits and pass the test.
    if (static_cast<uint64_t>(Size()) < static_cast<uint64_t>(len) + extra) {
        return nullptr;
    }
    return data + start;
}

const uint8_t* Blocker::TakeBlocks(uint32_t blockSize, uint32_t* outLen, uint32_t keep) const {
    *outLen = 0;
    // This test also keeps Size() - keep below from wrapping. With 32 bytes pending, blocks of 16
    // and keep 1, the result is 16 * (31 / 16) = 16, so the last whole block stays.
    if (blockSize == 0 || static_cast<uint64_t>(Size()) < static_cast<uint64_t>(blockSize) + keep) {
        return nullptr;
    }
    *outLen = blockSize * ((Size() - keep) / blockSize);
    return data + start;
}

int Blocker::Consume(uint32_t n) {
    // Asking for more than is pending empties the window. Consumed bytes remain in the array until
    // overwritten or wiped.
    start += n > Size() ? Size() : n;
    return 0;
}

CK_RV Blocker::Append(const uint8_t* src, uint32_t len) {
    if (len == 0) {
        return CKR_OK;
    }
    if (src == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    const uint32_t size = Size();
    if (static_cast<uint64_t>(end) + len <= capacity) {
        std::memcpy(data + end, src, len);
        end += len;
        return CKR_OK;
    }
    // The room freed by Consume suffices once the window slides to the front; old and new place
    // may overlap, hence memmove.
    if (static_cast<uint64_t>(size) + len <= capacity) {
        std::memmove(data, data + start, size);
        start = 0;
        end = size;
        std::memcpy(data + end, src, len);
        end += len;
        return CKR_OK;
    }
    if (static_cast<uint64_t>(size) + len > 0xFFFFFFFFULL) {
        return CKR_HOST_MEMORY;
    }
    const uint32_t newCapacity = size + len;
    uint8_t* fresh = new (std::nothrow) uint8_t[newCapacity];
    if (fresh == nullptr) {
        return CKR_HOST_MEMORY;
    }
    if (size != 0) {
        std::memcpy(fresh, data + start, size);
    }
    std::memcpy(fresh + size, src, len);
    // Must follow both copies, since it wipes and frees the array the pending bytes are read from.
    Clear();
    data = fresh;
    start = 0;
    end = newCapacity;
    capacity = newCapacity;
    return CKR_OK;
}

void Blocker::Swap(Blocker& other) {
    std::swap(data, other.data);
    std::swap(start, other.start);
    std::swap(end, other.end);
    std::swap(capacity, other.capacity);
}

void Blocker::Clear() {
    if (data != nullptr) {
        // Wipes the full capacity, as consumed bytes still lie before start.
        mbedtls_platform_zeroize(data, capacity);
        delete[] data;
    }
    data = nullptr;
    start = 0;
    end = 0;
    capacity = 0;
}
