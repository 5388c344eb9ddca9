// The virtual card: answers command APDUs as a token of this model does, with
// its file system, data objects, secure messaging, PINs and access
// conditions. Not thread-safe: the transports serialise all calls.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "vcard/card_endpoint.h"
#include "vcard/card_settings.h"
#include "vcard/test_knobs.h"

namespace vcard {

struct CardContext;
struct Command;
struct CommandSpec;
struct Response;

class Card : public CardEndpoint {
public:
    // A new card is blank (no MF) and powered.
    explicit Card(const CardSettings& settings);
    ~Card() override;
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    std::vector<uint8_t> Atr() const override;
    void PowerOn() override;
    void PowerOff() override;
    void Reset() override;
    // An unpowered card, and a card reset by TestKnobs::resetOnNextCommand,
    // answer nothing: an empty vector.
    std::vector<uint8_t> Transmit(const std::vector<uint8_t>& apdu) override;
    bool LeftReader() const override { return leftReader_; }
    bool Powered() const override { return powered_; }

    // The persistent content (files, key objects with PIN counters, card
    // data objects) to and from a file readable by its owner only. The
    // settings stay those the card was made with. Loading acts as a reset;
    // a file that cannot be read or parsed leaves the card unchanged.
    bool SaveState(const std::string& path) const;
    bool LoadState(const std::string& path);

    const CardSettings& Settings() const;
    TestKnobs& Knobs();
    // The last kMaxLogEntries commands, oldest first, and the count of all.
    static constexpr size_t kMaxLogEntries = 4096;
    const std::deque<ApduLogEntry>& ApduLog() const { return log_; }
    uint64_t CommandCount() const { return commandCount_; }
    void ClearApduLog() { log_.clear(); }
    // For tests: the FIDs of every file below the MF other than DFs, in tree
    // order, and the bytes of memory still free.
    std::vector<uint16_t> FileIds() const;
    size_t FreeBytes() const;
    // Power events and resets so far, those a knob caused included.
    uint64_t ResetCount() const { return resetCount_; }

private:
    Response Process(const std::vector<uint8_t>& apdu, ApduLogEntry* entry);
    Response ProcessProtected(const CommandSpec& spec, const Command& cmd, ApduLogEntry* entry);
    void Log(const ApduLogEntry& e);
    // Whether the fault plan fires at this command.
    bool FaultDue(TestKnobs::FaultPlan::Kind kind);

    std::unique_ptr<CardContext> ctx_;
    bool powered_ = true;
    std::deque<ApduLogEntry> log_;
    uint64_t commandCount_ = 0;
    uint64_t resetCount_ = 0;
    bool leftReader_ = false;
};

}  // namespace vcard
