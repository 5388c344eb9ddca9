// The built-in configuration record of this product edition: the texts by
// which the module names itself, the identifier of its inter-process objects,
// the PIN length limits and the card marker. Read-only; no lock needed.
#pragma once

#include <cstddef>
#include <cstdint>

// Text fields hold a NUL-terminated text, zero filled after it; integers are
// 32-bit little-endian. Fields the module does not read keep their places so
// that the record keeps its size and layout. The integer fields are not
// aligned: copy them into a local (uint32_t n = cfg.userPinMaxLen) rather than
// binding a reference or pointer to them.
#pragma pack(push, 1)
struct ProductConfig {
    char productGuid[40];
    uint32_t recordSize;
    uint8_t reservedFlags[18];
    char IpcNameGuid[40];
    char containerId[60];
    char cspName[270];
    char libraryFileName[270];
    uint32_t reservedWord;
    uint8_t reservedByte;
    char libraryDescription[32];
    char manufacturerId[33];
    char reservedText[64];
    char makerName[33];
    char productModel[33];
    char tokenModel[17];
    uint32_t userPinMinLen;
    uint32_t userPinMaxLen;
    uint32_t soPinMinLen;
    uint32_t soPinMaxLen;
    uint8_t reservedBlock[8];
    uint32_t reservedValue;
    uint8_t CARD_MARKER[4];
    char registryKey[270];
    char cspLanguageFolder[270];
    char certdLanguageFolder[270];
    char managerLanguageFolder[270];
    char iniFileName[270];
    char managerProgramName[270];
    char kspName[270];
};
#pragma pack(pop)

constexpr uint32_t kProductConfigSize = 2841;
// Characters of the GUID text in IpcNameGuid.
constexpr size_t kIpcNameGuidLen = 36;

static_assert(sizeof(ProductConfig) == kProductConfigSize, "record size");
static_assert(offsetof(ProductConfig, recordSize) == 0x028, "recordSize offset");
static_assert(offsetof(ProductConfig, IpcNameGuid) == 0x03E, "IpcNameGuid offset");
static_assert(offsetof(ProductConfig, libraryDescription) == 0x2C3, "libraryDescription offset");
static_assert(offsetof(ProductConfig, manufacturerId) == 0x2E3, "manufacturerId offset");
static_assert(offsetof(ProductConfig, tokenModel) == 0x386, "tokenModel offset");
static_assert(offsetof(ProductConfig, userPinMinLen) == 0x397, "userPinMinLen offset");
static_assert(offsetof(ProductConfig, userPinMaxLen) == 0x39B, "userPinMaxLen offset");
static_assert(offsetof(ProductConfig, soPinMinLen) == 0x39F, "soPinMinLen offset");
static_assert(offsetof(ProductConfig, soPinMaxLen) == 0x3A3, "soPinMaxLen offset");
static_assert(offsetof(ProductConfig, CARD_MARKER) == 0x3B3, "CARD_MARKER offset");
static_assert(offsetof(ProductConfig, kspName) == 0xA0B, "kspName offset");

// The module's single instance.
const ProductConfig& GetProductConfig();
