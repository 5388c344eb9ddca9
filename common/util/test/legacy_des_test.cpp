/*
 * Checks the DES block, ECB, padding, MAC and key-chaining functions against fixed known answers
 * and against the same results computed with mbed TLS. The Ref helpers and PadM2 build the
 * expected bytes independently of the code under test. Random input comes from generators with
 * fixed seeds, so a failure repeats on the next run. Buffers prefilled with 0xEE reveal writes
 * past the result or after a refusal.
 */
#include "common/util/legacy_des.h"

#include <gtest/gtest.h>
#include <mbedtls/des.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two digits at a time, so "4E6F" gives 4E and 6F. A single digit left at the end is dropped
// without an error.
Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Each byte takes the low eight bits of one draw. An added or removed call therefore shifts all
// data drawn later from the same generator.
Bytes RandomBytes(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (auto& v : b) v = static_cast<uint8_t>(rng());
    return b;
}

// Reference computations with mbed TLS.
Bytes RefDesEcb(const Bytes& key, const Bytes& data, bool encrypt) {
    mbedtls_des_context ctx;
    mbedtls_des_init(&ctx);
    // The direction is fixed by the key schedule: mbedtls_des_crypt_ecb runs the same way for
    // both, so choosing the wrong setkey call would silently reverse the operation.
    encrypt ? mbedtls_des_setkey_enc(&ctx, key.data()) : mbedtls_des_setkey_dec(&ctx, key.data());
    Bytes out(data.size());
    // Works on whole blocks only. The size of data must be a multiple of 8, or the last step would
    // read and write past the vectors.
    for (size_t off = 0; off < data.size(); off += 8) mbedtls_des_crypt_ecb(&ctx, &data[off], &out[off]);
    mbedtls_des_free(&ctx);
    return out;
}

// Two-key triple DES with a 16-byte key: encrypt with the first half, decrypt with the second,
// encrypt with the first again. Data must again be whole blocks.
Bytes RefDes3Ecb(const Bytes& key, const Bytes& data, bool encrypt) {
    mbedtls_des3_context ctx;
    mbedtls_des3_init(&ctx);
    encrypt ? mbedtls_des3_set2key_enc(&ctx, key.data()) : mbedtls_des3_set2key_dec(&ctx, key.data());
    Bytes out(data.size());
    for (size_t off = 0; off < data.size(); off += 8) mbedtls_des3_crypt_ecb(&ctx, &data[off], &out[off]);
    mbedtls_des3_free(&ctx);
    return out;
}

// The marker byte is added even to whole blocks, so 7 bytes become 8 but 8 bytes become 16, and
// empty data becomes one block. The result is never empty, which RefCbcLast relies on.
Bytes PadM2(Bytes data) {
    data.push_back(0x80);
    while (data.size() % 8) data.push_back(0x00);
    return data;
}

// Last block of DES-CBC under key from iv over data (a multiple of 8).
Bytes RefCbcLast(const Bytes& key, const Bytes& iv, const Bytes& data) {
    mbedtls_des_context ctx;
    mbedtls_des_init(&ctx);
    mbedtls_des_setkey_enc(&ctx, key.data());
    // The CBC call overwrites the IV it is given with the last cipher block, so it works on a copy
    // and the caller's IV stays usable for the next length.
    Bytes ivCopy = iv, out(data.size());
    mbedtls_des_crypt_cbc(&ctx, MBEDTLS_DES_ENCRYPT, data.size(), ivCopy.data(), data.data(), out.data());
    mbedtls_des_free(&ctx);
    // Needs at least one block of data; with none, end() - 8 would point before the start of the
    // vector.
    return Bytes(out.end() - 8, out.end());
}

// FIPS 46 / FIPS 81 known answers.
TEST(DesBlock, KnownAnswers) {
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const Case kCases[] = {
        {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},  // "Now is t"
        {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
        {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
        {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
    };
    for (const Case& c : kCases) {
        const Bytes key = FromHex(c.key), plain = FromHex(c.plain), cipher = FromHex(c.cipher);
        uint8_t out[8];
        DesEncryptBlock(plain.data(), key.data(), out);
        EXPECT_EQ(cipher, Bytes(out, out + 8)) << c.key << " / " << c.plain;
        DesDecryptBlock(cipher.data(), key.data(), out);
        EXPECT_EQ(plain, Bytes(out, out + 8)) << c.key << " / " << c.cipher;
    }
}

TEST(DesBlock, AgreesWithMbedTlsAndInverts) {
    std::mt19937 rng(46);
    for (int round = 0; round < 500; ++round) {
        // Random keys come with any parity bits, so neither implementation may reject a key for
        // wrong parity.
        const Bytes key = RandomBytes(rng, 8), block = RandomBytes(rng, 8);
        uint8_t enc[8], dec[8];
        DesEncryptBlock(block.data(), key.data(), enc);
        ASSERT_EQ(RefDesEcb(key, block, true), Bytes(enc, enc + 8)) << "round " << round;
        DesDecryptBlock(enc, key.data(), dec);
        ASSERT_EQ(block, Bytes(dec, dec + 8)) << "round " << round;
        // In place.
        Bytes inPlace = block;
        // Input and output are the same buffer here, so the function must not read its input again
        // after it starts writing the result.
        DesEncryptBlock(inPlace.data(), key.data(), inPlace.data());
        ASSERT_EQ(Bytes(enc, enc + 8), inPlace);
    }
}

TEST(DesBits, PackMostSignificantFirst) {
    const uint8_t bytes[8] = {0x80, 0x01, 0xA5, 0, 0, 0, 0, 0xFF};
    // One array element per bit, hence 64 for the 8 bytes. Byte n fills elements 8n to 8n+7,
    // highest bit first: the 1 of 0x01 in byte 1 lands at 15, and 0xA5 becomes 10100101 at 16 to
    // 23.
    uint8_t bits[64];
    DesBytesToBits(bytes, bits);
    EXPECT_EQ(1, bits[0]);
    EXPECT_EQ(0, bits[1]);
    EXPECT_EQ(1, bits[15]);
    EXPECT_EQ((Bytes{1, 0, 1, 0, 0, 1, 0, 1}), Bytes(bits + 16, bits + 24));
    uint8_t back[8];
    DesBitsToBytes(bits, back);
    EXPECT_EQ(Bytes(bytes, bytes + 8), Bytes(back, back + 8));
}

TEST(PadIso9797M2, AppendsMarkerAndZeros) {
    struct Case {
        int32_t length;
        int32_t padded;
    };
    const Case kCases[] = {{0, 8}, {1, 8}, {7, 8}, {8, 16}, {9, 16}, {15, 16}};
    for (const Case& c : kCases) {
        Bytes buf(32, 0xEE);
        int32_t len = c.length;
        // The length goes in as the data size and comes back as the padded size; the last argument
        // is the capacity of the buffer.
        ASSERT_EQ(1, PadIso9797M2(buf.data(), &len, static_cast<int32_t>(buf.size())));
        EXPECT_EQ(c.padded, len) << c.length;
        EXPECT_EQ(0x80, buf[c.length]) << c.length;
        for (int32_t i = c.length + 1; i < c.padded; ++i) EXPECT_EQ(0, buf[i]) << c.length;
        EXPECT_EQ(0xEE, buf[c.padded]) << c.length << ": wrote past the padding";
    }
    // Eight bytes would need 16 after padding, but the buffer holds 8: the call returns 0 and must
    // leave both the length and the data as they were.
    Bytes small(8, 0xEE);
    int32_t len = 8;
    EXPECT_EQ(0, PadIso9797M2(small.data(), &len, 8));
    EXPECT_EQ(8, len);
    EXPECT_EQ(Bytes(8, 0xEE), small);
}

// ECB helpers against mbed TLS over the padded input, at and past the bounds.
TEST(DesEcb, SingleAndTripleAgainstMbedTls) {
    std::mt19937 rng(81);
    const Bytes key8 = RandomBytes(rng, 8), key16 = RandomBytes(rng, 16);
    struct Case {
        bool triple;
        int32_t length;
        int32_t result;  // output length, or -1 when refused
    };
    // Unlike the MAC padding, whole blocks get no extra block here: 8 stays 8, 9 becomes 16 and 0
    // stays 0. The longest accepted input is 128 bytes for single and 256 for triple DES; one more
    // byte, or a negative length, gives -1.
    const Case kCases[] = {
        {false, 0, 0},    {false, 7, 8},     {false, 8, 8},      {false, 9, 16},
        {false, 127, 128}, {false, 128, 128}, {false, 129, -1},  {false, -1, -1},
        {true, 15, 16},   {true, 16, 16},    {true, 255, 256},   {true, 256, 256},
        {true, 257, -1},  {true, 1000, -1},
    };
    for (const Case& c : kCases) {
        // A length of -1 must not reach RandomBytes, where conversion to size_t would turn it into
        // an enormous size.
        const Bytes in = RandomBytes(rng, c.length > 0 ? c.length : 0);
        // Larger than the longest length tried, 1000, so output written in spite of a refusal
        // would land inside the buffer and be seen.
        Bytes out(1100, 0xEE);
        const Bytes& key = c.triple ? key16 : key8;
        const int32_t r = c.triple ? Des3EcbEncrypt(out.data(), in.data(), c.length, key.data())
                                   : DesEcbEncrypt(out.data(), in.data(), c.length, key.data());
        ASSERT_EQ(c.result, r) << (c.triple ? "3DES " : "DES ") << c.length;
        if (r < 0) {
            EXPECT_EQ(Bytes(1100, 0xEE), out) << "refused input wrote output";
            continue;
        }
        const Bytes padded = (c.length % 8) ? PadM2(in) : in;
        const Bytes enc(out.begin(), out.begin() + r);
        EXPECT_EQ(c.triple ? RefDes3Ecb(key, padded, true) : RefDesEcb(key, padded, true), enc)
            << (c.triple ? "3DES " : "DES ") << c.length;
        EXPECT_EQ(0xEE, out[r]);

        Bytes dec(1100);
        const int32_t back = c.triple ? Des3EcbDecrypt(dec.data(), enc.data(), r, key.data())
                                      : DesEcbDecrypt(dec.data(), enc.data(), r, key.data());
        ASSERT_EQ(r, back);
        // Decryption leaves the padding in place: for 9 bytes it returns 16, with the 0x80 marker
        // and zeros still there.
        EXPECT_EQ(padded, Bytes(dec.begin(), dec.begin() + r));
    }
}

// ISO/IEC 9797-1 MAC algorithms 3 and 1, computed with mbed TLS DES-CBC.
TEST(DesMac, RetailAndCbcMacAgainstMbedTls) {
    std::mt19937 rng(9797);
    const Bytes key16 = RandomBytes(rng, 16), iv = RandomBytes(rng, 8);
    const Bytes k1(key16.begin(), key16.begin() + 8), k2(key16.begin() + 8, key16.end());
    // 248 and 255 both pad to 256 bytes, the largest size accepted. 256 itself would grow to 264
    // and is among the refused lengths below.
    for (int32_t length : {0, 1, 7, 8, 9, 64, 100, 248, 255}) {
        const Bytes data = RandomBytes(rng, length);
        // The plain CBC MAC is the start of this last block. The retail MAC goes on from it:
        // decrypt with the second key half, then encrypt with the first. Both keep only the
        // leading 4 of 8 bytes.
        const Bytes last = RefCbcLast(k1, iv, PadM2(data));
        const Bytes retail = RefDesEcb(k1, RefDesEcb(k2, last, false), true);

        uint8_t mac[4];
        ASSERT_EQ(1, RetailMac(key16.data(), iv.data(), data.data(), mac, length)) << length;
        EXPECT_EQ(Bytes(retail.begin(), retail.begin() + 4), Bytes(mac, mac + 4)) << length;
        ASSERT_EQ(1, DesCbcMac(k1.data(), iv.data(), data.data(), mac, length)) << length;
        EXPECT_EQ(Bytes(last.begin(), last.begin() + 4), Bytes(mac, mac + 4)) << length;
    }
    // Holds as many bytes as the largest refused length claims, so the refusals are tested with
    // real data behind the pointer.
    const Bytes big = RandomBytes(rng, 512);
    for (int32_t length : {256, 512, -1}) {
        uint8_t mac[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(0, RetailMac(key16.data(), iv.data(), big.data(), mac, length)) << length;
        EXPECT_EQ(0, DesCbcMac(k1.data(), iv.data(), big.data(), mac, length)) << length;
        EXPECT_EQ(Bytes(4, 0xEE), Bytes(mac, mac + 4));
    }
}

TEST(DesKeyChain, BlockKeysChainFromInputOrOutput) {
    std::mt19937 rng(7);
    const Bytes v = RandomBytes(rng, 8), in = RandomBytes(rng, 24);
    for (bool chainInput : {true, false}) {
        // The first block is encrypted under v itself. Each later key is the preceding plain or
        // cipher block XOR v, always with the original v and not with the previous key.
        Bytes expected(24), key = v;
        for (size_t off = 0; off < 24; off += 8) {
            const Bytes block(in.begin() + off, in.begin() + off + 8);
            const Bytes enc = RefDesEcb(key, block, true);
            std::copy(enc.begin(), enc.end(), expected.begin() + off);
            const Bytes& chained = chainInput ? block : enc;
            for (int i = 0; i < 8; ++i) key[i] = chained[i] ^ v[i];
        }
        Bytes out(24), inPlace = in;
        auto fn = chainInput ? DesKeyChainEncryptIn : DesKeyChainEncryptOut;
        ASSERT_EQ(24, fn(in.data(), out.data(), v.data(), 24));
        EXPECT_EQ(expected, out) << (chainInput ? "In" : "Out");
        // When chaining from the input, the plain block is still needed for the next key after its
        // cipher block has replaced it, so an in-place call works only if it is kept or used
        // beforehand.
        ASSERT_EQ(24, fn(inPlace.data(), inPlace.data(), v.data(), 24));
        EXPECT_EQ(expected, inPlace) << (chainInput ? "In" : "Out") << " in place";
        EXPECT_EQ(-1, fn(in.data(), out.data(), v.data(), 20)) << "partial block";
    }
}

TEST(Des3KeyPair, EncryptsValueAndItsComplement) {
    std::mt19937 rng(3);
    const Bytes key = RandomBytes(rng, 16), x = RandomBytes(rng, 8);
    Bytes notX(8);
    // The operator ~ widens the byte to int, so 0x0F gives 0xFFFFFFF0; the cast brings it back to
    // 0xF0.
    for (int i = 0; i < 8; ++i) notX[i] = static_cast<uint8_t>(~x[i]);
    Bytes expected = RefDes3Ecb(key, x, true);
    const Bytes second = RefDes3Ecb(key, notX, true);
    expected.insert(expected.end(), second.begin(), second.end());
    uint8_t out[16];
    ASSERT_EQ(1, Des3KeyPair(key.data(), x.data(), out));
    EXPECT_EQ(expected, Bytes(out, out + 16));
}

}  // namespace
