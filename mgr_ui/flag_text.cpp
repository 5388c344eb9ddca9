#include "mgr_ui/flag_text.h"

#include <cstdint>

#include <p11-kit/pkcs11.h>

namespace {

struct FlagName {
    unsigned long bit;
    const char* name;
};

const FlagName kSlotFlags[] = {
    {CKF_TOKEN_PRESENT, "CKF_TOKEN_PRESENT"},
    {CKF_REMOVABLE_DEVICE, "CKF_REMOVABLE_DEVICE"},
    {CKF_HW_SLOT, "CKF_HW_SLOT"},
};

const FlagName kTokenFlags[] = {
    {CKF_RNG, "CKF_RNG"},
    {CKF_WRITE_PROTECTED, "CKF_WRITE_PROTECTED"},
    {CKF_LOGIN_REQUIRED, "CKF_LOGIN_REQUIRED"},
    {CKF_USER_PIN_INITIALIZED, "CKF_USER_PIN_INITIALIZED"},
    {CKF_RESTORE_KEY_NOT_NEEDED, "CKF_RESTORE_KEY_NOT_NEEDED"},
    {CKF_CLOCK_ON_TOKEN, "CKF_CLOCK_ON_TOKEN"},
    {CKF_PROTECTED_AUTHENTICATION_PATH, "CKF_PROTECTED_AUTHENTICATION_PATH"},
    {CKF_DUAL_CRYPTO_OPERATIONS, "CKF_DUAL_CRYPTO_OPERATIONS"},
    {CKF_TOKEN_INITIALIZED, "CKF_TOKEN_INITIALIZED"},
    {CKF_SECONDARY_AUTHENTICATION, "CKF_SECONDARY_AUTHENTICATION"},
    {CKF_USER_PIN_COUNT_LOW, "CKF_USER_PIN_COUNT_LOW"},
    {CKF_USER_PIN_FINAL_TRY, "CKF_USER_PIN_FINAL_TRY"},
    {CKF_USER_PIN_LOCKED, "CKF_USER_PIN_LOCKED"},
    {CKF_USER_PIN_TO_BE_CHANGED, "CKF_USER_PIN_TO_BE_CHANGED"},
    {CKF_SO_PIN_COUNT_LOW, "CKF_SO_PIN_COUNT_LOW"},
    {CKF_SO_PIN_FINAL_TRY, "CKF_SO_PIN_FINAL_TRY"},
    {CKF_SO_PIN_LOCKED, "CKF_SO_PIN_LOCKED"},
    {CKF_SO_PIN_TO_BE_CHANGED, "CKF_SO_PIN_TO_BE_CHANGED"},
};

template <size_t N>
std::string FlagsText(unsigned long flags, const FlagName (&names)[N]) {
    std::string text = "[" + std::string(ULONG2String(flags, true).utf8_str()) + "]";
    bool first = true;
    for (const FlagName& f : names) {
        if ((flags & f.bit) != 0) {
            text += first ? " " : " | ";
            text += f.name;
            first = false;
        }
    }
    return text;
}

}  // namespace

wxString ULONG2String(unsigned long value, bool hex) {
    if (hex) {
        return wxString::Format("0x%08X", static_cast<unsigned>(static_cast<uint32_t>(value)));
    }
    return wxString::Format("%d", static_cast<int>(static_cast<int32_t>(static_cast<uint32_t>(value))));
}

std::string ParseSlotFlagsText(unsigned long flags) { return FlagsText(flags, kSlotFlags); }

std::string ParseTokenFlagsText(unsigned long flags) { return FlagsText(flags, kTokenFlags); }
