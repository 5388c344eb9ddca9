// The card's own cryptography: key-pair generation, the RSA private-key
// operation, ECDSA, the symmetric ciphers of the secret-key slots and the
// digests it computes (also from a chaining state the host hands over).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vcard/key_pair.h"
#include "vcard/secure_bytes.h"

namespace vcard {

// Random bytes from the kernel's generator, as mbed TLS's f_rng.
int CardRandom(void* unused, unsigned char* out, size_t len);

constexpr unsigned kRsaPublicExponent = 65537;

// An RSA key of bits bits with e = 65537 (n, e and d are filled).
bool GenerateRsaKey(unsigned bits, KeyPair* out);
// x^d mod n of an input of at most the modulus length, answered at exactly
// the modulus length. 0x9000, 0x6700 (input longer than n), 0x6A80 (input
// not below n), 0x6984 (the key cannot be used).
uint16_t RsaPrivateOp(const KeyPair& key, const uint8_t* in, size_t len, SecureBytes* out);

// A new key on the curve (d, x and y are filled).
bool GenerateEcKey(EcCurve curve, KeyPair* out);
// Whether a private value (full width) or a public point lies on the curve.
bool EcPrivateValid(EcCurve curve, const uint8_t* d, size_t len);
bool EcPublicValid(EcCurve curve, const uint8_t* x, const uint8_t* y, size_t len);
// ECDSA over a hash (truncated to the order as usual): r || s, each at the
// order width.
bool EcdsaSign(const KeyPair& key, const uint8_t* hash, size_t len, std::vector<uint8_t>* sig);

enum class HashAlg : uint8_t { kSha1, kSha256 };
constexpr size_t kMaxDigestLen = 32;
constexpr size_t kHashBlockLen = 64;

size_t DigestLen(HashAlg alg);
bool Digest(HashAlg alg, const uint8_t* data, size_t len, uint8_t* out);
// Finishes a digest whose first blocks the host hashed: state holds the
// chaining words big-endian (DigestLen bytes), blocks the 64-byte blocks
// they cover; tail is the rest of the message.
bool ResumeDigest(HashAlg alg, const uint8_t* state, uint32_t blocks, const uint8_t* tail, size_t tailLen,
                  uint8_t* out);
// The DER DigestInfo of a digest, for PKCS #1 v1.5 signatures.
std::vector<uint8_t> DigestInfo(HashAlg alg, const uint8_t* digest);

// Ciphers of the secret-key slots.
enum class SymCipher : uint8_t {
    kDes,   // single DES, 8-byte key
    kDes3,  // triple-DES, 16- or 24-byte key
    kAes,   // AES, 16-, 24- or 32-byte key
};
size_t SymBlockLen(SymCipher cipher);
// ECB, or CBC from a zero IV, over a whole number of blocks.
bool SymCrypt(SymCipher cipher, bool cbc, bool encrypt, const uint8_t* key, size_t keyLen, const uint8_t* in,
              size_t len, uint8_t* out);

}  // namespace vcard
