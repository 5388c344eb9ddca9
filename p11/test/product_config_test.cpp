/*
 * Pins down the record that GetProductConfig returns from two sides. The fixture tests read it as
 * raw bytes and compare them with literal offsets, so a field that moves, grows or changes its
 * contents fails even though the struct still compiles. The last test reads the same record
 * through its struct members and checks them against the size constants and the PKCS#11 fields
 * they must fit. No test changes the record, so they can run in any order.
 */
#include "common/product_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The record read as the bytes it is laid out in.
class ProductConfigBytes : public testing::Test {
protected:
    const uint8_t* bytes_ = reinterpret_cast<const uint8_t*>(&GetProductConfig());

    // Reads four bytes as a little-endian number, one at a time, because fields such as the one at
    // 0x397 are not aligned. The bytes 19 0B 00 00 give 0x0B19, which is 2841. The caller keeps
    // offset + 3 inside the record.
    uint32_t U32At(size_t offset) const {
        return static_cast<uint32_t>(bytes_[offset]) | static_cast<uint32_t>(bytes_[offset + 1]) << 8 |
               static_cast<uint32_t>(bytes_[offset + 2]) << 16 |
               static_cast<uint32_t>(bytes_[offset + 3]) << 24;
    }
};

TEST_F(ProductConfigBytes, TextFieldsSitAtTheirOffsetsNulTerminatedAndZeroFilled) {
    struct Case {
        size_t offset;
        size_t size;
        const char* text;
    };
    const Case kCases[] = {
        {0x000, 40, "08C0534E-9A1F-4BDF-81C4-F7814F14388F"},
        {0x03E, 40, "4926393D-A6BF-4cd3-B988-FBEFFC13A7BD"},
        {0x066, 60, "6C3D95F6-8868-4F7B-A390-897A6265C497_CorvaneNexus"},
        {0x0A2, 270, "Corvane Nexus KavelWrenauto CSP v1.0"},
        {0x1B0, 270, "CorvaneNexusCsp11_Wrenauto.dll"},
        {0x2C3, 32, "KavelWrenRiro PKCS#11 Library."},
        {0x2E3, 33, "Corvane Nexus"},
        {0x304, 64, ""},
        {0x344, 33, "Corvane Nexus"},
        {0x365, 33, "KavelWrenauto"},
        {0x386, 17, "KavelWrenauto"},
        {0x3B7, 270, "Software\\Corvane Nexus\\KavelWrenauto"},
        {0x4C5, 270, "lang\\vlcsp"},
        {0x5D3, 270, "lang\\vlcertd"},
        {0x6E1, 270, "lang\\vlmgr"},
        {0x7EF, 270, "KavelWren.ini"},
        {0x8FD, 270, "KavelManager_Wrenauto.exe"},
        {0xA0B, 270, "Corvane Nexus KavelWrenauto Key Storage Provider"},
    };
    for (const Case& c : kCases) {
        const size_t len = strlen(c.text);
        // Strictly less, to leave room for the NUL: a 36-character GUID in 40 bytes leaves four
        // zeros. Both assertions come before the reads below, which could otherwise run past the
        // field or the record.
        ASSERT_LT(len, c.size) << c.text;
        ASSERT_LE(c.offset + c.size, kProductConfigSize) << c.text;
        EXPECT_EQ(0, memcmp(bytes_ + c.offset, c.text, len)) << "at 0x" << std::hex << c.offset;
        for (size_t i = len; i < c.size; ++i) {
            EXPECT_EQ(0, bytes_[c.offset + i]) << c.text << ": byte " << i << " not zero";
        }
    }
}

TEST_F(ProductConfigBytes, NumbersFlagsAndMarker) {
    struct Case {
        size_t offset;
        uint32_t value;
        const char* field;
    };
    const Case kCases[] = {
        {0x028, 2841, "recordSize"},   {0x2BE, 0, "reservedWord"},  {0x397, 4, "userPinMinLen"},
        {0x39B, 16, "userPinMaxLen"},  {0x39F, 4, "soPinMinLen"},   {0x3A3, 16, "soPinMaxLen"},
        {0x3AF, 1, "reservedValue"},
    };
    for (const Case& c : kCases) EXPECT_EQ(c.value, U32At(c.offset)) << c.field;

    // The initialiser names two bytes and the language zeroes the other 16. The 18 bytes end at
    // 0x03E, where the next text field starts.
    const uint8_t kFlags[18] = {0x00, 0x01};
    EXPECT_EQ(0, memcmp(bytes_ + 0x02C, kFlags, sizeof kFlags));
    EXPECT_EQ(1, bytes_[0x2C2]);
    const uint8_t kZero8[8] = {};
    EXPECT_EQ(0, memcmp(bytes_ + 0x3A7, kZero8, sizeof kZero8));
    const uint8_t kMarker[4] = {0x4B, 0x57, 0x52, 0x31};
    EXPECT_EQ(0, memcmp(bytes_ + 0x3B3, kMarker, sizeof kMarker));
}

// What the readers take: the fields through the struct, fitting their targets.
TEST(ProductConfig, FieldsAsTheirReadersTakeThem) {
    const ProductConfig& cfg = GetProductConfig();
    EXPECT_EQ(&cfg, &GetProductConfig());
    EXPECT_EQ(kProductConfigSize, sizeof cfg);
    // Packed integer fields are read by value.
    const uint32_t recordSize = cfg.recordSize;
    EXPECT_EQ(kProductConfigSize, recordSize);

    // The conversion stops at the first NUL, so a missing terminator would show up as a wrong
    // length.
    const std::string guid = cfg.IpcNameGuid;
    EXPECT_EQ(kIpcNameGuidLen, guid.size());
    EXPECT_EQ("4926393D-A6BF-4cd3-B988-FBEFFC13A7BD", guid);

    // CK_INFO: 32-byte description and manufacturer; CK_TOKEN_INFO: 16-byte model.
    EXPECT_LE(strlen(cfg.libraryDescription), 32u);
    // These PKCS#11 fields are blank-padded without a NUL, so a text may fill all 32 bytes.
    EXPECT_LE(strlen(cfg.manufacturerId), 32u);
    EXPECT_LE(strlen(cfg.tokenModel), 16u);
    EXPECT_STREQ("KavelWrenauto", cfg.tokenModel);

    const uint32_t userMin = cfg.userPinMinLen, userMax = cfg.userPinMaxLen;
    const uint32_t soMin = cfg.soPinMinLen, soMax = cfg.soPinMaxLen;
    EXPECT_EQ(4u, userMin);
    EXPECT_EQ(16u, userMax);
    EXPECT_EQ(4u, soMin);
    EXPECT_EQ(16u, soMax);
    EXPECT_EQ(0, memcmp(cfg.CARD_MARKER, "KWR1", sizeof cfg.CARD_MARKER));
}

}  // namespace
