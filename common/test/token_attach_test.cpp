/*
 * Checks which cards are accepted by their answer to reset, and who owns the reader device
 * afterwards. Each case builds a device with one variant of the reference bytes and offers it to
 * CreateTokenForDevice. An accepted device passes to the token, which then reports its name and
 * binding; a refused one is deleted by the test. The last test covers a token that has no device.
 */
#include "common/token/token_wren.h"
#include "reader/pcsc_dev.h"
#include "testing/ipc_sandbox.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kAtr = {0x3B, 0x9F, 0x95, 0x81, 0x31, 0xFE, 0x9F, 0x00, 0x6B, 0x5A, 0x52, 0x05,
                    0x00, 0x00, 0x00, 0x71, 0xDF, 0x00, 0x00, 0x37, 0x00, 0x00, 0x00};

Bytes Changed(Bytes atr, size_t index) {
    // XOR with a non-zero value always yields a different byte. The index must lie inside the
    // vector.
    atr[index] ^= 0x5A;
    return atr;
}

TEST(TokenAttach, CardsAreRecognisedByTheirAnswerToReset) {
    REQUIRE_IPC_SANDBOX();
    Bytes shorter(kAtr.begin(), kAtr.end() - 1);
    Bytes longer = kAtr;
    longer.push_back(0x00);
    struct Case {
        const char* name;
        Bytes atr;
        bool accepted;
    };
    // Together the rows show that the length must be exactly 23 and that bytes 12 to 14 and 22 are
    // ignored, while 0, 11 and 15 are compared.
    const Case kCases[] = {
        {"reference", kAtr, true},
        {"byte 12 differs", Changed(kAtr, 12), true},
        {"byte 13 differs", Changed(kAtr, 13), true},
        {"byte 14 differs", Changed(kAtr, 14), true},
        {"last byte differs", Changed(kAtr, 22), true},
        {"byte 11 differs", Changed(kAtr, 11), false},
        {"byte 15 differs", Changed(kAtr, 15), false},
        {"byte 0 differs", Changed(kAtr, 0), false},
        {"22 bytes", shorter, false},
        {"24 bytes", longer, false},
        {"empty", Bytes{}, false},
    };
    for (const Case& c : kCases) {
        auto* device = new pcsc_dev_t("Attach Reader 00", c.atr.data(), c.atr.size(), 0, 0);
        std::unique_ptr<IToken> token(CreateTokenForDevice(device));
        EXPECT_EQ(token != nullptr, c.accepted) << c.name;
        if (token) {
            // The token owns the device now.
            EXPECT_EQ(token->GetCurrentDevice(), device) << c.name;
            EXPECT_EQ(token->GetReaderName(), "Attach Reader 00") << c.name;
            // A separate object with the same reader name counts as bound, so the name decides and
            // not the address.
            pcsc_dev_t same("Attach Reader 00", nullptr, 0, 0, 0);
            pcsc_dev_t other("Attach Reader 01", nullptr, 0, 0, 0);
            EXPECT_TRUE(token->IsBoundTo(&same)) << c.name;
            EXPECT_FALSE(token->IsBoundTo(&other)) << c.name;
            EXPECT_FALSE(token->IsBoundTo(nullptr)) << c.name;
        } else {
            // A refused device stays with the caller.
            delete device;
        }
    }
}

TEST(TokenAttach, NoDeviceNoToken) {
    CTokenWren token;
    EXPECT_FALSE(token.AttachDevice(nullptr));
    EXPECT_EQ(CreateTokenForDevice(nullptr), nullptr);
    EXPECT_EQ(token.GetReaderName(), "");
    EXPECT_EQ(token.GetCurrentDevice(), nullptr);
    // Without a device there is no reader mutex to take.
    EXPECT_EQ(token.BeginTransaction(), CKR_CANT_LOCK);
}

}  // namespace
