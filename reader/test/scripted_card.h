// A card for the reader tests: answers queued by the test (90 00 when none
// is queued), every command kept.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "vcard/card_endpoint.h"

namespace reader_test {

using Bytes = std::vector<uint8_t>;

class ScriptedCard : public vcard::CardEndpoint {
public:
    explicit ScriptedCard(Bytes atr = {0x3B, 0x02, 0x14, 0x50}) : atr_(std::move(atr)) {}

    Bytes Atr() const override { return atr_; }
    void PowerOn() override { SetPowered(true); }
    void PowerOff() override { SetPowered(false); }
    void Reset() override { SetPowered(true); }
    bool Powered() const override {
        std::lock_guard<std::mutex> hold(mutex_);
        return powered_;
    }
    // Without power the card answers nothing and keeps no command.
    Bytes Transmit(const Bytes& apdu) override {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!powered_) return {};
        commands_.push_back(apdu);
        if (answers_.empty()) return {0x90, 0x00};
        Bytes answer = answers_.front();
        answers_.pop_front();
        return answer;
    }

    void Queue(const Bytes& answer) {
        std::lock_guard<std::mutex> hold(mutex_);
        answers_.push_back(answer);
    }
    std::vector<Bytes> Commands() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return commands_;
    }

private:
    void SetPowered(bool on) {
        std::lock_guard<std::mutex> hold(mutex_);
        powered_ = on;
    }

    const Bytes atr_;
    bool powered_ = true;
    mutable std::mutex mutex_;
    std::deque<Bytes> answers_;
    std::vector<Bytes> commands_;
};

}  // namespace reader_test
