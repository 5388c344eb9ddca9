// The standard name of a PKCS#11 return value, for diagnostics.
#pragma once

#include "common/p11_types.h"

// NULL for CKR_OK; "CKR_..." for a standard value; a fixed text for any other.
const char* CkrName(CK_RV rv);
