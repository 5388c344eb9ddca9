// Host-side random bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills length bytes of buffer from the operating system's generator and
// answers length; a NULL buffer or a length of 0 or less answers 0.
int32_t GenRandomBytes(void* buffer, int32_t length);

// A process-wide CTR_DRBG seeded from the operating system, for the mbed TLS
// calls that take an f_rng (RSA blinding, key generation, DH). Thread-safe;
// reseeds itself in a forked child. p_rng is ignored: pass NULL.
int CtrDrbgRandom(void* p_rng, unsigned char* output, size_t length);
