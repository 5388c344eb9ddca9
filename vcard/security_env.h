// The security environment MANAGE SECURITY ENVIRONMENT sets and PERFORM
// SECURITY OPERATION uses: one confidentiality template (B8: ciphers and
// the RSA private-key operation), one digital-signature template (B6:
// hashing and signing), and the digest kept for the next signature.
// Volatile: power events and resets drop it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "vcard/card_crypto.h"

namespace vcard {

struct SecurityTemplate {
    bool set = false;
    bool encipher = false;  // P1 81; P1 41 decipherment or computation
    uint8_t ref = 0;        // algorithm reference (tag 80)
    uint16_t fid = 0;       // key-pair file (tag 81)
    uint8_t keyId = 0;      // secret-key slot (tag 83)
};

struct SecurityEnv {
    SecurityTemplate confidentiality;
    SecurityTemplate signature;
    bool hasDigest = false;
    HashAlg digestAlg = HashAlg::kSha1;
    std::array<uint8_t, kMaxDigestLen> digest{};

    void ForgetDigest() {
        hasDigest = false;
        digest.fill(0);
    }
    void Clear() {
        confidentiality = SecurityTemplate();
        signature = SecurityTemplate();
        ForgetDigest();
    }
};

}  // namespace vcard
