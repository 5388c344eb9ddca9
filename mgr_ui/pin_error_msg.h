// The message box after a failed PIN operation: why it failed, from the
// return code, the token's PIN flags and (for the user PIN) the tries left.
#ifndef MGR_UI_PIN_ERROR_MSG_H
#define MGR_UI_PIN_ERROR_MSG_H

#include <p11-kit/pkcs11.h>

#include "p11/aux_function_list.h"

class wxWindow;

// At most one message box for a failed user-PIN login or change.
void ViewErrorUsrPinMsg(CK_RV rv, CK_FUNCTION_LIST* functionList, CK_SLOT_ID slotID, wxWindow* parent);
// The same with the vendor list given (null: none), for tests.
void ViewErrorUsrPinMsg(CK_RV rv, CK_FUNCTION_LIST* functionList, const E_AUX_FUNCTION_LIST* auxList,
                        CK_SLOT_ID slotID, wxWindow* parent);
// The same for the SO PIN (SO login or token initialisation).
void ViewErrorSOPinMsg(CK_RV rv, CK_FUNCTION_LIST* functionList, CK_SLOT_ID slotID, wxWindow* parent);

#endif  // MGR_UI_PIN_ERROR_MSG_H
