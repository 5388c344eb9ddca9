/*
 * Converts text between UTF-8 and wide strings, numbers and bytes to and from text, and adjusts
 * the lengths of CK_ULONG attributes. The text variants all end in NarrowToWide or WideToNarrow,
 * which call one strict decoder and one strict encoder and turn a failure into an empty string.
 * The attribute functions share one type table, so narrowing and widening apply to the same types.
 * NameToIpcKey hashes a name with a CRC table that is built on first use and kept for the life of
 * the process.
 */
#include "common/util/convert.h"

#include <algorithm>
#include <climits>
#include <new>

#include "common/util/crc32.h"

static_assert(sizeof(wchar_t) == 4, "wide text holds one code point per wchar_t");

namespace {

constexpr uint32_t kMaxCodePoint = 0x10FFFF;
constexpr uint32_t kSurrogateFirst = 0xD800;
constexpr uint32_t kSurrogateLast = 0xDFFF;

// Used on the encoding side; DecodeUtf8 enforces the same limits through its lead bytes and the
// range of the second byte.
bool IsScalarValue(uint32_t cp) {
    return cp <= kMaxCodePoint && (cp < kSurrogateFirst || cp > kSurrogateLast);
}

// Strict UTF-8 decoding: overlong forms, surrogates, values above U+10FFFF
// and truncated sequences are errors.
bool DecodeUtf8(const std::string& in, std::wstring& out) {
    out.clear();
    // Each code point takes at least one byte of input, so this is enough room and the string does
    // not grow in the loop.
    out.reserve(in.size());
    const size_t n = in.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t lead = static_cast<uint8_t>(in[i]);
        uint32_t cp;
        size_t extra;
        uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
        if (lead < 0x80) {
            out.push_back(static_cast<wchar_t>(lead));
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            // Leads 0xC0 and 0xC1 are excluded by the test above because they could only spell
            // values below 0x80, which is an overlong form.
            cp = lead & 0x1Fu;
            extra = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            cp = lead & 0x0Fu;
            extra = 2;
            // A second byte below 0xA0 would give a value under 0x800, which fits in two bytes.
            if (lead == 0xE0) lo = 0xA0;
            // A second byte of 0xA0 or more would give U+D800 to U+DFFF, the surrogates.
            if (lead == 0xED) hi = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            cp = lead & 0x07u;
            extra = 3;
            // A second byte below 0x90 would give a value under 0x10000, which fits in three
            // bytes.
            if (lead == 0xF0) lo = 0x90;
            // A second byte above 0x8F would pass U+10FFFF.
            if (lead == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // Must come before the continuation bytes are read. The subtraction cannot wrap, because i
        // is below n here.
        if (extra > n - i - 1) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const uint8_t b = static_cast<uint8_t>(in[i + k]);
            const uint8_t min = (k == 1) ? lo : 0x80;
            const uint8_t max = (k == 1) ? hi : 0xBF;
            if (b < min || b > max) return false;
            // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x02 to 0x82 to
            // 0x20AC.
            cp = (cp << 6) | (b & 0x3Fu);
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += extra + 1;
    }
    return true;
}

bool EncodeUtf8(const std::wstring& in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (wchar_t wc : in) {
        // A negative wchar_t becomes a large unsigned value here and is then refused as out of
        // range.
        const uint32_t cp = static_cast<uint32_t>(wc);
        if (!IsScalarValue(cp)) return false;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            // The reverse of the decoder's split into 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return true;
}

// Digit table indexed by 35 plus a remainder in -35..35, so that the negative
// remainders of a negative value select the right digit.
constexpr char kSignedDigits[] =
    "zyxwvutsrqponmlkjihgfedcba9876543210123456789abcdefghijklmnopqrstuvwxyz";
constexpr int kDigitZero = 35;
constexpr int kMinBase = 2;
constexpr int kMaxBase = 36;

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr int kMaxHexBytes = (INT_MAX - 1) / 2;

// Nibble of a hex digit; any other character is read as a lower-case letter.
uint8_t HexNibble(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    return static_cast<uint8_t>(c - 'a' + 10);
}

constexpr CK_ULONG kStoredUlongLen = 4;
constexpr CK_ULONG kApiUlongLen = sizeof(CK_ULONG);
static_assert(kApiUlongLen == 8, "the interface carries CK_ULONG as 8 bytes");

// Both NarrowUlongAttrLen and WidenUlongAttrLens decide by this table, so a type added here
// changes length handling in both directions.
const CK_ATTRIBUTE_TYPE kUlongAttrTypes[] = {
    CKA_CLASS,     CKA_CERTIFICATE_TYPE, CKA_CERTIFICATE_CATEGORY, CKA_KEY_TYPE,
    CKA_MODULUS_BITS, CKA_VALUE_BITS,    CKA_VALUE_LEN,            CKA_VENDOR_KEY_FID,
};

}  // namespace

std::wstring NarrowToWide(const std::string& text, int, int) {
    std::wstring out;
    // A failed decode leaves the part already decoded in out, so a fresh empty string is returned
    // instead.
    if (!DecodeUtf8(text, out)) return std::wstring();
    return out;
}

std::string WideToNarrow(const std::wstring& text, int, int) {
    std::string out;
    if (!EncodeUtf8(text, out)) return std::string();
    return out;
}

std::string NarrowToNarrow(const std::string& text, int, int) { return text; }

std::wstring WideToWide(const std::wstring& text) { return text; }

std::wstring NarrowToWideEx(const std::string& text, bool) { return NarrowToWide(text); }

std::string WideToNarrowEx(const std::wstring& text, bool) { return WideToNarrow(text); }

std::wstring NarrowToWideExReset(const std::string& text) { return NarrowToWideEx(text, true); }
std::wstring NarrowToWideExKeep(const std::string& text) { return NarrowToWideEx(text, false); }
std::string WideToNarrowExReset(const std::wstring& text) { return WideToNarrowEx(text, true); }
std::string WideToNarrowExKeep(const std::wstring& text) { return WideToNarrowEx(text, false); }

std::string RecodeNarrow(const std::string& text, bool recode) {
    if (!recode) return text;
    // Invalid UTF-8 comes back empty from this path, whereas the plain copy above returns it
    // unchanged.
    return WideToNarrowEx(NarrowToWideEx(text, true), false);
}

std::string RecodeNarrowUnless(const std::string& text, bool keep) {
    if (keep) return text;
    return WideToNarrowEx(NarrowToWideEx(text, false), true);
}

char* IntToString(int value, char* buffer, int base) {
    if (buffer == nullptr) return nullptr;
    if (base < kMinBase || base > kMaxBase) {
        buffer[0] = '\0';
        return buffer;
    }
    // Digits come out least significant first and are reversed at the end.
    char* p = buffer;
    int rest = value;
    // The body runs at least once, so that 0 yields the text "0".
    do {
        // Division truncates toward zero, so the remainder has the sign of value. For -255 in base
        // 16 the first quotient is -15 and the remainder -15, which selects index 20, the digit f.
        // Working on the negative value avoids negating INT_MIN, which would overflow.
        const int quotient = rest / base;
        *p++ = kSignedDigits[kDigitZero + (rest - quotient * base)];
        rest = quotient;
    } while (rest != 0);
    // The sign is added last because the reversal moves it to the front.
    if (value < 0) *p++ = '-';
    *p = '\0';
    std::reverse(buffer, p);
    return buffer;
}

int HexToBytes(uint8_t* out, const char* hex, int count) {
    if (out == nullptr || hex == nullptr || count < 2) return 0;
    // An odd last digit is ignored: a count of 5 gives 2 bytes.
    const int bytes = count / 2;
    for (int i = 0; i < bytes; ++i) {
        out[i] = static_cast<uint8_t>((HexNibble(hex[2 * i]) << 4) | HexNibble(hex[2 * i + 1]));
    }
    return bytes;
}

int BytesToHex(char* out, const uint8_t* data, int count) {
    if (out == nullptr) return 0;
    // 2*count must stay an int.
    if (data == nullptr || count <= 0 || count > kMaxHexBytes) {
        // A refused call still leaves a terminated, empty text, so out needs room for at least one
        // character even then.
        out[0] = '\0';
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        out[2 * i] = kUpperHex[data[i] >> 4];
        out[2 * i + 1] = kUpperHex[data[i] & 0x0F];
    }
    out[2 * count] = '\0';
    return 2 * count;
}

void BytesToHexString(const uint8_t* data, int count, std::string& out) {
    out.clear();
    if (data == nullptr || count <= 0 || count > kMaxHexBytes) return;
    // The extra character is for the NUL that BytesToHex writes; the second resize removes it.
    // Three bytes take 7 characters here and end as 6.
    out.resize(2 * static_cast<size_t>(count) + 1);
    BytesToHex(&out[0], data, count);
    out.resize(2 * static_cast<size_t>(count));
}

size_t ReverseBytes(uint8_t* buf, size_t len) {
    if (buf == nullptr) return 0;
    // The middle byte of an odd length stays in place, and len / 2 is the number of swaps made.
    std::reverse(buf, buf + len);
    return len / 2;
}

bool IsUlongAttrType(CK_ATTRIBUTE_TYPE type) {
    return std::find(std::begin(kUlongAttrTypes), std::end(kUlongAttrTypes), type) !=
           std::end(kUlongAttrTypes);
}

void NarrowUlongAttrLen(CK_ATTRIBUTE_TYPE type, CK_ULONG* length) {
    if (length == nullptr) return;
    // Only a length of exactly 8 is changed, so a second call finds 4 and does nothing.
    if (*length == kApiUlongLen && IsUlongAttrType(type)) *length = kStoredUlongLen;
}

void WidenUlongAttrLens(CK_ATTRIBUTE* attrs, CK_ULONG count) {
    if (attrs == nullptr) return;
    for (CK_ULONG i = 0; i < count; ++i) {
        // Other lengths, such as 0 or the all-ones value PKCS#11 uses for unavailable information,
        // pass through unchanged.
        if (attrs[i].ulValueLen == kStoredUlongLen && IsUlongAttrType(attrs[i].type)) {
            attrs[i].ulValueLen = kApiUlongLen;
        }
    }
}

int32_t NameToIpcKey(const std::string& name) {
    // Never destroyed: IPC names are still made while static objects of the
    // module shut down at process exit. Built in static storage rather than
    // on the heap, so that unloading the module leaves no block behind.
    alignas(CCRC32) static unsigned char storage[sizeof(CCRC32)];
    // Initialisation of a local static runs once even when threads race on the first call. Later
    // calls only read the table, since Calculate is const.
    static const CCRC32* const crc = new (storage) CCRC32();
    const uint32_t value = crc->Calculate(name);
    // On Linux a key of 0 is IPC_PRIVATE, which makes a new object at each use instead of finding
    // the named one, so it must not be passed on.
    if (value == 0) return kIpcKeyUnusable;
    // CRCs from 0x80000000 up become negative keys. 0xFFFFFFFF becomes -1 and therefore also reads
    // as kIpcKeyUnusable.
    return static_cast<int32_t>(value);
}
