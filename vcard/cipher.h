// The card's block-cipher primitives: AES-128 and triple-DES in ECB and CBC,
// 80-padding and the two MACs of secure messaging.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vcard/secure_bytes.h"

namespace vcard {

enum class SmCipher : uint8_t {
    kAes,   // AES-128, 16-byte blocks
    kDes3,  // two-key triple-DES, 8-byte blocks
};

size_t BlockSize(SmCipher cipher);

// All helpers take 16-byte keys (AES-128 or two-key triple-DES), except the
// triple-DES CBC of the PIN proof, which takes 16 or 24. len must be a
// multiple of the block size; false on a bad length or key.
bool EcbEncrypt(SmCipher cipher, const uint8_t* key, const uint8_t* in, size_t len, uint8_t* out);
bool CbcEncrypt(SmCipher cipher, const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t len,
                uint8_t* out);
bool CbcDecrypt(SmCipher cipher, const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t len,
                uint8_t* out);
bool Des3CbcEncrypt(const uint8_t* key, size_t keyLen, const uint8_t* iv, const uint8_t* in, size_t len,
                    uint8_t* out);

// One byte 80, then zeros up to the next multiple of the block size.
void AppendPadding(SecureBytes& data, size_t blockSize);
// Strips 80-padding: trailing zeros, then the byte 80. False when absent.
bool StripPadding(SecureBytes& data);

// The secure-messaging MAC over padded input (a multiple of the block size):
// AES: CBC under the MAC key with the 16-byte counter as IV, first 8 bytes of
// the last block; triple-DES: ISO/IEC 9797-1 MAC algorithm 3 with the first 8
// counter bytes as IV. out receives 8 bytes.
bool ComputeSmMac(SmCipher cipher, const uint8_t* macKey, const uint8_t* ssc, const uint8_t* in, size_t len,
                  uint8_t* out);

// Equality in time independent of where the bytes differ.
bool ConstantTimeEqual(const uint8_t* a, const uint8_t* b, size_t len);

}  // namespace vcard
