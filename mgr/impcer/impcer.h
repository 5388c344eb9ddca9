// Import of one X.509 certificate (a .cer or .crt file, DER or Base64) as a
// token certificate object. A certificate whose RSA key is already on the
// token takes that key's CKA_ID, so that they belong together.
#ifndef MGR_IMPCER_IMPCER_H
#define MGR_IMPCER_IMPCER_H

#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include "mgr/imppk12/cert_template.h"
#include "mgr/imppk12/id_text.h"
#include "mgr/imppk12/import_result.h"

class wxWindow;

class CImportCer {
public:
    explicit CImportCer(CertValues existingCertificates);
    ~CImportCer();
    CImportCer(const CImportCer&) = delete;
    CImportCer& operator=(const CImportCer&) = delete;

    // An ImportResultCode, or the CK_RV with which the module refused the
    // certificate.
    int ImportCer(CK_FUNCTION_LIST* functionList, CK_SESSION_HANDLE session,
                  unsigned long freePublicMemory, const char* path, wxWindow* parent);
    // True when the certificate was already on the token.
    bool IsNoSaveSameCert() const { return m_bNoSaveCert; }

    int IsASN1Cert(const char* path);
    int ReadCertFile_DER(const char* path, unsigned long freePublicMemory);
    int ReadCertFile_B64(const char* path, unsigned long freePublicMemory);
    int SaveSameCert2Token(CertValues existingCertificates, const unsigned char* der, int iCertLen,
                           wxWindow* parent);
    int SaveCert(const unsigned char (&uuid)[kUuidLength], std::string& label,
                 CK_FUNCTION_LIST* functionList, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* handle,
                 wxWindow* parent);
    // The CKA_ID of a token RSA public key with the certificate's modulus.
    bool CheckCertImport(CK_FUNCTION_LIST* functionList, CK_SESSION_HANDLE session,
                         std::vector<unsigned char>& id, EVP_PKEY* publicKey);

    X509* Certificate() const { return m_pCert; }

private:
    // Takes the decoded certificate when rv is kImportOk; answers rv.
    int KeepCertificate(int rv, X509* certificate);

    X509* m_pCert = nullptr;
    bool m_bNoSaveCert = false;
    CertValues m_existing;
};

#endif  // MGR_IMPCER_IMPCER_H
