// The bytes of the two container files, and reading them back.
#include "common/containers/cont_mgr_map_file.h"
#include "common/test/container_objects.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace container_test;

// The tests pin the exact bytes that EncodeContainerFiles writes for a container map, then rebuild
// a map from them with ApplyCmapFile for names and flags and ApplyFidFile for key file ids.
// TwoContainersWithAGap supplies the same map to both directions. Expected files are written as
// patches over zeros, so bytes that should stay empty are compared as well. Key sizes, which go
// into the container map file, are also tested on their own.
struct Patch {
    size_t offset;
    Bytes bytes;
};

// Each patch must end within size, because std::copy does not check; where patches overlap, the
// later one wins.
Bytes Build(size_t size, std::initializer_list<Patch> patches) {
    Bytes out(size, 0);
    for (const Patch& p : patches) {
        std::copy(p.bytes.begin(), p.bytes.end(), out.begin() + p.offset);
    }
    return out;
}

// Indexes 0 and 2 are used and 1 is left out, so both files need an empty record in the middle to
// keep container 2 at its position.
std::map<uint32_t, ContainerRecord> TwoContainersWithAGap() {
    std::map<uint32_t, ContainerRecord> map;
    ContainerRecord& first = map[0];
    first.SetName(L"AB");
    first.defaultFlag = 1;
    first.blocks[1].objects[kSlotPrivateKey] = RsaKey(CKO_PRIVATE_KEY, Bytes(128, 0xC3), true, 0xA020);
    first.blocks[1].objects[kSlotPublicKey] = RsaKey(CKO_PUBLIC_KEY, Bytes(128, 0xC3), true, 0x8000);

    ContainerRecord& third = map[2];
    third.SetName(std::wstring(45, L'x'));
    ObjPtr p256 = EcKey(CKO_PUBLIC_KEY, kOidP256, Bytes(64, 1));
    SetUlong(p256, CKA_VENDOR_KEY_FID, 0x8020);
    third.blocks[0].objects[kSlotPublicKey] = p256;
    ObjPtr p192 = EcKey(CKO_PRIVATE_KEY, kOidP192, Bytes(48, 2));
    SetUlong(p192, CKA_VENDOR_KEY_FID, 0xA060);
    third.blocks[1].objects[kSlotPrivateKey] = p192;
    // This key has no file id, so its place in the id file stays 0, but it still supplies the
    // 192-bit size of its block.
    third.blocks[1].objects[kSlotPublicKey] = EcKey(CKO_PUBLIC_KEY, kOidP192, Bytes(48, 2));
    return map;
}

TEST(ContainerMapFile, GoldenBytesWithAGap) {
    Bytes fids, cmap;
    ASSERT_EQ(CKR_OK, EncodeContainerFiles(TwoContainersWithAGap(), fids, cmap));

    Bytes name39;
    // Names are stored as 16-bit characters, low byte first. 39 of them fill 78 of the 80 name
    // bytes, and the last two stay zero.
    for (int i = 0; i < 39; ++i) {
        name39.push_back('x');
        name39.push_back(0);
    }
    // A record has 86 bytes: 80 for the name, a flag byte, a zero byte, then the key size of block
    // 0 and of block 1 as 16-bit values, low byte first. Thus 0x00, 0x04 is 0x0400, or 1024 bits.
    // The flag byte is 0x01 for a used record, with 0x02 added for the default one.
    const Bytes expectCmap = Build(3 * 86, {
        {0, {'A', 0, 'B', 0}},
        {80, {0x03, 0x00, 0x00, 0x00, 0x00, 0x04}},  // default; 0 and 1024 bits
        {2 * 86, name39},                              // cut at 39 characters
        {2 * 86 + 80, {0x01, 0x00, 0x00, 0x01, 0xC0, 0x00}},  // 256 and 192 bits
    });
    EXPECT_EQ(expectCmap, cmap);

    // A 24-byte header is followed by 24 bytes for each container. Block b starts at 8 * b with
    // the private key's id and has the public key's 4 bytes later, so container 0, block 1 begins
    // at 24 + 8.
    const Bytes expectFids = Build(24 + 3 * 24, {
        {0, {0x01}},
        {24 + 8, {0x20, 0xA0, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00}},
        {24 + 2 * 24 + 4, {0x20, 0x80, 0x00, 0x00, 0x60, 0xA0, 0x00, 0x00}},
    });
    EXPECT_EQ(expectFids, fids);
}

// An RSA size is the modulus length times 8 (128 bytes give 1024), while an EC size depends on the
// curve: an unlisted or shortened curve identifier is an error even with a well-sized point.
TEST(ContainerMapFile, KeySizes) {
    struct Case {
        const char* name;
        ObjPtr key;
        CK_RV rv;
        uint16_t bits;
    };
    ObjPtr dh = NewObj(CKO_PUBLIC_KEY);
    SetUlong(dh, CKA_KEY_TYPE, CKK_DH);
    const Case kCases[] = {
        {"RSA-1024", RsaKey(CKO_PUBLIC_KEY, Bytes(128, 1)), CKR_OK, 1024},
        {"RSA-2048", RsaKey(CKO_PUBLIC_KEY, Bytes(256, 1)), CKR_OK, 2048},
        {"P-256", EcKey(CKO_PUBLIC_KEY, kOidP256, Bytes(64, 1)), CKR_OK, 256},
        {"P-192", EcKey(CKO_PUBLIC_KEY, kOidP192, Bytes(48, 1)), CKR_OK, 192},
        {"other curve", EcKey(CKO_PUBLIC_KEY, Bytes{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22},
                              Bytes(96, 1)), CKR_GENERAL_ERROR, 0},
        {"cut P-256 oid", EcKey(CKO_PUBLIC_KEY, Bytes(kOidP256.begin(), kOidP256.end() - 1),
                                Bytes(64, 1)), CKR_GENERAL_ERROR, 0},
        {"DH", dh, CKR_GENERAL_ERROR, 0},
        {"no key type", NewObj(CKO_PUBLIC_KEY), CKR_VENDOR_NOT_FOUND, 0},
    };
    for (const Case& c : kCases) {
        uint16_t bits = 0;
        EXPECT_EQ(c.rv, GetKeyObjectBits(c.key.get(), bits)) << c.name;
        if (c.rv == CKR_OK) {
            EXPECT_EQ(c.bits, bits) << c.name;
        }
    }

    // A block: the public key's size, the private key's when that fails,
    // 0 without a public key; a failure of both stops the encoding.
    ContainerBlock onlyPrivate;
    onlyPrivate.objects[kSlotPrivateKey] = RsaKey(CKO_PRIVATE_KEY, Bytes(128, 1));
    // Starting from 9 shows that the 0 below was really written.
    uint16_t bits = 9;
    EXPECT_EQ(CKR_OK, GetBlockKeyBits(onlyPrivate, bits));
    EXPECT_EQ(0, bits);
    ContainerBlock fallback = onlyPrivate;
    fallback.objects[kSlotPublicKey] = dh;
    EXPECT_EQ(CKR_OK, GetBlockKeyBits(fallback, bits));
    EXPECT_EQ(1024, bits);

    std::map<uint32_t, ContainerRecord> bad;
    bad[0].blocks[0].objects[kSlotPublicKey] = dh;
    bad[0].blocks[0].objects[kSlotPrivateKey] = dh;
    // The outputs start with a marker byte, so the last check shows that a failed encoding leaves
    // fids untouched.
    Bytes fids = {7}, cmap = {7};
    EXPECT_EQ(CKR_GENERAL_ERROR, EncodeContainerFiles(bad, fids, cmap));
    EXPECT_EQ(Bytes{7}, fids);
}

TEST(ContainerMapFile, ReadBack) {
    const std::map<uint32_t, ContainerRecord> written = TwoContainersWithAGap();
    Bytes fids, cmap;
    ASSERT_EQ(CKR_OK, EncodeContainerFiles(written, fids, cmap));

    std::map<uint32_t, ContainerRecord> read;
    // The map is filled beforehand to show that the file decides which containers exist: record 1
    // is all zero and index 5 lies beyond the three records, so both entries go.
    read[1].SetName(L"gone: zero record");
    read[5].SetName(L"gone: past the end");
    ApplyCmapFile(cmap, read);
    ASSERT_EQ(2u, read.size());
    EXPECT_EQ(L"AB", read[0].name);
    EXPECT_EQ(1, read[0].defaultFlag);
    // The characters past 39 were lost on writing and do not come back.
    EXPECT_EQ(std::wstring(39, L'x'), read[2].name);
    EXPECT_EQ(0, read[2].defaultFlag);

    // The file ids stay recorded for placing keys later.
    ASSERT_TRUE(ApplyFidFile(fids, read));
    EXPECT_TRUE(read[0].HasRecordedFid(0xA020));
    EXPECT_TRUE(read[2].HasRecordedFid(0xA060));
    EXPECT_FALSE(read[2].HasRecordedFid(0));

    // A record whose private-key file differs drops the key held there.
    std::map<uint32_t, ContainerRecord> held = TwoContainersWithAGap();
    Bytes changed = fids;
    // Offset 32 is the low byte of the private key's id in container 0, block 1; the public key's
    // id, four bytes further on, is unchanged and so that key stays.
    changed[24 + 8] = 0x40;  // 0xA020 -> 0xA040
    ASSERT_TRUE(ApplyFidFile(changed, held));
    EXPECT_FALSE(held[0].blocks[1].objects[kSlotPrivateKey]);
    EXPECT_TRUE(held[0].blocks[1].objects[kSlotPublicKey]);

    // A lone header of zeros, without the leading 0x01 that the encoder writes, is refused.
    EXPECT_FALSE(ApplyFidFile(Bytes(24, 0), held));
}

}  // namespace
