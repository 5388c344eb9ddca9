/*
 * Creates keys and makes and checks ECDSA signatures on OpenSSL's curve and big-number functions.
 * EcKey owns a group, a private value and a public point; the group must be set first, because the
 * setters test their input against it and a new group drops the other two. Signing and verifying
 * work on a pair of numbers r and s, and the raw variants convert that pair to or from two halves
 * of equal width. Private values and nonces are held in numbers that are wiped on release, and
 * results replace a key's content only once they are complete.
 */
#include "alg/ec_arith.h"

#include <openssl/crypto.h>

#include <climits>
#include <new>

#include "common/util/random.h"

namespace {

// Largest order handled by the scalar buffers (P-521 would need 66 bytes).
constexpr size_t kMaxOrderBytes = 66;
// Bound on the draws of one random scalar. Each draw is masked to the order's
// bit length, so it is rejected with probability below 1/2.
constexpr int kMaxScalarDraws = 128;
// Bound on the nonces tried for one signature (r = 0 or s = 0 is practically
// never met).
constexpr int kMaxSignAttempts = 16;
// A caller-supplied private value goes through hexadecimal text of this size.
constexpr int kMaxPrivateValueBytes = 127;

// Wiping on release applies to ordinary temporaries as well, so intermediate values of a signature
// do not stay in freed memory.
struct BnDeleter {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;

struct BnCtxDeleter {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxDeleter>;

struct MontDeleter {
    void operator()(BN_MONT_CTX* m) const { BN_MONT_CTX_free(m); }
};
using MontPtr = std::unique_ptr<BN_MONT_CTX, MontDeleter>;

struct PointDeleter {
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
using PointPtr = std::unique_ptr<EC_POINT, PointDeleter>;

// A number for secret values: constant-time operations, wiped on release.
BnPtr NewSecretBn() {
    // Null when allocation fails; callers test for it together with their other allocations.
    BnPtr b(BN_secure_new());
    if (b) {
        BN_set_flags(b.get(), BN_FLG_CONSTTIME);
    }
    return b;
}

// Wipes a stack buffer on every exit path.
template <size_t N>
struct WipedBytes {
    uint8_t data[N] = {};
    // OPENSSL_cleanse is used because a plain memset of a dying buffer may be optimised away.
    ~WipedBytes() { OPENSSL_cleanse(data, N); }
};

// Draws out uniformly from [1, n - 1] by rejection.
bool RandomScalar(const BIGNUM* n, BIGNUM* out) {
    const int nBits = BN_num_bits(n);
    const size_t nBytes = static_cast<size_t>(nBits + 7) / 8;
    // Orders 0 and 1 leave no value to draw, and a larger order would overrun buf.
    if (nBits < 2 || nBytes > kMaxOrderBytes) {
        return false;
    }
    const unsigned topBits = static_cast<unsigned>(nBits % 8);
    // A 521-bit order takes 66 bytes with one bit in the first, so the mask is 0x01. A 256-bit
    // order fills 32 bytes exactly and keeps 0xFF.
    const uint8_t topMask = topBits == 0 ? 0xFF : static_cast<uint8_t>((1u << topBits) - 1);
    WipedBytes<kMaxOrderBytes> buf;
    for (int draw = 0; draw < kMaxScalarDraws; ++draw) {
        if (GenRandomBytes(buf.data, static_cast<int32_t>(nBytes)) != static_cast<int32_t>(nBytes)) {
            return false;
        }
        buf.data[0] &= topMask;
        if (BN_bin2bn(buf.data, static_cast<int>(nBytes), out) == nullptr) {
            return false;
        }
        // An unsuitable value is thrown away and drawn again. Reducing it modulo n instead would
        // make small values more likely, and a biased nonce can reveal the private key.
        if (!BN_is_zero(out) && BN_cmp(out, n) < 0) {
            return true;
        }
    }
    // After 128 rejected draws the function gives up; out then holds a rejected value and must not
    // be used.
    return false;
}

// e = the hash as an unsigned integer, cut to the leftmost bits of the order's
// bit length when it is longer.
bool HashToInteger(const uint8_t* hash, int hashLen, const BIGNUM* n, BIGNUM* e) {
    if (hashLen == 0) {
        BN_zero(e);
        return true;
    }
    const size_t nBits = static_cast<size_t>(BN_num_bits(n));
    size_t useLen = static_cast<size_t>(hashLen);
    // With a 163-bit order and a 32-byte hash, useLen becomes 21 bytes, or 168 bits, and the shift
    // below drops the last 5. With a 256-bit order and a 64-byte hash, 32 bytes remain and no
    // shift is needed. The result can still be n or more, so callers reduce it.
    if (useLen * 8 > nBits) {
        useLen = (nBits + 7) / 8;
    }
    if (BN_bin2bn(hash, static_cast<int>(useLen), e) == nullptr) {
        return false;
    }
    if (useLen * 8 > nBits && !BN_rshift(e, e, static_cast<int>(useLen * 8 - nBits))) {
        return false;
    }
    return true;
}

bool HashArgsValid(const uint8_t* hash, int hashLen) {
    // No hash pointer is needed for length 0, which HashToInteger turns into e = 0.
    return hashLen >= 0 && (hash != nullptr || hashLen == 0);
}

// True when v lies in [1, n - 1].
bool InScalarRange(const BIGNUM* v, const BIGNUM* n) {
    return !BN_is_zero(v) && !BN_is_negative(v) && BN_cmp(v, n) < 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// EcKey

EcKey::EcKey() = default;

EcKey::~EcKey() {
    // Any of the three may still be null; the OpenSSL free functions accept that.
    BN_clear_free(priv_);
    EC_POINT_free(pub_);
    EC_GROUP_free(group_);
}

bool EcKey::SetGroup(const EC_GROUP* group) {
    if (group == nullptr) {
        return false;
    }
    // Duplicated before anything is released: a failure leaves the key unchanged, and the argument
    // may even be this key's own group.
    EC_GROUP* copy = EC_GROUP_dup(group);
    if (copy == nullptr) {
        return false;
    }
    // The private value and the point belong to the old curve and have no meaning on the new one.
    BN_clear_free(priv_);
    priv_ = nullptr;
    EC_POINT_free(pub_);
    pub_ = nullptr;
    EC_GROUP_free(group_);
    group_ = copy;
    return true;
}

bool EcKey::SetPrivate(const BIGNUM* d) {
    // The group is tested first because the range check needs its order.
    if (group_ == nullptr || d == nullptr || !InScalarRange(d, EC_GROUP_get0_order(group_))) {
        return false;
    }
    BnPtr copy = NewSecretBn();
    if (!copy || BN_copy(copy.get(), d) == nullptr) {
        return false;
    }
    // The old value goes only after the copy exists. The public point is left as it is; setting d
    // does not compute the matching one.
    BN_clear_free(priv_);
    priv_ = copy.release();
    return true;
}

bool EcKey::SetPublic(const EC_POINT* q) {
    if (group_ == nullptr || q == nullptr) {
        return false;
    }
    // The curve test returns -1 on an internal error, so only an exact 1 is accepted. The point at
    // infinity is refused separately, since it counts as lying on the curve.
    BnCtxPtr ctx(BN_CTX_new());
    if (!ctx || EC_POINT_is_at_infinity(group_, q) ||
        EC_POINT_is_on_curve(group_, q, ctx.get()) != 1) {
        return false;
    }
    EC_POINT* copy = EC_POINT_dup(q, group_);
    if (copy == nullptr) {
        return false;
    }
    EC_POINT_free(pub_);
    pub_ = copy;
    return true;
}

// Takes X followed by Y, big-endian and of equal width: 64 bytes for P-256 are two coordinates of
// 32. A half wider than the field is refused, which also keeps the casts to int in range.
bool EcKey::SetPublicRaw(const uint8_t* bytes, size_t len) {
    const size_t half = len / 2;
    if (group_ == nullptr || bytes == nullptr || half == 0 || half > FieldBytes()) {
        return false;
    }
    BnCtxPtr ctx(BN_CTX_new());
    BnPtr p(BN_new());
    BnPtr x(BN_bin2bn(bytes, static_cast<int>(half), nullptr));
    BnPtr y(BN_bin2bn(bytes + half, static_cast<int>(half), nullptr));
    PointPtr q(EC_POINT_new(group_));
    if (!ctx || !p || !x || !y || !q) {
        return false;
    }
    // Coordinates must be field elements: x + p would otherwise name the same
    // point as x.
    if (!EC_GROUP_get_curve(group_, p.get(), nullptr, nullptr, ctx.get()) ||
        BN_cmp(x.get(), p.get()) >= 0 || BN_cmp(y.get(), p.get()) >= 0) {
        return false;
    }
    if (!EC_POINT_set_affine_coordinates(group_, q.get(), x.get(), y.get(), ctx.get())) {
        return false;
    }
    // SetPublic stores its own duplicate, so q is still released here.
    return SetPublic(q.get());
}

size_t EcKey::FieldBytes() const {
    // The bits are rounded up to whole bytes: degree 256 gives 32, degree 521 gives 66.
    return group_ == nullptr ? 0 : (static_cast<size_t>(EC_GROUP_get_degree(group_)) + 7) / 8;
}

size_t EcKey::OrderBytes() const {
    // Kept apart from FieldBytes because the two can differ: secp160r1 has a 20-byte field but a
    // 21-byte order. Coordinates use the field width, r and s the order width.
    return group_ == nullptr ? 0 : static_cast<size_t>(BN_num_bytes(EC_GROUP_get0_order(group_)));
}

size_t EcKey::PublicToRaw(uint8_t* out, size_t outLen) const {
    const size_t fieldBytes = FieldBytes();
    // A public point exists only together with a group, so testing pub_ also covers group_ and a
    // width of 0.
    if (pub_ == nullptr || out == nullptr || outLen < 2 * fieldBytes) {
        return 0;
    }
    BnCtxPtr ctx(BN_CTX_new());
    BnPtr x(BN_new());
    BnPtr y(BN_new());
    if (!ctx || !x || !y ||
        !EC_POINT_get_affine_coordinates(group_, pub_, x.get(), y.get(), ctx.get())) {
        return 0;
    }
    const int width = static_cast<int>(fieldBytes);
    // Padding on the left keeps Y at offset fieldBytes even when X has leading zero bytes. On
    // failure the function returns 0, though out may be partly written.
    if (BN_bn2binpad(x.get(), out, width) != width ||
        BN_bn2binpad(y.get(), out + fieldBytes, width) != width) {
        return 0;
    }
    return 2 * fieldBytes;
}

// ---------------------------------------------------------------------------
// Signatures

EcdsaSig* EcdsaSigNew() {
    BIGNUM* r = BN_new();
    BIGNUM* s = BN_new();
    // The signature takes over both numbers. If any of the three allocations fails, sig is null
    // and the numbers that do exist are freed below.
    EcdsaSig* sig = (r != nullptr && s != nullptr) ? new (std::nothrow) EcdsaSig{r, s} : nullptr;
    if (sig == nullptr) {
        BN_free(r);
        BN_free(s);
    }
    return sig;
}

void EcdsaSigFree(EcdsaSig* sig) {
    if (sig == nullptr) {
        return;
    }
    BN_clear_free(sig->r);
    BN_clear_free(sig->s);
    delete sig;
}

size_t EcdsaSigToRaw(const EcdsaSig* sig, size_t nLen, uint8_t* out, size_t outLen) {
    // Negative numbers are refused because the conversion writes only the magnitude and would lose
    // the sign.
    if (sig == nullptr || sig->r == nullptr || sig->s == nullptr || out == nullptr || nLen == 0 ||
        outLen < 2 * nLen || BN_is_negative(sig->r) || BN_is_negative(sig->s)) {
        return 0;
    }
    const int width = static_cast<int>(nLen);
    // A number too large for nLen bytes makes the conversion fail, so nothing is silently
    // truncated. For P-256, r fills bytes 0 to 31 and s bytes 32 to 63.
    if (BN_bn2binpad(sig->r, out, width) != width ||
        BN_bn2binpad(sig->s, out + nLen, width) != width) {
        return 0;
    }
    return 2 * nLen;
}

bool EcdsaSigFromRaw(EcdsaSig* sig, const uint8_t* bytes, long len) {
    if (sig == nullptr || sig->r == nullptr || sig->s == nullptr || len < 0 ||
        (bytes == nullptr && len != 0)) {
        return false;
    }
    const long half = len / 2;
    // BN_bin2bn takes its length as an int.
    if (half > INT_MAX) {
        return false;
    }
    // Too short for two halves: this still decodes, as r = s = 0, and EcdsaVerifyDigest later
    // rejects it as out of range. Such input therefore counts as an invalid signature and not as
    // an error.
    if (half == 0) {
        BN_zero(sig->r);
        BN_zero(sig->s);
        return true;
    }
    return BN_bin2bn(bytes, static_cast<int>(half), sig->r) != nullptr &&
           BN_bin2bn(bytes + half, static_cast<int>(half), sig->s) != nullptr;
}

// Returns a signature owned by the caller, or null on any failure. The key needs a group and a
// private value; the public point is not used.
EcdsaSig* EcdsaSignDigest(const uint8_t* hash, int hashLen, const EcKey* key) {
    if (key == nullptr || key->Group() == nullptr || key->Private() == nullptr ||
        !HashArgsValid(hash, hashLen)) {
        return nullptr;
    }
    const EC_GROUP* group = key->Group();
    const BIGNUM* n = EC_GROUP_get0_order(group);

    BnCtxPtr ctx(BN_CTX_secure_new());
    MontPtr mont(BN_MONT_CTX_new());
    BnPtr e(BN_new());
    BnPtr nMinus2(BN_dup(n));
    BnPtr x(BN_new());
    PointPtr kG(EC_POINT_new(group));
    BnPtr k = NewSecretBn();
    BnPtr kInv = NewSecretBn();
    BnPtr kInvMont = NewSecretBn();
    BnPtr dMont = NewSecretBn();
    BnPtr dr = NewSecretBn();
    BnPtr sum = NewSecretBn();
    EcdsaSigPtr sig(EcdsaSigNew());
    if (!ctx || !mont || !e || !nMinus2 || !x || !kG || !k || !kInv || !kInvMont || !dMont ||
        !dr || !sum || !sig) {
        return nullptr;
    }
    // Computed once, as none of it depends on the nonce. e is reduced because BN_mod_add_quick
    // needs both operands below n. dMont is d times the Montgomery factor; a Montgomery product
    // with plain r divides that factor out again and yields plain d r. kInvMont works the same way
    // for s.
    if (!BN_MONT_CTX_set(mont.get(), n, ctx.get()) || !BN_sub_word(nMinus2.get(), 2) ||
        !HashToInteger(hash, hashLen, n, e.get()) || !BN_nnmod(e.get(), e.get(), n, ctx.get()) ||
        !BN_to_montgomery(dMont.get(), key->Private(), mont.get(), ctx.get())) {
        return nullptr;
    }

    // Only r = 0 or s = 0 leads to another round, each with a new nonce; a failing library call
    // ends the signing at once.
    for (int attempt = 0; attempt < kMaxSignAttempts; ++attempt) {
        // R = k G with a fresh nonce; r = x(R) mod n.
        if (!RandomScalar(n, k.get()) ||
            !EC_POINT_mul(group, kG.get(), k.get(), nullptr, nullptr, ctx.get()) ||
            !EC_POINT_get_affine_coordinates(group, kG.get(), x.get(), nullptr, ctx.get()) ||
            !BN_nnmod(sig->r, x.get(), n, ctx.get())) {
            return nullptr;
        }
        // With r = 0 the private value would drop out of s.
        if (BN_is_zero(sig->r)) {
            continue;
        }
        // s = k^-1 (e + d r) mod n. The inverse is k^(n-2) (n is prime) by a
        // constant-time exponentiation; the products are Montgomery products
        // of reduced operands, which do not depend on the values.
        if (!BN_mod_exp_mont_consttime(kInv.get(), k.get(), nMinus2.get(), n, ctx.get(),
                                       mont.get()) ||
            !BN_mod_mul_montgomery(dr.get(), dMont.get(), sig->r, mont.get(), ctx.get()) ||
            !BN_mod_add_quick(sum.get(), e.get(), dr.get(), n) ||
            !BN_to_montgomery(kInvMont.get(), kInv.get(), mont.get(), ctx.get()) ||
            !BN_mod_mul_montgomery(sig->s, kInvMont.get(), sum.get(), mont.get(), ctx.get())) {
            return nullptr;
        }
        // The verifier has to invert s, which is impossible for 0.
        if (BN_is_zero(sig->s)) {
            continue;
        }
        return sig.release();
    }
    return nullptr;
}

// Returns 1 on success and 0 otherwise. *pOutLen carries the capacity in and the written length
// out, and it is 0 after a failure.
int EcdsaSignRaw(const uint8_t* hash, int hashLen, uint8_t* out, uint32_t* pOutLen,
                 const EcKey* key) {
    if (pOutLen == nullptr) {
        return 0;
    }
    const size_t capacity = *pOutLen;
    *pOutLen = 0;
    if (out == nullptr || key == nullptr) {
        return 0;
    }
    const size_t nLen = key->OrderBytes();
    // Checked before signing, so a short buffer costs no nonce. P-256 needs 64 bytes, P-521 needs
    // 132.
    if (nLen == 0 || capacity < 2 * nLen) {
        return 0;
    }
    EcdsaSigPtr sig(EcdsaSignDigest(hash, hashLen, key));
    if (!sig) {
        return 0;
    }
    const size_t written = EcdsaSigToRaw(sig.get(), nLen, out, capacity);
    if (written == 0) {
        return 0;
    }
    *pOutLen = static_cast<uint32_t>(written);
    return 1;
}

// Returns 1 for a valid signature, 0 for an invalid one and -1 when the check could not be done.
// Callers must compare with 1, because -1 also counts as true.
int EcdsaVerifyDigest(const uint8_t* hash, int hashLen, const EcdsaSig* sig, const EcKey* key) {
    if (key == nullptr || key->Group() == nullptr || key->Public() == nullptr || sig == nullptr ||
        sig->r == nullptr || sig->s == nullptr || !HashArgsValid(hash, hashLen)) {
        return -1;
    }
    const EC_GROUP* group = key->Group();
    const BIGNUM* n = EC_GROUP_get0_order(group);
    // Values outside [1, n - 1] are not signatures; accepting s + n or r + n
    // would make signatures malleable.
    if (!InScalarRange(sig->r, n) || !InScalarRange(sig->s, n) ||
        EC_POINT_is_at_infinity(group, key->Public())) {
        return 0;
    }

    // Verification handles public values only, so ordinary numbers and a variable-time inverse are
    // acceptable here.
    BnCtxPtr ctx(BN_CTX_new());
    BnPtr w(BN_new());
    BnPtr e(BN_new());
    BnPtr u1(BN_new());
    BnPtr u2(BN_new());
    BnPtr x(BN_new());
    BnPtr v(BN_new());
    PointPtr p(EC_POINT_new(group));
    if (!ctx || !w || !e || !u1 || !u2 || !x || !v || !p) {
        return -1;
    }
    // w = s^-1; u1 = e w; u2 = r w; P = u1 G + u2 Q; valid when x(P) = r mod n.
    if (BN_mod_inverse(w.get(), sig->s, n, ctx.get()) == nullptr ||
        !HashToInteger(hash, hashLen, n, e.get()) ||
        !BN_mod_mul(u1.get(), e.get(), w.get(), n, ctx.get()) ||
        !BN_mod_mul(u2.get(), sig->r, w.get(), n, ctx.get()) ||
        !EC_POINT_mul(group, p.get(), u1.get(), key->Public(), u2.get(), ctx.get())) {
        return -1;
    }
    // Happens when the two products cancel each other; the point at infinity has no x coordinate
    // to compare.
    if (EC_POINT_is_at_infinity(group, p.get())) {
        return 0;
    }
    // x is a field element and may exceed n, while r is below n, so x must be reduced before the
    // comparison.
    if (!EC_POINT_get_affine_coordinates(group, p.get(), x.get(), nullptr, ctx.get()) ||
        !BN_nnmod(v.get(), x.get(), n, ctx.get())) {
        return -1;
    }
    return BN_cmp(v.get(), sig->r) == 0 ? 1 : 0;
}

int EcdsaVerifyRaw(const uint8_t* hash, int hashLen, const uint8_t* sig, int sigLen,
                   const EcKey* key) {
    EcdsaSigPtr decoded(EcdsaSigNew());
    // Decoding only splits the bytes into halves; the range of r and s is judged in
    // EcdsaVerifyDigest.
    if (!decoded || !EcdsaSigFromRaw(decoded.get(), sig, sigLen)) {
        return -1;
    }
    return EcdsaVerifyDigest(hash, hashLen, decoded.get(), key);
}

// ---------------------------------------------------------------------------
// Key generation

int EcGenerateKey(EcKey* key, const uint8_t* privateValue, int len) {
    // Needs a key whose group is set. A null privateValue means a random key, and len is then
    // ignored; otherwise the given big-endian value becomes the private key. The key changes only
    // on success.
    if (key == nullptr || key->group_ == nullptr) {
        return 0;
    }
    const EC_GROUP* group = key->group_;
    const BIGNUM* n = EC_GROUP_get0_order(group);

    BnCtxPtr ctx(BN_CTX_secure_new());
    BnPtr d = NewSecretBn();
    if (!ctx || !d) {
        return 0;
    }
    if (privateValue != nullptr) {
        if (len <= 0 || len > kMaxPrivateValueBytes) {
            return 0;
        }
        // Holds two digits for each of at most 127 bytes and the terminator, 255 characters, and
        // wipes this readable form of the private value on each way out.
        struct WipedText {
            char data[2 * kMaxPrivateValueBytes + 1] = {};
            ~WipedText() { OPENSSL_cleanse(data, sizeof(data)); }
        } text;
        // Because parsed already points to a number, BN_hex2bn fills d itself and does not
        // allocate a plain one. It returns the count of digits read, which must be two per byte.
        BIGNUM* parsed = d.get();
        if (!EcBytesToHex(privateValue, static_cast<uint16_t>(len), text.data, sizeof(text.data)) ||
            BN_hex2bn(&parsed, text.data) != 2 * len) {
            return 0;
        }
        // A value of 0 would give the point at infinity and one of n or more
        // is not a reduced private value.
        if (!InScalarRange(d.get(), n)) {
            return 0;
        }
    } else if (!RandomScalar(n, d.get())) {
        return 0;
    }

    // The public point is d times the generator.
    PointPtr q(EC_POINT_new(group));
    if (!q || !EC_POINT_mul(group, q.get(), d.get(), nullptr, nullptr, ctx.get())) {
        return 0;
    }
    // Both halves are ready by now, so the key cannot end up with a new private value and an old
    // point.
    BN_clear_free(key->priv_);
    key->priv_ = d.release();
    EC_POINT_free(key->pub_);
    key->pub_ = q.release();
    return 1;
}

bool EcBytesToHex(const uint8_t* bytes, uint16_t count, char* text, size_t textLen) {
    static const char kDigits[] = "0123456789ABCDEF";
    // The text takes two characters per byte and a terminator, so 32 bytes need 65. A count of 0
    // gives an empty string.
    if (text == nullptr || (bytes == nullptr && count != 0) ||
        textLen < 2 * static_cast<size_t>(count) + 1) {
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        // The high half of the byte comes first: 0x3F becomes 3 and then F.
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    text[2 * static_cast<size_t>(count)] = '\0';
    return true;
}
