// Identifiers and limits of the card's files and keys.
#pragma once

#include "common/cache/file_cache_shm.h"  // DIR_FILE_FID

#include <cstdint>

// Files of the application directory.
constexpr uint16_t MF_FID = 0x3F00;
constexpr uint16_t CMAP_EF_FID = 0x2400;
constexpr uint16_t PIN_LIMITS_FID = 0x9F00;
constexpr uint32_t PIN_LIMITS_LEN = 2;

// Key kinds of the key-pair files.
constexpr uint8_t KEY_TYPE_RSA_FILE = 1;
constexpr uint8_t KEY_TYPE_EC_FILE = 2;

// P1 of WRITE RSA COMPONENT and WRITE EC COMPONENT.
constexpr uint8_t RSA_COMPONENT_PUBLIC_EXPONENT = 0x01;
constexpr uint8_t RSA_COMPONENT_MODULUS = 0x02;
constexpr uint8_t RSA_COMPONENT_PRIVATE_EXPONENT = 0x03;
constexpr uint8_t EC_COMPONENT_PRIVATE = 0x01;
constexpr uint8_t EC_COMPONENT_PUBLIC = 0x02;

// Data objects beyond those of card preparation.
constexpr uint8_t CARD_DO_MEMORY = 0x82;
constexpr uint8_t CARD_DO_CARD_INFO = 0x83;
constexpr uint8_t CARD_DO_ALGORITHMS = 0x85;

// Chunked READ and UPDATE BINARY: piece size, and the highest end offset
// (P1 P2 carries the offset; its top bit would select a short file id).
constexpr uint32_t BINARY_CHUNK_LEN = 239;
constexpr uint32_t BINARY_MAX_END = 0x7FFF;

// Largest RSA component and the modulus range that the card takes.
constexpr uint32_t RSA_COMPONENT_MAX_LEN = 498;
constexpr uint32_t RSA_MODULUS_MIN_LEN = 64;
constexpr uint32_t RSA_MODULUS_MAX_LEN = 256;

// Largest answer of READ PUBLIC KEY and LIST FILES.
constexpr uint32_t PUBLIC_KEY_ANSWER_MAX = 500;
constexpr uint32_t LIST_FILES_ANSWER_MAX = 2048;
