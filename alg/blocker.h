// The bytes of a multi-part operation not yet processed.
#pragma once

#include "common/p11_types.h"

#include <cstdint>

// A growable byte array with a consumed prefix: the pending bytes are
// data[start .. end). The array is wiped whenever it is released.
class Blocker {
public:
    Blocker() = default;
    Blocker(const Blocker&) = delete;
    Blocker& operator=(const Blocker&) = delete;
    virtual ~Blocker();

    uint32_t Size() const { return end - start; }
    // The first pending byte when at least len + extra bytes are pending,
    // else NULL.
    const uint8_t* Peek(uint32_t len, uint32_t extra) const;
    // The whole blocks that can go while keep bytes stay behind; NULL and
    // *outLen 0 when fewer than blockSize + keep bytes are pending. Nothing
    // is consumed.
    const uint8_t* TakeBlocks(uint32_t blockSize, uint32_t* outLen, uint32_t keep) const;
    int Consume(uint32_t n);
    // CKR_HOST_MEMORY, with the buffer unchanged, when memory runs out.
    CK_RV Append(const uint8_t* src, uint32_t len);
    void Swap(Blocker& other);
    void Clear();

private:
    uint8_t* data = nullptr;
    uint32_t start = 0;
    uint32_t end = 0;
    uint32_t capacity = 0;
};
