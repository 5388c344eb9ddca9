// The token-information operations of this card model.
#include "common/token/token_info.h"
#include "common/token/token_wren.h"

// Forwards each operation to a free function that takes the token as its first argument, so no
// record layout is handled here.
CK_RV CTokenWren::GetTokenFlags(uint32_t* flags) {
    return ReadTokenFlags(this, flags);
}

CK_RV CTokenWren::SetTokenFlags(uint32_t flags) {
    return WriteTokenFlags(this, flags);
}

CK_RV CTokenWren::GetLoginTimeout(uint32_t* ms) {
    return ReadLoginTimeout(this, ms);
}

CK_RV CTokenWren::SetLoginTimeout(uint32_t ms) {
    return WriteLoginTimeout(this, ms);
}

CK_RV CTokenWren::SetLabel(const char* label) {
    return WriteTokenLabel(this, label);
}

CK_RV CTokenWren::WriteTokenInfo(const uint8_t record[kTokenInfoSize]) {
    return WriteTokenInfoRecord(this, record);
}

CK_RV CTokenWren::GetTokenInfo(CK_TOKEN_INFO* out) {
    // The lambda lends BuildTokenInfo this token's GetData. It captures this, so it must not be
    // kept beyond the token's life.
    return BuildTokenInfo(
        this, [this](uint8_t tag, uint8_t* data, uint32_t* len) { return GetData(tag, data, len); },
        out);
}
