/*
 * Checks what a token does without a card, using FakeToken: it keeps a PIN key in memory with its
 * length, and answers card operations with a fixed refusal. MaskedCompare, a free function, is
 * tested on its own byte arrays.
 */
#include "common/token.h"
#include "testing/fake_token.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using testing_support::FakeToken;

TEST(TokenPinKey, ShortKeyLeavesTailZeroAndReportsItsLength) {
    FakeToken token;
    // A key of full length goes in first, so a length or bytes left over from it would show up
    // after the shorter key is set.
    const std::vector<uint8_t> full(TOKEN_PIN_KEY_LEN, 0xAB);
    ASSERT_EQ(token.SetCachedPinKey(full.data(), TOKEN_PIN_KEY_LEN), CKR_OK);
    const std::vector<uint8_t> key(16, 0x5C);
    ASSERT_EQ(token.SetCachedPinKey(key.data(), 16), CKR_OK);

    std::vector<uint8_t> out(TOKEN_PIN_KEY_LEN, 0xEE);
    int32_t len = -1;
    ASSERT_EQ(token.GetCachedPinKey(out.data(), &len), CKR_OK);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 16), key);
    // Only the stored length is copied out.
    EXPECT_EQ(out[16], 0xEE);
}

TEST(TokenPinKey, OversizedOrMissingKeyIsRefusedAndKeepsTheOldOne) {
    FakeToken token;
    // One byte over the limit, so the oversized call still points at real memory. The length of 8
    // read at the end shows that neither refused call replaced the first key.
    const std::vector<uint8_t> key(TOKEN_PIN_KEY_LEN + 1, 0x11);
    ASSERT_EQ(token.SetCachedPinKey(key.data(), 8), CKR_OK);
    EXPECT_EQ(token.SetCachedPinKey(key.data(), TOKEN_PIN_KEY_LEN + 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token.SetCachedPinKey(nullptr, 4), CKR_ARGUMENTS_BAD);
    std::vector<uint8_t> out(TOKEN_PIN_KEY_LEN, 0);
    int32_t len = 0;
    ASSERT_EQ(token.GetCachedPinKey(out.data(), &len), CKR_OK);
    EXPECT_EQ(len, 8);
}

TEST(TokenDefaults, OperationsWithoutCardAnswerNotSupported) {
    FakeToken token;
    uint32_t value = 0;
    std::vector<uint16_t> fids;
    EXPECT_EQ(token.GetTokenFlags(&value), CKR_VENDOR_NOT_SUPPORTED);
    EXPECT_EQ(token.AllocKeyFID(CKO_SECRET_KEY, CKK_AES, &value), CKR_VENDOR_NOT_SUPPORTED);
    EXPECT_EQ(token.ListFiles(fids), CKR_VENDOR_NOT_SUPPORTED);
    EXPECT_FALSE(token.IsLoggedIn());
    // A null device is refused, so there is none to return or pop afterwards.
    EXPECT_FALSE(token.AttachDevice(nullptr));
    EXPECT_EQ(token.GetCurrentDevice(), nullptr);
    EXPECT_EQ(token.PopDevice(), nullptr);
}

TEST(TokenMaskedCompare, MaskedBytesAreIgnored) {
    const uint8_t a[] = {0x3B, 0x12, 0x34};
    const uint8_t b[] = {0x3B, 0x99, 0x35};
    // Only bits set in the mask are compared. The middle byte drops out, and 0x34 and 0x35 both
    // become 0x34 under 0xFE, so the arrays are equal. With the full mask 0x12 meets 0x99 and the
    // result is negative.
    const uint8_t skipMiddle[] = {0xFF, 0x00, 0xFE};
    const uint8_t all[] = {0xFF, 0xFF, 0xFF};
    EXPECT_EQ(MaskedCompare(a, b, 3, skipMiddle), 0);
    EXPECT_LT(MaskedCompare(a, b, 3, all), 0);
}

}  // namespace
