// The walk over a PKCS#12 file's safes that picks the private key and the
// certificate of that key. Keys are taken in a first pass over all safes
// and certificates in a second, so the key's localKeyID decides which
// certificate belongs to it wherever the certificate stands in the file.
#include <cstring>

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "mgr/imppk12/imppk12.h"

namespace {

// Bits of the matching state.
constexpr char kKeyFound = 1;
constexpr char kCertFound = 2;
// The state begins at 0 and bits are only added: a key makes it 1, and a certificate after that
// makes it 3.
constexpr char kBothFound = kKeyFound | kCertFound;

// The id is lent by the bag and must not be freed. An attribute of the wrong type is treated like
// a missing one.
const ASN1_OCTET_STRING* LocalKeyId(const PKCS12_SAFEBAG* bag) {
    const ASN1_TYPE* attr = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    if (attr == nullptr || attr->type != V_ASN1_OCTET_STRING) {
        return nullptr;
    }
    return attr->value.octet_string;
}

// Also lent by the bag. PKCS#12 stores friendly names as BMPString, so other types are ignored.
const ASN1_BMPSTRING* FriendlyName(const PKCS12_SAFEBAG* bag) {
    const ASN1_TYPE* attr = PKCS12_SAFEBAG_get0_attr(bag, NID_friendlyName);
    if (attr == nullptr || attr->type != V_ASN1_BMPSTRING) {
        return nullptr;
    }
    return attr->value.bmpstring;
}

// Makes keyId a copy of id when it is still null; false when copying fails.
bool TakeKeyIdIfNone(ASN1_OCTET_STRING** keyId, const ASN1_OCTET_STRING* id) {
    // The first id met stays for the whole parse. It is a copy because the bag it comes from is
    // freed at the end of its safe.
    if (*keyId != nullptr) {
        return true;
    }
    *keyId = ASN1_OCTET_STRING_dup(id);
    return *keyId != nullptr;
}

// Gives a new key that the caller owns, or null when decryption or decoding fails.
EVP_PKEY* KeyOfBag(const PKCS12_SAFEBAG* bag, const char* password) {
    if (PKCS12_SAFEBAG_get_nid(bag) == NID_keyBag) {
        // The key info of a plain bag belongs to the bag, so it is not freed here, while the
        // decrypted one below is ours.
        return EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag));
    }
    // -1 lets OpenSSL measure the password itself.
    PKCS8_PRIV_KEY_INFO* p8 = PKCS12_decrypt_skey(bag, password, -1);
    if (p8 == nullptr) {
        return nullptr;
    }
    EVP_PKEY* key = EVP_PKCS82PKEY(p8);
    PKCS8_PRIV_KEY_INFO_free(p8);
    return key;
}

// Declared early because the two walks call each other for nested bags.
int parse_bags_orlimar_cer(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* password,
                           int passwordLength, EVP_PKEY** key, X509** certificate,
                           STACK_OF(X509) * *others, ASN1_OCTET_STRING** keyId, char* keyMatch);

// Takes keys out of one list of bags and passes over certificates at this level. Returns 0 only
// for a real failure such as a key that does not decrypt, which ends the whole parse.
int parse_bags_orlimar_key(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* password,
                           int passwordLength, EVP_PKEY** key, X509** certificate,
                           STACK_OF(X509) * *others, ASN1_OCTET_STRING** keyId, char* keyMatch) {
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        const ASN1_OCTET_STRING* id = LocalKeyId(bag);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_keyBag:
            case NID_pkcs8ShroudedKeyBag: {
                // Without a localKeyID no certificate could be tied to this key, so it is passed
                // over without being decrypted.
                if (id == nullptr) {
                    break;
                }
                if (*keyMatch != kBothFound) {
                    // Reached while one half is still missing. The first id becomes the one to
                    // match, and a key with another id is skipped: after "k1", a key marked "k2"
                    // is left alone.
                    if (*keyId == nullptr) {
                        if (!TakeKeyIdIfNone(keyId, id)) {
                            return 0;
                        }
                    } else if (ASN1_OCTET_STRING_cmp(*keyId, id) != 0) {
                        break;
                    }
                }
                // A caller that passes no key pointer still gets the search state updated, but
                // nothing is decrypted for it.
                if (key != nullptr) {
                    EVP_PKEY* taken = KeyOfBag(bag, password);
                    if (taken == nullptr) {
                        return 0;
                    }
                    // A key taken earlier under the same id is released before its place is
                    // reused.
                    EVP_PKEY_free(*key);
                    *key = taken;
                }
                *keyMatch |= kKeyFound;
                break;
            }
            case NID_safeContentsBag: {
                // An id on the container itself can also become the one to match, if none has been
                // taken yet.
                if (id != nullptr && *keyMatch != kBothFound && !TakeKeyIdIfNone(keyId, id)) {
                    return 0;
                }
                // The nested list is part of the bag and is freed with it. Its keys are walked
                // before its certificates, with the same keyId and keyMatch as the outer level.
                const STACK_OF(PKCS12_SAFEBAG)* nested = PKCS12_SAFEBAG_get0_safes(bag);
                if (!parse_bags_orlimar_key(nested, password, passwordLength, key, certificate, others,
                                            keyId, keyMatch) ||
                    !parse_bags_orlimar_cer(nested, password, passwordLength, key, certificate, others,
                                            keyId, keyMatch)) {
                    return 0;
                }
                break;
            }
            default:
                break;
        }
    }
    // Finding nothing is still success. The caller sees it from the null key or certificate.
    return 1;
}

// Gives the certificate the bag's key id and friendly name; failures to do
// so leave the certificate as it is.
void AttachBagAttributes(X509* x509, const PKCS12_SAFEBAG* bag, const ASN1_OCTET_STRING* id) {
    if (id != nullptr) {
        // Copies the id, so the certificate does not depend on the bag, which is freed before the
        // certificate is used.
        X509_keyid_set1(x509, ASN1_STRING_get0_data(id), ASN1_STRING_length(id));
    }
    const ASN1_BMPSTRING* name = FriendlyName(bag);
    if (name != nullptr) {
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, name);
        // Negative means the conversion failed and zero an empty name; neither sets an alias. The
        // buffer is OpenSSL's allocation, and freeing it is harmless if it is still null.
        if (length > 0) {
            X509_alias_set1(x509, utf8, length);
        }
        OPENSSL_free(utf8);
    }
}

// Sorts the certificates of one list of bags into the wanted one and the others. It relies on the
// key walk having run first, so that keyId normally holds the key's id already.
int parse_bags_orlimar_cer(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* password,
                           int passwordLength, EVP_PKEY** key, X509** certificate,
                           STACK_OF(X509) * *others, ASN1_OCTET_STRING** keyId, char* keyMatch) {
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        const ASN1_OCTET_STRING* id = LocalKeyId(bag);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_certBag: {
                // A certificate without a localKeyID can never match and goes to the others.
                bool match = false;
                if (id != nullptr) {
                    if (*keyMatch == kBothFound) {
                        match = true;
                    } else if (*keyId == nullptr) {
                        // No key supplied an id, so this certificate's own id is adopted and it
                        // matches itself. The parse can then end with a certificate but no key,
                        // which ReadP12File reports as kImportUnsupported.
                        if (!TakeKeyIdIfNone(keyId, id)) {
                            return 0;
                        }
                        match = true;
                    } else {
                        // Compares length and content: with the key's id "k1", a certificate
                        // marked "decoy" does not match.
                        match = ASN1_OCTET_STRING_cmp(*keyId, id) == 0;
                    }
                }
                // The bag type also allows SDSI certificates, which have no X509 form.
                if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) {
                    break;
                }
                // This gives a reference of our own, so each path below has to hand it over or
                // free it.
                X509* x509 = PKCS12_SAFEBAG_get1_cert(bag);
                if (x509 == nullptr) {
                    return 0;
                }
                AttachBagAttributes(x509, bag, id);
                if (match) {
                    *keyMatch |= kCertFound;
                    if (certificate != nullptr) {
                        X509_free(*certificate);
                        *certificate = x509;
                    } else {
                        X509_free(x509);
                    }
                } else if (others != nullptr && *others != nullptr) {
                    // A push returns 0 when memory runs out, and the certificate then still
                    // belongs to this function.
                    if (!sk_X509_push(*others, x509)) {
                        X509_free(x509);
                        return 0;
                    }
                } else {
                    // The caller did not ask for the other certificates.
                    X509_free(x509);
                }
                break;
            }
            case NID_safeContentsBag: {
                if (id != nullptr && *keyMatch != kBothFound && !TakeKeyIdIfNone(keyId, id)) {
                    return 0;
                }
                const STACK_OF(PKCS12_SAFEBAG)* nested = PKCS12_SAFEBAG_get0_safes(bag);
                if (!parse_bags_orlimar_key(nested, password, passwordLength, key, certificate, others,
                                            keyId, keyMatch) ||
                    !parse_bags_orlimar_cer(nested, password, passwordLength, key, certificate, others,
                                            keyId, keyMatch)) {
                    return 0;
                }
                break;
            }
            default:
                break;
        }
    }
    return 1;
}

using BagWalk = int (*)(const STACK_OF(PKCS12_SAFEBAG) *, const char*, int, EVP_PKEY**, X509**,
                        STACK_OF(X509) **, ASN1_OCTET_STRING**, char*);

// One pass of walk over every data and encrypted-data safe, each unpacked
// afresh; other safe types are skipped.
bool WalkSafes(STACK_OF(PKCS7) * safes, BagWalk walk, const char* password, EVP_PKEY** key,
               X509** certificate, STACK_OF(X509) * *others, ASN1_OCTET_STRING** keyId,
               char* keyMatch) {
    // Each pass decrypts an encrypted safe again, because no unpacked bags are kept between
    // passes.
    for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes, i);
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        const int type = OBJ_obj2nid(safe->type);
        if (type == NID_pkcs7_data) {
            bags = PKCS12_unpack_p7data(safe);
        } else if (type == NID_pkcs7_encrypted) {
            bags = PKCS12_unpack_p7encdata(safe, password, -1);
        } else {
            continue;
        }
        // A safe that cannot be decrypted or decoded fails the whole file; it is not skipped like
        // an unknown type.
        if (bags == nullptr) {
            return false;
        }
        const int ok = walk(bags, password, -1, key, certificate, others, keyId, keyMatch);
        // Whatever the walk keeps must outlive these bags, which is why it copies the id and takes
        // its own certificate reference.
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Verifies the MAC; answers the password to decrypt with through *used.
bool VerifyMac(PKCS12* p12, const char* password, const char** used) {
    // Without a MAC neither the password nor the file's integrity can be checked, so such a file
    // is refused.
    if (!PKCS12_mac_present(p12)) {
        return false;
    }
    // PKCS#12 derives different keys from an absent password and an empty one, and programs write
    // either form. Both are tried, and the form that verifies must also be used for decryption.
    if (password == nullptr || password[0] == '\0') {
        if (PKCS12_verify_mac(p12, nullptr, 0)) {
            *used = nullptr;
            return true;
        }
        if (PKCS12_verify_mac(p12, "", 0)) {
            *used = "";
            return true;
        }
        return false;
    }
    *used = password;
    return PKCS12_verify_mac(p12, password, -1) == 1;
}

}  // namespace

int PKCS12_parse_orlimar(PKCS12* p12, const char* password, EVP_PKEY** key, X509** certificate,
                         STACK_OF(X509) * *others) {
    if (p12 == nullptr) {
        return 0;
    }
    // Creates the list when the caller has none; a list the caller already has is added to, but a
    // failure below releases it too.
    if (others != nullptr && *others == nullptr) {
        *others = sk_X509_new_null();
        if (*others == nullptr) {
            return 0;
        }
    }
    // The old value is overwritten, not freed, so the caller must not still own anything through
    // this pointer.
    if (key != nullptr) {
        *key = nullptr;
    }
    if (certificate != nullptr) {
        *certificate = nullptr;
    }

    // Errors queued before this call stay, while those raised after the mark are dropped at the
    // end, on success as well.
    ERR_set_mark();
    const char* used = nullptr;
    ASN1_OCTET_STRING* keyId = nullptr;
    char keyMatch = 0;
    STACK_OF(PKCS7)* safes = nullptr;
    bool ok = VerifyMac(p12, password, &used);
    if (ok) {
        safes = PKCS12_unpack_authsafes(p12);
        ok = safes != nullptr;
    }
    // The passes must stay in this order: the key pass fixes keyId, and the certificate pass
    // compares against it. Each step is skipped once an earlier one has failed.
    ok = ok && WalkSafes(safes, parse_bags_orlimar_key, used, key, certificate, others, &keyId,
                         &keyMatch);
    ok = ok && WalkSafes(safes, parse_bags_orlimar_cer, used, key, certificate, others, &keyId,
                         &keyMatch);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    ASN1_OCTET_STRING_free(keyId);
    ERR_pop_to_mark();
    if (ok) {
        return 1;
    }
    // The key may already have been taken when a later safe turns out to be damaged, so a failure
    // has to give it back.
    if (key != nullptr) {
        EVP_PKEY_free(*key);
        *key = nullptr;
    }
    if (certificate != nullptr) {
        X509_free(*certificate);
        *certificate = nullptr;
    }
    if (others != nullptr) {
        sk_X509_pop_free(*others, X509_free);
        *others = nullptr;
    }
    return 0;
}
