// Everything a command handler works on: the card's persistent content and
// its volatile state.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "vcard/card_settings.h"
#include "vcard/cipher.h"
#include "vcard/file_system.h"
#include "vcard/secure_channel.h"
#include "vcard/security_env.h"
#include "vcard/security_state.h"
#include "vcard/test_knobs.h"

namespace vcard {

constexpr size_t kSerialLen = 16;
constexpr size_t kChallengeLen = 8;

struct Selection {
    FileNode* df = nullptr;       // current DF
    FileNode* ef = nullptr;       // current EF (any non-DF file)
    FileNode* keyFile = nullptr;  // key file selected or created last
};

struct CardContext {
    explicit CardContext(const CardSettings& s);

    // Persistent.
    CardSettings settings;
    std::array<uint8_t, kSerialLen> serial{};
    FileSystem fs;
    std::vector<uint8_t> cardIdRecord;  // data object 7F68

    // Volatile.
    Selection sel;
    SecurityState security;
    SecurityEnv env;
    SecureChannel sm;
    std::array<uint8_t, kChallengeLen> challenge{};
    bool hasChallenge = false;

    // Set when the card refused a handshake; lasts until one succeeds.
    bool smSuspended = false;
    TestKnobs knobs;

    // Drops the volatile state, as a power event or reset does.
    void ResetVolatile();
    // Clears selections that point into the subtree of node, before it goes.
    void ForgetWithin(const FileNode* node);

    bool SmAvailable() const { return settings.profile != SmProfile::kPlain && !smSuspended; }
    SmCipher Cipher() const { return settings.profile == SmProfile::kDes3 ? SmCipher::kDes3 : SmCipher::kAes; }

    // The current DF, or the MF when none is selected (NULL on a blank card).
    FileNode* CurrentDf() const { return sel.df != nullptr ? sel.df : fs.Mf(); }
    // The nearest key object of this kind and id: key files of the current
    // DF first, then of each parent up to the MF.
    KeyObject* FindKeyUpwards(KeyObjectType type, uint8_t id) const;
    // The key-pair file fid of the given type, found as SELECT FILE would
    // find it: 0x9000, 0x6A82 when there is none, 0x6981 for another type.
    uint16_t FindKeyPairFile(uint16_t fid, FileType type, FileNode** out) const;
    // The nearest pair of static secure-messaging keys the same way; false
    // when no key file holds one (a blank card: use the factory keys).
    bool FindSmKeys(const KeyObject** enc, const KeyObject** mac) const;
};

}  // namespace vcard
