/*
 * Checks the text forms of numbers and PKCS#11 flag words: eight-digit hex, decimal with -1 for
 * the all-ones value, and flag names in ascending bit order.
 */
#include "mgr_ui/flag_text.h"

#include <gtest/gtest.h>

namespace {

TEST(FlagText, NumbersAndFlagWords) {
    EXPECT_EQ("0x0000040D", ULONG2String(0x40D, true));
    EXPECT_EQ("-1", ULONG2String(~0UL, false));  // CK_UNAVAILABLE_INFORMATION
    EXPECT_EQ("2048", ULONG2String(2048, false));

    struct Case {
        unsigned long flags;
        bool token;
        const char* text;
    };
    // 0x40D is 0x400 + 0x8 + 0x4 + 0x1 and gives four names. A bit without a name, such as slot
    // flag 0x8, shows only in the number.
    const Case kCases[] = {
        {0x6, false, "[0x00000006] CKF_REMOVABLE_DEVICE | CKF_HW_SLOT"},
        {0x7, false, "[0x00000007] CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT"},
        {0x8, false, "[0x00000008]"},
        {0x40D, true, "[0x0000040D] CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED"},
        {0x0, true, "[0x00000000]"},
        {0x800000 | 0x800, true, "[0x00800800] CKF_SECONDARY_AUTHENTICATION | CKF_SO_PIN_TO_BE_CHANGED"},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(c.text, c.token ? ParseTokenFlagsText(c.flags) : ParseSlotFlagsText(c.flags)) << c.flags;
    }
}

}  // namespace
