/*
 * Reads a PKCS#12 file into a private key and certificate held at file scope, then creates three
 * token objects from them. ImportP12 runs the sequence: read, duplicate check, label, private key,
 * certificate, public key. The Save functions take the key and certificate from that shared state,
 * not from arguments, so a successful ReadP12File has to come first. The state has no lock, so
 * imports must not overlap. If a creation fails, the objects already made are destroyed and the
 * module's code is mapped to a result for the dialog.
 */
#include "mgr/imppk12/imppk12.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/provider.h>

#include "mgr/imppk12/attr_template.h"
#include "mgr/imppk12/cert_template.h"
#include "mgr/imppk12/cleansed_bytes.h"
#include "mgr/imppk12/id_text.h"

bool g_bNoSaveCert = false;

namespace {

// The providers of the import, held until the process ends normally.
OSSL_PROVIDER* defaultProvider = nullptr;
OSSL_PROVIDER* legacyProvider = nullptr;

// Registered after the library's own exit handler, so it runs first.
void UnloadImportProviders() {
    OSSL_PROVIDER_unload(legacyProvider);
    OSSL_PROVIDER_unload(defaultProvider);
    legacyProvider = nullptr;
    defaultProvider = nullptr;
}

// The key and certificate of the last file read.
EVP_PKEY* prikey = nullptr;
// Both are owned here. P12PrivateKey and P12Certificate lend them out, and those pointers die with
// the next ReadP12File or ReleaseP12State.
X509* cert = nullptr;

// Releases the import state when an import ends, whichever way.
struct P12StateGuard {
    ~P12StateGuard() { ReleaseP12State(); }
};

// The text of a name entry's value: a value starting with a zero byte is a
// big-endian two-byte string whose characters each give their low byte;
// any other value is taken up to its first zero byte. Both stay within the
// value's length.
std::string EntryText(const ASN1_STRING* value) {
    // Example: 00 41 00 6C gives "Al". The text may hold zero bytes, so the loops go by the stored
    // length and not by a terminator.
    const unsigned char* bytes = ASN1_STRING_get0_data(value);
    const int length = ASN1_STRING_length(value);
    std::string text;
    if (bytes == nullptr || length <= 0) {
        return text;
    }
    if (bytes[0] == 0) {
        // Starts at the low byte of the first pair. With an odd length of 3 only index 1 is read,
        // since the next index, 3, is already outside.
        for (int i = 1; i < length; i += 2) {
            if (bytes[i] == 0) {
                break;
            }
            text += static_cast<char>(bytes[i]);
        }
        return text;
    }
    for (int i = 0; i < length && bytes[i] != 0; ++i) {
        text += static_cast<char>(bytes[i]);
    }
    return text;
}

// The first entry of the first nid that the name has, or null.
const ASN1_STRING* FirstEntry(const X509_NAME* name, int first, int second) {
    for (int nid : {first, second}) {
        // -1 starts the search at the first entry; a negative result means the name has no entry
        // of that kind. The pointer returned below belongs to the name and lives only as long as
        // the certificate.
        const int index = X509_NAME_get_index_by_NID(name, nid, -1);
        if (index >= 0) {
            return X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
        }
    }
    return nullptr;
}

// A number of the key, big-endian without leading zero bytes; empty when
// the key lacks it.
CleansedBytes KeyNumber(const EVP_PKEY* key, const char* param) {
    // Left null so that OpenSSL allocates the number, which makes it ours to free.
    BIGNUM* bn = nullptr;
    if (!EVP_PKEY_get_bn_param(key, param, &bn)) {
        return {};
    }
    // BN_num_bytes gives the shortest length: 65537 becomes the three bytes 01 00 01.
    CleansedBytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    // The temporary may hold a private value, so it is wiped as well as freed.
    BN_clear_free(bn);
    return out;
}

// Turns a C_CreateObject result into the outputs shared by the three Save functions. The handle is
// 0 after a refusal, which is how ImportP12 tells what it has to destroy.
bool Created(CK_RV rv, CK_OBJECT_HANDLE made, CK_OBJECT_HANDLE* handle, CK_RV* out) {
    if (rv == CKR_OK) {
        *handle = made;
        *out = CKR_OK;
        return true;
    }
    *handle = 0;
    *out = rv == CKR_DEVICE_MEMORY ? CKR_HOST_MEMORY : rv;
    return false;
}

// Encodes all four certificate parts and keeps one, so the result is empty when any of the
// encodings fails, not just the subject's.
CertValue SubjectOf(X509* certificate) {
    CertDer der;
    if (!EncodeCertParts(certificate, &der)) {
        return {};
    }
    return der.subject;
}

}  // namespace

void LoadImportProviders() {
    static std::once_flag once;
    // Both are loaded by name because loading any provider explicitly stops OpenSSL from falling
    // back to "default" by itself. With "legacy" alone the ordinary algorithms would be gone.
    std::call_once(once, [] {
        defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
        legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
        std::atexit(UnloadImportProviders);
    });
}

EVP_PKEY* P12PrivateKey() { return prikey; }
X509* P12Certificate() { return cert; }

// Resetting the pointers makes a repeated call harmless, and ReadP12File and P12StateGuard both
// rely on that.
void ReleaseP12State() {
    EVP_PKEY_free(prikey);
    prikey = nullptr;
    X509_free(cert);
    cert = nullptr;
}

int ReadP12File(const char* path, const char* password) {
    LoadImportProviders();
    // The parser overwrites the two pointers without freeing them, so the previous file's key and
    // certificate have to go first.
    ReleaseP12State();
    FILE* file = path != nullptr ? std::fopen(path, "rb") : nullptr;
    if (file == nullptr) {
        return kImportFileError;
    }
    PKCS12* p12 = d2i_PKCS12_fp(file, nullptr);
    std::fclose(file);
    if (p12 == nullptr) {
        // The bytes are not a PKCS#12 structure at all, for example an empty file or a bare
        // certificate. A wrong password shows up only in the parse below.
        return kImportUnsupported;
    }
    STACK_OF(X509)* others = nullptr;
    const int parsed = PKCS12_parse_orlimar(p12, password, &prikey, &cert, &others);
    PKCS12_free(p12);
    // The certificates that did not match the key are not imported.
    sk_X509_pop_free(others, X509_free);
    if (!parsed) {
        return kImportParseFailed;
    }
    // The parse also succeeds when it finds no matching pair, so missing halves are caught here.
    // An EC key is refused here too, because the templates below describe RSA only.
    if (prikey == nullptr || cert == nullptr || EVP_PKEY_get_base_id(prikey) != EVP_PKEY_RSA) {
        ReleaseP12State();
        return kImportUnsupported;
    }
    return kImportOk;
}

// The subject prefers its common name and the issuer its organization: CN "Alice" under O "Example
// CA" gives "Alice's Example CA ID". A missing issuer name is noticed only after "Alice's " has
// been written, so a caller must check the result before using the label.
int GetCertLabel(X509* certificate, std::string& label) {
    label.clear();
    if (certificate == nullptr) {
        return 1;
    }
    const ASN1_STRING* subject =
        FirstEntry(X509_get_subject_name(certificate), NID_commonName, NID_organizationName);
    if (subject == nullptr) {
        return 1;
    }
    label += EntryText(subject);
    label += "'s ";
    const ASN1_STRING* issuer =
        FirstEntry(X509_get_issuer_name(certificate), NID_organizationName, NID_commonName);
    if (issuer == nullptr) {
        return 1;
    }
    label += EntryText(issuer);
    label += " ID";
    return 0;
}

int SaveSameCert2Token(CertValues existingCertificates, const unsigned char* der, int iCertLen,
                       wxWindow* parent) {
    assert(iCertLen >= 0);
    return CheckCertIsNew(existingCertificates, der, iCertLen, parent, &g_bNoSaveCert);
}

bool SavePriKey(const char* idText, std::string label, CK_FUNCTION_LIST* functionList,
                CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* handle, CK_RV* rv) {
    // The early refusals leave *rv untouched, so ImportP12 still holds CKR_OK and reports
    // kImportNoSpace.
    if (prikey == nullptr || cert == nullptr) {
        return false;
    }
    const CleansedBytes d = KeyNumber(prikey, OSSL_PKEY_PARAM_RSA_D);
    // A key without a private exponent is only a public key and cannot become a private key
    // object.
    if (d.empty()) {
        return false;
    }
    const CleansedBytes n = KeyNumber(prikey, OSSL_PKEY_PARAM_RSA_N);
    const CleansedBytes e = KeyNumber(prikey, OSSL_PKEY_PARAM_RSA_E);
    const CleansedBytes p = KeyNumber(prikey, OSSL_PKEY_PARAM_RSA_FACTOR1);
    const CleansedBytes q = KeyNumber(prikey, OSSL_PKEY_PARAM_RSA_FACTOR2);
    const CleansedBytes dp = KeyNumber(prikey, OSSL_PKEY_PARAM_RSA_EXPONENT1);
    const CleansedBytes dq = KeyNumber(prikey, OSSL_PKEY_PARAM_RSA_EXPONENT2);
    const CleansedBytes qinv = KeyNumber(prikey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    const CertValue subject = SubjectOf(cert);
    const std::string id = idText;

    AttrTemplate t;
    t.AddUlong(CKA_CLASS, CKO_PRIVATE_KEY);
    t.AddBool(CKA_TOKEN, true);
    t.AddBool(CKA_PRIVATE, true);
    t.AddBytes(CKA_LABEL, label);
    t.AddUlong(CKA_KEY_TYPE, CKK_RSA);
    // The id is the 36 characters of the text, not the 16 UUID bytes. The same value goes on all
    // three objects and ties them together.
    t.AddBytes(CKA_ID, id);
    // False because the key was not generated on the token.
    t.AddBool(CKA_LOCAL, false);
    t.AddBytes(CKA_SUBJECT, subject);
    t.AddBytes(CKA_MODULUS, n);
    t.AddBytes(CKA_PUBLIC_EXPONENT, e);
    t.AddBytes(CKA_PRIVATE_EXPONENT, d);
    t.AddBytes(CKA_PRIME_1, p);
    t.AddBytes(CKA_PRIME_2, q);
    t.AddBytes(CKA_EXPONENT_1, dp);
    t.AddBytes(CKA_EXPONENT_2, dq);
    t.AddBytes(CKA_COEFFICIENT, qinv);
    CK_OBJECT_HANDLE made = 0;
    const CK_RV created = functionList->C_CreateObject(session, t.data(), t.size(), &made);
    return Created(created, made, handle, rv);
}

bool SaveCert(const char* idText, std::string label, CK_FUNCTION_LIST* functionList,
              CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* handle, CK_RV* rv) {
    if (prikey == nullptr || cert == nullptr) {
        return false;
    }
    CertDer der;
    if (!EncodeCertParts(cert, &der)) {
        return false;
    }
    const std::string text = idText;
    const CertValue id(text.begin(), text.end());
    CK_OBJECT_HANDLE made = 0;
    const CK_RV created = CreateCertificateObject(functionList, session, der, label, id, &made);
    return Created(created, made, handle, rv);
}

bool SavePubKey(const char* idText, std::string label, CK_FUNCTION_LIST* functionList,
                CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* handle, CK_RV* rv) {
    if (prikey == nullptr || cert == nullptr) {
        return false;
    }
    // Only tests that the certificate's public key can be decoded. The modulus and exponent stored
    // below come from the private key.
    EVP_PKEY* certKey = X509_get_pubkey(cert);
    if (certKey == nullptr) {
        return false;
    }
    EVP_PKEY_free(certKey);
    const CleansedBytes n = KeyNumber(prikey, OSSL_PKEY_PARAM_RSA_N);
    const CleansedBytes e = KeyNumber(prikey, OSSL_PKEY_PARAM_RSA_E);
    const CertValue subject = SubjectOf(cert);
    const std::string id = idText;

    AttrTemplate t;
    t.AddUlong(CKA_CLASS, CKO_PUBLIC_KEY);
    t.AddBool(CKA_TOKEN, true);
    // Unlike the private key, the public key can be seen without logging in.
    t.AddBool(CKA_PRIVATE, false);
    t.AddBytes(CKA_LABEL, label);
    t.AddUlong(CKA_KEY_TYPE, CKK_RSA);
    t.AddBytes(CKA_ID, id);
    t.AddBool(CKA_LOCAL, false);
    t.AddBytes(CKA_SUBJECT, subject);
    t.AddBytes(CKA_MODULUS, n);
    t.AddBytes(CKA_PUBLIC_EXPONENT, e);
    CK_OBJECT_HANDLE made = 0;
    const CK_RV created = functionList->C_CreateObject(session, t.data(), t.size(), &made);
    return Created(created, made, handle, rv);
}

// Chooses the dialog's result for the creation code. CKR_HOST_MEMORY, which Created also reports
// for CKR_DEVICE_MEMORY, falls to the default, as does the CKR_OK left by a Save function that
// stopped before calling the module.
int MapP12CreateFailure(CK_RV rv) {
    switch (rv) {
        case CKR_KEY_TYPE_INCONSISTENT:
            return kImportKeyType;
        case CKR_GENERAL_ERROR:
        case CKR_DEVICE_ERROR:
        case CKR_TEMPLATE_INCONSISTENT:
            return kImportUnsupported;
        case CKR_KEY_SIZE_RANGE:
        case CKR_MECHANISM_PARAM_INVALID:
            return kImportKeySizeRange;
        case CKR_PIN_INCORRECT:
            return kImportParseFailed;
        case CKR_USER_NOT_LOGGED_IN:
            return kImportNotLoggedIn;
        default:
            return kImportNoSpace;
    }
}

int ImportP12(CK_FUNCTION_LIST* functionList, CK_SESSION_HANDLE session, const char* path,
              const char* password, CertValues existingCertificates, wxWindow* parent) {
    const std::string idText = NewIdText();
    // Set up before the read so that every return below releases the key and certificate.
    P12StateGuard release;
    const int read = ReadP12File(path, password);
    if (read != kImportOk) {
        return read;
    }
    const CertValue der = EncodeCertificate(cert);
    if (der.empty()) {
        return kImportUnsupported;
    }
    // A duplicate counts as success with nothing created; g_bNoSaveCert is what tells the dialog
    // the difference.
    if (SaveSameCert2Token(std::move(existingCertificates), der.data(), static_cast<int>(der.size()),
                           parent) == 0) {
        return kImportOk;
    }
    std::string label;
    if (GetCertLabel(cert, label) != 0) {
        return kImportUnsupported;
    }

    CK_OBJECT_HANDLE priHandle = 0;
    CK_OBJECT_HANDLE certHandle = 0;
    CK_OBJECT_HANDLE pubHandle = 0;
    CK_RV rv = CKR_OK;
    // The chain stops at the first failure, so rv keeps the code of the object that was refused
    // and the later ones are not attempted.
    if (SavePriKey(idText.c_str(), label, functionList, session, &priHandle, &rv) &&
        SaveCert(idText.c_str(), label, functionList, session, &certHandle, &rv)) {
        SavePubKey(idText.c_str(), label, functionList, session, &pubHandle, &rv);
    }
    // Zero is PKCS#11's invalid handle, so three non-zero handles mean three objects.
    if (priHandle != 0 && certHandle != 0 && pubHandle != 0) {
        return kImportOk;
    }
    for (CK_OBJECT_HANDLE made : {priHandle, pubHandle, certHandle}) {
        if (made != 0) {
            // The result is not looked at: the caller is told why the creation failed, not how the
            // clean-up went.
            functionList->C_DestroyObject(session, made);
        }
    }
    return MapP12CreateFailure(rv);
}
