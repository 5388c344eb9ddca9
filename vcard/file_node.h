// One file of the card's tree: the master file, a dedicated file, a
// transparent file, a key file or a key-pair file.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "vcard/key_object.h"
#include "vcard/key_pair.h"

namespace vcard {

// File descriptor byte of the FCP (tag 82).
enum class FileType : uint8_t {
    kTransparent = 0x01,
    kKeyFile = 0x10,
    kRsaPrivate = 0x11,
    kRsaPublic = 0x12,
    kEcPrivate = 0x13,
    kEcPublic = 0x14,
    kDf = 0x38,
};

bool IsKnownFileType(uint8_t descriptor);
bool IsKeyPairFile(FileType type);

constexpr uint16_t kMfFid = 0x3F00;
constexpr size_t kAccessLen = 8;
constexpr size_t kMaxDfNameLen = 16;
// Limits of the tree: DFs below the MF, and files in one DF.
constexpr size_t kMaxDfDepth = 8;
constexpr size_t kMaxChildren = 1024;

// What each access-condition byte guards, by file type. Byte 3 is the
// condition to delete the file in every type.
constexpr size_t kAcDelete = 3;
constexpr size_t kAcEfRead = 0;
constexpr size_t kAcEfUpdate = 1;
constexpr size_t kAcDfList = 0;
constexpr size_t kAcDfCreate = 1;
constexpr size_t kAcKeyFileAdd = 0;
constexpr size_t kAcKeyPairRead = 0;
constexpr size_t kAcKeyPairWrite = 1;
constexpr size_t kAcKeyPairUse = 2;

struct FileNode {
    FileType type = FileType::kTransparent;
    uint16_t fid = 0;
    std::array<uint8_t, kAccessLen> access{};
    std::vector<uint8_t> dfName;  // DF name (tag 84)
    // Tag 85 of a DF (its size field), a key file (its capacity in key
    // objects) or a key-pair file (its key size); tag 80 of a transparent file.
    uint16_t sizeField = 0;
    std::vector<uint8_t> extra;   // tag 87 of a key-pair file, kept as given
    std::vector<uint8_t> content; // bytes of a transparent file
    std::vector<KeyObject> keys;  // key objects of a key file
    KeyPair keyPair;              // key of a key-pair file
    std::vector<std::unique_ptr<FileNode>> children;
    FileNode* parent = nullptr;

    bool IsDf() const { return type == FileType::kDf; }
    FileNode* Child(uint16_t childFid) const;
    // True when this node is node or lies below it.
    bool IsWithin(const FileNode* node) const;
    // Memory taken by this node alone, and by it with everything below it.
    size_t OwnStorage() const;
    size_t TreeStorage() const;
    // The key object of one kind and id (PIN types 4 and 6 are one kind).
    KeyObject* FindKey(KeyObjectType type, uint8_t id);
};

}  // namespace vcard
