/*
 * Registers the X.509 certificate class with the object factory and validates it from the leaf up.
 * The certificate type is checked and the X.509 defaults filled first, then ObjCert checks the
 * class and fills the general defaults, and ObjStorage finishes. Each step runs only if the one
 * before it gave CKR_OK.
 */
#include "common/objects/obj_cert.h"

namespace {

const ObjAttrDefault kCertDefaults[] = {
    {CKA_TRUSTED, ObjDefaultKind::kTrue},
    {CKA_VENDOR_CERT_EXTRA, ObjDefaultKind::kEmpty},
    {CKA_CERTIFICATE_CATEGORY, ObjDefaultKind::kUlongZero},
    {CKA_CHECK_VALUE, ObjDefaultKind::kEmpty},
    {CKA_START_DATE, ObjDefaultKind::kEmpty},
    {CKA_END_DATE, ObjDefaultKind::kEmpty},
};

const ObjAttrDefault kX509Defaults[] = {
    {CKA_ID, ObjDefaultKind::kEmpty},
    {CKA_VALUE, ObjDefaultKind::kEmpty},
};

ObjPtr CreateCertX509() {
    return std::make_shared<ObjCertX509pubk>();
}

const int kRegistered = RegisterObjCreator(CKO_CERTIFICATE, CKC_X_509, CreateCertX509);

}  // namespace

ObjCert::~ObjCert() = default;

CK_RV ObjCert::Validate() {
    CK_RV rv = CheckUlong(CKA_CLASS, CKO_CERTIFICATE);
    if (rv == CKR_OK) rv = ApplyDefaults(kCertDefaults);
    if (rv == CKR_OK) rv = ObjStorage::Validate();
    return rv;
}

ObjCertX509pubk::~ObjCertX509pubk() = default;

CK_RV ObjCertX509pubk::Validate() {
    CK_RV rv = CheckUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    if (rv == CKR_OK) rv = ApplyDefaults(kX509Defaults);
    // The class is checked only now, so a wrong one fails after the X.509 defaults have been
    // applied.
    if (rv == CKR_OK) rv = ObjCert::Validate();
    return rv;
}
