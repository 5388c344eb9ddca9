// Independent computations for the secure-messaging tests, over OpenSSL's
// EVP ciphers (padding off), so that the module's mbed TLS code is checked
// against another implementation. Single DES runs as triple-DES with equal
// key halves, which the default provider offers.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace smref {

using Bytes = std::vector<uint8_t>;

inline Bytes Evp(const EVP_CIPHER* cipher, bool encrypt, const Bytes& key, const Bytes& iv,
                 const Bytes& in) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n1 = 0;
    int n2 = 0;
    const bool ok =
        EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                          encrypt ? 1 : 0) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
        EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
        EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw std::runtime_error("EVP cipher failed");
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes Sub(const Bytes& b, size_t off, size_t len) {
    return Bytes(b.begin() + off, b.begin() + off + len);
}

inline Bytes Pad80(Bytes b, size_t bs) {
    b.push_back(0x80);
    while (b.size() % bs != 0) b.push_back(0);
    return b;
}

// Single DES as EDE with K || K.
inline Bytes DesKey(const Bytes& k8) { return Cat({k8, k8}); }

// Session cipher with IV0: AES-128-CBC (mode 1) or two-key 3DES-CBC (mode 2).
inline Bytes SessionEnc(int mode, const Bytes& key, const Bytes& in, bool encrypt = true) {
    if (mode == 1) return Evp(EVP_aes_128_cbc(), encrypt, key, Bytes(16, 0), in);
    return Evp(EVP_des_ede_cbc(), encrypt, key, Bytes(8, 0), in);
}

// The secure-messaging MAC of an already padded input with the counter as IV.
inline Bytes Mac(int mode, const Bytes& macKey, const Bytes& ssc, const Bytes& in) {
    if (mode == 1) {
        const Bytes c = Evp(EVP_aes_128_cbc(), true, macKey, ssc, in);
        return Sub(c, c.size() - 16, 8);
    }
    const Bytes k1 = Sub(macKey, 0, 8);
    const Bytes k2 = Sub(macKey, 8, 8);
    const Bytes c = Evp(EVP_des_ede_cbc(), true, DesKey(k1), Sub(ssc, 0, 8), in);
    Bytes last = Sub(c, c.size() - 8, 8);
    last = Evp(EVP_des_ede_ecb(), false, DesKey(k2), {}, last);
    return Evp(EVP_des_ede_ecb(), true, DesKey(k1), {}, last);
}

// Session keys from the static keys (ECB of the derivation data).
inline Bytes DeriveKey(int mode, const Bytes& staticKey, const Bytes& derivation) {
    if (mode == 1) return Evp(EVP_aes_128_ecb(), true, staticKey, {}, derivation);
    return Evp(EVP_des_ede_ecb(), true, staticKey, {}, derivation);
}

}  // namespace smref
