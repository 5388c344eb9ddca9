// Reading of certificate files, shared by the X.509 and PKCS#7 engines:
// the form of the file, its bytes, the Base64 text rebuilt as a PEM block,
// and the identifier of a certificate that belongs to no key.
#ifndef MGR_IMPCER_CERT_FILE_H
#define MGR_IMPCER_CERT_FILE_H

#include <string>
#include <vector>

#include "mgr/imppk12/id_text.h"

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

// The fixed text followed by the 16 bytes of uuid: 52 bytes.
std::vector<unsigned char> CertIdFromUuid(const unsigned char (&uuid)[kUuidLength]);

#endif  // MGR_IMPCER_CERT_FILE_H
