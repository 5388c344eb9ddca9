// A token over a virtual card in-process: PC/SC calls served by the stand-in,
// the real reader device in between. The card is wrapped so that tests can
// see the raw commands (in the clear with the "plain" profile) and script
// the answer to one instruction.
#pragma once

#include "common/product_config.h"
#include "common/token/auth_manager_wren.h"
#include "common/token/hash_pin.h"
#include "common/token/module_settings.h"
#include "common/token/token_wren.h"
#include "reader/pcsc_dev.h"
#include "vcard/card.h"
#include "vcard/transport/pcsc_standin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vcardtoken {

namespace standin = vcard::pcsc_standin;
using Bytes = std::vector<uint8_t>;

inline void UseSourceSettings() {
    setenv(kSettingsPathEnv, CSP11_SOURCE_DIR "/etc/CorvaneNexusCsp11_Wrenauto.conf", 0);
}

constexpr const char* kReader = "Virtual Wren Reader 00";

// Gives a blank card an MF and the card-information file carrying the
// module's marker, sent to the card directly (before any host sees it).
inline bool MarkCard(vcard::Card& card) {
    const uint8_t* m = GetProductConfig().CARD_MARKER;
    const std::vector<Bytes> apdus = {
        {0x00, 0xE0, 0x00, 0x00, 0x14, 0x62, 0x12, 0x82, 0x02, 0x38, 0x00, 0x83, 0x02, 0x3F,
         0x00, 0x86, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
        {0x00, 0xE0, 0x00, 0x00, 0x18, 0x62, 0x16, 0x80, 0x02, 0x00, 0x0F, 0x82, 0x02, 0x01,
         0x00, 0x83, 0x02, 0x2F, 0x01, 0x86, 0x08, 0x90, 0x90, 0xFF, 0x90, 0xFF, 0xFF, 0xFF,
         0xFF},
        {0x00, 0xD6, 0x00, 0x0B, 0x04, m[0], m[1], m[2], m[3]},
    };
    for (const Bytes& apdu : apdus) {
        const Bytes answer = card.Transmit(apdu);
        if (answer.size() < 2 || answer[answer.size() - 2] != 0x90) return false;
    }
    return true;
}

// What a token format leaves for the PINs, sent to the card directly while
// its personalisation window is open: the application directory, its key
// file with both PINs, and the PIN-limits file.
struct CardPins {
    std::string user = "123456";
    std::string so = "87654321";
    uint8_t userTries = 3;
    uint8_t soTries = 5;
};

inline Bytes PinValue(const std::string& pin) {
    const SecureBytes v = HashPin(reinterpret_cast<const uint8_t*>(pin.data()),
                                  static_cast<uint32_t>(pin.size()));
    return Bytes(v.begin(), v.end());
}

inline bool PersonaliseCard(vcard::Card& card, const CardPins& pins) {
    auto pinObject = [](uint8_t ref, uint8_t changeAc, uint8_t tries, const Bytes& value) {
        Bytes apdu = {0x80, 0xE3, 0x00, 0x00, static_cast<uint8_t>(10 + value.size()),
                      0x04, ref, 0x90, changeAc, 0x98, 0x98, 0x00,
                      static_cast<uint8_t>(ref == 1 ? 0x06 : 0x08), 0xFF,
                      static_cast<uint8_t>(tries << 4 | tries)};
        apdu.insert(apdu.end(), value.begin(), value.end());
        return apdu;
    };
    const std::vector<Bytes> apdus = {
        // application directory 7A31 (90 96 96)
        {0x00, 0xE0, 0x00, 0x00, 0x2A, 0x62, 0x28, 0x82, 0x02, 0x38, 0x00, 0x83, 0x02, 0x7A,
         0x31, 0x84, 0x10, 'A', 'P', 'P', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x85, 0x02,
         0x00, 0x7F, 0x86, 0x08, 0x90, 0x96, 0xFF, 0x96, 0xFF, 0xFF, 0xFF, 0xFF},
        // key file 3F02 (90 9F)
        {0x00, 0xE0, 0x00, 0x00, 0x17, 0x62, 0x15, 0x82, 0x02, 0x10, 0x00, 0x83, 0x02, 0x3F,
         0x02, 0x85, 0x01, 0x10, 0x86, 0x08, 0x90, 0xFF, 0xFF, 0x9F, 0xFF, 0xFF, 0xFF, 0xFF},
        pinObject(1, 0x96, pins.userTries, PinValue(pins.user)),
        pinObject(2, 0xB8, pins.soTries, PinValue(pins.so)),
        // PIN limits 9F00 (90 96 96)
        {0x00, 0xE0, 0x00, 0x00, 0x18, 0x62, 0x16, 0x80, 0x02, 0x00, 0x02, 0x82, 0x02, 0x01,
         0x00, 0x83, 0x02, 0x9F, 0x00, 0x86, 0x08, 0x90, 0x96, 0xFF, 0x96, 0xFF, 0xFF, 0xFF,
         0xFF},
        {0x00, 0xD6, 0x00, 0x00, 0x02, pins.userTries, pins.soTries},
    };
    for (const Bytes& apdu : apdus) {
        const Bytes answer = card.Transmit(apdu);
        if (answer.size() < 2 || answer[answer.size() - 2] != 0x90) return false;
    }
    return true;
}

// The token flags live in the token-information file, which this token
// does not read yet: tests keep them here.
class FlagsToken : public CTokenWren {
public:
    static constexpr uint32_t kFormatted = 0x0088040D;
    CK_RV GetTokenFlags(uint32_t* out) override {
        ++reads;
        if (failRead != CKR_OK) return failRead;
        *out = flags;
        return CKR_OK;
    }
    CK_RV SetTokenFlags(uint32_t value) override {
        ++writes;
        flags = value;
        return CKR_OK;
    }
    uint32_t flags = kFormatted;
    CK_RV failRead = CKR_OK;
    int reads = 0;
    int writes = 0;
};

// The card as the stand-in sees it: every command recorded as sent, and a
// scripted answer (data || SW) for an instruction when one is set.
class RecordingCard : public vcard::CardEndpoint {
public:
    explicit RecordingCard(std::shared_ptr<vcard::Card> card) : card_(std::move(card)) {}
    std::vector<uint8_t> Atr() const override { return card_->Atr(); }
    void PowerOn() override { card_->PowerOn(); }
    void PowerOff() override { card_->PowerOff(); }
    void Reset() override { card_->Reset(); }
    std::vector<uint8_t> Transmit(const std::vector<uint8_t>& apdu) override {
        sent.push_back(apdu);
        if (apdu.size() >= 2) {
            const auto it = scripted.find(apdu[1]);
            if (it != scripted.end()) {
                const Bytes answer = it->second;
                // A limited script ends after its last answer.
                const auto times = scriptedTimes.find(apdu[1]);
                if (times != scriptedTimes.end() && --times->second <= 0) {
                    scriptedTimes.erase(times);
                    scripted.erase(it);
                }
                return answer;
            }
        }
        return card_->Transmit(apdu);
    }

    std::vector<Bytes> sent;
    std::map<uint8_t, Bytes> scripted;
    // How many times a scripted answer is given; unlimited when absent.
    std::map<uint8_t, int> scriptedTimes;

private:
    std::shared_ptr<vcard::Card> card_;
};

class TokenOnVirtualCard : public ::testing::Test {
protected:
    void SetUp() override {
        UseSourceSettings();
        standin::Reset();
    }
    void TearDown() override {
        token_.reset();
        standin::Reset();
    }

    // A token of type T over a new marked card; NULL when it was refused.
    template <class T = CTokenWren>
    T* Insert(const vcard::CardSettings& settings, const CardPins* pins = nullptr) {
        token_.reset();
        standin::Reset();
        card_ = std::make_shared<vcard::Card>(settings);
        if (markCard_ && !MarkCard(*card_)) return nullptr;
        if (pins != nullptr && !PersonaliseCard(*card_, *pins)) return nullptr;
        endpoint_ = std::make_shared<RecordingCard>(card_);
        standin::AddReader(kReader);
        if (!standin::InsertCard(kReader, endpoint_)) return nullptr;
        const Bytes atr = card_->Atr();
        auto* device = new pcsc_dev_t(kReader, atr.data(), atr.size(), 0, 0);
        auto* token = new T();
        if (!token->AttachDevice(device)) {
            delete token;
            delete device;
            return nullptr;
        }
        token_.reset(token);
        ClearLogs();
        return token;
    }
    template <class T = CTokenWren>
    T* Insert(const std::string& profile) {
        return Insert<T>(vcard::CardSettings::ForProfile(profile));
    }
    // A token over a card with the application directory and both PINs.
    FlagsToken* InsertWithPins(const std::string& profile, const CardPins& pins = CardPins()) {
        pins_ = pins;
        return Insert<FlagsToken>(vcard::CardSettings::ForProfile(profile), &pins_);
    }

    IAuthManager* Auth() { return token_->GetAuthManager(); }
    CK_RV Login(uint32_t pinId, const std::string& pin) {
        const Bytes v = PinValue(pin);
        return Auth()->Login(pinId, v.data(), static_cast<uint32_t>(v.size()));
    }

    void ClearLogs() {
        card_->ClearApduLog();
        endpoint_->sent.clear();
    }

    // Commands the card received with this INS (and P2, unless 0xFFFF).
    std::vector<vcard::ApduLogEntry> Logged(uint8_t ins, uint32_t p2 = 0xFFFF) const {
        std::vector<vcard::ApduLogEntry> out;
        for (const auto& e : card_->ApduLog()) {
            if (e.ins == ins && (p2 == 0xFFFF || e.p2 == p2)) out.push_back(e);
        }
        return out;
    }

    // The raw commands with this INS, as sent.
    std::vector<Bytes> Sent(uint8_t ins) const {
        std::vector<Bytes> out;
        for (const Bytes& a : endpoint_->sent) {
            if (a.size() >= 2 && a[1] == ins) out.push_back(a);
        }
        return out;
    }

    std::shared_ptr<vcard::Card> card_;
    std::shared_ptr<RecordingCard> endpoint_;
    std::unique_ptr<CTokenWren> token_;
    CardPins pins_;
    // False: Insert leaves the new card blank (no MF, no marker).
    bool markCard_ = true;
};

}  // namespace vcardtoken
