/*
 * Fills absent attributes with defaults and checks required ones for the classes derived from
 * ObjStorage. Validate writes the storage defaults first, so that IObj::Validate sees the
 * completed object. The helpers stop at the first failure, and defaults written before it stay in
 * the object.
 */
#include "common/objects/obj_storage.h"

#include "common/objects/obj_attr.h"

namespace {

// A derived class that wants another value for one of these must set it before
// ObjStorage::Validate runs, because present attributes are skipped.
const ObjAttrDefault kStorageDefaults[] = {
    {CKA_TOKEN, ObjDefaultKind::kFalse},       {CKA_PRIVATE, ObjDefaultKind::kFalse},
    {CKA_MODIFIABLE, ObjDefaultKind::kTrue},   {CKA_LABEL, ObjDefaultKind::kEmpty},
    {CKA_DESTROYABLE, ObjDefaultKind::kTrue},  {CKA_COPYABLE, ObjDefaultKind::kTrue},
};

}  // namespace

ObjStorage::~ObjStorage() = default;

CK_RV ObjStorage::Validate() {
    const CK_RV rv = ApplyDefaults(kStorageDefaults);
    if (rv != CKR_OK) {
        return rv;
    }
    return IObj::Validate();
}

CK_RV ObjStorage::ApplyDefaults(const ObjAttrDefault* list, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const ObjAttrDefault& d = list[i];
        if (HasAttribute(d.type)) {
            continue;
        }
        // Stays CKR_OK for a kind without a case, which would then write nothing.
        CK_RV rv = CKR_OK;
        switch (d.kind) {
        case ObjDefaultKind::kFalse:
        case ObjDefaultKind::kTrue: {
            const CK_BBOOL value = d.kind == ObjDefaultKind::kTrue ? CK_TRUE : CK_FALSE;
            rv = SetAttrBool(this, d.type, &value);
            break;
        }
        case ObjDefaultKind::kEmpty:
            rv = SetAttribute(static_cast<uint32_t>(d.type), nullptr, 0);
            break;
        case ObjDefaultKind::kUlongZero: {
            const CK_ULONG zero = 0;
            rv = SetAttrUlong(this, d.type, &zero);
            break;
        }
        }
        if (rv != CKR_OK) {
            return rv;
        }
    }
    return CKR_OK;
}

CK_RV ObjStorage::Require(const CK_ATTRIBUTE_TYPE* types, size_t count) const {
    for (size_t i = 0; i < count; ++i) {
        // Asks for presence only; the value is not read.
        if (!HasAttribute(types[i])) {
            return CKR_TEMPLATE_INCOMPLETE;
        }
    }
    return CKR_OK;
}

CK_RV ObjStorage::CheckUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG expected) const {
    CK_ULONG value = 0;
    if (GetAttrUlong(this, type, &value) != CKR_OK) {
        return CKR_TEMPLATE_INCOMPLETE;
    }
    // With 3 expected, a stored 2 gives CKR_TEMPLATE_INCONSISTENT.
    return value == expected ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
}
