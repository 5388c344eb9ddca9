/*
 * Checks that HashPin returns the SHA-1 digest of the PIN followed by its length in four
 * big-endian bytes, 24 bytes in all, and how it treats an empty PIN and a null pointer.
 */
#include "common/token/hash_pin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Hex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

TEST(HashPin, Sha1OfThePinThenItsLengthBigEndian) {
    struct Case {
        std::string pin;
        const char* hex;
    };
    const Case kCases[] = {
        {"1234", "7110eda4d09e062aa5e4a390b0a572ac0d2c0220" "00000004"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709" "00000000"},
        {std::string(300, 'a'), nullptr},
    };
    for (const Case& c : kCases) {
        const SecureBytes value =
            HashPin(reinterpret_cast<const uint8_t*>(c.pin.data()), static_cast<uint32_t>(c.pin.size()));
        ASSERT_EQ(value.size(), PIN_VALUE_LEN) << c.pin.size();
        const std::vector<uint8_t> got(value.begin(), value.end());
        if (c.hex != nullptr) {
            EXPECT_EQ(got, Hex(c.hex)) << c.pin;
        } else {
            // 300 is 0x012c, so two length bytes are non-zero and a wrong byte order would show.
            // The digest is not compared here.
            EXPECT_EQ(std::vector<uint8_t>(got.end() - 4, got.end()), Hex("0000012c"));
        }
    }
    // A null pointer with a non-zero length gives no bytes, whereas the empty PIN gives all 24.
    EXPECT_TRUE(HashPin(nullptr, 4).empty());
}

}  // namespace
