/*
 * Maps the curve identifiers to their field widths and tests whether a key pair holds no component
 * at all.
 */
#include "vcard/key_pair.h"

namespace vcard {
namespace {

constexpr size_t kP192Len = 24;
constexpr size_t kP256Len = 32;

}  // namespace

size_t EcFieldLen(EcCurve curve) {
    switch (curve) {
    case EcCurve::kP192:
        return kP192Len;
    case EcCurve::kP256:
        return kP256Len;
    case EcCurve::kNone:
        break;
    }
    return 0;
}

// kNone counts as known, so a value accepted here can still have a field width of 0.
bool IsKnownCurve(uint8_t value) {
    return value == static_cast<uint8_t>(EcCurve::kNone) || value == static_cast<uint8_t>(EcCurve::kP192) ||
           value == static_cast<uint8_t>(EcCurve::kP256);
}

bool KeyPair::Empty() const {
    return rsaN.empty() && rsaE.empty() && rsaD.empty() && curve == EcCurve::kNone && ecD.empty() &&
           ecX.empty() && ecY.empty();
}

}  // namespace vcard
