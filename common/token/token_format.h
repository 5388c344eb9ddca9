// The records of a token format: the caller's parameters, the header of a
// key object created in a key file, and the card-identifier data object.
#pragma once

#include "common/p11_types.h"

#include <cstddef>
#include <cstdint>

// The caller's format parameters, as passed through the vendor function
// list. Packed, so the pointers sit unaligned: read them with
// FormatParamsLabel() and friends, never by dereferencing the fields.
#pragma pack(push, 1)
struct FormatParams {
    uint8_t reserved0[2];
    uint8_t label[8];         // const char*, zero-terminated, not empty
    uint8_t reserved1[8];
    uint8_t soPin[8];         // const char*
    uint8_t userPin[8];       // const char*
    uint8_t soMaxTries;       // 1..15
    uint8_t userMaxTries;     // 1..15
    uint8_t reserved2[27];
    uint8_t tokenInfoTail[8];  // copied unchanged into the token-information record
};
#pragma pack(pop)
static_assert(offsetof(FormatParams, label) == 0x02, "label pointer offset");
static_assert(offsetof(FormatParams, soPin) == 0x12, "SO PIN pointer offset");
static_assert(offsetof(FormatParams, userPin) == 0x1A, "user PIN pointer offset");
static_assert(offsetof(FormatParams, soMaxTries) == 0x22, "SO tries offset");
static_assert(offsetof(FormatParams, userMaxTries) == 0x23, "user tries offset");
static_assert(offsetof(FormatParams, tokenInfoTail) == 0x3F, "token-info tail offset");

const char* FormatParamsLabel(const FormatParams& p);
const char* FormatParamsSoPin(const FormatParams& p);
const char* FormatParamsUserPin(const FormatParams& p);
// Stores the three text pointers (for callers building the record).
void SetFormatParamsTexts(FormatParams* p, const char* label, const char* soPin,
                          const char* userPin);

// Kinds of key object in a key file.
constexpr uint8_t KEY_OBJ_SM_ENC = 1;
constexpr uint8_t KEY_OBJ_SM_MAC = 2;
constexpr uint8_t KEY_OBJ_PIN = 4;
constexpr uint8_t KEY_OBJ_SECRET = 5;
constexpr uint8_t KEY_OBJ_PIN_ALT = 6;

// A PIN's try count fills one nibble of its counter byte.
constexpr uint32_t PIN_TRIES_MIN = 1;
constexpr uint32_t PIN_TRIES_MAX = 15;

// The 10 bytes in front of the key value in CREATE KEY OBJECT.
#pragma pack(push, 1)
struct KeyObjectHeader {
    uint8_t type;
    uint8_t id;
    uint8_t ac1;
    uint8_t ac2;
    uint8_t pinMark[2];  // 98 98 for PINs
    uint8_t zero;
    uint8_t pinKind;     // PINs: 06 for the user PIN, 08 otherwise
    uint8_t ff;
    uint8_t tries;       // PINs: the try count in both nibbles
};
#pragma pack(pop)
constexpr size_t kKeyObjectHeaderLen = 10;
static_assert(sizeof(KeyObjectHeader) == kKeyObjectHeaderLen, "key object header is 10 bytes");

KeyObjectHeader MakeKeyObjectHeader(uint8_t type, uint8_t id, uint8_t ac1, uint8_t ac2,
                                    uint8_t tries);

// The card-identifier data object 7F68: 30 2F 02 01 00 16 04 "MSFT"
// 30 24 04 10 G 04 10 G', G' being G with every byte inverted.
constexpr size_t kCardGuidLen = 16;
constexpr size_t kCardGuidTextLen = 36;
constexpr size_t kCardIdRecordLen = 49;
struct CardIdRecord {
    uint8_t bytes[kCardIdRecordLen];
};

// The 16 GUID bytes from its text (first three fields byte-reversed); 7 for
// a text that is not 36 characters, 5 when the hyphens do not leave 32
// hex digits.
CK_RV ParseCardGuid(const char* text, uint8_t out[kCardGuidLen]);
CardIdRecord MakeCardIdRecord(const uint8_t guid[kCardGuidLen]);
