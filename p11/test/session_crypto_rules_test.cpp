// The rules around the cryptographic calls of a session: which operations
// may run side by side, what a size query, a short buffer and a failure do
// to an operation, the usage attributes, the login rules and the
// context-specific login, and which context a data call drives.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p11/test/session_crypto_fixture.h"

namespace {

using namespace session_crypto_test;
using session_card::kSoPin;
using session_card::kUserPin;

const Bytes kAesKey = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const Bytes kIv = Hex("0f0e0d0c0b0a09080706050403020100");

class CryptoRules : public CryptoSessions {
protected:
    void SetUp() override {
        CryptoSessions::SetUp();
        if (!ready_) return;
        aes_ = AddSessionKey(SecretKey(CKK_AES, kAesKey));
        hmac_ = AddSessionKey(SecretKey(CKK_GENERIC_SECRET, Text("Jefe")));
        rsaPriv_ = AddSessionKey(SharedSoftRsa().priv);
        rsaPub_ = AddSessionKey(SharedSoftRsa().pub);
        ASSERT_NE(CK_INVALID_HANDLE, aes_);
        ASSERT_NE(CK_INVALID_HANDLE, rsaPriv_);
    }

    // Starts one operation by its name.
    CK_RV Start(CK_SESSION_HANDLE h, const std::string& op) {
        CK_MECHANISM cbc = {CKM_AES_CBC_PAD, const_cast<uint8_t*>(kIv.data()), kIv.size()};
        CK_MECHANISM sha256Rsa = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_MECHANISM hmac = {CKM_SHA_1_HMAC, nullptr, 0};
        CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
        CK_MECHANISM md5 = {CKM_MD5, nullptr, 0};
        if (op == "encrypt") return C_EncryptInit(h, &cbc, aes_);
        if (op == "decrypt") return C_DecryptInit(h, &cbc, aes_);
        if (op == "digest") return C_DigestInit(h, &md5);
        if (op == "sign") return C_SignInit(h, &sha256Rsa, rsaPriv_);
        if (op == "hmac") return C_SignInit(h, &hmac, hmac_);
        if (op == "sign-recover") return C_SignRecoverInit(h, &rsa, rsaPriv_);
        if (op == "verify") return C_VerifyInit(h, &sha256Rsa, rsaPub_);
        if (op == "verify-recover") return C_VerifyRecoverInit(h, &rsa, rsaPub_);
        return CKR_FUNCTION_FAILED;
    }

    CK_OBJECT_HANDLE aes_ = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE hmac_ = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE rsaPriv_ = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE rsaPub_ = CK_INVALID_HANDLE;
};

// Which Init may start beside which operation under way: 'x' admitted,
// '-' refused with CKR_OPERATION_ACTIVE. Encryption restarts over anything.
TEST_F(CryptoRules, InitGateTable) {
    const char* const kInits[] = {"encrypt",      "decrypt", "digest",        "sign",
                                  "sign-recover", "verify",  "verify-recover"};
    struct Row {
        const char* active;
        const char* admitted;  // one column per entry of kInits
    };
    const Row kRows[] = {
        {"encrypt", "x-xxx--"}, {"decrypt", "x-x---x"}, {"digest", "xx---x-"},
        {"sign", "x------"},    {"verify", "xx-----"},
    };
    for (const Row& row : kRows) {
        for (size_t i = 0; i < std::size(kInits); ++i) {
            const CK_SESSION_HANDLE h = Open();
            ASSERT_EQ(CKR_OK, Start(h, row.active)) << row.active;
            const CK_RV expected = row.admitted[i] == 'x' ? CKR_OK : CKR_OPERATION_ACTIVE;
            EXPECT_EQ(expected, Start(h, kInits[i])) << row.active << " then " << kInits[i];
            EXPECT_EQ(CKR_OK, C_CloseSession(h));
        }
    }
}

// A size query and a short buffer keep the operation; the call with room
// then ends it. The caller's whole CK_ULONG carries the length.
TEST_F(CryptoRules, SizeQueryAndShortBufferKeepTheOperation) {
    const CK_SESSION_HANDLE h = Open();
    const Bytes msg = Text("seventeen bytes!!");
    const Bytes expected = OpenSslCipher(EVP_aes_256_cbc(), kAesKey, kIv, msg, true);
    ASSERT_EQ(CKR_OK, Start(h, "encrypt"));

    CK_ULONG len = 0xFFFFFFFF00000000ull;  // high half must not survive
    ASSERT_EQ(CKR_OK, C_Encrypt(h, const_cast<uint8_t*>(msg.data()), msg.size(), nullptr, &len));
    EXPECT_EQ(expected.size(), len);

    Bytes out(expected.size());
    len = expected.size() - 1;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL,
              C_Encrypt(h, const_cast<uint8_t*>(msg.data()), msg.size(), out.data(), &len));
    EXPECT_EQ(expected.size(), len);

    // A capacity beyond the contexts' 32-bit range is clamped, not cut.
    len = 0x100000000ull + expected.size();
    ASSERT_EQ(CKR_OK, C_Encrypt(h, const_cast<uint8_t*>(msg.data()), msg.size(), out.data(), &len));
    EXPECT_EQ(expected.size(), len);
    EXPECT_EQ(expected, out);
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED,
              C_Encrypt(h, const_cast<uint8_t*>(msg.data()), msg.size(), out.data(), &len));
}

// Every failure other than a short buffer ends the operation: the next
// call of its kind answers CKR_OPERATION_NOT_INITIALIZED.
TEST_F(CryptoRules, FailuresEndTheOperation) {
    Bytes buf(256);
    CK_ULONG len = buf.size();
    uint8_t byte = 0;
    struct Case {
        const char* name;
        const char* op;
        std::function<CK_RV(CK_SESSION_HANDLE)> fail;
        CK_RV expected;
        std::function<CK_RV(CK_SESSION_HANDLE)> next;
    };
    const Case kCases[] = {
        {"input of 4 GiB", "encrypt",
         [&](CK_SESSION_HANDLE h) { return C_Encrypt(h, buf.data(), 0x100000000ull, buf.data(), &len); },
         CKR_DATA_LEN_RANGE,
         [&](CK_SESSION_HANDLE h) { return C_EncryptFinal(h, buf.data(), &len); }},
        {"digest part of 4 GiB", "digest",
         [&](CK_SESSION_HANDLE h) { return C_DigestUpdate(h, buf.data(), 0x100000000ull); },
         CKR_DATA_LEN_RANGE,
         [&](CK_SESSION_HANDLE h) { return C_DigestFinal(h, buf.data(), &len); }},
        {"ciphertext not whole blocks", "decrypt",
         [&](CK_SESSION_HANDLE h) {
             len = buf.size();
             return C_Decrypt(h, buf.data(), 17, buf.data(), &len);
         },
         CKR_DATA_LEN_RANGE,
         [&](CK_SESSION_HANDLE h) { return C_DecryptFinal(h, buf.data(), &len); }},
        {"decrypt update failing", "decrypt",
         [&](CK_SESSION_HANDLE h) {
             len = buf.size();
             return C_DecryptUpdate(h, nullptr, 16, buf.data(), &len);
         },
         CKR_ARGUMENTS_BAD,
         [&](CK_SESSION_HANDLE h) { return C_DecryptFinal(h, buf.data(), &len); }},
        {"one-shot mechanism in parts", "hmac",
         [&](CK_SESSION_HANDLE h) { return C_SignUpdate(h, &byte, 1); },
         CKR_FUNCTION_NOT_SUPPORTED,
         [&](CK_SESSION_HANDLE h) { return C_SignFinal(h, buf.data(), &len); }},
        {"no length location", "sign",
         [&](CK_SESSION_HANDLE h) { return C_Sign(h, &byte, 1, buf.data(), nullptr); },
         CKR_ARGUMENTS_BAD,
         [&](CK_SESSION_HANDLE h) { return C_SignUpdate(h, &byte, 1); }},
        {"verification without signature", "verify",
         [&](CK_SESSION_HANDLE h) { return C_Verify(h, &byte, 1, nullptr, 128); },
         CKR_ARGUMENTS_BAD,
         [&](CK_SESSION_HANDLE h) { return C_VerifyUpdate(h, &byte, 1); }},
        {"wrong signature", "verify",
         [&](CK_SESSION_HANDLE h) { return C_Verify(h, &byte, 1, buf.data(), 128); },
         CKR_SIGNATURE_INVALID,
         [&](CK_SESSION_HANDLE h) { return C_VerifyFinal(h, buf.data(), 128); }},
        {"signature of the wrong length", "verify",
         [&](CK_SESSION_HANDLE h) { return C_VerifyFinal(h, buf.data(), 19); },
         CKR_SIGNATURE_LEN_RANGE,
         [&](CK_SESSION_HANDLE h) { return C_VerifyUpdate(h, &byte, 1); }},
    };
    for (const Case& c : kCases) {
        const CK_SESSION_HANDLE h = Open();
        ASSERT_EQ(CKR_OK, Start(h, c.op)) << c.name;
        EXPECT_EQ(c.expected, c.fail(h)) << c.name;
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, c.next(h)) << c.name;
        // The kind can start again.
        EXPECT_EQ(CKR_OK, Start(h, c.op)) << c.name;
        C_CloseSession(h);
    }
}

// The multi-part ciphers: an update's size query and short buffer keep the
// operation; the parts together equal OpenSSL's one-shot answer.
TEST_F(CryptoRules, MultiPartCipherKeepsStateAcrossQueries) {
    const CK_SESSION_HANDLE h = Open();
    const Bytes msg(100, 0x42);
    const Bytes expected = OpenSslCipher(EVP_aes_256_cbc(), kAesKey, kIv, msg, true);
    ASSERT_EQ(CKR_OK, Start(h, "encrypt"));
    Bytes got;
    Bytes out(128);
    CK_ULONG len = 0;
    ASSERT_EQ(CKR_OK, C_EncryptUpdate(h, const_cast<uint8_t*>(msg.data()), 40, nullptr, &len));
    const CK_ULONG need = len;
    ASSERT_GT(need, 0u);
    len = 1;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL,
              C_EncryptUpdate(h, const_cast<uint8_t*>(msg.data()), 40, out.data(), &len));
    EXPECT_EQ(need, len);
    len = out.size();
    ASSERT_EQ(CKR_OK, C_EncryptUpdate(h, const_cast<uint8_t*>(msg.data()), 40, out.data(), &len));
    got.insert(got.end(), out.begin(), out.begin() + len);
    len = out.size();
    ASSERT_EQ(CKR_OK,
              C_EncryptUpdate(h, const_cast<uint8_t*>(msg.data()) + 40, 60, out.data(), &len));
    got.insert(got.end(), out.begin(), out.begin() + len);
    len = out.size();
    ASSERT_EQ(CKR_OK, C_EncryptFinal(h, out.data(), &len));
    got.insert(got.end(), out.begin(), out.begin() + len);
    EXPECT_EQ(expected, got);
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_EncryptFinal(h, out.data(), &len));
}

// A usage attribute set to FALSE refuses the key; a generic secret signs
// and verifies without CKA_SIGN / CKA_VERIFY.
TEST_F(CryptoRules, UsageAttributes) {
    CK_MECHANISM cbc = {CKM_AES_CBC_PAD, const_cast<uint8_t*>(kIv.data()), kIv.size()};
    CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
    CK_MECHANISM hmac = {CKM_SHA_1_HMAC, nullptr, 0};
    const CK_OBJECT_HANDLE aesNoUse = AddSessionKey(
        SecretKey(CKK_AES, kAesKey).Bool(CKA_ENCRYPT, false).Bool(CKA_DECRYPT, false));
    const CK_OBJECT_HANDLE prvNoUse = AddSessionKey(KeyTemplate(SharedSoftRsa().priv)
                                                        .Bool(CKA_SIGN, false)
                                                        .Bool(CKA_SIGN_RECOVER, false));
    const CK_OBJECT_HANDLE pubNoUse = AddSessionKey(KeyTemplate(SharedSoftRsa().pub)
                                                        .Bool(CKA_VERIFY, false)
                                                        .Bool(CKA_VERIFY_RECOVER, false));
    const CK_OBJECT_HANDLE genericNoUse = AddSessionKey(
        SecretKey(CKK_GENERIC_SECRET, Text("key")).Bool(CKA_SIGN, false).Bool(CKA_VERIFY, false));
    struct Case {
        const char* name;
        CK_RV (*init)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
        CK_MECHANISM* mech;
        CK_OBJECT_HANDLE key;
        CK_RV expected;
    };
    const Case kCases[] = {
        {"encrypt", C_EncryptInit, &cbc, aesNoUse, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"decrypt", C_DecryptInit, &cbc, aesNoUse, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"sign", C_SignInit, &rsa, prvNoUse, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"sign-recover", C_SignRecoverInit, &rsa, prvNoUse, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"verify", C_VerifyInit, &rsa, pubNoUse, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"verify-recover", C_VerifyRecoverInit, &rsa, pubNoUse, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"sign with a generic secret", C_SignInit, &hmac, genericNoUse, CKR_OK},
        {"verify with a generic secret", C_VerifyInit, &hmac, genericNoUse, CKR_OK},
        {"no such key", C_SignInit, &hmac, 0x7777, CKR_KEY_HANDLE_INVALID},
    };
    for (const Case& c : kCases) {
        const CK_SESSION_HANDLE fresh = Open();
        EXPECT_EQ(c.expected, c.init(fresh, c.mech, c.key)) << c.name;
        C_CloseSession(fresh);
    }
}

// Signing and decryption follow one login rule, one-shot and multi-part
// alike: a public session key works in a public session, a private session
// key or a token key needs the user. An SO session signs nothing.
TEST_F(CryptoRules, LoginRuleOfSigningAndDecryption) {
    CK_MECHANISM hmac = {CKM_SHA_1_HMAC, nullptr, 0};
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    const Bytes msg = Text("what do ya want for nothing?");
    Bytes sig;

    // A public session key in a read-only public session: one-shot and
    // multi-part both sign.
    const CK_SESSION_HANDLE ro = Open(CKF_SERIAL_SESSION);
    EXPECT_EQ(CKR_OK, SignOnce(ro, mech, rsaPriv_, msg, &sig));
    EXPECT_EQ(128u, sig.size());
    ASSERT_EQ(CKR_OK, C_SignInit(ro, &mech, rsaPriv_));
    ASSERT_EQ(CKR_OK, C_SignUpdate(ro, const_cast<uint8_t*>(msg.data()), msg.size()));
    Bytes multi(128);
    CK_ULONG len = multi.size();
    EXPECT_EQ(CKR_OK, C_SignFinal(ro, multi.data(), &len));
    EXPECT_EQ(sig, multi);

    // A private session key needs the user, at Init.
    const CK_OBJECT_HANDLE privateHmac =
        AddSessionKey(SecretKey(CKK_GENERIC_SECRET, Text("Jefe")).Bool(CKA_PRIVATE, true));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_SignInit(ro, &hmac, privateHmac));
    CK_MECHANISM cbc = {CKM_AES_CBC_PAD, const_cast<uint8_t*>(kIv.data()), kIv.size()};
    const CK_OBJECT_HANDLE privateAes =
        AddSessionKey(SecretKey(CKK_AES, kAesKey).Bool(CKA_PRIVATE, true));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_DecryptInit(ro, &cbc, privateAes));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_EncryptInit(ro, &cbc, privateAes));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_VerifyInit(ro, &hmac, privateHmac));

    // Logged in it signs; logged out in the middle, each step of the
    // operation refuses and keeps it, and a new login lets it finish.
    const CK_OBJECT_HANDLE privateRsa =
        AddSessionKey(KeyTemplate(SharedSoftRsa().priv).Bool(CKA_PRIVATE, true));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_SignInit(ro, &mech, privateRsa));
    ASSERT_EQ(CKR_OK, Login(ro, CKU_USER, kUserPin));
    ASSERT_EQ(CKR_OK, C_SignInit(ro, &mech, privateRsa));
    ASSERT_EQ(CKR_OK, C_SignUpdate(ro, const_cast<uint8_t*>(msg.data()), 10));
    ASSERT_EQ(CKR_OK, C_Logout(ro));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN,
              C_SignUpdate(ro, const_cast<uint8_t*>(msg.data()) + 10, msg.size() - 10));
    ASSERT_EQ(CKR_OK, Login(ro, CKU_USER, kUserPin));
    ASSERT_EQ(CKR_OK, C_SignUpdate(ro, const_cast<uint8_t*>(msg.data()) + 10, msg.size() - 10));
    ASSERT_EQ(CKR_OK, C_Logout(ro));
    len = multi.size();
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_SignFinal(ro, multi.data(), &len));
    ASSERT_EQ(CKR_OK, Login(ro, CKU_USER, kUserPin));
    EXPECT_EQ(CKR_OK, C_SignFinal(ro, multi.data(), &len));
    EXPECT_EQ(sig, multi);
    ASSERT_EQ(CKR_OK, C_Logout(ro));
    ASSERT_EQ(CKR_OK, C_CloseSession(ro));

    // The SO signs nothing, not even with a public session key.
    const CK_SESSION_HANDLE so = Open();
    ASSERT_EQ(CKR_OK, Login(so, CKU_SO, kSoPin));
    EXPECT_EQ(CKR_USER_TYPE_INVALID, C_SignInit(so, &hmac, hmac_));
    EXPECT_EQ(CKR_USER_TYPE_INVALID, C_DecryptInit(so, &cbc, aes_));
    EXPECT_EQ(CKR_OK, C_VerifyInit(so, &hmac, hmac_));
}

// Token keys need the user for every operation but verification; SHA-1 and
// SHA-256 digests need the user, other digests do not.
TEST_F(CryptoRules, TokenKeysAndDigestsNeedTheUser) {
    const CK_SESSION_HANDLE h = Open();
    CK_MECHANISM sha256 = {CKM_SHA256, nullptr, 0};
    CK_MECHANISM sha1 = {CKM_SHA_1, nullptr, 0};
    CK_MECHANISM md5 = {CKM_MD5, nullptr, 0};
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_DigestInit(h, &sha256));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_DigestInit(h, &sha1));
    EXPECT_EQ(CKR_OK, C_DigestInit(h, &md5));
    Bytes digest;
    ASSERT_EQ(CKR_OK, Output([&](CK_BYTE_PTR o, CK_ULONG_PTR l) { return C_Digest(h, o, 0, o, l); },
                             &digest));

    ASSERT_EQ(CKR_OK, Login(h, CKU_USER, kUserPin));
    const TokenPair pair = MakeTokenPair(CKM_RSA_PKCS_KEY_PAIR_GEN);
    ASSERT_NE(CK_INVALID_HANDLE, pair.priv);
    EXPECT_EQ(CKR_OK, C_DigestInit(h, &sha256));
    ASSERT_EQ(CKR_OK, Output([&](CK_BYTE_PTR o, CK_ULONG_PTR l) { return C_Digest(h, o, 0, o, l); },
                             &digest));
    ASSERT_EQ(CKR_OK, C_Logout(h));

    CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
    CK_MECHANISM sha256Rsa = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_SignInit(h, &sha256Rsa, pair.priv));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_SignRecoverInit(h, &rsa, pair.priv));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_DecryptInit(h, &rsa, pair.priv));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_EncryptInit(h, &rsa, pair.pub));
    EXPECT_EQ(CKR_OK, C_VerifyInit(h, &sha256Rsa, pair.pub));
}

// An always-authenticate key: the operation waits for the context-specific
// login, and each new operation needs a new one.
TEST_F(CryptoRules, ContextSpecificLoginPerOperation) {
    const CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(CKR_OK, Login(h, CKU_USER, kUserPin));
    const TokenPair pair = MakeTokenPair(CKM_RSA_PKCS_KEY_PAIR_GEN, true);
    ASSERT_NE(CK_INVALID_HANDLE, pair.priv);
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    uint8_t msg[] = "document";
    Bytes sig(256);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(CKR_OK, C_SignInit(h, &mech, pair.priv)) << round;
        CK_ULONG len = sig.size();
        EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_Sign(h, msg, sizeof(msg), sig.data(), &len)) << round;
        EXPECT_EQ(CKR_PIN_INCORRECT, Login(h, CKU_CONTEXT_SPECIFIC, "000000")) << round;
        ASSERT_EQ(CKR_OK, Login(h, CKU_CONTEXT_SPECIFIC, kUserPin)) << round;
        len = sig.size();
        EXPECT_EQ(CKR_OK, C_Sign(h, msg, sizeof(msg), sig.data(), &len)) << round;
        EXPECT_EQ(256u, len);
    }
    // Multi-part: the final step waits for the login as well.
    ASSERT_EQ(CKR_OK, C_SignInit(h, &mech, pair.priv));
    ASSERT_EQ(CKR_OK, C_SignUpdate(h, msg, sizeof(msg)));
    CK_ULONG len = sig.size();
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_SignFinal(h, sig.data(), &len));
    ASSERT_EQ(CKR_OK, Login(h, CKU_CONTEXT_SPECIFIC, kUserPin));
    EXPECT_EQ(CKR_OK, C_SignFinal(h, sig.data(), &len));
}

// Sign and sign-recover share one operation bit, and so do verify and
// verify-recover: a data call only ever drives the context its own Init
// made, never one an earlier operation left behind.
TEST_F(CryptoRules, RecoverAndPlainKindsNeverCross) {
    const CK_SESSION_HANDLE h = Open();
    CK_MECHANISM hmac = {CKM_SHA_1_HMAC, nullptr, 0};
    CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
    uint8_t msg[] = "recover me";
    Bytes out(256);
    Bytes sig;
    ASSERT_EQ(CKR_OK, SignOnce(h, hmac, hmac_, Bytes(msg, msg + sizeof(msg)), &sig));

    ASSERT_EQ(CKR_OK, C_SignRecoverInit(h, &rsa, rsaPriv_));
    CK_ULONG len = out.size();
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_Sign(h, msg, sizeof(msg), out.data(), &len));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_SignUpdate(h, msg, sizeof(msg)));
    len = out.size();
    ASSERT_EQ(CKR_OK, C_SignRecover(h, msg, sizeof(msg), out.data(), &len));
    const Bytes recoverSig(out.begin(), out.begin() + len);
    len = out.size();
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_SignRecover(h, msg, sizeof(msg), out.data(), &len));

    ASSERT_EQ(CKR_OK, C_SignInit(h, &hmac, hmac_));
    len = out.size();
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_SignRecover(h, msg, sizeof(msg), out.data(), &len));
    len = out.size();
    ASSERT_EQ(CKR_OK, C_Sign(h, msg, sizeof(msg), out.data(), &len));
    EXPECT_EQ(sig, Bytes(out.begin(), out.begin() + len));

    ASSERT_EQ(CKR_OK, C_VerifyRecoverInit(h, &rsa, rsaPub_));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_Verify(h, msg, sizeof(msg), sig.data(), sig.size()));
    len = out.size();
    ASSERT_EQ(CKR_OK, C_VerifyRecover(h, const_cast<uint8_t*>(recoverSig.data()),
                                      recoverSig.size(), out.data(), &len));
    EXPECT_EQ(Bytes(msg, msg + sizeof(msg)), Bytes(out.begin(), out.begin() + len));

    ASSERT_EQ(CKR_OK, C_VerifyInit(h, &hmac, hmac_));
    len = out.size();
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED,
              C_VerifyRecover(h, const_cast<uint8_t*>(recoverSig.data()), recoverSig.size(),
                              out.data(), &len));
    EXPECT_EQ(CKR_OK, C_Verify(h, msg, sizeof(msg), sig.data(), sig.size()));
}

// A mechanism that nothing serves is named as such, so that a caller
// probing mechanisms can move on; the operation does not start.
TEST_F(CryptoRules, UnknownMechanismsAreInvalid) {
    const CK_SESSION_HANDLE h = Open();
    CK_MECHANISM ripemd = {CKM_RIPEMD160, nullptr, 0};
    CK_MECHANISM ripemdRsa = {CKM_RIPEMD160_RSA_PKCS, nullptr, 0};
    CK_MECHANISM aesCtr = {CKM_AES_CTR, nullptr, 0};
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_DigestInit(h, &ripemd));
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_SignInit(h, &ripemdRsa, rsaPriv_));
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_VerifyInit(h, &ripemdRsa, rsaPub_));
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_EncryptInit(h, &aesCtr, aes_));
    EXPECT_EQ(0u, SessionOf(h)->GetActiveOps());
    // A known mechanism whose key does not fit still fails as before.
    CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(CKR_GENERAL_ERROR, C_SignInit(h, &rsa, aes_));
}

// Without an Init every data call answers CKR_OPERATION_NOT_INITIALIZED.
TEST_F(CryptoRules, DataCallsWithoutInit) {
    const CK_SESSION_HANDLE h = Open();
    uint8_t b[32] = {};
    CK_ULONG len = sizeof(b);
    const CK_RV got[] = {
        C_Encrypt(h, b, 16, b, &len),       C_EncryptUpdate(h, b, 16, b, &len),
        C_EncryptFinal(h, b, &len),         C_Decrypt(h, b, 16, b, &len),
        C_DecryptUpdate(h, b, 16, b, &len), C_DecryptFinal(h, b, &len),
        C_Digest(h, b, 16, b, &len),        C_DigestUpdate(h, b, 16),
        C_DigestFinal(h, b, &len),          C_Sign(h, b, 16, b, &len),
        C_SignUpdate(h, b, 16),             C_SignFinal(h, b, &len),
        C_SignRecover(h, b, 16, b, &len),   C_Verify(h, b, 16, b, 16),
        C_VerifyUpdate(h, b, 16),           C_VerifyFinal(h, b, 16),
        C_VerifyRecover(h, b, 16, b, &len),
    };
    for (size_t i = 0; i < std::size(got); ++i)
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, got[i]) << "call " << i;
}

}  // namespace
