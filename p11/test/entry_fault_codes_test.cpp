// Every function of the list, called on a logged-in session while the card
// or the reader fails, answers a PKCS#11 code: whatever code a lower layer
// makes of the failure, none of its own codes reaches the caller.
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p11/test/session_card_fixture.h"

namespace {

using session_card::CardSessions;
using session_card::kReader;
using session_card::kSoPin;
using session_card::kUserPin;
using session_card::Pin;
namespace standin = vcard::pcsc_standin;

// The standard's return values all lie at or below CKR_FUNCTION_REJECTED;
// the module's internal codes (0x10000 and up, the file-system codes
// 0x8010xxxx) lie above.
bool IsStandardCode(CK_RV rv) { return rv <= CKR_FUNCTION_REJECTED; }

// One way for the card or reader to fail. The name appears in failure messages and, stripped of
// punctuation, in the test's own name; inject receives the fixture's live card and puts the
// failure in place for the calls that follow.
struct Fault {
    const char* name;
    std::function<void(vcard::Card&)> inject;
};

// Each entry becomes one run of the test below. Two names must not become equal once blanks and
// punctuation are dropped, because gtest refuses duplicate parameter names.
const Fault kFaults[] = {
    {"every exchange finds the card removed",
     [](vcard::Card&) {
         // The large count keeps the fault in force for the whole table of calls; a single
         // injected result would be used up by the first exchange. SCARD_W_REMOVED_CARD is
         // 0x80100069, far above CKR_FUNCTION_REJECTED (0x200), so letting it through untranslated
         // fails the check.
         standin::InjectResult(standin::Fn::kTransmit, SCARD_W_REMOVED_CARD, 100000);
     }},
    {"every exchange fails",
     [](vcard::Card&) {
         standin::InjectResult(standin::Fn::kTransmit, SCARD_E_UNEXPECTED, 100000);
     }},
    {"the card drops secure messaging on every command",
     [](vcard::Card& card) { card.Knobs().smErrorOnNext = 100000; }},
    {"the card leaves its reader", [](vcard::Card&) { standin::RemoveCard(kReader); }},
    {"the card's files are gone",
     [](vcard::Card& card) {
         // The content of a blank card: every file the token knows is
         // missing, behind the process's back.
         char path[] = "/tmp/entry-fault-codes-XXXXXX";
         // mkstemp replaces the X characters in place, which is why path is a writable array and
         // not a pointer to a literal.
         const int fd = mkstemp(path);
         if (fd < 0) return;
         // Just the unique name is needed from here on: SaveState and LoadState are given the
         // path, not the descriptor.
         close(fd);
         // Built from the live card's own settings, so that what is loaded back differs in content
         // and not in configuration.
         vcard::Card blank(card.Settings());
         // The state travels through the file into the same card object the open session is
         // already using, so the module gets no sign that the files were exchanged.
         if (blank.SaveState(path)) card.LoadState(path);
         unlink(path);
     }},
};

// Joins the session fixture, which supplies the card, the slot and the Open and Login helpers,
// with the fault as test parameter.
class EntryFaultCodes : public CardSessions, public ::testing::WithParamInterface<Fault> {};

// The set-up runs on a healthy card and must succeed; then the fault is injected and the whole
// table is called on the one session. No particular answer is expected: CKR_OK passes as well as
// an error, as long as the value lies in the standard's range.
TEST_P(EntryFaultCodes, EveryFunctionAnswersAPkcs11Code) {
    CK_FUNCTION_LIST_PTR f = nullptr;
    ASSERT_EQ(CKR_OK, C_GetFunctionList(&f));
    const CK_SLOT_ID slot = slotId_;
    CK_SESSION_HANDLE h = Open();
    // Login has to come before the fault. Without a logged-in user, calls on private objects could
    // be turned away before they reach the card.
    ASSERT_EQ(CKR_OK, Login(h, CKU_USER, kUserPin));
    CK_BBOOL yes = CK_TRUE;
    // A 1024-bit modulus gives 128-byte RSA blocks, hence the 128 passed further down as the
    // length of signatures and ciphertexts. A change here has to be carried over to those calls.
    CK_ULONG bits = 1024;
    // The templates outlive the set-up: the C_GenerateKeyPair and C_CreateObject entries of the
    // table use them again, with the attribute counts written out as 2, 3 and 3.
    CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, sizeof(yes)}, {CKA_MODULUS_BITS, &bits, sizeof(bits)}};
    CK_ATTRIBUTE prvT[] = {{CKA_TOKEN, &yes, sizeof(yes)}, {CKA_SIGN, &yes, sizeof(yes)},
                           {CKA_DECRYPT, &yes, sizeof(yes)}};
    CK_MECHANISM rsaGen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    ASSERT_EQ(CKR_OK, f->C_GenerateKeyPair(h, &rsaGen, pubT, 2, prvT, 3, &pub, &prv));
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    char value[] = "a token data object";
    CK_ATTRIBUTE dataT[] = {{CKA_CLASS, &dataClass, sizeof(dataClass)},
                            {CKA_TOKEN, &yes, sizeof(yes)},
                            {CKA_VALUE, value, sizeof(value)}};
    CK_OBJECT_HANDLE data = 0;
    ASSERT_EQ(CKR_OK, f->C_CreateObject(h, dataT, 3, &data));

    // Everything above used ASSERT, so a run gets here only with a key pair and a data object on
    // the card. From this point on a failing call is a legitimate outcome.
    GetParam().inject(*card_);

    CK_BYTE in[64] = {1, 2, 3};
    CK_BYTE out[512];
    CK_ULONG outLen = sizeof(out);
    // The length is both input and output: a call may replace it with the size it produced.
    // Without this reset the next call would start from whatever the previous one left behind, and
    // could stop at a length check instead of reaching the card.
    auto reset = [&] { outLen = sizeof(out); };
    CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
    CK_MECHANISM sha = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_MECHANISM digest = {CKM_SHA256, nullptr, 0};
    CK_MECHANISM aesGen = {CKM_AES_KEY_GEN, nullptr, 0};
    CK_KEY_TYPE aes = CKK_AES;
    CK_ULONG aesLen = 16;
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_ATTRIBUTE aesT[] = {{CKA_TOKEN, &yes, sizeof(yes)}, {CKA_VALUE_LEN, &aesLen, sizeof(aesLen)}};
    // Describes the key to be made for both C_UnwrapKey and C_DeriveKey.
    CK_ATTRIBUTE unwrapT[] = {{CKA_CLASS, &secret, sizeof(secret)},
                              {CKA_KEY_TYPE, &aes, sizeof(aes)},
                              {CKA_TOKEN, &yes, sizeof(yes)}};
    CK_ATTRIBUTE getT = {CKA_VALUE, out, sizeof(out)};
    char newValue[] = "another value, of another size";
    // The new value takes 31 bytes with its terminating zero against 20 for the stored one, so the
    // update cannot be a plain overwrite of the same length.
    CK_ATTRIBUTE setT = {CKA_VALUE, newValue, sizeof(newValue)};
    CK_OBJECT_HANDLE found[4];
    // Shared by several calls. The slot and mechanism entries set it to the capacity of their
    // arrays, 8 and 64, before the call, since there it is read as well as written.
    CK_ULONG count = 0;
    CK_SLOT_ID slots[8];
    CK_SLOT_INFO slotInfo;
    CK_TOKEN_INFO tokenInfo;
    CK_MECHANISM_TYPE mechs[64];
    CK_MECHANISM_INFO mechInfo;
    CK_SESSION_INFO sessionInfo;
    CK_INFO info;
    // Receives the handles of new objects and, in the C_OpenSession entry, a session handle. It
    // stays 0 for as long as no creating call succeeds, so C_WrapKey may well be given an invalid
    // key handle, which is fine for this check.
    CK_OBJECT_HANDLE made = 0, made2 = 0;
    CK_UTF8CHAR_PTR label = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("faults"));

    // Every function but C_Initialize, C_Finalize and C_GetFunctionList, in
    // the order of the list; multi-part calls after their Init.
    const std::vector<std::pair<const char*, std::function<CK_RV()>>> kCalls = {
        {"C_GetInfo", [&] { return f->C_GetInfo(&info); }},
        {"C_GetSlotList", [&] { count = 8; return f->C_GetSlotList(CK_TRUE, slots, &count); }},
        {"C_GetSlotInfo", [&] { return f->C_GetSlotInfo(slot, &slotInfo); }},
        {"C_GetTokenInfo", [&] { return f->C_GetTokenInfo(slot, &tokenInfo); }},
        {"C_GetMechanismList", [&] { count = 64; return f->C_GetMechanismList(slot, mechs, &count); }},
        {"C_GetMechanismInfo",
         [&] { return f->C_GetMechanismInfo(slot, CKM_RSA_PKCS_KEY_PAIR_GEN, &mechInfo); }},
        {"C_InitPIN", [&] { return f->C_InitPIN(h, Pin(kUserPin), strlen(kUserPin)); }},
        {"C_SetPIN",
         [&] { return f->C_SetPIN(h, Pin(kUserPin), strlen(kUserPin), Pin("654321"), 6); }},
        {"C_GetSessionInfo", [&] { return f->C_GetSessionInfo(h, &sessionInfo); }},
        {"C_GetOperationState", [&] { reset(); return f->C_GetOperationState(h, out, &outLen); }},
        {"C_SetOperationState", [&] { return f->C_SetOperationState(h, out, 4, 0, 0); }},
        {"C_Login", [&] { return f->C_Login(h, CKU_SO, Pin(kSoPin), strlen(kSoPin)); }},
        {"C_CreateObject", [&] { return f->C_CreateObject(h, dataT, 3, &made); }},
        {"C_CopyObject", [&] { return f->C_CopyObject(h, data, nullptr, 0, &made); }},
        {"C_GetObjectSize", [&] { return f->C_GetObjectSize(h, data, &count); }},
        {"C_GetAttributeValue", [&] { return f->C_GetAttributeValue(h, data, &getT, 1); }},
        {"C_SetAttributeValue", [&] { return f->C_SetAttributeValue(h, data, &setT, 1); }},
        {"C_FindObjectsInit", [&] { return f->C_FindObjectsInit(h, nullptr, 0); }},
        {"C_FindObjects", [&] { return f->C_FindObjects(h, found, 4, &count); }},
        {"C_FindObjectsFinal", [&] { return f->C_FindObjectsFinal(h); }},
        {"C_EncryptInit", [&] { return f->C_EncryptInit(h, &rsa, pub); }},
        {"C_Encrypt", [&] { reset(); return f->C_Encrypt(h, in, 16, out, &outLen); }},
        {"C_EncryptUpdate", [&] { reset(); return f->C_EncryptUpdate(h, in, 16, out, &outLen); }},
        {"C_EncryptFinal", [&] { reset(); return f->C_EncryptFinal(h, out, &outLen); }},
        {"C_DecryptInit", [&] { return f->C_DecryptInit(h, &rsa, prv); }},
        {"C_Decrypt", [&] { reset(); return f->C_Decrypt(h, out, 128, in, &outLen); }},
        {"C_DecryptUpdate", [&] { reset(); return f->C_DecryptUpdate(h, out, 128, in, &outLen); }},
        {"C_DecryptFinal", [&] { reset(); return f->C_DecryptFinal(h, out, &outLen); }},
        {"C_DigestInit", [&] { return f->C_DigestInit(h, &digest); }},
        {"C_Digest", [&] { reset(); return f->C_Digest(h, in, 16, out, &outLen); }},
        {"C_DigestUpdate", [&] { return f->C_DigestUpdate(h, in, 16); }},
        {"C_DigestKey", [&] { return f->C_DigestKey(h, data); }},
        {"C_DigestFinal", [&] { reset(); return f->C_DigestFinal(h, out, &outLen); }},
        {"C_SignInit", [&] { return f->C_SignInit(h, &sha, prv); }},
        {"C_Sign", [&] { reset(); return f->C_Sign(h, in, 16, out, &outLen); }},
        {"C_SignUpdate", [&] { return f->C_SignUpdate(h, in, 16); }},
        {"C_SignFinal", [&] { reset(); return f->C_SignFinal(h, out, &outLen); }},
        {"C_SignRecoverInit", [&] { return f->C_SignRecoverInit(h, &rsa, prv); }},
        {"C_SignRecover", [&] { reset(); return f->C_SignRecover(h, in, 16, out, &outLen); }},
        {"C_VerifyInit", [&] { return f->C_VerifyInit(h, &sha, pub); }},
        {"C_Verify", [&] { return f->C_Verify(h, in, 16, out, 128); }},
        {"C_VerifyUpdate", [&] { return f->C_VerifyUpdate(h, in, 16); }},
        {"C_VerifyFinal", [&] { return f->C_VerifyFinal(h, out, 128); }},
        {"C_VerifyRecoverInit", [&] { return f->C_VerifyRecoverInit(h, &rsa, pub); }},
        {"C_VerifyRecover", [&] { reset(); return f->C_VerifyRecover(h, out, 128, in, &outLen); }},
        {"C_DigestEncryptUpdate",
         [&] { reset(); return f->C_DigestEncryptUpdate(h, in, 16, out, &outLen); }},
        {"C_DecryptDigestUpdate",
         [&] { reset(); return f->C_DecryptDigestUpdate(h, in, 16, out, &outLen); }},
        {"C_SignEncryptUpdate",
         [&] { reset(); return f->C_SignEncryptUpdate(h, in, 16, out, &outLen); }},
        {"C_DecryptVerifyUpdate",
         [&] { reset(); return f->C_DecryptVerifyUpdate(h, in, 16, out, &outLen); }},
        {"C_GenerateKey", [&] { return f->C_GenerateKey(h, &aesGen, aesT, 2, &made); }},
        {"C_GenerateKeyPair",
         [&] { return f->C_GenerateKeyPair(h, &rsaGen, pubT, 2, prvT, 3, &made, &made2); }},
        {"C_WrapKey", [&] { reset(); return f->C_WrapKey(h, &rsa, pub, made, out, &outLen); }},
        {"C_UnwrapKey", [&] { return f->C_UnwrapKey(h, &rsa, prv, out, 128, unwrapT, 3, &made); }},
        {"C_DeriveKey", [&] { return f->C_DeriveKey(h, &rsa, prv, unwrapT, 3, &made); }},
        {"C_SeedRandom", [&] { return f->C_SeedRandom(h, in, 16); }},
        {"C_GenerateRandom", [&] { return f->C_GenerateRandom(h, out, 16); }},
        {"C_GetFunctionStatus", [&] { return f->C_GetFunctionStatus(h); }},
        {"C_CancelFunction", [&] { return f->C_CancelFunction(h); }},
        {"C_WaitForSlotEvent", [&] { return f->C_WaitForSlotEvent(CKF_DONT_BLOCK, slots, nullptr); }},
        {"C_DestroyObject", [&] { return f->C_DestroyObject(h, data); }},
        {"C_Logout", [&] { return f->C_Logout(h); }},
        {"C_OpenSession",
         [&] { return f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &made); }},
        {"C_CloseSession", [&] { return f->C_CloseSession(h); }},
        {"C_CloseAllSessions", [&] { return f->C_CloseAllSessions(slot); }},
        {"C_InitToken", [&] { return f->C_InitToken(slot, Pin(kSoPin), strlen(kSoPin), label); }},
    };
    // The order matters because the calls share one session and its state. The ones that destroy
    // the object, log out and close sessions stand near the end; moved up, they would make later
    // calls fail on a missing object or session and not on the fault. C_InitToken comes last, as
    // the standard refuses it while a session is open.
    for (const auto& call : kCalls) {
        const CK_RV rv = call.second();
        // EXPECT and not ASSERT, so one run reports each offending function. CKR_DEVICE_REMOVED
        // (0x32) would pass, while a raw 0x80100069 would not.
        EXPECT_TRUE(IsStandardCode(rv))
            << call.first << " answered 0x" << std::hex << rv << " (" << GetParam().name << ")";
    }
    standin::ClearInjections();
}

// Runs the test once for each fault and names the run after it.
INSTANTIATE_TEST_SUITE_P(Faults, EntryFaultCodes, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& info) {
                             // gtest accepts only letters, digits and underscores in a parameter
                             // name. "the card's files are gone" becomes "thecardsfilesaregone".
                             std::string name;
                             // The cast in the loop body matters: isalnum is undefined for a
                             // negative value, which a plain char can hold.
                             for (const char* p = info.param.name; *p != '\0'; ++p)
                                 if (isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

}  // namespace
