// Attribute templates kept as attribute values (CKA_WRAP_TEMPLATE,
// CKA_UNWRAP_TEMPLATE and the other CKF_ARRAY_ATTRIBUTE types).
//
// An application hands such a value over as an array of CK_ATTRIBUTE whose
// entries point at its own memory. The object keeps it serialized instead:
// per entry the 32-bit type, the 32-bit value length (both little-endian)
// and the value bytes. The stored value then owns its bytes, can be written
// to a file and read by another process, and is compared by value. The
// session layer encodes an application's array before it sets the
// attribute and decodes it when the application reads it back.
#pragma once

#include "common/p11_types.h"
#include "common/util/secure_bytes.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// One entry of a serialized template; value points into the serialized
// bytes and lives as long as they do.
struct AttrTemplateEntry {
    uint32_t type;
    const uint8_t* value;
    uint32_t length;
};

// Serializes count entries into out. A value of the ulong attribute set is
// kept as 4 bytes, as IObj::SetAttribute keeps it, so that entries compare
// equal to the attributes of an object. CKR_ARGUMENTS_BAD, leaving out
// alone, for a NULL template with entries, a NULL value with a non-zero
// length, a type or length above 32 bits, or an 8-byte ulong value above
// 32 bits.
CK_RV EncodeAttrTemplate(const CK_ATTRIBUTE* attrs, CK_ULONG count, SecureBytes& out);

// Splits a serialized template into its entries, in order. False, leaving
// out alone, when the bytes are not a whole number of entries.
bool DecodeAttrTemplate(const uint8_t* data, size_t length,
                        std::vector<AttrTemplateEntry>& out);
