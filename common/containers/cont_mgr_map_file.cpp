/*
 * Converts the container map to and from the byte images of its two files, with integers stored
 * low byte first. Encoding walks the map in ascending index order and gives each index one
 * fixed-size record in both images, so a record's position is its container's index. On the way
 * back, ApplyCmapFile decides which containers exist, and ApplyFidFile fills in key file ids for
 * those alone, so the former has to run first when containers are still to be created.
 */
#include "common/containers/cont_mgr_map_file.h"

#include "common/curve_oids.h"
#include "common/objects/obj_attr.h"

#include <cstring>

namespace {

constexpr uint16_t kP256Bits = 256;
constexpr uint16_t kP192Bits = 192;
constexpr uint32_t kBitsPerByte = 8;
// Key sizes are stored in 16 bits. The longest modulus that passes is 8191 bytes, or 65528 bits;
// 8192 bytes would give 65536 and wrap to 0.
constexpr uint32_t kMaxKeyBits = 0xFFFF;

void PutU16(uint8_t* out, uint16_t v) {
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
}

void PutU32(uint8_t* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

uint32_t GetU32(const uint8_t* in) {
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
           static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

bool StartsWith(const std::vector<uint8_t>& value, const uint8_t* prefix, size_t length) {
    return value.size() >= length && std::memcmp(value.data(), prefix, length) == 0;
}

}  // namespace

CK_RV GetKeyObjectBits(const IObj* obj, uint16_t& bits) {
    CK_ULONG keyType = 0;
    const CK_RV rv = GetAttrKeyType(obj, &keyType);
    if (rv != CKR_OK) {
        return rv;
    }
    if (keyType == CKK_RSA) {
        std::vector<uint8_t> modulus;
        // The size comes from the byte length of the stored modulus, so 256 bytes give 2048 bits.
        // The limit is tested before the narrowing cast.
        if (GetAttrBytes(obj, CKA_MODULUS, modulus) != CKR_OK ||
            modulus.size() * kBitsPerByte > kMaxKeyBits) {
            return CKR_GENERAL_ERROR;
        }
        bits = static_cast<uint16_t>(modulus.size() * kBitsPerByte);
        return CKR_OK;
    }
    if (keyType == CKK_EC) {
        std::vector<uint8_t> params;
        if (GetAttrBytes(obj, CKA_EC_PARAMS, params) != CKR_OK) {
            return CKR_GENERAL_ERROR;
        }
        // Only the first ten bytes are compared, so longer parameters still match. The two
        // identifiers differ in their last byte alone, hence the full length is needed.
        if (StartsWith(params, kP256CurveOid, kCurveOidLen)) {
            bits = kP256Bits;
            return CKR_OK;
        }
        if (StartsWith(params, kP192CurveOid, kCurveOidLen)) {
            bits = kP192Bits;
            return CKR_OK;
        }
    }
    return CKR_GENERAL_ERROR;
}

CK_RV GetBlockKeyBits(const ContainerBlock& block, uint16_t& bits) {
    const ObjPtr& pub = block.objects[kSlotPublicKey];
    const ObjPtr& prv = block.objects[kSlotPrivateKey];
    if (!pub) {
        bits = 0;
        return CKR_OK;
    }
    if (GetKeyObjectBits(pub.get(), bits) == CKR_OK) {
        return CKR_OK;
    }
    if (prv && GetKeyObjectBits(prv.get(), bits) == CKR_OK) {
        return CKR_OK;
    }
    return CKR_GENERAL_ERROR;
}

CK_RV EncodeContainerFiles(const std::map<uint32_t, ContainerRecord>& containers,
                           std::vector<uint8_t>& fidFile, std::vector<uint8_t>& cmapFile) {
    std::vector<uint8_t> fids(kFidFileHeaderSize, 0);
    fids[0] = kFidFileVersion;
    std::vector<uint8_t> cmap;
    for (const auto& entry : containers) {
        // The 64-bit index keeps the offset products from wrapping at 32 bits. Ascending keys mean
        // that the resizes below only grow the images: with containers 0 and 2, the id image goes
        // from 48 to 72 bytes before record 2 is added, which leaves zeros for index 1.
        const uint64_t index = entry.first;
        // Indexes without a container are zero records.
        fids.resize(kFidFileHeaderSize + index * kFidRecordSize, 0);
        cmap.resize(index * kCmapRecordSize, 0);
        const ContainerRecord& record = entry.second;

        uint8_t fidRecord[kFidRecordSize] = {};
        size_t at = 0;
        // ApplyFidFile reads the ids back in this same order, key spec outside and slot inside;
        // change both together.
        for (int k = 0; k < kContainerKeySpecCount; ++k) {
            for (int s = 0; s < kContainerFidSlotCount; ++s) {
                PutU32(fidRecord + at, record.GetKeyFid(k, s));
                at += 4;
            }
        }
        fids.insert(fids.end(), fidRecord, fidRecord + sizeof(fidRecord));

        uint8_t cmapRecord[kCmapRecordSize] = {};
        uint16_t raw[kContainerRawNameUnits] = {};
        const size_t chars =
            record.name.size() < kContainerNameMaxChars ? record.name.size() : kContainerNameMaxChars;
        CopyWideToUtf16(raw, record.name.data(), chars);
        for (size_t i = 0; i < kContainerRawNameUnits; ++i) {
            PutU16(cmapRecord + 2 * i, raw[i]);
        }
        // The valid bit sets a real record apart from the zeros of a gap, which ApplyCmapFile
        // takes as a removal.
        cmapRecord[kCmapFlagsOffset] =
            record.defaultFlag != 0 ? (kCmapFlagValid | kCmapFlagDefault) : kCmapFlagValid;
        for (int k = 0; k < kContainerKeySpecCount; ++k) {
            uint16_t bits = 0;
            if (GetBlockKeyBits(record.blocks[k], bits) != CKR_OK) {
                return CKR_GENERAL_ERROR;
            }
            // Key spec 0 goes to bytes 82 and 83, key spec 1 to bytes 84 and 85, the end of the
            // record.
            PutU16(cmapRecord + kCmapKeyBitsOffset + 2 * k, bits);
        }
        cmap.insert(cmap.end(), cmapRecord, cmapRecord + sizeof(cmapRecord));
    }
    fidFile.swap(fids);
    cmapFile.swap(cmap);
    return CKR_OK;
}

void ApplyCmapFile(const std::vector<uint8_t>& cmapFile,
                   std::map<uint32_t, ContainerRecord>& containers) {
    // A trailing partial record is ignored: 200 bytes hold two records, and the last 28 bytes are
    // not read.
    const size_t count = cmapFile.size() / kCmapRecordSize;
    for (size_t k = 0; k < count; ++k) {
        const uint8_t* record = cmapFile.data() + k * kCmapRecordSize;
        const uint32_t index = static_cast<uint32_t>(k);
        const uint8_t flags = record[kCmapFlagsOffset];
        if ((flags & kCmapFlagValid) == 0) {
            containers.erase(index);
            continue;
        }
        uint16_t raw[kContainerRawNameUnits];
        for (size_t i = 0; i < kContainerRawNameUnits; ++i) {
            raw[i] = static_cast<uint16_t>(record[2 * i] | record[2 * i + 1] << 8);
        }
        // A new index creates a container here, while an existing one keeps its key blocks. The
        // stored key sizes are not read back.
        ContainerRecord& container = containers[index];
        container.SetRawName(raw, kContainerRawNameUnits);
        container.defaultFlag = (flags & kCmapFlagDefault) != 0 ? 1 : 0;
    }
    // With an empty file the count is 0, so this clears the whole map.
    containers.erase(containers.lower_bound(static_cast<uint32_t>(count)), containers.end());
}

bool ApplyFidFile(const std::vector<uint8_t>& fidFile,
                  std::map<uint32_t, ContainerRecord>& containers) {
    if (fidFile.size() <= kFidFileHeaderSize) {
        return false;
    }
    const size_t count = (fidFile.size() - kFidFileHeaderSize) / kFidRecordSize;
    for (size_t i = 0; i < count; ++i) {
        const auto it = containers.find(static_cast<uint32_t>(i));
        if (it == containers.end()) {
            continue;
        }
        const uint8_t* record = fidFile.data() + kFidFileHeaderSize + i * kFidRecordSize;
        size_t at = 0;
        for (int k = 0; k < kContainerKeySpecCount; ++k) {
            for (int s = 0; s < kContainerFidSlotCount; ++s) {
                it->second.SetKeyFid(GetU32(record + at), k, s);
                at += 4;
            }
        }
    }
    return true;
}
