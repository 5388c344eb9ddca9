/*
 * Writes the material of a token key object onto the card and then records the identifier of its
 * place there in the object. Init accepts the object and keeps it; Execute has the token allocate
 * an identifier for the key's class and type, then writes a secret key into a slot itself or hands
 * RSA and EC keys to one of four helpers. Each helper reads the attributes, creates the key file,
 * writes it and deletes it again if the write fails. The identifier is stored last, so a failed
 * step returns before the object claims a place on the card.
 */
#include "alg/import_hard.h"

#include "common/objects/obj_attr.h"
#include "common/token.h"
#include "common/util/secure_bytes.h"

#include <openssl/crypto.h>

#include <utility>
#include <vector>

namespace {

// Joined by OR to a slot number to form the recorded identifier: slot 3 becomes 0x0503.
constexpr uint32_t kSecretKeyFidBase = 0x0500;
constexpr uint32_t kSlotIdMask = 0xFF;
constexpr uint32_t kBitsPerByte = 8;
// The EC key files take no size; this is what they are created with.
constexpr uint32_t kEcFileBits = 256;

// Wipes a plain vector that held key material when the scope ends.
struct WipeOnExit {
    // A reference, not a copy, so the guard must be declared after its vector. It is then
    // destroyed first, while the bytes still exist.
    std::vector<uint8_t>& bytes;
    ~WipeOnExit() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

}  // namespace

ImportKeyHard::ImportKeyHard(IToken* t) : token(t) {}
ImportKeyHard::~ImportKeyHard() = default;

CK_RV ImportKeyHard::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> k) {
    if (mechanism == nullptr || !k) return CKR_ARGUMENTS_BAD;
    if (mechanism->mechanism != CKM_VENDOR_IMPORT_KEY) return CKR_MECHANISM_INVALID;
    CK_BBOOL onToken = CK_FALSE;
    CK_RV rv = GetAttrToken(k.get(), &onToken);
    if (rv != CKR_OK) return rv;
    // Only objects marked as token objects go on; the CK_FALSE default is replaced by the object's
    // own attribute.
    if (onToken == CK_FALSE) return CKR_VENDOR_NOT_SUPPORTED;
    CK_ULONG cls = CKO_VENDOR_DEFINED;
    rv = GetAttrClass(k.get(), &cls);
    if (rv != CKR_OK) return rv;
    if (cls != CKO_PUBLIC_KEY && cls != CKO_PRIVATE_KEY && cls != CKO_SECRET_KEY) {
        return CKR_VENDOR_NOT_SUPPORTED;
    }
    // Stored last, so a refused Init does not replace a key accepted earlier.
    key = std::move(k);
    return CKR_OK;
}

CK_RV ImportKeyHard::ImportRsaPublic(uint16_t fid) {
    std::vector<uint8_t> modulus;
    CK_RV rv = GetAttrModulus(key.get(), modulus);
    if (rv != CKR_OK) return rv;
    // The size is taken from the byte length and overwrites the object's CKA_MODULUS_BITS: a
    // 256-byte modulus gives 2048. A leading zero byte would count as well.
    const CK_ULONG bits = modulus.size() * kBitsPerByte;
    rv = SetAttrUlong(key.get(), CKA_MODULUS_BITS, &bits);
    if (rv != CKR_OK) return rv;
    std::vector<uint8_t> exponent;
    rv = GetAttrPublicExponent(key.get(), exponent);
    if (rv != CKR_OK) return rv;
    // The public file comes first and the private one second; 0 fills the place of the half not
    // being imported.
    token->CreateRsaKeyFiles(fid, 0, static_cast<uint32_t>(bits));
    if (token->WriteRsaPublicKey(fid, modulus, exponent) != CKR_OK) {
        token->DeleteFile(fid);
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

CK_RV ImportKeyHard::ImportRsaPrivate(uint16_t fid) {
    std::vector<uint8_t> modulus;
    CK_RV rv = GetAttrModulus(key.get(), modulus);
    if (rv != CKR_OK) return rv;
    SecureBytes exponent;
    rv = GetAttrPrivateExponent(key.get(), exponent);
    if (rv != CKR_OK) return rv;
    // Both lengths are needed below: the modulus sets the file size and the width to which the
    // exponent is padded.
    if (modulus.empty() || exponent.empty()) return CKR_ARGUMENTS_BAD;
    // RSA numbers are stored with the high byte first, so zeros in front keep the value. With a
    // 256-byte modulus, a 254-byte exponent gains two. The padded form also goes back into the
    // object, which then matches the card.
    if (exponent.size() < modulus.size()) {
        // The card takes the exponent at the modulus length.
        exponent.insert(exponent.begin(), modulus.size() - exponent.size(), 0);
        rv = SetAttrBytes(key.get(), CKA_PRIVATE_EXPONENT, exponent);
        if (rv != CKR_OK) return rv;
    }
    // The card interface takes a plain vector: one made at its final size
    // (never reallocated) and wiped on every exit.
    std::vector<uint8_t> plain(exponent.begin(), exponent.end());
    WipeOnExit wipe{plain};
    token->CreateRsaKeyFiles(0, fid, static_cast<uint32_t>(modulus.size() * kBitsPerByte));
    if (token->WriteRsaPrivateKey(fid, modulus, plain, {}, false) != CKR_OK) {
        token->DeleteFile(fid);
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

// The point is written just as the object holds it, with no change of form.
CK_RV ImportKeyHard::ImportEcPublic(uint16_t fid) {
    std::vector<uint8_t> point;
    const CK_RV rv = GetAttrEcPoint(key.get(), point);
    if (rv != CKR_OK) return rv;
    token->CreateEccKeyFiles(fid, 0, kEcFileBits);
    if (token->WriteEccPublicKey(fid, point.data(), static_cast<uint32_t>(point.size())) !=
        CKR_OK) {
        token->DeleteFile(fid);
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

// The card call takes a pointer and a length here, so the value goes straight from SecureBytes and
// needs no plain copy as the RSA exponent does.
CK_RV ImportKeyHard::ImportEcPrivate(uint16_t fid) {
    SecureBytes value;
    const CK_RV rv = GetAttrValue(key.get(), value);
    if (rv != CKR_OK) return rv;
    token->CreateEccKeyFiles(0, fid, kEcFileBits);
    if (token->WriteEccPrivateKey(fid, value.data(), static_cast<uint32_t>(value.size())) !=
        CKR_OK) {
        token->DeleteFile(fid);
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

CK_RV ImportKeyHard::Execute(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    // Empty until an Init has succeeded. The four parameters are ignored, as all input comes from
    // the key object.
    if (!key) return CKR_GENERAL_ERROR;
    if (token == nullptr) return CKR_GENERAL_ERROR;
    CK_ULONG cls = CKO_VENDOR_DEFINED;
    CK_RV rv = GetAttrClass(key.get(), &cls);
    if (rv != CKR_OK) return rv;
    CK_ULONG type = CKK_VENDOR_DEFINED;
    rv = GetAttrKeyType(key.get(), &type);
    if (rv != CKR_OK) return rv;
    uint32_t fid = 0;
    rv = token->AllocKeyFID(static_cast<uint32_t>(cls), static_cast<uint32_t>(type), &fid);
    if (rv != CKR_OK) return rv;
    const uint16_t fileId = static_cast<uint16_t>(fid);

    if (cls == CKO_SECRET_KEY) {
        // Other secret key types stay in the object alone: the call succeeds, but nothing is
        // written and no identifier is recorded.
        if (type != CKK_DES && type != CKK_DES3 && type != CKK_AES) return CKR_OK;
        SecureBytes value;
        rv = GetAttrValue(key.get(), value);
        if (rv != CKR_OK) return rv;
        // The card is addressed by the slot number alone, the low byte of fid; the high byte is
        // added only for the attribute below.
        if (!value.empty() &&
            token->WriteSecretKey(static_cast<uint8_t>(fid & kSlotIdMask), value.data(),
                                  static_cast<uint32_t>(value.size())) != CKR_OK) {
            return CKR_DEVICE_ERROR;
        }
        fid |= kSecretKeyFidBase;
    } else if (type == CKK_RSA) {
        rv = cls == CKO_PUBLIC_KEY ? ImportRsaPublic(fileId) : ImportRsaPrivate(fileId);
    } else if (type == CKK_EC) {
        rv = cls == CKO_PUBLIC_KEY ? ImportEcPublic(fileId) : ImportEcPrivate(fileId);
    }
    // A helper's failure leaves here, before the identifier is set.
    if (rv != CKR_OK) return rv;
    // The attribute is set through a pointer to CK_ULONG, which can be wider than the 32-bit fid,
    // hence the copy.
    const CK_ULONG keyFid = fid;
    return SetAttrUlong(key.get(), CKA_VENDOR_KEY_FID, &keyFid);
}
