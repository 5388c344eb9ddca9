/*
 * Checks the 16-bit access word: making it from a kind or from single bits, classifying it,
 * turning it into four access bytes, and reading or storing its parts. The first table mixes made
 * words with raw ones, so the classifier is tested on the maker's output and on words outside that
 * set.
 */
#include "common/obj_access_word.h"

#include <gtest/gtest.h>

namespace {

TEST(ObjAccessWord, WordKindAndAccessBytes) {
    struct Case {
        uint16_t word;
        int kind;
        uint8_t a, b, c, d;
    };
    const Case kCases[] = {
        {MakeObjAccessWord(0), 0, 0x00, 0x00, 0x00, 0x00},
        {MakeObjAccessWord(1), 1, 0x90, 0x96, 0x00, 0x96},
        {MakeObjAccessWord(2), 2, 0x9F, 0x96, 0x00, 0x96},
        {MakeObjAccessWord(3), 3, 0x90, 0xB8, 0x00, 0xB8},
        {MakeObjAccessWord(4), 4, 0x90, 0x90, 0x00, 0x96},  // 0xFFFF: bits 12, 11 set
        {MakeObjAccessWord(5), 5, 0x96, 0x96, 0x00, 0x96},
        {MakeObjAccessWord(6), 6, 0xB8, 0xB8, 0x00, 0xB8},
        {0xD07F, 1, 0x90, 0x96, 0x00, 0x96},  // the 7-bit number does not count
        {0xD080, 4, 0x90, 0x96, 0x00, 0x96},  // bit 7 set; bit 12 clear
        {0x0080, 4, 0x90, 0x96, 0x00, 0x96},
        {0x1800, 4, 0x90, 0x90, 0x00, 0x96},  // unknown high byte, bits 12, 11 set
        {0x1000, 4, 0x90, 0x96, 0x00, 0x96},  // bit 12 only
        {0xDB00, 4, 0x90, 0x90, 0x00, 0x96},  // the token-information file
        {0x9305, 3, 0x90, 0xB8, 0x00, 0xB8},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(c.kind, ClassifyObjAccessWord(c.word)) << std::hex << c.word;
        // EE is in no expected row, so an output left unwritten shows up.
        uint8_t a = 0xEE, b = 0xEE, cc = 0xEE, d = 0xEE;
        AclToAccessBytes(c.word, &a, &b, &cc, &d);
        EXPECT_EQ(c.a, a) << std::hex << c.word;
        EXPECT_EQ(c.b, b) << std::hex << c.word;
        EXPECT_EQ(c.c, cc) << std::hex << c.word;
        EXPECT_EQ(c.d, d) << std::hex << c.word;
    }
}

TEST(ObjAccessWord, MadeWords) {
    // Indexed by kind; 7 and, below, -1 have no word of their own and give 0.
    const uint16_t kWords[] = {0x0000, 0xD000, 0x6000, 0x9300, 0xFFFF, 0xC000, 0x0300, 0x0000};
    for (int kind = 0; kind <= 7; ++kind) {
        EXPECT_EQ(kWords[kind], MakeObjAccessWord(kind)) << kind;
        EXPECT_EQ(0, MakeDirAccessWord(kind)) << kind;
    }
    EXPECT_EQ(0, MakeObjAccessWord(-1));
    EXPECT_EQ(0xDB00, PackAccessBits(1, 1, 0, 1, 1, 0, 1, 1, 0, 0));
    EXPECT_EQ(0x0085, PackAccessBits(0, 0, 0, 0, 0, 0, 0, 0, 1, 0x85));
    EXPECT_EQ(0x8000, PackAccessBits(1, 0, 0, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(0x007F, PackAccessBits(0, 0, 0, 0, 0, 0, 0, 0, 0, -1));
}

TEST(ObjAccessWord, FlagReadersAndStorage) {
    bool x = false, y = false, z = false;
    ReadAccessFlags9to7(0x0380, &x, &y, &z);
    EXPECT_TRUE(x && y && z);
    // A000 has bits 15 and 13 set; x takes the highest bit of the three and z the lowest.
    ReadAccessFlags15to13(0xA000, &x, &y, &z);
    EXPECT_TRUE(x && !y && z);
    ReadAccessFlags12to10(0x0800, &x, &y, &z);
    EXPECT_TRUE(!x && y && !z);
    uint8_t storage[3] = {0, 0, 0};
    StoreAccessWord(0xDB00, storage + 1);  // unaligned on purpose
    EXPECT_EQ(0xDB00, LoadAccessWord(storage + 1));
    EXPECT_TRUE(AccessWordEquals(0xDB00, LoadAccessWord(storage + 1)));
}

}  // namespace
