// Card files and keys against the virtual card.
#include "common/result_codes.h"
#include "common/test/token_vcard_fixture.h"
#include "testing/ipc_sandbox.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cstring>

namespace {

using vcardtoken::Bytes;

constexpr uint8_t INS_READ_BINARY = 0xB0;
constexpr uint8_t INS_UPDATE_BINARY = 0xD6;
constexpr uint8_t INS_CREATE_FILE = 0xE0;
constexpr uint8_t INS_DELETE_FILE = 0xE4;
constexpr uint8_t INS_SELECT = 0xA4;
constexpr uint8_t INS_GENERATE = 0x46;
constexpr uint8_t INS_WRITE_RSA = 0xE7;
constexpr uint8_t INS_READ_PUBLIC_KEY = 0xB4;
constexpr uint8_t AC_OPEN = 0x90;
constexpr uint16_t DATA_FID = 0x5010;

const uint8_t kDfName[16] = {'T', 'E', 'S', 'T', '-', 'D', 'F'};

// Adjacent bytes differ by 7 modulo 256, and because 7 is odd the values repeat only after 256
// bytes. A piece that lands at the wrong offset therefore shows up in a comparison: with seed 3,
// byte 0 is 3 and byte 239 is 140 (3 + 1673 = 1676, modulo 256).
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// The data field of a plain command with a one-byte Lc.
Bytes DataOf(const Bytes& apdu) {
    // Less than a header and Lc gives an empty result. Otherwise byte 4 is taken as Lc without
    // further checks, so the caller must pass a command that really has a data field with that
    // many bytes behind it. A trailing Le is left out.
    if (apdu.size() < 5) return {};
    return Bytes(apdu.begin() + 5, apdu.begin() + 5 + apdu[4]);
}

class CardFiles : public vcardtoken::TokenOnVirtualCard {
protected:
    // A token over a formatted card, the user logged in (files of the
    // application directory are made and deleted with a PIN).
    CTokenWren* Prepare(const char* profile) {
        CTokenWren* token = InsertWithPins(profile);
        // Any failure of the setup comes back as nullptr, so callers assert on the pointer before
        // they use it. The logs are cleared last, which keeps the commands of the setup and the
        // login out of the counts the tests make.
        if (token == nullptr || Login(USER_PIN_ID, pins_.user) != CKR_OK) return nullptr;
        ClearLogs();
        return token;
    }
};

TEST_F(CardFiles, ReadAndWriteGoIn239BytePiecesAtTheirOffsets) {
    REQUIRE_IPC_SANDBOX();
    // The expected pieces are the same for the three profiles: the split must not depend on which
    // profile is in use.
    for (const char* profile : {"aes", "des3", "plain"}) {
        CTokenWren* token = Prepare(profile);
        ASSERT_NE(token, nullptr) << profile;
        // The file is larger than the 500 bytes moved below, so the end of the file plays no part
        // in how the transfer is split.
        ASSERT_EQ(token->CreateBinaryFile(DATA_FID, 600, AC_OPEN, AC_OPEN, AC_OPEN), CKR_OK)
            << profile;
        const Bytes data = Pattern(500, 3);
        ClearLogs();
        ASSERT_EQ(token->UpdateBinary(DATA_FID, 0, data.data(), 500), CKR_OK) << profile;
        Bytes back(500, 0);
        ASSERT_EQ(token->ReadBinary(DATA_FID, back.data(), 0, 500), CKR_OK) << profile;
        EXPECT_EQ(back, data) << profile;

        struct Piece {
            uint8_t p1, p2;
            uint32_t len;
        };
        // P1 and P2 hold the file offset, high byte first. 500 bytes split into 239 + 239 + 22, at
        // offsets 0, 239 (0x00EF) and 478 (0x01DE).
        const Piece kPieces[] = {{0x00, 0x00, 239}, {0x00, 0xEF, 239}, {0x01, 0xDE, 22}};
        const auto reads = Logged(INS_READ_BINARY);
        const auto writes = Logged(INS_UPDATE_BINARY);
        // The counts are asserted, not just expected, because the loop below indexes three entries
        // in both logs.
        ASSERT_EQ(reads.size(), 3u) << profile;
        ASSERT_EQ(writes.size(), 3u) << profile;
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(reads[i].p1, kPieces[i].p1) << profile << " read " << i;
            EXPECT_EQ(reads[i].p2, kPieces[i].p2) << profile << " read " << i;
            EXPECT_EQ(reads[i].le, kPieces[i].len) << profile << " read " << i;
            EXPECT_EQ(writes[i].p1, kPieces[i].p1) << profile << " write " << i;
            EXPECT_EQ(writes[i].p2, kPieces[i].p2) << profile << " write " << i;
            EXPECT_EQ(writes[i].dataLen, kPieces[i].len) << profile << " write " << i;
        }

        // A part in the middle: offsets are counted from the start of the file.
        Bytes part(300, 0);
        // Without this the three reads from above would still be in the log and the count of 2
        // below would not hold.
        ClearLogs();
        ASSERT_EQ(token->ReadBinary(DATA_FID, part.data(), 100, 300), CKR_OK) << profile;
        EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + 100)) << profile;
        const auto partReads = Logged(INS_READ_BINARY);
        ASSERT_EQ(partReads.size(), 2u) << profile;
        // 300 bytes from offset 100 take two reads, 239 and then 61 bytes. The second starts at
        // 339, which is P1 = 0x01 and P2 = 0x53. An offset counted from the start of the caller's
        // buffer would give 239 instead.
        EXPECT_EQ(partReads[1].p1 << 8 | partReads[1].p2, 100 + 239) << profile;
    }
}

// In READ BINARY and UPDATE BINARY the top bit of P1 turns the rest of P1 into a short file
// identifier, so a plain offset has only 15 bits. The rule checked here is that offset + length
// must stay at or below 0x7FFF, for reads and writes alike.
TEST_F(CardFiles, RangesReachingTheShortFileIdBitAreRefusedUnsent) {
    REQUIRE_IPC_SANDBOX();
    CTokenWren* token = Prepare("plain");
    ASSERT_NE(token, nullptr);
    ASSERT_EQ(token->CreateBinaryFile(DATA_FID, 16, AC_OPEN, AC_OPEN, AC_OPEN), CKR_OK);
    struct Case {
        uint32_t offset;
        uint32_t len;
        bool refused;
    };
    // The edge lies between 0x7FFE + 1 = 0x7FFF, which is let through, and 0x7FFF + 1 = 0x8000,
    // which is refused. 0xFFFFFFFF + 2 wraps to 1 in 32 bits, so a test of the bare sum would miss
    // it. 0x10000 cut to 16 bits would look like offset 0, and it is refused even with length 0.
    const Case kCases[] = {
        {0x7FFF, 1, true},        {0x8000, 1, true},          {0x7F00, 0x100, true},
        {0xFFFF, 2, true},        {0xFFFFFFFF, 2, true},      {0x10000, 0, true},
        {0x7FFE, 1, false},       {0, 16, false},
    };
    // Sized for the longest range in the table, 0x100 bytes, in case such a range were let through
    // by mistake.
    Bytes buf(0x100, 0);
    for (const Case& c : kCases) {
        // One clearing covers the read and the write that follow, so the empty log below speaks
        // for both.
        ClearLogs();
        const CK_RV read = token->ReadBinary(DATA_FID, buf.data(), c.offset, c.len);
        const CK_RV write = token->UpdateBinary(DATA_FID, c.offset, buf.data(), c.len);
        if (c.refused) {
            EXPECT_EQ(read, CKR_ARGUMENTS_BAD) << c.offset << "+" << c.len;
            EXPECT_EQ(write, CKR_ARGUMENTS_BAD) << c.offset << "+" << c.len;
            EXPECT_TRUE(endpoint_->sent.empty()) << c.offset << "+" << c.len;
        } else {
            // Only the argument check is under test. The file has 16 bytes, so a range at 0x7FFE
            // lies far behind its end and may well fail for another reason; the result just must
            // not be the argument error.
            EXPECT_NE(read, CKR_ARGUMENTS_BAD) << c.offset << "+" << c.len;
            EXPECT_NE(write, CKR_ARGUMENTS_BAD) << c.offset << "+" << c.len;
        }
    }
}

TEST_F(CardFiles, CreateSelectWriteDeleteAndRecreate) {
    REQUIRE_IPC_SANDBOX();
    CTokenWren* token = Prepare("aes");
    ASSERT_NE(token, nullptr);
    ASSERT_EQ(token->CreateBinaryFile(DATA_FID, 32, AC_OPEN, AC_OPEN, AC_OPEN), CKR_OK);
    uint32_t size = 0;
    ASSERT_EQ(token->SelectFileWithSize(DATA_FID, &size), CKR_OK);
    EXPECT_EQ(size, 32u);
    // The file gets non-zero content first. Otherwise the zeros read after the second creation
    // would not show that the old content is gone.
    const Bytes data = Pattern(32, 9);
    ASSERT_EQ(token->UpdateBinary(DATA_FID, 0, data.data(), 32), CKR_OK);

    // Creating it again replaces it: a new, empty file of the new size.
    ClearLogs();
    ASSERT_EQ(token->CreateBinaryFile(DATA_FID, 64, AC_OPEN, AC_OPEN, AC_OPEN), CKR_OK);
    const auto creates = Logged(INS_CREATE_FILE);
    ASSERT_FALSE(creates.empty());
    // The first CREATE FILE is answered 0x6985 because the file exists. The token then deletes the
    // file and sends the creation again, which ends in 0x9000. Hence the checks on the first and
    // last entry and on exactly one deletion.
    EXPECT_EQ(creates.front().sw, 0x6985);
    EXPECT_EQ(creates.back().sw, 0x9000);
    const auto deletes = Logged(INS_DELETE_FILE);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].sw, 0x9000);
    ASSERT_EQ(token->SelectFileWithSize(DATA_FID, &size), CKR_OK);
    EXPECT_EQ(size, 64u);
    // Filled with 0xAA so that bytes the read fails to deliver cannot pass for the zeros of a new
    // file.
    Bytes back(64, 0xAA);
    ASSERT_EQ(token->ReadBinary(DATA_FID, back.data(), 0, 64), CKR_OK);
    EXPECT_EQ(back, Bytes(64, 0));

    std::vector<uint16_t> fids;
    ASSERT_EQ(token->CreateBinaryFile(DATA_FID + 1, 8, AC_OPEN, AC_OPEN, AC_OPEN), CKR_OK);
    // Makes the application directory current before the listing, since the calls above selected a
    // file inside it.
    ASSERT_EQ(token->SelectFile(APP_DF_FID), CKR_OK);
    ASSERT_EQ(token->ListFiles(fids), CKR_OK);
    // DATA_FID appears once although it was created twice, and it comes before the file made after
    // it. The comparison is exact, so the order of the listing counts as well.
    EXPECT_EQ(fids, (std::vector<uint16_t>{0x3F02, PIN_LIMITS_FID, DATA_FID, DATA_FID + 1}));

    ASSERT_EQ(token->DeleteFile(DATA_FID), CKR_OK);
    EXPECT_EQ(token->SelectFile(DATA_FID), FS_ERR_NO_FILE);
    // A file that is not there, and a secret-key slot (which has no file,
    // so nothing is sent), both count as deleted.
    EXPECT_EQ(token->DeleteFile(DATA_FID), CKR_OK);
    ClearLogs();
    EXPECT_EQ(token->DeleteFile(0x0503), CKR_OK);
    EXPECT_TRUE(endpoint_->sent.empty());

    // A read of a file that is missing stops at the SELECT.
    ClearLogs();
    EXPECT_EQ(token->ReadBinary(DATA_FID, back.data(), 0, 8), FS_ERR_NO_FILE);
    EXPECT_TRUE(Logged(INS_READ_BINARY).empty());
}

// "File not found" answers for the current directory only: with the MF
// current (as after a card reset that nobody set up again), a file of the
// application directory is still there, and only a file that the
// application directory does not hold either counts as deleted. After a
// reset in the middle of a write, the write is sent again to its file.
TEST_F(CardFiles, NotFoundCountsAsDeletedOnlyForAFileKnownToBeGone) {
    REQUIRE_IPC_SANDBOX();
    CTokenWren* token = Prepare("aes");
    ASSERT_NE(token, nullptr);
    ASSERT_EQ(token->CreateBinaryFile(DATA_FID, 32, AC_OPEN, AC_OPEN, AC_OPEN), CKR_OK);
    struct Case {
        const char* what;
        uint16_t fid;
    };
    // DATA_FID was created above, so it has to be found in its directory and really deleted.
    // DATA_FID + 1 was not created in this test, so it must pass as deleted although there is
    // nothing to delete.
    const Case kCases[] = {
        {"a file of the application directory, the MF current", DATA_FID},
        {"a file that is gone", DATA_FID + 1},
    };
    for (const Case& c : kCases) {
        // Selected anew in each pass, because the deletion in the pass before may have left
        // another directory current.
        ASSERT_EQ(token->SelectFile(MF_FID), CKR_OK) << c.what;
        EXPECT_EQ(token->DeleteFile(c.fid), CKR_OK) << c.what;
        // The card itself is asked for its files. CKR_OK alone would not tell a real deletion from
        // a "not found" answer that was wrongly taken as success.
        const std::vector<uint16_t> ids = card_->FileIds();
        EXPECT_EQ(std::count(ids.begin(), ids.end(), c.fid), 0) << c.what << ": still on the card";
    }

    // The card resets right after running a write: the write reaches the
    // same file again once the session is set up.
    ASSERT_EQ(token->CreateBinaryFile(DATA_FID, 32, AC_OPEN, AC_OPEN, AC_OPEN), CKR_OK);
    // 32 bytes fit into one UPDATE BINARY, so the write that is repeated is the whole write and
    // not a later piece of it.
    const Bytes data = Pattern(32, 5);
    card_->Knobs().fault = {vcard::TestKnobs::FaultPlan::Kind::kResetAfter, 2, 0};
    EXPECT_EQ(token->UpdateBinary(DATA_FID, 0, data.data(), 32), CKR_OK);
    // The fault plan must be used up. If it were still armed, the reset would not have happened
    // and the successful write would prove nothing about recovery.
    EXPECT_EQ(card_->Knobs().fault.kind, vcard::TestKnobs::FaultPlan::Kind::kNone);
    Bytes back(32, 0);
    ASSERT_EQ(token->ReadBinary(DATA_FID, back.data(), 0, 32), CKR_OK);
    EXPECT_EQ(back, data);
}

TEST_F(CardFiles, CardDataObjects) {
    REQUIRE_IPC_SANDBOX();
    CTokenWren* token = Prepare("des3");
    ASSERT_NE(token, nullptr);
    uint8_t serial[16] = {};
    ASSERT_EQ(token->GetSerialNumber(serial), CKR_OK);
    // The serial number fills all 16 bytes and has no terminating zero, so the string is built
    // with an explicit length.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(serial), 16), card_->Settings().serialNumber);
    uint32_t free = 0;
    ASSERT_EQ(token->GetFreeMemory(&free), CKR_OK);
    EXPECT_GT(free, 0u);
    EXPECT_EQ(free % 1024, 0u);
    const uint8_t prefix[4] = {0xC0, 0xFF, 0xEE, 0x01};
    uint8_t marker[4] = {};
    ASSERT_EQ(token->GetCardMarker(marker), CKR_OK);
    // The marker is compared twice: first with the configured value, then, after PutCardData81,
    // with the new prefix. The second comparison shows that the marker is read from the card and
    // is not simply the configured constant.
    EXPECT_EQ(std::memcmp(marker, GetProductConfig().CARD_MARKER, 4), 0);
    ASSERT_EQ(token->PutCardData81(prefix), CKR_OK);
    ASSERT_EQ(token->GetCardMarker(marker), CKR_OK);
    EXPECT_EQ(std::memcmp(marker, prefix, 4), 0);
    EXPECT_TRUE(token->IsCorrectStore(0, 0));
}

// The templates and key commands as the card receives them (plain profile,
// so the bytes are in the clear).
TEST_F(CardFiles, KeyFileTemplatesAndKeyCommandsAreSentAsTheCardExpects) {
    REQUIRE_IPC_SANDBOX();
    CTokenWren* token = Prepare("plain");
    ASSERT_NE(token, nullptr);

    ASSERT_EQ(token->CreateRsaKeyFiles(0x8000, 0xA020, 2048), CKR_OK);
    const auto rsa = Sent(INS_CREATE_FILE);
    ASSERT_EQ(rsa.size(), 2u);
    // Tag 0x62 wraps the template. Inside, 0x83 is the file id, 0x85 the key size in bits (2048 =
    // 0x0800) and 0x86 eight access bytes. The length 0x1A is 4 + 4 + 4 + 10 + 4 = 26.
    EXPECT_EQ(DataOf(rsa[0]), (Bytes{0x62, 0x1A, 0x82, 0x02, 0x12, 0x00, 0x83, 0x02, 0x80, 0x00,
                                     0x85, 0x02, 0x08, 0x00, 0x86, 0x08, 0x90, 0xB6, 0xB6, 0x96,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0x87, 0x02, 0x00, 0x66}));
    // The private-key file differs in the descriptor (0x11 instead of 0x12), in its first access
    // byte (0xFF instead of 0x90) and in having no tag 0x87, which makes it four bytes shorter:
    // 0x16 = 22.
    EXPECT_EQ(DataOf(rsa[1]), (Bytes{0x62, 0x16, 0x82, 0x02, 0x11, 0x00, 0x83, 0x02, 0xA0, 0x20,
                                     0x85, 0x02, 0x08, 0x00, 0x86, 0x08, 0xFF, 0xB6, 0xB6, 0x96,
                                     0xFF, 0xFF, 0xFF, 0xFF}));

    // Both files exist: each is deleted and made again.
    ClearLogs();
    ASSERT_EQ(token->CreateRsaKeyFiles(0x8000, 0xA020, 2048), CKR_OK);
    const auto again = Logged(INS_CREATE_FILE);
    // The files are handled one after the other: refused, deleted and created for the public key,
    // then the same for the private key. Creating both before deleting either would give another
    // order of status words.
    ASSERT_EQ(again.size(), 4u);
    EXPECT_EQ(again[0].sw, 0x6985);
    EXPECT_EQ(again[1].sw, 0x9000);
    EXPECT_EQ(again[2].sw, 0x6985);
    EXPECT_EQ(again[3].sw, 0x9000);
    EXPECT_EQ(Logged(INS_DELETE_FILE).size(), 2u);

    ClearLogs();
    ASSERT_EQ(token->CreateEccKeyFiles(0x8020, 0xA040, 256), CKR_OK);
    const auto ec = Sent(INS_CREATE_FILE);
    ASSERT_EQ(ec.size(), 2u);
    // The same layout as for RSA, with descriptors 0x14 and 0x13 and the curve size in bits under
    // 0x85 (256 = 0x0100).
    EXPECT_EQ(DataOf(ec[0]), (Bytes{0x62, 0x1A, 0x82, 0x02, 0x14, 0x00, 0x83, 0x02, 0x80, 0x20,
                                    0x85, 0x02, 0x01, 0x00, 0x86, 0x08, 0x90, 0xB6, 0xB6, 0x96,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0x87, 0x02, 0x00, 0x66}));
    EXPECT_EQ(DataOf(ec[1]), (Bytes{0x62, 0x16, 0x82, 0x02, 0x13, 0x00, 0x83, 0x02, 0xA0, 0x40,
                                    0x85, 0x02, 0x01, 0x00, 0x86, 0x08, 0xFF, 0xB6, 0xB6, 0x96,
                                    0xFF, 0xFF, 0xFF, 0xFF}));

    ClearLogs();
    // Here the size under 0x85 is a single byte, so the template is 4 + 4 + 3 + 10 = 21 (0x15)
    // bytes long. The two access arguments land in the first and fourth access byte, and the
    // others stay 0xFF.
    ASSERT_EQ(token->CreateKeyFile(0x3F05, 0x10, 0x90, 0x9F), CKR_OK);
    EXPECT_EQ(DataOf(Sent(INS_CREATE_FILE).at(0)),
              (Bytes{0x62, 0x15, 0x82, 0x02, 0x10, 0x00, 0x83, 0x02, 0x3F, 0x05, 0x85, 0x01, 0x10,
                     0x86, 0x08, 0x90, 0xFF, 0xFF, 0x9F, 0xFF, 0xFF, 0xFF, 0xFF}));

    // The private-key file goes first in GENERATE KEY PAIR.
    ClearLogs();
    // The results are left alone on purpose: the check is about the bytes sent, and these hold
    // whether or not the card can generate a key pair.
    token->GenerateRsaKeyPair(0x8000, 0xA020, 1024);
    token->GenerateEccKeyPair(0x8020, 0xA040, 256);
    const auto gen = Sent(INS_GENERATE);
    ASSERT_EQ(gen.size(), 2u);
    EXPECT_EQ(Bytes(gen[0].begin(), gen[0].begin() + 5), (Bytes{0x00, 0x46, 0x00, 0x00, 0x07}));
    // After the leading 0x01 come the key size in bits (1024 = 0x0400), the private file and the
    // public file. The method takes the public file first, so the two ids change places on the way
    // to the card. For EC the leading byte is 0x02.
    EXPECT_EQ(DataOf(gen[0]), (Bytes{0x01, 0x04, 0x00, 0xA0, 0x20, 0x80, 0x00}));
    EXPECT_EQ(DataOf(gen[1]), (Bytes{0x02, 0x01, 0x00, 0xA0, 0x40, 0x80, 0x20}));

    ClearLogs();
    ASSERT_EQ(token->CreateDf(0x7A40, kDfName, 0x0123, 0x90, 0x96, 0xB6), CKR_OK);
    Bytes df = {0x62, 0x28, 0x82, 0x02, 0x38, 0x00, 0x83, 0x02, 0x7A, 0x40, 0x84, 0x10};
    // The name goes out at its full 16 bytes, including the nine zeros behind "TEST-DF", because
    // tag 0x84 announces 0x10 bytes. The template is then 4 + 4 + 18 + 4 + 10 = 40 (0x28) bytes
    // long.
    df.insert(df.end(), kDfName, kDfName + 16);
    df.insert(df.end(), {0x85, 0x02, 0x01, 0x23, 0x86, 0x08, 0x90, 0x96, 0xFF, 0xB6, 0xFF, 0xFF,
                         0xFF, 0xFF});
    EXPECT_EQ(DataOf(Sent(INS_CREATE_FILE).at(0)), df);
}

TEST_F(CardFiles, RsaPublicExponentIsWrittenWithoutLeadingZeros) {
    REQUIRE_IPC_SANDBOX();
    CTokenWren* token = Prepare("plain");
    ASSERT_NE(token, nullptr);
    const Bytes modulus = Pattern(128, 0x81);
    struct Case {
        const char* name;
        Bytes exponent;
        size_t modulusLen;
        CK_RV rv;
        Bytes written;  // the exponent as sent; empty when nothing is sent
    };
    // Leading zeros are dropped first, and what is left must be 1 or 3 bytes long: 00 01 00 01
    // becomes 01 00 01, while 01 01 and 01 00 00 01 are refused. Zero leaves nothing and fails
    // too. The modulus may have 64 to 256 bytes, so 63 and 257 fall just outside.
    const Case kCases[] = {
        {"65537 in 4 bytes", {0x00, 0x01, 0x00, 0x01}, 128, CKR_OK, {0x01, 0x00, 0x01}},
        {"65537 in 3 bytes", {0x01, 0x00, 0x01}, 128, CKR_OK, {0x01, 0x00, 0x01}},
        {"3", {0x00, 0x00, 0x03}, 64, CKR_OK, {0x03}},
        {"4 significant bytes", {0x01, 0x00, 0x00, 0x01}, 128, CKR_ARGUMENTS_BAD, {}},
        {"2 bytes", {0x01, 0x01}, 128, CKR_ARGUMENTS_BAD, {}},
        {"zero", {0x00, 0x00}, 128, CKR_ARGUMENTS_BAD, {}},
        {"empty", {}, 128, CKR_ARGUMENTS_BAD, {}},
        {"modulus too short", {0x03}, 63, CKR_ARGUMENTS_BAD, {}},
        {"modulus too long", {0x03}, 257, CKR_ARGUMENTS_BAD, {}},
    };
    for (const Case& c : kCases) {
        ClearLogs();
        const Bytes n = Pattern(c.modulusLen, 0x81);
        // The card has no key file 0x8000 here: only what is sent counts.
        const CK_RV rv = token->WriteRsaPublicKey(0x8000, n, c.exponent);
        const auto sent = Sent(INS_WRITE_RSA);
        if (c.rv != CKR_OK) {
            EXPECT_EQ(rv, c.rv) << c.name;
            EXPECT_TRUE(sent.empty()) << c.name;
            continue;
        }
        // For accepted input the return value is not checked, only that something was sent,
        // because the write itself has no file to go to.
        ASSERT_FALSE(sent.empty()) << c.name;
        EXPECT_EQ(sent[0][2], 0x01) << c.name;
        // The exponent is the first command of the write. Its data field is the file id, high byte
        // first, followed by the trimmed exponent; for 65537 that is 80 00 01 00 01.
        Bytes expected = {0x80, 0x00};
        expected.insert(expected.end(), c.written.begin(), c.written.end());
        EXPECT_EQ(DataOf(sent[0]), expected) << c.name;
    }

    // The private key needs a private exponent as long as the modulus.
    ClearLogs();
    // 127 bytes against a modulus of 128: one byte short is enough for a refusal before any
    // command goes out.
    EXPECT_EQ(token->WriteRsaPrivateKey(0xA020, modulus, Pattern(127, 1), {0x03}, false),
              CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(endpoint_->sent.empty());
}

// READ PUBLIC KEY answers scripted on the card's side.
TEST_F(CardFiles, PublicKeyAnswersAreCheckedBeforeAnythingIsCopied) {
    REQUIRE_IPC_SANDBOX();
    CTokenWren* token = Prepare("plain");
    ASSERT_NE(token, nullptr);
    const Bytes e = {0x01, 0x00, 0x01};
    const Bytes n = Pattern(128, 0x40);
    // The RSA answer is a two-byte length and the exponent, then the modulus length and the
    // modulus, 2 + 3 + 4 + 128 = 137 bytes in all. The EC answer further down is X and Y, each
    // behind a two-byte length, 68 bytes in all.
    Bytes rsa = {0x00, 0x03};
    rsa.insert(rsa.end(), e.begin(), e.end());
    rsa.insert(rsa.end(), {0x00, 0x00, 0x00, 0x80});
    rsa.insert(rsa.end(), n.begin(), n.end());
    const Bytes x = Pattern(32, 0x10);
    const Bytes y = Pattern(32, 0x20);
    Bytes ec = {0x00, 0x20};
    ec.insert(ec.end(), x.begin(), x.end());
    ec.insert(ec.end(), {0x00, 0x20});
    ec.insert(ec.end(), y.begin(), y.end());
    auto withSw = [](Bytes b) {
        b.insert(b.end(), {0x90, 0x00});
        return b;
    };
    auto cut = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + n); };
    Bytes rsaLongN = rsa;
    // 0x180 is 384, but only 128 bytes follow. The case gives a 512-byte buffer, so the refusal
    // has to come from the length of the answer and not from the room.
    rsaLongN[rsa.size() - 128 - 2] = 0x01;  // N = 0x180 runs past the end

    struct Case {
        const char* name;
        bool isEc;
        Bytes answer;   // without the status word
        uint32_t room;  // capacity of the first component's buffer
        bool nullBuffers;
        CK_RV rv;
        uint32_t len1, len2;  // lengths reported (for 0 and 0x10004)
    };
    // A buffer that is too small still reports the length needed, and null buffers ask for the
    // lengths alone and succeed even with room 0. The cut answers end inside a field: 4 bytes
    // leave two of three exponent bytes, 8 bytes lack the last byte of the modulus length, and 35
    // bytes hold half of the length of Y.
    const Case kCases[] = {
        {"rsa", false, rsa, 256, false, CKR_OK, 128, 3},
        {"rsa exact room", false, rsa, 128, false, CKR_OK, 128, 3},
        {"rsa short buffer", false, rsa, 100, false, CKR_VENDOR_BUFFER_TOO_SMALL, 128, 3},
        {"rsa length query", false, rsa, 0, true, CKR_OK, 128, 3},
        {"rsa modulus past the end", false, cut(rsa, rsa.size() - 1), 256, false,
         CKR_DEVICE_ERROR, 0, 0},
        {"rsa modulus length past the end", false, rsaLongN, 512, false, CKR_DEVICE_ERROR, 0, 0},
        {"rsa exponent past the end", false, cut(rsa, 4), 256, false, CKR_DEVICE_ERROR, 0, 0},
        {"rsa no N bytes", false, cut(rsa, 8), 256, false, CKR_DEVICE_ERROR, 0, 0},
        {"one byte", false, {0x00}, 256, false, CKR_DEVICE_ERROR, 0, 0},
        {"empty", false, {}, 256, false, CKR_DEVICE_ERROR, 0, 0},
        {"ec", true, ec, 32, false, CKR_OK, 32, 32},
        {"ec short buffer", true, ec, 31, false, CKR_VENDOR_BUFFER_TOO_SMALL, 32, 32},
        {"ec y past the end", true, cut(ec, ec.size() - 1), 64, false, CKR_DEVICE_ERROR, 0, 0},
        {"ec no Y byte", true, cut(ec, 35), 64, false, CKR_DEVICE_ERROR, 0, 0},
    };
    for (const Case& c : kCases) {
        endpoint_->scripted[INS_READ_PUBLIC_KEY] = withSw(c.answer);
        // The buffers are always 512 bytes long, whatever room is announced. A copy that ignored
        // the announced room would thus stay inside the memory and show up as changed 0xEE bytes.
        Bytes out1(512, 0xEE);
        Bytes out2(512, 0xEE);
        uint32_t len1 = c.room;
        uint32_t len2 = 512;
        uint8_t* b1 = c.nullBuffers ? nullptr : out1.data();
        uint8_t* b2 = c.nullBuffers ? nullptr : out2.data();
        const CK_RV rv = c.isEc ? token->ReadEccPublicKey(0x8000, b1, &len1, b2, &len2)
                                : token->ReadRsaPublicKey(0x8000, b1, &len1, b2, &len2);
        EXPECT_EQ(rv, c.rv) << c.name;
        // With a malformed answer the lengths are not compared, so the zeros in those rows of the
        // table promise nothing about what the caller finds there.
        if (rv != CKR_DEVICE_ERROR) {
            EXPECT_EQ(len1, c.len1) << c.name;
            EXPECT_EQ(len2, c.len2) << c.name;
        }
        if (rv == CKR_OK && !c.nullBuffers) {
            // The first buffer receives the modulus and the second the exponent, the reverse of
            // their order in the card's answer. For EC the order stays X, Y.
            EXPECT_EQ(cut(out1, len1), c.isEc ? x : n) << c.name;
            EXPECT_EQ(cut(out2, len2), c.isEc ? y : e) << c.name;
        } else {
            EXPECT_EQ(out1, Bytes(512, 0xEE)) << c.name << ": nothing copied";
            EXPECT_EQ(out2, Bytes(512, 0xEE)) << c.name << ": nothing copied";
        }
    }
    const Bytes sent = Sent(INS_READ_PUBLIC_KEY).at(0);
    // The data field is just the two-byte file id, and it is the same for RSA and EC. The kind of
    // key shows only in how the answer is taken apart.
    EXPECT_EQ(sent, (Bytes{0x80, 0xB4, 0x00, 0x00, 0x02, 0x80, 0x00}));
}

TEST_F(CardFiles, SecretKeyAndComponentWritesCarryTheirPrefix) {
    REQUIRE_IPC_SANDBOX();
    CTokenWren* token = Prepare("plain");
    ASSERT_NE(token, nullptr);
    const Bytes key = Pattern(16, 0x33);
    token->WriteSecretKey(0x11, key.data(), 16);
    const auto sent = Sent(0xE5);
    ASSERT_EQ(sent.size(), 1u);
    // The key number 0x11 travels in P2 and P1 is 0x05. In the data field a single 0x00 stands
    // before the 16 key bytes, so the prefix here is one byte, not a file id.
    EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 4), (Bytes{0x80, 0xE5, 0x05, 0x11}));
    Bytes expected = {0x00};
    expected.insert(expected.end(), key.begin(), key.end());
    EXPECT_EQ(DataOf(sent[0]), expected);

    ClearLogs();
    const Bytes point = Pattern(64, 0x44);
    token->WriteEccPublicKey(0x8020, point.data(), 64);
    token->WriteEccPrivateKey(0xA040, point.data(), 32);
    const auto ec = Sent(0xE9);
    ASSERT_EQ(ec.size(), 2u);
    // P1 tells the two writes apart: 0x02 for the public point and 0x01 for the private value.
    // Both data fields start with the file id, so the 64-byte point gives Lc = 66.
    EXPECT_EQ(ec[0][2], 0x02);
    EXPECT_EQ(ec[1][2], 0x01);
    EXPECT_EQ(ec[0][4], 66);
    EXPECT_EQ(DataOf(ec[1])[0], 0xA0);
    EXPECT_EQ(DataOf(ec[1])[1], 0x40);

    ClearLogs();
    // The length must be refused before the data is read, because the buffer passed here has only
    // 64 bytes.
    EXPECT_EQ(token->WriteRsaComponent(0x02, 0x8000, point.data(), 499), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(endpoint_->sent.empty());
}

}  // namespace

namespace {

// Key pairs made by the card, read back with READ PUBLIC KEY and checked
// against a signature of the card's private key.
class CardKeyPairs : public CardFiles {
protected:
    // The card's signature over msg with the private key in prvFid: SET of
    // the signature template, the card's hash, the signature.
    Bytes CardSign(uint8_t ref, uint16_t prvFid, const Bytes& msg, int32_t hashLen) {
        // Tag 0x80 carries the algorithm reference and tag 0x81 the id of the private-key file,
        // high byte first: 0xA020 becomes A0 20.
        const uint8_t crt[7] = {0x80, 0x01, ref, 0x81, 0x02, static_cast<uint8_t>(prvFid >> 8),
                                static_cast<uint8_t>(prvFid)};
        ApduCommand set(0x00, 0x22, 0x41, 0xB6, sizeof(crt), crt, 0);
        if (token_->Transmit(set, nullptr, nullptr, false) != SW_OK) return {};
        // The card computes the hash from the message itself and keeps it for the next command.
        // The three commands therefore depend on their order: key and algorithm, then hash, then
        // signature. A failure at any of them returns an empty result, which the size checks of
        // the callers catch.
        ApduCommand hash(0x00, 0x2A, 0x90, 0x80, static_cast<int32_t>(msg.size()), msg.data(),
                         hashLen);
        uint8_t digest[64];
        uint32_t digestLen = sizeof(digest);
        if (token_->Transmit(hash, digest, &digestLen, true) != SW_OK) return {};
        // No data is sent: the card signs the hash it has just made. The digest returned above is
        // not used again.
        ApduCommand sign(0x00, 0x2A, 0x9E, 0x9A, 0, nullptr, 0);
        Bytes sig(512);
        uint32_t sigLen = static_cast<uint32_t>(sig.size());
        if (token_->Transmit(sign, sig.data(), &sigLen, true) != SW_OK) return {};
        // The buffer starts at 512 bytes and is cut to what the card returned, so the size of the
        // result is the true length of the signature.
        sig.resize(sigLen);
        return sig;
    }

    // Skips when the card does not generate key pairs.
    bool CardGenerates() {
        const auto gen = Logged(INS_GENERATE);
        // 0x6D00 and 0x6E00 mean that the instruction or the class is not supported. An empty log
        // counts as able to generate, so a failure before anything was sent ends in the caller's
        // check of the result and not in a skipped test.
        return gen.empty() || (gen.back().sw != 0x6D00 && gen.back().sw != 0x6E00);
    }
};

bool VerifyWithPublicKey(EVP_PKEY* key, const EVP_MD* md, const Bytes& msg, const Bytes& sig) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // EVP_DigestVerify returns 1 for a match, 0 for a mismatch and may return a negative value for
    // an error, so the result is compared with 1. For an RSA key the default padding is PKCS #1
    // v1.5, which the card's signature must then use as well.
    const bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

EVP_PKEY* KeyFromParams(const char* type, OSSL_PARAM* params) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
        // The key stays null if this fails, and that is how the caller learns of it. On success
        // the caller owns the key and frees it with EVP_PKEY_free.
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    }
    EVP_PKEY_CTX_free(ctx);
    return key;
}

TEST_F(CardKeyPairs, Rsa1024GeneratedReadBackAndMatchingTheCardsSignature) {
    REQUIRE_IPC_SANDBOX();
    for (const char* profile : {"aes", "plain"}) {
        CTokenWren* token = Prepare(profile);
        ASSERT_NE(token, nullptr) << profile;
        ASSERT_EQ(token->CreateRsaKeyFiles(0x8000, 0xA020, 1024), CKR_OK) << profile;
        const CK_RV gen = token->GenerateRsaKeyPair(0x8000, 0xA020, 1024);
        // This has to come before the check of gen: on a card without key generation the call
        // fails, and the test should then be skipped and not fail.
        if (!CardGenerates()) GTEST_SKIP() << "the virtual card does not generate key pairs yet";
        ASSERT_EQ(gen, CKR_OK) << profile;

        uint8_t n[256];
        uint8_t e[8];
        uint32_t nLen = sizeof(n);
        uint32_t eLen = sizeof(e);
        ASSERT_EQ(token->ReadRsaPublicKey(0x8000, n, &nLen, e, &eLen), CKR_OK) << profile;
        ASSERT_EQ(nLen, 128u) << profile;
        EXPECT_EQ(Bytes(e, e + eLen), (Bytes{0x01, 0x00, 0x01})) << profile;

        const Bytes msg = Pattern(77, 0x5A);
        // 20 is the length of a SHA-1 hash, which must agree with the digest used for the
        // verification below. A 1024-bit key gives a signature of 128 bytes.
        const Bytes sig = CardSign(0x81, 0xA020, msg, 20);
        ASSERT_EQ(sig.size(), 128u) << profile;

        BIGNUM* bn = BN_bin2bn(n, static_cast<int>(nLen), nullptr);
        BIGNUM* be = BN_bin2bn(e, static_cast<int>(eLen), nullptr);
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        // The builder keeps a pointer to the number and reads it only in OSSL_PARAM_BLD_to_param,
        // so bn and be must live at least until then.
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY* key = KeyFromParams("RSA", params);
        ASSERT_NE(key, nullptr) << profile;
        EXPECT_TRUE(VerifyWithPublicKey(key, EVP_sha1(), msg, sig)) << profile;
        Bytes other = msg;
        // One flipped bit must make the verification fail. This guards against a check that would
        // accept just about anything.
        other[0] ^= 1;
        EXPECT_FALSE(VerifyWithPublicKey(key, EVP_sha1(), other, sig)) << profile;
        EVP_PKEY_free(key);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        BN_free(bn);
        BN_free(be);
    }
}

TEST_F(CardKeyPairs, EcP256GeneratedReadBackAndMatchingTheCardsSignature) {
    REQUIRE_IPC_SANDBOX();
    for (const char* profile : {"des3", "plain"}) {
        CTokenWren* token = Prepare(profile);
        ASSERT_NE(token, nullptr) << profile;
        ASSERT_EQ(token->CreateEccKeyFiles(0x8020, 0xA040, 256), CKR_OK) << profile;
        const CK_RV gen = token->GenerateEccKeyPair(0x8020, 0xA040, 256);
        if (!CardGenerates()) GTEST_SKIP() << "the virtual card does not generate key pairs yet";
        ASSERT_EQ(gen, CKR_OK) << profile;

        uint8_t x[66];
        uint8_t y[66];
        uint32_t xLen = sizeof(x);
        uint32_t yLen = sizeof(y);
        ASSERT_EQ(token->ReadEccPublicKey(0x8020, x, &xLen, y, &yLen), CKR_OK) << profile;
        // The exact lengths are asserted because the point below is put together from 32 bytes of
        // each coordinate.
        ASSERT_EQ(xLen, 32u) << profile;
        ASSERT_EQ(yLen, 32u) << profile;

        const Bytes msg = Pattern(50, 0x11);
        const Bytes rs = CardSign(0x92, 0xA040, msg, 32);
        ASSERT_EQ(rs.size(), 64u) << profile;

        // 0x04 marks an uncompressed point: the marker, X and Y make 65 bytes, the form OpenSSL
        // takes as an encoded public key.
        Bytes point = {0x04};
        point.insert(point.end(), x, x + 32);
        point.insert(point.end(), y, y + 32);
        char group[] = "prime256v1";
        // The parameters point to group and point and do not copy them, so both must stay alive
        // until the key is built. The length 0 makes OpenSSL take the length of the name from its
        // terminating zero.
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
            OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                              point.size()),
            OSSL_PARAM_construct_end(),
        };
        EVP_PKEY* key = KeyFromParams("EC", params);
        ASSERT_NE(key, nullptr) << profile;
        ECDSA_SIG* sig = ECDSA_SIG_new();
        // The card returns r and s as two plain 32-byte numbers, while OpenSSL verifies a DER
        // structure, so the signature is converted. The structure takes ownership of both numbers
        // here, and ECDSA_SIG_free releases them with it.
        ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr),
                       BN_bin2bn(rs.data() + 32, 32, nullptr));
        unsigned char* der = nullptr;
        // With der still null, the call allocates the output itself, and OPENSSL_free releases it
        // below. The length varies, because DER puts a zero byte before a number whose top bit is
        // set.
        const int derLen = i2d_ECDSA_SIG(sig, &der);
        ASSERT_GT(derLen, 0) << profile;
        const Bytes derSig(der, der + derLen);
        EXPECT_TRUE(VerifyWithPublicKey(key, EVP_sha256(), msg, derSig)) << profile;
        Bytes other = msg;
        other[1] ^= 0x80;
        EXPECT_FALSE(VerifyWithPublicKey(key, EVP_sha256(), other, derSig)) << profile;
        OPENSSL_free(der);
        ECDSA_SIG_free(sig);
        EVP_PKEY_free(key);
    }
}

}  // namespace
