/*
 * Registers data objects under subtype 0 and validates them in order: class, data defaults, then
 * ObjStorage. A class other than CKO_DATA stops before any default is filled.
 */
#include "common/objects/obj_data.h"

namespace {

const ObjAttrDefault kDataDefaults[] = {
    {CKA_APPLICATION, ObjDefaultKind::kEmpty},
    {CKA_OBJECT_ID, ObjDefaultKind::kEmpty},
    {CKA_VALUE, ObjDefaultKind::kEmpty},
};

ObjPtr CreateData() {
    return std::make_shared<ObjData>();
}

const int kRegistered = RegisterObjCreator(CKO_DATA, 0, CreateData);

}  // namespace

ObjData::~ObjData() = default;

CK_RV ObjData::Validate() {
    CK_RV rv = CheckUlong(CKA_CLASS, CKO_DATA);
    if (rv == CKR_OK) rv = ApplyDefaults(kDataDefaults);
    if (rv == CKR_OK) rv = ObjStorage::Validate();
    return rv;
}
