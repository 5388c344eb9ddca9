/*
 * Converts between the tagged FCP template and the program's own file structures.
 * ParseCreateTemplate reads the tags in one pass, in whatever order they come, and only then
 * checks the combination, because the rules depend on the file type. CreateFile hands the
 * resulting FileSpec on to FileSystem::Create. BuildFcp goes the other way and describes an
 * existing FileNode for the answer to SELECT FILE.
 */
#include "vcard/fcp.h"

#include "vcard/ber.h"
#include "vcard/status_words.h"

namespace vcard {
namespace {

constexpr uint8_t kTagFcp = 0x62;
constexpr uint8_t kTagSize = 0x80;
constexpr uint8_t kTagDescriptor = 0x82;
constexpr uint8_t kTagFid = 0x83;
constexpr uint8_t kTagDfName = 0x84;
constexpr uint8_t kTagProprietarySize = 0x85;
constexpr uint8_t kTagAccess = 0x86;
constexpr uint8_t kTagKeyInfo = 0x87;
// Identifiers that no new file may take, whatever its type.
constexpr uint16_t kReservedFids[] = {0x0000, 0x3FFF, 0xFFFF};

// Big-endian: 3F 00 gives 0x3F00. The caller must have checked that two bytes are there.
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void PutBe16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

// The result is reset first and then filled tag by tag, so after an error it may be half filled.
// Use it only when kOk is returned.
uint16_t ParseCreateTemplate(const uint8_t* data, size_t len, FileSpec* out) {
    *out = FileSpec();
    // The length test comes first, so empty command data, whose pointer may be null, is not read.
    if (len < 2 || data[0] != kTagFcp) return sw::kWrongData;
    size_t bodyLen;
    size_t used;
    // The outer length must cover the input exactly; trailing bytes are refused too. With a
    // one-byte length field and a body of 3, len must be 1 + 1 + 3 = 5.
    if (!ReadBerLength(data + 1, len - 1, &bodyLen, &used) || 1 + used + bodyLen != len) return sw::kWrongData;
    const uint8_t* p = data + 1 + used;
    const uint8_t* end = p + bodyLen;
    uint32_t seen = 0;  // one bit per tag from 80 to 87 met
    // Tags 80 and 85 both fill sizeField, so these flags remember which of them was met for the
    // checks by type below.
    bool hasSize = false;
    bool hasCount = false;
    while (p < end) {
        const uint8_t tag = *p++;
        size_t l;
        if (!ReadBerLength(p, static_cast<size_t>(end - p), &l, &used)) return sw::kWrongData;
        p += used;
        // Compared with what is left before p moves on, so that v to v + l stays inside the body
        // in every case below.
        if (l > static_cast<size_t>(end - p)) return sw::kWrongData;
        const uint8_t* v = p;
        p += l;
        if (tag >= kTagSize && tag <= kTagKeyInfo) {
            const uint32_t bit = 1u << (tag - kTagSize);
            // A repeated tag is refused rather than letting the later value replace the earlier
            // one. Tags outside 80 to 87 are not tracked and may repeat.
            if (seen & bit) return sw::kWrongData;
            seen |= bit;
        }
        switch (tag) {
        case kTagSize:
            if (l != 2) return sw::kWrongData;
            out->sizeField = Be16(v);
            hasSize = true;
            break;
        case kTagDescriptor:
            // The byte is checked before the cast, so out->type holds a listed type. Further
            // descriptor bytes are accepted and ignored.
            if (l < 1 || !IsKnownFileType(v[0])) return sw::kWrongData;
            out->type = static_cast<FileType>(v[0]);
            break;
        case kTagFid:
            if (l != 2) return sw::kWrongData;
            out->fid = Be16(v);
            break;
        case kTagDfName:
            if (l < 1 || l > kMaxDfNameLen) return sw::kWrongData;
            out->dfName.assign(v, v + l);
            break;
        case kTagProprietarySize:
            // One or two bytes are allowed: 05 and 00 05 both give 5.
            if (l == 1) {
                out->sizeField = v[0];
            } else if (l == 2) {
                out->sizeField = Be16(v);
            } else {
                return sw::kWrongData;
            }
            hasCount = true;
            break;
        case kTagAccess:
            if (l != kAccessLen) return sw::kWrongData;
            for (size_t i = 0; i < kAccessLen; ++i) out->access[i] = v[i];
            break;
        case kTagKeyInfo:
            out->extra.assign(v, v + l);
            break;
        default:
            break;  // other tags are not kept
        }
    }
    // Tags 82, 83 and 86 are needed for every file: bits 2, 3 and 6, together 0x4C.
    const uint32_t kRequired = (1u << (kTagDescriptor - kTagSize)) | (1u << (kTagFid - kTagSize)) |
                               (1u << (kTagAccess - kTagSize));
    if ((seen & kRequired) != kRequired) return sw::kWrongData;
    for (uint16_t r : kReservedFids) {
        if (out->fid == r) return sw::kWrongData;
    }
    // Can only be judged after the loop, since the descriptor may come after the tags it rules on.
    switch (out->type) {
    case FileType::kTransparent:
        if (!hasSize || hasCount || !out->dfName.empty()) return sw::kWrongData;
        break;
    // A DF may carry tag 85 and a name, but needs neither.
    case FileType::kDf:
        if (hasSize) return sw::kWrongData;
        break;
    default:  // key file and key-pair files: a count or key size, no name
        if (!hasCount || hasSize || !out->dfName.empty()) return sw::kWrongData;
        break;
    }
    // 3F00 belongs to the MF, which is a DF. FileSystem::Create relies on this, as it makes
    // whatever file has this identifier the root.
    if (out->fid == kMfFid && out->type != FileType::kDf) return sw::kWrongData;
    return sw::kOk;
}

std::vector<uint8_t> BuildFcp(const FileNode& node) {
    std::vector<uint8_t> body;
    body.push_back(kTagSize);
    body.push_back(2);
    uint16_t size = node.sizeField;
    // A transparent file reports the real length of its content; the other types report the stored
    // field, which is repeated under tag 85 below.
    if (node.type == FileType::kTransparent) size = static_cast<uint16_t>(node.content.size());
    PutBe16(body, size);
    body.push_back(kTagDescriptor);
    body.push_back(2);
    body.push_back(static_cast<uint8_t>(node.type));
    body.push_back(0);
    body.push_back(kTagFid);
    body.push_back(2);
    PutBe16(body, node.fid);
    if (!node.dfName.empty()) {
        body.push_back(kTagDfName);
        body.push_back(static_cast<uint8_t>(node.dfName.size()));
        body.insert(body.end(), node.dfName.begin(), node.dfName.end());
    }
    if (node.type != FileType::kTransparent) {
        body.push_back(kTagProprietarySize);
        body.push_back(2);
        PutBe16(body, node.sizeField);
    }
    body.push_back(kTagAccess);
    body.push_back(static_cast<uint8_t>(kAccessLen));
    body.insert(body.end(), node.access.begin(), node.access.end());
    std::vector<uint8_t> out;
    out.push_back(kTagFcp);
    // A single length byte is enough. With a name of at most 16 bytes the body is at most 4 + 4 +
    // 4 + 18 + 4 + 10 = 44 bytes, below the 128 where BER needs a longer form.
    out.push_back(static_cast<uint8_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace vcard
