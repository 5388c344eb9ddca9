// A small card for the transport tests: a fixed ATR, counted power events,
// and every APDU answered with the card's tag byte and 90 00, so that a test
// can tell which card answered.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "vcard/card_endpoint.h"

namespace vcard_test {

class FakeCard : public vcard::CardEndpoint {
public:
    explicit FakeCard(uint8_t tag = 0x01, std::vector<uint8_t> atr = {0x3B, 0x02, 0x14, 0x50})
        : tag_(tag), atr_(std::move(atr)) {}

    std::vector<uint8_t> Atr() const override {
        std::lock_guard<std::mutex> lock(mu_);
        return atr_;
    }
    void PowerOn() override { Count(&power_ons_); }
    void PowerOff() override { Count(&power_offs_); }
    void Reset() override { Count(&resets_); }
    std::vector<uint8_t> Transmit(const std::vector<uint8_t>& apdu) override {
        std::unique_lock<std::mutex> lock(mu_);
        apdus_.push_back(apdu);
        cv_.notify_all();
        // A held card keeps the exchange open until it is released.
        cv_.wait(lock, [this] { return !held_; });
        if (silent_next_) {
            silent_next_ = false;
            ++resets_;
            return {};
        }
        return {tag_, 0x90, 0x00};
    }

    // The next command resets the card instead of running; it answers
    // nothing.
    void ResetOnNextCommand() {
        std::lock_guard<std::mutex> lock(mu_);
        silent_next_ = true;
    }
    // While held, Transmit does not return.
    void Hold() {
        std::lock_guard<std::mutex> lock(mu_);
        held_ = true;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mu_);
        held_ = false;
        cv_.notify_all();
    }
    // Waits until `count` APDUs have arrived; false after `timeout_ms`.
    bool WaitForApdus(size_t count, int timeout_ms) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [&] { return apdus_.size() >= count; });
    }

    std::vector<std::vector<uint8_t>> apdus() const {
        std::lock_guard<std::mutex> lock(mu_);
        return apdus_;
    }
    unsigned power_ons() const { return Get(power_ons_); }
    unsigned power_offs() const { return Get(power_offs_); }
    unsigned resets() const { return Get(resets_); }
    uint8_t tag() const { return tag_; }

private:
    void Count(unsigned* counter) {
        std::lock_guard<std::mutex> lock(mu_);
        ++*counter;
    }
    unsigned Get(const unsigned& counter) const {
        std::lock_guard<std::mutex> lock(mu_);
        return counter;
    }

    const uint8_t tag_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<uint8_t> atr_;
    std::vector<std::vector<uint8_t>> apdus_;
    unsigned power_ons_ = 0;
    unsigned power_offs_ = 0;
    unsigned resets_ = 0;
    bool held_ = false;
    bool silent_next_ = false;
};

}  // namespace vcard_test
