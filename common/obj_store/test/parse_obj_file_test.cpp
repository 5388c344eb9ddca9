/*
 * Feeds ParseObjFile hand-built byte strings and checks which ones yield an object. The first test
 * changes one valid file in a single place per case, so a wrong answer points at one rule of the
 * record format. The second throws random and damaged files at the parser and asks only that it
 * returns.
 */
#include "common/obj_store/test/store_bench.h"

#include "common/objects/obj_attr.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace store_test;

// Four records of 12, 9, 10 and 13 bytes, 44 in all. The value record has to stay last, with five
// value bytes, because the damage below is placed by counting back from the end.
Bytes ValidDataFile() {
    return Cat({Rec(CKA_CLASS, {0, 0, 0, 0}), Rec(CKA_TOKEN, {1}), Rec(CKA_LABEL, {'o', 'k'}),
                Rec(CKA_VALUE, {9, 8, 7, 6, 5})});
}

TEST(ParseObjFile, RefusesRecordsThatDoNotFitTheFile) {
    const Bytes valid = ValidDataFile();
    Bytes hugeLength = valid;
    // Bytes 4 to 7 are the first record's length. With 0xFFFFFFFF there, header plus length wraps
    // to 7 in 32-bit arithmetic and would seem to fit.
    hugeLength[4] = 0xFF, hugeLength[5] = 0xFF, hugeLength[6] = 0xFF, hugeLength[7] = 0xFF;
    Bytes oneOver = valid;
    // 44 - 5 - 4 = 35, the low byte of that record's length field.
    oneOver[valid.size() - 5 - 4] = 6;  // the last value claims one byte more
    Bytes trailing = valid;
    trailing.push_back(0);
    struct Case {
        const char* what;
        Bytes file;
        bool parses;
    };
    const Case kCases[] = {
        {"valid", valid, true},
        {"empty", {}, false},
        {"header cut", Bytes(valid.begin(), valid.begin() + 6), false},
        {"last value cut", Bytes(valid.begin(), valid.end() - 1), false},
        {"length beyond the file", hugeLength, false},
        {"length one over", oneOver, false},
        {"bytes after the last record", trailing, false},
        {"no class", Cat({Rec(CKA_TOKEN, {1})}), false},
        {"class of two bytes", Cat({Rec(CKA_CLASS, {0, 0})}), false},
        {"unknown class", Cat({Rec(CKA_CLASS, {9, 0, 0, 0})}), false},
    };
    for (const Case& c : kCases) {
        // An exact-size copy, so that any read past its end is caught.
        const Bytes exact(c.file.begin(), c.file.end());
        ObjPtr obj = ParseObjFile(exact);
        EXPECT_EQ(c.parses, obj != nullptr) << c.what;
    }
    ObjPtr obj = ParseObjFile(valid);
    ASSERT_TRUE(obj);
    Bytes value;
    ASSERT_EQ(CKR_OK, GetAttrBytes(obj.get(), CKA_VALUE, value));
    EXPECT_EQ((Bytes{9, 8, 7, 6, 5}), value);
}

// Random files and random damage to valid ones: the parser must answer
// without crashing or reading outside the bytes (run under the sanitizers).
TEST(ParseObjFile, SurvivesRandomInput) {
    // The fixed seed gives the same inputs on each run, so a failure can be repeated.
    std::mt19937 rng(20261217);
    const Bytes seeds[] = {
        ValidDataFile(),
        Cat({Rec(CKA_CLASS, {3, 0, 0, 0}), Rec(CKA_KEY_TYPE, {0, 0, 0, 0}), Rec(CKA_TOKEN, {1}),
             Rec(CKA_MODULUS, {1, 2, 3, 4, 5, 6, 7, 8}), Rec(CKA_VENDOR_KEY_FID, {0x20, 0xA0, 0, 0})}),
    };
    size_t parsed = 0;
    for (int i = 0; i < 40000; ++i) {
        Bytes file;
        const int mode = static_cast<int>(rng() % 4);
        // About one file in four is pure noise of 0 to 63 bytes; the others are a seed with one to
        // four edits.
        if (mode == 0) {
            file.resize(rng() % 64);
            for (uint8_t& b : file) b = static_cast<uint8_t>(rng());
        } else {
            file = seeds[rng() % 2];
            const int edits = 1 + static_cast<int>(rng() % 4);
            // A cut at offset 0 empties the file, and the next edit would then take a remainder by
            // zero.
            for (int e = 0; e < edits && !file.empty(); ++e) {
                const size_t at = rng() % file.size();
                switch (rng() % 4) {
                case 0: file[at] = static_cast<uint8_t>(rng()); break;
                case 1: file.resize(at); break;
                case 2: file.insert(file.begin() + at, static_cast<uint8_t>(rng())); break;
                default:
                    // A length field near the limits of 32 bits.
                    if (file.size() >= at + 4) {
                        const uint32_t v = 0xFFFFFFFFu - (rng() % 16);
                        for (int k = 0; k < 4; ++k) file[at + k] = static_cast<uint8_t>(v >> (8 * k));
                    }
                }
            }
        }
        // A cut keeps the old capacity, where a read past the end could go unnoticed; this asks
        // for a buffer of the exact size.
        file.shrink_to_fit();
        if (ParseObjFile(file)) ++parsed;
    }
    // Some damaged files (a changed value byte) still parse.
    EXPECT_GT(parsed, 0u);
}

}  // namespace
