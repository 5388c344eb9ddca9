// Attribute templates kept as values: the serialized form round-trips, owns
// its bytes, narrows CK_ULONG values as the object model does and refuses
// what it cannot hold.
#include "common/objects/attr_template.h"

#include "common/objects/obj.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(AttrTemplate, RoundTripOwnsItsValuesAndNarrowsUlongs) {
    CK_ULONG keyType = CKK_AES;
    CK_BBOOL sensitive = CK_TRUE;
    char label[] = "wrap";
    // The array holds pointers to the locals above, not copies, so later writes to them show
    // through attrs. The CKA_ID entry covers a null pointer with length zero, which is accepted.
    CK_ATTRIBUTE attrs[] = {
        {CKA_KEY_TYPE, &keyType, sizeof(keyType)},
        {CKA_SENSITIVE, &sensitive, sizeof(sensitive)},
        {CKA_LABEL, label, 4},
        {CKA_ID, nullptr, 0},
    };
    SecureBytes encoded;
    ASSERT_EQ(EncodeAttrTemplate(attrs, 4, encoded), CKR_OK);
    // The caller's memory changes; the encoding does not.
    keyType = CKK_DES;
    sensitive = CK_FALSE;
    std::memset(label, 'x', sizeof(label));

    std::vector<AttrTemplateEntry> entries;
    ASSERT_TRUE(DecodeAttrTemplate(encoded.data(), encoded.size(), entries));
    // Fatal on mismatch, because the loop below indexes attrs by the entry count.
    ASSERT_EQ(entries.size(), 4u);
    // The entries compare with an object's attributes set from the same
    // template.
    IObj obj;
    // attrs still points at these variables, so they must hold the encoded values again before
    // SetAttributes reads them.
    keyType = CKK_AES;
    sensitive = CK_TRUE;
    std::memcpy(label, "wrap", 4);
    const CK_ULONG cls = CKO_SECRET_KEY;
    ASSERT_EQ(obj.SetAttribute(CKA_CLASS, &cls, sizeof(cls)), CKR_OK);
    ASSERT_EQ(obj.SetAttributes(attrs, 4), CKR_OK);
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].type, attrs[i].type) << i;
        // Larger than any value here; len goes in as the capacity and comes back as the stored
        // length. For CKA_ID both sides end up empty.
        Bytes stored(64);
        uint32_t len = static_cast<uint32_t>(stored.size());
        ASSERT_EQ(obj.GetAttribute(entries[i].type, stored.data(), &len), CKR_OK) << i;
        stored.resize(len);
        EXPECT_EQ(Bytes(entries[i].value, entries[i].value + entries[i].length), stored) << i;
    }
    // The key type went in as a full CK_ULONG and is kept in four bytes.
    EXPECT_EQ(entries[0].length, 4u);
}

TEST(AttrTemplate, RefusesWhatItCannotHold) {
    // One more than 0xFFFFFFFF, the largest value that fits in 32 bits.
    const CK_ULONG wide = 0x100000000UL;
    const CK_BBOOL b = CK_TRUE;
    struct Case {
        const char* name;
        CK_ATTRIBUTE attr;
    };
    const Case kCases[] = {
        {"NULL value with a length", {CKA_LABEL, nullptr, 3}},
        {"ulong above 32 bits", {CKA_VALUE_LEN, const_cast<CK_ULONG*>(&wide), sizeof(wide)}},
        {"type above 32 bits", {0x100000000UL, const_cast<CK_BBOOL*>(&b), 1}},
    };
    for (const Case& c : kCases) {
        // Starts non-empty so that a clear or a partial write before the refusal would show.
        SecureBytes out = {1, 2, 3};
        EXPECT_EQ(EncodeAttrTemplate(&c.attr, 1, out), CKR_ARGUMENTS_BAD) << c.name;
        EXPECT_EQ(out, (SecureBytes{1, 2, 3})) << c.name << ": left alone";
    }
    SecureBytes out;
    EXPECT_EQ(EncodeAttrTemplate(nullptr, 1, out), CKR_ARGUMENTS_BAD);
    // A null template is refused only with a non-zero count; with zero it encodes to no bytes.
    EXPECT_EQ(EncodeAttrTemplate(nullptr, 0, out), CKR_OK);
    EXPECT_TRUE(out.empty());
}

TEST(AttrTemplate, DecodeRefusesPartialEntries) {
    // Eight header bytes, type 0x00000103 then length 1, followed by the single value byte.
    const Bytes whole = {0x03, 0x01, 0, 0, 1, 0, 0, 0, 1};
    // Seven bytes stop inside the header; eight hold it whole but lack the value it announces.
    const struct {
        const char* name;
        size_t length;
        bool ok;
    } kCases[] = {
        {"whole", 9, true},
        {"empty", 0, true},
        {"short header", 7, false},
        {"short value", 8, false},
    };
    for (const auto& c : kCases) {
        // One entry is there beforehand: success must replace it, since appending would give two
        // for "whole" and one for "empty", while failure must keep it.
        std::vector<AttrTemplateEntry> entries(1);
        EXPECT_EQ(DecodeAttrTemplate(whole.data(), c.length, entries), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(entries.size(), c.length == 0 ? 0u : 1u) << c.name;
        } else {
            EXPECT_EQ(entries.size(), 1u) << c.name << ": left alone";
        }
    }
    std::vector<AttrTemplateEntry> entries;
    ASSERT_TRUE(DecodeAttrTemplate(whole.data(), whole.size(), entries));
    // Little-endian type and length.
    EXPECT_EQ(entries[0].type, static_cast<uint32_t>(CKA_SENSITIVE));
    EXPECT_EQ(entries[0].length, 1u);
    EXPECT_EQ(entries[0].value[0], 1);
}

}  // namespace
