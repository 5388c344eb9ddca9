#include "p11/p11_session_manager.h"

CK_RV CP11SessionManager::Init() { return CKR_OK; }

P11Session* CP11SessionManager::FindSession(CK_SESSION_HANDLE /*hSession*/) { return nullptr; }
