// Commands on key-pair files: GENERATE KEY PAIR, WRITE RSA COMPONENT, WRITE
// EC COMPONENT, READ PUBLIC KEY.
#pragma once

#include "vcard/apdu.h"
#include "vcard/card_context.h"

namespace vcard {

Response GenerateKeyPair(CardContext& ctx, const Command& cmd);
Response WriteRsaComponent(CardContext& ctx, const Command& cmd);
Response WriteEcComponent(CardContext& ctx, const Command& cmd);
Response ReadPublicKey(CardContext& ctx, const Command& cmd);

}  // namespace vcard
