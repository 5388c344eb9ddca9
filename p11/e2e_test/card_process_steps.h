// Steps the end-to-end tests with two processes on the test card share:
// the card's slot, a freshly formatted token, a logged-in read-write
// session.
#pragma once

#include <cstring>
#include <memory>

#include "common/p11_types.h"
#include "common/slot.h"
#include "common/token/token_format.h"
#include "p11/slot_manager.h"

namespace card_process_steps {

constexpr const char* kUserPin = "123456";
constexpr const char* kSoPin = "87654321";

// The slot of the card in that reader; 0 when there is none.
inline CK_SLOT_ID SlotOf(const char* reader) {
    std::shared_ptr<SlotManager> manager = GetSlotManager();
    return manager ? manager->FindSlotIdByReaderName(reader) : 0;
}

// Formats the token in the slot with the user PIN above.
inline CK_RV FormatCard(CK_SLOT_ID slotId, const char* label) {
    std::shared_ptr<SlotManager> manager = GetSlotManager();
    std::shared_ptr<Slot> slot = manager ? manager->GetSlot(slotId) : nullptr;
    if (!slot) return CKR_SLOT_ID_INVALID;
    FormatParams params;
    memset(&params, 0, sizeof(params));
    SetFormatParamsTexts(&params, label, kSoPin, kUserPin);
    params.soMaxTries = 3;
    params.userMaxTries = 5;
    return slot->FormatToken(&params);
}

inline CK_RV OpenLoggedIn(CK_SLOT_ID slot, CK_SESSION_HANDLE* h) {
    CK_RV rv = C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, h);
    if (rv != CKR_OK) return rv;
    return C_Login(*h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)),
                   strlen(kUserPin));
}

// An RSA token key pair that signs, under the key id given; the private
// key's handle in *prv.
inline CK_RV GenerateSigningPair(CK_SESSION_HANDLE h, CK_ULONG bits, const unsigned char* id,
                                 CK_ULONG idLen, CK_OBJECT_HANDLE* prv) {
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pubT[] = {
        {CKA_TOKEN, &yes, sizeof(yes)},
        {CKA_MODULUS_BITS, &bits, sizeof(bits)},
        {CKA_ID, const_cast<unsigned char*>(id), idLen},
    };
    CK_ATTRIBUTE prvT[] = {
        {CKA_TOKEN, &yes, sizeof(yes)},
        {CKA_SIGN, &yes, sizeof(yes)},
        {CKA_ID, const_cast<unsigned char*>(id), idLen},
    };
    CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE;
    return C_GenerateKeyPair(h, &mech, pubT, 3, prvT, 3, &pub, prv);
}

}  // namespace card_process_steps
