/*
 * Turns a PIN into a 24-byte value: bytes 0 to 19 hold its SHA-1 and bytes 20 to 23 its length, so
 * a 6-byte PIN ends in 00 00 00 06.
 */
#include "common/token/hash_pin.h"

#include "alg/alg_factory.h"

#include <memory>

namespace {

constexpr uint32_t kSha1Len = 20;

}  // namespace

SecureBytes HashPin(const uint8_t* pin, uint32_t len) {
    if (pin == nullptr) {
        return SecureBytes();
    }
    // The software SHA-1, from a factory without a token.
    AlgFactory factory(nullptr);
    CK_MECHANISM mechanism = {CKM_SHA_1, nullptr, 0};
    Alg* created = nullptr;
    const CK_RV rv = factory.CreateDigest(&mechanism, &created);
    // Takes ownership before rv is looked at, so a digest handed out alongside an error is still
    // freed.
    std::unique_ptr<Alg> digest(created);
    if (rv != CKR_OK || !digest) {
        return SecureBytes();
    }
    SecureBytes value(PIN_VALUE_LEN, 0);
    uint32_t capacity = PIN_VALUE_LEN;
    if (digest->Execute(pin, len, value.data(), &capacity) != CKR_OK) {
        return SecureBytes();
    }
    value[kSha1Len + 0] = static_cast<uint8_t>(len >> 24);
    value[kSha1Len + 1] = static_cast<uint8_t>(len >> 16);
    value[kSha1Len + 2] = static_cast<uint8_t>(len >> 8);
    value[kSha1Len + 3] = static_cast<uint8_t>(len);
    return value;
}
