/*
 * Builds keys, certificates, PKCS#12 files and PKCS#7 bundles in memory with OpenSSL, so tests
 * need no stored binary files. Callers take a key, make a certificate from it, pass both to one of
 * the builders and may write the resulting bytes to disk. Failures that are checked surface as
 * exceptions through Check. BuildP12 gives control over each bag, while StandardP12 leaves the
 * layout to the library.
 */
#include "testing/softhsm_token/cert_fixtures.h"

#include <fstream>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

namespace fixtures {

namespace {

constexpr int kRsaBits = 2048;
constexpr int kIterations = 2048;
constexpr long kValiditySeconds = 365L * 24 * 3600;
// Used for shrouded key bags and for encrypted safes alike.
const int kKeyPbe = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;

void Check(bool ok, const std::string& what) {
    if (!ok) {
        throw std::runtime_error(std::string("fixture: ") + what);
    }
}

KeyPtr NewRsaKey() {
    KeyPtr key(EVP_RSA_gen(kRsaBits));
    Check(key != nullptr, "RSA key");
    return key;
}

void AddEntries(X509_NAME* name, const std::vector<NameEntry>& entries) {
    // The explicit size keeps values with embedded NULs whole. The final -1 and 0 append each
    // entry as a new RDN, so the order of the vector is the order in the name.
    for (const NameEntry& e : entries) {
        Check(X509_NAME_add_entry_by_NID(name, e.nid, e.type,
                                         reinterpret_cast<const unsigned char*>(e.value.data()),
                                         static_cast<int>(e.value.size()), -1, 0) == 1,
              "name entry " + e.value);
    }
}

// The i2d functions return the length when given a null output, so the first call sizes the buffer
// and the second fills it.
template <class T, class Encoder>
Bytes Encode(T* object, Encoder encode) {
    const int length = encode(object, nullptr);
    Check(length > 0, "encoding");
    Bytes out(static_cast<size_t>(length));
    // The encoder moves the pointer it is given past the written bytes, so it gets a copy.
    unsigned char* p = out.data();
    encode(object, &p);
    return out;
}

// Takes ownership of the BIO. The text is copied first because the data pointer refers to memory
// inside the BIO.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(length));
    BIO_free(bio);
    return text;
}

// A library context with the legacy ciphers, kept apart from the default
// one so that the code under test must load them itself.
OSSL_LIB_CTX* LegacyContext() {
    // Built on first use and kept until the process ends, so the providers are loaded once.
    static OSSL_LIB_CTX* ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(c, "default");
        OSSL_PROVIDER_load(c, "legacy");
        return c;
    }();
    return ctx;
}

}  // namespace

EVP_PKEY* AliceKey() {
    // The static keeps ownership; callers must not free the pointer they get.
    static KeyPtr key = NewRsaKey();
    return key.get();
}

EVP_PKEY* BobKey() {
    static KeyPtr key = NewRsaKey();
    return key.get();
}

KeyPtr NewEcKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    Check(key != nullptr, "EC key");
    return key;
}

KeyPtr NewEd25519Key() {
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    Check(key != nullptr, "Ed25519 key");
    return key;
}

std::vector<NameEntry> Cn(const std::string& value) { return {{NID_commonName, MBSTRING_UTF8, value}}; }
std::vector<NameEntry> O(const std::string& value) {
    return {{NID_organizationName, MBSTRING_UTF8, value}};
}

CertPtr MakeCert(EVP_PKEY* key, const CertSpec& spec) {
    CertPtr cert(X509_new());
    Check(cert != nullptr, "certificate");
    // The field counts from zero, so 2 means X.509 version 3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), spec.serial);
    // Validity starts at the moment of the call and lasts 365 days.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds);
    AddEntries(X509_get_subject_name(cert.get()), spec.subject);
    AddEntries(X509_get_issuer_name(cert.get()), spec.issuer);
    Check(X509_set_pubkey(cert.get(), key) == 1, "public key");
    // Ed25519 does its own hashing, and X509_sign fails for it unless the digest is null.
    const bool oneShot = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519;
    Check(X509_sign(cert.get(), key, oneShot ? nullptr : EVP_sha256()) > 0, "signature");
    return cert;
}

Bytes Der(X509* certificate) { return Encode(certificate, i2d_X509); }

std::string Pem(X509* certificate) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    return BioText(bio);
}

Bytes BuildP12(const std::vector<P12Safe>& safes, const P12Options& options) {
    STACK_OF(PKCS7)* packed = sk_PKCS7_new_null();
    for (const P12Safe& safe : safes) {
        STACK_OF(PKCS12_SAFEBAG)* bags = sk_PKCS12_SAFEBAG_new_null();
        for (const P12Bag& spec : safe.bags) {
            PKCS12_SAFEBAG* bag = nullptr;
            // The kind decides which pointer of the bag is read: certificate here, key in the
            // other branch.
            if (spec.kind == P12Bag::kCertificate) {
                bag = PKCS12_SAFEBAG_create_cert(spec.certificate);
            } else {
                PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(spec.key);
                Check(p8 != nullptr, "PKCS#8");
                if (spec.kind == P12Bag::kPlainKey) {
                    // This call takes over p8, so it must not be freed here, unlike in the
                    // encrypting branch, which only reads it.
                    bag = PKCS12_SAFEBAG_create0_p8inf(p8);
                } else {
                    // Password length -1 means a NUL-terminated string, and a null salt makes
                    // OpenSSL generate one, so the bytes differ from run to run.
                    bag = PKCS12_SAFEBAG_create_pkcs8_encrypt(kKeyPbe, options.password, -1, nullptr, 0,
                                                              kIterations, p8);
                    PKCS8_PRIV_KEY_INFO_free(p8);
                }
            }
            Check(bag != nullptr, "bag");
            // Readers use this attribute to pair a key with its certificate; leaving it empty
            // produces a file without that link.
            if (!spec.keyId.empty()) {
                PKCS12_add_localkeyid(bag,
                                      reinterpret_cast<unsigned char*>(const_cast<char*>(spec.keyId.data())),
                                      static_cast<int>(spec.keyId.size()));
            }
            // The stack now owns the bag and frees it together with the others below.
            sk_PKCS12_SAFEBAG_push(bags, bag);
        }
        // Both pack functions encode the bags into the new structure, which is why the stack can
        // be freed right after.
        PKCS7* p7 = safe.encrypted
                        ? PKCS12_pack_p7encdata(kKeyPbe, options.password, -1, nullptr, 0, kIterations, bags)
                        : PKCS12_pack_p7data(bags);
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
        Check(p7 != nullptr, "safe");
        sk_PKCS7_push(packed, p7);
    }
    PKCS12* p12 = PKCS12_init(NID_pkcs7_data);
    Check(p12 != nullptr && PKCS12_pack_authsafes(p12, packed) == 1, "authenticated safes");
    // The safes have been encoded into p12 by now, so the separate copies can go.
    sk_PKCS7_pop_free(packed, PKCS7_free);
    // The MAC covers the packed safes, so it has to be set after they are in place.
    if (options.mac) {
        Check(PKCS12_set_mac(p12, options.password, -1, nullptr, 0, kIterations, nullptr) == 1, "MAC");
    }
    Bytes out = Encode(p12, i2d_PKCS12);
    PKCS12_free(p12);
    return out;
}

Bytes StandardP12(EVP_PKEY* key, X509* certificate, const char* password, int certPbe) {
    // Maps the header's default marker to 0, which PKCS12_create_ex reads as its own default.
    // Other values pass through, including -1, which means no encryption.
    const int pbe = certPbe == -2 ? 0 : certPbe;
    // The legacy context makes old ciphers such as RC2-40 available without loading them into the
    // default context. A key that does not match the certificate makes this fail.
    PKCS12* p12 = PKCS12_create_ex(password, "Alice", key, certificate, nullptr, 0, pbe, 0, 0, 0,
                                   LegacyContext(), nullptr);
    Check(p12 != nullptr, "PKCS#12");
    Bytes out = Encode(p12, i2d_PKCS12);
    PKCS12_free(p12);
    return out;
}

namespace {

PKCS7* Bundle(const std::vector<X509*>& certificates) {
    PKCS7* p7 = PKCS7_new();
    Check(p7 != nullptr && PKCS7_set_type(p7, NID_pkcs7_signed) == 1 &&
              PKCS7_content_new(p7, NID_pkcs7_data) == 1,
          "bundle");
    for (X509* c : certificates) {
        // Adds a reference to the certificate, so the caller still owns its own and PKCS7_free
        // drops only the bundle's.
        Check(PKCS7_add_certificate(p7, c) == 1, "bundle certificate");
    }
    return p7;
}

}  // namespace

Bytes P7Der(const std::vector<X509*>& certificates) {
    PKCS7* p7 = Bundle(certificates);
    Bytes out = Encode(p7, i2d_PKCS7);
    PKCS7_free(p7);
    return out;
}

std::string P7Pem(const std::vector<X509*>& certificates) {
    PKCS7* p7 = Bundle(certificates);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PKCS7(bio, p7);
    PKCS7_free(p7);
    return BioText(bio);
}

// The folder must exist already; a file of the same name is overwritten.
std::string WriteFile(const std::string& folder, const std::string& name, const Bytes& bytes) {
    const std::string path = folder + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
}

std::string WriteFile(const std::string& folder, const std::string& name, const std::string& text) {
    return WriteFile(folder, name, Bytes(text.begin(), text.end()));
}

}  // namespace fixtures
