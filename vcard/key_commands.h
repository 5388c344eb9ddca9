// Commands on key objects of a key file: CREATE KEY OBJECT, and WRITE KEY
// (80 E5), which writes a PIN (P1 04) or a secret-key slot (P1 05).
#pragma once

#include "vcard/apdu.h"
#include "vcard/card_context.h"

namespace vcard {

Response CreateKeyObject(CardContext& ctx, const Command& cmd);
Response WriteKeyValue(CardContext& ctx, const Command& cmd);
Response WriteSecretKey(CardContext& ctx, const Command& cmd);

// The cipher a secret-key slot's value serves: DES or triple-DES in slots
// without bit 10 of the id (by the value's length), AES in slots with it.
// False for a length the slot cannot hold.
bool SlotCipher(uint8_t keyId, size_t valueLen, SymCipher* out);

}  // namespace vcard
