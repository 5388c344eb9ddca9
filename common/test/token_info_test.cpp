/*
 * Exercises the code that keeps the token's label, flags and login timeout in one record file and
 * builds a CK_TOKEN_INFO from it. A fake card holds the files in memory, and a real shared-memory
 * cache and file system sit on top of it. The record functions reach the file system through
 * card.fs, so a test can swap or clear that pointer to change what they see. BuildTokenInfo joins
 * three sources: the record file, the card's serial number, and data objects 82 and 83 delivered
 * by a reader callback.
 */
#include "common/token/token_info.h"

#include "common/cache/file_cache_shm.h"
#include "common/fs/file_system_wren.h"
#include "common/obj_access_word.h"
#include "common/result_codes.h"
#include "testing/fake_file_token.h"
#include "testing/ipc_sandbox.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kTokenId = "info-test";

// A formatted card of files with a serial number and data objects 82, 83.
class InfoCard : public testing_support::FakeFileToken {
public:
    // Not owned. SetUp points it at the fixture's file system, and tests redirect it to a second
    // one or to null.
    IFileSystem* fs = nullptr;
    CK_RV serialRv = CKR_OK;
    uint8_t serial[16] = {'S', 'N', '0', '1', '2', '3', '4', '5',
                          '6', '7', '8', '9', 'A', 'B', 'C', 'D'};
    IFileSystem* GetFileSystem() override { return fs; }
    // On a failure code the output stays untouched; on success the caller must supply room for 16
    // bytes.
    CK_RV GetSerialNumber(uint8_t* out) override {
        if (serialRv == CKR_OK) std::memcpy(out, serial, sizeof(serial));
        return serialRv;
    }
};

struct Info : ::testing::Test {
    // The order matters: the directory file must exist before the file system works on it, and
    // card.fs must be set before WriteTokenInfoRecord, which reaches the file through the card.
    void SetUp() override {
        REQUIRE_IPC_SANDBOX();
        card.files[DIR_FILE_FID] = Bytes(kFsRecordCount * kDirRecordBytes, 0);
        cache.reset(new CFileCacheShm(&card, kTokenId));
        fs.reset(new CFileSystemWren(cache.get(), &card, DIR_FILE_FID, kTokenId));
        card.fs = fs.get();
        ASSERT_EQ(CKR_OK, fs->CreateDir(TOKEN_INFO_DIR, 0, nullptr));
        ASSERT_EQ(CKR_OK, fs->CreateFile(TOKEN_INFO_DIR, TOKEN_INFO_FILE, kTokenInfoSize,
                                         kTokenInfoSize, 0xDB00, nullptr));
        // As a format leaves it.
        uint8_t rec[kTokenInfoSize] = {};
        // Blanks first, then five characters without the literal's terminating NUL, so the label
        // field is blank-padded text.
        std::memset(rec, ' ', kTokenLabelLen);
        std::memcpy(rec, "fresh", 5);
        const uint32_t flags = TOKEN_FLAGS_AFTER_FORMAT;
        std::memcpy(rec + kTokenInfoFlagsOffset, &flags, 4);
        ASSERT_EQ(CKR_OK, WriteTokenInfoRecord(&card, rec));
        // The last two bytes are the total and free memory in units of 1024 bytes: 64 is reported
        // as 65536 and 12 as 12288.
        do82 = {0x00, 0x10, 0x00, 64, 12};
        do83 = Bytes(14, 0);
        do83[12] = 0x21;
    }
    // The callback captures the fixture, not copies of the data, so later changes to do82, do83 or
    // failData take effect even on a reader already made. On entry len is the capacity of out, on
    // return the number of bytes written; an object that does not fit is an error, not a
    // truncation.
    CardDataReader Reader() {
        return [this](uint8_t tag, uint8_t* out, uint32_t* len) -> CK_RV {
            const Bytes* d = tag == 0x82 ? &do82 : tag == 0x83 ? &do83 : nullptr;
            if (d == nullptr || failData) return CKR_DEVICE_ERROR;
            if (*len < d->size()) return CKR_DEVICE_ERROR;
            std::memcpy(out, d->data(), d->size());
            *len = static_cast<uint32_t>(d->size());
            return CKR_OK;
        };
    }
    // Uses EXPECT because a fatal ASSERT cannot return from a function with a result. The caller's
    // own checks still run after a failure here.
    CK_TOKEN_INFO Get() {
        CK_TOKEN_INFO info;
        EXPECT_EQ(CKR_OK, BuildTokenInfo(&card, Reader(), &info));
        return info;
    }
    // Declared before the cache and the file system, which were given its address, so it is
    // destroyed after them.
    InfoCard card;
    std::unique_ptr<CFileCacheShm> cache;
    std::unique_ptr<CFileSystemWren> fs;
    Bytes do82, do83;
    bool failData = false;
};

// The fields have a fixed width and no terminating NUL, so the length has to be passed in.
std::string Field(const CK_UTF8CHAR* f, size_t n) {
    return std::string(reinterpret_cast<const char*>(f), n);
}

TEST_F(Info, LabelKeepsItsFirst32CharactersPaddedWithBlanks) {
    struct Case {
        std::string label;
        std::string field;
    };
    // Ten digits, 26 letters and four more characters make 40; the first 32 end at 'v'.
    const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    const Case kCases[] = {
        {forty, forty.substr(0, 32)},
        {"abc", "abc" + std::string(29, ' ')},
        {"", std::string(32, ' ')},
    };
    // The labels get shorter from case to case, so each write must blank out what the previous one
    // left: after the long label, "abc" would otherwise be followed by "3456...".
    for (const Case& c : kCases) {
        ASSERT_EQ(CKR_OK, WriteTokenLabel(&card, c.label.c_str())) << c.label;
        const CK_TOKEN_INFO info = Get();
        EXPECT_EQ(c.field, Field(info.label, 32)) << c.label;
    }
    // The rest of the record is untouched.
    uint32_t flags = 0;
    ASSERT_EQ(CKR_OK, ReadTokenFlags(&card, &flags));
    EXPECT_EQ(TOKEN_FLAGS_AFTER_FORMAT, flags);
}

TEST_F(Info, FieldsOfTheTokenInformation) {
    const CK_TOKEN_INFO info = Get();
    // Nine characters and 23 blanks fill the 32 bytes; the model below has 13 characters and three
    // blanks for its 16.
    EXPECT_EQ("Vellamore" + std::string(23, ' '), Field(info.manufacturerID, 32));
    EXPECT_EQ("KavelWrenauto   ", Field(info.model, 16));
    EXPECT_EQ(0, std::memcmp(info.serialNumber, card.serial, 16));
    EXPECT_EQ(64u * 1024, info.ulTotalPublicMemory);
    EXPECT_EQ(12u * 1024, info.ulFreePublicMemory);
    EXPECT_EQ(16u, info.ulMaxPinLen);
    EXPECT_EQ(4u, info.ulMinPinLen);
    EXPECT_EQ(0u, info.ulMaxSessionCount);
    EXPECT_EQ(0u, info.ulTotalPrivateMemory);
    EXPECT_EQ(0, info.utcTime[0]);
}

TEST_F(Info, FlagsAlwaysCarryTheInitialisedBits) {
    struct Case {
        uint32_t stored;
        CK_FLAGS reported;
    };
    // The reported value is the stored one OR 0x40D. A stored 0 therefore gives 0x40D, while the
    // value after a format already contains those bits and comes back unchanged. ReadTokenFlags
    // returns the stored value without the addition.
    const Case kCases[] = {
        {0, 0x40D},
        {TOKEN_FLAGS_AFTER_FORMAT, TOKEN_FLAGS_AFTER_FORMAT},
        {CKF_USER_PIN_LOCKED | CKF_SO_PIN_FINAL_TRY, 0x40D | CKF_USER_PIN_LOCKED | CKF_SO_PIN_FINAL_TRY},
    };
    for (const Case& c : kCases) {
        ASSERT_EQ(CKR_OK, WriteTokenFlags(&card, c.stored));
        uint32_t raw = 0;
        ASSERT_EQ(CKR_OK, ReadTokenFlags(&card, &raw));
        EXPECT_EQ(c.stored, raw);
        EXPECT_EQ(c.reported, Get().flags) << std::hex << c.stored;
    }
}

TEST_F(Info, VersionsFromDataObject83) {
    struct Case {
        uint8_t b12, b13;
        uint8_t major, minor;
    };
    // The high nibble of byte 12 is the major version and the low nibble the minor, so 0x21 is 2.1
    // and 0x3F is 3.15. Byte 13 decides how 0x01 is read: with 0x00 it means 1.0, with 0x05 it
    // means 0.1.
    const Case kCases[] = {
        {0x21, 0x00, 2, 1},
        {0x01, 0x00, 1, 0},
        {0x01, 0x05, 0, 1},
        {0x3F, 0x07, 3, 15},
    };
    for (const Case& c : kCases) {
        do83[12] = c.b12;
        do83[13] = c.b13;
        const CK_TOKEN_INFO info = Get();
        // The casts make the stream print numbers; a uint8_t would be printed as a character.
        EXPECT_EQ(c.major, info.hardwareVersion.major) << int(c.b12) << " " << int(c.b13);
        EXPECT_EQ(c.minor, info.hardwareVersion.minor) << int(c.b12) << " " << int(c.b13);
        EXPECT_EQ(c.major, info.firmwareVersion.major);
        EXPECT_EQ(c.minor, info.firmwareVersion.minor);
    }
}

TEST_F(Info, FailuresOfTheFileAndTheCard) {
    CK_TOKEN_INFO info;
    struct Case {
        const char* what;
        std::function<void()> arrange;
        CK_RV rv;
    };
    // The arrangements add up, since nothing is restored between cases, and their order matters.
    // The missing record is reported even though the data objects are already unreadable, so that
    // case has to follow the ones expecting CKR_DEVICE_ERROR. Data object 83 is used up to byte 13
    // and 82 up to byte 4, so 13 and 4 bytes are each one too few.
    const Case kCases[] = {
        {"short data object 83", [&] { do83.resize(13); }, CKR_DEVICE_ERROR},
        {"short data object 82", [&] { do82.resize(4); }, CKR_DEVICE_ERROR},
        {"unreadable data objects", [&] { failData = true; }, CKR_DEVICE_ERROR},
        {"unreadable serial number", [&] { card.serialRv = CKR_FUNCTION_FAILED; },
         CKR_DEVICE_ERROR},
        {"no record", [&] { ASSERT_EQ(CKR_OK, fs->DeleteFile(TOKEN_INFO_DIR, TOKEN_INFO_FILE)); },
         FS_ERR_NO_FILE},
        {"no file system", [&] { card.fs = nullptr; }, CKR_GENERAL_ERROR},
    };
    for (const Case& c : kCases) {
        c.arrange();
        EXPECT_EQ(c.rv, BuildTokenInfo(&card, Reader(), &info)) << c.what;
    }
    uint32_t v = 0;
    // card.fs is still null from the last case, so the single-value functions must fail in the
    // same way.
    EXPECT_EQ(CKR_GENERAL_ERROR, ReadTokenFlags(&card, &v));
    EXPECT_EQ(CKR_GENERAL_ERROR, WriteLoginTimeout(&card, 5));
}

// An empty record file (used size 0) reads as a zeroed record.
TEST_F(Info, EmptyRecordFileReadsAsZeroes) {
    ASSERT_EQ(CKR_OK, fs->DeleteFile(TOKEN_INFO_DIR, TOKEN_INFO_FILE));
    ASSERT_EQ(CKR_OK, fs->CreateFile(TOKEN_INFO_DIR, TOKEN_INFO_FILE, 0, kTokenInfoSize, 0xDB00,
                                     nullptr));
    // Starting from 7 shows that the zeroes come from the calls.
    uint32_t flags = 7;
    uint32_t ms = 7;
    EXPECT_EQ(CKR_OK, ReadTokenFlags(&card, &flags));
    EXPECT_EQ(0u, flags);
    EXPECT_EQ(CKR_OK, ReadLoginTimeout(&card, &ms));
    EXPECT_EQ(0u, ms);
    CK_TOKEN_INFO info;
    EXPECT_EQ(CKR_OK, BuildTokenInfo(&card, Reader(), &info));
    // The label comes back as 32 NULs, not blanks: padding is done when a label is written, not
    // when it is read.
    EXPECT_EQ(std::string(32, '\0'), std::string(reinterpret_cast<char*>(info.label), 32));
}

TEST_F(Info, LoginTimeoutIsSharedThroughTheCache) {
    uint32_t ms = 99;
    ASSERT_EQ(CKR_OK, ReadLoginTimeout(&card, &ms));
    EXPECT_EQ(0u, ms);
    // A second file system over the same cache, as another token object or
    // process would have.
    CFileSystemWren other(cache.get(), &card, DIR_FILE_FID, kTokenId);
    // The second file system already exists when this write goes through the first one, so it can
    // learn the new value only from what the two share.
    ASSERT_EQ(CKR_OK, WriteLoginTimeout(&card, 300000));
    card.fs = &other;
    ASSERT_EQ(CKR_OK, ReadLoginTimeout(&card, &ms));
    EXPECT_EQ(300000u, ms);
    uint32_t flags = 0;
    // The timeout lies in the same record as the flags, and writing it must leave them alone.
    ASSERT_EQ(CKR_OK, ReadTokenFlags(&card, &flags));
    EXPECT_EQ(TOKEN_FLAGS_AFTER_FORMAT, flags);
}

}  // namespace
