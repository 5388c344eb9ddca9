// MANAGE SECURITY ENVIRONMENT (SET) and PERFORM SECURITY OPERATION: the
// ciphers of the secret-key slots, the RSA private-key operation, hashing
// (also from a host chaining state) and signing; and command ED, which this
// card does not offer.
#pragma once

#include "vcard/apdu.h"
#include "vcard/card_context.h"

namespace vcard {

Response ManageSecurityEnvironment(CardContext& ctx, const Command& cmd);
Response PerformSecurityOperation(CardContext& ctx, const Command& cmd);
Response CommandEd(CardContext& ctx, const Command& cmd);

}  // namespace vcard
