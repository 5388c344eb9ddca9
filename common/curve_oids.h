// The named curves' object identifiers, DER-encoded as CKA_EC_PARAMS begins.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kCurveOidLen = 10;
// prime256v1 (1.2.840.10045.3.1.7).
inline constexpr uint8_t kP256CurveOid[kCurveOidLen] = {0x06, 0x08, 0x2A, 0x86, 0x48,
                                                        0xCE, 0x3D, 0x03, 0x01, 0x07};
// prime192v1 (1.2.840.10045.3.1.1).
inline constexpr uint8_t kP192CurveOid[kCurveOidLen] = {0x06, 0x08, 0x2A, 0x86, 0x48,
                                                        0xCE, 0x3D, 0x03, 0x01, 0x01};
