// The output-length convention that every algorithm answers through one
// routine: size query, short buffer, enough room.
#include "alg/alg.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(OutputLength, EachCaseAnswersTheNeededLengthAndSaysWhetherToWrite) {
    struct Case {
        const char* what;
        bool withBuffer;
        uint32_t capacity;
        uint32_t need;
        CK_RV rv;
        bool write;
    };
    const Case kCases[] = {
        {"size query with no room stated", false, 0, 256, CKR_OK, false},
        {"size query with ample room stated", false, 4096, 256, CKR_OK, false},
        {"one byte short", true, 255, 256, CKR_VENDOR_BUFFER_TOO_SMALL, false},
        {"empty buffer", true, 0, 20, CKR_VENDOR_BUFFER_TOO_SMALL, false},
        {"exact room", true, 256, 256, CKR_OK, true},
        {"more room", true, 4096, 256, CKR_OK, true},
        {"nothing to write", true, 0, 0, CKR_OK, true},
    };
    for (const Case& c : kCases) {
        // One byte serves even the rows that state 4096, because the test needs only a null or
        // non-null pointer; a routine that wrote through it would overrun the array.
        uint8_t buffer[1] = {};
        uint32_t len = c.capacity;
        // Starts as the opposite of the expected answer, so a row passes only if the call really
        // stores the flag.
        bool write = !c.write;
        EXPECT_EQ(c.rv, CheckOutputLength(c.withBuffer ? buffer : nullptr, &len, c.need, &write))
            << c.what;
        EXPECT_EQ(c.need, len) << c.what << ": the needed length is always answered";
        EXPECT_EQ(c.write, write) << c.what;
    }
}

TEST(OutputLength, NoLengthPointerIsRefusedWithoutWriting) {
    uint8_t buffer[4] = {};
    // Starts true, so the last check shows that the flag is cleared even though the call is
    // refused and no length can be answered.
    bool write = true;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CheckOutputLength(buffer, nullptr, 4, &write));
    EXPECT_FALSE(write);
}

}  // namespace
