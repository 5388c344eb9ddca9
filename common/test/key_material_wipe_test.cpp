// Key material handled on the host leaves no copy in freed heap blocks: the
// settings parser and the import of RSA private keys onto the card.
#include "alg/import_hard.h"
#include "common/objects/obj_attr.h"
#include "common/test/freed_memory_watch.h"
#include "common/token/module_settings.h"
#include "common/util/secure_bytes.h"
#include "testing/fake_token.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A key value no other part of the settings file holds.
const char kKeyHex[] = "F00DFACE5EC12E7A9B8C7D6E5F4A3B2C";
// The same key as kKeyHex in binary. Parsing turns one form into the other, so a leftover copy
// could have either and both are watched for.
const Bytes kKeyBin = {0xF0, 0x0D, 0xFA, 0xCE, 0x5E, 0xC1, 0x2E, 0x7A,
                       0x9B, 0x8C, 0x7D, 0x6E, 0x5F, 0x4A, 0x3B, 0x2C};

// Copies the settings file from the source tree, putting encKeyLine in place of the line that
// starts with "SmStaticEncKey =" and, with dropChallenge, leaving out the SmHostChallenge line. If
// the file can't be opened, the result is empty.
std::string SettingsText(const std::string& encKeyLine, bool dropChallenge) {
    std::ifstream in(std::string(CSP11_SOURCE_DIR) + "/etc/CorvaneNexusCsp11_Wrenauto.conf");
    std::string line;
    std::string out;
    while (std::getline(in, line)) {
        if (line.rfind("SmStaticEncKey =", 0) == 0) {
            out += encKeyLine + "\n";
        } else if (!(dropChallenge && line.rfind("SmHostChallenge =", 0) == 0)) {
            out += line + "\n";
        }
    }
    return out;
}

TEST(KeyMaterialWipe, SettingsParserLeavesNoValueBehind) {
    // The minus 1 drops the terminating zero. With it the pattern would be 33 bytes long and miss
    // a copy of the 32 digits that is followed by anything else.
    const Bytes hexText(kKeyHex, kKeyHex + sizeof(kKeyHex) - 1);
    // Made before any watch: a temporary would be freed inside it.
    const std::vector<Bytes> patterns = {hexText, kKeyBin};
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    // The texts live in this array until the test ends, so their own buffers are not freed inside
    // a watch. In the last case the blanks keep the input from matching the hex pattern, but
    // joined digits or decoded bytes would still match.
    const Case kCases[] = {
        {"good text", SettingsText(std::string("SmStaticEncKey = ") + kKeyHex, false), true},
        {"text refused after the key", SettingsText(std::string("SmStaticEncKey = ") + kKeyHex,
                                                    true),
         false},
        {"key with blanks", SettingsText("SmStaticEncKey = F0 0D FA CE 5E C1 2E 7A 9B 8C 7D 6E "
                                         "5F 4A 3B 2C",
                                         false),
         true},
    };
    for (const Case& c : kCases) {
        std::string error;
        {
            ModuleSettings s;
            freedwatch::Start(patterns);
            const bool ok = s.Parse(c.text, &error);
            // Stopped before the checks, so that heap blocks they free, such as the expected key
            // built below, are not counted.
            const size_t hits = freedwatch::Stop();
            EXPECT_EQ(c.ok, ok) << c.name << ": " << error;
            EXPECT_EQ(0u, hits) << c.name;
            if (ok) {
                EXPECT_EQ(SecureBytes(kKeyBin.begin(), kKeyBin.end()),
                          s.Bytes(SettingKey::SmStaticEncKey))
                    << c.name;
            }
            // Opened as the last statement of the block, so the destructor of s runs inside this
            // second watch. Start sets the count back to zero, which keeps the two results apart.
            freedwatch::Start(patterns);
        }
        // The settings object wipes its values when it goes.
        EXPECT_EQ(0u, freedwatch::Stop()) << c.name;
    }

    // Loading the same text from a file.
    char path[] = "/tmp/csp11-settings-XXXXXX";
    // mkstemp writes the chosen name over the X characters, so path has to be a writable array.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = kCases[0].text;
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
    close(fd);
    ModuleSettings s;
    std::string error;
    freedwatch::Start(patterns);
    const bool ok = s.LoadFile(path, &error);
    const size_t hits = freedwatch::Stop();
    unlink(path);
    EXPECT_TRUE(ok) << error;
    EXPECT_EQ(0u, hits);
}

// Takes the import's card commands and keeps nothing of them.
class ImportCard : public testing_support::FakeToken {
public:
    // The fixed file ID lets the test follow one value from here to the key write and then into
    // the key object.
    CK_RV AllocKeyFID(uint32_t, uint32_t, uint32_t* fid) override {
        *fid = 0xA020;
        return CKR_OK;
    }
    CK_RV CreateRsaKeyFiles(uint16_t, uint16_t, uint32_t) override { return CKR_OK; }
    CK_RV WriteRsaPrivateKey(uint16_t fid, const std::vector<uint8_t>& modulus,
                             const std::vector<uint8_t>& exponent, const std::vector<uint8_t>&,
                             bool) override {
        writtenFid = fid;
        // Keeps only the outcome of the comparison, since a stored exponent would be one more copy
        // of the key. A 100-byte exponent for a 128-byte modulus should arrive with 28 zero bytes
        // in front and its last 16 bytes unchanged.
        exponentAtModulusLength = exponent.size() == modulus.size() && exponent[0] == 0 &&
                                  std::equal(tail.begin(), tail.end(), exponent.end() - 16);
        return CKR_OK;
    }
    // Must be set before the import runs: an empty tail would compare equal to anything.
    Bytes tail;
    uint16_t writtenFid = 0;
    bool exponentAtModulusLength = false;
};

TEST(KeyMaterialWipe, ImportOfAShortPrivateExponentLeavesNoCopy) {
    const Bytes modulus(128, 0xC5);
    // Shorter than the modulus: the import pads it to the modulus length.
    Bytes exponent(100, 0x00);
    // Gives 0x11, 0x18, 0x1F and so on. As 7 shares no factor with 256, no value repeats within
    // the 100 bytes, so head and tail each occur at one place only.
    for (size_t i = 0; i < exponent.size(); ++i) exponent[i] = static_cast<uint8_t>(0x11 + i * 7);
    const Bytes head(exponent.begin(), exponent.begin() + 24);
    const Bytes tail(exponent.end() - 16, exponent.end());

    auto key = std::make_shared<IObj>();
    const CK_ULONG cls = CKO_PRIVATE_KEY;
    const CK_ULONG type = CKK_RSA;
    const CK_BBOOL yes = CK_TRUE;
    // The attributes are set before the watch starts, so whatever the setters free is not counted;
    // only Execute is measured.
    ASSERT_EQ(CKR_OK, SetAttrUlong(key.get(), CKA_CLASS, &cls));
    ASSERT_EQ(CKR_OK, SetAttrUlong(key.get(), CKA_KEY_TYPE, &type));
    ASSERT_EQ(CKR_OK, SetAttrBool(key.get(), CKA_TOKEN, &yes));
    ASSERT_EQ(CKR_OK, SetAttrBytes(key.get(), CKA_MODULUS, modulus));
    ASSERT_EQ(CKR_OK, SetAttrBytes(key.get(), CKA_PRIVATE_EXPONENT, exponent));

    ImportCard card;
    card.tail = tail;
    ImportKeyHard import(&card);
    CK_MECHANISM mech = {CKM_VENDOR_IMPORT_KEY, nullptr, 0};
    ASSERT_EQ(CKR_OK, import.Init(&mech, key));
    // Watching both ends also catches a partial copy that holds just one of them, and both fit the
    // 64-byte pattern limit.
    const std::vector<Bytes> patterns = {head, tail};
    freedwatch::Start(patterns);
    const CK_RV rv = import.Execute(nullptr, 0, nullptr, nullptr);
    const size_t hits = freedwatch::Stop();
    EXPECT_EQ(CKR_OK, rv);
    EXPECT_EQ(0u, hits);
    EXPECT_EQ(0xA020, card.writtenFid);
    EXPECT_TRUE(card.exponentAtModulusLength);
    uint32_t fid = 0;
    // The import must also record the file ID in the key object, not just use it for the card
    // write.
    ASSERT_EQ(CKR_OK, GetAttrKeyFid(key.get(), fid));
    EXPECT_EQ(0xA020u, fid);
}

}  // namespace
