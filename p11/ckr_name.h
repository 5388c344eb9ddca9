// The standard name of a PKCS#11 return value, for diagnostics.
#pragma once

#include "common/p11_types.h"

// NULL for CKR_OK; "CKR_..." for a standard value; a fixed text for any other.
const char* CkrName(CK_RV rv);

// True for CKR_OK and the standard's return values (CKR_VENDOR_DEFINED
// itself included); false for the module's internal codes and any other
// value.
bool IsPkcs11Result(CK_RV rv);
