// Storage objects: the common defaults of certificates, data objects and
// keys, and the helpers with which the classes below fill defaults and
// check required attributes.
#pragma once

#include "common/objects/obj.h"

#include <cstddef>

// How a default is filled when the attribute is absent.
enum class ObjDefaultKind { kFalse, kTrue, kEmpty, kUlongZero };

struct ObjAttrDefault {
    CK_ATTRIBUTE_TYPE type;
    ObjDefaultKind kind;
};

class ObjStorage : public IObj {
public:
    ~ObjStorage() override;
    // Defaults of every storage object, then CKA_CLASS required.
    CK_RV Validate() override;

protected:
    // Sets each absent attribute of the list to its default, in order; the
    // first failure is returned. Present values are never changed.
    CK_RV ApplyDefaults(const ObjAttrDefault* list, size_t count);
    template <size_t N>
    CK_RV ApplyDefaults(const ObjAttrDefault (&list)[N]) {
        return ApplyDefaults(list, N);
    }
    // CKR_TEMPLATE_INCOMPLETE for the first absent type of the list.
    CK_RV Require(const CK_ATTRIBUTE_TYPE* types, size_t count) const;
    template <size_t N>
    CK_RV Require(const CK_ATTRIBUTE_TYPE (&types)[N]) const {
        return Require(types, N);
    }
    // Reads a 4-byte value: a failed read gives CKR_TEMPLATE_INCOMPLETE,
    // another value CKR_TEMPLATE_INCONSISTENT.
    CK_RV CheckUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG expected) const;
};
