/*
 * Turns an X.509 certificate into the DER pieces a PKCS#11 certificate object needs, tells whether
 * the same certificate is already listed, and creates the object. Callers encode first with
 * EncodeCertParts, pass the value to CheckCertIsNew, and hand the same pieces to
 * CreateCertificateObject. CreateFailureCode then fits a refusal by the module into the import's
 * int results.
 */
#include "mgr/imppk12/cert_template.h"

#include <cstring>

#include <openssl/asn1.h>
#include <wx/defs.h>

#include "mgr/imppk12/attr_template.h"
#include "mgr/imppk12/import_result.h"
#include "mgr/mgr_seams.h"
#include "share/source/multilang/text_table.h"
#include "share/source/multilang/wx_multilang.h"

namespace {

// i2d into a vector of exactly the encoded length; empty on failure.
template <class T, class Encoder>
CertValue Encode(T* object, Encoder encode) {
    if (object == nullptr) {
        return {};
    }
    // With a null output the encoder just reports the length.
    const int length = encode(object, nullptr);
    if (length <= 0) {
        return {};
    }
    CertValue out(static_cast<size_t>(length));
    // The encoder moves the pointer it is given past the written bytes, so it gets a copy and out
    // keeps its start.
    unsigned char* p = out.data();
    if (encode(object, &p) != length) {
        return {};
    }
    return out;
}

}  // namespace

CertValue EncodeCertificate(X509* certificate) { return Encode(certificate, i2d_X509); }

bool EncodeCertParts(X509* certificate, CertDer* out) {
    if (certificate == nullptr) {
        return false;
    }
    out->value = EncodeCertificate(certificate);
    // The names and the serial number are borrowed from the certificate and must not be freed
    // here.
    out->subject = Encode(X509_get_subject_name(certificate), i2d_X509_NAME);
    out->issuer = Encode(X509_get_issuer_name(certificate), i2d_X509_NAME);
    out->serial = Encode(const_cast<ASN1_INTEGER*>(X509_get0_serialNumber(certificate)),
                         i2d_ASN1_INTEGER);
    // An empty part means a failed encoding. A name without entries still encodes as 30 00, two
    // bytes, and passes.
    return !out->value.empty() && !out->subject.empty() && !out->issuer.empty() &&
           !out->serial.empty();
}

bool IsCertListed(const CertValues& existing, const unsigned char* der, size_t length) {
    for (const CertValue& value : existing) {
        // Equal means the same DER bytes throughout. Length zero is handled apart, since memcmp
        // must not be given null pointers.
        if (value.size() == length && (length == 0 || std::memcmp(value.data(), der, length) == 0)) {
            return true;
        }
    }
    return false;
}

void ShowCertExistsMessage(wxWindow* parent) {
    mgr::ShowMessageBox(__(kavel::TXT_CERT_EXISTS), __(kavel::TXT_CAPTION), wxOK, parent);
}

int CheckCertIsNew(const CertValues& existing, const unsigned char* der, int length,
                   wxWindow* parent, bool* duplicate) {
    *duplicate = false;
    // The sign is tested before the cast, which would turn -1 into the largest size_t.
    if (length < 0 || !IsCertListed(existing, der, static_cast<size_t>(length))) {
        return 1;
    }
    ShowCertExistsMessage(parent);
    *duplicate = true;
    return 0;
}

CK_RV CreateCertificateObject(CK_FUNCTION_LIST* functionList, CK_SESSION_HANDLE session,
                              const CertDer& der, const std::string& label, const CertValue& id,
                              CK_OBJECT_HANDLE* handle) {
    // Holds pointers into der, label and id, which must stay unchanged until C_CreateObject
    // returns.
    AttrTemplate t;
    t.AddUlong(CKA_CLASS, CKO_CERTIFICATE);
    t.AddBool(CKA_TOKEN, true);
    t.AddBool(CKA_PRIVATE, false);
    t.AddBytes(CKA_LABEL, label);
    t.AddUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    t.AddBytes(CKA_SUBJECT, der.subject);
    t.AddBytes(CKA_ISSUER, der.issuer);
    t.AddBytes(CKA_SERIAL_NUMBER, der.serial);
    t.AddBytes(CKA_VALUE, der.value);
    t.AddBytes(CKA_ID, id);
    return functionList->C_CreateObject(session, t.data(), t.size(), handle);
}

int CreateFailureCode(CK_RV rv) {
    const int code = static_cast<int>(rv);
    // CK_RV can be wider than int. A refusal whose shortened value equals kImportOk would read as
    // success, so it becomes kImportNoSpace.
    return rv == CKR_DEVICE_MEMORY || code == kImportOk ? kImportNoSpace : code;
}
