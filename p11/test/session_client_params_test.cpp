// What the common PKCS#11 clients send: raw RSA-PSS with the MGF of its own
// hash, raw RSA decryption that keeps the block's leading zeros, CBC IVs of
// the wrong length, and boolean and number attributes of the wrong length in
// the templates of new objects. Results are checked with OpenSSL.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "p11/test/object_templates.h"
#include "p11/test/session_crypto_fixture.h"

namespace {

using namespace session_crypto_test;
using object_test::Tmpl;
using session_card::kUserPin;

const char* MdName(CK_MECHANISM_TYPE hash) {
    switch (hash) {
    case CKM_SHA_1: return "SHA1";
    case CKM_SHA256: return "SHA256";
    case CKM_SHA384: return "SHA384";
    case CKM_SHA512: return "SHA512";
    default: return "";
    }
}

// OpenSSL's verdict on a PSS signature of a hash, masked with MGF1 over mgfMd.
bool OpenSslVerifyPss(EVP_PKEY* key, const char* md, const char* mgfMd, const Bytes& hash,
                      const Bytes& sig) {
    // The && chain stops at the first step that fails, so a setup error comes out as false, just
    // like a bad signature. The salt length is taken from the signature itself (AUTO), so a true
    // result says nothing about which salt length the signer used.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    const bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(ctx, EVP_get_digestbyname(md)) == 1 &&
                    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_get_digestbyname(mgfMd)) == 1 &&
                    EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_AUTO) == 1 &&
                    EVP_PKEY_verify(ctx, sig.data(), sig.size(), hash.data(), hash.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// OpenSSL's PSS signature of a hash, masked with MGF1 over mgfMd.
Bytes OpenSslSignPss(EVP_PKEY* key, const char* md, const char* mgfMd, const Bytes& hash) {
    // The salt is as long as the hash, the same length the tests declare in their PSS parameters.
    // On input len is the room in the buffer, on success the bytes written. A failure is returned
    // as an empty signature, which a caller can tell by its size.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = static_cast<size_t>(EVP_PKEY_get_size(key));
    Bytes sig(len);
    const bool ok = EVP_PKEY_sign_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(ctx, EVP_get_digestbyname(md)) == 1 &&
                    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_get_digestbyname(mgfMd)) == 1 &&
                    EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
                    EVP_PKEY_sign(ctx, sig.data(), &len, hash.data(), hash.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    sig.resize(ok ? len : 0);
    return sig;
}

// m^e mod n: the raw RSA encryption of a k-byte block.
Bytes OpenSslRawEncrypt(EVP_PKEY* key, const Bytes& block) {
    // Without padding OpenSSL needs a block exactly as long as the modulus and smaller than it as
    // a number. The blocks in these tests start with a zero byte, which guarantees the second
    // condition. A failure gives empty output.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes out(block.size());
    size_t len = out.size();
    const bool ok = EVP_PKEY_encrypt_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                    EVP_PKEY_encrypt(ctx, out.data(), &len, block.data(), block.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok ? len : 0);
    return out;
}

class ClientParams : public CryptoSessions {
protected:
    void SetUp() override {
        CryptoSessions::SetUp();
        // A fatal failure in the base SetUp returns from that function only, so the flag has to be
        // checked before a session is opened here.
        if (!ready_) return;
        h_ = Open();
        ASSERT_EQ(CKR_OK, Login(h_, CKU_USER, kUserPin));
    }

    // An RSA-2048 pair made by the card, for every use these tests need.
    void CardRsaPair(CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* prv) {
        // ASSERT needs a void function, which is why the handles come back through pointers. A
        // failure ends this helper but not the test that called it.
        CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        Tmpl pubT;
        pubT.Bool(CKA_TOKEN, true).Ulong(CKA_MODULUS_BITS, 2048).Bool(CKA_ENCRYPT, true)
            .Bool(CKA_VERIFY, true);
        Tmpl prvT;
        prvT.Bool(CKA_TOKEN, true).Bool(CKA_UNWRAP, true).Bool(CKA_DECRYPT, true)
            .Bool(CKA_SIGN, true);
        ASSERT_EQ(CKR_OK, C_GenerateKeyPair(h_, &mech, pubT.data(), pubT.size(), prvT.data(),
                                            prvT.size(), pub, prv));
    }
    // Asks twice: with a null pValue the call only reports the length, then the buffer of that
    // size is filled. For the modulus of a 2048-bit key the first call reports 256. An error in
    // either call gives empty Bytes.
    Bytes ReadBytes(CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE a = {type, nullptr, 0};
        if (C_GetAttributeValue(h_, obj, &a, 1) != CKR_OK) return Bytes();
        Bytes out(a.ulValueLen);
        a.pValue = out.data();
        if (C_GetAttributeValue(h_, obj, &a, 1) != CKR_OK) return Bytes();
        return out;
    }
    // An error from Init is returned at once and C_Verify is not reached, so the code alone does
    // not tell which of the two calls refused. mech and sig are copies because the PKCS#11
    // prototypes take non-const pointers. The parameter block inside mech is not copied and must
    // outlive the call.
    CK_RV VerifyOnce(CK_MECHANISM mech, CK_OBJECT_HANDLE key, const Bytes& msg, Bytes sig) {
        CK_RV rv = C_VerifyInit(h_, &mech, key);
        if (rv != CKR_OK) return rv;
        return C_Verify(h_, const_cast<uint8_t*>(msg.data()), msg.size(), sig.data(), sig.size());
    }

    CK_SESSION_HANDLE h_ = CK_INVALID_HANDLE;
};

// CKM_RSA_PKCS_PSS takes MGF1-SHA1 with any hash, or the MGF1 of its own
// hash (what TLS 1.3 sends), and masks with the one declared: the card's
// signatures verify with OpenSSL under that MGF only, and the module
// verifies OpenSSL's, with token and session public keys. Any other MGF is
// refused at Init.
TEST_F(ClientParams, RawPssTakesTheMgfOfItsHash) {
    CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE, prv = CK_INVALID_HANDLE;
    CardRsaPair(&pub, &prv);
    // The public key is rebuilt from the attributes the module reports, so OpenSSL judges the
    // card's signatures without using the module's own verification.
    EvpKey cardKey(RsaPublicFrom(ReadBytes(pub, CKA_MODULUS), ReadBytes(pub, CKA_PUBLIC_EXPONENT)));
    ASSERT_NE(nullptr, cardKey.key);
    const SoftRsa& soft = SharedSoftRsa();
    // soft.key is the OpenSSL side of this pair: what it signs, the module can verify through
    // softPub.
    const CK_OBJECT_HANDLE softPub = AddSessionKey(soft.pub);
    const CK_OBJECT_HANDLE softPrv = AddSessionKey(soft.priv);

    struct Case {
        CK_MECHANISM_TYPE hash;
        CK_RSA_PKCS_MGF_TYPE mgf;
        CK_MECHANISM_TYPE mgfHash;  // 0: refused
    };
    // An accepted row declares MGF1-SHA1 or the MGF of its own hash; for SHA-1 these are the same,
    // so it has one such row. The refused rows include known MGFs that merely belong to another
    // hash, such as SHA-256 with MGF1-SHA384.
    const Case kCases[] = {
        {CKM_SHA_1, CKG_MGF1_SHA1, CKM_SHA_1},
        {CKM_SHA256, CKG_MGF1_SHA1, CKM_SHA_1},
        {CKM_SHA256, CKG_MGF1_SHA256, CKM_SHA256},
        {CKM_SHA384, CKG_MGF1_SHA384, CKM_SHA384},
        {CKM_SHA512, CKG_MGF1_SHA512, CKM_SHA512},
        {CKM_SHA256, CKG_MGF1_SHA384, 0},
        {CKM_SHA_1, CKG_MGF1_SHA256, 0},
        {CKM_SHA384, CKG_MGF1_SHA224, 0},
        {CKM_SHA256, 0x99, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(MdName(c.hash)) + " mgf " + std::to_string(c.mgf));
        // This mechanism signs a finished hash, so the digest is made here. Its size also becomes
        // the declared salt length: 32 for SHA-256, 48 for SHA-384.
        const Bytes hash = OpenSslDigest(MdName(c.hash), Text("a TLS handshake transcript"));
        CK_RSA_PKCS_PSS_PARAMS params = {c.hash, c.mgf, hash.size()};
        const CK_MECHANISM mech = {CKM_RSA_PKCS_PSS, &params, sizeof(params)};
        Bytes sig;
        // The dummy signatures are as long as each key's modulus, 256 and 128 bytes, so their
        // length cannot be the cause of the refusal. The continue also keeps an mgfHash of 0 from
        // reaching MdName further down.
        if (c.mgfHash == 0) {
            EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, SignOnce(h_, mech, prv, hash, &sig));
            EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, VerifyOnce(mech, pub, hash, Bytes(256, 1)));
            EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, VerifyOnce(mech, softPub, hash, Bytes(128, 1)));
            continue;
        }
        ASSERT_EQ(CKR_OK, SignOnce(h_, mech, prv, hash, &sig));
        ASSERT_EQ(256u, sig.size());
        EXPECT_TRUE(OpenSslVerifyPss(cardKey.key, MdName(c.hash), MdName(c.mgfHash), hash, sig));
        // Picks an MGF that is certain to differ from the declared one: SHA256 where SHA-1 was
        // declared, SHA1 for the rest. A signer that ignored the parameter and always masked with
        // SHA-1 would be caught on the row that declares MGF1-SHA256.
        const char* otherMgf = c.mgfHash == CKM_SHA_1 ? "SHA256" : "SHA1";
        EXPECT_FALSE(OpenSslVerifyPss(cardKey.key, MdName(c.hash), otherMgf, hash, sig));
        EXPECT_EQ(CKR_OK, VerifyOnce(mech, pub, hash, sig));

        // The host verifies OpenSSL's signature with a session key, under
        // the declared MGF only (the 1024-bit key has no room for a SHA-512
        // hash and salt).
        if (c.hash == CKM_SHA512) continue;
        const Bytes softSig = OpenSslSignPss(soft.key, MdName(c.hash), MdName(c.mgfHash), hash);
        ASSERT_EQ(128u, softSig.size());
        EXPECT_EQ(CKR_OK, VerifyOnce(mech, softPub, hash, softSig));
        // A well-formed signature of the same hash by the same key, wrong only in its mask, so the
        // refusal shows that the MGF is really used.
        const Bytes otherSig = OpenSslSignPss(soft.key, MdName(c.hash), otherMgf, hash);
        EXPECT_EQ(CKR_SIGNATURE_INVALID, VerifyOnce(mech, softPub, hash, otherSig));
    }
    // The host has no PSS signing of its own: a session key answers as it
    // did, whatever the MGF.
    CK_RSA_PKCS_PSS_PARAMS params = {CKM_SHA256, CKG_MGF1_SHA256, 32};
    const CK_MECHANISM mech = {CKM_RSA_PKCS_PSS, &params, sizeof(params)};
    CK_RSA_PKCS_PSS_PARAMS sha1Params = {CKM_SHA256, CKG_MGF1_SHA1, 32};
    const CK_MECHANISM sha1Mech = {CKM_RSA_PKCS_PSS, &sha1Params, sizeof(sha1Params)};
    Bytes sig;
    // The two return codes are compared with each other and not with a fixed value: what counts is
    // that the choice of MGF makes no difference.
    EXPECT_EQ(SignOnce(h_, sha1Mech, softPrv, Bytes(32, 1), &sig),
              SignOnce(h_, mech, softPrv, Bytes(32, 1), &sig));
}

// CKM_RSA_X_509 decryption answers the whole k-byte block, leading zero
// bytes included, on the card and on the host, size queries too; an unwrap
// with it gives a k-byte value.
TEST_F(ClientParams, RawDecryptionKeepsLeadingZeros) {
    CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE, prv = CK_INVALID_HANDLE;
    CardRsaPair(&pub, &prv);
    EvpKey cardKey(RsaPublicFrom(ReadBytes(pub, CKA_MODULUS), ReadBytes(pub, CKA_PUBLIC_EXPONENT)));
    ASSERT_NE(nullptr, cardKey.key);
    const SoftRsa& soft = SharedSoftRsa();
    const CK_OBJECT_HANDLE softPrv = AddSessionKey(soft.priv);

    struct Key {
        const char* name;
        CK_OBJECT_HANDLE handle;
        EVP_PKEY* pub;
        size_t k;
    };
    // k is the modulus length in bytes: 2048 / 8 = 256 for the card's key and 1024 / 8 = 128 for
    // the session key.
    const Key kKeys[] = {{"card", prv, cardKey.key, 256}, {"host", softPrv, soft.key, 128}};
    for (const Key& key : kKeys) {
        // The three blocks begin with two, k - 1 and one zero bytes. The middle one is the number
        // 1, so an answer stripped of its leading zeros would be a single byte instead of k.
        Bytes twoZeros(key.k, 0x5A);
        twoZeros[0] = twoZeros[1] = 0;
        Bytes one(key.k - 1, 0);
        one.push_back(1);
        Bytes highByte(key.k, 0x01);
        highByte[0] = 0x00;
        for (const Bytes& block : {twoZeros, one, highByte}) {
            SCOPED_TRACE(std::string(key.name) + " block " + std::to_string(block[key.k - 1]));
            const Bytes ct = OpenSslRawEncrypt(key.pub, block);
            ASSERT_EQ(key.k, ct.size());
            CK_MECHANISM raw = {CKM_RSA_X_509, nullptr, 0};
            ASSERT_EQ(CKR_OK, C_DecryptInit(h_, &raw, key.handle));
            // A call with a null output buffer reports the size and leaves the operation active,
            // so the second C_Decrypt needs no new Init. The size must already count the leading
            // zeros.
            CK_ULONG len = 0;
            ASSERT_EQ(CKR_OK, C_Decrypt(h_, const_cast<uint8_t*>(ct.data()), ct.size(), nullptr,
                                        &len));
            EXPECT_EQ(key.k, len);
            Bytes out(len);
            ASSERT_EQ(CKR_OK, C_Decrypt(h_, const_cast<uint8_t*>(ct.data()), ct.size(),
                                        out.data(), &len));
            // Cut to the length of the second answer, so that a short result fails the comparison
            // instead of being hidden by zeros left in the buffer.
            out.resize(len);
            EXPECT_EQ(block, out);
        }
    }

    // Unwrapping with the raw mechanism: the value is the whole block.
    Bytes block(256, 0);
    // 224 zero bytes followed by E0 to FF. If the zeros were dropped, the unwrapped value would
    // have 32 bytes instead of 256.
    for (size_t i = 224; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
    Bytes blob = OpenSslRawEncrypt(cardKey.key, block);
    Tmpl t;
    // A generic secret has no fixed length, so 256 bytes are a legal value. It has to be
    // extractable and not sensitive for ReadBytes to get CKA_VALUE back.
    t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET)
        .Bool(CKA_TOKEN, false).Bool(CKA_SENSITIVE, false).Bool(CKA_EXTRACTABLE, true);
    CK_MECHANISM raw = {CKM_RSA_X_509, nullptr, 0};
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, C_UnwrapKey(h_, &raw, prv, blob.data(), blob.size(), t.data(), t.size(),
                                  &key));
    EXPECT_EQ(block, ReadBytes(key, CKA_VALUE));
}

// A CBC IV is one block exactly, for session keys (host) and token keys
// (card), padded or not, both ways.
TEST_F(ClientParams, CbcIvOfTheWrongLengthIsRefused) {
    CK_MECHANISM gen = {CKM_AES_KEY_GEN, nullptr, 0};
    Tmpl aesT;
    aesT.Bool(CKA_TOKEN, true).Ulong(CKA_VALUE_LEN, 32).Bool(CKA_ENCRYPT, true)
        .Bool(CKA_DECRYPT, true);
    CK_OBJECT_HANDLE tokenAes = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, C_GenerateKey(h_, &gen, aesT.data(), aesT.size(), &tokenAes));
    const CK_OBJECT_HANDLE sessionAes = AddSessionKey(SecretKey(CKK_AES, Bytes(32, 0x31)));
    const CK_OBJECT_HANDLE sessionDes3 = AddSessionKey(SecretKey(CKK_DES3, Bytes(24, 0x45)));

    struct Case {
        const char* name;
        CK_OBJECT_HANDLE key;
        CK_MECHANISM_TYPE mech;
        size_t block;
    };
    const Case kCases[] = {
        {"token AES CBC", tokenAes, CKM_AES_CBC, 16},
        {"token AES CBC-PAD", tokenAes, CKM_AES_CBC_PAD, 16},
        {"session AES CBC", sessionAes, CKM_AES_CBC, 16},
        {"session AES CBC-PAD", sessionAes, CKM_AES_CBC_PAD, 16},
        {"session DES3 CBC", sessionDes3, CKM_DES3_CBC, 8},
        {"session DES3 CBC-PAD", sessionDes3, CKM_DES3_CBC_PAD, 8},
    };
    for (const Case& c : kCases) {
        // For AES these are 0, 15, 17, 32 and 16 bytes, for DES3 0, 7, 9, 16 and 8. The right
        // length comes last, so its round trip also shows that the refused Inits left no operation
        // active on the session.
        for (size_t len : {size_t(0), c.block - 1, c.block + 1, 2 * c.block, c.block}) {
            SCOPED_TRACE(std::string(c.name) + ", IV of " + std::to_string(len));
            Bytes iv(len, 0x0C);
            CK_MECHANISM mech = {c.mech, len == 0 ? nullptr : iv.data(), len};
            const CK_RV want = len == c.block ? CKR_OK : CKR_MECHANISM_PARAM_INVALID;
            if (want != CKR_OK) {
                EXPECT_EQ(want, C_EncryptInit(h_, &mech, c.key));
                EXPECT_EQ(want, C_DecryptInit(h_, &mech, c.key));
            } else {
                // 32 bytes are whole blocks for both ciphers, which the mechanisms without padding
                // require.
                const Bytes in(32, 0x77);
                Bytes ct;
                Bytes pt;
                ASSERT_EQ(CKR_OK, EncryptOnce(h_, mech, c.key, in, &ct));
                ASSERT_EQ(CKR_OK, DecryptOnce(h_, mech, c.key, ct, &pt));
                EXPECT_EQ(in, pt);
            }
        }
    }
}

// A CK_BBOOL of a length other than 1, or a number of the CK_ULONG set of a
// length other than 4 or 8, is refused in the template of every call that
// makes an object, session and token objects alike, before anything is made.
TEST_F(ClientParams, WrongLengthFlagsAndNumbersAreRefused) {
    struct Bad {
        const char* name;
        CK_ATTRIBUTE_TYPE type;
        Bytes value;
    };
    // Several rows hold a value that would be fine in the proper length, such as 32 in two bytes,
    // so the length alone is at fault. The last row is the opposite: eight bytes are an accepted
    // length, but the value is 0x100000020, which does not fit in 32 bits.
    const Bad kBad[] = {
        {"private in 0 bytes", CKA_PRIVATE, {}},
        {"private in 2 bytes", CKA_PRIVATE, {1, 0}},
        {"private in 8 bytes", CKA_PRIVATE, Bytes{1, 0, 0, 0, 0, 0, 0, 0}},
        {"private in 72 bytes", CKA_PRIVATE, Bytes(72, 1)},
        {"sensitive in 4 bytes", CKA_SENSITIVE, {1, 0, 0, 0}},
        {"encrypt in 2 bytes", CKA_ENCRYPT, {1, 1}},
        {"modifiable in 8 bytes", CKA_MODIFIABLE, Bytes(8, 0)},
        {"value length in 2 bytes", CKA_VALUE_LEN, {32, 0}},
        {"value length in 1 byte", CKA_VALUE_LEN, {32}},
        {"value length in 16 bytes", CKA_VALUE_LEN, Bytes{32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                           0, 0, 0, 0}},
        {"key type in 3 bytes", CKA_KEY_TYPE, {0x1F, 0, 0}},
        {"value length above 32 bits", CKA_VALUE_LEN, Bytes{32, 0, 0, 0, 1, 0, 0, 0}},
    };
    // Made before the loop because unwrap and derive need a private key; both halves are therefore
    // part of every count taken below.
    CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE, prv = CK_INVALID_HANDLE;
    CardRsaPair(&pub, &prv);
    Bytes blob(256, 0x11);

    for (const Bad& bad : kBad) {
        for (bool token : {false, true}) {
            SCOPED_TRACE(std::string(bad.name) + (token ? ", token" : ", session"));
            auto with = [&](Tmpl t) { return t.Bool(CKA_TOKEN, token).Data(bad.type, bad.value); };
            // A search with no attributes matches every object the session can see, token and
            // session objects alike. At most 256 handles are fetched, so the comparison holds only
            // while there are fewer objects than that. The search is closed each time, as a
            // session can run only one.
            auto count = [&] {
                Tmpl any;
                EXPECT_EQ(CKR_OK, C_FindObjectsInit(h_, any.data(), 0));
                std::vector<CK_OBJECT_HANDLE> found(256);
                CK_ULONG n = 0;
                EXPECT_EQ(CKR_OK, C_FindObjects(h_, found.data(), found.size(), &n));
                EXPECT_EQ(CKR_OK, C_FindObjectsFinal(h_));
                return n;
            };
            const CK_ULONG before = count();
            CK_OBJECT_HANDLE o = CK_INVALID_HANDLE;
            CK_OBJECT_HANDLE o2 = CK_INVALID_HANDLE;

            Tmpl create = with(Tmpl()
                                   .Ulong(CKA_CLASS, CKO_SECRET_KEY)
                                   .Ulong(CKA_KEY_TYPE, CKK_AES)
                                   .Data(CKA_VALUE, Bytes(32, 3)));
            EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID,
                      C_CreateObject(h_, create.data(), create.size(), &o));
            // Attributes such as CKA_VALUE_LEN do not belong to a data object at all, yet the
            // expected code is the same: the length is judged whatever the class.
            Tmpl data = with(object_test::DataObject(token, "flags"));
            EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, C_CreateObject(h_, data.data(), data.size(), &o));

            CK_MECHANISM aesGen = {CKM_AES_KEY_GEN, nullptr, 0};
            Tmpl gen = with(Tmpl().Ulong(CKA_VALUE_LEN, 32));
            EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID,
                      C_GenerateKey(h_, &aesGen, gen.data(), gen.size(), &o));

            CK_MECHANISM ecGen = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
            // The pair is tried twice, with the bad attribute first in the public and then in the
            // private template, while the other one is in order. Both templates must be checked
            // before the pair is made.
            Tmpl pubT = with(Tmpl().Data(CKA_EC_PARAMS, kP256Params));
            Tmpl prvT;
            prvT.Bool(CKA_TOKEN, token);
            EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID,
                      C_GenerateKeyPair(h_, &ecGen, pubT.data(), pubT.size(), prvT.data(),
                                        prvT.size(), &o, &o2));
            Tmpl plainPub;
            plainPub.Bool(CKA_TOKEN, token).Data(CKA_EC_PARAMS, kP256Params);
            Tmpl badPrv = with(Tmpl());
            EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID,
                      C_GenerateKeyPair(h_, &ecGen, plainPub.data(), plainPub.size(),
                                        badPrv.data(), badPrv.size(), &o, &o2));

            CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
            // blob is just 256 bytes of 0x11 and not a wrapped key, so this code is expected only
            // if the template is checked before the result of the decryption matters.
            Tmpl unwrap = with(Tmpl().Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES));
            EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID,
                      C_UnwrapKey(h_, &rsa, prv, blob.data(), blob.size(), unwrap.data(),
                                  unwrap.size(), &o));

            Bytes peer(128, 0x02);
            // prv is an RSA key and cannot take part in a DH derivation. The bad template has to
            // be reported ahead of that mismatch.
            CK_MECHANISM dh = {CKM_DH_PKCS_DERIVE, peer.data(), peer.size()};
            Tmpl derive = with(Tmpl().Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES));
            EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID,
                      C_DeriveKey(h_, &dh, prv, derive.data(), derive.size(), &o));

            // Taken once after all seven refused calls, so it also catches an object left behind
            // by a call that returned the right error.
            EXPECT_EQ(before, count());
        }
    }

    // The accepted lengths still make objects: a CK_ULONG in 4 bytes and a
    // flag in one.
    const uint32_t cls4 = CKO_DATA;
    Tmpl four;
    // Raw passes exactly the four bytes of cls4; on platforms where CK_ULONG has eight bytes this
    // is the shorter of the two accepted lengths.
    four.Raw(CKA_CLASS, reinterpret_cast<const uint8_t*>(&cls4), sizeof(cls4))
        .Bool(CKA_TOKEN, false).Bool(CKA_PRIVATE, false);
    CK_OBJECT_HANDLE o = CK_INVALID_HANDLE;
    EXPECT_EQ(CKR_OK, C_CreateObject(h_, four.data(), four.size(), &o));
}

}  // namespace
