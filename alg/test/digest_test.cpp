// Software digests: published vectors, splits, the output-length protocol.
#include "alg/alg_factory.h"
#include "alg/alg_factory_hard.h"
#include "alg/digest_soft.h"
#include "alg/test/test_util.h"
#include "alg/variants_hard.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <typeinfo>

namespace {

using alg_test::Bytes;
using alg_test::FromHex;
using alg_test::FromText;

// CreateDigest returns a base Alg pointer, and dynamic_cast gives null both for a null pointer and
// for an object that is not an AlgMultiPart. EXPECT_EQ records a failed creation without stopping,
// so the caller may receive an empty pointer. The result owns the object.
std::unique_ptr<AlgMultiPart> NewDigest(CK_MECHANISM_TYPE type) {
    AlgFactory factory(nullptr);
    CK_MECHANISM mech{type, nullptr, 0};
    Alg* alg = nullptr;
    EXPECT_EQ(factory.CreateDigest(&mech, &alg), CKR_OK) << std::hex << type;
    return std::unique_ptr<AlgMultiPart>(dynamic_cast<AlgMultiPart*>(alg));
}

// 56 bytes. With a 64-byte block, padding needs at least one marker byte and an 8-byte length, and
// 56 + 9 = 65 no longer fits, so a second block is hashed.
const std::string kTwoBlock = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 112 bytes, the same case for the 128-byte blocks of SHA-384 and SHA-512: 112 + 1 + 16 = 129, one
// byte too many for a single block.
const std::string kTwoBlock512 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
    "mnopqrstnopqrstu";
// 80 bytes: more than one 64-byte MD5 block, and exactly five 16-byte MD2 blocks, after which MD2
// still appends a full block of padding.
const std::string kDigits =
    "12345678901234567890123456789012345678901234567890123456789012345678901234567890";

// One known answer. The decoded length of hex also serves as the expected digest size, so a
// truncated string would fail the size checks too.
struct Vector {
    const char* name;
    CK_MECHANISM_TYPE mech;
    // Copied from the strings above during start-up. They must stay defined before the table,
    // because globals in one file are initialised in order of definition.
    std::string message;
    const char* hex;
};

// RFC 1319 (MD2), RFC 1321 (MD5), FIPS 180-2 (SHA family).
const Vector kVectors[] = {
    {"MD2 empty", CKM_MD2, "", "8350e5a3e24c153df2275c9f80692773"},
    {"MD2 abc", CKM_MD2, "abc", "da853b0d3f88d99b30283a69e6ded6bb"},
    {"MD2 message digest", CKM_MD2, "message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
    {"MD2 alphabet", CKM_MD2, "abcdefghijklmnopqrstuvwxyz", "4e8ddff3650292ab5a4108c3aa47940b"},
    {"MD2 digits", CKM_MD2, kDigits, "d5976f79d83d3a0dc9806c3c66f3efd8"},
    {"MD5 empty", CKM_MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"MD5 abc", CKM_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"MD5 message digest", CKM_MD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"MD5 digits", CKM_MD5, kDigits, "57edf4a22be3c955ac49da2e2107b67a"},
    {"SHA-1 abc", CKM_SHA_1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"SHA-1 two blocks", CKM_SHA_1, kTwoBlock, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"SHA-224 abc", CKM_SHA224, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {"SHA-224 two blocks", CKM_SHA224, kTwoBlock,
     "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
    {"SHA-256 abc", CKM_SHA256, "abc",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"SHA-256 two blocks", CKM_SHA256, kTwoBlock,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"SHA-384 abc", CKM_SHA384, "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {"SHA-384 two blocks", CKM_SHA384, kTwoBlock512,
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    {"SHA-512 abc", CKM_SHA512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
     "454d4423643ce80e2a9ac94fa54ca49f"},
    {"SHA-512 two blocks", CKM_SHA512, kTwoBlock512,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
     "c7d329eeb6dd26545e96e55b874be909"},
};

// Runs each vector through Execute in one call, then eight times through Init, Update and Final
// with the message cut at random places. Both paths must give the same published digest.
TEST(DigestSoft, PublishedVectorsInOneCallAndInRandomSplits) {
    // The fixed seed makes mt19937 produce the same splits on each run, so a failing round can be
    // repeated.
    std::mt19937 rng(1319);
    for (const Vector& v : kVectors) {
        const Bytes expect = FromHex(v.hex);
        const Bytes msg = FromText(v.message);
        auto alg = NewDigest(v.mech);
        ASSERT_TRUE(alg) << v.name;
        // GetBlockSize reports the digest length here, not the block size of the hash: 20 for
        // SHA-1, although it works on 64-byte blocks.
        EXPECT_EQ(alg->GetBlockSize(), expect.size()) << v.name;

        // 64 bytes hold the longest digest in the table, SHA-512. Execute replaces the capacity in
        // len with the real length, and the resize below lets the comparison check length and
        // content together.
        Bytes out(64, 0);
        uint32_t len = static_cast<uint32_t>(out.size());
        // Execute is called on a new object without Init, so it has to set up the hash state
        // itself.
        ASSERT_EQ(alg->Execute(msg.data(), static_cast<uint32_t>(msg.size()), out.data(), &len),
                  CKR_OK);
        out.resize(len);
        EXPECT_EQ(out, expect) << v.name;

        for (int round = 0; round < 8; ++round) {
            auto split = NewDigest(v.mech);
            ASSERT_EQ(split->Init(nullptr, nullptr), CKR_OK);
            size_t off = 0;
            while (off < msg.size()) {
                // The remainder gives 0 to 69, so some updates are empty and some exceed a 64-byte
                // block. min keeps the last piece inside the message. For an empty message the
                // loop never runs, and Final directly follows Init.
                const size_t chunk =
                    std::min(msg.size() - off, static_cast<size_t>(rng() % 70));
                ASSERT_EQ(split->Update(msg.data() + off, static_cast<uint32_t>(chunk), nullptr,
                                        nullptr),
                          CKR_OK);
                off += chunk;
            }
            // Sized to exactly the digest, so Final must accept a buffer with no spare room.
            Bytes got(expect.size());
            len = static_cast<uint32_t>(got.size());
            ASSERT_EQ(split->Final(got.data(), &len), CKR_OK);
            EXPECT_EQ(got, expect) << v.name << " round " << round;
        }
    }
}

// Final with a null output is a size query, and Final with too small a capacity is an error that
// reports the needed length. Neither may pad or close the hash, which is shown by adding more
// input afterwards and still getting the digest of "abc".
TEST(DigestSoft, SizeQueryAndShortBufferLeaveTheContextUsable) {
    struct Case {
        CK_MECHANISM_TYPE mech;
        // Capacity claimed for the refused call: 19 is one byte below the SHA-1 length, 32 is half
        // the SHA-512 length.
        uint32_t shortCapacity;
        const char* hexOfAbc;
    };
    const Case kCases[] = {
        {CKM_SHA_1, 19, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {CKM_SHA512, 32,
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fe"
         "ebbd454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const Case& c : kCases) {
        const Bytes expect = FromHex(c.hexOfAbc);
        const uint32_t l = static_cast<uint32_t>(expect.size());
        auto alg = NewDigest(c.mech);
        ASSERT_EQ(alg->Init(nullptr, nullptr), CKR_OK);
        ASSERT_EQ(alg->Update(reinterpret_cast<const uint8_t*>("ab"), 2, nullptr, nullptr), CKR_OK);
        uint32_t len = 0;
        // The capacity is 0 here, yet the answer must be CKR_OK, because a null output only asks
        // for the length.
        EXPECT_EQ(alg->Final(nullptr, &len), CKR_OK);
        EXPECT_EQ(len, l);
        // The buffer really has l bytes and only len claims fewer. The 0xEE filler then shows that
        // the refused call wrote nothing, not even a partial digest.
        Bytes out(l, 0xEE);
        len = c.shortCapacity;
        EXPECT_EQ(alg->Final(out.data(), &len), CKR_VENDOR_BUFFER_TOO_SMALL);
        EXPECT_EQ(len, l);
        EXPECT_EQ(out, Bytes(l, 0xEE));
        // Completes "ab" to "abc". Had either earlier Final finished the state, this update or the
        // digest below would fail.
        ASSERT_EQ(alg->Update(reinterpret_cast<const uint8_t*>("c"), 1, nullptr, nullptr), CKR_OK);
        len = l;
        EXPECT_EQ(alg->Final(out.data(), &len), CKR_OK);
        EXPECT_EQ(out, expect);
    }
}

// Execute must start from a clean state: the pending "zzz" may not enter the digest of "abc". The
// test then covers its length and null-input checks.
TEST(DigestSoft, ExecuteDigestsItsInputAlone) {
    auto alg = NewDigest(CKM_SHA256);
    ASSERT_EQ(alg->Init(nullptr, nullptr), CKR_OK);
    ASSERT_EQ(alg->Update(reinterpret_cast<const uint8_t*>("zzz"), 3, nullptr, nullptr), CKR_OK);
    Bytes out(32);
    // Without a length the output must hold the digest.
    ASSERT_EQ(alg->Execute(reinterpret_cast<const uint8_t*>("abc"), 3, out.data(), nullptr),
              CKR_OK);
    EXPECT_EQ(out, FromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // One byte short of the 32 needed; the refusal writes 32 back into len.
    uint32_t len = 31;
    EXPECT_EQ(alg->Execute(reinterpret_cast<const uint8_t*>("abc"), 3, out.data(), &len),
              CKR_VENDOR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 32u);
    // len now holds 32, so capacity cannot cause this refusal; it comes from the null input with a
    // non-zero length.
    EXPECT_EQ(alg->Execute(nullptr, 3, out.data(), &len), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(alg->GetOpKind(), AlgOpKind::Digest);
}

// The token variants of five digests compute like their software bases and
// are never handed out: no token registration, and a token factory asked for
// these digests gives the software classes.
TEST(DigestHardVariants, ComputeLikeTheSoftwareBaseAndAreNeverCreated) {
    struct Case {
        CK_MECHANISM_TYPE mech;
        // Builds the variant directly, bypassing the factory, since the factory is expected never
        // to return this class.
        AlgHardCreator create;
        // A reference, because type_info cannot be copied; the object behind typeid lives until
        // the program ends.
        const std::type_info& variant;
    };
    const Case kCases[] = {
        {CKM_MD2, CreateTokenAlg<MD2Hard>, typeid(MD2Hard)},
        {CKM_MD5, CreateTokenAlg<MD5Hard>, typeid(MD5Hard)},
        {CKM_SHA224, CreateTokenAlg<SHA224Hard>, typeid(SHA224Hard)},
        {CKM_SHA384, CreateTokenAlg<SHA384Hard>, typeid(SHA384Hard)},
        {CKM_SHA512, CreateTokenAlg<SHA512SHard>, typeid(SHA512SHard)},
    };
    size_t count = 0;
    const TokenAlgEntry* table = TokenAlgTable(&count);
    AlgFactoryHard factory(nullptr);
    // Loads every entry of the token table into the factory, so the CreateDigest calls below run
    // with all token registrations in place.
    for (size_t i = 0; i < count; ++i) factory.Register(table[i].mechanism, table[i].creator);
    for (const Case& c : kCases) {
        std::unique_ptr<AlgMultiPart> variant(dynamic_cast<AlgMultiPart*>(c.create(nullptr)));
        ASSERT_TRUE(variant) << std::hex << c.mech;
        // Dereferencing makes typeid report the dynamic class of the object, not AlgMultiPart.
        EXPECT_EQ(typeid(*variant), c.variant);
        EXPECT_EQ(variant->GetOpKind(), AlgOpKind::Digest) << std::hex << c.mech;
        // Reuses the published vectors of this mechanism. One variant object serves them all, five
        // in the case of MD2, so Init must reset what the previous Final left behind.
        for (const Vector& v : kVectors) {
            if (v.mech != c.mech) continue;
            const Bytes msg = FromText(v.message);
            ASSERT_EQ(variant->Init(nullptr, nullptr), CKR_OK) << v.name;
            ASSERT_EQ(variant->Update(msg.data(), static_cast<uint32_t>(msg.size()), nullptr,
                                      nullptr),
                      CKR_OK)
                << v.name;
            Bytes out(64, 0);
            uint32_t len = static_cast<uint32_t>(out.size());
            ASSERT_EQ(variant->Final(out.data(), &len), CKR_OK) << v.name;
            out.resize(len);
            EXPECT_EQ(out, FromHex(v.hex)) << v.name;
        }

        // A table entry for the same mechanism is allowed as long as its creator builds some other
        // class.
        for (size_t i = 0; i < count; ++i) {
            if (table[i].mechanism != c.mech) continue;
            std::unique_ptr<Alg> probe(table[i].creator(nullptr));
            EXPECT_NE(typeid(*probe), c.variant) << std::hex << c.mech;
        }
        CK_MECHANISM mech{c.mech, nullptr, 0};
        Alg* made = nullptr;
        ASSERT_EQ(factory.CreateDigest(&mech, &made), CKR_OK) << std::hex << c.mech;
        // Takes ownership before the check, so the object is freed whatever the result.
        std::unique_ptr<Alg> owned(made);
        EXPECT_NE(typeid(*owned), c.variant) << std::hex << c.mech;
    }
}

}  // namespace
