/*
 * Checks ModuleSettings against the configuration file shipped in the source tree. The altered
 * texts start from that file and change or add one entry, so each failure has a single cause while
 * the other settings stay valid. A good text has to fill every setting at its fixed length; a bad
 * one has to fail with a message that names the trouble but shows no digits of the key, and leave
 * the encryption key unset.
 */
#include "common/token/module_settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string ShippedFile() {
    return std::string(CSP11_SOURCE_DIR) + "/etc/CorvaneNexusCsp11_Wrenauto.conf";
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The shipped text with one line replaced (or dropped when replacement is
// empty).
std::string WithLine(const std::string& key, const std::string& replacement) {
    std::istringstream in(ReadAll(ShippedFile()));
    std::string out;
    std::string line;
    while (std::getline(in, line)) {
        // The blank and equals sign after the key keep a longer key with the same beginning from
        // matching. With no match the text comes back unchanged.
        if (line.rfind(key + " =", 0) == 0) {
            if (!replacement.empty()) out += replacement + "\n";
        } else {
            out += line + "\n";
        }
    }
    return out;
}

TEST(ModuleSettings, ShippedFileHoldsEveryValue) {
    ModuleSettings s;
    std::string error;
    ASSERT_TRUE(s.LoadFile(ShippedFile(), &error)) << error;
    const uint8_t smKey[16] = {0x3C, 0x9A, 0x51, 0xE7, 0xD2, 0x08, 0x6B, 0xF4,
                               0xA1, 0x7E, 0x5C, 0x30, 0x92, 0xDB, 0x6F, 0x18};
    EXPECT_EQ(s.Bytes(SettingKey::SmStaticEncKey), SecureBytes(smKey, smKey + 16));
    EXPECT_EQ(s.Bytes(SettingKey::SmStaticMacKey), SecureBytes(smKey, smKey + 16));
    for (int k = 0; k < static_cast<int>(SettingKey::Count); ++k) {
        // The loop runs up to the Count sentinel, so a setting added before it is covered without
        // a change here. Only CardGuid is read as text.
        const SettingKey key = static_cast<SettingKey>(k);
        const size_t len = key == SettingKey::CardGuid ? s.Text(key).size() : s.Bytes(key).size();
        EXPECT_EQ(len, ModuleSettings::Length(key)) << ModuleSettings::Name(key);
    }
    uint8_t challenge[8];
    EXPECT_TRUE(s.Copy(SettingKey::SmHostChallenge, challenge, 8));
    // The size must match exactly; one byte less is refused rather than cut.
    EXPECT_FALSE(s.Copy(SettingKey::SmHostChallenge, challenge, 7));
}

TEST(ModuleSettings, MalformedTextsAreRefusedWithoutShowingValues) {
    struct Case {
        const char* name;
        std::string text;
        const char* mentions;
    };
    // Each text has one defect: the short key has 15 bytes, the odd one 15 digits, the GUID an
    // underscore for its first hyphen.
    const Case kCases[] = {
        {"missing key", WithLine("SmHostChallenge", ""), "SmHostChallenge"},
        {"short key", WithLine("SmStaticMacKey", "SmStaticMacKey = 3C9A51E7D2086BF4A17E5C3092DB6F"),
         "SmStaticMacKey"},
        {"odd digits", WithLine("SmHostChallenge", "SmHostChallenge = 84123897718A321"),
         "SmHostChallenge"},
        {"not hex", WithLine("DefaultCardId", "DefaultCardId = ZZDD8D757D3CDB140E2A207CE6062CE5"),
         "DefaultCardId"},
        {"bad GUID", WithLine("CardGuid", "CardGuid = 79C871DF_D3B0-42F4-971D-DAEF84AFD56F"),
         "CardGuid"},
        {"duplicate", WithLine("SmHostChallenge", "SmHostChallenge = 0011223344556677\n"
                                                  "SmHostChallenge = 0011223344556677"),
         "twice"},
        {"unknown key", ReadAll(ShippedFile()) + "SmStaticEncKy = 00\n", "SmStaticEncKy"},
        {"no equals sign", ReadAll(ShippedFile()) + "just words\n", "line"},
    };
    for (const Case& c : kCases) {
        ModuleSettings s;
        std::string error;
        EXPECT_FALSE(s.Parse(c.text, &error)) << c.name;
        EXPECT_NE(error.find(c.mentions), std::string::npos) << c.name << ": " << error;
        // These are the first digits of the shipped key, also present in the short-key line, so an
        // error quoting that input would be caught.
        EXPECT_EQ(error.find("3C9A51"), std::string::npos) << c.name;
        // The unknown key stands at the very end, after valid lines, and still the key parsed
        // before it may not remain.
        EXPECT_TRUE(s.Bytes(SettingKey::SmStaticEncKey).empty()) << c.name;
    }
}

TEST(ModuleSettings, SpacedHexAndCommentsAreAccepted) {
    ModuleSettings s;
    std::string error;
    const std::string text =
        WithLine("SmHostChallenge", "  # a comment\nSmHostChallenge =  01 02 03 04 05 06 07 08  ");
    ASSERT_TRUE(s.Parse(text, &error)) << error;
    EXPECT_EQ(s.Bytes(SettingKey::SmHostChallenge), SecureBytes({1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(ModuleSettings, MissingFileIsReported) {
    ModuleSettings s;
    std::string error;
    EXPECT_FALSE(s.LoadFile("/nonexistent/settings.conf", &error));
    EXPECT_NE(error.find("/nonexistent/settings.conf"), std::string::npos);
}

}  // namespace
