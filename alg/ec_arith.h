// ECDSA signing and verification and EC key generation over OpenSSL's
// big-number and curve primitives.
//
// Raw forms used on the PKCS#11 interface:
// - a signature is r || s, each unsigned big-endian and left-padded with zero
//   bytes to the byte length of the group order (64 bytes for P-256, 48 for
//   P-192);
// - a public point is x || y, each at the byte length of the field, with no
//   format byte and no DER wrapping.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <cstddef>
#include <cstdint>
#include <memory>

// An EC key: a curve group, a public point and a private value, each held as
// the key's own copy. The private value is kept in a constant-time big number
// that is wiped when it is replaced or the key is destroyed.
class EcKey {
public:
    EcKey();
    ~EcKey();
    EcKey(const EcKey&) = delete;
    EcKey& operator=(const EcKey&) = delete;

    // Copies the group; the point and the private value, which belong to the
    // previous group, are dropped. False when group is NULL or on no memory.
    bool SetGroup(const EC_GROUP* group);
    // Copies d, which must lie in [1, n - 1]. Needs a group.
    bool SetPrivate(const BIGNUM* d);
    // Copies q, which must be a point of the group other than infinity.
    bool SetPublic(const EC_POINT* q);
    // Sets the public point from x || y: x is the first len / 2 bytes, y the
    // next len / 2 (an odd final byte is not used). The point must lie on the
    // curve and not be the point at infinity.
    bool SetPublicRaw(const uint8_t* bytes, size_t len);

    const EC_GROUP* Group() const { return group_; }
    const BIGNUM* Private() const { return priv_; }
    const EC_POINT* Public() const { return pub_; }

    // Byte lengths of the field and of the group order; 0 without a group.
    size_t FieldBytes() const;
    size_t OrderBytes() const;

    // Writes x || y of the public point at the field width into out (outLen
    // bytes available) and answers the bytes written, or 0 when there is no
    // point or out is too small.
    size_t PublicToRaw(uint8_t* out, size_t outLen) const;

private:
    friend int EcGenerateKey(EcKey* key, const uint8_t* privateValue, int len);

    EC_GROUP* group_ = nullptr;
    EC_POINT* pub_ = nullptr;
    BIGNUM* priv_ = nullptr;
};

// An ECDSA signature (r, s).
struct EcdsaSig {
    BIGNUM* r;
    BIGNUM* s;
};

// Both numbers allocated with value 0; NULL on no memory.
EcdsaSig* EcdsaSigNew();
void EcdsaSigFree(EcdsaSig* sig);

struct EcdsaSigDeleter {
    void operator()(EcdsaSig* sig) const { EcdsaSigFree(sig); }
};
using EcdsaSigPtr = std::unique_ptr<EcdsaSig, EcdsaSigDeleter>;

// Signs hash with the key's private value. On entry *pOutLen holds the
// capacity of out, which must be at least 2 x the order's byte length; on
// success it receives the length of the raw signature and 1 is returned. On
// failure *pOutLen is set to 0 and 0 is returned.
int EcdsaSignRaw(const uint8_t* hash, int hashLen, uint8_t* out, uint32_t* pOutLen,
                 const EcKey* key);

// A new signature of hash (caller releases it with EcdsaSigFree), or NULL when
// the key has no group or no private value, or on no memory.
EcdsaSig* EcdsaSignDigest(const uint8_t* hash, int hashLen, const EcKey* key);

// 1 when sig (raw form, sigLen bytes) is a valid signature of hash under the
// key's public point, 0 when it is not, -1 when the check cannot run.
int EcdsaVerifyRaw(const uint8_t* hash, int hashLen, const uint8_t* sig, int sigLen,
                   const EcKey* key);

// 1 valid, 0 invalid (including r or s outside [1, n - 1]), -1 when there is
// no key, group or public point, or on no memory.
int EcdsaVerifyDigest(const uint8_t* hash, int hashLen, const EcdsaSig* sig, const EcKey* key);

// Writes r || s, each left-padded to nLen bytes, into out (outLen bytes
// available). Answers 2 x nLen, or 0 when out is too small or r or s does not
// fit in nLen bytes.
size_t EcdsaSigToRaw(const EcdsaSig* sig, size_t nLen, uint8_t* out, size_t outLen);

// Reads r from the first len / 2 bytes and s from the next len / 2 bytes (an
// odd final byte is not used). False on bad arguments or no memory.
bool EcdsaSigFromRaw(EcdsaSig* sig, const uint8_t* bytes, long len);

// Gives the key a private value d and the public point Q = d x G. d is the
// len bytes of privateValue (unsigned big-endian, at most 127 bytes, in
// [1, n - 1]) or, when privateValue is NULL, drawn uniformly from [1, n - 1].
// 1 on success; 0 on failure, leaving the key unchanged.
int EcGenerateKey(EcKey* key, const uint8_t* privateValue, int len);

// Writes count bytes as upper-case hexadecimal, two characters per byte, and a
// terminating NUL into text (textLen bytes available, at least 2 x count + 1).
// False when text is too small or an argument is NULL.
bool EcBytesToHex(const uint8_t* bytes, uint16_t count, char* text, size_t textLen);
