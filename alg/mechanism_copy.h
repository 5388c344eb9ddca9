// A caller's CK_MECHANISM kept by a single-use key-management operation:
// the type and an own copy of the parameter bytes, wiped when released.
#pragma once

#include "common/p11_types.h"
#include "common/util/secure_bytes.h"

class MechanismCopy {
public:
    // Copies the type and ulParameterLen bytes of the parameter (none for a
    // NULL parameter). CKR_ARGUMENTS_BAD, keeping the earlier copy, for a
    // NULL mechanism, a NULL parameter with a non-zero length or a length
    // above 32 bits.
    CK_RV Assign(const CK_MECHANISM* mechanism);
    // The mechanism with the copied parameter; valid while this object
    // lives and is not reassigned.
    CK_MECHANISM Get();
    CK_MECHANISM_TYPE Type() const { return type_; }
    // NULL when the caller gave no parameter.
    const uint8_t* Param() const;
    uint32_t ParamLen() const { return static_cast<uint32_t>(param_.size()); }

private:
    CK_MECHANISM_TYPE type_ = 0;
    bool hasParam_ = false;
    SecureBytes param_;
    // Where an empty parameter that was given points.
    uint8_t emptyParam_ = 0;
};
