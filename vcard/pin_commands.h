// GET CHALLENGE, the PIN proof and its try query (00 82), WRITE PIN.
#pragma once

#include "vcard/apdu.h"
#include "vcard/card_context.h"

namespace vcard {

Response GetChallenge(CardContext& ctx, const Command& cmd);
Response VerifyPin(CardContext& ctx, const Command& cmd);
Response WritePin(CardContext& ctx, const Command& cmd);

}  // namespace vcard
