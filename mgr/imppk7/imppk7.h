// Import of every certificate of a PKCS#7 bundle (a .p7b file, DER or
// Base64) as token certificate objects, each with a new identifier. A
// refused certificate undoes the ones this import created.
#ifndef MGR_IMPPK7_IMPPK7_H
#define MGR_IMPPK7_IMPPK7_H

#include <string>
#include <vector>

#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include "mgr/imppk12/cert_template.h"
#include "mgr/imppk12/id_text.h"
#include "mgr/imppk12/import_result.h"

class wxWindow;

class CImportP7 {
public:
    explicit CImportP7(CertValues existingCertificates);
    ~CImportP7();
    CImportP7(const CImportP7&) = delete;
    CImportP7& operator=(const CImportP7&) = delete;

    // An ImportResultCode, or the CK_RV with which the module refused a
    // certificate.
    int ImportP7(CK_FUNCTION_LIST* functionList, CK_SESSION_HANDLE session,
                 unsigned long freePublicMemory, const char* path, wxWindow* parent);
    // True when the bundle's certificates were already on the token and
    // the import created none.
    bool IsNoSaveSameCert() const { return m_bNoSaveCert; }

    int IsASN1Cert(const char* path);
    int ReadP7File_DER(const char* path, unsigned long freePublicMemory);
    int ReadP7File_B64(const char* path, unsigned long freePublicMemory);
    int SaveSameCert2Token(CertValues existingCertificates, const unsigned char* der, int iCertLen,
                           wxWindow* parent);
    int SaveCert(const unsigned char (&uuid)[kUuidLength], std::string& label,
                 CK_FUNCTION_LIST* functionList, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* handle,
                 wxWindow* parent);

private:
    // Takes the decoded bundle when rv is kImportOk; answers rv.
    int KeepBundle(int rv, PKCS7* bundle);

    PKCS7* m_pP7 = nullptr;
    X509* m_pCert = nullptr;  // one of m_pP7's certificates
    CertValues m_existing;
    bool m_bNoSaveCert = false;
};

#endif  // MGR_IMPPK7_IMPPK7_H
