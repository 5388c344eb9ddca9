// Block-cipher and RSA paddings and MGF1.
#define OPENSSL_SUPPRESS_DEPRECATED  // PKCS1_MGF1 serves as the reference
#include "alg/padding.h"
#include "alg/test/test_util.h"
#include "common/result_codes.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using alg_test::Bytes;

// Joins the parts in order so that a block can be spelled out field by field: Cat({{0, 1}, Fill(8,
// 0xFF), {0}, kData}) gives 2 + 8 + 1 + 5 = 16 bytes. Empty parts add nothing.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes Fill(size_t n, uint8_t v) {
    // The parentheses ask for n copies of v; braces would be read as a list of elements.
    return Bytes(n, v);
}
const Bytes kData = {0xD0, 0xD1, 0xD2, 0xD3, 0xD4};

enum class Unpad { Pkcs5, Pkcs1Type1, Pkcs1Type2, X931 };

TEST(Padding, UnpadCases) {
    struct Case {
        const char* name;
        Unpad fn;
        Bytes in;
        int32_t capacity;  // PKCS#1 only; block size for PKCS#5
        CK_RV rv;
        Bytes data;  // PKCS#5: the kept prefix
    };
    // Eight is the shortest padding run the PKCS#1 rows accept, so a good block spends 2 + 8 + 1 =
    // 11 bytes besides its data. The rows with seven bytes sit just under that limit.
    const Bytes eight = Fill(8, 0xFF);
    const Bytes rnd8 = Fill(8, 0x5A);
    const Case kCases[] = {
        {"PKCS#5 whole block of padding", Unpad::Pkcs5, Fill(8, 8), 8, CKR_OK, {}},
        {"PKCS#5 three bytes", Unpad::Pkcs5, Cat({kData, Fill(3, 3)}), 8, CKR_OK, kData},
        {"PKCS#5 byte differs", Unpad::Pkcs5, Cat({{7}, Fill(7, 8)}), 8, CKR_DATA_INVALID, {}},
        {"PKCS#5 pad beyond the block", Unpad::Pkcs5, Cat({Fill(7, 9), {9}}), 8, CKR_GENERAL_ERROR, {}},
        {"PKCS#5 pad value 0", Unpad::Pkcs5, Fill(8, 0), 8, CKR_GENERAL_ERROR, {}},
        {"PKCS#5 shorter than a block", Unpad::Pkcs5, Fill(4, 4), 8, CKR_ARGUMENTS_BAD, {}},
        {"PKCS#5 empty", Unpad::Pkcs5, {}, 8, CKR_ARGUMENTS_BAD, {}},

        {"type 1 good", Unpad::Pkcs1Type1, Cat({{0, 1}, eight, {0}, kData}), 5, CKR_OK, kData},
        {"type 1 first byte not 00", Unpad::Pkcs1Type1, Cat({{1, 1}, eight, {0}, kData}), 5,
         CKR_ARGUMENTS_BAD, {}},
        {"type 1 wrong type", Unpad::Pkcs1Type1, Cat({{0, 2}, eight, {0}, kData}), 5,
         CKR_ARGUMENTS_BAD, {}},
        {"type 1 only 7 FF", Unpad::Pkcs1Type1, Cat({{0, 1}, Fill(7, 0xFF), {0}, kData}), 5,
         CKR_ARGUMENTS_BAD, {}},
        {"type 1 01 inside the FF run", Unpad::Pkcs1Type1,
         Cat({{0, 1}, Fill(4, 0xFF), {1}, Fill(4, 0xFF), {0}, kData}), 5, CKR_GENERAL_ERROR, {}},
        {"type 1 no separator", Unpad::Pkcs1Type1, Cat({{0, 1}, Fill(14, 0xFF)}), 16,
         CKR_DATA_LEN_RANGE, {}},
        {"type 1 one byte short", Unpad::Pkcs1Type1, Cat({{0, 1}, eight, {0}, kData}), 4,
         CKR_VENDOR_BUFFER_TOO_SMALL, {}},
        {"type 1 empty data", Unpad::Pkcs1Type1, Cat({{0, 1}, eight, {0}}), 0, CKR_OK, {}},

        {"type 2 good", Unpad::Pkcs1Type2, Cat({{0, 2}, rnd8, {0}, kData}), 5, CKR_OK, kData},
        {"type 2 wrong type", Unpad::Pkcs1Type2, Cat({{0, 1}, rnd8, {0}, kData}), 5,
         CKR_ARGUMENTS_BAD, {}},
        {"type 2 only 7 padding bytes", Unpad::Pkcs1Type2, Cat({{0, 2}, Fill(7, 0x5A), {0}, kData}),
         5, CKR_DATA_LEN_RANGE, {}},
        {"type 2 no separator", Unpad::Pkcs1Type2, Cat({{0, 2}, Fill(14, 0x5A)}), 16,
         CKR_DATA_LEN_RANGE, {}},
        {"type 2 one byte short", Unpad::Pkcs1Type2, Cat({{0, 2}, rnd8, {0}, kData}), 4,
         CKR_VENDOR_BUFFER_TOO_SMALL, {}},

        {"X9.31 6A", Unpad::X931, Cat({{0x6A}, kData, {0xCC}}), 0, CKR_OK, kData},
        {"X9.31 6B BB BA", Unpad::X931, Cat({{0x6B, 0xBB, 0xBA}, kData, {0xCC}}), 0, CKR_OK, kData},
        {"X9.31 6B BA without BB", Unpad::X931, Cat({{0x6B, 0xBA}, kData, {0xCC}}), 0,
         CKR_ARGUMENTS_BAD, {}},
        {"X9.31 stray byte before BA", Unpad::X931, Cat({{0x6B, 0xBB, 0xBC, 0xBA}, kData, {0xCC}}),
         0, CKR_ARGUMENTS_BAD, {}},
        {"X9.31 no CC trailer", Unpad::X931, Cat({{0x6A}, kData, {0xCD}}), 0, CKR_ARGUMENTS_BAD, {}},
        {"X9.31 bad header", Unpad::X931, Cat({{0x6C}, kData, {0xCC}}), 0, CKR_ARGUMENTS_BAD, {}},
        {"X9.31 too short", Unpad::X931, {0x6A}, 0, CKR_ARGUMENTS_BAD, {}},
    };
    for (const Case& c : kCases) {
        // Sized from the input and not from the stated capacity, since unpadded data cannot be
        // longer than its block. The capacity in len alone decides the rows that are one byte
        // short.
        Bytes out(c.in.size() + 1, 0xEE);
        const int32_t inLen = static_cast<int32_t>(c.in.size());
        CK_RV rv = CKR_OK;
        Bytes got;
        if (c.fn == Unpad::Pkcs5) {
            // No row can yield 777, so this start value could not be taken for a real answer. It
            // is read only after CKR_OK.
            uint32_t newLen = 777;
            rv = Pkcs5Unpad(c.in.empty() ? nullptr : c.in.data(),
                            static_cast<uint32_t>(c.in.size()), static_cast<uint32_t>(c.capacity),
                            &newLen);
            // PKCS#5 unpadding copies nothing and reports how many leading bytes to keep: D0 to D4
            // followed by 03 03 03 gives 8 - 3 = 5.
            if (rv == CKR_OK) got.assign(c.in.begin(), c.in.begin() + newLen);
        } else {
            // For X9.31 the length is purely an output: it goes in as 0 and the good rows still
            // succeed. The PKCS#1 routines read it as the room available, so there it must hold
            // the capacity.
            int32_t len = c.fn == Unpad::X931 ? 0 : c.capacity;
            if (c.fn == Unpad::Pkcs1Type1) rv = Pkcs1Type1Unpad(out.data(), &len, c.in.data(), inLen);
            if (c.fn == Unpad::Pkcs1Type2) rv = Pkcs1Type2Unpad(out.data(), &len, c.in.data(), inLen);
            if (c.fn == Unpad::X931) rv = X931Unpad(out.data(), &len, c.in.data(), inLen);
            if (rv == CKR_OK) {
                got.assign(out.begin(), out.begin() + len);
            } else if (c.fn != Unpad::X931) {
                EXPECT_EQ(len, c.capacity) << c.name;  // the capacity stays on failure
            }
        }
        EXPECT_EQ(rv, c.rv) << c.name;
        if (c.rv == CKR_OK) {
            EXPECT_EQ(got, c.data) << c.name;
        }
    }
}

// A full last block still gets padding, otherwise the last data byte would be read as a pad count:
// 16 pending bytes with block 8 grow to 24. With 13 pending, three bytes of 03 bring the total to
// 16.
TEST(Padding, Pkcs5PadAppendsOneToBlockSizeBytes) {
    struct Case {
        uint32_t pending;
        uint32_t block;
        uint8_t padByte;
        uint32_t padLen;
    };
    const Case kCases[] = {{16, 8, 8, 8}, {13, 8, 3, 3}, {0, 16, 16, 16}, {15, 16, 1, 1}};
    for (const Case& c : kCases) {
        Blocker b;
        const Bytes pending(c.pending, 0x42);
        // The row with nothing pending passes length 0, possibly with a null pointer, and Append
        // has to accept that.
        ASSERT_EQ(b.Append(pending.data(), c.pending), CKR_OK);
        ASSERT_EQ(Pkcs5Pad(b, c.block), CKR_OK);
        ASSERT_EQ(b.Size(), c.pending + c.padLen) << c.pending;
        const uint8_t* p = b.Peek(b.Size(), 0);
        EXPECT_EQ(Bytes(p + c.pending, p + b.Size()), Fill(c.padLen, c.padByte)) << c.pending;
        uint32_t back = 0;
        // Unpadding gets the whole content and not just the last block, so the answer is the total
        // to keep, such as 13 out of 16.
        EXPECT_EQ(Pkcs5Unpad(p, b.Size(), c.block, &back), CKR_OK);
        EXPECT_EQ(back, c.pending);
    }
}

TEST(Padding, Pkcs1PadsLayoutAndRoundTrip) {
    const int32_t k = 128;
    // 117 is the most that fits into k = 128 with 11 bytes of overhead; 118 would need 129 and is
    // refused by both block types below.
    Bytes data(117);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
    Bytes block(k);
    ASSERT_EQ(Pkcs1Type1Pad(block.data(), k, data.data(), 117), CKR_OK);
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 11), Cat({{0, 1}, Fill(8, 0xFF), {0}}));
    EXPECT_EQ(Bytes(block.begin() + 11, block.end()), data);
    EXPECT_EQ(Pkcs1Type1Pad(block.data(), k, data.data(), 118), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(Pkcs1Type2Pad(block.data(), k, data.data(), 118), CKR_DATA_LEN_RANGE);

    for (int32_t dLen : {0, 1, 20, 117}) {
        Bytes out(k);
        int32_t len = k;
        ASSERT_EQ(Pkcs1Type1Pad(block.data(), k, data.data(), dLen), CKR_OK);
        ASSERT_EQ(Pkcs1Type1Unpad(out.data(), &len, block.data(), k), CKR_OK) << dLen;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + len), Bytes(data.begin(), data.begin() + dLen));

        ASSERT_EQ(Pkcs1Type2Pad(block.data(), k, data.data(), dLen), CKR_OK);
        EXPECT_EQ(block[0], 0);
        EXPECT_EQ(block[1], 2);
        // What remains after 00, 02 and the closing 00: 105 bytes for 20 data bytes, and the
        // minimum of 8 for 117.
        const int32_t ps = k - dLen - 3;
        // A zero among the random bytes would be taken for the separator, and the data would seem
        // to start too early.
        for (int32_t i = 0; i < ps; ++i) ASSERT_NE(block[2 + i], 0) << "random byte " << i;
        EXPECT_EQ(block[2 + ps], 0);
        // The type 1 unpadding above replaced len by the data length, so the capacity has to be
        // set again.
        len = k;
        ASSERT_EQ(Pkcs1Type2Unpad(out.data(), &len, block.data(), k), CKR_OK) << dLen;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + len), Bytes(data.begin(), data.begin() + dLen));
    }
}

TEST(Padding, X931RoundTrips) {
    const Bytes digest = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA};
    const int32_t dLen = static_cast<int32_t>(digest.size());
    struct Case {
        // Two bytes are the least, for 6A and CC. From three on the block opens with 6B and closes
        // its header with BA, and the rest is BB: with 9 extra bytes that is 9 - 3 = 6 of them.
        int32_t extra;  // k - dLen
        CK_RV padRv;
        Bytes head;     // the block's bytes before the data
        CK_RV unpadRv;
    };
    const Case kCases[] = {
        {1, CKR_VENDOR_BUFFER_TOO_SMALL, {}, CKR_OK},
        {2, CKR_OK, {0x6A}, CKR_OK},
        // 6B BA: a valid block that the parser refuses (it wants a BB).
        {3, CKR_OK, {0x6B, 0xBA}, CKR_ARGUMENTS_BAD},
        {4, CKR_OK, {0x6B, 0xBB, 0xBA}, CKR_OK},
        {9, CKR_OK, Cat({{0x6B}, Fill(6, 0xBB), {0xBA}}), CKR_OK},
        {118, CKR_OK, Cat({{0x6B}, Fill(115, 0xBB), {0xBA}}), CKR_OK},
    };
    for (const Case& c : kCases) {
        const int32_t k = dLen + c.extra;
        Bytes block(k, 0);
        ASSERT_EQ(X931Pad(block.data(), k, digest.data(), dLen), c.padRv) << c.extra;
        // After a refused padding the block holds nothing to compare or to unpad.
        if (c.padRv != CKR_OK) continue;
        EXPECT_EQ(block, Cat({c.head, digest, {0xCC}})) << c.extra;
        Bytes out(k);
        int32_t len = 0;
        ASSERT_EQ(X931Unpad(out.data(), &len, block.data(), k), c.unpadRv) << c.extra;
        if (c.unpadRv != CKR_OK) continue;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + len), digest) << c.extra;
    }
}

TEST(Padding, Mgf1MatchesOpenSsl) {
    struct Case {
        CK_MECHANISM_TYPE hashAlg;
        const EVP_MD* (*md)();
    };
    // CKM_MD5 is paired with the SHA-1 reference on purpose: Mgf1 has to answer a SHA-1 mask for
    // it, not an MD5 one or an error.
    const Case kCases[] = {
        {CKM_SHA_1, EVP_sha1},     {CKM_MD5, EVP_sha1},       {CKM_SHA256, EVP_sha256},
        {CKM_SHA384, EVP_sha384},  {CKM_SHA512, EVP_sha512},
    };
    Bytes seed(37);
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(0xA0 ^ i);
    for (const Case& c : kCases) {
        // The lengths cover no output, part of a digest, exactly one SHA-1 digest (20), one byte
        // into the next (21), exactly one SHA-512 digest (64), and longer masks that end inside a
        // digest.
        for (uint32_t maskLen : {0u, 1u, 20u, 21u, 64u, 100u, 257u}) {
            // The extra byte keeps its 0xEE on both sides, so a mask written one byte too far
            // shows up as a difference. It also leaves a real buffer when maskLen is 0.
            Bytes mine(maskLen + 1, 0xEE);
            Bytes ref(maskLen + 1, 0xEE);
            ASSERT_EQ(Mgf1(c.hashAlg, mine.data(), maskLen, seed.data(),
                           static_cast<uint32_t>(seed.size())),
                      CKR_OK);
            // PKCS1_MGF1 returns 0 for success, unlike the EVP calls, which return 1.
            ASSERT_EQ(PKCS1_MGF1(ref.data(), maskLen, seed.data(), static_cast<long>(seed.size()),
                                 c.md()),
                      0);
            EXPECT_EQ(mine, ref) << std::hex << c.hashAlg << std::dec << " len " << maskLen;
        }
    }
}

}  // namespace
