// SELECT FILE, READ BINARY, UPDATE BINARY, CREATE FILE, DELETE FILE and LIST
// FILES.
#pragma once

#include "vcard/apdu.h"
#include "vcard/card_context.h"

namespace vcard {

Response SelectFile(CardContext& ctx, const Command& cmd);
Response ReadBinary(CardContext& ctx, const Command& cmd);
Response UpdateBinary(CardContext& ctx, const Command& cmd);
Response CreateFile(CardContext& ctx, const Command& cmd);
Response DeleteFile(CardContext& ctx, const Command& cmd);
Response ListFiles(CardContext& ctx, const Command& cmd);

}  // namespace vcard
