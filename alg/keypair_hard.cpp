/*
 * Generates RSA and EC key pairs inside the token and mirrors the public part into the two key
 * objects. Init checks the templates with the same function as the host generators and keeps both
 * objects; Execute then needs at least one of them to be a token object. It allocates two file
 * identifiers, creates the key files, has the token generate the pair, reads the public key back
 * and stores it as attributes. The identifiers are written last, tying each object to its file.
 * Private key values are not read from the token here.
 */
#include "alg/keypair_hard.h"

#include "alg/ecc_soft.h"
#include "common/objects/obj_attr.h"
#include "common/token.h"

#include <utility>
#include <vector>

namespace {

// Room for one public component read back from the card.
constexpr uint32_t kPublicPartMax = 512;
// Room in bytes for one EC coordinate read back from the token; a P-256 coordinate takes 32 of
// them.
constexpr uint32_t kEcCoordinateMax = 256;
// The EC key files take no size; this is what they are created with.
constexpr uint32_t kEcFileBits = 256;
constexpr uint32_t kBitsPerByte = 8;

// CKA_TOKEN of both objects; *either is TRUE when one of them is.
CK_RV EitherOnToken(const IObj* publicKey, const IObj* privateKey, bool* either) {
    // Both flags are read even when the first is TRUE, so a read error on the private object is
    // still reported.
    CK_BBOOL pub = CK_FALSE;
    CK_BBOOL prv = CK_FALSE;
    CK_RV rv = GetAttrToken(publicKey, &pub);
    if (rv != CKR_OK) return rv;
    rv = GetAttrToken(privateKey, &prv);
    if (rv != CKR_OK) return rv;
    *either = pub == CK_TRUE || prv == CK_TRUE;
    return CKR_OK;
}

// Identifiers for a new public and private key file.
CK_RV AllocPairFids(IToken* token, uint16_t* pubFid, uint16_t* prvFid) {
    uint32_t pub = 0;
    uint32_t prv = 0;
    // Both identifiers go through locals, so the outputs stay untouched unless both allocations
    // succeed.
    CK_RV rv = token->AllocKeyFID(CKO_PUBLIC_KEY, 0, &pub);
    if (rv != CKR_OK) return rv;
    rv = token->AllocKeyFID(CKO_PRIVATE_KEY, 0, &prv);
    if (rv != CKR_OK) return rv;
    *pubFid = static_cast<uint16_t>(pub);
    *prvFid = static_cast<uint16_t>(prv);
    return CKR_OK;
}

// The results of the deletions are ignored, so the caller can go on to report the error that led
// here.
void DeletePairFiles(IToken* token, uint16_t pubFid, uint16_t prvFid) {
    token->DeleteFile(pubFid);
    token->DeleteFile(prvFid);
}

CK_RV SetFid(IObj* obj, uint16_t fid) {
    // SetAttrUlong takes a pointer to a CK_ULONG, so the 16-bit identifier is widened into a local
    // first.
    const CK_ULONG value = fid;
    return SetAttrUlong(obj, CKA_VENDOR_KEY_FID, &value);
}

}  // namespace

GenerateKeyPairRSAHard::GenerateKeyPairRSAHard(IToken* t) : token(t) {}
GenerateKeyPairRSAHard::~GenerateKeyPairRSAHard() = default;

CK_RV GenerateKeyPairRSAHard::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> pub,
                                   std::shared_ptr<IObj> prv) {
    const CK_RV rv = CheckKeyPairTemplate(mechanism, pub.get(), prv.get(),
                                          CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_X9_31_KEY_PAIR_GEN,
                                          CKK_RSA);
    if (rv != CKR_OK) return rv;
    // The objects are moved in only after the check has passed; a refused template leaves those of
    // an earlier Init in place.
    publicKey = std::move(pub);
    privateKey = std::move(prv);
    return CKR_OK;
}

CK_RV GenerateKeyPairRSAHard::Execute(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    if (!publicKey || !privateKey) return CKR_GENERAL_ERROR;
    bool onToken = false;
    CK_RV rv = EitherOnToken(publicKey.get(), privateKey.get(), &onToken);
    if (rv != CKR_OK) return rv;
    // The host RSA generator refuses a pair as soon as either flag is TRUE, so the two divide the
    // RSA templates between them.
    if (!onToken) return CKR_TEMPLATE_INCONSISTENT;
    CK_ULONG bits = 0;
    if (GetAttrModulusBits(publicKey.get(), &bits) != CKR_OK) return CKR_TEMPLATE_INCONSISTENT;
    if (token == nullptr) return CKR_GENERAL_ERROR;
    uint16_t pubFid = 0;
    uint16_t prvFid = 0;
    rv = AllocPairFids(token, &pubFid, &prvFid);
    if (rv != CKR_OK) return rv;

    // 512 bytes hold a modulus of up to 512 * 8 = 4096 bits.
    std::vector<uint8_t> modulus(kPublicPartMax);
    std::vector<uint8_t> exponent(kPublicPartMax);
    uint32_t nLen = kPublicPartMax;
    uint32_t eLen = kPublicPartMax;
    const uint32_t bits32 = static_cast<uint32_t>(bits);
    // The order matters: the files must exist before generation, and generation must finish before
    // the public key can be read. Evaluation stops at the first failure, and every failure is
    // reported as CKR_DEVICE_ERROR in place of the token's own code. The length tests reject a
    // reported size beyond the buffers, which the resize below would otherwise pad with zero
    // bytes.
    if (token->CreateRsaKeyFiles(pubFid, prvFid, bits32) != CKR_OK ||
        token->GenerateRsaKeyPair(pubFid, prvFid, bits32) != CKR_OK ||
        token->ReadRsaPublicKey(pubFid, modulus.data(), &nLen, exponent.data(), &eLen) != CKR_OK ||
        nLen > kPublicPartMax || eLen > kPublicPartMax) {
        DeletePairFiles(token, pubFid, prvFid);
        return CKR_DEVICE_ERROR;
    }
    modulus.resize(nLen);
    exponent.resize(eLen);
    // The private object receives the modulus and public exponent too, so either object can supply
    // the public part.
    for (IObj* obj : {publicKey.get(), privateKey.get()}) {
        rv = SetAttrBytes(obj, CKA_MODULUS, modulus);
        if (rv != CKR_OK) return rv;
        rv = SetAttrBytes(obj, CKA_PUBLIC_EXPONENT, exponent);
        if (rv != CKR_OK) return rv;
    }
    rv = SetFid(publicKey.get(), pubFid);
    if (rv != CKR_OK) return rv;
    return SetFid(privateKey.get(), prvFid);
}

// Only the token is passed on; the base class's Init already accepts CKM_RSA_X9_31_KEY_PAIR_GEN.
GenerateKeyPairRSAX931Hard::GenerateKeyPairRSAX931Hard(IToken* t) : GenerateKeyPairRSAHard(t) {}
GenerateKeyPairRSAX931Hard::~GenerateKeyPairRSAX931Hard() = default;

GenerateKeyPairECCHard::GenerateKeyPairECCHard(IToken* t) : token(t) {}
GenerateKeyPairECCHard::~GenerateKeyPairECCHard() = default;

CK_RV GenerateKeyPairECCHard::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> pub,
                                   std::shared_ptr<IObj> prv) {
    // The check takes two alternative mechanisms; EC has one, so it is given twice.
    const CK_RV rv = CheckKeyPairTemplate(mechanism, pub.get(), prv.get(), CKM_EC_KEY_PAIR_GEN,
                                          CKM_EC_KEY_PAIR_GEN, CKK_EC);
    if (rv != CKR_OK) return rv;
    publicKey = std::move(pub);
    privateKey = std::move(prv);
    return CKR_OK;
}

CK_RV GenerateKeyPairECCHard::Execute(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    if (!publicKey || !privateKey) return CKR_GENERAL_ERROR;
    bool onToken = false;
    CK_RV rv = EitherOnToken(publicKey.get(), privateKey.get(), &onToken);
    if (rv != CKR_OK) return rv;
    if (!onToken) return CKR_ARGUMENTS_BAD;
    if (token == nullptr) return CKR_GENERAL_ERROR;
    uint16_t pubFid = 0;
    uint16_t prvFid = 0;
    rv = AllocPairFids(token, &pubFid, &prvFid);
    if (rv != CKR_OK) return rv;
    // From here on every failure removes the two files.
    auto fail = [&](CK_RV result) {
        // Handing the code back lets each exit delete the files and return in one statement.
        DeletePairFiles(token, pubFid, prvFid);
        return result;
    };
    if (token->CreateEccKeyFiles(pubFid, prvFid, kEcFileBits) != CKR_OK) {
        return fail(CKR_DEVICE_ERROR);
    }
    std::vector<uint8_t> params;
    // The curve is taken from the public object alone. The files already exist by now, so a bad
    // parameter has to leave through fail as well.
    rv = GetAttrEcParams(publicKey.get(), params);
    if (rv != CKR_OK) return fail(rv);
    EcCurve curve = {};
    if (!IdentifyEcCurve(params.data(), params.size(), &curve)) {
        return fail(CKR_ARGUMENTS_BAD);
    }
    // The real key size is given here: 32 * 8 = 256 bits for P-256, 24 * 8 = 192 for P-192.
    if (token->GenerateEccKeyPair(pubFid, prvFid, curve.keyBytes * kBitsPerByte) != CKR_OK) {
        return fail(CKR_DEVICE_ERROR);
    }
    std::vector<uint8_t> x(kEcCoordinateMax, 0);
    std::vector<uint8_t> y(kEcCoordinateMax, 0);
    uint32_t xLen = kEcCoordinateMax;
    uint32_t yLen = kEcCoordinateMax;
    if (token->ReadEccPublicKey(pubFid, x.data(), &xLen, y.data(), &yLen) != CKR_OK ||
        xLen > kEcCoordinateMax || yLen > kEcCoordinateMax) {
        return fail(CKR_DEVICE_ERROR);
    }
    // The point is x followed directly by y, with no prefix byte, each at the length the token
    // reported. Two 32-byte coordinates give 64 bytes.
    std::vector<uint8_t> point(x.begin(), x.begin() + xLen);
    point.insert(point.end(), y.begin(), y.begin() + yLen);
    // Both objects get the point, whereas the host generator writes it to the public object only.
    for (IObj* obj : {publicKey.get(), privateKey.get()}) {
        rv = SetAttrBytes(obj, CKA_EC_POINT, point);
        if (rv != CKR_OK) return fail(rv);
    }
    rv = SetFid(publicKey.get(), pubFid);
    if (rv != CKR_OK) return fail(rv);
    rv = SetFid(privateKey.get(), prvFid);
    if (rv != CKR_OK) return fail(rv);
    return CKR_OK;
}

// The token argument is accepted but not kept.
GenerateKeyPairDHHard::GenerateKeyPairDHHard(IToken*) {}
GenerateKeyPairDHHard::~GenerateKeyPairDHHard() = default;
