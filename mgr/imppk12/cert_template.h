// What every import engine does with one certificate: its DER pieces, the
// check against the certificates already on the token, and the token
// certificate object made from it.
#ifndef MGR_IMPPK12_CERT_TEMPLATE_H
#define MGR_IMPPK12_CERT_TEMPLATE_H

#include <cstddef>
#include <string>
#include <vector>

#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

class wxWindow;

using CertValue = std::vector<unsigned char>;
using CertValues = std::vector<CertValue>;

// The DER encodings the certificate object carries.
struct CertDer {
    CertValue value;    // the certificate
    CertValue subject;  // Name
    CertValue issuer;   // Name
    CertValue serial;   // INTEGER, tag and length included
};

CertValue EncodeCertificate(X509* certificate);
// False when an encoding fails.
bool EncodeCertParts(X509* certificate, CertDer* out);

// True when a listed value equals der byte for byte.
bool IsCertListed(const CertValues& existing, const unsigned char* der, size_t length);
// The duplicate message (text 5033) over parent.
void ShowCertExistsMessage(wxWindow* parent);
// The duplicate check of the import engines: clears *duplicate; 1 when the
// certificate is new (or the length negative); 0 when an equal one is
// listed, after showing the duplicate message and setting *duplicate.
int CheckCertIsNew(const CertValues& existing, const unsigned char* der, int length,
                   wxWindow* parent, bool* duplicate);

// C_CreateObject with the 10-attribute certificate template.
CK_RV CreateCertificateObject(CK_FUNCTION_LIST* functionList, CK_SESSION_HANDLE session,
                              const CertDer& der, const std::string& label, const CertValue& id,
                              CK_OBJECT_HANDLE* handle);

// What the X.509 and PKCS#7 engines return for a refused certificate:
// kImportNoSpace for CKR_DEVICE_MEMORY, else the CK_RV itself (a value that
// would read as success once narrowed to an int becomes kImportNoSpace).
int CreateFailureCode(CK_RV rv);

#endif  // MGR_IMPPK12_CERT_TEMPLATE_H
