// File control parameters: the template of CREATE FILE and the answer to
// SELECT FILE.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "vcard/file_node.h"

namespace vcard {

// A file as CREATE FILE describes it.
struct FileSpec {
    FileType type = FileType::kTransparent;
    uint16_t fid = 0;
    uint16_t sizeField = 0;  // see FileNode::sizeField
    std::array<uint8_t, kAccessLen> access{};
    std::vector<uint8_t> dfName;
    std::vector<uint8_t> extra;
};

// Parses 62 L { 80 size, 82 descriptor, 83 FID, 84 name, 85 size/count,
// 86 access bytes, 87 ... }; 0x9000 or 0x6A80 for a malformed template.
uint16_t ParseCreateTemplate(const uint8_t* data, size_t len, FileSpec* out);

// The FCP answered by SELECT FILE: 62 L 80 02 size ..., so that bytes 4 and
// 5 hold the file size.
std::vector<uint8_t> BuildFcp(const FileNode& node);

}  // namespace vcard
