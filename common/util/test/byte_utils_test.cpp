/*
 * Tests the byte helpers for hex text, number conversion, block reversal, PKCS#7 padding and XOR.
 * Most tests run a table of inputs through one function and compare both its result and the bytes
 * it wrote. Where the extent of a write matters, the buffer is filled beforehand with a marker
 * value, so that a byte written too far shows up.
 */
#include "common/util/byte_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(HexText, BothDirections) {
    const uint8_t bytes[] = {0x05, 0xAF};
    // Two bytes give four digits, and the fifth place is for the terminating NUL.
    char text[5];
    EXPECT_EQ(1, BytesToHexText(bytes, text, 2));
    EXPECT_STREQ("05AF", text);
    EXPECT_EQ(0x05, bytes[0]);
    EXPECT_EQ(0xAF, bytes[1]);

    struct Case {
        const char* hex;
        uint8_t result;
        Bytes written;
    };
    // On success the result is the first decoded byte, not a count. For "12g4" it is 0 although
    // 0x12 has already been written.
    const Case kCases[] = {
        {"0aFf", 0x0A, {0x0A, 0xFF}},
        {"A5", 0xA5, {0xA5}},
        {"12g4", 0, {0x12}},  // stops at the first non-hex digit
        {"x1", 0, {}},
    };
    for (const Case& c : kCases) {
        Bytes out(4, 0xEE);
        EXPECT_EQ(c.result, HexPairsToBytes(c.hex, out.data(), static_cast<int32_t>(strlen(c.hex)))) << c.hex;
        EXPECT_EQ(c.written, Bytes(out.begin(), out.begin() + c.written.size())) << c.hex;
        // The byte just after the expected output must still hold the 0xEE filler.
        EXPECT_EQ(0xEE, out[c.written.size()]) << c.hex;
    }
}

TEST(Numbers, BigEndianAndDigits) {
    const uint8_t be[] = {0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(0x01020304ul, BytesToUlong(be, 4));
    EXPECT_EQ(0x0102ul, BytesToUlong(be, 2));
    uint8_t out[10];
    // The value has eight bytes, so a width of 10 puts two zero bytes in front.
    UlongToBytes(0x0102030405060708ul, out, 10);
    EXPECT_EQ((Bytes{0, 0, 1, 2, 3, 4, 5, 6, 7, 8}), Bytes(out, out + 10));
    UlongToBytes(0xABCDul, out, 2);
    EXPECT_EQ((Bytes{0xAB, 0xCD}), Bytes(out, out + 2));

    struct Case {
        Bytes digits;
        uint32_t base;
        bool fromFirst;
        uint32_t value;
    };
    // fromFirst makes the first digit the most significant: 1, 2, 3 in base 10 is 123, and 321
    // without it. In base 2, 1, 0, 1, 1 is 8 + 2 + 1 = 11.
    const Case kCases[] = {
        {{1, 2, 3}, 10, true, 123},
        {{1, 2, 3}, 10, false, 321},
        {{1, 0, 1, 1}, 2, true, 11},
        {{0x12, 0x34}, 256, true, 0x1234},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(c.value, DigitsToNumber(c.digits.data(), static_cast<int32_t>(c.digits.size()), c.base,
                                          c.fromFirst));
    }
    uint8_t digits[4];
    NumberToDigits(1234, digits, 4, 10, false);
    EXPECT_EQ((Bytes{4, 3, 2, 1}), Bytes(digits, digits + 4));
    NumberToDigits(1234, digits, 4, 10, true);
    EXPECT_EQ((Bytes{1, 2, 3, 4}), Bytes(digits, digits + 4));
    NumberToDigits(5, digits, 4, 0, true);  // no base: nothing written
    EXPECT_EQ((Bytes{1, 2, 3, 4}), Bytes(digits, digits + 4));

    const uint8_t a[] = {1, 2, 3}, b[] = {1, 2, 4};
    // The arrays differ only in their third byte, so the first two compare equal.
    EXPECT_EQ(1, BytesEqual(a, b, 2));
    EXPECT_EQ(0, BytesEqual(a, b, 3));
}

TEST(ReverseBlocks, ReordersWholeBlocksWithinTheBound) {
    Bytes data = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(1, ReverseBlocks(data.data(), 6, 2));
    // The blocks {1,2}, {3,4}, {5,6} change places while the bytes inside each keep their order.
    EXPECT_EQ((Bytes{5, 6, 3, 4, 1, 2}), data);
    // Refused because 5 is not a multiple of 2; the next call has no block length at all.
    EXPECT_EQ(0, ReverseBlocks(data.data(), 5, 2));
    EXPECT_EQ(0, ReverseBlocks(data.data(), 6, 0));
    Bytes big(2048, 1);
    EXPECT_EQ(1, ReverseBlocks(big.data(), 1024, 8));
    // The buffer has room for 1032 bytes, which are 129 whole blocks, so this refusal comes from
    // the function's own bound.
    EXPECT_EQ(0, ReverseBlocks(big.data(), 1032, 8));
    // The refused calls must not have touched the data.
    EXPECT_EQ((Bytes{5, 6, 3, 4, 1, 2}), data);
}

TEST(Pkcs7, PadAndUnpad) {
    struct PadCase {
        int32_t block, dataLength, capacity;
        int32_t result;
        int32_t pad;  // bytes written, each of this value
    };
    // Capacity counts the data as well as the pad: 5 bytes in blocks of 8 need 3 more and fit
    // exactly in 8. A full block gets a whole block of padding, so 8 bytes need 16. A block length
    // of 256 is refused; its pad value would not fit in a byte.
    const PadCase kPadCases[] = {
        {8, 5, 8, 1, 3},   {8, 8, 16, 1, 8},  {16, 0, 16, 1, 16}, {8, 8, 8, 0, 0},
        {8, 5, 4, 0, 0},   {8, 3, 6, 0, 0},   {0, 3, 16, 0, 0},   {256, 0, 512, 0, 0},
    };
    for (const PadCase& c : kPadCases) {
        Bytes buf(64, 0xEE);
        // The pointer passed is the end of the data, where the pad begins.
        EXPECT_EQ(c.result, PadPkcs7(buf.data() + c.dataLength, c.block, c.dataLength, c.capacity))
            << "block " << c.block << " data " << c.dataLength << " capacity " << c.capacity;
        for (int32_t i = 0; i < c.pad; ++i) EXPECT_EQ(c.pad, buf[c.dataLength + i]);
        // For a refused case pad is 0, so this checks that nothing was written.
        EXPECT_EQ(0xEE, buf[c.dataLength + c.pad]);
    }
    EXPECT_EQ(0, PadPkcs7(nullptr, 8, 0, 8));

    struct UnpadCase {
        Bytes data;
        int32_t block;
        int32_t result, length;
    };
    const UnpadCase kUnpadCases[] = {
        {{1, 2, 3, 4, 5, 3, 3, 3}, 8, 1, 5},
        {{8, 8, 8, 8, 8, 8, 8, 8}, 8, 1, 0},
        {{1, 2, 3, 4, 5, 6, 7, 1}, 8, 1, 7},
        {{1, 2, 3, 4, 5, 6, 7, 0}, 8, 0, -1},  // 0 is no pad value
        {{1, 2, 3, 4, 5, 6, 7, 9}, 8, 0, -1},  // above the block length
        {{1, 2, 3}, 8, 0, -1},                 // shorter than a block
    };
    for (const UnpadCase& c : kUnpadCases) {
        // Stays -1 when the padding is refused, which shows that the output is set only on
        // success.
        int32_t length = -1;
        EXPECT_EQ(c.result, UnpadPkcs7(c.data.data(), c.block, static_cast<int32_t>(c.data.size()), &length));
        EXPECT_EQ(c.length, length);
    }
}

TEST(Xor, ExactCountAndHalves) {
    Bytes buf(310, 0x0F);
    const Bytes data(310, 0xFF);
    // Only the first 300 of 310 bytes may change, from 0x0F to 0x0F ^ 0xFF = 0xF0.
    XorBytes(buf.data(), data.data(), 300);
    for (size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(i < 300 ? 0xF0 : 0x0F, buf[i]) << i;

    const uint8_t in[16] = {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 0, 0, 0, 0};
    uint8_t out[8];
    // Byte i of the result is in[i] ^ in[i + 8]: the first four pairs are equal and cancel to 0,
    // the last four meet zeros and stay 5 to 8.
    XorHalves(in, out);
    EXPECT_EQ((Bytes{0, 0, 0, 0, 5, 6, 7, 8}), Bytes(out, out + 8));
}

}  // namespace
