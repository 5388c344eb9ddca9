// A small card for the token tests: answers the commands of card
// preparation and secure messaging the way the card does, computing its
// side of the handshake and of the wrapping with OpenSSL. MiniCardDevice
// connects it to a token as its device and injects faults: card resets,
// replaced status words, altered answers.
#pragma once

#include "common/test/sm_reference.h"
#include "reader/vl_dev.h"

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace minicard {

using smref::Bytes;
using smref::Cat;
using smref::Sub;

struct Profile {
    const char* name = "aes";
    int mode = 1;            // DO 86 byte 2: 1 AES, else DES
    bool smOn = true;        // DO 86 byte 16 (with byte 14 = 84)
    bool refuseInitUpdate = false;  // INITIALIZE UPDATE answers 6985
    Bytes marker;            // DO 81 bytes 0..3
    uint8_t maxApduKb = 2;   // DO 84 byte 0
    size_t smConfigLen = 20; // length of the DO 86 answer
    bool badCardCryptogram = false;
};

// Holds one secure-messaging session at a time. INITIALIZE UPDATE stores both challenges and
// derives enc_ and mac_, the command 84 82 checks the host's proof and starts the counter ssc_,
// and from then on commands whose class has both 0C bits are unwrapped and executed and their
// answer data wrapped. Host and card must step the counter in the same places, or the next MAC
// fails.
class MiniCard {
public:
    MiniCard(const Profile& p, const Bytes& staticEnc, const Bytes& staticMac)
        : p_(p), staticEnc_(staticEnc), staticMac_(staticMac) {}

    // Drops the secure-messaging session and the login, as a reset does.
    void Reset() {
        session_ = false;
        loggedIn = false;
    }

    // Answer data followed by SW1 SW2.
    Bytes Transmit(const Bytes& apdu) {
        ++commands;
        if (apdu.size() < 5) return Sw(0x6700);
        const uint8_t cla = apdu[0];
        const uint8_t ins = apdu[1];
        Bytes data;
        // Both bits must be set: 0C is protected, but the 84 of the handshake has only 04 and goes
        // through PlainData.
        bool isProtected = (cla & 0x0C) == 0x0C;
        if (isProtected) {
            if (!session_) return Sw(0x6988);
            if (!Unwrap(apdu, data)) {
                session_ = false;
                return Sw(0x6988);
            }
        } else if (!PlainData(apdu, data)) {
            return Sw(0x6700);
        }
        uint16_t sw = 0x9000;
        Bytes out = Execute(cla, ins, apdu[2], apdu[3], data, &sw);
        // Errors and empty answers go out as a bare status even inside a session. Wrap is skipped,
        // so such a command steps the counter once, while one with answer data steps it twice.
        if (sw != 0x9000 || out.empty()) return Sw(sw);
        if (isProtected) out = Wrap(out);
        out.push_back(0x90);
        out.push_back(0x00);
        return out;
    }

    Profile& profile() { return p_; }

    bool loggedIn = false;
    bool requireLogin = false;  // GET DATA 83 answers 6982 without login
    int commands = 0;
    int initUpdates = 0;
    Bytes cardInfo = Bytes(30, 0x83);
    Bytes serial = Bytes(16, 0x5E);

private:
    static Bytes Sw(uint16_t sw) { return {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)}; }
    size_t Bs() const { return p_.mode == 1 ? 16 : 8; }

    // Adds one to the big-endian counter, carrying leftwards while a byte wraps to zero: 00 FF
    // becomes 01 00. With DES only bytes 0 to 7 count.
    void IncSsc() {
        const size_t n = p_.mode == 1 ? 16 : 8;
        for (size_t i = n; i-- > 0;) {
            if (++ssc_[i] != 0) return;
        }
    }

    // Takes the data behind a one-byte length or, when that byte is 0, a two-byte one. 00 A4 00 00
    // 02 3F 00 yields 3F 00. Bytes after the data, such as Le, are ignored.
    static bool PlainData(const Bytes& apdu, Bytes& data) {
        if (apdu.size() == 5) return true;  // Le or P3 = 0
        size_t lc = apdu[4];
        size_t pos = 5;
        if (lc == 0 && apdu.size() >= 7) {
            lc = static_cast<size_t>(apdu[5]) << 8 | apdu[6];
            pos = 7;
        }
        if (apdu.size() < pos + lc) return false;
        data.assign(apdu.begin() + pos, apdu.begin() + pos + lc);
        return true;
    }

    bool Unwrap(const Bytes& apdu, Bytes& data) {
        size_t pos = 4;
        size_t lc = apdu[pos++];
        if (lc == 0) {
            lc = static_cast<size_t>(apdu[pos]) << 8 | apdu[pos + 1];
            pos += 2;
        }
        if (apdu.size() < pos + lc) return false;
        const Bytes body(apdu.begin() + pos, apdu.begin() + pos + lc);
        Bytes do87, do97, mac;
        size_t p = 0;
        while (p + 2 <= body.size()) {
            const uint8_t tag = body[p];
            size_t len = body[p + 1];
            size_t hdr = 2;
            if (len == 0x81) { len = body[p + 2]; hdr = 3; }
            else if (len == 0x82) { len = static_cast<size_t>(body[p + 2]) << 8 | body[p + 3]; hdr = 4; }
            if (p + hdr + len > body.size()) return false;
            // DO 87 and DO 97 are kept with tag and length because the MAC covers them encoded; of
            // DO 8E only the value is compared.
            const Bytes whole(body.begin() + p, body.begin() + p + hdr + len);
            if (tag == 0x87) do87 = whole;
            else if (tag == 0x97) do97 = whole;
            else if (tag == 0x8E) mac = Sub(whole, hdr, len);
            p += hdr + len;
        }
        Bytes header = {apdu[0], apdu[1], apdu[2], apdu[3]};
        // The header fills a block of its own. The objects follow, 87 before 97, and are padded
        // again; with neither, the padded header is the whole MAC input.
        Bytes input = smref::Pad80(header, Bs());
        if (!do87.empty() || !do97.empty()) input = smref::Pad80(Cat({input, do87, do97}), Bs());
        // Stepped before the MAC is computed, since the MAC takes the new counter value; the host
        // has to do the same.
        IncSsc();
        if (mac != smref::Mac(p_.mode, mac_, Bytes(ssc_, ssc_ + 16), input)) return false;
        if (!do87.empty()) {
            const size_t hdr = do87[1] == 0x82 ? 5 : 3;
            const Bytes crypt(do87.begin() + hdr, do87.end());
            Bytes plain = smref::SessionEnc(p_.mode, enc_, crypt, false);
            // Unpads by cutting at the last 80: 3F 00 80 00 00 00 00 00 leaves 3F 00. A text
            // without any 80 is refused.
            size_t n = plain.size();
            while (n > 0 && plain[n - 1] != 0x80) --n;
            if (n == 0) return false;
            plain.resize(n - 1);
            data = plain;
        }
        return true;
    }

    // Builds DO 87 with the encrypted data, DO 99 with the status and DO 8E with the MAC over
    // both. Thirty data bytes are padded to 32, so DO 87 starts 87 21 01.
    Bytes Wrap(const Bytes& data) {
        const Bytes crypt = smref::SessionEnc(p_.mode, enc_, smref::Pad80(data, Bs()));
        Bytes do87 = {0x87};
        const size_t l = crypt.size() + 1;
        if (l < 0x80) do87.push_back(static_cast<uint8_t>(l));
        else if (l < 0x100) { do87.push_back(0x81); do87.push_back(static_cast<uint8_t>(l)); }
        else { do87.push_back(0x82); do87.push_back(static_cast<uint8_t>(l >> 8)); do87.push_back(static_cast<uint8_t>(l)); }
        do87.push_back(0x01);
        const Bytes objects = Cat({do87, crypt, {0x99, 0x02, 0x90, 0x00}});
        IncSsc();
        return Cat({objects, {0x8E, 0x08}, smref::Mac(p_.mode, mac_, Bytes(ssc_, ssc_ + 16), smref::Pad80(objects, Bs()))});
    }

    Bytes Execute(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, uint16_t* sw) {
        // Drops the secure-messaging bits, so that 0C and 00 reach the same command. The handshake
        // commands below compare the full class instead.
        const uint8_t plainCla = cla & 0xF3;
        if (plainCla == 0x00 && ins == 0xCA && p1 == 0x01) {
            switch (p2) {
            case 0x81: return Cat({p_.marker, serial, Bytes(12, 0)});
            case 0x83:
                if (requireLogin && !loggedIn) { *sw = 0x6982; return {}; }
                return cardInfo;
            case 0x84: return {p_.maxApduKb, 0, 0, 0};
            case 0x86: {
                Bytes cfg(p_.smConfigLen, 0);
                if (cfg.size() > 16) {
                    cfg[2] = static_cast<uint8_t>(p_.mode);
                    cfg[14] = 0x84;
                    cfg[16] = p_.smOn ? 1 : 0;
                }
                return cfg;
            }
            }
            *sw = 0x6A88;
            return {};
        }
        if (plainCla == 0x00 && ins == 0xA4) {
            if (data.size() != 2) { *sw = 0x6700; return {}; }
            return {0x62, 0x0A, 0x82, 0x02, 0x01, 0x00, 0x83, 0x02, data[0], data[1]};
        }
        if (cla == 0x80 && ins == 0x50) {
            ++initUpdates;
            session_ = false;
            if (!p_.smOn || p_.refuseInitUpdate) { *sw = 0x6985; return {}; }
            host_ = data;
            const Bytes keyData(12, 0x4B);
            // Eight equal bytes, 31 in the first handshake and 32 in the second, so repeated
            // handshakes get different session keys.
            challenge_ = Bytes(8, static_cast<uint8_t>(0x30 + initUpdates));
            const Bytes deriv = Cat({Sub(challenge_, 4, 4), Sub(host_, 0, 4), Sub(challenge_, 0, 4), Sub(host_, 4, 4)});
            enc_ = smref::DeriveKey(p_.mode, staticEnc_, deriv);
            mac_ = smref::DeriveKey(p_.mode, staticMac_, deriv);
            // Two 8-byte challenges and padding encrypt to 32 bytes with AES and 24 with DES;
            // bytes 16 to 23 are the start of the second AES block or the whole third DES block.
            Bytes crypt = Sub(smref::SessionEnc(p_.mode, enc_, smref::Pad80(Cat({host_, challenge_}), Bs())), 16, 8);
            if (p_.badCardCryptogram) crypt[0] ^= 1;
            return Cat({keyData, challenge_, crypt});
        }
        if (cla == 0x84 && ins == 0x82) {
            const Bytes hostCrypt = Sub(smref::SessionEnc(p_.mode, enc_, smref::Pad80(Cat({challenge_, host_}), Bs())), 16, 8);
            // Five header bytes, eight of cryptogram and three of padding make 16: one AES block
            // or two DES blocks. The MAC is the first half of the former or the second block of
            // the latter.
            const Bytes macIn = Cat({{0x84, 0x82, 0x03, 0x00, 0x10}, hostCrypt, {0x80, 0, 0}});
            const Bytes m = smref::SessionEnc(p_.mode, mac_, macIn);
            const Bytes cmac = p_.mode == 1 ? Sub(m, 0, 8) : Sub(m, 8, 8);
            if (data != Cat({hostCrypt, cmac})) { *sw = 0x6300; return {}; }
            std::memset(ssc_, 0, sizeof(ssc_));
            // The command's MAC seeds the counter. With AES it fills the upper half, so the first
            // command counts 1 in the lower half and its wrapped answer 2.
            std::memcpy(ssc_, cmac.data(), 8);
            session_ = true;
            return {};
        }
        *sw = 0x6D00;
        return {};
    }

    Profile p_;
    Bytes staticEnc_, staticMac_;
    Bytes host_, challenge_, enc_, mac_;
    uint8_t ssc_[16] = {};
    bool session_ = false;
};

// A fault the device injects into one exchange.
struct Fault {
    enum Kind { kReset, kStatus, kAlterAnswer } kind;
    uint16_t sw = 0;       // kStatus: answered instead of the card's answer
    bool passToCard = false;  // kStatus: the card still sees the command
};

// Each Transmit records the command, calls onSend, takes at most one fault from the queue and
// then, unless the fault prevents it, asks the card. The card pointer may be null, in which case
// commands get a bare 9000.
class MiniCardDevice : public vl_dev_t {
public:
    MiniCardDevice(const std::string& reader, MiniCard* card) : vl_dev_t(reader), card_(card) {}

    bool Accept(IToken*) override { return false; }
    bool IsSameDevice(const vl_dev_t* other) const override {
        return other != nullptr && other->NameRef() == NameRef();
    }
    DevResult BeginTransaction() override {
        ++begins;
        if (resetOnBegin > 0) {
            --resetOnBegin;
            if (card_) card_->Reset();
            return DEV_CARD_RESET;
        }
        return DEV_OK;
    }
    DevResult EndTransaction() override {
        ++ends;
        return DEV_OK;
    }
    DevResult Transmit(const uint8_t* cmd, int32_t cmdLen, uint8_t* resp, int32_t respCap,
                       int32_t* respLen, uint8_t* sw1, uint8_t* sw2) override {
        const Bytes apdu(cmd, cmd + cmdLen);
        sent.push_back(apdu);
        // Runs before the queue is read, so the hook can still add a fault for this very command.
        if (onSend) onSend(apdu);
        Fault fault{Fault::kStatus, 0, true};
        bool faulty = false;
        if (!faults.empty() && (!faultIns || apdu[1] == faultIns)) {
            fault = faults.front();
            faults.pop_front();
            faulty = true;
        }
        if (faulty && fault.kind == Fault::kReset) {
            if (card_) card_->Reset();
            return DEV_CARD_RESET;
        }
        Bytes answer;
        if (faulty && fault.kind == Fault::kStatus) {
            if (fault.passToCard && card_) card_->Transmit(apdu);
            answer = {static_cast<uint8_t>(fault.sw >> 8), static_cast<uint8_t>(fault.sw)};
        } else {
            answer = card_ ? card_->Transmit(apdu) : Bytes{0x90, 0x00};
            if (faulty && fault.kind == Fault::kAlterAnswer && answer.size() > 2) {
                // The last byte before the status. In a wrapped answer this is the end of the MAC,
                // so it no longer matches the objects.
                answer[answer.size() - 3] ^= 0x01;
            }
        }
        *sw1 = answer[answer.size() - 2];
        *sw2 = answer[answer.size() - 1];
        const int32_t len = static_cast<int32_t>(answer.size() - 2);
        if (resp != nullptr) {
            // By now the card has run the command and sw1 and sw2 are set; respLen is left
            // untouched.
            if (len > respCap) return DEV_ERROR;
            std::memcpy(resp, answer.data(), static_cast<size_t>(len));
        }
        if (respLen != nullptr) *respLen = len;
        return DEV_OK;
    }

    std::vector<Bytes> sent;
    std::deque<Fault> faults;
    uint8_t faultIns = 0;  // faults apply only to commands with this INS (0: any)
    std::function<void(const Bytes&)> onSend;
    int resetOnBegin = 0;
    int begins = 0;
    int ends = 0;

private:
    // Not owned; it has to outlive the device.
    MiniCard* card_;
};

}  // namespace minicard
