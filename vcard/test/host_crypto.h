// The host's side of the card's cryptography, computed with OpenSSL so that
// the card is checked against an independent implementation: public-key
// verification from the components the card gives back, software keys to
// write onto the card, and the symmetric ciphers.
#pragma once

#include <cstdint>
#include <string>

#include "vcard/test/card_test_util.h"

namespace vcard_test {

struct RsaKey {
    Bytes n, e, d;
};
struct EcKey {
    std::string curve;  // "P-192" or "P-256"
    Bytes d, x, y;      // at the full field width
};

RsaKey SoftRsaKey(unsigned bits);
EcKey SoftEcKey(const std::string& curve);

// s^e mod n at the modulus length (empty on failure).
Bytes RsaPublicOp(const Bytes& n, const Bytes& e, const Bytes& sig);
// PKCS #1 v1.5 verification of a signature over msg with SHA-1 or SHA-256.
bool RsaVerify(const Bytes& n, const Bytes& e, const std::string& hash, const Bytes& msg, const Bytes& sig);
// ECDSA verification of r || s over a hash.
bool EcdsaVerify(const std::string& curve, const Bytes& x, const Bytes& y, const Bytes& hash, const Bytes& rs);

Bytes Sha(const std::string& hash, const Bytes& msg);
// The chaining state (big-endian words) after whole 64-byte blocks.
Bytes ShaState(const std::string& hash, const Bytes& blocks);

// "des-ede-ecb", "des-ede3-cbc", "aes-128-ecb", ...: no padding, zero IV.
Bytes SymEncrypt(const std::string& cipher, const Bytes& key, const Bytes& in);

}  // namespace vcard_test
