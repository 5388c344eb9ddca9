// Import of a PKCS#12 file onto the token: the RSA private key, its
// certificate and the matching public key, created together or not at all.
// Also the label every imported or shown certificate carries, and the check
// against the certificates already on the token.
#ifndef MGR_IMPPK12_IMPPK12_H
#define MGR_IMPPK12_IMPPK12_H

#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include "mgr/imppk12/import_result.h"

class wxWindow;

using CertValue = std::vector<unsigned char>;
// The DER CKA_VALUE of every certificate already on the token.
using CertValues = std::vector<CertValue>;

// Set by SaveSameCert2Token when the certificate is already on the token;
// the import dialog reads it after ImportP12 and clears it.
extern bool g_bNoSaveCert;

// Makes OpenSSL's "default" and "legacy" providers available (old files
// use RC2-40 and single DES). Start-up calls it; ReadP12File calls it too,
// and every call after the first does nothing.
void LoadImportProviders();

// The whole import on the user's read/write session; an ImportResultCode.
int ImportP12(CK_FUNCTION_LIST* functionList, CK_SESSION_HANDLE session, const char* path,
              const char* password, CertValues existingCertificates, wxWindow* parent);

// Reads the file into the import state: 0, kImportParseFailed,
// kImportFileError or kImportUnsupported (no RSA key with its certificate).
int ReadP12File(const char* path, const char* password);
// What the last ReadP12File took from its file (null when nothing), and
// its release; ImportP12 releases both when it ends.
EVP_PKEY* P12PrivateKey();
X509* P12Certificate();
void ReleaseP12State();

// Picks the private key and the certificate of that key out of the file:
// all keys before any certificate, so that the certificate whose
// localKeyID equals the key's wins wherever it stands. 1 success, 0
// failure (then everything handed out is released). Leaves nothing on
// OpenSSL's error queue.
int PKCS12_parse_orlimar(PKCS12* p12, const char* password, EVP_PKEY** key, X509** certificate,
                         STACK_OF(X509) * *others);

// "<subject CN or O>'s <issuer O or CN> ID"; 0, or 1 when a name lacks
// both (label then holds what was formed so far).
int GetCertLabel(X509* certificate, std::string& label);

// 1 when the certificate is new, 0 when an equal one is on the token
// (after telling the user so). Sets g_bNoSaveCert.
int SaveSameCert2Token(CertValues existingCertificates, const unsigned char* der, int iCertLen,
                       wxWindow* parent);

// Create one object of the import from the state of the last read. True:
// *handle is the new object and *rv 0. False: *handle 0 and *rv the
// creation code (CKR_DEVICE_MEMORY reported as CKR_HOST_MEMORY); without
// the key or certificate they are left as they were.
bool SavePriKey(const char* idText, std::string label, CK_FUNCTION_LIST* functionList,
                CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* handle, CK_RV* rv);
bool SaveCert(const char* idText, std::string label, CK_FUNCTION_LIST* functionList,
              CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* handle, CK_RV* rv);
bool SavePubKey(const char* idText, std::string label, CK_FUNCTION_LIST* functionList,
                CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* handle, CK_RV* rv);

// The ImportResultCode for a module's refusal of one of the three objects.
int MapP12CreateFailure(CK_RV rv);

#endif  // MGR_IMPPK12_IMPPK12_H
