/*
 * Imports one certificate file: ImportCer picks the reader by the file's form, the reader leaves
 * the decoded certificate in m_pCert, and SaveCert writes that to the token. SaveCert therefore
 * needs a successful read before it. On the way it stops at a certificate listed in m_existing,
 * and it chooses the CKA_ID, either that of a matching RSA key on the token or one built from a
 * fresh UUID.
 */
#include "mgr/impcer/impcer.h"

#include <cassert>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <uuid/uuid.h>

#include "mgr/attr_len.h"
#include "mgr/impcer/cert_file.h"
#include "mgr/imppk12/attr_template.h"
#include "mgr/imppk12/imppk12.h"

namespace {

// The modulus as big-endian bytes without leading zeros, the form PKCS#11 uses for CKA_MODULUS. An
// empty result means that the key has no such parameter. OpenSSL allocates the number because bn
// starts as null, so it is freed here.
std::vector<unsigned char> Modulus(EVP_PKEY* key) {
    BIGNUM* bn = nullptr;
    if (!EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &bn)) {
        return {};
    }
    std::vector<unsigned char> out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

}  // namespace

CImportCer::CImportCer(CertValues existingCertificates) : m_existing(std::move(existingCertificates)) {}

CImportCer::~CImportCer() { X509_free(m_pCert); }

int CImportCer::IsASN1Cert(const char* path) { return CertFileForm(path); }

int CImportCer::ReadCertFile_DER(const char* path, unsigned long freePublicMemory) {
    X509* decoded = nullptr;
    const int rv = DecodeDerFile(path, freePublicMemory, d2i_X509, &decoded);
    return KeepCertificate(rv, decoded);
}

int CImportCer::ReadCertFile_B64(const char* path, unsigned long freePublicMemory) {
    X509* decoded = nullptr;
    const int rv = DecodePemFile(path, freePublicMemory, PEM_read_bio_X509, &decoded);
    return KeepCertificate(rv, decoded);
}

// Ownership passes to m_pCert on success, and the certificate held before is freed. On failure the
// old one stays; the decoders hand back no object then, so nothing leaks.
int CImportCer::KeepCertificate(int rv, X509* certificate) {
    if (rv == kImportOk) {
        X509_free(m_pCert);
        m_pCert = certificate;
    }
    return rv;
}

// Compares but does not store: 0 means the certificate is already listed and the user has been
// told, 1 means it is new. The outcome also goes into m_bNoSaveCert, which IsNoSaveSameCert
// reports.
int CImportCer::SaveSameCert2Token(CertValues existingCertificates, const unsigned char* der,
                                   int iCertLen, wxWindow* parent) {
    assert(iCertLen >= 0);
    return CheckCertIsNew(existingCertificates, der, iCertLen, parent, &m_bNoSaveCert);
}

// Searches for one token public key with this modulus and reads its CKA_ID. id changes only when
// the answer is true, so the caller can fall back to another identifier after any failure.
bool CImportCer::CheckCertImport(CK_FUNCTION_LIST* functionList, CK_SESSION_HANDLE session,
                                 std::vector<unsigned char>& id, EVP_PKEY* publicKey) {
    const std::vector<unsigned char> modulus = Modulus(publicKey);
    if (modulus.empty()) {
        return false;
    }
    AttrTemplate search;
    search.AddUlong(CKA_CLASS, CKO_PUBLIC_KEY);
    search.AddBool(CKA_TOKEN, true);
    search.AddUlong(CKA_KEY_TYPE, CKK_RSA);
    // The template points into modulus, which must outlive the search call.
    search.AddBytes(CKA_MODULUS, modulus);
    if (functionList->C_FindObjectsInit(session, search.data(), search.size()) != CKR_OK) {
        return false;
    }
    bool found = false;
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG count = 0;
    if (functionList->C_FindObjects(session, &key, 1, &count) == CKR_OK && count == 1) {
        // A null pValue asks for the length alone; the second call fills a buffer of that size.
        CK_ATTRIBUTE attr{CKA_ID, nullptr, 0};
        if (functionList->C_GetAttributeValue(session, key, &attr, 1) == CKR_OK &&
            IsUsableAttrLen(attr.ulValueLen)) {
            std::vector<unsigned char> value(attr.ulValueLen);
            attr.pValue = value.data();
            if (functionList->C_GetAttributeValue(session, key, &attr, 1) == CKR_OK &&
                attr.ulValueLen <= value.size()) {
                value.resize(attr.ulValueLen);
                id = std::move(value);
                found = true;
            }
        }
    }
    // Reached on every path once the search has begun, since a session holds one active search at
    // a time and a later C_FindObjectsInit would be refused.
    functionList->C_FindObjectsFinal(session);
    return found;
}

int CImportCer::SaveCert(const unsigned char (&uuid)[kUuidLength], std::string& label,
                         CK_FUNCTION_LIST* functionList, CK_SESSION_HANDLE session,
                         CK_OBJECT_HANDLE* handle, wxWindow* parent) {
    CertDer der;
    if (!EncodeCertParts(m_pCert, &der)) {
        return kImportUnsupported;
    }
    // A duplicate ends the import as kImportOk, with label and *handle untouched; the flag tells
    // it apart from a stored certificate.
    if (SaveSameCert2Token(m_existing, der.value.data(), static_cast<int>(der.value.size()), parent) ==
        0) {
        return kImportOk;
    }
    if (GetCertLabel(m_pCert, label) != 0) {
        return kImportNoLabel;
    }
    std::vector<unsigned char> id;
    bool keyed = false;
    // Returns a reference of its own, which must be released; EVP_PKEY_free accepts null.
    EVP_PKEY* publicKey = X509_get_pubkey(m_pCert);
    if (publicKey != nullptr && EVP_PKEY_get_base_id(publicKey) == EVP_PKEY_RSA) {
        keyed = CheckCertImport(functionList, session, id, publicKey);
    }
    EVP_PKEY_free(publicKey);
    if (!keyed) {
        id = CertIdFromUuid(uuid);
    }
    CK_OBJECT_HANDLE made = 0;
    const CK_RV rv = CreateCertificateObject(functionList, session, der, label, id, &made);
    if (rv != CKR_OK) {
        return CreateFailureCode(rv);
    }
    *handle = made;
    return kImportOk;
}

int CImportCer::ImportCer(CK_FUNCTION_LIST* functionList, CK_SESSION_HANDLE session,
                          unsigned long freePublicMemory, const char* path, wxWindow* parent) {
    int read = kImportFileError;
    switch (IsASN1Cert(path)) {
        case kCertFileDer:
            read = ReadCertFile_DER(path, freePublicMemory);
            break;
        case kCertFileBase64:
            read = ReadCertFile_B64(path, freePublicMemory);
            break;
        default:
            return kImportFileError;
    }
    if (read != kImportOk) {
        return read;
    }
    uuid_t uuid;
    // A new UUID for each import keeps certificates without a key from sharing a CKA_ID.
    uuid_generate_time(uuid);
    std::string label;
    CK_OBJECT_HANDLE handle = 0;
    return SaveCert(uuid, label, functionList, session, &handle, parent);
}
