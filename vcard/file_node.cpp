/*
 * Answers questions about single nodes of the file tree: which types exist, who is whose child or
 * ancestor, which key fills a slot and how much memory a node takes. The storage sums feed
 * FileSystem::Used and so decide whether new files and keys fit. Returned pointers refer to
 * objects the node owns and must not outlive them.
 */
#include "vcard/file_node.h"

namespace vcard {
namespace {

// Memory accounting: a fixed cost per file, plus its contents.
constexpr size_t kFileOverhead = 32;
constexpr size_t kEcPrivateBytes = 48;
constexpr size_t kEcPublicBytes = 97;
constexpr size_t kRsaPublicExponentBytes = 4;

}  // namespace

bool IsKnownFileType(uint8_t d) {
    // The enum has a fixed underlying type, so casting any byte is well defined; unlisted values
    // drop out of the switch to false.
    switch (static_cast<FileType>(d)) {
    case FileType::kTransparent:
    case FileType::kKeyFile:
    case FileType::kRsaPrivate:
    case FileType::kRsaPublic:
    case FileType::kEcPrivate:
    case FileType::kEcPublic:
    case FileType::kDf:
        return true;
    }
    return false;
}

bool IsKeyPairFile(FileType t) {
    return t == FileType::kRsaPrivate || t == FileType::kRsaPublic || t == FileType::kEcPrivate ||
           t == FileType::kEcPublic;
}

FileNode* FileNode::Child(uint16_t childFid) const {
    for (const auto& c : children) {
        if (c->fid == childFid) return c.get();
    }
    return nullptr;
}

bool FileNode::IsWithin(const FileNode* node) const {
    // Climbs from this node to the root, so a node counts as within itself and a null argument
    // gives false.
    for (const FileNode* p = this; p != nullptr; p = p->parent) {
        if (p == node) return true;
    }
    return false;
}

size_t FileNode::OwnStorage() const {
    size_t n = kFileOverhead + dfName.size() + extra.size();
    switch (type) {
    case FileType::kTransparent:
        n += content.size();
        break;
    case FileType::kKeyFile:
        // A key file is charged for the keys it holds, not for its capacity.
        for (const auto& k : keys) n += k.StorageSize();
        break;
    case FileType::kRsaPrivate:
        // Charged from creation, whether or not a key is present. A size of 2048 bits adds 2 *
        // 2048 / 8 = 512 bytes.
        n += 2u * sizeField / 8u;  // modulus and private exponent
        break;
    case FileType::kRsaPublic:
        n += sizeField / 8u + kRsaPublicExponentBytes;
        break;
    case FileType::kEcPrivate:
        n += kEcPrivateBytes;
        break;
    case FileType::kEcPublic:
        n += kEcPublicBytes;
        break;
    case FileType::kDf:
        break;
    }
    return n;
}

size_t FileNode::TreeStorage() const {
    size_t n = OwnStorage();
    for (const auto& c : children) n += c->TreeStorage();
    return n;
}

KeyObject* FileNode::FindKey(KeyObjectType t, uint8_t id) {
    // The probe goes through SameSlot so that lookup and the duplicate test in CreateKeyObject
    // follow one rule. The returned pointer is into the vector and may dangle once a key is added.
    KeyObject probe;
    probe.header[kKoType] = static_cast<uint8_t>(t);
    probe.header[kKoId] = id;
    for (auto& k : keys) {
        if (k.SameSlot(probe)) return &k;
    }
    return nullptr;
}

}  // namespace vcard
