// Private objects without a user login: what each operation answers for a
// private token object and a private session object, both made while the
// user was logged in. Session objects get the same protection as token
// objects.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p11/test/session_card_fixture.h"

namespace {

using session_card::CardSessions;
using session_card::kUserPin;

// Makes a private 16-byte secret key and returns its handle. CKA_PRIVATE is set for both storage
// kinds, so the caller must have the user logged in on `h`. The same value serves both key types
// used here: 16 bytes is a valid AES-128 length, and a generic secret has no fixed one.
CK_OBJECT_HANDLE CreateKey(CK_SESSION_HANDLE h, bool onToken, CK_KEY_TYPE type) {
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL token = onToken ? CK_TRUE : CK_FALSE;
    uint8_t value[16];
    memset(value, 0x5A, sizeof(value));
    CK_ATTRIBUTE attrs[] = {
        {CKA_CLASS, &cls, sizeof(cls)},       {CKA_KEY_TYPE, &type, sizeof(type)},
        {CKA_TOKEN, &token, sizeof(token)},   {CKA_PRIVATE, &yes, sizeof(yes)},
        {CKA_ENCRYPT, &yes, sizeof(yes)},     {CKA_DECRYPT, &yes, sizeof(yes)},
        {CKA_SIGN, &yes, sizeof(yes)},        {CKA_VERIFY, &yes, sizeof(yes)},
        {CKA_VALUE, value, sizeof(value)},
    };
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    // EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function that returns
    // a value. After a failure the test goes on with whatever handle is in `key`.
    EXPECT_EQ(CKR_OK, C_CreateObject(h, attrs, sizeof(attrs) / sizeof(attrs[0]), &key))
        << onToken << " " << type;
    return key;
}

// Makes the private data object that the attribute and destroy operations work on. It needs the
// same user login as the keys. The label is stored without its terminator, so 12 bytes for
// "private data".
CK_OBJECT_HANDLE CreateData(CK_SESSION_HANDLE h, bool onToken) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL token = onToken ? CK_TRUE : CK_FALSE;
    char label[] = "private data";
    uint8_t value[4] = {1, 2, 3, 4};
    CK_ATTRIBUTE attrs[] = {
        {CKA_CLASS, &cls, sizeof(cls)},     {CKA_TOKEN, &token, sizeof(token)},
        {CKA_PRIVATE, &yes, sizeof(yes)},   {CKA_LABEL, label, sizeof(label) - 1},
        {CKA_VALUE, value, sizeof(value)},
    };
    CK_OBJECT_HANDLE obj = CK_INVALID_HANDLE;
    EXPECT_EQ(CKR_OK, C_CreateObject(h, attrs, sizeof(attrs) / sizeof(attrs[0]), &obj)) << onToken;
    return obj;
}

// One set of private objects of the same storage kind, so that RunOp can be pointed at token or
// session objects without knowing which it has.
struct Objects {
    CK_OBJECT_HANDLE aes, hmac, data;
};

enum class Op {
    GetAttribute,
    SetAttribute,
    Destroy,
    EncryptInit,
    DecryptInit,
    SignInit,
    VerifyInit,
    WrapKey,
    UnwrapKey,
    DeriveKey,
};

const char* Name(Op op) {
    switch (op) {
        case Op::GetAttribute: return "C_GetAttributeValue";
        case Op::SetAttribute: return "C_SetAttributeValue";
        case Op::Destroy: return "C_DestroyObject";
        case Op::EncryptInit: return "C_EncryptInit";
        case Op::DecryptInit: return "C_DecryptInit";
        case Op::SignInit: return "C_SignInit";
        case Op::VerifyInit: return "C_VerifyInit";
        case Op::WrapKey: return "C_WrapKey";
        case Op::UnwrapKey: return "C_UnwrapKey";
        case Op::DeriveKey: return "C_DeriveKey";
    }
    return "?";
}

// Runs one operation with otherwise plausible arguments and returns its raw result. The Init
// operations are only started, never finished, so a successful one stays active in `h` until that
// session is closed.
CK_RV RunOp(Op op, CK_SESSION_HANDLE h, const Objects& o) {
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    CK_MECHANISM hmac = {CKM_SHA256_HMAC, nullptr, 0};
    char label[32];
    CK_ATTRIBUTE read = {CKA_LABEL, label, sizeof(label)};
    char newLabel[] = "renamed";
    CK_ATTRIBUTE write = {CKA_LABEL, newLabel, sizeof(newLabel) - 1};
    CK_MECHANISM wrap = {CKM_RSA_PKCS, nullptr, 0};
    CK_MECHANISM derive = {CKM_SHA256_KEY_DERIVATION, nullptr, 0};
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
    // The key to be made is public, so a login refusal from unwrap or derive comes from the
    // private base key and not from the new key's own attributes.
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE newKey[] = {{CKA_CLASS, &secret, sizeof(secret)},
                             {CKA_KEY_TYPE, &generic, sizeof(generic)},
                             {CKA_PRIVATE, &no, sizeof(no)}};
    uint8_t wrapped[256] = {};
    CK_ULONG wrappedLen = sizeof(wrapped);
    CK_OBJECT_HANDLE made = CK_INVALID_HANDLE;
    switch (op) {
        case Op::GetAttribute: return C_GetAttributeValue(h, o.data, &read, 1);
        case Op::SetAttribute: return C_SetAttributeValue(h, o.data, &write, 1);
        case Op::Destroy: return C_DestroyObject(h, o.data);
        case Op::EncryptInit: return C_EncryptInit(h, &ecb, o.aes);
        case Op::DecryptInit: return C_DecryptInit(h, &ecb, o.aes);
        case Op::SignInit: return C_SignInit(h, &hmac, o.hmac);
        case Op::VerifyInit: return C_VerifyInit(h, &hmac, o.hmac);
        // An AES key does not fit CKM_RSA_PKCS, so the expected CKR_USER_NOT_LOGGED_IN also shows
        // that the login check comes before the key type check. The unwrap below relies on the
        // same order, with 128 zero bytes as its input.
        case Op::WrapKey: return C_WrapKey(h, &wrap, o.aes, o.hmac, wrapped, &wrappedLen);
        case Op::UnwrapKey:
            return C_UnwrapKey(h, &wrap, o.aes, wrapped, 128, newKey, 3, &made);
        case Op::DeriveKey: return C_DeriveKey(h, &derive, o.hmac, newKey, 3, &made);
    }
    // No table row expects this code, so an Op added to the table without a case here fails the
    // test.
    return CKR_GENERAL_ERROR;
}

TEST_F(CardSessions, PrivateObjectsWithoutLogin) {
    struct Case {
        Op op;
        CK_RV tokenObject;
        CK_RV sessionObject;
    };
    // Order matters: the rows run top to bottom again after the login, and there Destroy really
    // removes the data object. Operations that use `data` must therefore stand before it; the
    // later rows use only the keys.
    const Case kCases[] = {
        {Op::GetAttribute, CKR_SESSION_HANDLE_INVALID, CKR_SESSION_HANDLE_INVALID},
        {Op::SetAttribute, CKR_USER_NOT_LOGGED_IN, CKR_USER_NOT_LOGGED_IN},
        {Op::Destroy, CKR_TOKEN_WRITE_PROTECTED, CKR_TOKEN_WRITE_PROTECTED},
        {Op::EncryptInit, CKR_USER_NOT_LOGGED_IN, CKR_USER_NOT_LOGGED_IN},
        {Op::DecryptInit, CKR_USER_NOT_LOGGED_IN, CKR_USER_NOT_LOGGED_IN},
        {Op::SignInit, CKR_USER_NOT_LOGGED_IN, CKR_USER_NOT_LOGGED_IN},
        {Op::VerifyInit, CKR_USER_NOT_LOGGED_IN, CKR_USER_NOT_LOGGED_IN},
        {Op::WrapKey, CKR_USER_NOT_LOGGED_IN, CKR_USER_NOT_LOGGED_IN},
        {Op::UnwrapKey, CKR_USER_NOT_LOGGED_IN, CKR_USER_NOT_LOGGED_IN},
        {Op::DeriveKey, CKR_USER_NOT_LOGGED_IN, CKR_USER_NOT_LOGGED_IN},
    };
    const CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(CKR_OK, Login(h, CKU_USER, kUserPin));
    // These handles are used again after the logout and the second login, so the test also
    // requires that they survive both.
    const Objects onToken = {CreateKey(h, true, CKK_AES), CreateKey(h, true, CKK_GENERIC_SECRET),
                             CreateData(h, true)};
    const Objects inSession = {CreateKey(h, false, CKK_AES),
                               CreateKey(h, false, CKK_GENERIC_SECRET), CreateData(h, false)};
    ASSERT_EQ(CKR_OK, C_Logout(h));

    // Both sets go through the same session. This works because each call is expected to be
    // refused, which leaves the objects in place and no operation active in `h`.
    for (const Case& c : kCases) {
        EXPECT_EQ(c.tokenObject, RunOp(c.op, h, onToken)) << Name(c.op) << " token object";
        EXPECT_EQ(c.sessionObject, RunOp(c.op, h, inSession)) << Name(c.op) << " session object";
    }
    // A search finds neither.
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_ATTRIBUTE byClass = {CKA_CLASS, &dataClass, sizeof(dataClass)};
    ASSERT_EQ(CKR_OK, C_FindObjectsInit(h, &byClass, 1));
    CK_OBJECT_HANDLE found[4];
    // Starts at a value the search cannot give, so the 0 checked below must have been written by
    // the call. The array has room for both data objects, should they be found.
    CK_ULONG count = 99;
    EXPECT_EQ(CKR_OK, C_FindObjects(h, found, 4, &count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(CKR_OK, C_FindObjectsFinal(h));

    // After a login every operation gets through to its own work.
    ASSERT_EQ(CKR_OK, Login(h, CKU_USER, kUserPin));
    for (const Case& c : kCases) {
        // The key operations need keys of other kinds to succeed.
        if (c.op == Op::WrapKey || c.op == Op::UnwrapKey || c.op == Op::DeriveKey) continue;
        // A session of its own for each, so that no operation gates another.
        const CK_SESSION_HANDLE own = Open();
        // The new session needs no login of its own, since PKCS #11 shares the login state among
        // an application's sessions on a token. `h` has to stay open meanwhile, because the
        // session objects were made in it and would go away with it.
        EXPECT_EQ(CKR_OK, RunOp(c.op, own, inSession)) << Name(c.op) << " after login";
        ASSERT_EQ(CKR_OK, C_CloseSession(own));
    }
}

}  // namespace
