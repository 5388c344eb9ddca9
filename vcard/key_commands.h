// Commands on key objects of a key file: CREATE KEY OBJECT.
#pragma once

#include "vcard/apdu.h"
#include "vcard/card_context.h"

namespace vcard {

Response CreateKeyObject(CardContext& ctx, const Command& cmd);

}  // namespace vcard
