// What a transport (the in-process PC/SC stand-in, the vpcd link) sees of a
// card: an answer-to-reset, power events and APDU exchange.
#pragma once

#include <cstdint>
#include <vector>

namespace vcard {

class CardEndpoint {
public:
    virtual ~CardEndpoint() = default;

    // The answer-to-reset.
    virtual std::vector<uint8_t> Atr() const = 0;
    // Power events; each drops the card's volatile state (secure-messaging
    // session, security state, current directory, last challenge).
    virtual void PowerOn() = 0;
    virtual void PowerOff() = 0;
    virtual void Reset() = 0;
    // One command APDU in, response data followed by SW1 SW2 out.
    virtual std::vector<uint8_t> Transmit(const std::vector<uint8_t>& apdu) = 0;
    // True after a Transmit that answered nothing because the card left its
    // reader by itself (a planned tear): the transport takes it out. Cleared
    // by the next power-on.
    virtual bool LeftReader() const { return false; }
    // False while the card has no power: taken out and put back unseen by
    // the reader, it stays unpowered until powered on or reset.
    virtual bool Powered() const { return true; }
};

}  // namespace vcard
