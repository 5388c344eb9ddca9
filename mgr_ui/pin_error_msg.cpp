/*
 * Turns the result of a PIN operation into at most one message box. Both the user and the SO path
 * first go through CommonCases, which settles the clear return codes and then asks the token for
 * its PIN flags; the PinTexts table passed in selects wording and flags. Only when that leaves the
 * cause open does the user path read the tries left through the vendor list, while the SO path
 * shows a fixed text.
 */
#include "mgr_ui/pin_error_msg.h"

#include <cstdio>
#include <vector>

#include "mgr/mgr_pkcs11.h"
#include "mgr/mgr_seams.h"
#include "share/source/multilang/text_table.h"
#include "share/source/multilang/wx_multilang.h"

namespace {

// Untranslated texts: the tries left and a failed token-information read.
const char kRetryPrefix[] = "Wrong PIN.\n\n This is left times is>>";
// The prefix takes 36 characters and a byte counter at most 3 digits, so 40 with the terminator.
constexpr size_t kRetryTextSize = 50;
// The code takes 13 characters with its leading space and brackets, 14 with the terminator.
constexpr size_t kInfoFailTextSize = 20;

// E_GetPinInfo fills SO maximum, SO left, user maximum, user left (a byte
// each), then the token flags.
constexpr size_t kPinInfoCounters = 4;
constexpr size_t kUserTriesLeft = 3;

// What differs between the two PINs: text numbers, the English text that goes with each, and the
// token flags to test. Both tables are filled by position, so a new field must go to the same
// place in both.
struct PinTexts {
    unsigned long lenRange, locked, flagsLocked, flagsFinalTry;
    const char *lenRangeText, *lockedText, *flagsLockedText, *flagsFinalTryText;
    CK_FLAGS lockedFlag, finalTryFlag;
};

const PinTexts kUserTexts = {
    kavel::TXT_PIN_LEN_RANGE,
    kavel::TXT_USER_PIN_BLOCKED,
    kavel::TXT_USER_PIN_LOCKED,
    kavel::TXT_USER_PIN_FINAL_TRY,
    "The PIN is too long",
    "Token is blocked by User PIN.",
    "Wrong PIN!\n\n The token is blocked.",
    "Wrong PIN\n\nThis is the LAST PIN attempt, if the PIN is still wrong, the token will be blocked.",
    CKF_USER_PIN_LOCKED,
    CKF_USER_PIN_FINAL_TRY,
};

const PinTexts kSoTexts = {
    kavel::TXT_SO_PIN_LEN_RANGE,
    kavel::TXT_SO_PIN_BLOCKED,
    kavel::TXT_SO_PIN_LOCKED,
    kavel::TXT_SO_PIN_FINAL_TRY,
    "SO PIN is too long!",
    "Token is blocked by SO PIN!",
    "Wrong SO PIN\n\nYour token is blocked by SO PIN!",
    "Wrong SO PIN\n\n This is the LAST SO PIN attempt, if the PIN is still wrong, the token will be blocked.",
    CKF_SO_PIN_LOCKED,
    CKF_SO_PIN_FINAL_TRY,
};

void Show(const wxString& text, wxWindow* parent) {
    mgr::ShowMessageBox(text, __(kavel::TXT_CAPTION, "Vellamore PKI Manager(User)"), wxOK, parent);
}

// The cases both PINs share; true when they decided (a message shown, or
// nothing to show).
bool CommonCases(CK_RV rv, CK_FUNCTION_LIST* functionList, CK_SLOT_ID slotID, wxWindow* parent,
                 const PinTexts& texts) {
    switch (rv) {
        case CKR_OK:
        case CKR_USER_ALREADY_LOGGED_IN:
            return true;
        case CKR_TOKEN_NOT_RECOGNIZED:
            Show(__(kavel::TXT_CARD_NOT_RECOGNIZED, "Card not recognized"), parent);
            return true;
        case CKR_PIN_LOCKED:
            Show(__(texts.locked, texts.lockedText), parent);
            return true;
        case CKR_PIN_LEN_RANGE:
            Show(__(texts.lenRange, texts.lenRangeText), parent);
            return true;
        default:
            break;
    }
    // Without a function list the flags cannot be read; true stops the caller here, so the
    // remaining codes show nothing.
    if (functionList == nullptr) {
        return true;
    }
    CK_TOKEN_INFO info{};
    const CK_RV infoRv = functionList->C_GetTokenInfo(slotID, &info);
    if (infoRv != CKR_OK) {
        char text[kInfoFailTextSize] = {};
        std::snprintf(text, sizeof(text), " [0x%08x]", static_cast<unsigned>(infoRv));
        Show(wxString::FromUTF8(text), parent);
        return true;
    }
    // Locked is tested before final try, so a token reporting both flags is shown as blocked.
    if ((info.flags & texts.lockedFlag) != 0) {
        Show(__(texts.flagsLocked, texts.flagsLockedText), parent);
        return true;
    }
    if ((info.flags & texts.finalTryFlag) != 0) {
        Show(__(texts.flagsFinalTry, texts.flagsFinalTryText), parent);
        return true;
    }
    // Neither flag is set, so the caller adds its own message.
    return false;
}

}  // namespace

void ViewErrorUsrPinMsg(CK_RV rv, CK_FUNCTION_LIST* functionList, CK_SLOT_ID slotID, wxWindow* parent) {
    ViewErrorUsrPinMsg(rv, functionList, GetP11AuxFunc(), slotID, parent);
}

void ViewErrorUsrPinMsg(CK_RV rv, CK_FUNCTION_LIST* functionList, const E_AUX_FUNCTION_LIST* auxList,
                        CK_SLOT_ID slotID, wxWindow* parent) {
    if (CommonCases(rv, functionList, slotID, parent, kUserTexts)) {
        return;
    }
    auto getPinInfo = GetAuxEntry<E_GetPinInfo_t>(auxList, kAuxGetPinInfo);
    if (getPinInfo == nullptr) {
        return;
    }
    // Four counter bytes plus the flags: 12 bytes where CK_ULONG has 8.
    std::vector<uint8_t> pinInfo(kPinInfoCounters + sizeof(CK_ULONG), 0);
    if (getPinInfo(slotID, pinInfo.data()) != CKR_OK) {
        return;
    }
    char text[kRetryTextSize] = {};
    // Counter bytes 5, 5, 10, 3 give a text ending in >>3.
    std::snprintf(text, sizeof(text), "%s%d", kRetryPrefix, static_cast<int>(pinInfo[kUserTriesLeft]));
    Show(wxString::FromUTF8(text), parent);
}

void ViewErrorSOPinMsg(CK_RV rv, CK_FUNCTION_LIST* functionList, CK_SLOT_ID slotID, wxWindow* parent) {
    if (CommonCases(rv, functionList, slotID, parent, kSoTexts)) {
        return;
    }
    Show(__(kavel::TXT_WRONG_SO_PIN, "Wrong SO PIN!"), parent);
}
