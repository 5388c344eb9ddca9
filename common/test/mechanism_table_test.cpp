// The mechanism table: built-in rows merged with the card's algorithm list.
#include "common/result_codes.h"
#include "common/test/token_vcard_fixture.h"
#include "common/token/mechanism_table.h"
#include "testing/ipc_sandbox.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// The built-in row count holds only while no type stands in both tables, since entries is keyed by
// type. EC and X9.31 rows are outside it, because they appear only once a card record brings them.
constexpr size_t kDefaultEntries =
    DefaultMechanismTable::kGeneralCount + DefaultMechanismTable::kRsaCount;
// The id lies in the vendor range, so it cannot meet a standard mechanism and shows how a type
// without a built-in row is handled.
constexpr CK_MECHANISM_TYPE kVendorMechanism = CKM_VENDOR_DEFINED | 0x1234;

struct Expect {
    CK_MECHANISM_TYPE type;
    CK_ULONG min, max;
    CK_FLAGS flags;
};

// The fatal check stops the helper before it dereferences a missing entry, but it returns only to
// the caller, which goes on with its next row. The name tells which case failed.
void ExpectEntry(const MechanismTable& t, const Expect& e, const char* name) {
    const auto it = t.entries.find(e.type);
    ASSERT_NE(it, t.entries.end()) << name << ": 0x" << std::hex << e.type;
    EXPECT_EQ(it->second.ulMinKeySize, e.min) << name << ": 0x" << std::hex << e.type;
    EXPECT_EQ(it->second.ulMaxKeySize, e.max) << name << ": 0x" << std::hex << e.type;
    EXPECT_EQ(it->second.flags, e.flags) << name << ": 0x" << std::hex << e.type;
}

// An empty card list must leave the built-in rows untouched. The loops compare with the arrays the
// merge starts from, so they cannot notice a wrong value in those arrays; the literals at the end
// pin some of them.
TEST(MechanismTable, NoCardAlgorithmsGiveTheBuiltInRowsWithoutEc) {
    const MechanismTable t = MergeMechanismTable({}, 128);
    EXPECT_EQ(t.entries.size(), kDefaultEntries);
    for (const MechanismRow& r : DefaultMechanismTable::kGeneral) {
        ExpectEntry(t, {r.type, r.min, r.max, r.flags}, "general");
    }
    for (const MechanismRow& r : DefaultMechanismTable::kRsa) {
        ExpectEntry(t, {r.type, r.min, r.max, r.flags}, "rsa");
    }
    for (const CK_MECHANISM_TYPE absent :
         {CKM_EC_KEY_PAIR_GEN, CKM_ECDSA, CKM_ECDSA_SHA1, CKM_RSA_X9_31_KEY_PAIR_GEN,
          CKM_RSA_X9_31, CKM_SHA1_RSA_X9_31}) {
        EXPECT_EQ(t.entries.count(absent), 0u) << std::hex << absent;
    }
    // Supported ids come from the card's records alone, so built-in rows add none, and without an
    // RSA key generation record the mask stays 0.
    EXPECT_TRUE(t.supportedIds.empty());
    EXPECT_EQ(t.rsaSizeMask, 0);
    // Spot checks of the built-in values.
    ExpectEntry(t, {CKM_RSA_PKCS, 512, 2048, 0x67B00}, "default");
    ExpectEntry(t, {CKM_SHA512_RSA_PKCS, 1024, 2048, 0x2800}, "default");
    ExpectEntry(t, {CKM_DES3_KEY_GEN, 112, 112, 0x8000}, "default");
    ExpectEntry(t, {CKM_DH_PKCS_DERIVE, 128, 2048, 0x80000}, "default");
}

// For RSA and EC records the third field is a bit mask of key sizes, and the lowest and highest
// set bits give the range. RSA mask 0x0C has bits 2 and 3, hence 1024 to 2048; EC mask 0x0E has
// bits 1 to 3, hence 256 to 512. Other records give plain sizes. Record flags are ORed into a
// built-in row: 0x300 with 0x1000 gives 0x1300.
TEST(MechanismTable, CardRecordsAdjustSizesAndFlags) {
    // The present list names only the rows a case is about, and the others go unchecked. The
    // rsaMask is the raw mask of the key generation record: 0xF0 is kept although it sets no size,
    // while a CKM_RSA_PKCS record leaves it 0.
    struct Case {
        const char* name;
        std::vector<CardAlgorithmRecord> records;
        std::vector<Expect> present;
        std::vector<CK_MECHANISM_TYPE> absent;
        uint8_t rsaMask;
    };
    const Case kCases[] = {
        {"rsa key generation 1024 and 2048",
         {{CKM_RSA_PKCS_KEY_PAIR_GEN, 0, 0x0C, 0x1}},
         {{CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, 0x10001},
          {CKM_RSA_X9_31_KEY_PAIR_GEN, 1024, 2048, 0x10001},
          {CKM_SHA512_RSA_PKCS, 1024, 2048, 0x2800}},
         {CKM_RSA_X9_31},
         0x0C},
        {"rsa key generation 512 to 2048 keeps SHA-512 at 1024",
         {{CKM_RSA_PKCS_KEY_PAIR_GEN, 0, 0x0F, 0}, {CKM_SHA512_RSA_PKCS, 0, 0x0F, 0}},
         {{CKM_RSA_PKCS_KEY_PAIR_GEN, 512, 2048, 0x10000},
          {CKM_SHA512_RSA_PKCS, 1024, 2048, 0x2800}},
         {},
         0x0F},
        {"rsa key generation 768 only",
         {{CKM_RSA_PKCS_KEY_PAIR_GEN, 0, 0x02, 0}},
         {{CKM_RSA_PKCS_KEY_PAIR_GEN, 768, 768, 0x10000},
          {CKM_SHA512_RSA_PKCS, 1024, 768, 0x2800}},
         {},
         0x02},
        {"rsa mask without size bits keeps the row",
         {{CKM_RSA_PKCS_KEY_PAIR_GEN, 0, 0xF0, 0}},
         {{CKM_RSA_PKCS_KEY_PAIR_GEN, 512, 2048, 0x10000}},
         {},
         0xF0},
        {"rsa pkcs brings the X9.31 forms",
         {{CKM_RSA_PKCS, 0, 0x04, 0x100000}},
         {{CKM_RSA_PKCS, 1024, 1024, 0x167B00},
          {CKM_RSA_X9_31, 1024, 1024, 0x167B00},
          {CKM_SHA1_RSA_X9_31, 1024, 1024, 0x167B00},
          {CKM_SHA1_RSA_PKCS, 512, 2048, 0x2800}},
         {CKM_RSA_X9_31_KEY_PAIR_GEN},
         0},
        {"ec key generation 192 and 256",
         {{CKM_EC_KEY_PAIR_GEN, 0, 0x03, 0x1}},
         {{CKM_EC_KEY_PAIR_GEN, 192, 256, 0x1910001}},
         {CKM_ECDSA, CKM_ECDSA_SHA1},
         0},
        {"ecdsa 256 to 512",
         {{CKM_ECDSA, 0, 0x0E, 0}, {CKM_ECDSA_SHA1, 0, 0x02, 0}},
         {{CKM_ECDSA, 256, 512, 0x2800}, {CKM_ECDSA_SHA1, 256, 256, 0x2800}},
         {CKM_EC_KEY_PAIR_GEN},
         0},
        {"general rows take the record's sizes",
         {{CKM_AES_ECB, 16, 32, 0x1000}, {CKM_SHA256, 0, 0, 0x400}},
         {{CKM_AES_ECB, 16, 32, 0x1300},
          {CKM_SHA256, 0, 0, 0x400},
          {CKM_AES_CBC, 128, 256, 0x300}},
         {},
         0},
        {"an unknown mechanism is added as listed",
         {{kVendorMechanism, 7, 9, 0x800}, {CKM_SHA_1_HMAC_GENERAL, 1, 2, 0x2800}},
         {{kVendorMechanism, 7, 9, 0x800}, {CKM_SHA_1_HMAC_GENERAL, 1, 2, 0x2800}},
         {},
         0},
        {"the first record of a type counts",
         {{CKM_DES_ECB, 1, 2, 0x100}, {CKM_DES_ECB, 3, 4, 0x200}},
         {{CKM_DES_ECB, 1, 2, 0x300}},
         {},
         0},
    };
    for (const Case& c : kCases) {
        const MechanismTable t = MergeMechanismTable(c.records, 128);
        for (const Expect& e : c.present) ExpectEntry(t, e, c.name);
        for (const CK_MECHANISM_TYPE type : c.absent) {
            EXPECT_EQ(t.entries.count(type), 0u) << c.name << ": 0x" << std::hex << type;
        }
        EXPECT_EQ(t.rsaSizeMask, c.rsaMask) << c.name;
        // A fatal check, because the loop below indexes supportedIds by record. Every record
        // counts here, even a repeated type: the two CKM_DES_ECB records make one entry but two
        // ids, in card order.
        ASSERT_EQ(t.supportedIds.size(), c.records.size()) << c.name;
        for (size_t i = 0; i < c.records.size(); ++i) {
            EXPECT_EQ(t.supportedIds[i], c.records[i].id) << c.name;
        }
    }
}

// Each merge starts from the built-in rows: what one card brings does not
// reach the table of another, also when tokens load on two threads at once.
TEST(MechanismTable, MergesDoNotShareRows) {
    // These records change two built-in rows and add two more, EC and X9.31 key generation, so a
    // leak into shared rows would show in both the entry count and the values.
    const std::vector<CardAlgorithmRecord> rich = {
        {CKM_RSA_PKCS_KEY_PAIR_GEN, 0, 0x08, 0x1},
        {CKM_AES_ECB, 16, 32, 0x1000},
        {CKM_EC_KEY_PAIR_GEN, 0, 0x03, 0},
    };
    const MechanismTable plain = MergeMechanismTable({}, 128);
    const MechanismTable first = MergeMechanismTable(rich, 128);
    // The order matters: these merges run after the rich one, so anything it had written into the
    // built-in rows would turn up here.
    EXPECT_EQ(MergeMechanismTable({}, 128).entries.size(), plain.entries.size());
    ExpectEntry(MergeMechanismTable({}, 128), {CKM_AES_ECB, 128, 256, 0x300}, "after");
    ExpectEntry(MergeMechanismTable({}, 128), {CKM_RSA_PKCS_KEY_PAIR_GEN, 512, 2048, 0x10000},
                "after");

    // Each flag is written by one thread and read only after both joins, so no lock is needed. The
    // &= keeps an early mismatch from being hidden by later rounds.
    bool sameA = true;
    bool sameB = true;
    std::thread a([&] {
        for (int i = 0; i < 200; ++i) sameA &= MergeMechanismTable(rich, 128).entries.size() ==
                                               first.entries.size();
    });
    std::thread b([&] {
        for (int i = 0; i < 200; ++i) {
            const MechanismTable t = MergeMechanismTable({}, 128);
            // The reference points into t and is good for this round only. A missing row would
            // make at() throw, which ends the whole process because nothing in the thread catches
            // it.
            const CK_MECHANISM_INFO& aes = t.entries.at(CKM_AES_ECB);
            sameB &= t.entries.size() == plain.entries.size() && aes.ulMinKeySize == 128 &&
                     aes.flags == 0x300;
        }
    });
    a.join();
    b.join();
    EXPECT_TRUE(sameA);
    EXPECT_TRUE(sameB);
}

// The limit of 128 cuts the id list but not the table. Of 130 records, ids 0 to 127 above the
// vendor base are listed, while number 129 still gets its entry.
TEST(MechanismTable, SupportedIdsHoldTheFirst128) {
    std::vector<CardAlgorithmRecord> records;
    for (uint32_t i = 0; i < 130; ++i) records.push_back({static_cast<uint32_t>(CKM_VENDOR_DEFINED + i), 1, 2, 0});
    const MechanismTable t = MergeMechanismTable(records, 128);
    ASSERT_EQ(t.supportedIds.size(), 128u);
    EXPECT_EQ(t.supportedIds.back(), CKM_VENDOR_DEFINED + 127);
    EXPECT_EQ(t.entries.count(CKM_VENDOR_DEFINED + 129), 1u);
}

TEST(MechanismTable, ParseChecksTheCountAgainstTheData) {
    // Big-endian layout: a two-byte count, then 12 bytes per record. Here the count is 1, the id
    // 0x1081, the sizes 0x0010 and 0x0020, that is 16 and 32, and the flags 0x300, 14 bytes in
    // all.
    const uint8_t one[] = {0x00, 0x01, 0x00, 0x00, 0x10, 0x81, 0x00, 0x10,
                           0x00, 0x20, 0x00, 0x00, 0x03, 0x00};
    std::vector<CardAlgorithmRecord> out;
    ASSERT_TRUE(ParseCardAlgorithms(one, sizeof(one), &out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, CKM_AES_ECB);
    EXPECT_EQ(out[0].minSize, 16);
    EXPECT_EQ(out[0].maxSize, 32);
    EXPECT_EQ(out[0].flags, 0x300u);
    // One byte less cuts the only record short, so the whole list is refused.
    EXPECT_FALSE(ParseCardAlgorithms(one, sizeof(one) - 1, &out));
    // A count of 65535 would need 2 + 65535 * 12 = 786422 bytes, and 14 are given.
    const uint8_t many[] = {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(ParseCardAlgorithms(many, sizeof(many), &out));
    // A count of zero is a valid list and leaves no record of the earlier calls in out. A single
    // byte cannot even hold the count.
    const uint8_t none[] = {0x00, 0x00};
    ASSERT_TRUE(ParseCardAlgorithms(none, sizeof(none), &out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(ParseCardAlgorithms(none, 1, &out));
}

class MechanismsOnCard : public vcardtoken::TokenOnVirtualCard {
protected:
    // The list must be replaced before Insert, since the token takes its mechanisms from the card.
    // The other settings stay those of the profile, and callers check the result for null.
    CTokenWren* InsertWith(std::vector<vcard::AlgorithmRecord> algorithms) {
        vcard::CardSettings s = vcard::CardSettings::ForProfile("aes");
        s.algorithms = std::move(algorithms);
        return Insert(s);
    }
};

TEST_F(MechanismsOnCard, ListAndInfoFromTheCardsAlgorithms) {
    REQUIRE_IPC_SANDBOX();
    CTokenWren* token = InsertWith({
        {CKM_RSA_PKCS_KEY_PAIR_GEN, 0, 0x0C, 0},
        {CKM_EC_KEY_PAIR_GEN, 0, 0x03, 0},
        {CKM_SHA256, 0, 0, 0x400},
        {static_cast<uint32_t>(kVendorMechanism), 1, 5, 0x800},
    });
    ASSERT_NE(token, nullptr);
    // Four records add only three rows, because CKM_SHA256 and RSA key generation adjust rows that
    // are already built in.
    const size_t n = kDefaultEntries + 3;  // X9.31 key generation, EC, vendor

    CK_ULONG count = 0;
    ASSERT_EQ(token->GetMechanismList(nullptr, &count), CKR_OK);
    EXPECT_EQ(count, n);
    // The extra slot and the 0xFFFF filling reveal a write past the last entry, or any write to
    // the first slot by a refused call.
    std::vector<CK_MECHANISM_TYPE> list(n + 1, 0xFFFF);
    struct Case {
        CK_ULONG room;
        CK_RV rv;
    };
    const Case kCases[] = {{n + 1, CKR_OK}, {n, CKR_OK}, {n - 1, CKR_VENDOR_BUFFER_TOO_SMALL},
                           {0, CKR_VENDOR_BUFFER_TOO_SMALL}};
    for (const Case& c : kCases) {
        std::fill(list.begin(), list.end(), 0xFFFF);
        // The count goes in as the room and comes back as the number of entries, also on failure,
        // so it must be set anew each round.
        count = c.room;
        EXPECT_EQ(token->GetMechanismList(list.data(), &count), c.rv) << c.room;
        EXPECT_EQ(count, n) << c.room;
        if (c.rv == CKR_OK) {
            EXPECT_TRUE(std::is_sorted(list.begin(), list.begin() + n)) << c.room;
            EXPECT_EQ(list[n], 0xFFFFu) << c.room << ": nothing past the entries";
        } else {
            EXPECT_EQ(list[0], 0xFFFFu) << c.room << ": nothing written";
        }
    }
    EXPECT_EQ(token->GetMechanismList(list.data(), nullptr), CKR_ARGUMENTS_BAD);

    CK_MECHANISM_INFO info{};
    ASSERT_EQ(token->GetMechanismInfo(CKM_EC_KEY_PAIR_GEN, &info), CKR_OK);
    EXPECT_EQ(info.ulMinKeySize, 192u);
    EXPECT_EQ(info.ulMaxKeySize, 256u);
    EXPECT_EQ(info.flags, 0x1910000u);
    ASSERT_EQ(token->GetMechanismInfo(kVendorMechanism, &info), CKR_OK);
    EXPECT_EQ(info.ulMaxKeySize, 5u);
    // The EC key generation record does not bring the ECDSA row. With a null info the same absent
    // type gives CKR_ARGUMENTS_BAD, so the pointer is checked before the lookup.
    EXPECT_EQ(token->GetMechanismInfo(CKM_ECDSA, &info), CKR_MECHANISM_INVALID);
    EXPECT_EQ(token->GetMechanismInfo(CKM_ECDSA, nullptr), CKR_ARGUMENTS_BAD);

    EXPECT_TRUE(token->IsAlgSupported(CKM_SHA256));
    EXPECT_FALSE(token->IsAlgSupported(CKM_SHA_1));
    uint8_t mask = 0;
    ASSERT_EQ(token->GetRsaSizeMask(&mask), CKR_OK);
    EXPECT_EQ(mask, 0x0C);

    uint32_t ids[4] = {};
    // Room for three of four ids is refused, here with CKR_ARGUMENTS_BAD rather than the buffer
    // code of GetMechanismList. The call sets the count to 4, which the next call relies on.
    uint32_t idCount = 3;
    EXPECT_EQ(token->GetSupportedAlgIds(ids, &idCount), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(idCount, 4u);
    ASSERT_EQ(token->GetSupportedAlgIds(ids, &idCount), CKR_OK);
    EXPECT_EQ(ids[2], CKM_SHA256);

    // The card's list is read once per token.
    EXPECT_EQ(Logged(0xCA, 0x85).size(), 1u);
}

TEST_F(MechanismsOnCard, CardWithoutAlgorithms) {
    REQUIRE_IPC_SANDBOX();
    CTokenWren* token = InsertWith({});
    ASSERT_NE(token, nullptr);
    CK_ULONG count = 0;
    ASSERT_EQ(token->GetMechanismList(nullptr, &count), CKR_OK);
    EXPECT_EQ(count, kDefaultEntries);
    CK_MECHANISM_INFO info{};
    EXPECT_EQ(token->GetMechanismInfo(CKM_EC_KEY_PAIR_GEN, &info), CKR_MECHANISM_INVALID);
    // Support means listed by the card: CKM_RSA_PKCS has a built-in row, yet it does not count as
    // supported.
    EXPECT_FALSE(token->IsAlgSupported(CKM_RSA_PKCS));
    // With no ids to copy, a null buffer and a count of zero are a successful call.
    uint32_t idCount = 0;
    EXPECT_EQ(token->GetSupportedAlgIds(nullptr, &idCount), CKR_OK);
    EXPECT_EQ(idCount, 0u);
}

}  // namespace
