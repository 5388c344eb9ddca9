// The session registry of this process. Sessions are not built yet: the
// registry holds none, so every session handle is unknown.
#pragma once

#include "common/p11_types.h"

class P11Session;

class CP11SessionManager {
public:
    CP11SessionManager() = default;
    virtual ~CP11SessionManager() = default;
    CP11SessionManager(const CP11SessionManager&) = delete;
    CP11SessionManager& operator=(const CP11SessionManager&) = delete;

    CK_RV Init();
    // The session of that handle, or NULL.
    P11Session* FindSession(CK_SESSION_HANDLE hSession);
};
