// Keys for the cryptographic calls of a session on the formatted virtual
// card: session keys placed in the session-object manager, token key pairs
// made by the card and placed in the slot's object list, and the OpenSSL
// side that checks the results.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "alg/alg.h"
#include "alg/alg_factory.h"
#include "alg/test/key_template.h"
#include "common/obj_mgr_with_cont.h"
#include "common/objects/obj_attr.h"
#include "common/slot.h"
#include "p11/p11_session_manager.h"
#include "p11/session_object_manager.h"
#include "p11/slot_lock_guard.h"
#include "p11/test/session_card_fixture.h"

namespace session_crypto_test {

using alg_test::KeyTemplate;
using Bytes = std::vector<uint8_t>;

// Copies the characters up to the terminating zero and leaves that zero out, so the bytes compare
// directly with what a token call returns. The argument must not be null, because strlen reads it.
inline Bytes Text(const char* s) { return Bytes(s, s + strlen(s)); }

inline Bytes Hex(const std::string& hex) { return alg_test::FromHex(hex); }

// The buffer starts at the largest digest size OpenSSL knows and is cut to the length EVP_Digest
// reports, for example from 64 bytes to 20 for SHA1. The name must be one that
// EVP_get_digestbyname finds.
inline Bytes OpenSslDigest(const char* md, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_get_digestbyname(md), nullptr);
    out.resize(len);
    return out;
}

// An OpenSSL key of ours: the session-key twin of a module key.
struct EvpKey {
    // Owned by this struct and freed in the destructor, where a null key is harmless. Copying is
    // deleted because two owners would free the same key twice.
    EVP_PKEY* key = nullptr;
    explicit EvpKey(EVP_PKEY* k = nullptr) : key(k) {}
    ~EvpKey() { EVP_PKEY_free(key); }
    EvpKey(const EvpKey&) = delete;
    EvpKey& operator=(const EvpKey&) = delete;
};

// Gives the shortest big-endian form without leading zero bytes: 65537 becomes the three bytes 01
// 00 01, and zero becomes an empty vector. A value whose top byte happens to be zero therefore
// comes out shorter than its nominal width.
inline Bytes BnBytes(const BIGNUM* bn) {
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

// Builds a public key from big-endian modulus and exponent. The caller owns the result and sees a
// failed import as null, which is why the tests wrap it in EvpKey.
inline EVP_PKEY* RsaPublicFrom(const Bytes& n, const Bytes& e) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
    // The builder refers to the two BIGNUMs until this call copies their values into the parameter
    // array, so they must stay alive at least this far. They are freed at the end with the rest.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    return pkey;
}

// The point must carry its leading 04 tag, which TokenPair::point lacks, so callers put it back
// before calling. The caller owns the returned key; a failed import leaves it null.
inline EVP_PKEY* EcPublicFrom(const char* group, const Bytes& point) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // A size of 0 tells the builder to measure the zero-terminated group name itself.
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return pkey;
}

inline EVP_PKEY* EcP256PublicFrom(const Bytes& point) { return EcPublicFrom("prime256v1", point); }

// OpenSSL's verdict on an RSA signature of msg (hashed with md).
inline bool OpenSslVerifyRsa(EVP_PKEY* key, const char* md, int padding, const Bytes& msg,
                             const Bytes& sig) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Set by EVP_DigestVerifyInit and owned by ctx, so it is freed along with ctx and must not be
    // freed separately.
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = EVP_DigestVerifyInit(ctx, &pctx, EVP_get_digestbyname(md), nullptr, key) == 1;
    // PKCS#1 v1.5 is OpenSSL's default for an RSA key, so just PSS needs setting up. With the
    // automatic salt length OpenSSL reads the length out of the signature, so this check does not
    // pin the salt size the signer used.
    if (ok && padding == RSA_PKCS1_PSS_PADDING) {
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, padding) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) == 1;
    }
    // Takes the message itself, not its hash, because the digest is computed inside. The
    // comparison with 1 matters: a mismatch gives 0 and other errors may give a negative value,
    // which would count as true in a plain test.
    ok = ok && EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// OpenSSL's verdict on a raw r|s ECDSA signature of a hash.
inline bool OpenSslVerifyEcdsa(EVP_PKEY* key, const Bytes& hash, const Bytes& rs) {
    // r and s have equal width in the raw form, so a 64-byte signature splits into two 32-byte
    // numbers.
    const size_t half = rs.size() / 2;
    ECDSA_SIG* s = ECDSA_SIG_new();
    // Ownership of both numbers passes to the signature object, and ECDSA_SIG_free releases them
    // with it.
    ECDSA_SIG_set0(s, BN_bin2bn(rs.data(), static_cast<int>(half), nullptr),
                   BN_bin2bn(rs.data() + half, static_cast<int>(half), nullptr));
    // Starting from null makes i2d_ECDSA_SIG allocate the buffer, which is why it is released with
    // OPENSSL_free below. The DER form is needed because EVP_PKEY_verify does not accept raw r|s.
    unsigned char* der = nullptr;
    const int derLen = i2d_ECDSA_SIG(s, &der);
    ECDSA_SIG_free(s);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // The hash goes in as it is, with no digest set on the context, so the caller decides exactly
    // which bytes are verified.
    const bool ok = derLen > 0 && EVP_PKEY_verify_init(ctx) == 1 &&
                    EVP_PKEY_verify(ctx, der, static_cast<size_t>(derLen), hash.data(),
                                    hash.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
    return ok;
}

// OpenSSL's RSA encryption to a public key; oaepMd NULL for PKCS#1 v1.5.
inline Bytes OpenSslRsaEncrypt(EVP_PKEY* key, const Bytes& msg, const char* oaepMd,
                               const Bytes& label = Bytes()) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_encrypt_init(ctx);
    if (oaepMd != nullptr) {
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_get_digestbyname(oaepMd));
        // The mask generation hash is set to the OAEP hash, matching mechanism parameters that
        // pair, say, CKM_SHA256 with CKG_MGF1_SHA256. A differing pair would need its own argument
        // here.
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_get_digestbyname(oaepMd));
        if (!label.empty()) {
            // The set0 call takes ownership of the buffer and later frees it with OpenSSL's
            // allocator, so it gets a copy rather than the vector's own memory. With an empty
            // label nothing is set and OpenSSL keeps its default empty label.
            auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(label.data(), label.size()));
            EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, copy, static_cast<int>(label.size()));
        }
    } else {
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    }
    size_t len = 0;
    // The first call, with a null buffer, just asks for the output size: 256 bytes for a 2048-bit
    // key. The second one encrypts.
    EVP_PKEY_encrypt(ctx, nullptr, &len, msg.data(), msg.size());
    Bytes out(len);
    EVP_PKEY_encrypt(ctx, out.data(), &len, msg.data(), msg.size());
    out.resize(len);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// A symmetric cipher of OpenSSL (padding on or off) over one message.
inline Bytes OpenSslCipher(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv,
                           const Bytes& msg, bool pad, bool encrypt = true) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Leaves room for the padding block: with 16-byte blocks and padding on, 992 bytes grow to
    // 1008.
    Bytes out(msg.size() + 32);
    int len = 0;
    int total = 0;
    // The cipher is set first without a key, then the key length, then the key and IV. Ciphers of
    // variable key length such as RC2 and RC4 must know the length before the key is read.
    EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size()));
    // An empty iv is passed as null, for modes that take none, such as ECB and RC4.
    EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                      encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    EVP_CipherUpdate(ctx, out.data(), &len, msg.data(), static_cast<int>(msg.size()));
    total = len;
    // The last block goes behind what Update wrote, and its own length is added to the total. With
    // padding off and whole blocks it adds nothing.
    EVP_CipherFinal_ex(ctx, out.data() + total, &len);
    total += len;
    out.resize(static_cast<size_t>(total));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// A session-key template: class, key type and the given flags, not on the
// token.
inline KeyTemplate SecretKey(CK_KEY_TYPE type, const Bytes& value) {
    // Both cipher and signature flags are set, so one template serves the encryption tests as well
    // as HMAC. The template is returned unmade, and a caller can add attributes before Make, as
    // the RC2 and RC4 test does.
    KeyTemplate t;
    t.Ulong(CKA_CLASS, CKO_SECRET_KEY)
        .Ulong(CKA_KEY_TYPE, type)
        .Bytes(CKA_VALUE, value)
        .Bool(CKA_TOKEN, false)
        .Bool(CKA_PRIVATE, false)
        .Bool(CKA_ENCRYPT, true)
        .Bool(CKA_DECRYPT, true)
        .Bool(CKA_SIGN, true)
        .Bool(CKA_VERIFY, true);
    return t;
}

// An RSA key pair of OpenSSL as session-key templates (1024 bits: the
// session rules are the point, not the key size).
struct SoftRsa {
    // A plain pointer without a destructor: SharedSoftRsa keeps the single instance in a static,
    // and the key lives until the process ends.
    EVP_PKEY* key = nullptr;
    KeyTemplate priv;
    KeyTemplate pub;
};

// The key is generated on the first call and shared by later callers, since the static is
// initialised once. Tests get a const reference, so they copy a template before changing it.
inline const SoftRsa& SharedSoftRsa() {
    static SoftRsa rsa = [] {
        SoftRsa r;
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024);
        EVP_PKEY_keygen(ctx, &r.key);
        EVP_PKEY_CTX_free(ctx);
        auto part = [&](const char* name) {
            BIGNUM* bn = nullptr;
            // OpenSSL allocates the number because bn is null on entry. It is cleared on release,
            // as the same helper also fetches the private parts.
            EVP_PKEY_get_bn_param(r.key, name, &bn);
            Bytes out = BnBytes(bn);
            BN_clear_free(bn);
            return out;
        };
        const Bytes n = part(OSSL_PKEY_PARAM_RSA_N);
        const Bytes e = part(OSSL_PKEY_PARAM_RSA_E);
        // The private template carries the modulus, both exponents and the CRT values, so the
        // whole key is in the object and no card is needed. Each part is in the shortest form from
        // BnBytes.
        r.priv.Ulong(CKA_CLASS, CKO_PRIVATE_KEY)
            .Ulong(CKA_KEY_TYPE, CKK_RSA)
            .Bool(CKA_TOKEN, false)
            .Bool(CKA_PRIVATE, false)
            .Bool(CKA_SIGN, true)
            .Bool(CKA_SIGN_RECOVER, true)
            .Bool(CKA_DECRYPT, true)
            .Bytes(CKA_MODULUS, n)
            .Bytes(CKA_PUBLIC_EXPONENT, e)
            .Bytes(CKA_PRIVATE_EXPONENT, part(OSSL_PKEY_PARAM_RSA_D))
            .Bytes(CKA_PRIME_1, part(OSSL_PKEY_PARAM_RSA_FACTOR1))
            .Bytes(CKA_PRIME_2, part(OSSL_PKEY_PARAM_RSA_FACTOR2))
            .Bytes(CKA_EXPONENT_1, part(OSSL_PKEY_PARAM_RSA_EXPONENT1))
            .Bytes(CKA_EXPONENT_2, part(OSSL_PKEY_PARAM_RSA_EXPONENT2))
            .Bytes(CKA_COEFFICIENT, part(OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
        r.pub.Ulong(CKA_CLASS, CKO_PUBLIC_KEY)
            .Ulong(CKA_KEY_TYPE, CKK_RSA)
            .Bool(CKA_TOKEN, false)
            .Bool(CKA_PRIVATE, false)
            .Bool(CKA_ENCRYPT, true)
            .Bool(CKA_VERIFY, true)
            .Bool(CKA_VERIFY_RECOVER, true)
            .Bytes(CKA_MODULUS, n)
            .Bytes(CKA_PUBLIC_EXPONENT, e);
        return r;
    }();
    return rsa;
}

// Handles start out invalid and stay so when MakeTokenPair stops early, so a test checks the
// handle before using the pair. The public values are kept here for the OpenSSL side, with the RSA
// or the EC fields filled according to the mechanism.
struct TokenPair {
    CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE priv = CK_INVALID_HANDLE;
    Bytes modulus;   // RSA
    Bytes exponent;  // RSA
    Bytes point;     // EC: uncompressed point without its 04 tag
};

// Values for CKA_EC_PARAMS that differ in their last byte. The first is the default curve of
// MakeTokenPair, and the curve given to OpenSSL must match the one chosen here.
const Bytes kP256Params = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const Bytes kP192Params = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01};

// Helpers that put keys where the session calls can find them by handle, and wrappers that run an
// Init with its operation. Keys bypass C_CreateObject and C_GenerateKeyPair, so a test of a cipher
// or signature does not depend on those calls.
class CryptoSessions : public session_card::CardSessions {
protected:
    // A session key: placed straight into the session-object manager.
    CK_OBJECT_HANDLE AddSessionKey(const KeyTemplate& t) {
        // Make gives null when no object comes of the template; that and a refused AddObject both
        // reach the test as an invalid handle.
        std::shared_ptr<IObj> key = t.Make();
        if (!key) return CK_INVALID_HANDLE;
        if (GetSessionManager()->GetSessionObjectManager()->AddObject(key) != CKR_OK)
            return CK_INVALID_HANDLE;
        return key->GetHandle();
    }

    // A token object placed in the slot's object list.
    CK_OBJECT_HANDLE AddTokenObject(const std::shared_ptr<IObj>& obj) {
        std::shared_ptr<Slot> slot = GetSlotManager()->GetSlot(slotId_);
        // The lock is taken by hand so that a failure can be reported, and the guard is built
        // after it has succeeded.
        if (!slot || slot->Lock() != CKR_OK) return CK_INVALID_HANDLE;
        SlotLockGuard guard(slot);
        if (slot->GetObjectManager()->AddObject(obj) != CKR_OK) return CK_INVALID_HANDLE;
        return obj->GetHandle();
    }

    // A key pair generated by the card (the user must be logged in).
    // mechanism: CKM_RSA_PKCS_KEY_PAIR_GEN (2048 bits) or CKM_EC_KEY_PAIR_GEN
    // (on the curve of ecParams).
    TokenPair MakeTokenPair(CK_MECHANISM_TYPE mechanism, bool alwaysAuth = false,
                            const Bytes& ecParams = kP256Params) {
        TokenPair out;
        // Every mechanism other than the RSA one is treated as EC below.
        const bool rsa = mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN;
        KeyTemplate pubT;
        // Encryption and recovery are enabled for RSA alone, while verification is enabled for
        // both key types.
        pubT.Ulong(CKA_CLASS, CKO_PUBLIC_KEY)
            .Ulong(CKA_KEY_TYPE, rsa ? CKK_RSA : CKK_EC)
            .Bool(CKA_TOKEN, true)
            .Bool(CKA_PRIVATE, false)
            .Bool(CKA_ENCRYPT, rsa)
            .Bool(CKA_VERIFY, true)
            .Bool(CKA_VERIFY_RECOVER, rsa);
        KeyTemplate privT;
        privT.Ulong(CKA_CLASS, CKO_PRIVATE_KEY)
            .Ulong(CKA_KEY_TYPE, rsa ? CKK_RSA : CKK_EC)
            .Bool(CKA_TOKEN, true)
            .Bool(CKA_PRIVATE, true)
            .Bool(CKA_SIGN, true)
            .Bool(CKA_SIGN_RECOVER, rsa)
            .Bool(CKA_DECRYPT, rsa)
            .Bool(CKA_ALWAYS_AUTHENTICATE, alwaysAuth);
        // The modulus size belongs to the public template alone, whereas the curve goes into both,
        // so that each EC object knows its curve.
        if (rsa) {
            pubT.Ulong(CKA_MODULUS_BITS, 2048);
        } else {
            pubT.Bytes(CKA_EC_PARAMS, ecParams);
            privT.Bytes(CKA_EC_PARAMS, ecParams);
        }
        std::shared_ptr<IObj> pub = pubT.Make();
        std::shared_ptr<IObj> priv = privT.Make();
        if (!pub || !priv) return out;
        {
            // This block ends the guard's life before AddTokenObject runs below, because that
            // method locks the same slot itself.
            std::shared_ptr<Slot> slot = GetSlotManager()->GetSlot(slotId_);
            if (!slot || slot->Lock() != CKR_OK) return out;
            SlotLockGuard guard(slot);
            CK_MECHANISM mech = {mechanism, nullptr, 0};
            Alg* raw = nullptr;
            if (slot->GetAlgFactory()->CreateGenerateKeyPair(&mech, pub, priv, &raw) != CKR_OK)
                return out;
            // The factory hands back a raw pointer that the caller must delete; from here every
            // return path does so.
            std::unique_ptr<Alg> gen(raw);
            // Nothing goes in or out through the arguments: the results land in pub and priv,
            // which the factory was given, and are read from pub afterwards.
            if (gen->Execute(nullptr, 0, nullptr, nullptr) != CKR_OK) return out;
        }
        if (rsa) {
            GetAttrModulus(pub.get(), out.modulus);
            GetAttrPublicExponent(pub.get(), out.exponent);
        } else {
            GetAttrEcPoint(pub.get(), out.point);
        }
        // The objects enter the slot's list after generation has succeeded, so a failed run leaves
        // no half-made key there.
        out.pub = AddTokenObject(pub);
        out.priv = AddTokenObject(priv);
        return out;
    }

    // The output of a one-shot or final call, with a size query first.
    template <typename Call>
    CK_RV Output(Call call, Bytes* out) {
        CK_ULONG len = 0;
        // A null buffer asks for the length and, by PKCS#11 rules, leaves the operation active, so
        // the second call can finish it. An error at this stage is returned as it is, and out
        // stays untouched.
        CK_RV rv = call(nullptr, &len);
        if (rv != CKR_OK) return rv;
        out->assign(len, 0);
        rv = call(out->data(), &len);
        // The size query may name an upper bound, so the buffer is cut to the length really
        // written. A decryption, for example, can yield fewer bytes than first announced.
        if (rv == CKR_OK) out->resize(len);
        return rv;
    }

    // The mechanism is taken by value because C_SignInit wants a non-const pointer, which lets
    // callers pass entries of const tables. Its parameter block is not copied and must outlive the
    // call. The return value may come from the Init, the size query or the signing itself.
    CK_RV SignOnce(CK_SESSION_HANDLE h, CK_MECHANISM mech, CK_OBJECT_HANDLE key, const Bytes& msg,
                   Bytes* sig) {
        CK_RV rv = C_SignInit(h, &mech, key);
        if (rv != CKR_OK) return rv;
        return Output(
            [&](CK_BYTE_PTR o, CK_ULONG_PTR l) {
                return C_Sign(h, const_cast<CK_BYTE_PTR>(msg.data()), msg.size(), o, l);
            },
            sig);
    }

    // Same shape as SignOnce: the first code other than CKR_OK is returned, whichever step gave
    // it, and out is meaningful on CKR_OK.
    CK_RV DecryptOnce(CK_SESSION_HANDLE h, CK_MECHANISM mech, CK_OBJECT_HANDLE key,
                      const Bytes& in, Bytes* out) {
        CK_RV rv = C_DecryptInit(h, &mech, key);
        if (rv != CKR_OK) return rv;
        return Output(
            [&](CK_BYTE_PTR o, CK_ULONG_PTR l) {
                return C_Decrypt(h, const_cast<CK_BYTE_PTR>(in.data()), in.size(), o, l);
            },
            out);
    }

    // Takes the same steps for encryption. Randomised paddings make the output differ from call to
    // call, so tests of those compare after decrypting.
    CK_RV EncryptOnce(CK_SESSION_HANDLE h, CK_MECHANISM mech, CK_OBJECT_HANDLE key,
                      const Bytes& in, Bytes* out) {
        CK_RV rv = C_EncryptInit(h, &mech, key);
        if (rv != CKR_OK) return rv;
        return Output(
            [&](CK_BYTE_PTR o, CK_ULONG_PTR l) {
                return C_Encrypt(h, const_cast<CK_BYTE_PTR>(in.data()), in.size(), o, l);
            },
            out);
    }
};

}  // namespace session_crypto_test
