// The two token files that keep the container map: "cmapfile" (one record
// per container index: name, flags, key sizes), readable by other software
// that works with named containers, and "containermap" (the card file ids of
// each container's keys).
#pragma once

#include "common/containers/cont_mgr.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

constexpr size_t kCmapRecordSize = 86;
constexpr size_t kCmapFlagsOffset = 80;
constexpr size_t kCmapKeyBitsOffset = 82;
constexpr uint8_t kCmapFlagValid = 0x01;
constexpr uint8_t kCmapFlagDefault = 0x02;

constexpr size_t kFidFileHeaderSize = 24;
constexpr size_t kFidRecordSize = 24;
constexpr uint8_t kFidFileVersion = 1;

// The size in bits of one key object: RSA by its modulus, EC by its named
// curve (P-256, P-192); 5 for anything else, key-type read errors returned.
CK_RV GetKeyObjectBits(const IObj* obj, uint16_t& bits);
// The key size of a block: its public key's, else its private key's when
// that fails; 0 without a public key.
CK_RV GetBlockKeyBits(const ContainerBlock& block, uint16_t& bits);

// Both files' contents for the map (no padding to the files' sizes). A key
// size failure gives 5 and leaves the outputs alone.
CK_RV EncodeContainerFiles(const std::map<uint32_t, ContainerRecord>& containers,
                           std::vector<uint8_t>& fidFile, std::vector<uint8_t>& cmapFile);

// Applies "cmapfile": creates, renames or removes containers by record and
// drops every container at or past the end of the file.
void ApplyCmapFile(const std::vector<uint8_t>& cmapFile,
                   std::map<uint32_t, ContainerRecord>& containers);
// Applies "containermap": records each existing container's key file ids.
// False for a file too short to hold a header and a record.
bool ApplyFidFile(const std::vector<uint8_t>& fidFile,
                  std::map<uint32_t, ContainerRecord>& containers);
