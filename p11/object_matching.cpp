/*
 * Selects token objects by template or by modulus and class, works out container names, and
 * decides where a new RSA key is stored. Both searches hand a predicate to FilterObjects, which
 * collects the hits. The template predicate stops at the first entry that does not match;
 * container names, numbers and EC points have comparisons of their own, other values are compared
 * byte for byte. Placement runs the modulus search first: without a hit the object manager takes
 * the key, with one this code picks the container and hands both to the container manager.
 */
#include "p11/object_matching.h"

#include <cstdio>
#include <cstring>

#include "common/cont_mgr_with_obj.h"
#include "common/containers/cont_mgr.h"
#include "common/obj_mgr_with_cont.h"
#include "common/objects/obj_attr.h"
#include "common/result_codes.h"
#include "common/slot.h"
#include "common/util/convert.h"
#include "common/util/random.h"
#include "common/util/secure_bytes.h"
#include "p11/ec_point_forms.h"

namespace {

// A certificate outside any container is named after this many leading bytes
// of its public key's modulus, or of its value when it has none.
constexpr size_t kCertNameBytes = 16;
// Of the value, at most this many bytes are turned into hex text.
constexpr size_t kCertValueHexBytes = 32;
constexpr size_t kNameRandomBytes = 16;
// A fresh random name that is taken already is drawn again this often.
constexpr int kNameDraws = 8;

// The GUID layout 8-4-4-4-12 over the first 32 characters of hex. Pieces
// beyond the end of a short text stay empty, so nothing past it is read.
std::string GuidLayout(const std::string& hex) {
    struct Piece {
        size_t pos;
        size_t len;
    };
    static const Piece kPieces[] = {{0, 8}, {8, 4}, {12, 4}, {16, 4}, {20, 12}};
    std::string out;
    for (size_t i = 0; i < sizeof(kPieces) / sizeof(kPieces[0]); ++i) {
        // Dashes are written even for missing pieces: 20 characters of hex give the first four
        // groups and a trailing dash, and an empty text gives four dashes.
        if (i != 0) out.push_back('-');
        if (kPieces[i].pos < hex.size()) out.append(hex, kPieces[i].pos, kPieces[i].len);
    }
    return out;
}

std::string HexText(const uint8_t* data, size_t count) {
    std::string hex;
    BytesToHexString(data, static_cast<int>(count), hex);
    return hex;
}

CK_RV CertificateName(const ObjPtr& obj, std::string& name) {
    std::vector<uint8_t> identity;
    // A failed identity read is treated like a missing one, so the name falls back to the
    // certificate's value; only a failure to read that value is reported.
    if (GetKeyIdentity(obj.get(), kSlotCertificate, identity) != CKR_OK) identity.clear();
    std::string hex;
    if (!identity.empty()) {
        hex = HexText(identity.data(), std::min(identity.size(), kCertNameBytes));
    } else {
        std::vector<uint8_t> value;
        const CK_RV rv = GetAttrValue(obj.get(), value);
        if (rv != CKR_OK) return rv;
        hex = HexText(value.data(), std::min(value.size(), kCertValueHexBytes));
    }
    name = GuidLayout(hex);
    return CKR_OK;
}

// A CK_ULONG template value given in 4 or 8 bytes.
bool TemplateNumber(const CK_ATTRIBUTE& entry, uint64_t* out) {
    if (entry.pValue == nullptr) return false;
    if (entry.ulValueLen == sizeof(uint32_t)) {
        uint32_t v = 0;
        // Copied because the caller's buffer may be unaligned. Both widths end up in 64 bits, so
        // the comparison later needs no case for either.
        memcpy(&v, entry.pValue, sizeof(v));
        *out = v;
        return true;
    }
    if (entry.ulValueLen == sizeof(uint64_t)) {
        uint64_t v = 0;
        memcpy(&v, entry.pValue, sizeof(v));
        *out = v;
        return true;
    }
    return false;
}

bool MatchContainerName(const FindTemplateFilter& filter, const ObjPtr& obj,
                        const CK_ATTRIBUTE& entry) {
    std::string name;
    if (GetObjectContainerName(filter.slot, obj, name) != CKR_OK) return false;
    // A NULL value asks for any name, but the object must have one: this test comes after the
    // lookup, so objects without a name are already out.
    if (entry.pValue == nullptr) return true;
    // The name with its terminating zero: a shorter entry matches a prefix.
    if (entry.ulValueLen > name.size() + 1) return false;
    return memcmp(entry.pValue, name.c_str(), entry.ulValueLen) == 0;
}

// The entry's point, in any form a caller may give it for the object's
// curve, against the kept x || y. An empty entry matches an empty point.
bool MatchEcPoint(const IObj* obj, const SecureBytes& stored, const CK_ATTRIBUTE& entry) {
    if (entry.ulValueLen == 0) return stored.empty();
    std::vector<uint8_t> params;
    // Unreadable curve parameters are no mismatch: they give a coordinate length of 0, which
    // accepts any even-length x || y.
    if (GetAttrEcParams(obj, params) != CKR_OK) params.clear();
    SecureBytes want;
    SecureBytes have;
    const size_t coordLen = EcCoordinateLength(params.data(), params.size());
    // Both sides are brought to bare x || y before comparing. On P-256 an entry of 64, 65 or 67
    // bytes can therefore match the same point. The kept value is read with length 0, so its own
    // form does not depend on the curve.
    return NormalizeEcPoint(static_cast<const uint8_t*>(entry.pValue), entry.ulValueLen,
                            coordLen, want) &&
           NormalizeEcPoint(stored.data(), stored.size(), 0, have) && want == have;
}

bool MatchEntry(const FindTemplateFilter& filter, const ObjPtr& obj, const CK_ATTRIBUTE& entry) {
    if (entry.type == CKA_CONTAINER_NAME) return MatchContainerName(filter, obj, entry);
    SecureBytes stored;
    // An attribute the object lacks, or one that cannot be read, makes the entry a mismatch rather
    // than an error of the search.
    if (GetAttrBytes(obj.get(), entry.type, stored) != CKR_OK) return false;
    if (IsUlongAttrType(entry.type)) {
        uint32_t have = 0;
        uint64_t want = 0;
        if (stored.size() != sizeof(have) || !TemplateNumber(entry, &want)) return false;
        memcpy(&have, stored.data(), sizeof(have));
        // Compared in 64 bits, so an entry of 0x100000001 does not match a kept 1, as it would if
        // cut to 32 bits.
        return want == have;
    }
    if (entry.type == CKA_EC_POINT) return MatchEcPoint(obj.get(), stored, entry);
    if (stored.size() != entry.ulValueLen) return false;
    // An empty stored value matches an empty entry, and the search goes on
    // with the remaining entries.
    if (stored.empty()) return true;
    return entry.pValue != nullptr && memcmp(stored.data(), entry.pValue, stored.size()) == 0;
}

}  // namespace

CK_RV GetObjectContainerName(const std::shared_ptr<Slot>& slot, const ObjPtr& obj,
                             std::string& name) {
    if (!slot || !obj) return CKR_GENERAL_ERROR;
    ContMgrWithObj* containers = slot->GetContainerManager();
    if (containers == nullptr) return CKR_GENERAL_ERROR;
    int index = -1;
    int keySpec = 0;
    int position = 0;
    const CK_RV found = containers->FindObject(obj, &index, &keySpec, &position);
    if (found == CKR_OK) {
        // An object reported as found must have a usable index; a negative one would turn into a
        // huge container number in the cast below.
        if (index < 0) return CKR_GENERAL_ERROR;
        std::wstring wide;
        if (containers->GetContainerName(static_cast<uint32_t>(index), wide) != CKR_OK)
            return CKR_GENERAL_ERROR;
        name = WideToNarrow(wide);
        return CKR_OK;
    }
    // Only the two codes for "in no container" lead on to the certificate name. Any other failure
    // is reported, so a broken lookup is not mistaken for an object outside a container.
    if (found != FS_ERR_NO_CONTAINER && found != CKR_VENDOR_NO_CONTAINER) return CKR_GENERAL_ERROR;
    CK_ULONG cls = CKO_VENDOR_DEFINED;
    if (GetAttrClass(obj.get(), &cls) != CKR_OK || cls != CKO_CERTIFICATE)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    return CertificateName(obj, name);
}

bool MatchObjectToTemplate(const FindTemplateFilter& filter, const ObjPtr& obj) {
    if (!obj) return false;
    // Without an entry array only a count of 0 matches, so a NULL template with entries finds
    // nothing instead of being dereferenced.
    if (filter.attrs == nullptr) return filter.count == 0;
    for (CK_ULONG i = 0; i < filter.count; ++i) {
        if (!MatchEntry(filter, obj, filter.attrs[i])) return false;
    }
    return true;
}

void FindMatchingObjects(ObjMgrWithCont* objects, const FindTemplateFilter& filter,
                         std::vector<ObjPtr>& out) {
    FilterObjects(objects, out,
                  [&filter](const ObjPtr& obj) { return MatchObjectToTemplate(filter, obj); });
}

bool MatchModulusAndClass(const ModulusClassKey& key, const ObjPtr& obj) {
    if (!obj) return false;
    std::vector<uint8_t> modulus;
    CK_ULONG cls = 0;
    // Objects without a modulus, such as EC keys, drop out here and cannot pass as equal to an
    // empty modulus in the key.
    if (GetAttrModulus(obj.get(), modulus) != CKR_OK || GetAttrClass(obj.get(), &cls) != CKR_OK)
        return false;
    return cls == key.objectClass && modulus == key.modulus;
}

void FindSameModulusObjects(ObjMgrWithCont* objects, const ModulusClassKey& key,
                            std::vector<ObjPtr>& out) {
    FilterObjects(objects, out,
                  [&key](const ObjPtr& obj) { return MatchModulusAndClass(key, obj); });
}

std::wstring MakeRandomContainerName() {
    uint8_t b[kNameRandomBytes] = {};
    // A short draw counts as failure too, since the bytes not filled would still be zero and make
    // names less distinct.
    if (GenRandomBytes(b, static_cast<int32_t>(sizeof(b))) != static_cast<int32_t>(sizeof(b)))
        return std::wstring();
    // 16 bytes give 32 hex digits, and 4 dashes make 36; the extra element holds the terminating
    // zero.
    char text[kContainerNameTextLength + 1] = {};
    std::snprintf(text, sizeof(text),
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return NarrowToWide(text);
}

CK_RV PlaceNewRsaKey(const std::shared_ptr<Slot>& slot, const ObjPtr& obj,
                     const CK_ATTRIBUTE* attrs, CK_ULONG count) {
    ObjMgrWithCont* objects = slot ? slot->GetObjectManager() : nullptr;
    if (objects == nullptr) return CKR_HOST_MEMORY;
    const CK_ATTRIBUTE* modulusEntry = FindTemplateAttribute(attrs, count, CKA_MODULUS);
    if (modulusEntry == nullptr) return CKR_TEMPLATE_INCONSISTENT;
    if (modulusEntry->pValue == nullptr && modulusEntry->ulValueLen != 0) return CKR_ARGUMENTS_BAD;
    CK_ULONG cls = 0;
    if (GetAttrClass(obj.get(), &cls) != CKR_OK) return CKR_GENERAL_ERROR;

    const auto* bytes = static_cast<const uint8_t*>(modulusEntry->pValue);
    const ModulusClassKey key(
        bytes == nullptr ? std::vector<uint8_t>()
                         : std::vector<uint8_t>(bytes, bytes + modulusEntry->ulValueLen),
        cls);
    std::vector<ObjPtr> twins;
    FindSameModulusObjects(objects, key, twins);
    // The usual case: no container is chosen here, and the object manager's code is returned
    // unchanged.
    if (twins.empty()) return objects->AddObject(obj);

    // The token holds a key of this class and modulus already: the new one
    // goes beside its counterpart, or into a container of its own.
    const int position = cls == CKO_PUBLIC_KEY ? kSlotPublicKey : kSlotPrivateKey;
    // The usage flag picks the key's place within the container: a public key that encrypts or a
    // private key that decrypts is an exchange key, any other a signature key. It is read before a
    // container is created, so a failed read leaves no empty one behind.
    CK_BBOOL usage = CK_FALSE;
    const CK_RV read = cls == CKO_PUBLIC_KEY ? GetAttrEncrypt(obj.get(), &usage)
                                             : GetAttrDecrypt(obj.get(), &usage);
    if (read != CKR_OK) return read;
    const int keySpec = usage == CK_TRUE ? kKeySpecExchange : kKeySpecSignature;

    ContMgrWithObj* containers = slot->GetContainerManager();
    if (containers == nullptr) return CKR_GENERAL_ERROR;
    int counterpart = -1;
    unsigned index = 0;
    // Both the result and the index are tested, because the index is about to become unsigned.
    if (containers->FindCounterpartContainer(obj, &counterpart) && counterpart >= 0) {
        index = static_cast<unsigned>(counterpart);
    } else {
        // Starting from "already exists" lets the loop run its first draw. Only a name clash
        // causes another one; success or any other failure ends it. Eight clashes in a row leave
        // the clash code in rv and end as a general error.
        CK_RV rv = CKR_VENDOR_ALREADY_EXISTS;
        for (int draw = 0; draw < kNameDraws && rv == CKR_VENDOR_ALREADY_EXISTS; ++draw) {
            const std::wstring name = MakeRandomContainerName();
            if (name.empty()) return CKR_HOST_MEMORY;
            rv = containers->CreateContainer(name, index);
        }
        if (rv != CKR_OK) return CKR_GENERAL_ERROR;
    }
    // By now index names either the counterpart's container or the new one, so both paths share
    // this call, and its code is the caller's answer.
    return containers->AddObject(obj, &index, &keySpec, &position);
}
