// A host for the card tests: builds commands as the token module does,
// plain or under secure messaging, with its own cryptography (OpenSSL), so
// that the card's secure messaging is checked against an independent
// implementation.
#pragma once

#include <cstdint>
#include <string>

#include "vcard/card.h"
#include "vcard/test/card_test_util.h"

namespace vcard_test {

enum class HostMode { kAes, kDes3 };

// OpenSSL block-cipher helpers on 16-byte keys (AES-128 or two-key
// triple-DES); zero IV unless given.
Bytes HostEcb(HostMode m, const Bytes& key, const Bytes& in);
Bytes HostCbcEncrypt(HostMode m, const Bytes& key, const Bytes& in, const Bytes& iv = {});
Bytes HostCbcDecrypt(HostMode m, const Bytes& key, const Bytes& in);
// AES: CBC-MAC with IV; triple-DES: ISO/IEC 9797-1 algorithm 3, 8-byte IV.
Bytes HostMac(HostMode m, const Bytes& key, const Bytes& iv, const Bytes& paddedInput);
Bytes Pad80(Bytes in, size_t bs);

class SmHost {
public:
    SmHost(vcard::Card& card, const std::string& profile);

    // INITIALIZE UPDATE then EXTERNAL AUTHENTICATE, as the host does; on a
    // 6985 to the first, secure messaging goes off and the second is still
    // sent, plain. Returns the first status other than 9000, else 9000.
    uint16_t Open();
    // Sends one command: plain, or protected when secure messaging is on or
    // the class already carries 0C. The answer is unwrapped when it carries
    // a DO 8E. unwrapOk tells whether that worked.
    Answer Send(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data = {}, uint32_t le = 0,
                bool expectData = false);
    // The APDU Send would transmit (the counter advances when protected).
    Bytes Encode(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, uint32_t le,
                 bool expectData);
    Answer Decode(const Bytes& raw);

    bool smOn = false;
    bool unwrapOk = true;
    HostMode mode = HostMode::kAes;
    Bytes staticEnc;
    Bytes staticMac;
    Bytes sessionEnc = Bytes(16);
    Bytes sessionMac = Bytes(16);
    Bytes ssc = Bytes(16);
    Bytes hostChallenge = Hex("0102030405060708");
    Bytes lastInitUpdateAnswer;
    bool cardCryptogramOk = false;

private:
    void IncrementSsc();
    size_t Bs() const { return mode == HostMode::kAes ? 16 : 8; }
    vcard::Card& card_;
};

}  // namespace vcard_test
