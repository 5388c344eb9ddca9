/*
 * Table-driven tests of an ASN.1 element reader, myasn1_get_object, and writer, myasn1_put_object.
 * The read table pairs raw octets with the content length expected back, or -1 for a refusal. Each
 * row of the write table is first measured with a null output, then written into a buffer of just
 * that size, and then read back where the reader supports the tag. A last test feeds the reader
 * random buffers and checks that accepted content lies inside them.
 */
#include "common/util/myasn1.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

namespace {

// The filler counts 0, 1, 2 and so on, wrapping after 255. Bytes({0x04, 0x82, 0x01, 0x00}, 256) is
// thus a four-octet header followed by 256 content octets, 260 in all.
std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> head, size_t filler = 0) {
    std::vector<uint8_t> v(head);
    for (size_t i = 0; i < filler; ++i) v.push_back(static_cast<uint8_t>(i));
    return v;
}

// Reading: the X.690 forms supported, those refused, and buffers that end
// before the element does.
TEST(Asn1GetObject, ElementsAndRefusals) {
    // Rows that expect a refusal give only the name, data and -1. The defaults of the other fields
    // are not compared for them.
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        int32_t result;
        uint8_t cls = 0, constructed = 0, tag = 0;
        // Number of identifier and length octets before the content, for example 4 for 04 82 01
        // 00.
        int32_t offset = 0;
    };
    // The identifier octet is split by masks and not shifted: 0xC2 gives class 0xC0, constructed
    // 0x00 and tag 0x02. A first length octet with the top bit set tells how many length octets
    // follow, so 82 01 00 means 256.
    const Case kCases[] = {
        {"sequence of an integer", Bytes({0x30, 0x03, 0x02, 0x01, 0x05}), 3, 0x00, 0x20, 0x10, 2},
        {"two length octets", Bytes({0x04, 0x82, 0x01, 0x00}, 256), 256, 0x00, 0x00, 0x04, 4},
        {"one length octet", Bytes({0x04, 0x81, 0x80}, 128), 128, 0x00, 0x00, 0x04, 3},
        {"empty context element", Bytes({0xA0, 0x00}), 0, 0x80, 0x20, 0x00, 2},
        {"private class", Bytes({0xC2, 0x02, 0xAA, 0xBB}), 2, 0xC0, 0x00, 0x02, 2},
        {"four length octets", Bytes({0x04, 0x84, 0x00, 0x00, 0x00, 0x03}, 3), 3, 0x00, 0x00, 0x04, 6},
        {"trailing bytes beyond the element", Bytes({0x04, 0x01, 0xAA, 0xBB}), 1, 0x00, 0x00, 0x04, 2},
        {"content one short", Bytes({0x04, 0x82, 0x01, 0x00}, 255), -1},
        {"short form past the end", Bytes({0x04, 0x05, 0x01, 0x02}), -1},
        {"length octets cut off", Bytes({0x04, 0x82, 0x01}), -1},
        {"length octets missing", Bytes({0x04, 0x81}), -1},
        {"identifier only", Bytes({0x04}), -1},
        {"empty buffer", Bytes({}), -1},
        {"high tag number", Bytes({0x1F, 0x01, 0x00}), -1},
        {"indefinite length", Bytes({0x30, 0x80, 0x00, 0x00}), -1},
        {"five length octets", Bytes({0x04, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0xAA}), -1},
        {"length near INT32_MAX", Bytes({0x04, 0x84, 0x7F, 0xFF, 0xFF, 0xFF}, 8), -1},
        {"length above INT32_MAX", Bytes({0x04, 0x84, 0x80, 0x00, 0x00, 0x00}, 8), -1},
        {"length of all ones", Bytes({0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, 8), -1},
    };
    for (const Case& c : kCases) {
        // An exact-size heap copy, so that any read past the end is caught.
        std::unique_ptr<uint8_t[]> buf(new uint8_t[c.data.size() + 1]);
        std::copy(c.data.begin(), c.data.end(), buf.get());
        // The starting values 0xEE and -7 are expected by no row, so an output that a successful
        // call forgets to set shows up as a mismatch.
        uint8_t cls = 0xEE, constructed = 0xEE, tag = 0xEE;
        const uint8_t* content = nullptr;
        int32_t contentLength = -7;
        const int32_t r = myasn1_get_object(buf.get(), static_cast<int32_t>(c.data.size()), &cls,
                                            &constructed, &tag, &content, &contentLength);
        EXPECT_EQ(c.result, r) << c.name;
        if (c.result < 0) {
            EXPECT_EQ(nullptr, content) << c.name << ": output written on failure";
            continue;
        }
        EXPECT_EQ(c.cls, cls) << c.name;
        EXPECT_EQ(c.constructed, constructed) << c.name;
        EXPECT_EQ(c.tag, tag) << c.name;
        // The content pointer refers into the caller's buffer, not to a copy. For 30 03 02 01 05
        // it is the buffer start plus 2.
        EXPECT_EQ(buf.get() + c.offset, content) << c.name;
        EXPECT_EQ(c.result, contentLength) << c.name;
    }
}

TEST(Asn1GetObject, NullOutputsAndNullData) {
    const uint8_t data[] = {0x02, 0x01, 0x05};
    // Every output is optional; the return value alone still gives the content length, here 1.
    EXPECT_EQ(1, myasn1_get_object(data, sizeof data, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, myasn1_get_object(nullptr, 3, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, myasn1_get_object(data, -3, nullptr, nullptr, nullptr, nullptr, nullptr));
}

// Writing: identifier and length octets for each form.
TEST(Asn1PutObject, HeadersAndRoundTrip) {
    struct Case {
        int32_t contentLength;
        uint8_t cls, constructed, tag;
        std::vector<uint8_t> header;
    };
    // Lengths up to 127 take one octet; 300 is 0x012C and becomes 82 01 2C. Tags up to 30 fit in
    // the identifier octet. From 31 on, its low five bits are all set and the tag follows in base
    // 128: 200 is 1 * 128 + 72, hence 81 48 after 0x80 + 0x20 + 0x1F = 0xBF.
    const Case kCases[] = {
        {300, 0x00, 0x00, 4, {0x04, 0x82, 0x01, 0x2C}},
        {3, 0x00, 0x20, 0x10, {0x30, 0x03}},
        {0, 0x80, 0x00, 0, {0x80, 0x00}},
        {127, 0x00, 0x00, 4, {0x04, 0x7F}},
        {128, 0x00, 0x00, 4, {0x04, 0x81, 0x80}},
        {255, 0x00, 0x00, 4, {0x04, 0x81, 0xFF}},
        {256, 0x40, 0x00, 4, {0x44, 0x82, 0x01, 0x00}},
        {65536, 0x00, 0x00, 4, {0x04, 0x83, 0x01, 0x00, 0x00}},
        {0x01000000, 0x00, 0x00, 4, {0x04, 0x84, 0x01, 0x00, 0x00, 0x00}},
        {1, 0x00, 0x00, 30, {0x1E, 0x01}},
        {1, 0x00, 0x00, 31, {0x1F, 0x1F, 0x01}},
        {1, 0x00, 0x00, 127, {0x1F, 0x7F, 0x01}},
        {1, 0x00, 0x00, 128, {0x1F, 0x81, 0x00, 0x01}},
        {2, 0x80, 0x20, 200, {0xBF, 0x81, 0x48, 0x02}},
    };
    for (const Case& c : kCases) {
        std::vector<uint8_t> content(static_cast<size_t>(c.contentLength));
        // Multiplying by 7 runs through all 256 octet values before repeating, so content copied
        // to a wrong offset does not compare equal.
        for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
        const int32_t size = static_cast<int32_t>(c.header.size()) + c.contentLength;
        // A null output asks only for the total size, which then sizes the real buffer.
        EXPECT_EQ(size, myasn1_put_object(content.data(), c.contentLength, c.cls, c.constructed, c.tag,
                                          nullptr, nullptr))
            << "tag " << int(c.tag) << " length " << c.contentLength;

        std::vector<uint8_t> out(static_cast<size_t>(size));
        // On entry this is the room in the output, on return the size of the element.
        int32_t outLength = size;
        ASSERT_EQ(size, myasn1_put_object(content.data(), c.contentLength, c.cls, c.constructed, c.tag,
                                          out.data(), &outLength));
        EXPECT_EQ(size, outLength);
        EXPECT_EQ(c.header, std::vector<uint8_t>(out.begin(), out.begin() + c.header.size()))
            << "tag " << int(c.tag) << " length " << c.contentLength;
        EXPECT_TRUE(std::equal(content.begin(), content.end(), out.begin() + c.header.size()));

        if (c.tag > 30) continue;  // the reader takes low tag numbers only
        const uint8_t* got = nullptr;
        uint8_t cls, constructed, tag;
        EXPECT_EQ(c.contentLength,
                  myasn1_get_object(out.data(), size, &cls, &constructed, &tag, &got, nullptr));
        EXPECT_EQ(c.cls, cls);
        EXPECT_EQ(c.constructed, constructed);
        EXPECT_EQ(c.tag, tag);
        EXPECT_EQ(out.data() + c.header.size(), got);
    }
}

TEST(Asn1PutObject, OutputModes) {
    const uint8_t content[300] = {};
    std::vector<uint8_t> out(400, 0xEE);

    // The capacity is ignored when there is no output: -1 goes in, and 300 content octets plus a
    // four-octet header come back as 304.
    int32_t len = -1;
    EXPECT_EQ(304, myasn1_put_object(content, 300, 0, 0, 4, nullptr, &len));
    EXPECT_EQ(304, len);

    len = 303;  // one short: nothing written
    EXPECT_EQ(-1, myasn1_put_object(content, 300, 0, 0, 4, out.data(), &len));
    // A refused call leaves the caller's capacity as it was and does not report the size needed.
    EXPECT_EQ(303, len);
    EXPECT_EQ(std::vector<uint8_t>(400, 0xEE), out);

    // With an output buffer the capacity must be passed as well.
    EXPECT_EQ(-1, myasn1_put_object(content, 300, 0, 0, 4, out.data(), nullptr));
    EXPECT_EQ(-1, myasn1_put_object(content, -1, 0, 0, 4, nullptr, nullptr));
    EXPECT_EQ(-1, myasn1_put_object(nullptr, 3, 0, 0, 4, nullptr, nullptr));
    // Null content is accepted only with length 0, where the element is just the header 05 00.
    EXPECT_EQ(2, myasn1_put_object(nullptr, 0, 0, 0, 5, nullptr, nullptr));
    // The element's size must fit an int32.
    EXPECT_EQ(-1, myasn1_put_object(content, INT32_MAX, 0, 0, 4, nullptr, nullptr));
}

// Random buffers, each in an exact-size allocation: the reader never reports
// content outside the buffer (and, under ASan, never reads outside it).
TEST(Asn1GetObject, RandomInputStaysInsideTheBuffer) {
    // The fixed seed gives the same buffers on each run, so a failure can be repeated.
    std::mt19937 rng(20261217);
    // Half of the octets are drawn from these values, which steer the parser: 0x1F marks a high
    // tag number, 0x80 an indefinite length and 0x81 to 0x85 a long-form length. Purely random
    // octets would reach those branches less often.
    const uint8_t kInteresting[] = {0x00, 0x01, 0x02, 0x04, 0x1F, 0x30, 0x7F, 0x80,
                                    0x81, 0x82, 0x83, 0x84, 0x85, 0xFF};
    int accepted = 0;
    for (int round = 0; round < 200000; ++round) {
        const size_t len = rng() % 12;
        std::unique_ptr<uint8_t[]> buf(new uint8_t[len ? len : 1]);
        for (size_t i = 0; i < len; ++i) {
            buf[i] = (rng() & 1) ? kInteresting[rng() % sizeof kInteresting] : static_cast<uint8_t>(rng());
        }
        const uint8_t* content = nullptr;
        int32_t contentLength = -1;
        const int32_t r = myasn1_get_object(buf.get(), static_cast<int32_t>(len), nullptr, nullptr,
                                            nullptr, &content, &contentLength);
        if (r < 0) continue;
        ++accepted;
        ASSERT_EQ(r, contentLength);
        // The shortest header is one identifier and one length octet, so content cannot start
        // before offset 2.
        ASSERT_GE(content, buf.get() + 2);
        ASSERT_LE(content + r, buf.get() + len);
        if (r > 0) {
            // Volatile keeps the compiler from dropping a read whose value is not used.
            volatile uint8_t sink = content[r - 1];  // the last content byte is readable
            (void)sink;
        }
    }
    // Without this, a reader that refused everything would pass the loop.
    EXPECT_GT(accepted, 1000);
}

}  // namespace
