/*
 * Turns an application's attribute array into one flat byte string and splits such a string up
 * again. Encoding copies each value behind an 8-byte header; decoding copies nothing and hands out
 * pointers into its input. Both build the result in a local and swap it in at the end, so out
 * changes only on success.
 */
#include "common/objects/attr_template.h"

#include "common/util/convert.h"

#include <cstring>

namespace {

constexpr CK_ULONG kMax32 = 0xFFFFFFFFUL;
// Type and length in front of every value.
constexpr size_t kEntryHeaderLen = 8;

// Shifting fixes the byte order whatever the machine: 0x0102 is written as 02 01 00 00.
void Put32(SecureBytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

CK_RV EncodeAttrTemplate(const CK_ATTRIBUTE* attrs, CK_ULONG count, SecureBytes& out) {
    if (count > 0 && attrs == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    SecureBytes encoded;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = attrs[i];
        if (a.type > kMax32 || a.ulValueLen > kMax32 ||
            (a.pValue == nullptr && a.ulValueLen != 0)) {
            return CKR_ARGUMENTS_BAD;
        }
        CK_ULONG len = a.ulValueLen;
        NarrowUlongAttrLen(a.type, &len);
        const auto* value = static_cast<const uint8_t*>(a.pValue);
        uint32_t narrow = 0;
        // The lengths differ only when a ulong value was narrowed from 8 bytes to 4.
        if (len != a.ulValueLen) {
            // An 8-byte CK_ULONG kept as its low 4 bytes, when nothing is lost.
            uint64_t wide = 0;
            std::memcpy(&wide, a.pValue, sizeof(wide));
            if (wide > kMax32) {
                return CKR_ARGUMENTS_BAD;
            }
            narrow = static_cast<uint32_t>(wide);
            value = reinterpret_cast<const uint8_t*>(&narrow);
        }
        Put32(encoded, static_cast<uint32_t>(a.type));
        Put32(encoded, static_cast<uint32_t>(len));
        if (len != 0) {
            encoded.insert(encoded.end(), value, value + len);
        }
    }
    out.swap(encoded);
    return CKR_OK;
}

bool DecodeAttrTemplate(const uint8_t* data, size_t length,
                        std::vector<AttrTemplateEntry>& out) {
    if (data == nullptr && length != 0) {
        return false;
    }
    std::vector<AttrTemplateEntry> entries;
    size_t pos = 0;
    // Empty input is a valid template with no entries.
    while (pos < length) {
        if (length - pos < kEntryHeaderLen) {
            return false;
        }
        const uint32_t type = Get32(data + pos);
        const uint32_t len = Get32(data + pos + 4);
        pos += kEntryHeaderLen;
        // Subtracting cannot wrap, as pos never passes length. With 10 bytes and a stated length
        // of 5, only 2 remain after the header, so decoding fails.
        if (length - pos < len) {
            return false;
        }
        entries.push_back(AttrTemplateEntry{type, data + pos, len});
        pos += len;
    }
    out.swap(entries);
    return true;
}
