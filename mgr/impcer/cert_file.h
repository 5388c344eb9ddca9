// Reading of certificate files, shared by the X.509 and PKCS#7 engines:
// the form of the file, its bytes, the Base64 text rebuilt as a PEM block,
// and the identifier of a certificate that belongs to no key.
#ifndef MGR_IMPCER_CERT_FILE_H
#define MGR_IMPCER_CERT_FILE_H

#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include "mgr/imppk12/id_text.h"
#include "mgr/imppk12/import_result.h"

// kCertFileDer when the file starts with 30 82 (a SEQUENCE with a two-byte
// length), kCertFileBase64 otherwise, kImportFileError when it cannot be
// read.
int CertFileForm(const char* path);

// The whole file; false when it cannot be opened or read.
bool ReadWholeFile(const char* path, std::vector<unsigned char>* out);

// The file's text (up to its first zero byte) without its BEGIN and END
// lines and line breaks, re-armoured as a CERTIFICATE block in lines of 64
// characters.
std::string RebuildPemText(const std::vector<unsigned char>& content);

// The bytes of a DER file whose size fits the token's free public memory:
// kImportOk, kImportFileError when it cannot be read, kImportNoSpace when it
// does not fit (checked on the file's size, before it is read).
int ReadDerFileFitting(const char* path, unsigned long freePublicMemory,
                       std::vector<unsigned char>* out);

// The rebuilt PEM text of a Base64 file, when it fits the token's free
// public memory: kImportOk, kImportFileError, kImportNoSpace.
int ReadPemTextFitting(const char* path, unsigned long freePublicMemory, std::string* out);

// PEM blocks of certificate files never carry a password; refuses to ask
// for one.
int NoPemPassword(char* buffer, int size, int rwflag, void* userData);

// The object of a DER file that fits the token's free public memory, decoded
// with decode (a d2i_ function): kImportOk with *out set (the caller owns
// it), kImportFileError, kImportNoSpace, or kImportUnsupported when it does
// not decode.
template <class T>
int DecodeDerFile(const char* path, unsigned long freePublicMemory,
                  T* (*decode)(T**, const unsigned char**, long), T** out) {
    std::vector<unsigned char> content;
    if (int rv = ReadDerFileFitting(path, freePublicMemory, &content); rv != kImportOk) {
        return rv;
    }
    const unsigned char* p = content.data();
    *out = decode(nullptr, &p, static_cast<long>(content.size()));
    return *out != nullptr ? kImportOk : kImportUnsupported;
}

// The same for a Base64 file, whose rebuilt PEM text is decoded with read (a
// PEM_read_bio_ function); kImportNoSpace also when no memory buffer can be
// made for the text.
template <class T>
int DecodePemFile(const char* path, unsigned long freePublicMemory,
                  T* (*read)(BIO*, T**, pem_password_cb*, void*), T** out) {
    std::string pem;
    if (int rv = ReadPemTextFitting(path, freePublicMemory, &pem); rv != kImportOk) {
        return rv;
    }
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) {
        return kImportNoSpace;
    }
    *out = read(bio, nullptr, NoPemPassword, nullptr);
    BIO_free(bio);
    return *out != nullptr ? kImportOk : kImportUnsupported;
}

// The fixed text followed by the 16 bytes of uuid: 52 bytes.
std::vector<unsigned char> CertIdFromUuid(const unsigned char (&uuid)[kUuidLength]);

#endif  // MGR_IMPCER_CERT_FILE_H
