// ATR, power events, plain file commands and data objects.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <random>

#include "vcard/card.h"
#include "vcard/test/card_test_util.h"

namespace vcard_test {
namespace {

using vcard::Card;
using vcard::CardSettings;

// Drives a virtual card with raw command APDUs and checks the status words and data that come
// back. The fixture holds one card in the plain profile, blank when a test starts; Send and Sw
// split what Transmit returns. Tests that need files build them first, with MakeMfAndFile or their
// own create commands, because a card without an MF refuses even SELECT. Reads and writes act on
// the current file, which SELECT or CREATE sets and a reset or power cycle drops. Tests that need
// other settings or a second card make their own Card.
class PlainCard : public ::testing::Test {
protected:
    // The profile decides what the data objects report; the plain one has the secure-messaging
    // byte of object 86 at 00, so commands can go to the card unwrapped.
    PlainCard() : card_(CardSettings::ForProfile("plain")) {}
    Answer Send(const Bytes& apdu) { return Split(card_.Transmit(apdu)); }
    uint16_t Sw(const Bytes& apdu) { return Send(apdu).sw; }
    // MF with free access and one transparent file 0x1234 of 300 bytes.
    void MakeMfAndFile(uint8_t readAc = 0x90, uint8_t updateAc = 0x90) {
        // The MF has to come first: without it the card answers 6A82 to the creation of any file,
        // as BlankCardHasNoFiles shows. The second file then lands inside it.
        ASSERT_EQ(Sw(Apdu(0x00, 0xE0, 0, 0, DfTemplate(0x3F00, "MF", 0x10, 0x90, 0x90, 0x90))), 0x9000);
        ASSERT_EQ(Sw(Apdu(0x00, 0xE0, 0, 0, EfTemplate(0x1234, 300, readAc, updateAc, 0x90))), 0x9000);
    }
    Card card_;
};

// The XOR runs over bytes 1 to 22 and leaves out the first byte, 3B. The bytes before the last one
// XOR to 24, so the closing 24 brings the sum to zero; changing any ATR byte after the first means
// recomputing the last.
TEST(CardAtr, CheckByteMakesXorZero) {
    Card card(CardSettings::ForProfile("aes"));
    const Bytes atr = card.Atr();
    ASSERT_EQ(atr.size(), 23u);
    EXPECT_EQ(ToHex(atr), "3B9F958131FE9F006B5A52050000" "0071DF00003700" "0024");
    uint8_t x = 0;
    for (size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
    EXPECT_EQ(x, 0);
}

// Three refusals with two reasons: SELECT and CREATE find no MF (6A82), while READ has no current
// file to work on (6986).
TEST_F(PlainCard, BlankCardHasNoFiles) {
    EXPECT_EQ(Sw(Apdu(0x00, 0xA4, 0, 0, Hex("3F00"))), 0x6A82);
    EXPECT_EQ(Sw(Apdu(0x00, 0xB0, 0, 0, {}, 4)), 0x6986);
    EXPECT_EQ(Sw(Apdu(0x00, 0xE0, 0, 0, EfTemplate(0x1234, 8, 0x90, 0x90, 0x90))), 0x6A82);
}

TEST_F(PlainCard, SelectAnswersFcpWithSizeInBytes4And5) {
    MakeMfAndFile();
    const Answer a = Send(Apdu(0x00, 0xA4, 0, 0, Hex("1234")));
    ASSERT_EQ(a.sw, 0x9000);
    // Guards the indexing below, which reaches byte 5.
    ASSERT_GE(a.data.size(), 6u);
    EXPECT_EQ(a.data[0], 0x62);
    // The size is big-endian: 300 is 0x012C, so byte 4 is 01 and byte 5 is 2C.
    EXPECT_EQ(a.data[4] * 256 + a.data[5], 300);
    EXPECT_EQ(Sw(Apdu(0x00, 0xA4, 0, 0, Hex("4321"))), 0x6A82);
    // A file identifier is two bytes; a single byte is a length error, not a file that was not
    // found.
    EXPECT_EQ(Sw(Apdu(0x00, 0xA4, 0, 0, Hex("12")))
              , 0x6700);
}

TEST_F(PlainCard, UpdateThenReadAtOffsets) {
    MakeMfAndFile();
    ASSERT_EQ(Sw(Apdu(0x00, 0xA4, 0, 0, Hex("1234"))), 0x9000);
    Bytes chunk(250);
    // Each byte equals its index, so a read that starts at a wrong offset shows up in the data.
    // Written at 0x20, the chunk covers file bytes 32 to 281, and the read at 0x21 must therefore
    // begin with chunk byte 1.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i);
    // More than the 239 bytes a host sends per command is accepted.
    ASSERT_EQ(Sw(Apdu(0x00, 0xD6, 0x00, 0x20, chunk)), 0x9000);
    const Answer a = Send(Apdu(0x00, 0xB0, 0x00, 0x21, {}, 0x10));
    ASSERT_EQ(a.sw, 0x9000);
    EXPECT_EQ(a.data, Bytes(chunk.begin() + 1, chunk.begin() + 17));
    // The offsets sit around the file size of 300. 0x0120 is 288, and 16 bytes from there would
    // end at 304, so the answer is 6282. 0x012C is 300, the end itself, which already counts as a
    // wrong offset. Two bytes written at 299 would end at 301 and fail on length, not on offset.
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
    // 0x011C is 284, which leaves 16 bytes. An open Le takes them with 9000, where an exact Le
    // that asks for too much gets 6282.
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
    // Object 81 is a four-byte marker followed by the 16-character serial number. The marker reads
    // as zeros here because nothing has written it; SerialObjectTakesOnlyTheMarker covers the
    // write.
    EXPECT_EQ(Bytes(do81.data.begin(), do81.data.begin() + 4), Bytes(4, 0));
    EXPECT_EQ(std::string(do81.data.begin() + 4, do81.data.begin() + 20), "VC26000000000001");
    const Answer do86 = Send(Apdu(0x00, 0xCA, 0x01, 0x86));
    EXPECT_EQ(do86.data[14], 0x84);
    EXPECT_EQ(do86.data[16], 0x00);
    // The first byte is the largest command size in KB, 1 in this profile; CardLimits raises it to
    // 2.
    EXPECT_EQ(Send(Apdu(0x00, 0xCA, 0x01, 0x84)).data[0], 1);
    EXPECT_EQ(Sw(Apdu(0x00, 0xCA, 0x01, 0x87)), 0x6A88);
}

// The fault plan: command N (counted from the arming) is torn, reset or
// answered with a status word; the commands before it run as usual.
TEST_F(PlainCard, FaultPlanHitsTheChosenCommand) {
    using Kind = vcard::TestKnobs::FaultPlan::Kind;
    MakeMfAndFile();
    const Bytes select = Apdu(0x00, 0xA4, 0, 0x0C, Hex("1234"));
    const Bytes write = Apdu(0x00, 0xD6, 0, 0, Hex("A5A5"));
    struct Case {
        const char* what;
        Kind kind;
        bool answered;     // the write gets an answer
        bool applied;      // the write reached the file
        bool leftReader;   // the card has gone until powered on
        uint16_t sw;
    } const kCases[] = {
        {"tear", Kind::kTearAfter, false, true, true, 0},
        {"reset", Kind::kResetAfter, false, true, false, 0},
        {"status word", Kind::kStatusAt, true, false, false, 0x6581},
    };
    for (const Case& c : kCases) {
        ASSERT_EQ(Sw(select), 0x9000) << c.what;
        // Puts the file back to zeros, since an earlier case may have left A5A5 there. Without
        // this the final read could not tell whether this case's write was applied.
        ASSERT_EQ(Sw(Apdu(0x00, 0xD6, 0, 0, Hex("0000"))), 0x9000) << c.what;
        const uint64_t resets = card_.ResetCount();
        // The count starts at the next command, so 2 means the SELECT runs normally and the write
        // is hit. The status word only matters for kStatusAt.
        card_.Knobs().fault = {c.kind, 2, 0x6581};
        EXPECT_EQ(Sw(select), 0x9000) << c.what;  // command 1 runs as usual
        const Bytes raw = card_.Transmit(write);
        EXPECT_EQ(!raw.empty(), c.answered) << c.what;
        if (c.answered) {
            EXPECT_EQ(Split(raw).sw, c.sw) << c.what;
        }
        EXPECT_EQ(card_.LeftReader(), c.leftReader) << c.what;
        // A lost answer goes with a reset in both the tear and the reset case; a planned status
        // word leaves the card running.
        EXPECT_EQ(card_.ResetCount() > resets, !c.answered) << c.what;
        // A plan fires once and clears itself, so the commands below run undisturbed.
        EXPECT_EQ(card_.Knobs().fault.kind, Kind::kNone) << c.what;
        if (c.leftReader) {
            EXPECT_TRUE(card_.Transmit(select).empty()) << c.what << ": out of the reader";
            card_.PowerOn();
            EXPECT_FALSE(card_.LeftReader()) << c.what;
        }
        // The reset or power-on has dropped the current file, so it must be selected again before
        // the read can show what the write did.
        ASSERT_EQ(Sw(select), 0x9000) << c.what;
        const Answer read = Send(Apdu(0x00, 0xB0, 0, 0, {}, 2));
        EXPECT_EQ(read.data, c.applied ? Hex("A5A5") : Hex("0000")) << c.what;
    }
}

// Only the selection is lost, not the files: after the power cycle 0x1234 can be selected again
// straight from the MF. While the power is off, Transmit returns nothing at all, not even a status
// word.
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

namespace vcard_test {
namespace {

// The first row writes AABBCC, and no later row may change it. The row with P1 01 reads from
// offset 256, so an open Le returns 300 - 256 = 44 bytes. The SELECT rows return 24 bytes of file
// information.
TEST_F(PlainCard, CommandFramesAndClasses) {
    MakeMfAndFile();
    ASSERT_EQ(Sw(Apdu(0x00, 0xA4, 0, 0, Hex("1234"))), 0x9000);
    struct Case {
        const char* what;
        Bytes apdu;
        uint16_t sw;
        size_t dataLen;
    } const kCases[] = {
        {"extended Lc", Hex("00D6000000 0003 AABBCC"), 0x9000, 0},
        {"extended Lc and Le", Hex("00B0000000 0000 0003"), 0x6700, 0},  // data field of zero length
        {"short Lc, two-byte Le", Hex("00A4000002 1234 0000"), 0x9000, 24},
        {"short Lc, three-byte Le", Hex("00A4000002 1234 000000"), 0x9000, 24},
        {"four Le bytes", Hex("00A4000002 1234 00000000"), 0x6700, 0},
        {"Lc past the end", Hex("00D6000005 AABB"), 0x6700, 0},
        {"extended Lc past the end", Hex("00D6000000 0105 AABB"), 0x6700, 0},
        {"six bytes, P3 zero", Hex("00B0000000 00"), 0x6700, 0},
        {"three bytes", Hex("00B000"), 0x6700, 0},
        {"case 2 extended", Hex("00B0000000 0004"), 0x9000, 4},
        {"case 2 extended, Le 0000", Hex("00B0010000 0000"), 0x9000, 44},
        {"unknown INS", Hex("00FE000000"), 0x6D00, 0},
        {"proprietary INS in the interindustry class", Hex("00E3000000"), 0x6E00, 0},
        {"interindustry INS in the proprietary class", Hex("80A4000002 3F00"), 0x6E00, 0},
        {"logical channel", Hex("01A4000002 3F00"), 0x6E00, 0},
        {"command chaining", Hex("10A4000002 3F00"), 0x6E00, 0},
        {"class 08", Hex("08A4000002 3F00"), 0x6E00, 0},
        {"GET RESPONSE with nothing pending", Hex("00C0000000"), 0x6985, 0},
    };
    for (const auto& c : kCases) {
        const Answer a = Send(c.apdu);
        EXPECT_EQ(a.sw, c.sw) << c.what;
        EXPECT_EQ(a.data.size(), c.dataLen) << c.what;
    }
    // Shows that the accepted write went in and that the refused frames touched neither the
    // contents nor the current file.
    const Answer rd = Send(Apdu(0x00, 0xB0, 0, 0, {}, 3));
    EXPECT_EQ(rd.data, Hex("AABBCC"));
}

TEST(CardLimits, CommandsLongerThanTheReportedApduSizeAreRefused) {
    CardSettings s = CardSettings::ForProfile("plain");
    s.maxApduKb = 2;
    Card card(s);
    EXPECT_EQ(Split(card.Transmit(Apdu(0, 0xCA, 0x01, 0x84))).data[0], 2);
    ASSERT_EQ(Split(card.Transmit(Apdu(0, 0xE0, 0, 0, DfTemplate(0x3F00, "MF", 0x10, 0x90, 0x90, 0x90)))).sw, 0x9000);
    // The file is larger than the biggest command on purpose: a write past the end also gives
    // 6700, and would hide the limit under test.
    ASSERT_EQ(Split(card.Transmit(Apdu(0, 0xE0, 0, 0, EfTemplate(0x1234, 4096, 0x90, 0x90, 0x90)))).sw, 0x9000);
    ASSERT_EQ(Split(card.Transmit(Apdu(0, 0xA4, 0, 0, Hex("1234")))).sw, 0x9000);
    // Four header bytes and a three-byte extended Lc make 7, so 2041 data bytes fill the 2048
    // exactly. One byte more makes 2049 and is refused.
    EXPECT_EQ(Split(card.Transmit(Apdu(0, 0xD6, 0, 0, Bytes(2048 - 7, 1)))).sw, 0x9000);
    EXPECT_EQ(Split(card.Transmit(Apdu(0, 0xD6, 0, 0, Bytes(2048 - 6, 1)))).sw, 0x6700);
}

TEST(CardSettingsProfiles, DataObjectsFollowTheProfile) {
    struct Case {
        const char* profile;
        uint8_t mode;
        uint8_t on;
    } const kCases[] = {{"aes", 0x01, 0x01}, {"des3", 0x02, 0x01}, {"plain", 0x01, 0x00}};
    for (const auto& c : kCases) {
        Card card(CardSettings::ForProfile(c.profile));
        const Answer a = Split(card.Transmit(Apdu(0, 0xCA, 0x01, 0x86)));
        ASSERT_EQ(a.sw, 0x9000) << c.profile;
        EXPECT_EQ(a.data[2], c.mode) << c.profile;
        EXPECT_EQ(a.data[14], 0x84) << c.profile;
        EXPECT_EQ(a.data[16], c.on) << c.profile;
    }
    EXPECT_TRUE(CardSettings::IsProfileName("des3"));
    // Profile names are matched with their case.
    EXPECT_FALSE(CardSettings::IsProfileName("DES3"));
    // Algorithm list: a count, then 12-byte records.
    CardSettings s = CardSettings::ForProfile("aes");
    // A record is laid out as 4, 2, 2 and 4 bytes, big-endian: 1024 becomes 0400 and 0x300 becomes
    // 00000300. With the two-byte count, two records take 26 bytes.
    s.algorithms = {{0x00000000, 1024, 0x000C, 0x00010000}, {0x80000021, 128, 128, 0x300}};
    // The unprintable byte must not reach the answer, and a short serial is filled up with the
    // digit 0 to 16 characters.
    s.serialNumber = "ABC\x01";
    Card card(s);
    const Answer do85 = Split(card.Transmit(Apdu(0, 0xCA, 0x01, 0x85)));
    EXPECT_EQ(ToHex(do85.data), "0002" "00000000" "0400" "000C" "00010000" "80000021" "0080" "0080" "00000300");
    const Answer do81 = Split(card.Transmit(Apdu(0, 0xCA, 0x01, 0x81)));
    EXPECT_EQ(std::string(do81.data.begin() + 4, do81.data.end()), "ABC0000000000000");
}

TEST_F(PlainCard, SerialObjectTakesOnlyTheMarker) {
    ASSERT_EQ(Sw(Apdu(0x00, 0xE0, 0, 0, DfTemplate(0x3F00, "MF", 0x10, 0x90, 0x90, 0x90))), 0x9000);
    Bytes do81 = Hex("01020304");
    const std::string serial = "VC26000000000001";
    do81.insert(do81.end(), serial.begin(), serial.end());
    do81.resize(32, 0);
    EXPECT_EQ(Sw(Apdu(0x00, 0xDA, 0x01, 0x81, do81)), 0x6A82);  // no card-information file yet
    ASSERT_EQ(Sw(Apdu(0x00, 0xE0, 0, 0, EfTemplate(0x2F01, 15, 0x90, 0x90, 0x90))), 0x9000);
    EXPECT_EQ(Sw(Apdu(0x00, 0xDA, 0x01, 0x81, do81)), 0x9000);
    const Answer back = Send(Apdu(0x00, 0xCA, 0x01, 0x81));
    ASSERT_EQ(back.data.size(), 20u);
    EXPECT_EQ(Bytes(back.data.begin(), back.data.begin() + 4), Hex("01020304"));
    // No SELECT is needed, because creating 2F01 made it the current file. The marker takes the
    // last four of its 15 bytes, offsets 11 to 14.
    const Answer file = Send(Apdu(0x00, 0xB0, 0, 11, {}, 4));
    EXPECT_EQ(file.data, Hex("01020304"));
    // Alters the second character of the serial number. The host has to send the card's own serial
    // back, and a mismatch is wrong data.
    do81[5] ^= 1;
    EXPECT_EQ(Sw(Apdu(0x00, 0xDA, 0x01, 0x81, do81)), 0x6A80);
    EXPECT_EQ(Sw(Apdu(0x00, 0xDA, 0x7F, 0x68, Hex("3003020100"))), 0x9000);
    // The outer length says 4 but only 3 bytes follow; the accepted object above says 3.
    EXPECT_EQ(Sw(Apdu(0x00, 0xDA, 0x7F, 0x68, Hex("3004020100"))), 0x6A80);
}

TEST_F(PlainCard, DeepestTreeSurvivesSaveAndLoad) {
    ASSERT_EQ(Sw(Apdu(0x00, 0xE0, 0, 0, DfTemplate(0x3F00, "MF", 0x10, 0x90, 0x90, 0x90))), 0x9000);
    uint16_t sw = 0x9000;
    int levels = 1;
    // Each new DF becomes current, so the next one goes a level deeper. With the MF as level 1,
    // 1001 to 1007 fit and 1008 gets 6A84. The upper bound on fid ends the loop if no limit is
    // met.
    for (uint16_t fid = 0x1001; sw == 0x9000 && fid < 0x1020; ++fid) {
        sw = Sw(Apdu(0x00, 0xE0, 0, 0, DfTemplate(fid, "D", 0x10, 0x90, 0x90, 0x90)));
        if (sw == 0x9000) ++levels;
    }
    EXPECT_EQ(sw, 0x6A84);
    EXPECT_EQ(levels, 8);
    // The refused creation leaves 1007 current, so this file lies at the deepest level.
    ASSERT_EQ(Sw(Apdu(0x00, 0xE0, 0, 0, EfTemplate(0x2000, 4, 0x90, 0x90, 0x90))), 0x9000);
    ASSERT_EQ(Sw(Apdu(0x00, 0xD6, 0, 0, Hex("CAFEBABE"))), 0x9000);
    // A writable array, because mkstemp replaces the X characters in place.
    char tmpl[] = "/tmp/vcard_deep_XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(card_.SaveState(tmpl));
    Card other(CardSettings::ForProfile("plain"));
    // EXPECT, not ASSERT, so that the temporary file is removed even when loading fails.
    EXPECT_TRUE(other.LoadState(tmpl));
    unlink(tmpl);
    // Walk down again from the MF.
    for (uint16_t fid = 0x1001; fid < 0x1001 + 7; ++fid) {
        ASSERT_EQ(Split(other.Transmit(Apdu(0x00, 0xA4, 0, 0, {uint8_t(fid >> 8), uint8_t(fid)}))).sw, 0x9000);
    }
    ASSERT_EQ(Split(other.Transmit(Apdu(0x00, 0xA4, 0, 0, Hex("2000")))).sw, 0x9000);
    EXPECT_EQ(Split(other.Transmit(Apdu(0x00, 0xB0, 0, 0, {}, 4))).data, Hex("CAFEBABE"));
}

TEST_F(PlainCard, ApduLogKeepsHeadersAndStatusOnly) {
    card_.ClearApduLog();
    // Taken as a starting value; the test then looks only at the difference.
    const uint64_t before = card_.CommandCount();
    Sw(Apdu(0x00, 0xCA, 0x01, 0x81));
    Sw(Apdu(0x80, 0xE5, 0x04, 0x01, Bytes(25, 0x33)));
    card_.Knobs().resetOnNextCommand = true;
    EXPECT_TRUE(card_.Transmit(Apdu(0x00, 0xCA, 0x01, 0x82)).empty());
    // The command swallowed by the reset counts too, and it gets a log entry with status 0.
    EXPECT_EQ(card_.CommandCount(), before + 3);
    const auto& log = card_.ApduLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].ins, 0xCA);
    EXPECT_EQ(log[0].sw, 0x9000);
    // A short Le of 00 stands for 256 and is logged that way.
    EXPECT_EQ(log[0].le, 256u);
    EXPECT_EQ(log[1].ins, 0xE5);
    EXPECT_EQ(log[1].dataLen, 25u);
    EXPECT_EQ(log[1].sw, 0x6A88);  // no PIN on a blank card
    EXPECT_EQ(log[2].sw, 0);       // not answered
    EXPECT_FALSE(log[1].secureMessaging);
}

}  // namespace
}  // namespace vcard_test


namespace vcard_test {
namespace {

// Random frames around the real commands: every one gets a status word and
// nothing breaks (run under the sanitizers).
TEST(CardRobustness, RandomFramesGetAStatusWord) {
    for (const char* profile : {"aes", "des3", "plain"}) {
        Card card(CardSettings::ForProfile(profile));
        ASSERT_EQ(Split(card.Transmit(Apdu(0, 0xE0, 0, 0, DfTemplate(0x3F00, "MF", 0x10, 0x90, 0x90, 0x90)))).sw,
                  0x9000);
        ASSERT_EQ(Split(card.Transmit(Apdu(0, 0xE0, 0, 0, EfTemplate(0x1234, 64, 0x90, 0x90, 0x90)))).sw, 0x9000);
        ASSERT_EQ(Split(card.Transmit(Apdu(0, 0xE0, 0, 0, KeyFileTemplate(0x3F02, 4, 0x90, 0x9F)))).sw, 0x9000);
        // A fixed seed, set anew for each profile, so a failing frame comes up again on the next
        // run and all profiles get the same sequence.
        std::mt19937 rng(1234);
        const uint8_t kClasses[] = {0x00, 0x0C, 0x80, 0x84, 0x8C};
        const uint8_t kIns[] = {0xA4, 0xB0, 0xD6, 0xE0, 0xE4, 0xCA, 0xDA, 0x84, 0x82, 0xC0, 0x50, 0xE5, 0xE3, 0x34};
        for (int i = 0; i < 20000; ++i) {
            // Lengths run from a bare 4-byte header to 43 bytes.
            Bytes apdu(4 + rng() % 40);
            for (auto& b : apdu) b = static_cast<uint8_t>(rng());
            apdu[0] = kClasses[rng() % sizeof(kClasses)];
            apdu[1] = kIns[rng() % sizeof(kIns)];
            // About half of the longer frames get an Lc that fits: 20 bytes in all give 15. Purely
            // random length bytes would mostly stop at the length check and seldom reach the
            // command itself.
            if (apdu.size() > 5 && rng() % 2 == 0) apdu[4] = static_cast<uint8_t>(apdu.size() - 5);
            // A delete aimed at 3Fxx is turned into 10xx; with the MF gone, the remaining frames
            // would meet an empty card.
            if (apdu[1] == 0xE4 && apdu.size() > 6 && apdu[5] == 0x3F) apdu[5] = 0x10;  // keep the MF
            const Bytes answer = card.Transmit(apdu);
            ASSERT_GE(answer.size(), 2u) << profile << " " << ToHex(apdu);
        }
    }
}

}  // namespace
}  // namespace vcard_test
