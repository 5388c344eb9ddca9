// ATR, power events, plain file commands and data objects.
#include <gtest/gtest.h>

#include "vcard/card.h"
#include "vcard/test/card_test_util.h"

namespace vcard_test {
namespace {

using vcard::Card;
using vcard::CardSettings;

class PlainCard : public ::testing::Test {
protected:
    PlainCard() : card_(CardSettings::ForProfile("plain")) {}
    Answer Send(const Bytes& apdu) { return Split(card_.Transmit(apdu)); }
    uint16_t Sw(const Bytes& apdu) { return Send(apdu).sw; }
    // MF with free access and one transparent file 0x1234 of 300 bytes.
    void MakeMfAndFile(uint8_t readAc = 0x90, uint8_t updateAc = 0x90) {
        ASSERT_EQ(Sw(Apdu(0x00, 0xE0, 0, 0, DfTemplate(0x3F00, "MF", 0x10, 0x90, 0x90, 0x90))), 0x9000);
        ASSERT_EQ(Sw(Apdu(0x00, 0xE0, 0, 0, EfTemplate(0x1234, 300, readAc, updateAc, 0x90))), 0x9000);
    }
    Card card_;
};

TEST(CardAtr, CheckByteMakesXorZero) {
    Card card(CardSettings::ForProfile("aes"));
    const Bytes atr = card.Atr();
    ASSERT_EQ(atr.size(), 23u);
    EXPECT_EQ(ToHex(atr), "3B9F958131FE9F006B5A52050000" "0071DF00003700" "0024");
    uint8_t x = 0;
    for (size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
    EXPECT_EQ(x, 0);
}

TEST_F(PlainCard, BlankCardHasNoFiles) {
    EXPECT_EQ(Sw(Apdu(0x00, 0xA4, 0, 0, Hex("3F00"))), 0x6A82);
    EXPECT_EQ(Sw(Apdu(0x00, 0xB0, 0, 0, {}, 4)), 0x6986);
    EXPECT_EQ(Sw(Apdu(0x00, 0xE0, 0, 0, EfTemplate(0x1234, 8, 0x90, 0x90, 0x90))), 0x6A82);
}

TEST_F(PlainCard, SelectAnswersFcpWithSizeInBytes4And5) {
    MakeMfAndFile();
    const Answer a = Send(Apdu(0x00, 0xA4, 0, 0, Hex("1234")));
    ASSERT_EQ(a.sw, 0x9000);
    ASSERT_GE(a.data.size(), 6u);
    EXPECT_EQ(a.data[0], 0x62);
    EXPECT_EQ(a.data[4] * 256 + a.data[5], 300);
    EXPECT_EQ(Sw(Apdu(0x00, 0xA4, 0, 0, Hex("4321"))), 0x6A82);
    EXPECT_EQ(Sw(Apdu(0x00, 0xA4, 0, 0, Hex("12")))
              , 0x6700);
}

TEST_F(PlainCard, UpdateThenReadAtOffsets) {
    MakeMfAndFile();
    ASSERT_EQ(Sw(Apdu(0x00, 0xA4, 0, 0, Hex("1234"))), 0x9000);
    Bytes chunk(250);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i);
    // More than the 239 bytes a host sends per command is accepted.
    ASSERT_EQ(Sw(Apdu(0x00, 0xD6, 0x00, 0x20, chunk)), 0x9000);
    const Answer a = Send(Apdu(0x00, 0xB0, 0x00, 0x21, {}, 0x10));
    ASSERT_EQ(a.sw, 0x9000);
    EXPECT_EQ(a.data, Bytes(chunk.begin() + 1, chunk.begin() + 17));
    struct Case {
        const char* what;
        Bytes apdu;
        uint16_t sw;
    } const kCases[] = {
        {"read past end with exact Le", Apdu(0x00, 0xB0, 0x01, 0x20, {}, 0x10), 0x6282},
        {"read at end", Apdu(0x00, 0xB0, 0x01, 0x2C, {}, 0x01), 0x6B00},
        {"write past end", Apdu(0x00, 0xD6, 0x01, 0x2B, Hex("0102")), 0x6700},
        {"write beyond end", Apdu(0x00, 0xD6, 0x01, 0x2D, Hex("01")), 0x6B00},
        {"read without Le", Apdu(0x00, 0xB0, 0x00, 0x00, Hex("00")), 0x6700},
    };
    for (const auto& c : kCases) EXPECT_EQ(Sw(c.apdu), c.sw) << c.what;
    // Le 00 reads what is left.
    const Answer tail = Send(Apdu(0x00, 0xB0, 0x01, 0x1C, {}, 0x00));
    EXPECT_EQ(tail.sw, 0x9000);
    EXPECT_EQ(tail.data.size(), 16u);
}

TEST_F(PlainCard, DataObjects) {
    MakeMfAndFile();
    struct Case {
        uint8_t tag;
        size_t minLen;
    } const kCases[] = {{0x81, 20}, {0x82, 5}, {0x83, 22}, {0x84, 1}, {0x85, 2}, {0x86, 17}};
    for (const auto& c : kCases) {
        const Answer a = Send(Apdu(0x00, 0xCA, 0x01, c.tag));
        EXPECT_EQ(a.sw, 0x9000) << std::hex << int(c.tag);
        EXPECT_GE(a.data.size(), c.minLen) << std::hex << int(c.tag);
    }
    const Answer do81 = Send(Apdu(0x00, 0xCA, 0x01, 0x81));
    EXPECT_EQ(Bytes(do81.data.begin(), do81.data.begin() + 4), Bytes(4, 0));
    EXPECT_EQ(std::string(do81.data.begin() + 4, do81.data.begin() + 20), "VC26000000000001");
    const Answer do86 = Send(Apdu(0x00, 0xCA, 0x01, 0x86));
    EXPECT_EQ(do86.data[14], 0x84);
    EXPECT_EQ(do86.data[16], 0x00);
    EXPECT_EQ(Send(Apdu(0x00, 0xCA, 0x01, 0x84)).data[0], 1);
    EXPECT_EQ(Sw(Apdu(0x00, 0xCA, 0x01, 0x87)), 0x6A88);
}

TEST_F(PlainCard, PowerEventsDropTheCurrentFile) {
    MakeMfAndFile();
    ASSERT_EQ(Sw(Apdu(0x00, 0xA4, 0, 0, Hex("1234"))), 0x9000);
    ASSERT_EQ(Sw(Apdu(0x00, 0xB0, 0, 0, {}, 1)), 0x9000);
    card_.Reset();
    EXPECT_EQ(Sw(Apdu(0x00, 0xB0, 0, 0, {}, 1)), 0x6986);
    card_.PowerOff();
    EXPECT_TRUE(card_.Transmit(Apdu(0x00, 0xA4, 0, 0, Hex("3F00"))).empty());
    card_.PowerOn();
    EXPECT_EQ(Sw(Apdu(0x00, 0xA4, 0, 0, Hex("1234"))), 0x9000);
}

}  // namespace
}  // namespace vcard_test
