/*
 * Turns a "Key = value" text into checked settings and hands them out through one process-wide
 * object. GetModuleSettings loads the path from ModuleSettingsPath on first use; LoadFile reads
 * the content and gives it to Parse, which checks it line by line against kSpecs. Parse collects
 * into local arrays and swaps them into the members after the last check, so a rejected text
 * leaves the object's earlier values as they were. kSpecs, bytes_ and text_ are all indexed by
 * SettingKey, so their order must stay the same as the enum's.
 */
#include "common/token/module_settings.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#ifndef CSP11_SETTINGS_INSTALL_PATH
#define CSP11_SETTINGS_INSTALL_PATH "/usr/local/etc/CorvaneNexusCsp11_Wrenauto.conf"
#endif

const char* const kSettingsInstallPath = CSP11_SETTINGS_INSTALL_PATH;
const char* const kSettingsPathEnv = "CSP11_SETTINGS_FILE";

namespace {

// Count stands last in SettingKey, so its value is the number of keys. A key added before it also
// needs a row in kSpecs, or that row's name stays null and Parse compares against it.
constexpr size_t kKeyCount = static_cast<size_t>(SettingKey::Count);
// Longest settings file accepted; the real one is well under 2 KB.
constexpr size_t kMaxSettingsFileSize = 64 * 1024;

struct SettingSpec {
    const char* name;
    // Decoded bytes for a hex setting. For the text setting it is the character count, which
    // Length reports but Parse does not consult, as IsGuidText tests for 36 itself.
    size_t length;
    bool isText;
};

// Indexed by SettingKey.
const SettingSpec kSpecs[kKeyCount] = {
    {"SmStaticEncKey", 16, false},
    {"SmStaticMacKey", 16, false},
    {"SmHostChallenge", 8, false},
    {"HashKeyModulus", 128, false},
    {"HashKeyPrivateExponent", 128, false},
    {"HashKeyPublicExponent", 4, false},
    {"CardGuid", 36, true},
    {"DefaultCardId", 16, false},
    {"InitialUserPinKey", 16, false},
};

// Views into the caller's text: no copy of a value is ever made.
std::string_view Trim(std::string_view s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    // For blank input b has reached e, and substr(size, 0) is a valid empty view. The '\r' of a
    // CRLF line end counts as space and goes too.
    return s.substr(b, e - b);
}

int HexNibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hex digits, pairs optionally separated by blanks.
bool DecodeHex(std::string_view value, SecureBytes& out) {
    out.clear();
    // The first digit of an unfinished pair, or -1 between pairs.
    int high = -1;
    for (char c : value) {
        if (c == ' ' || c == '\t') {
            // A blank may stand between bytes but not inside one: "A1 B2" decodes, "A 1B2" does
            // not.
            if (high >= 0) return false;
            continue;
        }
        const int n = HexNibble(c);
        if (n < 0) return false;
        if (high < 0) {
            high = n;
        } else {
            // For "A5", high is 10 and n is 5, giving 0xA5.
            out.push_back(static_cast<uint8_t>(high << 4 | n));
            high = -1;
        }
    }
    // An odd digit count leaves a digit pending and fails. An empty value succeeds with no bytes,
    // so the caller has to compare the length.
    return high < 0;
}

// Accepts just the bare 8-4-4-4-12 form, in either letter case and without braces.
bool IsGuidText(std::string_view s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool dash = (i == 8 || i == 13 || i == 18 || i == 23);
        if (dash ? s[i] != '-' : HexNibble(s[i]) < 0) return false;
    }
    return true;
}

// The accessors return references, so an out-of-range key needs an object that outlives the call.
const SecureBytes kEmptyBytes;
const std::string kEmptyText;

}  // namespace

const char* ModuleSettings::Name(SettingKey key) {
    const size_t i = static_cast<size_t>(key);
    return i < kKeyCount ? kSpecs[i].name : "";
}

size_t ModuleSettings::Length(SettingKey key) {
    const size_t i = static_cast<size_t>(key);
    return i < kKeyCount ? kSpecs[i].length : 0;
}

bool ModuleSettings::Parse(std::string_view text, std::string* error) {
    SecureBytes bytes[kKeyCount];
    std::string texts[kKeyCount];
    bool seen[kKeyCount] = {};
    // Returns false so that a check can report and leave in one statement; error may be null.
    auto fail = [error](const std::string& why) {
        if (error != nullptr) *error = why;
        return false;
    };

    // Lines are views into text: key values are never copied out of it
    // except into wiping buffers.
    int lineNo = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = Trim(text.substr(pos, end - pos));
        // On a last line without '\n' this becomes size + 1, which still ends the loop.
        pos = end + 1;
        ++lineNo;
        if (line.empty() || line[0] == '#') continue;
        // The first '=' divides the line; a later one stays in the value and fails its format
        // check.
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            return fail("line " + std::to_string(lineNo) + ": no '='");
        }
        const std::string_view name = Trim(line.substr(0, eq));
        const std::string_view value = Trim(line.substr(eq + 1));
        size_t k = 0;
        while (k < kKeyCount && name != kSpecs[k].name) ++k;
        if (k == kKeyCount) {
            return fail("line " + std::to_string(lineNo) + ": unknown key '" +
                        std::string(name) + "'");
        }
        if (seen[k]) return fail(std::string(kSpecs[k].name) + " given twice");
        seen[k] = true;
        if (kSpecs[k].isText) {
            if (!IsGuidText(value)) return fail(std::string(kSpecs[k].name) + " is not a GUID");
            texts[k] = std::string(value);
        } else if (!DecodeHex(value, bytes[k]) || bytes[k].size() != kSpecs[k].length) {
            return fail(std::string(kSpecs[k].name) + " needs " +
                        std::to_string(kSpecs[k].length) + " bytes in hex");
        }
    }
    for (size_t k = 0; k < kKeyCount; ++k) {
        if (!seen[k]) return fail(std::string(kSpecs[k].name) + " missing");
    }
    // Nothing can fail from here on. The old values move into the locals and are released on
    // return.
    for (size_t k = 0; k < kKeyCount; ++k) {
        bytes_[k].swap(bytes[k]);
        text_[k].swap(texts[k]);
    }
    return true;
}

bool ModuleSettings::LoadFile(const std::string& path, std::string* error) {
    // Unbuffered, so that no library buffer keeps a copy of the key values;
    // the content goes straight into a wiping buffer.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        if (error != nullptr) *error = "cannot open " + path;
        return false;
    }
    // Must come before the first read, as the C standard requires of setvbuf.
    std::setvbuf(file, nullptr, _IONBF, 0);
    SecureBytes content;
    char chunk[512];
    bool tooLong = false;
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
        content.insert(content.end(), chunk, chunk + got);
        // Tested after the append, so content can pass the limit by at most one chunk. Exactly
        // 65536 bytes are still accepted.
        if (content.size() > kMaxSettingsFileSize) {
            tooLong = true;
            break;
        }
    }
    std::fclose(file);
    mbedtls_platform_zeroize(chunk, sizeof(chunk));
    if (tooLong) {
        if (error != nullptr) *error = path + " is too long";
        return false;
    }
    const bool ok = Parse(
        std::string_view(reinterpret_cast<const char*>(content.data()), content.size()), error);
    // Parse sets the reason on every failure, so there is text here to prefix with the path.
    if (!ok && error != nullptr) *error = path + ": " + *error;
    return ok;
}

const SecureBytes& ModuleSettings::Bytes(SettingKey key) const {
    const size_t i = static_cast<size_t>(key);
    return i < kKeyCount ? bytes_[i] : kEmptyBytes;
}

bool ModuleSettings::Copy(SettingKey key, uint8_t* out, size_t len) const {
    const SecureBytes& value = Bytes(key);
    // An empty value fails even for len 0. That covers CardGuid, whose text goes to text_ and
    // whose bytes stay empty.
    if (out == nullptr || value.empty() || value.size() != len) return false;
    std::memcpy(out, value.data(), len);
    return true;
}

const std::string& ModuleSettings::Text(SettingKey key) const {
    const size_t i = static_cast<size_t>(key);
    return i < kKeyCount ? text_[i] : kEmptyText;
}

std::string ModuleSettingsPath() {
    const char* env = std::getenv(kSettingsPathEnv);
    if (env != nullptr && env[0] != '\0') return env;
    return kSettingsInstallPath;
}

const ModuleSettings* GetModuleSettings() {
    static std::once_flag once;
    static ModuleSettings settings;
    static bool usable = false;
    // A failed load is remembered like a good one: later calls return NULL without retrying, and a
    // changed file or variable has no effect until the process restarts. call_once also makes the
    // write to usable visible to the other threads.
    std::call_once(once, [] {
        std::string error;
        usable = settings.LoadFile(ModuleSettingsPath(), &error);
        if (!usable) {
            std::fprintf(stderr, "CorvaneNexusCsp11_Wrenauto: settings unusable: %s\n",
                         error.c_str());
        }
    });
    return usable ? &settings : nullptr;
}

bool CopyModuleSetting(SettingKey key, uint8_t* out, size_t len) {
    const ModuleSettings* settings = GetModuleSettings();
    return settings != nullptr && settings->Copy(key, out, len);
}
