// The link between a card and vsmartcard's vpcd reader driver in pcscd.
//
// vpcd listens on a TCP port per reader slot and the card connects to it.
// Every message either way is a 2-byte big-endian length and a payload. A
// 1-byte payload from vpcd is a control: power off, power on, reset (no
// reply) or "send the ATR"; any other payload is a command APDU, answered
// with response data and status word. Closing the connection removes the
// card from the reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vcard/card_endpoint.h"

namespace vcard {

class VpcdLink {
public:
    // Control bytes vpcd sends.
    static constexpr uint8_t kPowerOff = 0x00;
    static constexpr uint8_t kPowerOn = 0x01;
    static constexpr uint8_t kReset = 0x02;
    static constexpr uint8_t kGetAtr = 0x04;
    // The largest payload a 2-byte length can carry.
    static constexpr size_t kMaxPayload = 0xFFFF;
    // vpcd's default port.
    static constexpr uint16_t kDefaultPort = 0x8C7B;

    enum class Outcome {
        kConnected,    // Connect: the card is in the reader
        kInterrupted,  // the interrupt descriptor became readable
        kClosed,       // Serve: vpcd closed the connection (pcscd went away)
        kCardLeft,     // Serve: the card left the reader by itself (a planned tear)
        kMute,         // Serve: a command reached the card without power
        kFailed,       // an error that retrying will not mend
    };

    VpcdLink(std::shared_ptr<CardEndpoint> card, std::string host, uint16_t port);
    ~VpcdLink();
    VpcdLink(const VpcdLink&) = delete;
    VpcdLink& operator=(const VpcdLink&) = delete;

    // Connects to vpcd, retrying every `retry_ms` while nobody listens (pcscd
    // not up yet). Returns early when `interrupt_fd` (if >= 0) is readable.
    Outcome Connect(int interrupt_fd, int retry_ms);
    // Answers vpcd until it closes the connection or `interrupt_fd` (if >= 0)
    // is readable. The connection stays open on an interruption.
    Outcome Serve(int interrupt_fd);
    // Takes the card out of the reader.
    void Disconnect();
    bool connected() const { return fd_ >= 0; }

    // The reply to one vpcd payload; empty when the payload takes none.
    std::vector<uint8_t> Answer(const std::vector<uint8_t>& payload);

private:
    enum class Read { kDone, kClosed, kInterrupted, kFailed };
    Read ReadExact(uint8_t* out, size_t len, int interrupt_fd);
    bool WriteAll(const uint8_t* data, size_t len);

    std::shared_ptr<CardEndpoint> card_;
    std::string host_;
    uint16_t port_;
    int fd_ = -1;
};

}  // namespace vcard
