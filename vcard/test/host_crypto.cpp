/*
 * Wraps OpenSSL 3 for the tests: it makes software RSA and EC keys, checks signatures, hashes, and
 * encrypts without padding. Keys travel as plain big-endian byte strings, and the verifying
 * functions rebuild an OpenSSL key from them through FromParams on each call, so nothing is kept
 * between calls. Key generation and an unknown cipher name throw, while an unusable public key or
 * a bad signature is reported as an empty result or false.
 */
#include "vcard/test/host_crypto.h"

#include <memory>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

namespace vcard_test {
namespace {

// The free function is a template argument, so the smart pointers below need no stored deleter and
// stay the size of a plain pointer.
template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PctxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// Width 0 gives the shortest form, without leading zeros. A given width pads on the left, so a
// P-256 coordinate that needs 31 bytes comes back as 00 followed by those 31.
Bytes BnParam(EVP_PKEY* k, const char* name, size_t width = 0) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(k, name, &bn) != 1) throw std::runtime_error(name);
    BnPtr hold(bn);
    Bytes out(width != 0 ? width : static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2binpad(bn, out.data(), static_cast<int>(out.size()));
    return out;
}

// The caller owns the result.
BIGNUM* Bn(const Bytes& b) { return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr); }

// Takes over bld and frees it, so callers must not touch it afterwards. If OpenSSL rejects the
// values the result is a null pointer, which callers have to test.
PkeyPtr FromParams(const char* type, OSSL_PARAM_BLD* bld) {
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    PctxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* k = nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1) EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return PkeyPtr(k);
}

PkeyPtr RsaPublic(const Bytes& n, const Bytes& e) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // The builder keeps references to these numbers until FromParams turns it into parameters, so
    // they have to live until the return.
    BnPtr bn(Bn(n)), be(Bn(e));
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be.get());
    return FromParams("RSA", bld);
}

// Any name other than P-192 counts as a 32-byte field.
size_t FieldLen(const std::string& curve) { return curve == "P-192" ? 24 : 32; }

}  // namespace

RsaKey SoftRsaKey(unsigned bits) {
    PkeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
    if (!k) throw std::runtime_error("RSA key generation");
    return {BnParam(k.get(), OSSL_PKEY_PARAM_RSA_N), BnParam(k.get(), OSSL_PKEY_PARAM_RSA_E),
            BnParam(k.get(), OSSL_PKEY_PARAM_RSA_D)};
}

// Private value and coordinates are padded to the field width, since the card side expects
// fixed-size parts rather than numbers stripped of leading zeros.
EcKey SoftEcKey(const std::string& curve) {
    PkeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.c_str()));
    if (!k) throw std::runtime_error("EC key generation");
    const size_t w = FieldLen(curve);
    return {curve, BnParam(k.get(), OSSL_PKEY_PARAM_PRIV_KEY, w), BnParam(k.get(), OSSL_PKEY_PARAM_EC_PUB_X, w),
            BnParam(k.get(), OSSL_PKEY_PARAM_EC_PUB_Y, w)};
}

Bytes RsaPublicOp(const Bytes& n, const Bytes& e, const Bytes& sig) {
    PkeyPtr k = RsaPublic(n, e);
    if (!k) return {};
    PctxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k.get(), nullptr));
    size_t len = n.size();
    Bytes out(len);
    // Encryption without padding is the bare power sig^e mod n. OpenSSL then wants the input to be
    // as long as the modulus.
    if (EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), out.data(), &len, sig.data(), sig.size()) != 1) {
        return {};
    }
    out.resize(len);
    return out;
}

bool RsaVerify(const Bytes& n, const Bytes& e, const std::string& hash, const Bytes& msg, const Bytes& sig) {
    PkeyPtr k = RsaPublic(n, e);
    if (!k) return false;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Here and in Sha, any hash name but SHA1 selects SHA-256.
    const bool ok = EVP_DigestVerifyInit(md, nullptr, hash == "SHA1" ? EVP_sha1() : EVP_sha256(), nullptr, k.get()) == 1 &&
                    EVP_DigestVerify(md, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok;
}

bool EcdsaVerify(const std::string& curve, const Bytes& x, const Bytes& y, const Bytes& hash, const Bytes& rs) {
    // An uncompressed point is 04, x, y: 49 bytes for P-192 and 65 for P-256.
    Bytes point = {0x04};
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, curve.c_str(), 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    PkeyPtr k = FromParams("EC", bld);
    // The length check comes before the split, so that r and s are each exactly one field wide, 24
    // or 32 bytes.
    if (!k || rs.size() != 2 * FieldLen(curve)) return false;
    const size_t w = rs.size() / 2;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // OpenSSL verifies DER signatures, so the raw halves are re-encoded. The signature object
    // takes ownership of both numbers, and freeing it frees them as well.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), static_cast<int>(w), nullptr),
                   BN_bin2bn(rs.data() + w, static_cast<int>(w), nullptr));
    unsigned char* der = nullptr;
    // With a null pointer passed in, OpenSSL allocates the buffer, which is released below.
    const int derLen = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    PctxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k.get(), nullptr));
    const bool ok = derLen > 0 && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                    EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(derLen), hash.data(), hash.size()) == 1;
    OPENSSL_free(der);
    return ok;
}

Bytes Sha(const std::string& hash, const Bytes& msg) {
    Bytes out(hash == "SHA1" ? 20 : 32);
    unsigned int len = 0;
    EVP_Digest(msg.data(), msg.size(), out.data(), &len, hash == "SHA1" ? EVP_sha1() : EVP_sha256(), nullptr);
    return out;
}

// The low-level contexts expose the chaining words; they are deprecated in
// OpenSSL 3, and used here only to stand in for a host that hashes the
// beginning of a message itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
Bytes ShaState(const std::string& hash, const Bytes& blocks) {
    // A partial block would stay in the context's buffer and be missing from the chaining words.
    // The hash is not finalised either, so no padding enters the state.
    if (blocks.size() % 64 != 0) throw std::invalid_argument("not whole blocks");
    std::vector<uint32_t> words;
    if (hash == "SHA1") {
        SHA_CTX c;
        SHA1_Init(&c);
        SHA1_Update(&c, blocks.data(), blocks.size());
        words = {c.h0, c.h1, c.h2, c.h3, c.h4};
    } else {
        SHA256_CTX c;
        SHA256_Init(&c);
        SHA256_Update(&c, blocks.data(), blocks.size());
        words.assign(c.h, c.h + 8);
    }
#pragma GCC diagnostic pop
    Bytes out;
    for (uint32_t w : words) {
        // High byte first: the word 0x67452301 is written as 67 45 23 01.
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(w >> shift));
    }
    return out;
}

Bytes SymEncrypt(const std::string& cipher, const Bytes& key, const Bytes& in) {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, cipher.c_str(), nullptr);
    if (c == nullptr) throw std::runtime_error(cipher);
    Bytes out(in.size() + 32);
    // Sixteen zero bytes serve AES and DES alike; DES reads the first eight and ECB ignores them.
    const unsigned char iv[16] = {};
    int n1 = 0;
    int n2 = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), iv);
    // With padding off, the input must be whole blocks, and the output is exactly as long as the
    // input.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

}  // namespace vcard_test
