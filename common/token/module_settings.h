// The module's settings file: the secure-messaging keys and host challenge,
// the values the token format writes and the initial user PIN key. Kept out
// of the code so that no key is built into the library.
//
// Format: one "Key = value" per line, '#' starts a comment line; byte values
// are hexadecimal (spaces between digit pairs allowed), CardGuid is text.
// Every key is required, each once, with its exact length; an unknown key is
// an error too, so that a misspelt key is not silently ignored.
#pragma once

#include "common/util/secure_bytes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum class SettingKey {
    SmStaticEncKey,          // 16 bytes
    SmStaticMacKey,          // 16 bytes
    SmHostChallenge,         // 8 bytes
    HashKeyModulus,          // 128 bytes
    HashKeyPrivateExponent,  // 128 bytes
    HashKeyPublicExponent,   // 4 bytes
    CardGuid,                // 36 characters
    DefaultCardId,           // 16 bytes
    InitialUserPinKey,       // 16 bytes
    Count,
};

// Where the module looks for its settings unless the environment variable
// named by kSettingsPathEnv (CSP11_SETTINGS_FILE) names another file.
extern const char* const kSettingsInstallPath;
extern const char* const kSettingsPathEnv;

class ModuleSettings {
public:
    // Reads a settings text; false with a one-line reason (naming the key or
    // line, never a value) when a value is missing or malformed.
    bool Parse(std::string_view text, std::string* error);
    bool LoadFile(const std::string& path, std::string* error);

    // The value of a byte setting (empty for CardGuid or before a successful
    // Parse).
    const SecureBytes& Bytes(SettingKey key) const;
    // Copies a byte setting of exactly len bytes; false otherwise.
    bool Copy(SettingKey key, uint8_t* out, size_t len) const;
    // The text of CardGuid.
    const std::string& Text(SettingKey key) const;

    static const char* Name(SettingKey key);
    static size_t Length(SettingKey key);

private:
    SecureBytes bytes_[static_cast<size_t>(SettingKey::Count)];
    std::string text_[static_cast<size_t>(SettingKey::Count)];
};

// The settings file path: the environment variable when set and not empty,
// else the installed path.
std::string ModuleSettingsPath();

// The module's settings, read once on first use (thread-safe). NULL when the
// file is missing or malformed; that is reported once on standard error and
// the operations that need a setting then fail.
const ModuleSettings* GetModuleSettings();

// Copies one byte setting of the module's settings; false when the settings
// are unusable.
bool CopyModuleSetting(SettingKey key, uint8_t* out, size_t len);
