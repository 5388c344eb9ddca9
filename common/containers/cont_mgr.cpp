/*
 * Keeps a map in memory from index to named container record and decides where a key or
 * certificate belongs in it. A record has two blocks, each with a place for a private key, a
 * public key and a certificate. The free functions turn an object's attributes into a slot, a
 * block and the bytes it is matched by. Placement uses these to look for a container by recorded
 * key file identifier, then by equal public key bytes, and makes a new container only for a key
 * that matches none. Lookups, placement and removal share containers_, whose ascending index order
 * the search for a free index relies on.
 */
#include "common/containers/cont_mgr.h"

#include "common/objects/obj_attr.h"
#include "common/result_codes.h"
#include "common/util/random.h"

#include <mbedtls/bignum.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>

#include <cstdio>
#include <cstring>

namespace {

// Each byte prints as two hex digits, so 16 bytes give 32 digits, and the four hyphens bring the
// name to 36 characters.
constexpr size_t kNameRandomBytes = 16;
// 36 characters of GUID text and the terminator.
constexpr size_t kNameTextBuffer = 37;
// Fresh names drawn when a drawn name is taken already.
constexpr int kNameDrawAttempts = 8;

bool ValidKeySpec(int keySpec) { return keySpec >= 0 && keySpec < kContainerKeySpecCount; }
bool ValidSlot(int slot) { return slot >= 0 && slot < kContainerSlotCount; }

// The RSA modulus of the certificate's public key, big-endian, minimal.
CK_RV CertificateModulus(const IObj* obj, std::vector<uint8_t>& identity) {
    std::vector<uint8_t> der;
    // An object without a readable value has no identity. Callers get an error here rather than
    // empty bytes that could compare equal to another object's.
    if (GetAttrBytes(obj, CKA_VALUE, der) != CKR_OK || der.empty()) {
        return CKR_GENERAL_ERROR;
    }
    mbedtls_x509_crt crt;
    // Set up before parsing so that the free at the end is valid even when the parse fails
    // halfway.
    mbedtls_x509_crt_init(&crt);
    CK_RV rv = CKR_GENERAL_ERROR;
    // Only RSA certificates yield an identity. A certificate for an EC key ends in the error, so
    // it cannot be matched to a container by its key.
    if (mbedtls_x509_crt_parse_der(&crt, der.data(), der.size()) == 0 &&
        mbedtls_pk_get_type(&crt.pk) == MBEDTLS_PK_RSA) {
        const mbedtls_rsa_context* rsa = mbedtls_pk_rsa(crt.pk);
        mbedtls_mpi n;
        mbedtls_mpi_init(&n);
        if (mbedtls_rsa_export(rsa, &n, nullptr, nullptr, nullptr, nullptr) == 0) {
            // The size counts bytes without leading zeros, so a 2048-bit modulus gives exactly 256
            // bytes. Matching compares whole vectors, so a padded form would not equal the modulus
            // stored with the key.
            std::vector<uint8_t> modulus(mbedtls_mpi_size(&n));
            if (mbedtls_mpi_write_binary(&n, modulus.data(), modulus.size()) == 0) {
                // The caller's vector changes only once the whole modulus has been written; on
                // failure it keeps its old content.
                identity.swap(modulus);
                rv = CKR_OK;
            }
        }
        mbedtls_mpi_free(&n);
    }
    mbedtls_x509_crt_free(&crt);
    return rv;
}

}  // namespace

void CopyWideToUtf16(uint16_t* out, const wchar_t* in, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        out[i] = static_cast<uint16_t>(static_cast<uint32_t>(in[i]));
    }
}

void CopyUtf16ToWide(const uint16_t* in, wchar_t* out, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // The unit is ORed into what the character already holds, so a buffer that was not zeroed
        // first would give wrong characters. SetRawName passes a string filled with zeros for this
        // reason.
        out[i] = static_cast<wchar_t>(static_cast<uint32_t>(out[i]) | in[i]);
    }
}

// Maps class to slot, then checks the key or certificate type, so that an unsupported type is
// refused before it can take a place. slot is written only on success.
CK_RV GetContainerSlot(const IObj* obj, int& slot) {
    CK_ULONG cls = 0;
    CK_RV rv = GetAttrClass(obj, &cls);
    if (rv != CKR_OK) {
        return rv;
    }
    if (cls == CKO_PRIVATE_KEY || cls == CKO_PUBLIC_KEY) {
        CK_ULONG keyType = 0;
        rv = GetAttrKeyType(obj, &keyType);
        if (rv != CKR_OK) {
            return rv;
        }
        if (keyType != CKK_RSA && keyType != CKK_EC) {
            return CKR_GENERAL_ERROR;
        }
        slot = cls == CKO_PRIVATE_KEY ? kSlotPrivateKey : kSlotPublicKey;
        return CKR_OK;
    }
    if (cls == CKO_CERTIFICATE) {
        CK_ULONG certType = 0;
        rv = GetAttrCertificateType(obj, &certType);
        if (rv != CKR_OK) {
            return rv;
        }
        if (certType != CKC_X_509) {
            return CKR_GENERAL_ERROR;
        }
        slot = kSlotCertificate;
        return CKR_OK;
    }
    return CKR_GENERAL_ERROR;
}

CK_RV GetKeySpec(const IObj* obj, int slot, int& keySpec) {
    CK_ATTRIBUTE_TYPE usage;
    if (slot == kSlotPrivateKey) {
        usage = CKA_DECRYPT;
    } else if (slot == kSlotPublicKey) {
        usage = CKA_ENCRYPT;
    } else {
        return CKR_GENERAL_ERROR;
    }
    CK_BBOOL flag = CK_FALSE;
    // A usage flag that cannot be read counts as false, so a key without it goes to the signature
    // block instead of failing.
    if (GetAttrBool(obj, usage, &flag) != CKR_OK) {
        flag = CK_FALSE;
    }
    keySpec = flag == CK_TRUE ? kKeySpecExchange : kKeySpecSignature;
    return CKR_OK;
}

CK_RV GetKeyIdentity(const IObj* obj, int slot, std::vector<uint8_t>& identity) {
    if (obj == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    CK_ULONG keyType = 0;
    // An object whose key type cannot be read is tried as a certificate too, so the slot passed in
    // need not be exact for a certificate. For keys, the type alone selects the attribute.
    if (slot == kSlotCertificate || GetAttrKeyType(obj, &keyType) != CKR_OK) {
        return CertificateModulus(obj, identity);
    }
    if (keyType == CKK_RSA) {
        return GetAttrBytes(obj, CKA_MODULUS, identity) == CKR_OK ? CKR_OK : CKR_GENERAL_ERROR;
    }
    if (keyType == CKK_EC) {
        return GetAttrBytes(obj, CKA_EC_POINT, identity) == CKR_OK ? CKR_OK : CKR_GENERAL_ERROR;
    }
    return CKR_GENERAL_ERROR;
}

std::wstring MakeContainerName() {
    uint8_t b[kNameRandomBytes] = {};
    GenRandomBytes(b, static_cast<int32_t>(sizeof(b)));
    char text[kNameTextBuffer] = {};
    std::snprintf(text, sizeof(text),
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    // ASCII only: each character widens as it is, whatever the locale.
    std::wstring name;
    for (const char* p = text; *p != '\0'; ++p) {
        name.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
    }
    return name;
}

// The raw name is a plain array without an initializer, so it is zeroed here; a record made by
// indexing the map thus starts with an empty raw name.
ContainerRecord::ContainerRecord() { std::memset(rawName, 0, sizeof(rawName)); }

void ContainerRecord::SetName(const std::wstring& newName) {
    name = newName;
    std::memset(rawName, 0, sizeof(rawName));
    // Stops at 39 units so that the 40th stays zero as terminator. A 50-character name keeps all
    // 50 in name but only its first 39 in rawName.
    const size_t count = newName.size() < kContainerNameMaxChars ? newName.size()
                                                                  : kContainerNameMaxChars;
    CopyWideToUtf16(rawName, newName.data(), count);
}

void ContainerRecord::SetRawName(const uint16_t* raw, size_t units) {
    std::memset(rawName, 0, sizeof(rawName));
    const size_t count = units < kContainerRawNameUnits ? units : kContainerRawNameUnits;
    std::memcpy(rawName, raw, count * sizeof(uint16_t));
    size_t length = 0;
    // Bounded by count as well as by the zero, because raw units from a file may have no
    // terminator: 40 non-zero units decode to 40 characters.
    while (length < count && rawName[length] != 0) {
        ++length;
    }
    std::wstring decoded(length, L'\0');
    CopyUtf16ToWide(rawName, &decoded[0], length);
    name.swap(decoded);
}

void ContainerRecord::SetKeyFid(uint32_t fid, int keySpec, int slot) {
    // Only private and public key slots have a recorded identifier, so slot 2 is ignored here
    // although it is valid for objects.
    if (!ValidKeySpec(keySpec) || slot < 0 || slot >= kContainerFidSlotCount) {
        return;
    }
    ContainerBlock& block = blocks[keySpec];
    block.recordedFids[slot] = fid;
    ObjPtr& held = block.objects[slot];
    if (fid == 0) {
        held.reset();
        return;
    }
    if (held) {
        // The held object stays only if it still names the recorded file. If the slot holds a key
        // with identifier 5 and the file now says 7, the object is dropped and 7 stays recorded;
        // an object whose identifier cannot be read is dropped as well.
        uint32_t heldFid = 0;
        if (GetAttrKeyFid(held.get(), heldFid) != CKR_OK || heldFid != fid) {
            held.reset();
        }
    }
}

// Reads the identifier from the object itself, not from recordedFids, so a slot that has a
// recorded identifier but no object gives 0.
uint32_t ContainerRecord::GetKeyFid(int keySpec, int slot) const {
    if (!ValidKeySpec(keySpec) || !ValidSlot(slot)) {
        return 0;
    }
    const ObjPtr& held = blocks[keySpec].objects[slot];
    uint32_t fid = 0;
    if (!held || GetAttrKeyFid(held.get(), fid) != CKR_OK) {
        return 0;
    }
    return fid;
}

bool ContainerRecord::HasRecordedFid(uint32_t fid) const {
    // Zero marks an unused entry, so searching for it would match nearly any container.
    if (fid == 0) {
        return false;
    }
    for (const ContainerBlock& block : blocks) {
        for (uint32_t recorded : block.recordedFids) {
            if (recorded == fid) {
                return true;
            }
        }
    }
    return false;
}

// Certificates do not count: a container that holds nothing but a certificate is reported as
// having no keys.
bool ContainerRecord::HasNoKeys() const {
    for (const ContainerBlock& block : blocks) {
        if (block.objects[kSlotPrivateKey] || block.objects[kSlotPublicKey]) {
            return false;
        }
    }
    return true;
}

bool ContainerRecord::RemoveObject(const ObjPtr& obj) {
    for (ContainerBlock& block : blocks) {
        for (ObjPtr& held : block.objects) {
            if (held && held == obj) {
                // Only the object is released. The recorded identifier stays, so a key with the
                // same key file can still be led back to this container.
                held.reset();
                return true;
            }
        }
    }
    return false;
}

bool ContainerRecord::Holds(const ObjPtr& obj) const {
    for (const ContainerBlock& block : blocks) {
        for (const ObjPtr& held : block.objects) {
            if (held && held == obj) {
                return true;
            }
        }
    }
    return false;
}

IContainerManager::~IContainerManager() = default;

CK_RV ContMgrImpl::Load() { return CKR_OK; }

CK_RV ContMgrImpl::ListContainers(std::vector<uint32_t>& indexes) {
    for (const auto& entry : containers_) {
        // Indexes are appended in ascending order; the vector is not cleared first.
        indexes.push_back(entry.first);
    }
    return CKR_OK;
}

CK_RV ContMgrImpl::GetContainerName(uint32_t index, std::wstring& name) {
    const auto it = containers_.find(index);
    if (it == containers_.end()) {
        return FS_ERR_NO_CONTAINER;
    }
    name = it->second.name;
    return CKR_OK;
}

CK_RV ContMgrImpl::FindContainer(const std::wstring& name, int& index) {
    for (const auto& entry : containers_) {
        if (entry.second.name == name) {
            index = static_cast<int>(entry.first);
            return CKR_OK;
        }
    }
    return FS_ERR_NO_CONTAINER;
}

CK_RV ContMgrImpl::CreateContainer(const std::wstring& name, unsigned& index) {
    for (const auto& entry : containers_) {
        if (entry.second.name == name) {
            index = entry.first;
            return CKR_VENDOR_ALREADY_EXISTS;
        }
    }
    uint32_t free = 0;
    // Walks the ascending indexes until one differs from the running number. With 0, 1 and 3 in
    // use, free reaches 2 and stops at 3; with no gap it ends one past the last, and an empty map
    // gives 0.
    for (const auto& entry : containers_) {
        if (entry.first != free) {
            break;
        }
        ++free;
    }
    containers_[free].SetName(name);
    index = free;
    return CKR_OK;
}

CK_RV ContMgrImpl::DeleteContainer(uint32_t index) {
    // Erasing an index that is not in the map does nothing, so deleting twice also succeeds.
    containers_.erase(index);
    return CKR_OK;
}

CK_RV ContMgrImpl::AddObject(const ObjPtr& obj, const unsigned* indexP, const int* keySpecP,
                             const int* slotP) {
    if (!obj) {
        return CKR_ARGUMENTS_BAD;
    }
    int slot = 0;
    if (slotP != nullptr) {
        slot = *slotP;
    } else {
        const CK_RV rv = GetContainerSlot(obj.get(), slot);
        if (rv != CKR_OK) {
            return rv;
        }
    }
    if (!ValidSlot(slot)) {
        return CKR_VENDOR_NOT_SUPPORTED;
    }

    // Direct placement: replaces whatever the slot held.
    if (indexP != nullptr && keySpecP != nullptr) {
        if (!ValidKeySpec(*keySpecP)) {
            return CKR_VENDOR_NOT_SUPPORTED;
        }
        // Indexing the map makes an empty, unnamed record when the index is not there yet. The
        // calls further down pass an index they have just found or created.
        containers_[*indexP].blocks[*keySpecP].objects[slot] = obj;
        return CKR_OK;
    }

    // Reached when the index or the key-spec is null. From here an index given alone is not used:
    // the object's own attributes decide the container.
    int keySpec = -1;
    bool hasKeySpec = false;
    if (keySpecP != nullptr) {
        keySpec = *keySpecP;
        hasKeySpec = true;
    } else if (GetKeySpec(obj.get(), slot, keySpec) == CKR_OK) {
        hasKeySpec = true;
    }

    if (hasKeySpec) {
        if (!ValidKeySpec(keySpec)) {
            return CKR_VENDOR_NOT_SUPPORTED;
        }
        uint32_t fid = 0;
        unsigned found = 0;
        // The key file identifier is tried first because it ties a key to the container the
        // token's files recorded. Calling again with all three pointers set ends in direct
        // placement, so the nesting stops there.
        if (GetAttrKeyFid(obj.get(), fid) == CKR_OK && FindContainerByKeyFid(fid, found)) {
            return AddObject(obj, &found, &keySpec, &slot);
        }
    }

    std::vector<uint8_t> identity;
    if (GetKeyIdentity(obj.get(), slot, identity) != CKR_OK) {
        identity.clear();
    }
    unsigned found = 0;
    int foundSpec = 0;
    if (FindContainerByIdentity(identity, slot, found, foundSpec)) {
        // Takes the block of the matching object, not the one from the usage flags. A public key
        // that may not encrypt gives key-spec 0, but it still joins block 1 if its private key is
        // there.
        return AddObject(obj, &found, &foundSpec, &slot);
    }

    // A certificate alone never gets a container made for it. The call succeeds and the
    // certificate stays unplaced.
    if (slot == kSlotCertificate) {
        return CKR_OK;
    }
    if (!hasKeySpec) {
        keySpec = kKeySpecExchange;
    }
    // A new key never joins a container that holds another pair: a name
    // that is taken already is drawn again.
    unsigned index = 0;
    // Starts as a taken name so that the loop runs at least once. Any other result ends it, and
    // after eight taken names this code goes back to the caller.
    CK_RV rv = CKR_VENDOR_ALREADY_EXISTS;
    for (int attempt = 0; attempt < kNameDrawAttempts && rv == CKR_VENDOR_ALREADY_EXISTS;
         ++attempt) {
        rv = CreateContainer(MakeContainerName(), index);
    }
    if (rv != CKR_OK) {
        return rv;
    }
    return AddObject(obj, &index, &keySpec, &slot);
}

CK_RV ContMgrImpl::RemoveObject(const ObjPtr& obj, int dropEmpty) {
    if (!obj) {
        return CKR_OK;
    }
    for (auto it = containers_.begin(); it != containers_.end(); ++it) {
        if (!it->second.RemoveObject(obj)) {
            continue;
        }
        if (dropEmpty == 1 && it->second.HasNoKeys()) {
            // Erasing invalidates the iterator, so the loop must be left straight after. Any
            // certificate still in the record goes with it.
            containers_.erase(it);
        }
        break;
    }
    return CKR_OK;
}

CK_RV ContMgrImpl::GetObject(uint32_t index, int keySpec, int slot, ObjPtr& obj) {
    if (!ValidKeySpec(keySpec) || !ValidSlot(slot)) {
        return CKR_ARGUMENTS_BAD;
    }
    const auto it = containers_.find(index);
    if (it == containers_.end()) {
        return CKR_VENDOR_NO_CONTAINER;
    }
    // An empty slot is not an error: the call succeeds and obj is set to null, so callers must
    // check the pointer.
    obj = it->second.blocks[keySpec].objects[slot];
    return CKR_OK;
}

CK_RV ContMgrImpl::FindObject(const ObjPtr& obj, int* index, int* keySpec, int* slot) {
    if (obj) {
        for (const auto& entry : containers_) {
            for (int k = 0; k < kContainerKeySpecCount; ++k) {
                for (int s = 0; s < kContainerSlotCount; ++s) {
                    if (entry.second.blocks[k].objects[s] != obj) {
                        continue;
                    }
                    if (index != nullptr) *index = static_cast<int>(entry.first);
                    if (keySpec != nullptr) *keySpec = k;
                    if (slot != nullptr) *slot = s;
                    return CKR_OK;
                }
            }
        }
    }
    // On failure none of the output values has been written.
    return FS_ERR_NO_CONTAINER;
}

bool ContMgrImpl::FindCounterpartContainer(const ObjPtr& obj, int* index) {
    if (!obj) {
        return false;
    }
    std::vector<uint8_t> modulus;
    if (GetAttrBytes(obj.get(), CKA_MODULUS, modulus) != CKR_OK) {
        modulus.clear();
    }
    CK_ULONG cls = 0;
    if (GetAttrClass(obj.get(), &cls) != CKR_OK) {
        return false;
    }
    for (const auto& entry : containers_) {
        for (const ContainerBlock& block : entry.second.blocks) {
            for (int s = 0; s < kContainerSlotCount; ++s) {
                const ObjPtr& held = block.objects[s];
                CK_ULONG heldCls = 0;
                std::vector<uint8_t> identity;
                if (!held || GetAttrClass(held.get(), &heldCls) != CKR_OK ||
                    GetKeyIdentity(held.get(), s, identity) != CKR_OK) {
                    continue;
                }
                // The class must differ so that neither the key itself nor another key of its
                // class counts. For a private key, the public key or an RSA certificate with the
                // same modulus in container 3 gives index 3.
                if (identity == modulus && heldCls != cls) {
                    if (index != nullptr) *index = static_cast<int>(entry.first);
                    return true;
                }
            }
        }
    }
    return false;
}

bool ContMgrImpl::FindContainerByKeyFid(uint32_t fid, unsigned& index) const {
    for (const auto& entry : containers_) {
        if (entry.second.HasRecordedFid(fid)) {
            index = entry.first;
            return true;
        }
    }
    return false;
}

bool ContMgrImpl::FindContainerByIdentity(const std::vector<uint8_t>& identity, int slot,
                                          unsigned& index, int& keySpec) const {
    // An empty identity says nothing about which key an object belongs to.
    if (identity.empty() || !ValidSlot(slot)) {
        return false;
    }
    for (const auto& entry : containers_) {
        for (int k = 0; k < kContainerKeySpecCount; ++k) {
            const ContainerBlock& block = entry.second.blocks[k];
            // Matching never replaces an object, so a block whose slot is taken is passed over
            // even if its key is the same. A second private key with equal bytes therefore gets a
            // container of its own.
            if (block.objects[slot]) {
                continue;
            }
            for (int s = 0; s < kContainerSlotCount; ++s) {
                const ObjPtr& held = block.objects[s];
                std::vector<uint8_t> heldIdentity;
                if (held && GetKeyIdentity(held.get(), s, heldIdentity) == CKR_OK &&
                    heldIdentity == identity) {
                    index = entry.first;
                    keySpec = k;
                    return true;
                }
            }
        }
    }
    return false;
}
