// A key that may leave only under a trusted key, through pcscd and the
// virtual card: refused under a public key the user imported, wrapped once
// the SO vouched for that key. Runs inside scripts/with-virtual-card.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "common/p11_types.h"
#include "p11/e2e_test/card_process_steps.h"
#include "p11/terminal_session.h"
#include "p11/test/object_templates.h"

namespace {

using card_process_steps::FormatCard;
using card_process_steps::kSoPin;
using card_process_steps::kUserPin;
using card_process_steps::OpenLoggedIn;
using card_process_steps::SlotOf;
using object_test::BnParam;
using object_test::Bytes;

constexpr const char* kLabel = "imported wrapping key";

CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE type, const char* pin) {
    return C_Login(h, type, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                   strlen(pin));
}

CK_RV SetTrusted(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o) {
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_TRUSTED, &yes, sizeof(yes)}};
    return C_SetAttributeValue(h, o, t, 1);
}

CK_BBOOL Trusted(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o) {
    CK_BBOOL v = 0xEE;
    CK_ATTRIBUTE t[] = {{CKA_TRUSTED, &v, sizeof(v)}};
    return C_GetAttributeValue(h, o, t, 1) == CKR_OK ? v : 0xEE;
}

// The AES value in a PKCS#1 v1.5 blob, opened with the private key.
Bytes OpenBlob(EVP_PKEY* key, const Bytes& blob) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes out(512);
    size_t len = out.size();
    const bool ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_decrypt(ctx, out.data(), &len, blob.data(), blob.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok ? len : 0);
    return out;
}

TEST(TrustedWrap, RefusedUnderAUserKeyAllowedOnceTheSoVouches) {
    const char* reader = std::getenv("VCARD_READER");
    if (reader == nullptr) GTEST_SKIP() << "runs inside scripts/with-virtual-card";
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owned(EVP_RSA_gen(2048), EVP_PKEY_free);
    EVP_PKEY* rsa = owned.get();
    ASSERT_NE(nullptr, rsa);
    Bytes n = BnParam(rsa, OSSL_PKEY_PARAM_RSA_N);
    Bytes e = BnParam(rsa, OSSL_PKEY_PARAM_RSA_E);

    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    // The module ends with the test, whichever step stops it.
    struct Finalizer {
        ~Finalizer() { C_Finalize(nullptr); }
    } finalizer;
    const CK_SLOT_ID slot = SlotOf(reader);
    ASSERT_NE(0u, slot);
    ASSERT_EQ(CKR_OK, FormatCard(slot, "trusted wrap"));
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, OpenLoggedIn(slot, &h));

    // The user imports a public key onto the token...
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE rsaType = CKK_RSA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE pubT[] = {
        {CKA_CLASS, &pubClass, sizeof(pubClass)},
        {CKA_KEY_TYPE, &rsaType, sizeof(rsaType)},
        {CKA_TOKEN, &yes, sizeof(yes)},
        {CKA_WRAP, &yes, sizeof(yes)},
        {CKA_LABEL, const_cast<char*>(kLabel), strlen(kLabel)},
        {CKA_MODULUS, n.data(), n.size()},
        {CKA_PUBLIC_EXPONENT, e.data(), e.size()},
    };
    CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, C_CreateObject(h, pubT, 7, &pub));
    EXPECT_EQ(CK_FALSE, Trusted(h, pub));
    // ... and has an extractable AES key that may leave under a trusted key only.
    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE aesType = CKK_AES;
    Bytes value(16);
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(0xA0 + i);
    CK_ATTRIBUTE aesT[] = {
        {CKA_CLASS, &secretClass, sizeof(secretClass)},
        {CKA_KEY_TYPE, &aesType, sizeof(aesType)},
        {CKA_TOKEN, &no, sizeof(no)},
        {CKA_PRIVATE, &no, sizeof(no)},
        {CKA_EXTRACTABLE, &yes, sizeof(yes)},
        {CKA_WRAP_WITH_TRUSTED, &yes, sizeof(yes)},
        {CKA_VALUE, value.data(), value.size()},
    };
    CK_OBJECT_HANDLE aes = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, C_CreateObject(h, aesT, 7, &aes));

    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    Bytes blob(512);
    CK_ULONG len = blob.size();
    EXPECT_EQ(CKR_KEY_NOT_WRAPPABLE, C_WrapKey(h, &mech, pub, aes, blob.data(), &len));
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, SetTrusted(h, pub));

    // The SO vouches for the key; the user wraps under it.
    ASSERT_EQ(CKR_OK, C_Logout(h));
    ASSERT_EQ(CKR_OK, Login(h, CKU_SO, kSoPin));
    EXPECT_EQ(CKR_OK, SetTrusted(h, pub));
    ASSERT_EQ(CKR_OK, C_Logout(h));
    ASSERT_EQ(CKR_OK, Login(h, CKU_USER, kUserPin));
    len = blob.size();
    ASSERT_EQ(CKR_OK, C_WrapKey(h, &mech, pub, aes, blob.data(), &len));
    ASSERT_EQ(256u, len);
    blob.resize(len);
    EXPECT_EQ(value, OpenBlob(rsa, blob));

    // The mark is on the card: a fresh start of the module reads it back.
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    ASSERT_EQ(CKR_OK, C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    CK_ATTRIBUTE find[] = {{CKA_LABEL, const_cast<char*>(kLabel), strlen(kLabel)}};
    CK_OBJECT_HANDLE found[2];
    CK_ULONG count = 0;
    ASSERT_EQ(CKR_OK, C_FindObjectsInit(h, find, 1));
    ASSERT_EQ(CKR_OK, C_FindObjects(h, found, 2, &count));
    ASSERT_EQ(CKR_OK, C_FindObjectsFinal(h));
    ASSERT_EQ(1u, count);
    EXPECT_EQ(CK_TRUE, Trusted(h, found[0]));
}

}  // namespace
