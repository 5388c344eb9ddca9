/*
 * Checks how ApduCommand is turned into plain bytes, how it takes its data, and how card status
 * words map to module results. The encoding and status tests walk tables of cases and name the
 * failing case in the message. Plain does the serialising for the encoding table, while the
 * refusal test calls SerializePlainApdu directly to control the buffer size.
 */
#include "common/result_codes.h"
#include "common/token/apdu.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The header bytes are put in here, cut to their low byte: an ins of 0x1E5 becomes 0xE5.
Bytes Plain(const ApduCommand& cmd) {
    Bytes out(APDU_BUFFER_SIZE, 0);
    out[0] = static_cast<uint8_t>(cmd.cla);
    out[1] = static_cast<uint8_t>(cmd.ins);
    out[2] = static_cast<uint8_t>(cmd.p1);
    out[3] = static_cast<uint8_t>(cmd.p2);
    // Goes in as the buffer's capacity and comes back as the length written.
    uint32_t len = APDU_BUFFER_SIZE;
    // EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function that returns
    // a value.
    EXPECT_EQ(SerializePlainApdu(cmd, out.data(), &len), CKR_OK);
    out.resize(len);
    return out;
}

TEST(ApduPlain, LengthFieldsOfTheIsoEncoding) {
    const Bytes two = {0x7A, 0x31};
    Bytes big(300, 0x5A);
    struct Case {
        const char* name;
        ApduCommand cmd;
        Bytes head;  // everything but the data bytes
        size_t dataLen;
        Bytes tail;
    };
    // Lengths above 255 take three bytes, a zero and then the high and low byte: 300 is 0x012C, so
    // 00 01 2C. In the case with two data bytes and Le 300, Lc stays one byte and only Le is long.
    const Case kCases[] = {
        {"GET DATA, neither data nor Le", ApduCommand(0x00, 0xCA, 0x01, 0x86, 0, nullptr, 0),
         {0x00, 0xCA, 0x01, 0x86, 0x00}, 0, {}},
        {"SELECT FILE", ApduCommand(0x00, 0xA4, 0, 0, 2, two.data(), 0),
         {0x00, 0xA4, 0x00, 0x00, 0x02}, 2, {}},
        {"READ BINARY Le 239", ApduCommand(0x00, 0xB0, 0x00, 0xEF, 0, nullptr, 239),
         {0x00, 0xB0, 0x00, 0xEF, 0xEF}, 0, {}},
        {"300 data bytes", ApduCommand(0x00, 0xD6, 0, 0, 300, big.data(), 0),
         {0x00, 0xD6, 0x00, 0x00, 0x00, 0x01, 0x2C}, 300, {}},
        {"data and Le 300", ApduCommand(0x00, 0x2A, 0x9E, 0x9A, 2, two.data(), 300),
         {0x00, 0x2A, 0x9E, 0x9A, 0x02}, 2, {0x00, 0x01, 0x2C}},
        {"header bytes keep only their low byte",
         ApduCommand(0x180, 0x1E5, 0x204, 0x301, 0, nullptr, 0), {0x80, 0xE5, 0x04, 0x01, 0x00},
         0, {}},
    };
    for (const Case& c : kCases) {
        const Bytes out = Plain(c.cmd);
        // Must stop the test on a mismatch, since the slices below would run outside a shorter
        // result.
        ASSERT_EQ(out.size(), c.head.size() + c.dataLen + c.tail.size()) << c.name;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + c.head.size()), c.head) << c.name;
        EXPECT_EQ(Bytes(out.end() - c.tail.size(), out.end()), c.tail) << c.name;
    }
}

TEST(ApduPlain, RefusesALyingLcAndASmallBuffer) {
    ApduCommand cmd(0x00, 0xD6, 0, 0, 0, nullptr, 0);
    // Set after construction, so that lc claims 10 bytes while data is empty.
    cmd.lc = 10;
    uint8_t out[64] = {};
    uint32_t len = sizeof(out);
    EXPECT_EQ(SerializePlainApdu(cmd, out, &len), CKR_ARGUMENTS_BAD);
    const Bytes data(100, 1);
    ApduCommand fits(0x00, 0xD6, 0, 0, 100, data.data(), 0);
    // Set again, as the call above received it by pointer. The 100 data bytes alone exceed the 64
    // of the buffer.
    len = sizeof(out);
    EXPECT_EQ(SerializePlainApdu(fits, out, &len), CKR_ARGUMENTS_BAD);
}

TEST(ApduCommandData, ConstructorAndSetData) {
    const Bytes data = {1, 2, 3};
    const ApduCommand full(0, 0, 0, 0, 3, data.data(), 0);
    EXPECT_EQ(Bytes(full.data.begin(), full.data.end()), data);
    // A length of 3 with a null pointer leaves the data empty instead of reading through it.
    EXPECT_TRUE(ApduCommand(0, 0, 0, 0, 3, nullptr, 0).data.empty());
    ApduCommand cmd(0, 0, 0, 0, 0, nullptr, 0);
    cmd.SetData(data.data(), 2);
    EXPECT_EQ(Bytes(cmd.data.begin(), cmd.data.end()), (Bytes{1, 2}));
}

TEST(StatusWords, MapToModuleResults) {
    struct Case {
        uint16_t sw;
        CK_RV rv;
    };
    // Several status words share one result, and values with no meaning of their own, such as
    // 0xFFFF, are expected as CKR_DEVICE_ERROR.
    const Case kCases[] = {
        {0x9000, CKR_OK},
        {0x6282, CKR_DATA_LEN_RANGE}, {0x6287, CKR_DATA_LEN_RANGE}, {0x6582, CKR_DATA_LEN_RANGE},
        {0x6700, CKR_DATA_LEN_RANGE}, {0x6B00, CKR_DATA_LEN_RANGE},
        {0x6283, FS_ERR_NO_FILE}, {0x6986, FS_ERR_NO_FILE}, {0x6A82, FS_ERR_NO_FILE},
        {0x6982, CKR_USER_NOT_LOGGED_IN}, {0x6983, CKR_PIN_LOCKED},
        {0x6984, 0xA5}, {0x6985, FS_ERR_FILE_EXISTS}, {0x6A83, FS_ERR_NO_DIRECTORY},
        {0x6A84, CKR_DEVICE_MEMORY},
        {0x6A86, CKR_DEVICE_ERROR}, {0x63C2, CKR_DEVICE_ERROR}, {0xFFFF, CKR_DEVICE_ERROR},
        {0xFFFE, CKR_DEVICE_ERROR},
    };
    for (const Case& c : kCases) {
        // Printed in hex, so that a failure shows the status word as the table writes it.
        EXPECT_EQ(StatusWordToResult(c.sw), c.rv) << std::hex << c.sw;
    }
}

}  // namespace
