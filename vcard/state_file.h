// The card's persistent content in a file: the file tree with contents and
// key objects, and the card-identifier data object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vcard/file_node.h"
#include "vcard/file_system.h"

namespace vcard {

// Written to a temporary file with mode 0600, then renamed over path.
bool WriteStateFile(const std::string& path, const FileSystem& fs, const std::vector<uint8_t>& cardId);
// False for a missing, malformed or oversized file (more than capacity bytes
// of card memory); the outputs are then untouched.
bool ReadStateFile(const std::string& path, size_t capacity, std::unique_ptr<FileNode>* mf,
                   std::vector<uint8_t>* cardId);

}  // namespace vcard
