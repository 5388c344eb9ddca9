// INITIALIZE UPDATE and EXTERNAL AUTHENTICATE, the secure-messaging
// handshake, and GET RESPONSE.
#pragma once

#include "vcard/apdu.h"
#include "vcard/card_context.h"

namespace vcard {

Response InitializeUpdate(CardContext& ctx, const Command& cmd);
Response ExternalAuthenticate(CardContext& ctx, const Command& cmd);
Response GetResponse(CardContext& ctx, const Command& cmd);

}  // namespace vcard
