/*
 * Reads and writes a single tag-length-value element. myasn1_get_object checks the octets at the
 * front of a buffer and reports where the content lies, without copying it; myasn1_put_object
 * builds the identifier and length octets first and copies them out once the whole is known to
 * fit. Neither keeps state, and a -1 comes before an output is touched.
 */
#include "common/util/myasn1.h"

#include <cstring>
#include <vector>

namespace {

constexpr uint8_t kHighTagForm = 0x1F;
constexpr uint8_t kLongLengthForm = 0x80;
constexpr uint8_t kLengthCountMask = 0x7F;
constexpr uint8_t kIndefiniteLength = 0x80;
constexpr int kMaxLengthOctets = 4;
constexpr uint8_t kMaxLowTag = 30;
constexpr int32_t kShortLengthLimit = 128;
constexpr uint8_t kBase128More = 0x80;
constexpr uint8_t kBase128Mask = 0x7F;
constexpr int32_t kMinElement = 2;

}  // namespace

int32_t myasn1_get_object(const uint8_t* data, int32_t length, uint8_t* classOut,
                          uint8_t* constructedOut, uint8_t* tagOut, const uint8_t** contentOut,
                          int32_t* contentLengthOut) {
    if (data == nullptr || length < kMinElement) return -1;
    const uint8_t identifier = data[0];
    if ((identifier & kAsn1TagMask) == kHighTagForm) return -1;

    const uint8_t first = data[1];
    int64_t header = 2;
    int64_t contentLength;
    // This test must stand before the long form: 0x80 would pass there as zero length octets and
    // read as length 0.
    if (first == kIndefiniteLength) return -1;
    if (first < kLongLengthForm) {
        contentLength = first;
    } else {
        const int octets = first & kLengthCountMask;
        if (octets > kMaxLengthOctets) return -1;
        if (header + octets > length) return -1;
        contentLength = 0;
        // Big-endian: 82 01 2C takes contentLength from 0 to 1 to 300 and leaves header at 4. Four
        // octets fit an int64_t, so the value cannot turn negative before the range check.
        for (int i = 0; i < octets; ++i) contentLength = (contentLength << 8) | data[header + i];
        if (contentLength > INT32_MAX) return -1;
        header += octets;
    }
    // 64-bit sum: a claimed length near INT32_MAX cannot wrap past the check.
    if (header + contentLength > static_cast<int64_t>(length)) return -1;

    // contentOut points into data, so it is valid only as long as that buffer.
    if (classOut) *classOut = identifier & kAsn1ClassMask;
    if (constructedOut) *constructedOut = identifier & kAsn1Constructed;
    if (tagOut) *tagOut = identifier & kAsn1TagMask;
    if (contentOut) *contentOut = data + header;
    if (contentLengthOut) *contentLengthOut = static_cast<int32_t>(contentLength);
    return static_cast<int32_t>(contentLength);
}

int32_t myasn1_put_object(const uint8_t* content, int32_t contentLength, uint8_t tagClass,
                          uint8_t constructed, uint8_t tag, uint8_t* out, int32_t* outLength) {
    if (contentLength < 0 || (content == nullptr && contentLength > 0)) return -1;
    if (out != nullptr && outLength == nullptr) return -1;

    std::vector<uint8_t> element;
    if (tag <= kMaxLowTag) {
        element.push_back(static_cast<uint8_t>(tagClass | constructed | tag));
    } else {
        element.push_back(static_cast<uint8_t>(tagClass | constructed | kHighTagForm));
        // Base 128, high group first, with the top bit on all but the last octet: tag 200 (0xC8)
        // gives 81 48, while tag 31 needs only 1F.
        if (tag >= kBase128More) element.push_back(static_cast<uint8_t>(kBase128More | (tag >> 7)));
        element.push_back(static_cast<uint8_t>(tag & kBase128Mask));
    }

    if (contentLength < kShortLengthLimit) {
        element.push_back(static_cast<uint8_t>(contentLength));
    } else {
        int octets = 1;
        // The octet limit is tested first, so the shift stays at 24 bits or less. A length of
        // 70000 stops at 3 octets: 83 01 11 70.
        while (octets < kMaxLengthOctets && (static_cast<uint32_t>(contentLength) >> (8 * octets)) != 0) {
            ++octets;
        }
        element.push_back(static_cast<uint8_t>(kLongLengthForm | octets));
        for (int i = octets - 1; i >= 0; --i) {
            element.push_back(static_cast<uint8_t>(static_cast<uint32_t>(contentLength) >> (8 * i)));
        }
    }

    // The element must itself be describable by an int32 size.
    const int64_t size = static_cast<int64_t>(element.size()) + contentLength;
    if (size > INT32_MAX) return -1;
    const int32_t total = static_cast<int32_t>(size);

    if (outLength == nullptr) return total;
    if (out == nullptr) {
        *outLength = total;
        return total;
    }
    if (*outLength < total) return -1;
    memcpy(out, element.data(), element.size());
    // content may be null when the length is 0, and memcpy must not get a null pointer even for 0
    // bytes.
    if (contentLength > 0) memcpy(out + element.size(), content, static_cast<size_t>(contentLength));
    *outLength = total;
    return total;
}
