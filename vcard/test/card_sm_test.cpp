// Secure messaging against an independent host implementation (OpenSSL),
// in both cipher profiles, and the card without secure messaging.
#include <gtest/gtest.h>

#include "vcard/card.h"
#include "vcard/test/sm_host.h"

namespace vcard_test {
namespace {

using vcard::Card;
using vcard::CardSettings;

// ICAO Doc 9303 worked example (basic access control): triple-DES CBC and
// the ISO/IEC 9797-1 algorithm 3 MAC, to pin the host side itself.
TEST(SmHostVectors, Icao9303TripleDesAndRetailMac) {
    const Bytes kEnc = Hex("AB94FDECF2674FDFB9B391F85D7F76F2");
    const Bytes kMac = Hex("7962D9ECE03D1ACD4C76089DCE131543");
    const Bytes s = Hex("781723860C06C2264608F919887022120B795240CB7049B01C19B33E32804F0B");
    const Bytes e = HostCbcEncrypt(HostMode::kDes3, kEnc, s);
    EXPECT_EQ(ToHex(e), "72C29C2371CC9BDB65B779B8E8D37B29ECC154AA56A8799FAE2F498F76ED92F2");
    EXPECT_EQ(ToHex(HostMac(HostMode::kDes3, kMac, Bytes(8, 0), Pad80(e, 8))), "5F1448EEA8AD90A7");
}

class SmCard : public ::testing::TestWithParam<const char*> {
protected:
    SmCard() : card_(CardSettings::ForProfile(GetParam())), host_(card_, GetParam()) {}
    // A card with an MF and one free transparent file 0x1234 of 600 bytes,
    // built before the session opens.
    void SetUp() override {
        ASSERT_EQ(Split(card_.Transmit(Apdu(0, 0xE0, 0, 0, DfTemplate(0x3F00, "MF", 0x10, 0x90, 0x90, 0x90)))).sw,
                  0x9000);
        ASSERT_EQ(Split(card_.Transmit(Apdu(0, 0xE0, 0, 0, EfTemplate(0x1234, 600, 0x90, 0x90, 0x90)))).sw, 0x9000);
        ASSERT_TRUE(host_.smOn);
        ASSERT_EQ(host_.Open(), 0x9000);
        ASSERT_TRUE(host_.cardCryptogramOk);
    }
    Card card_;
    SmHost host_;
};

TEST_P(SmCard, WrappedCommandsRoundTrip) {
    const Answer sel = host_.Send(0, 0xA4, 0, 0, Hex("1234"), 0, true);
    ASSERT_EQ(sel.sw, 0x9000);
    ASSERT_TRUE(host_.unwrapOk);
    EXPECT_EQ(sel.data[4] * 256 + sel.data[5], 600);
    struct Case {
        size_t len;
        uint16_t offset;
    } const kCases[] = {
        {7, 0},     // one DES block with its padding byte
        {8, 10},    // a whole block of padding
        {15, 20},   // one AES block
        {16, 40},
        {250, 100}, // long DO 87, extended Lc'
        {1, 599},
    };
    for (const auto& c : kCases) {
        Bytes data(c.len);
        for (size_t i = 0; i < c.len; ++i) data[i] = static_cast<uint8_t>(c.len + i);
        ASSERT_EQ(host_.Send(0, 0xD6, c.offset >> 8, c.offset & 0xFF, data).sw, 0x9000) << c.len;
        const Answer rd = host_.Send(0, 0xB0, c.offset >> 8, c.offset & 0xFF, {}, static_cast<uint32_t>(c.len));
        ASSERT_EQ(rd.sw, 0x9000) << c.len;
        EXPECT_TRUE(host_.unwrapOk) << c.len;
        EXPECT_EQ(rd.data, data) << c.len;
    }
    // The class-8C command under a session.
    const Answer list = host_.Send(0x8C, 0x34, 0, 0, {}, 0, true);
    ASSERT_EQ(list.sw, 0x9000);
    EXPECT_TRUE(host_.unwrapOk);
    EXPECT_EQ(list.data, Hex("1234"));
}

TEST_P(SmCard, BadFramesAreRefusedAndCloseTheSession) {
    struct Case {
        const char* what;
        int corruptAt;  // index into the protected APDU, counted from its end
    } const kCases[] = {
        {"MAC byte", 2},
        {"cryptogram byte", 14},
        {"DO 97 value", 12},
    };
    for (const auto& c : kCases) {
        Bytes apdu = host_.Encode(0, 0xB0, 0, 0, {}, 4, false);
        if (std::string(c.what) == "cryptogram byte") apdu = host_.Encode(0, 0xD6, 0, 0, Hex("01020304"), 0, false);
        apdu[apdu.size() - static_cast<size_t>(c.corruptAt)] ^= 0x01;
        EXPECT_EQ(Split(card_.Transmit(apdu)).sw, 0x6988) << c.what;
        // The session is gone: a correct frame is refused too.
        EXPECT_EQ(host_.Send(0, 0xCA, 0x01, 0x81, {}, 0, true).sw, 0x6988) << c.what;
        ASSERT_EQ(host_.Open(), 0x9000) << c.what;
    }
    // A replayed frame carries a stale counter.
    const Bytes apdu = host_.Encode(0, 0xCA, 0x01, 0x84, {}, 0, true);
    EXPECT_EQ(host_.Decode(card_.Transmit(apdu)).sw, 0x9000);
    EXPECT_EQ(Split(card_.Transmit(apdu)).sw, 0x6988);
}

TEST_P(SmCard, PaddingIsCheckedUnderAValidMac) {
    // DO 87 built by hand so that its MAC is right whatever its plaintext.
    ASSERT_EQ(host_.Send(0, 0xA4, 0, 0, Hex("1234"), 0, true).sw, 0x9000);
    const size_t bs = host_.mode == HostMode::kAes ? 16 : 8;
    Bytes longPad(2 * bs, 0);
    longPad[0] = 0x41;
    longPad[1] = 0x80;
    struct Case {
        const char* what;
        Bytes plain;
        uint16_t sw;
    } const kCases[] = {
        {"80-padded", Pad80(Bytes(bs - 1, 0x41), bs), 0x9000},
        {"no padding byte", Bytes(bs, 0x41), 0x6988},
        {"padding longer than a block", longPad, 0x6988},
    };
    for (const auto& c : kCases) {
        const Bytes crypt = HostCbcEncrypt(host_.mode, host_.sessionEnc, c.plain);
        Bytes do87 = {0x87, static_cast<uint8_t>(crypt.size() + 1), 0x01};
        do87.insert(do87.end(), crypt.begin(), crypt.end());
        const size_t n = host_.mode == HostMode::kAes ? 16 : 8;
        for (size_t i = n; i-- > 0;) {
            if (++host_.ssc[i] != 0) break;
        }
        Bytes macIn = Pad80({0x0C, 0xD6, 0x00, 0x00}, bs);
        const Bytes objs = Pad80(do87, bs);
        macIn.insert(macIn.end(), objs.begin(), objs.end());
        const Bytes mac = HostMac(host_.mode, host_.sessionMac, host_.ssc, macIn);
        Bytes apdu = {0x0C, 0xD6, 0x00, 0x00, static_cast<uint8_t>(do87.size() + 10)};
        apdu.insert(apdu.end(), do87.begin(), do87.end());
        apdu.insert(apdu.end(), {0x8E, 0x08});
        apdu.insert(apdu.end(), mac.begin(), mac.end());
        EXPECT_EQ(Split(card_.Transmit(apdu)).sw, c.sw) << c.what;
        if (c.sw != 0x9000) {
            ASSERT_EQ(host_.Open(), 0x9000);
            ASSERT_EQ(host_.Send(0, 0xA4, 0, 0, Hex("1234"), 0, true).sw, 0x9000);
        }
    }
}

TEST_P(SmCard, HandshakeFaults) {
    // Plain commands are refused while a session is open, except the reading
    // of the secure-messaging configuration.
    EXPECT_EQ(Split(card_.Transmit(Apdu(0, 0xCA, 0x01, 0x81))).sw, 0x6987);
    EXPECT_EQ(Split(card_.Transmit(Apdu(0, 0xCA, 0x01, 0x86))).sw, 0x9000);
    // EXTERNAL AUTHENTICATE without INITIALIZE UPDATE.
    Bytes extAuth = Hex("8482030010");
    extAuth.resize(extAuth.size() + 16, 0x11);
    EXPECT_EQ(Split(card_.Transmit(extAuth)).sw, 0x6985);
    // A wrong static key gives a card cryptogram the host rejects, and a
    // host cryptogram the card rejects.
    SmHost wrongKey(card_, GetParam());
    wrongKey.staticEnc = Hex("00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(wrongKey.Open(), 0xFFFF);
    EXPECT_FALSE(wrongKey.cardCryptogramOk);
    Bytes iu = Hex("8050000008");
    iu.insert(iu.end(), wrongKey.hostChallenge.begin(), wrongKey.hostChallenge.end());
    ASSERT_EQ(Split(card_.Transmit(iu)).sw, 0x9000);
    EXPECT_EQ(Split(card_.Transmit(extAuth)).sw, 0x6300);
    // Without a session a protected command is refused.
    EXPECT_EQ(host_.Send(0, 0xCA, 0x01, 0x81, {}, 0, true).sw, 0x6988);
}

TEST_P(SmCard, InjectedSmErrorsSpareTheHandshake) {
    card_.Knobs().smErrorOnNext = 2;
    EXPECT_EQ(host_.Send(0, 0xCA, 0x01, 0x81, {}, 0, true).sw, 0x6988);
    ASSERT_EQ(host_.Open(), 0x9000);
    EXPECT_EQ(host_.Send(0, 0xCA, 0x01, 0x81, {}, 0, true).sw, 0x6988);
    ASSERT_EQ(host_.Open(), 0x9000);
    const Answer a = host_.Send(0, 0xCA, 0x01, 0x81, {}, 0, true);
    EXPECT_EQ(a.sw, 0x9000);
    EXPECT_TRUE(host_.unwrapOk);
}

TEST_P(SmCard, RefusedInitializeUpdateLeavesACardWithoutSecureMessaging) {
    card_.Reset();
    card_.Knobs().refuseInitializeUpdate = 1;
    EXPECT_EQ(host_.Open(), 0x9000);  // 6985, then a plain EXTERNAL AUTHENTICATE taken as a no-op
    EXPECT_FALSE(host_.smOn);
    // Plain commands work; class 8C still comes wrapped, with a MAC made
    // without a session, and is answered plain.
    EXPECT_EQ(host_.Send(0, 0xA4, 0, 0, Hex("1234"), 0, true).sw, 0x9000);
    host_.sessionMac = Bytes(16, 0);
    const Answer list = host_.Send(0x8C, 0x34, 0, 0, {}, 0, true);
    EXPECT_EQ(list.sw, 0x9000);
    EXPECT_EQ(list.data, Hex("1234"));
    // The suspension outlives a reset; a later handshake brings it back.
    card_.Reset();
    EXPECT_EQ(Split(card_.Transmit(Apdu(0x8C, 0x34, 0, 0, Hex("970100 8E080000000000000000"), 0))).sw, 0x9000);
    host_.smOn = true;
    EXPECT_EQ(host_.Open(), 0x9000);
    EXPECT_TRUE(host_.smOn);
    EXPECT_EQ(Split(card_.Transmit(Apdu(0x8C, 0x34, 0, 0, Hex("970100 8E080000000000000000"), 0))).sw, 0x6988);
}

TEST_P(SmCard, InjectedResetDropsTheSession) {
    const uint64_t resets = card_.ResetCount();
    card_.Knobs().resetOnNextCommand = true;
    EXPECT_TRUE(card_.Transmit(host_.Encode(0, 0xCA, 0x01, 0x81, {}, 0, true)).empty());
    EXPECT_EQ(card_.ResetCount(), resets + 1);
    EXPECT_EQ(host_.Send(0, 0xCA, 0x01, 0x81, {}, 0, true).sw, 0x6988);
    // After a reset the current DF is the MF again; the EF must be selected.
    ASSERT_EQ(host_.Open(), 0x9000);
    EXPECT_EQ(host_.Send(0, 0xB0, 0, 0, {}, 4).sw, 0x6986);
}

INSTANTIATE_TEST_SUITE_P(Profiles, SmCard, ::testing::Values("aes", "des3"));

TEST(PlainProfileCard, TakesProtectedFramesWithoutSession) {
    Card card(CardSettings::ForProfile("plain"));
    SmHost host(card, "plain");
    EXPECT_FALSE(host.smOn);
    ASSERT_EQ(Split(card.Transmit(Apdu(0, 0xE0, 0, 0, DfTemplate(0x3F00, "MF", 0x10, 0x90, 0x90, 0x90)))).sw, 0x9000);
    ASSERT_EQ(Split(card.Transmit(Apdu(0, 0xE0, 0, 0, EfTemplate(0x2400, 8, 0x90, 0x90, 0x90)))).sw, 0x9000);
    struct Case {
        const char* what;
        Bytes apdu;
        uint16_t sw;
        Bytes data;
    } const kCases[] = {
        {"INITIALIZE UPDATE", Hex("80500000080102030405060708"), 0x6985, {}},
        {"EXTERNAL AUTHENTICATE", Hex("8482030010 1111111111111111 2222222222222222"), 0x9000, {}},
        {"LIST FILES, any MAC", Hex("8C3400000D 970100 8E08A5A5A5A5A5A5A5A5 00"), 0x9000, Hex("2400")},
        {"LIST FILES, no DO 8E", Hex("8C34000003970100 00"), 0x6988, {}},
        {"encrypted data without keys", Hex("0CD6000015 8709011122334455667788 8E080000000000000000"), 0x6988, {}},
    };
    for (const auto& c : kCases) {
        const Answer a = Split(card.Transmit(c.apdu));
        EXPECT_EQ(a.sw, c.sw) << c.what;
        EXPECT_EQ(a.data, c.data) << c.what;
    }
}

}  // namespace
}  // namespace vcard_test
