/*
 * Imports the certificates of a PKCS#7 file through a PKCS#11 session and undoes its own work when
 * one is refused. ImportP7 picks the DER or Base64 reader by the file's form, and the reader hands
 * the decoded bundle to KeepBundle. The loop then passes each certificate to SaveCert through
 * m_pCert, which must be set before that call. m_bNoSaveCert serves first as the signal for a
 * single certificate and at the end as the answer for the whole import.
 */
#include "mgr/imppk7/imppk7.h"

#include <cassert>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <uuid/uuid.h>

#include "mgr/impcer/cert_file.h"
#include "mgr/imppk12/imppk12.h"

namespace {

// The certificate set of a signed or signed-and-enveloped bundle; null
// for any other content or when the set is absent.
STACK_OF(X509) * BundleCertificates(PKCS7* bundle) {
    // The content type is checked first because d is a union: its sign member is valid only for
    // signed content. The caller gets a borrowed pointer, as the set still belongs to the bundle.
    switch (OBJ_obj2nid(bundle->type)) {
        case NID_pkcs7_signed:
            return bundle->d.sign != nullptr ? bundle->d.sign->cert : nullptr;
        case NID_pkcs7_signedAndEnveloped:
            return bundle->d.signed_and_enveloped != nullptr ? bundle->d.signed_and_enveloped->cert
                                                             : nullptr;
        default:
            return nullptr;
    }
}

}  // namespace

CImportP7::CImportP7(CertValues existingCertificates) : m_existing(std::move(existingCertificates)) {}

CImportP7::~CImportP7() { PKCS7_free(m_pP7); }

int CImportP7::KeepBundle(int rv, PKCS7* bundle) {
    if (rv == kImportOk) {
        PKCS7_free(m_pP7);
        m_pP7 = bundle;
        // The pointer led into the bundle just freed, so it must not outlive it. After a failed
        // read the earlier bundle and pointer both stay.
        m_pCert = nullptr;
    }
    return rv;
}

// Answers a form code rather than yes or no; ImportP7 switches on it.
int CImportP7::IsASN1Cert(const char* path) { return CertFileForm(path); }

int CImportP7::ReadP7File_DER(const char* path, unsigned long freePublicMemory) {
    PKCS7* decoded = nullptr;
    const int rv = DecodeDerFile(path, freePublicMemory, d2i_PKCS7, &decoded);
    return KeepBundle(rv, decoded);
}

int CImportP7::ReadP7File_B64(const char* path, unsigned long freePublicMemory) {
    PKCS7* decoded = nullptr;
    const int rv = DecodePemFile(path, freePublicMemory, PEM_read_bio_PKCS7, &decoded);
    return KeepBundle(rv, decoded);
}

int CImportP7::SaveSameCert2Token(CertValues existingCertificates, const unsigned char* der,
                                  int iCertLen, wxWindow* parent) {
    assert(iCertLen >= 0);
    return CheckCertIsNew(existingCertificates, der, iCertLen, parent, &m_bNoSaveCert);
}

int CImportP7::SaveCert(const unsigned char (&uuid)[kUuidLength], std::string& label,
                        CK_FUNCTION_LIST* functionList, CK_SESSION_HANDLE session,
                        CK_OBJECT_HANDLE* handle, wxWindow* parent) {
    CertDer der;
    if (!EncodeCertParts(m_pCert, &der)) {
        return kImportUnsupported;
    }
    // A zero ends the work before any object is made. The handle keeps the caller's 0, which is
    // how ImportP7 knows there is nothing to undo for this certificate.
    if (SaveSameCert2Token(m_existing, der.value.data(), static_cast<int>(der.value.size()), parent) ==
        0) {
        return kImportOk;
    }
    if (GetCertLabel(m_pCert, label) != 0) {
        return kImportNoLabel;
    }
    CK_OBJECT_HANDLE made = 0;
    const CK_RV rv =
        CreateCertificateObject(functionList, session, der, label, CertIdFromUuid(uuid), &made);
    if (rv != CKR_OK) {
        return CreateFailureCode(rv);
    }
    *handle = made;
    return kImportOk;
}

int CImportP7::ImportP7(CK_FUNCTION_LIST* functionList, CK_SESSION_HANDLE session,
                        unsigned long freePublicMemory, const char* path, wxWindow* parent) {
    m_bNoSaveCert = false;
    int read = kImportFileError;
    switch (IsASN1Cert(path)) {
        case kCertFileDer:
            read = ReadP7File_DER(path, freePublicMemory);
            break;
        case kCertFileBase64:
            read = ReadP7File_B64(path, freePublicMemory);
            break;
        default:
            return kImportFileError;
    }
    if (read != kImportOk) {
        return read;
    }
    STACK_OF(X509)* certificates = BundleCertificates(m_pP7);
    if (certificates == nullptr) {
        return kImportUnsupported;
    }

    // Only handles this import made are undone; a duplicate makes none.
    std::vector<CK_OBJECT_HANDLE> created;
    bool duplicate = false;
    // An empty set skips the loop and gives kImportOk with the flag false.
    for (int i = 0; i < sk_X509_num(certificates); ++i) {
        uuid_t uuid;
        uuid_generate_time(uuid);
        m_pCert = sk_X509_value(certificates, i);
        std::string label;
        CK_OBJECT_HANDLE handle = 0;
        const int saved = SaveCert(uuid, label, functionList, session, &handle, parent);
        if (saved != kImportOk) {
            // Objects are destroyed in the order they were made. The results are dropped, so the
            // caller gets the code of the refusal and not one from the clean-up.
            for (CK_OBJECT_HANDLE made : created) {
                functionList->C_DestroyObject(session, made);
            }
            m_bNoSaveCert = false;
            return saved;
        }
        // The next certificate's check can rewrite the flag, so a duplicate seen once is
        // remembered here.
        duplicate = duplicate || m_bNoSaveCert;
        if (handle != 0) {
            created.push_back(handle);
        }
    }
    // A bundle that added certificates changed the token, duplicates or not.
    m_bNoSaveCert = duplicate && created.empty();
    return kImportOk;
}
