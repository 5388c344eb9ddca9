// Results of the cryptographic calls of a session, checked against OpenSSL
// and the standards' vectors: digests, on-card RSA and ECDSA signatures,
// on-card decryption of OpenSSL's ciphertexts, session-key ciphers, HMAC,
// and the token variants that compute on the host for token keys.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/provider.h>

#include "alg/variants_hard.h"
#include "alg/rsa_prv_hard.h"
#include "p11/test/session_crypto_fixture.h"

namespace {

using namespace session_crypto_test;
using session_card::kUserPin;

// Gives each test one open session with the user logged in, and runs digest, signature and
// verification calls on it. The helpers share that session, so an operation has to be finished
// before another of its kind starts.
class CryptoResults : public CryptoSessions {
protected:
    void SetUp() override {
        CryptoSessions::SetUp();
        // Without a ready card no session is opened, and h_ keeps its invalid value.
        if (!ready_) return;
        h_ = Open();
        // The login comes first because MakeTokenPair needs it to generate keys on the card.
        ASSERT_EQ(CKR_OK, Login(h_, CKU_USER, kUserPin));
    }

    // The digest of msg, one-shot or in parts of `part` bytes.
    CK_RV DigestOf(CK_MECHANISM_TYPE type, const Bytes& msg, size_t part, Bytes* out) {
        CK_MECHANISM mech = {type, nullptr, 0};
        CK_RV rv = C_DigestInit(h_, &mech);
        if (rv != CKR_OK) return rv;
        // A part size of 0 selects the one-shot call; it could not drive the loop below, whose
        // step would be zero.
        if (part == 0) {
            return Output(
                [&](CK_BYTE_PTR o, CK_ULONG_PTR l) {
                    return C_Digest(h_, const_cast<uint8_t*>(msg.data()), msg.size(), o, l);
                },
                out);
        }
        // The last part is whatever remains: 3000 bytes in parts of 63 make 47 full parts and one
        // of 39. An empty message with a nonzero part size goes straight to the final call.
        for (size_t at = 0; at < msg.size(); at += part) {
            rv = C_DigestUpdate(h_, const_cast<uint8_t*>(msg.data()) + at,
                                std::min(part, msg.size() - at));
            if (rv != CKR_OK) return rv;
        }
        return Output([&](CK_BYTE_PTR o, CK_ULONG_PTR l) { return C_DigestFinal(h_, o, l); },
                      out);
    }

    // The signature of msg in parts of `part` bytes.
    CK_RV SignInParts(CK_MECHANISM mech, CK_OBJECT_HANDLE key, const Bytes& msg, size_t part,
                      Bytes* sig) {
        CK_RV rv = C_SignInit(h_, &mech, key);
        if (rv != CKR_OK) return rv;
        // part must not be 0 here, or the loop would never advance. A 777-byte message in parts of
        // 100 gives seven full parts and one of 77.
        for (size_t at = 0; at < msg.size(); at += part) {
            rv = C_SignUpdate(h_, const_cast<uint8_t*>(msg.data()) + at,
                              std::min(part, msg.size() - at));
            if (rv != CKR_OK) return rv;
        }
        return Output([&](CK_BYTE_PTR o, CK_ULONG_PTR l) { return C_SignFinal(h_, o, l); }, sig);
    }

    // The signature is taken by value because C_Verify wants a non-const pointer; the caller's
    // bytes stay as they are. There is no output, so one call after the Init ends the operation,
    // whether or not the signature is accepted.
    CK_RV VerifyOnce(CK_MECHANISM mech, CK_OBJECT_HANDLE key, const Bytes& msg, Bytes sig) {
        CK_RV rv = C_VerifyInit(h_, &mech, key);
        if (rv != CKR_OK) return rv;
        return C_Verify(h_, const_cast<uint8_t*>(msg.data()), msg.size(), sig.data(), sig.size());
    }

    CK_SESSION_HANDLE h_ = CK_INVALID_HANDLE;
};

// SHA-1 and SHA-256 are computed by the card, the others on the host; both
// equal OpenSSL's, one-shot and in parts that do not fall on block limits.
TEST_F(CryptoResults, DigestsEqualOpenSsl) {
    // 3000 bytes leave 56 over after whole blocks of 64, so the padding and length no longer fit
    // in that block and spill into another. With the 128-byte blocks of SHA384 and SHA512, 56
    // bytes are also left, but there the padding fits.
    Bytes msg(3000);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7 + 3);
    struct Case {
        CK_MECHANISM_TYPE type;
        const char* md;
    };
    const Case kCases[] = {{CKM_MD5, "MD5"},       {CKM_SHA_1, "SHA1"},
                           {CKM_SHA224, "SHA224"}, {CKM_SHA256, "SHA256"},
                           {CKM_SHA384, "SHA384"}, {CKM_SHA512, "SHA512"}};
    for (const Case& c : kCases) {
        const Bytes expected = OpenSslDigest(c.md, msg);
        // The part sizes cover one-shot, single bytes, one byte short of a 64-byte block, and
        // several blocks at once. The parts of 63 make the block boundary fall at a different
        // place in each update.
        for (size_t part : {size_t(0), size_t(1), size_t(63), size_t(1000)}) {
            Bytes got;
            ASSERT_EQ(CKR_OK, DigestOf(c.type, msg, part, &got)) << c.md << " part " << part;
            EXPECT_EQ(expected, got) << c.md << " part " << part;
        }
        // An empty message has a digest too, and the one-shot call must accept a length of zero.
        Bytes empty;
        ASSERT_EQ(CKR_OK, DigestOf(c.type, Bytes(), 0, &empty)) << c.md;
        EXPECT_EQ(OpenSslDigest(c.md, Bytes()), empty) << c.md;
    }
}

// On-card RSA-2048 signatures verify with OpenSSL; the module's own
// verification with the token's public key accepts them and refuses a
// corrupted one.
TEST_F(CryptoResults, OnCardRsaSignaturesVerifyWithOpenSsl) {
    const TokenPair pair = MakeTokenPair(CKM_RSA_PKCS_KEY_PAIR_GEN);
    // MakeTokenPair reports failure through the handles, so this stops the test before an invalid
    // one is used.
    ASSERT_NE(CK_INVALID_HANDLE, pair.priv);
    EvpKey pub(RsaPublicFrom(pair.modulus, pair.exponent));
    ASSERT_NE(nullptr, pub.key);
    const Bytes msg(777, 0x5C);
    const Bytes sha256 = OpenSslDigest("SHA256", msg);
    const Bytes digestInfo =
        Hex("3031300d060960864801650304020105000420");  // SHA-256 DigestInfo prefix
    // CKM_RSA_PKCS pads what it is given and does not hash, so the caller builds the DigestInfo:
    // 19 prefix bytes and 32 hash bytes, 51 in all.
    Bytes info = digestInfo;
    info.insert(info.end(), sha256.begin(), sha256.end());
    // The salt is as long as the SHA-256 hash, 32 bytes. The module gets this length at both
    // signing and verifying, while OpenSSL detects it.
    CK_RSA_PKCS_PSS_PARAMS pss = {CKM_SHA256, CKG_MGF1_SHA256, 32};

    // input is a reference, so info and msg must outlive the table; both are locals of this test.
    struct Case {
        const char* name;
        CK_MECHANISM mech;
        const Bytes& input;
        size_t part;  // 0: one-shot
        int padding;
    };
    const Case kCases[] = {
        {"RSA_PKCS over a DigestInfo", {CKM_RSA_PKCS, nullptr, 0}, info, 0, RSA_PKCS1_PADDING},
        {"SHA256_RSA_PKCS one-shot", {CKM_SHA256_RSA_PKCS, nullptr, 0}, msg, 0, RSA_PKCS1_PADDING},
        {"SHA256_RSA_PKCS in parts", {CKM_SHA256_RSA_PKCS, nullptr, 0}, msg, 100,
         RSA_PKCS1_PADDING},
        {"SHA256_RSA_PKCS_PSS", {CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof(pss)}, msg, 0,
         RSA_PKCS1_PSS_PADDING},
    };
    // Each case signs on the card, then checks with OpenSSL and with the module, and finally
    // repeats the module's check on a damaged signature.
    for (const Case& c : kCases) {
        Bytes sig;
        const CK_RV rv = c.part == 0 ? SignOnce(h_, c.mech, pair.priv, c.input, &sig)
                                     : SignInParts(c.mech, pair.priv, c.input, c.part, &sig);
        ASSERT_EQ(CKR_OK, rv) << c.name;
        // 2048 bits are 256 bytes, and the signature has the full width of the modulus.
        ASSERT_EQ(256u, sig.size()) << c.name;
        // OpenSSL gets msg in every case, even the one that signed info, because it hashes the
        // message and builds the same DigestInfo itself. That shows the hand-made DigestInfo and
        // the hashing mechanism lead to equivalent signatures.
        EXPECT_TRUE(OpenSslVerifyRsa(pub.key, "SHA256", c.padding, msg, sig)) << c.name;
        EXPECT_EQ(CKR_OK, VerifyOnce(c.mech, pair.pub, c.input, sig)) << c.name;
        // One flipped bit is enough for refusal. The exact code is checked, so a failure for some
        // other reason, such as a wrong length, does not pass for a refusal.
        sig[100] ^= 0x01;
        EXPECT_EQ(CKR_SIGNATURE_INVALID, VerifyOnce(c.mech, pair.pub, c.input, sig)) << c.name;
    }

    // The on-card PKCS#1 signature gives its data back through the token
    // public key's recovery.
    CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
    Bytes sig;
    // Signs again because the signatures in the loop were damaged on purpose.
    ASSERT_EQ(CKR_OK, SignOnce(h_, rsa, pair.priv, info, &sig));
    ASSERT_EQ(CKR_OK, C_VerifyRecoverInit(h_, &rsa, pair.pub));
    Bytes recovered;
    ASSERT_EQ(CKR_OK, Output(
                          [&](CK_BYTE_PTR o, CK_ULONG_PTR l) {
                              return C_VerifyRecover(h_, sig.data(), sig.size(), o, l);
                          },
                          &recovered));
    // Recovery strips the PKCS#1 padding, so the 51 bytes of the DigestInfo come back and not the
    // 256 bytes of the block.
    EXPECT_EQ(info, recovered);
}

TEST_F(CryptoResults, OnCardEcdsaP256VerifiesWithOpenSsl) {
    const TokenPair pair = MakeTokenPair(CKM_EC_KEY_PAIR_GEN);
    ASSERT_NE(CK_INVALID_HANDLE, pair.priv);
    // The pair keeps the point without its tag, and OpenSSL needs the tag to recognise the
    // uncompressed form: 1 + 64 bytes for this curve.
    Bytes point = {0x04};
    point.insert(point.end(), pair.point.begin(), pair.point.end());
    EvpKey pub(EcP256PublicFrom(point));
    ASSERT_NE(nullptr, pub.key);
    // CKM_ECDSA signs a ready hash, so the message is hashed here and both verifiers are given the
    // hash.
    const Bytes hash = OpenSslDigest("SHA256", Text("ecdsa message"));
    CK_MECHANISM ecdsa = {CKM_ECDSA, nullptr, 0};
    Bytes sig;
    ASSERT_EQ(CKR_OK, SignOnce(h_, ecdsa, pair.priv, hash, &sig));
    // The raw signature is r followed by s, 32 bytes each on P-256.
    ASSERT_EQ(64u, sig.size());
    EXPECT_TRUE(OpenSslVerifyEcdsa(pub.key, hash, sig));
    EXPECT_EQ(CKR_OK, VerifyOnce(ecdsa, pair.pub, hash, sig));
    // Byte 5 lies in r. Both verifiers must refuse the damaged signature, which also shows that
    // the OpenSSL helper is able to say no.
    sig[5] ^= 0x80;
    EXPECT_FALSE(OpenSslVerifyEcdsa(pub.key, hash, sig));
    EXPECT_EQ(CKR_SIGNATURE_INVALID, VerifyOnce(ecdsa, pair.pub, hash, sig));
}

// CKM_ECDSA on the card takes hashes of 1 to 64 bytes and signs their
// leftmost bytes up to the order's length (a shorter hash whole): OpenSSL
// verifies each signature over those bytes, and the module's verification
// over the whole hash. Longer input is refused before the card is asked.
TEST_F(CryptoResults, OnCardEcdsaCutsLongHashesToTheOrder) {
    // nLen is the length of the curve's order in bytes. It sets both how much of a hash is used
    // and, doubled, the signature size. group and params must name the same curve, one for OpenSSL
    // and one for the card.
    struct Curve {
        const char* group;
        const Bytes& params;
        size_t nLen;
    };
    const Curve kCurves[] = {{"prime256v1", kP256Params, 32}, {"prime192v1", kP192Params, 24}};
    for (const Curve& c : kCurves) {
        const TokenPair pair = MakeTokenPair(CKM_EC_KEY_PAIR_GEN, false, c.params);
        ASSERT_NE(CK_INVALID_HANDLE, pair.priv) << c.group;
        Bytes point = {0x04};
        point.insert(point.end(), pair.point.begin(), pair.point.end());
        EvpKey pub(EcPublicFrom(c.group, point));
        ASSERT_NE(nullptr, pub.key) << c.group;
        CK_MECHANISM ecdsa = {CKM_ECDSA, nullptr, 0};
        // The lengths lie around the limits: 20, 24 and 28 are below, at and above the 24-byte
        // order, 32 and 48 are at and above the 32-byte one, 64 is the longest accepted and 65 the
        // first refused.
        for (size_t len : {1, 20, 24, 28, 32, 48, 64, 65}) {
            Bytes hash(len);
            // The length enters each byte, so hashes of different lengths are not prefixes of one
            // another. The first byte is 0x80 + len, from 0x81 to 0xC1, so no hash starts with a
            // zero.
            for (size_t i = 0; i < len; ++i) hash[i] = static_cast<uint8_t>(0x80 + 13 * i + len);
            Bytes sig;
            const CK_RV rv = SignOnce(h_, ecdsa, pair.priv, hash, &sig);
            if (len > 64) {
                // SignOnce returns the first error it meets, so this holds whether the length is
                // refused at the size query or at the signing call.
                EXPECT_EQ(CKR_DATA_LEN_RANGE, rv) << c.group << " " << len;
                continue;
            }
            // A plain expectation, so that one failing length does not hide the results of the
            // others; the rest of the round is skipped just below.
            EXPECT_EQ(CKR_OK, rv) << c.group << " " << len;
            EXPECT_EQ(2 * c.nLen, sig.size()) << c.group << " " << len;
            if (rv != CKR_OK) continue;
            // The cut is made here by hand: a 48-byte hash on the 24-byte order leaves its first
            // 24 bytes, while a 20-byte hash stays whole.
            const Bytes used(hash.begin(), hash.begin() + static_cast<long>(std::min(len, c.nLen)));
            EXPECT_TRUE(OpenSslVerifyEcdsa(pub.key, used, sig)) << c.group << " " << len;
            // The module gets the uncut hash, so its verification has to cut in the same way as
            // the signature did.
            EXPECT_EQ(CKR_OK, VerifyOnce(ecdsa, pair.pub, hash, sig)) << c.group << " " << len;
        }
    }
}

// OpenSSL encrypts to the card's public key; the card decrypts. The token
// public key's own encryption round-trips through the card as well.
TEST_F(CryptoResults, OpenSslCiphertextsDecryptOnTheCard) {
    const TokenPair pair = MakeTokenPair(CKM_RSA_PKCS_KEY_PAIR_GEN);
    ASSERT_NE(CK_INVALID_HANDLE, pair.priv);
    EvpKey pub(RsaPublicFrom(pair.modulus, pair.exponent));
    // 21 bytes, well under the tightest limit here: OAEP with SHA-256 on a 2048-bit key leaves 256
    // - 2 * 32 - 2 = 190 bytes.
    const Bytes msg = Text("a secret for the card");
    CK_RSA_PKCS_OAEP_PARAMS oaep1 = {CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
    CK_RSA_PKCS_OAEP_PARAMS oaep256 = {CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr,
                                       0};
    // Left unset by many clients: an empty label.
    CK_RSA_PKCS_OAEP_PARAMS oaepUnset = {CKM_SHA_1, CKG_MGF1_SHA1, 0, nullptr, 0};
    // Not const because the parameter block holds a plain pointer to it. The block does not copy
    // the label, so the vector must stay unchanged while the mechanisms are in use.
    Bytes label = Text("abc");
    CK_RSA_PKCS_OAEP_PARAMS oaepLabel = {CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED,
                                         label.data(), label.size()};
    // The mechanism describes the padding to the module, oaepMd and label describe it to OpenSSL,
    // and the two have to agree. A null oaepMd means PKCS#1 v1.5.
    struct Case {
        const char* name;
        CK_MECHANISM mech;
        const char* oaepMd;
        Bytes label;
    };
    const Case kCases[] = {
        {"PKCS#1 v1.5", {CKM_RSA_PKCS, nullptr, 0}, nullptr, {}},
        {"OAEP SHA-1", {CKM_RSA_PKCS_OAEP, &oaep1, sizeof(oaep1)}, "SHA1", {}},
        {"OAEP SHA-256", {CKM_RSA_PKCS_OAEP, &oaep256, sizeof(oaep256)}, "SHA256", {}},
        {"OAEP SHA-256 with a label", {CKM_RSA_PKCS_OAEP, &oaepLabel, sizeof(oaepLabel)}, "SHA256",
         label},
        {"OAEP SHA-1, source unset", {CKM_RSA_PKCS_OAEP, &oaepUnset, sizeof(oaepUnset)}, "SHA1",
         {}},
    };
    for (const Case& c : kCases) {
        const Bytes ct = OpenSslRsaEncrypt(pub.key, msg, c.oaepMd, c.label);
        ASSERT_EQ(256u, ct.size()) << c.name;
        Bytes pt;
        ASSERT_EQ(CKR_OK, DecryptOnce(h_, c.mech, pair.priv, ct, &pt)) << c.name;
        // Both paddings are randomised, so ciphertexts cannot be compared with each other; the
        // recovered plaintext is the check.
        EXPECT_EQ(msg, pt) << c.name;

        // The second round replaces OpenSSL by the module's own encryption with the public key,
        // while the private side stays the same.
        Bytes own;
        ASSERT_EQ(CKR_OK, EncryptOnce(h_, c.mech, pair.pub, msg, &own)) << c.name;
        ASSERT_EQ(CKR_OK, DecryptOnce(h_, c.mech, pair.priv, own, &pt)) << c.name;
        EXPECT_EQ(msg, pt) << c.name;
    }
    // OAEP parameters the module does not take are the caller's to mend,
    // at either Init.
    CK_RSA_PKCS_OAEP_PARAMS badSource = {CKM_SHA_1, CKG_MGF1_SHA1, 0, label.data(), label.size()};
    CK_RSA_PKCS_OAEP_PARAMS badHash = {CKM_MD5, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
    const CK_MECHANISM kBadOaep[] = {
        {CKM_RSA_PKCS_OAEP, &badSource, sizeof(badSource)},
        {CKM_RSA_PKCS_OAEP, &badHash, sizeof(badHash)},
        {CKM_RSA_PKCS_OAEP, nullptr, 0},
    };
    // The loop copies each entry because the Init calls take a non-const pointer. Both are refused
    // at the Init, so no operation is left open for the next round.
    for (CK_MECHANISM mech : kBadOaep) {
        EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, C_DecryptInit(h_, &mech, pair.priv));
        EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, C_EncryptInit(h_, &mech, pair.pub));
    }
    // A ciphertext the card cannot open ends in an error, not in data.
    Bytes bad = OpenSslRsaEncrypt(pub.key, msg, nullptr);
    // The first byte is the most significant one, so the number is either too large for the
    // modulus or decrypts to a block without valid padding. The error code is left open for that
    // reason.
    bad[0] ^= 0xFF;
    Bytes pt;
    EXPECT_NE(CKR_OK, DecryptOnce(h_, {CKM_RSA_PKCS, nullptr, 0}, pair.priv, bad, &pt));
}

// Session-key ciphers equal OpenSSL's, one-shot and in parts, both ways.
TEST_F(CryptoResults, SessionKeyCiphersEqualOpenSsl) {
    // 32 bytes for AES-256; the DES3 key below has 24 bytes made of three different 8-byte keys,
    // so a mix-up of their order would show.
    const Bytes aesKey = Hex("603e01f07fb708a8cd9928c3910cfcdb4f14896a908d0f7920f142acd9071d5f");
    const Bytes des3Key = Hex("0123456789abcdef23456789abcdef01456789abcdef0123");
    const Bytes iv16 = Hex("000102030405060708090a0b0c0d0e0f");
    const Bytes iv8 = Hex("1234567890abcdef");
    Bytes msg(1000);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i);
    // key and iv are references to the locals above, which must outlive the table. cipher and pad
    // describe to OpenSSL what mech describes to the module.
    struct Case {
        const char* name;
        CK_KEY_TYPE keyType;
        const Bytes& key;
        CK_MECHANISM_TYPE mech;
        const Bytes& iv;
        const EVP_CIPHER* cipher;
        bool pad;
        size_t len;  // message bytes used
    };
    // With padding, 1000 and 992 bytes both become 1008 under AES: the first gains 8 bytes, the
    // second a whole block. For DES3, 999 bytes gain a single byte, and the unpadded mode needs
    // whole blocks: 992 is 124 blocks of 8.
    const Case kCases[] = {
        {"AES-256-CBC-PAD", CKK_AES, aesKey, CKM_AES_CBC_PAD, iv16, EVP_aes_256_cbc(), true, 1000},
        {"AES-256-CBC-PAD whole blocks", CKK_AES, aesKey, CKM_AES_CBC_PAD, iv16, EVP_aes_256_cbc(),
         true, 992},
        {"DES3-CBC", CKK_DES3, des3Key, CKM_DES3_CBC, iv8, EVP_des_ede3_cbc(), false, 992},
        {"DES3-CBC-PAD", CKK_DES3, des3Key, CKM_DES3_CBC_PAD, iv8, EVP_des_ede3_cbc(), true, 999},
    };
    for (const Case& c : kCases) {
        const Bytes in(msg.begin(), msg.begin() + c.len);
        const CK_OBJECT_HANDLE key = AddSessionKey(SecretKey(c.keyType, c.key));
        // The mechanism points at the IV rather than copying it. The same mechanism serves three
        // Inits, and each has to start from this IV again.
        CK_MECHANISM mech = {c.mech, const_cast<uint8_t*>(c.iv.data()), c.iv.size()};
        const Bytes expected = OpenSslCipher(c.cipher, c.key, c.iv, in, c.pad);
        Bytes ct;
        ASSERT_EQ(CKR_OK, EncryptOnce(h_, mech, key, in, &ct)) << c.name;
        EXPECT_EQ(expected, ct) << c.name;

        // In parts of 77 bytes.
        ASSERT_EQ(CKR_OK, C_EncryptInit(h_, &mech, key)) << c.name;
        Bytes parts;
        Bytes out(in.size() + 32);
        // 77 is a multiple of neither 8 nor 16, so the module must carry a partial block between
        // updates: after the first AES part, 64 bytes are whole blocks and 13 are left over.
        for (size_t at = 0; at < in.size(); at += 77) {
            // Set anew in each round, because the call replaces the buffer size with the number of
            // bytes it wrote.
            CK_ULONG len = out.size();
            ASSERT_EQ(CKR_OK, C_EncryptUpdate(h_, const_cast<uint8_t*>(in.data()) + at,
                                              std::min<size_t>(77, in.size() - at), out.data(),
                                              &len))
                << c.name;
            parts.insert(parts.end(), out.begin(), out.begin() + len);
        }
        // The final call delivers what was held back, including any padding block. The comparison
        // is made on the joined output, so it does not matter in which update a block appears.
        CK_ULONG len = out.size();
        ASSERT_EQ(CKR_OK, C_EncryptFinal(h_, out.data(), &len)) << c.name;
        parts.insert(parts.end(), out.begin(), out.begin() + len);
        EXPECT_EQ(expected, parts) << c.name;

        Bytes pt;
        // Decrypts the one-shot ciphertext; getting exactly the input back shows that the padding
        // was also removed.
        ASSERT_EQ(CKR_OK, DecryptOnce(h_, mech, key, ct, &pt)) << c.name;
        EXPECT_EQ(in, pt) << c.name;
    }
}

// HMAC-SHA1 test cases 1 and 2 of RFC 2202, signed and verified through
// the session; a corrupted MAC is refused.
TEST_F(CryptoResults, HmacSha1Rfc2202) {
    // The expected MAC is written down as a vector here, so this test does not rely on OpenSSL for
    // its result.
    struct Case {
        Bytes key;
        Bytes data;
        Bytes mac;
    };
    const Case kCases[] = {
        {Bytes(20, 0x0b), Text("Hi There"), Hex("b617318655057264e28bc0b6fb378c8ef146be00")},
        {Text("Jefe"), Text("what do ya want for nothing?"),
         Hex("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79")},
    };
    CK_MECHANISM mech = {CKM_SHA_1_HMAC, nullptr, 0};
    for (const Case& c : kCases) {
        // The keys have 20 and 4 bytes, so the generic secret type has to accept lengths that fit
        // no block cipher.
        const CK_OBJECT_HANDLE key = AddSessionKey(SecretKey(CKK_GENERIC_SECRET, c.key));
        Bytes mac;
        ASSERT_EQ(CKR_OK, SignOnce(h_, mech, key, c.data, &mac));
        EXPECT_EQ(c.mac, mac);
        // Verifies the MAC from the vector, not the one just computed, so signing and verifying
        // are checked independently.
        EXPECT_EQ(CKR_OK, VerifyOnce(mech, key, c.data, c.mac));
        Bytes bad = c.mac;
        // Changes the last of the 20 bytes, which a comparison that stopped early would miss.
        bad[19] ^= 1;
        EXPECT_EQ(CKR_SIGNATURE_INVALID, VerifyOnce(mech, key, c.data, bad));
    }
}

// RC2 and RC4 token keys reach the token's variants, which compute on the
// host; the results equal OpenSSL's (legacy provider).
TEST_F(CryptoResults, TokenRc2AndRc4VariantsEqualOpenSsl) {
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading a provider explicitly stops OpenSSL from loading the default one by itself, so it is
    // loaded here as well; other algorithms would otherwise be unavailable while this test runs.
    OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
    if (legacy == nullptr) GTEST_SKIP() << "OpenSSL's legacy provider is not installed";
    const Bytes key = Hex("88bca90e90875a7f0f79c384627bafb2");
    const Bytes iv8 = Hex("0001020304050607");
    Bytes msg(200);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(255 - i);
    // The RC2 parameters: effective key bits, then (CBC) the IV.
    struct Rc2CbcParams {
        CK_ULONG effectiveBits;
        uint8_t iv[8];
    } rc2Cbc;
    // 128 effective bits make use of the whole 16-byte key. RC2 gives another result for a
    // different number of effective bits, even with the same key.
    rc2Cbc.effectiveBits = 128;
    memcpy(rc2Cbc.iv, iv8.data(), 8);
    CK_ULONG rc2Bits = 128;
    // Fetched ciphers are owned by the caller, unlike the ones from EVP_aes_256_cbc and its kind,
    // and are freed at the end of the test.
    EVP_CIPHER* rc2 = EVP_CIPHER_fetch(nullptr, "RC2-CBC", nullptr);
    EVP_CIPHER* rc2ecb = EVP_CIPHER_fetch(nullptr, "RC2-ECB", nullptr);
    EVP_CIPHER* rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
    ASSERT_NE(nullptr, rc2);
    ASSERT_NE(nullptr, rc4);
    struct Case {
        const char* name;
        CK_KEY_TYPE keyType;
        CK_MECHANISM mech;
        const EVP_CIPHER* cipher;
        const Bytes& iv;
        bool pad;
        size_t len;
    };
    // A named object because Case holds a reference. OpenSslCipher turns the empty vector into a
    // null IV.
    const Bytes noIv;
    // RC2 has 8-byte blocks: 199 bytes are padded to 200, and the unpadded modes get 200 bytes,
    // which is 25 whole blocks. RC4 is a stream cipher, so its 199 bytes need no padding.
    const Case kCases[] = {
        {"RC2-CBC-PAD", CKK_RC2, {CKM_RC2_CBC_PAD, &rc2Cbc, sizeof(rc2Cbc)}, rc2, iv8, true, 199},
        {"RC2-CBC", CKK_RC2, {CKM_RC2_CBC, &rc2Cbc, sizeof(rc2Cbc)}, rc2, iv8, false, 200},
        {"RC2-ECB", CKK_RC2, {CKM_RC2_ECB, &rc2Bits, sizeof(rc2Bits)}, rc2ecb, noIv, false, 200},
        {"RC4", CKK_RC4, {CKM_RC4, nullptr, 0}, rc4, noIv, false, 199},
    };
    for (const Case& c : kCases) {
        // SecretKey puts CKA_TOKEN as false; it is given again here as true, because this object
        // goes into the slot's object list rather than to the session's.
        auto obj = SecretKey(c.keyType, key)
                       .Bool(CKA_TOKEN, true)
                       .Ulong(CKA_VENDOR_KEY_FID, 0x0521)
                       .Make();
        ASSERT_TRUE(obj) << c.name;
        const CK_OBJECT_HANDLE h = AddTokenObject(obj);
        ASSERT_NE(CK_INVALID_HANDLE, h) << c.name;
        const Bytes in(msg.begin(), msg.begin() + c.len);
        const Bytes expected = OpenSslCipher(c.cipher, key, c.iv, in, c.pad);
        Bytes ct;
        ASSERT_EQ(CKR_OK, EncryptOnce(h_, c.mech, h, in, &ct)) << c.name;
        EXPECT_EQ(expected, ct) << c.name;
        Bytes pt;
        // The decryption is started by hand instead of through DecryptOnce, so that the context
        // can be looked at while the operation is active.
        CK_MECHANISM mech = c.mech;
        ASSERT_EQ(CKR_OK, C_DecryptInit(h_, &mech, h)) << c.name;
        // The token's own class serves the token key.
        Alg* ctx = SessionOf(h_)->GetContext(SessionCtx::Decrypt);
        // Accepts any of the four classes, so it shows that a token variant was chosen, not which
        // one belongs to the case; the compared plaintext covers that.
        EXPECT_TRUE(dynamic_cast<RC2CBCPADHardDec*>(ctx) != nullptr ||
                    dynamic_cast<RC2CBCHardDec*>(ctx) != nullptr ||
                    dynamic_cast<RC2ECBHardDec*>(ctx) != nullptr ||
                    dynamic_cast<RC4HardDec*>(ctx) != nullptr)
            << c.name;
        // Finishes the operation begun above, which also leaves the session free for the next
        // case.
        ASSERT_EQ(CKR_OK, Output(
                              [&](CK_BYTE_PTR o, CK_ULONG_PTR l) {
                                  return C_Decrypt(h_, ct.data(), ct.size(), o, l);
                              },
                              &pt))
            << c.name;
        EXPECT_EQ(in, pt) << c.name;
    }
    // The ciphers come from the providers, so they are released before the providers are unloaded.
    EVP_CIPHER_free(rc2);
    EVP_CIPHER_free(rc2ecb);
    EVP_CIPHER_free(rc4);
    OSSL_PROVIDER_unload(legacy);
    if (base != nullptr) OSSL_PROVIDER_unload(base);
}

}  // namespace
