// Result codes of the import engines. The X.509 and PKCS#7 engines also
// pass a module's CK_RV through unchanged, so these share its number space;
// the import dialog turns every value into a message.
#ifndef MGR_IMPPK12_IMPORT_RESULT_H
#define MGR_IMPPK12_IMPORT_RESULT_H

enum ImportResultCode : int {
    kImportOk = 0,
    kImportParseFailed = 1,   // wrong password, no MAC, damaged safe
    kImportNoSpace = 2,       // also every unlisted creation failure
    kImportFileError = 3,     // the file cannot be opened or read
    kImportUnsupported = 4,   // not a usable file, key or certificate
    kImportNoLabel = 5,       // the certificate's names give no label
    kImportKeySizeRange = 7,  // the token refuses the key's size
    kImportKeyType = 8,       // the token refuses the key's type
    kImportNotLoggedIn = 11,
};

// What IsASN1Cert answers besides kImportFileError.
enum CertFileForm : int {
    kCertFileDer = 9,
    kCertFileBase64 = 10,
};

#endif  // MGR_IMPPK12_IMPORT_RESULT_H
