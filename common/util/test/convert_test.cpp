/*
 * Tests the conversions behind IPC keys, number and hex text, PKCS#11 attribute lengths and UTF-8
 * text. The checks rest on tables of known values, on marker bytes that reveal writes past the
 * output, and on round trips between narrow and wide text. The last test uses the C library as a
 * reference for random byte strings, which covers combinations that the tables do not list.
 */
#include "common/util/convert.h"

#include <gtest/gtest.h>

#include <clocale>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <random>
#include <vector>

#include "common/util/crc32.h"

namespace {

// Check values of the reflected CRC-32 (ISO-HDLC / IEEE 802.3, as zlib).
TEST(CCRC32, KnownCheckValues) {
    struct Case {
        const char* text;
        uint32_t crc;
    };
    const Case kCases[] = {
        {"", 0x00000000u},
        {"a", 0xE8B7BE43u},
        {"abc", 0x352441C2u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    // One object serves all the texts, so a result must not depend on what was calculated before.
    CCRC32 crc;
    for (const Case& c : kCases) {
        EXPECT_EQ(c.crc, crc.Calculate(c.text)) << '"' << c.text << '"';
    }
    // Bytes above 0x7F and embedded NULs count as bytes.
    EXPECT_EQ(0xD202EF8Du, crc.Calculate(std::string(1, '\0')));
    // Four 0xFF bytes cancel the all-ones starting value to 0, and the final inversion turns that
    // into 0xFFFFFFFF.
    EXPECT_EQ(0xFFFFFFFFu, crc.Calculate(std::string(4, '\xFF')));
}

TEST(CCRC32, ReflectReversesTheLowBits) {
    struct Case {
        uint32_t value;
        int bits;
        uint32_t expected;
    };
    // Reflecting 0x06 over 3 bits turns 110 into 011, which is 0x03. The pair 0x04C11DB7 and
    // 0xEDB88320 is the CRC-32 polynomial in its normal and reflected forms.
    const Case kCases[] = {
        {0x01, 8, 0x80},         {0x06, 3, 0x03},
        {0x01, 32, 0x80000000u}, {0x04C11DB7u, 32, 0xEDB88320u},
        {0xFF01, 8, 0x80},  // bits above the width are dropped
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(c.expected, CCRC32::Reflect(c.value, c.bits))
            << std::hex << c.value << " over " << std::dec << c.bits;
    }
}

TEST(NameToIpcKey, KeysAreTheSignedCrc) {
    EXPECT_EQ(0x352441C2, NameToIpcKey("abc"));
    // The CRC of an empty text is 0, but an empty name must give the unusable key -1, the value
    // that CShareMem refuses before it calls shmget.
    EXPECT_EQ(kIpcKeyUnusable, NameToIpcKey(""));
    EXPECT_EQ(-1, NameToIpcKey(""));
    // A CRC with its top bit set gives a negative key, which is usable.
    const int32_t key = NameToIpcKey("123456789");
    EXPECT_LT(key, 0);
    // 0xCBF43926 is 3421780262, which as a signed 32-bit number is -873187034.
    EXPECT_EQ(static_cast<int32_t>(0xCBF43926u), key);
}

TEST(IntToString, DigitsSignAndBase) {
    struct Case {
        int value;
        int base;
        const char* expected;
    };
    // Negative values are written as a sign and a magnitude in every base, so -255 in base 16 is
    // -ff. INT_MIN is the hard case because its magnitude does not fit in an int; in base 2 it is
    // also the longest text, with a sign, 32 digits and the NUL making 34 characters. Bases
    // outside 2 to 36 must give an empty string.
    const Case kCases[] = {
        {-255, 16, "-ff"},
        {0, 10, "0"},
        {0, 2, "0"},
        {255, 2, "11111111"},
        {35, 36, "z"},
        {-35, 36, "-z"},
        {INT_MAX, 36, "zik0zj"},
        {INT_MAX, 10, "2147483647"},
        {INT_MIN, 10, "-2147483648"},
        {INT_MIN, 2, "-10000000000000000000000000000000"},
        {12345, 1, ""},
        {12345, 37, ""},
        {12345, -16, ""},
    };
    for (const Case& c : kCases) {
        char buf[kIntToStringBufferSize];
        // Without this filler, an empty result for a bad base could be a leftover zero byte
        // instead of a written terminator.
        memset(buf, 'X', sizeof buf);
        // Compares pointers: the function must answer the buffer it was given.
        EXPECT_EQ(buf, IntToString(c.value, buf, c.base));
        EXPECT_STREQ(c.expected, buf) << c.value << " in base " << c.base;
    }
}

TEST(HexBytes, DecodeEitherCaseAndEncodeUpper) {
    struct Case {
        const char* hex;
        std::vector<uint8_t> bytes;
    };
    const Case kCases[] = {
        {"8C68", {0x8C, 0x68}},
        {"8c68", {0x8C, 0x68}},
        {"00fFa0Ab", {0x00, 0xFF, 0xA0, 0xAB}},
        {"ABC", {0xAB}},  // an odd last digit is ignored
        {"", {}},
    };
    for (const Case& c : kCases) {
        uint8_t out[8];
        memset(out, 0xEE, sizeof out);
        // The count passed is in hex characters, not bytes, so "ABC" passes 3 and yields one byte.
        const int count = static_cast<int>(strlen(c.hex));
        ASSERT_EQ(static_cast<int>(c.bytes.size()), HexToBytes(out, c.hex, count)) << c.hex;
        EXPECT_EQ(c.bytes, std::vector<uint8_t>(out, out + c.bytes.size())) << c.hex;
        // The longest result is 4 bytes in a buffer of 8, so this byte is always inside the array.
        EXPECT_EQ(0xEE, out[c.bytes.size()]) << c.hex << ": wrote past its output";
    }

    const uint8_t data[] = {0x8C, 0x68, 0x00, 0xFF, 0x0A};
    char text[2 * sizeof data + 1];
    // The result counts the ten digits and leaves out the NUL, for which text has its eleventh
    // place.
    EXPECT_EQ(10, BytesToHex(text, data, sizeof data));
    EXPECT_STREQ("8C6800FF0A", text);
    std::string s = "old";
    BytesToHexString(data, sizeof data, s);
    // The old contents must be replaced, not appended to; with a length of 0 the string must end
    // up empty.
    EXPECT_EQ("8C6800FF0A", s);
    BytesToHexString(data, 0, s);
    EXPECT_EQ("", s);
}

TEST(ReverseBytes, ReversesInPlace) {
    uint8_t odd[] = {1, 2, 3, 4, 5};
    // The result equals the number of swapped pairs: 5 / 2 = 2 with the middle byte left in place,
    // and 4 / 2 = 2.
    EXPECT_EQ(2u, ReverseBytes(odd, sizeof odd));
    EXPECT_EQ((std::vector<uint8_t>{5, 4, 3, 2, 1}), std::vector<uint8_t>(odd, odd + 5));
    uint8_t even[] = {1, 2, 3, 4};
    EXPECT_EQ(2u, ReverseBytes(even, sizeof even));
    EXPECT_EQ((std::vector<uint8_t>{4, 3, 2, 1}), std::vector<uint8_t>(even, even + 4));
}

TEST(UlongAttrLen, NarrowAndWidenOnlyTheUlongSet) {
    struct Case {
        CK_ATTRIBUTE_TYPE type;
        CK_ULONG length;
        CK_ULONG narrowed;
        CK_ULONG widened;
    };
    // Both result columns start from length, not from each other. For the types in the set only 8
    // narrows to 4 and only 4 widens to 8; lengths such as 0 and 16 pass through. CKA_LABEL,
    // CKA_MODULUS and CKA_TOKEN are outside the set and keep even a length of 4 or 8.
    const Case kCases[] = {
        {CKA_CLASS, 8, 4, 8},
        {CKA_CLASS, 4, 4, 8},
        {CKA_CLASS, 16, 16, 16},
        {CKA_CLASS, 0, 0, 0},
        {CKA_CERTIFICATE_TYPE, 8, 4, 8},
        {CKA_CERTIFICATE_CATEGORY, 8, 4, 8},
        {CKA_KEY_TYPE, 4, 4, 8},
        {CKA_MODULUS_BITS, 8, 4, 8},
        {CKA_VALUE_BITS, 8, 4, 8},
        {CKA_VALUE_LEN, 4, 4, 8},
        {CKA_VENDOR_KEY_FID, 8, 4, 8},
        {CKA_LABEL, 8, 8, 8},
        {CKA_LABEL, 4, 4, 4},
        {CKA_MODULUS, 4, 4, 4},
        {CKA_TOKEN, 8, 8, 8},
    };
    std::vector<CK_ATTRIBUTE> tmpl;
    for (const Case& c : kCases) {
        CK_ULONG len = c.length;
        NarrowUlongAttrLen(c.type, &len);
        EXPECT_EQ(c.narrowed, len) << "type 0x" << std::hex << c.type << " length " << c.length;
        // Takes the original length, since len has already been narrowed by now.
        tmpl.push_back({c.type, nullptr, c.length});
    }
    WidenUlongAttrLens(tmpl.data(), tmpl.size());
    for (size_t i = 0; i < tmpl.size(); ++i) {
        EXPECT_EQ(kCases[i].widened, tmpl[i].ulValueLen)
            << "type 0x" << std::hex << kCases[i].type << " length " << kCases[i].length;
    }
    // Null pointers must be tolerated, even with a count of 3 as in the next call.
    NarrowUlongAttrLen(CKA_CLASS, nullptr);
    WidenUlongAttrLens(nullptr, 3);
}

TEST(UlongAttrLen, NarrowedValueKeepsTheLowBytes) {
    CK_ULONG value = CKO_PRIVATE_KEY;
    CK_ULONG len = sizeof value;
    NarrowUlongAttrLen(CKA_CLASS, &len);
    // Must hold before the memcpy below, because stored has room for only four bytes.
    ASSERT_EQ(4u, len);
    uint32_t stored;
    // Copies the first four bytes of the value, which are its low half on a little-endian machine;
    // the test relies on that byte order.
    memcpy(&stored, &value, len);
    EXPECT_EQ(CKO_PRIVATE_KEY, stored);
}

// Wide text holds code points; narrow text is UTF-8.
TEST(TextConversion, RoundTripsUnicode) {
    // The characters take one, two, three and four bytes in UTF-8. The literal is split before the
    // e because e is a hex digit and would otherwise be read as part of the \x9F escape.
    const std::string narrow = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9D\x84\x9E";
    // The last character lies above U+FFFF, so comparing it as a single element needs a 32-bit
    // wchar_t.
    const std::wstring wide = L"Gr\u00FC\u00DFe \u20AC \U0001D11E";
    EXPECT_EQ(wide, NarrowToWide(narrow, 0, 0));
    EXPECT_EQ(narrow, WideToNarrow(wide, 0, 0));
    EXPECT_EQ(wide, NarrowToWideEx(narrow, true));
    EXPECT_EQ(narrow, WideToNarrowEx(wide, false));
    EXPECT_EQ(narrow, RecodeNarrow(narrow, true));
    EXPECT_EQ(narrow, RecodeNarrowUnless(narrow, false));
    EXPECT_EQ(L"", NarrowToWide(""));
    EXPECT_EQ("", WideToNarrow(L""));
    // Embedded NULs are characters like any other.
    EXPECT_EQ(std::wstring(L"a\0b", 3), NarrowToWide(std::string("a\0b", 3)));
}

TEST(TextConversion, InvalidTextGivesEmptyAndLeavesTheLocale) {
    // Copied into a string because a later setlocale call may overwrite the text it returned.
    const std::string before = setlocale(LC_CTYPE, nullptr);
    const char* const kBadNarrow[] = {
        "ok\xC3",              // truncated
        "\xC0\x80",            // overlong NUL
        "\xE0\x80\x80",        // overlong
        "\xED\xA0\x80",        // surrogate
        "\xF4\x90\x80\x80",    // above U+10FFFF
        "\xF5\x80\x80\x80",    // invalid lead byte
        "a\x80",               // stray continuation
        "\xFF",
    };
    for (const char* bad : kBadNarrow) {
        EXPECT_EQ(L"", NarrowToWide(bad)) << "input " << testing::PrintToString(std::string(bad));
        EXPECT_EQ(L"", NarrowToWideEx(bad, false));
        // With true the text is really converted, so bad input gives an empty string; with false
        // it comes back unchanged. RecodeNarrowUnless takes the flag the other way round.
        EXPECT_EQ("", RecodeNarrow(bad, true));
        EXPECT_EQ(bad, RecodeNarrow(bad, false));
        EXPECT_EQ(bad, RecodeNarrowUnless(bad, true));
    }
    // A surrogate, the first value above U+10FFFF, and -1. The second follows a valid x, so a
    // partial result of "x" would fail the test.
    const std::wstring kBadWide[] = {
        std::wstring(1, static_cast<wchar_t>(0xD800)),
        std::wstring(L"x") + static_cast<wchar_t>(0x110000),
        std::wstring(1, static_cast<wchar_t>(-1)),
    };
    for (const std::wstring& bad : kBadWide) {
        EXPECT_EQ("", WideToNarrow(bad)) << "code point 0x" << std::hex
                                         << static_cast<uint32_t>(bad.back());
        EXPECT_EQ("", WideToNarrowEx(bad, true));
    }
    EXPECT_EQ(before, setlocale(LC_CTYPE, nullptr));
}

// The codec agrees with the C library's C.UTF-8 conversion (within Unicode,
// where the C library also takes values up to 0x7FFFFFFF).
TEST(TextConversion, AgreesWithTheCLibraryOnRandomText) {
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 == static_cast<locale_t>(0)) GTEST_SKIP() << "no C.UTF-8 locale";
    // These bytes sit at the edges of the UTF-8 ranges, such as 0x8F and 0x90 or 0x9F and 0xA0,
    // where the rules for the second byte change. The alphabet has no NUL, so mbstowcs sees the
    // whole text through c_str.
    const uint8_t kAlphabet[] = {'a',  'Z',  0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4,
                                 0xF5, 0xFE, 0xFF};
    // The fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 rng(1234);
    // Changes the locale of this thread only.
    locale_t old = uselocale(utf8);
    int valid = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const int len = static_cast<int>(rng() % 6);
        for (int i = 0; i < len; ++i) text.push_back(static_cast<char>(kAlphabet[rng() % sizeof kAlphabet]));

        // Each wide character uses at least one byte, so the byte count plus a terminator is
        // always enough.
        std::vector<wchar_t> ref(text.size() + 1);
        const size_t n = mbstowcs(ref.data(), text.c_str(), ref.size());
        bool inUnicode = true;
        std::wstring expected;
        if (n != static_cast<size_t>(-1)) {
            expected.assign(ref.data(), n);
            // One value above U+10FFFF marks the whole text as outside Unicode, and the codec must
            // then answer an empty string even though the C library accepted it.
            for (wchar_t wc : expected) inUnicode &= static_cast<uint32_t>(wc) <= 0x10FFFF;
        }
        const std::wstring got = NarrowToWide(text);
        if (n == static_cast<size_t>(-1) || !inUnicode) {
            EXPECT_EQ(L"", got) << testing::PrintToString(text);
        } else {
            ++valid;
            EXPECT_EQ(expected, got) << testing::PrintToString(text);
            EXPECT_EQ(text, WideToNarrow(got)) << testing::PrintToString(text);
        }
    }
    // The old locale goes back first, because a locale must not be freed while a thread still uses
    // it.
    uselocale(old);
    freelocale(utf8);
    // Guards against a run in which nearly every text was invalid and the agreement would prove
    // little.
    EXPECT_GT(valid, 1000);
}

}  // namespace
