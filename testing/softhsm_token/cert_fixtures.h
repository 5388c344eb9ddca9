// Keys, certificates and certificate files made with OpenSSL for the import
// tests: RSA 2048 keys, certificates of subject CN "Alice" issued by
// O "Example CA", PKCS#12 files built bag by bag and PKCS#7 bundles.
#ifndef TESTING_SOFTHSM_TOKEN_CERT_FIXTURES_H
#define TESTING_SOFTHSM_TOKEN_CERT_FIXTURES_H

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace fixtures {

using Bytes = std::vector<unsigned char>;

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// A new RSA 2048 key; the same two keys are handed out again within a
// process (key generation is slow).
EVP_PKEY* AliceKey();
EVP_PKEY* BobKey();
KeyPtr NewEcKey();
KeyPtr NewEd25519Key();

// A name entry: nid, the ASN.1 string type (V_ASN1_* or MBSTRING_*) and
// the value's bytes.
struct NameEntry {
    int nid;
    int type;
    std::string value;
};
std::vector<NameEntry> Cn(const std::string& value);
std::vector<NameEntry> O(const std::string& value);

struct CertSpec {
    std::vector<NameEntry> subject = Cn("Alice");
    std::vector<NameEntry> issuer = O("Example CA");
    long serial = 1;
};
// A certificate of key's public half, signed with key.
CertPtr MakeCert(EVP_PKEY* key, const CertSpec& spec = CertSpec());

Bytes Der(X509* certificate);
std::string Pem(X509* certificate);

// A PKCS#12 file built bag by bag.
struct P12Bag {
    enum Kind { kCertificate, kShroudedKey, kPlainKey } kind;
    X509* certificate;    // for kCertificate
    EVP_PKEY* key;        // for the key kinds
    std::string keyId;    // localKeyID; none when empty
};
struct P12Safe {
    std::vector<P12Bag> bags;
    bool encrypted;
};
struct P12Options {
    const char* password = "secret";
    bool mac = true;
};
Bytes BuildP12(const std::vector<P12Safe>& safes, const P12Options& options = P12Options());
// The library's usual layout (encrypted certificate safe, then the key):
// certPbe names the certificates' encryption, e.g. the RC2-40 of old files.
Bytes StandardP12(EVP_PKEY* key, X509* certificate, const char* password,
                  int certPbe = -2 /* library default */);

// A signed-data bundle of the certificates (no signers), DER or with
// PKCS7 armour.
Bytes P7Der(const std::vector<X509*>& certificates);
std::string P7Pem(const std::vector<X509*>& certificates);

// Writes bytes to folder/name and answers the path.
std::string WriteFile(const std::string& folder, const std::string& name, const Bytes& bytes);
std::string WriteFile(const std::string& folder, const std::string& name, const std::string& text);

}  // namespace fixtures

#endif  // TESTING_SOFTHSM_TOKEN_CERT_FIXTURES_H
