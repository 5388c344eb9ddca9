// The key a key-pair file holds: RSA components, or an EC key on one of the
// card's curves. Values are big-endian, in wiping buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vcard/secure_bytes.h"

namespace vcard {

enum class EcCurve : uint8_t {
    kNone = 0,
    kP192 = 1,
    kP256 = 2,
};

// Field (and order) width of a curve in bytes; 0 for kNone.
size_t EcFieldLen(EcCurve curve);
bool IsKnownCurve(uint8_t value);

struct KeyPair {
    // RSA: modulus, public and private exponent, without leading zero bytes.
    SecureBytes rsaN;
    SecureBytes rsaE;
    SecureBytes rsaD;
    // EC: the curve, the private value and the public point, each at the
    // full field width.
    EcCurve curve = EcCurve::kNone;
    SecureBytes ecD;
    SecureBytes ecX;
    SecureBytes ecY;

    bool Empty() const;
    bool HasRsaPrivate() const { return !rsaN.empty() && !rsaD.empty(); }
    bool HasRsaPublic() const { return !rsaN.empty() && !rsaE.empty(); }
    bool HasEcPrivate() const { return curve != EcCurve::kNone && !ecD.empty(); }
    bool HasEcPublic() const { return curve != EcCurve::kNone && !ecX.empty() && !ecY.empty(); }
};

}  // namespace vcard
