// The token's mechanism table: built-in rows merged with the algorithm list
// that the card reports.
#pragma once

#include "common/p11_types.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

struct MechanismRow {
    CK_MECHANISM_TYPE type;
    CK_ULONG min;
    CK_ULONG max;
    CK_FLAGS flags;
};

// The built-in rows: general mechanisms, RSA, EC. Never changed; every token
// merges into its own copy.
struct DefaultMechanismTable {
    static constexpr size_t kGeneralCount = 35;
    static constexpr size_t kRsaCount = 10;
    static constexpr size_t kEcCount = 3;
    static const MechanismRow kGeneral[kGeneralCount];
    static const MechanismRow kRsa[kRsaCount];
    static const MechanismRow kEc[kEcCount];
};

// One record of the card's algorithm list: a 2-byte big-endian count, then
// 12-byte records, all big-endian.
struct CardAlgorithmRecord {
    uint32_t id;        // a mechanism type
    uint16_t minSize;
    uint16_t maxSize;   // RSA and EC: the low byte is a key-size bit mask
    uint32_t flags;
};
constexpr size_t CARD_ALG_COUNT_LEN = 2;
constexpr size_t CARD_ALG_RECORD_LEN = 12;

// Reads the list; false when the count runs past the end of the data.
bool ParseCardAlgorithms(const uint8_t* data, size_t len, std::vector<CardAlgorithmRecord>* out);

// What the merge gives a token.
struct MechanismTable {
    std::map<CK_MECHANISM_TYPE, CK_MECHANISM_INFO> entries;
    std::vector<uint32_t> supportedIds;  // card order, at most maxIds
    uint8_t rsaSizeMask = 0;
};

// Merges the card's records into the built-in rows. Ids beyond maxIds are
// not kept in the supported list (their mechanisms still enter the table).
MechanismTable MergeMechanismTable(const std::vector<CardAlgorithmRecord>& records,
                                   size_t maxIds);
