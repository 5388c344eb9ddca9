// The card side of secure messaging: the INITIALIZE UPDATE / EXTERNAL
// AUTHENTICATE handshake, the send sequence counter, unwrapping of protected
// commands (DO 87, DO 97, DO 8E) and wrapping of their answers.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "vcard/apdu.h"
#include "vcard/cipher.h"
#include "vcard/secure_bytes.h"

namespace vcard {

constexpr size_t kSmKeyLen = 16;
constexpr size_t kHostChallengeLen = 8;
constexpr size_t kInitUpdateAnswerLen = 28;
constexpr size_t kDiversificationLen = 10;

// The data objects of a protected command.
struct SmObjects {
    bool hasData = false;     // DO 87
    SecureBytes cryptogram;   // DO 87 value after its padding indicator
    bool hasLe = false;       // DO 97
    uint32_t le = 0;
    std::array<uint8_t, 8> mac{};  // DO 8E
    size_t macCoveredLen = 0;      // bytes of the data field before DO 8E
};

// Splits the data field of a protected command into its data objects: an
// optional DO 87, an optional DO 97 and a final DO 8E, in that order.
bool ParseSmObjects(const SecureBytes& data, SmObjects* out);

class SecureChannel {
public:
    // Drops the session and any handshake under way.
    void Close();
    bool IsOpen() const { return open_; }

    // First handshake step: derives the session keys from the static keys
    // and answers the 28 bytes (diversification data, key version, protocol,
    // card challenge, card cryptogram). Closes any open session.
    uint16_t InitializeUpdate(SmCipher cipher, const uint8_t* staticEnc, const uint8_t* staticMac,
                              const uint8_t* hostChallenge, const uint8_t* diversification,
                              std::vector<uint8_t>* answer);
    // Second step: checks the host cryptogram and its C-MAC over header (the
    // five bytes CLA INS P1 P2 Lc); opens the session and seeds the counter.
    uint16_t ExternalAuthenticate(const uint8_t* header, const uint8_t* data, size_t len);

    // Verifies the MAC of a protected command (the counter advances) and
    // decrypts its DO 87 into out->data; Le comes from DO 97. 0x6988 on any
    // fault; the caller closes the session then.
    uint16_t Unwrap(const Command& in, const SmObjects& objs, Command* out);
    // Answers as DO 87 (encrypted data) and DO 8E (MAC over DO 87); an
    // answer without data as DO 99 (the status word) and DO 8E. The counter
    // advances.
    bool Wrap(Response* r);

private:
    void IncrementSsc();

    SmCipher cipher_ = SmCipher::kAes;
    bool pending_ = false;  // INITIALIZE UPDATE answered, EXTERNAL AUTHENTICATE awaited
    bool open_ = false;
    SecureBytes encKey_ = SecureBytes(kSmKeyLen);
    SecureBytes macKey_ = SecureBytes(kSmKeyLen);
    SecureBytes ssc_ = SecureBytes(16);
    std::array<uint8_t, 8> hostChallenge_{};
    std::array<uint8_t, 8> cardChallenge_{};
};

}  // namespace vcard
