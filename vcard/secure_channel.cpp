/*
 * Runs the card's side of a secure-messaging session. InitializeUpdate derives session keys and
 * leaves the handshake pending; ExternalAuthenticate checks the host's proof, opens the channel
 * and seeds the counter. From then on ParseSmObjects splits a protected data field, Unwrap
 * verifies and decrypts it, and Wrap protects the answer. Both directions share the keys and one
 * counter, so commands and answers must be processed strictly in order. A failed handshake step
 * leaves the channel closed, while a failed Unwrap leaves closing to the caller.
 */
#include "vcard/secure_channel.h"

#include <algorithm>
#include <cstring>

#include <sys/random.h>

#include "vcard/ber.h"
#include "vcard/status_words.h"

namespace vcard {
namespace {

constexpr uint8_t kTagData = 0x87;
constexpr uint8_t kTagLe = 0x97;
constexpr uint8_t kTagMac = 0x8E;
constexpr uint8_t kPaddingIndicator = 0x01;
constexpr uint8_t kTagStatus = 0x99;
constexpr uint8_t kStatusLen = 2;
constexpr size_t kMacLen = 8;
constexpr size_t kCryptogramLen = 8;
constexpr size_t kSscLen = 16;
constexpr uint8_t kKeyVersion = 0x01;
constexpr uint8_t kProtocolAes = 0x01;
constexpr uint8_t kProtocolDes = 0x02;
constexpr size_t kExtAuthDataLen = 16;
constexpr size_t kExtAuthHeaderLen = 5;

// getrandom may give fewer bytes than asked, so the loop runs until n is used up; an error or an
// interrupted call fails the whole fill.
bool FillRandom(uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t got = getrandom(p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Bytes 16 to 23 of the CBC encryption, zero IV, of a || b || 80-padding.
bool Cryptogram(SmCipher cipher, const uint8_t* key, const uint8_t* a, const uint8_t* b, uint8_t* out) {
    // The 16 challenge bytes already fill whole blocks, so padding adds one more: 32 bytes in all
    // for AES, 24 for triple-DES. Bytes 16 to 23 thus exist with either cipher.
    SecureBytes in(a, a + 8);
    in.insert(in.end(), b, b + 8);
    AppendPadding(in, BlockSize(cipher));
    SecureBytes enc(in.size());
    static const uint8_t kZeroIv[16] = {};
    if (!CbcEncrypt(cipher, key, kZeroIv, in.data(), in.size(), enc.data())) return false;
    memcpy(out, enc.data() + 16, kCryptogramLen);
    return true;
}

}  // namespace

// The stage only moves forward, so a repeated or misplaced object is refused. With 87 09 (9
// bytes), 97 01 00 and 8E 08 (8 bytes), the objects start at 0, 11 and 14, so macCoveredLen is 14
// and le is 256. On false, out may be partly filled.
bool ParseSmObjects(const SecureBytes& data, SmObjects* out) {
    *out = SmObjects();
    size_t pos = 0;
    int stage = 0;  // 0: before 87, 1: after 87, 2: after 97
    while (pos < data.size()) {
        const uint8_t tag = data[pos];
        size_t len;
        size_t used;
        if (!ReadBerLength(data.data() + pos + 1, data.size() - pos - 1, &len, &used)) return false;
        const size_t valueOff = pos + 1 + used;
        // Compared with the bytes left, not added to the offset first, so a huge coded length
        // cannot overflow a sum.
        if (len > data.size() - valueOff) return false;
        const uint8_t* v = data.data() + valueOff;
        if (tag == kTagData && stage == 0) {
            if (len < 2 || v[0] != kPaddingIndicator) return false;
            out->hasData = true;
            out->cryptogram.assign(v + 1, v + len);
            stage = 1;
        } else if (tag == kTagLe && stage <= 1) {
            if (len == 0 || len > 2) return false;
            const uint32_t le = len == 1 ? v[0] : (static_cast<uint32_t>(v[0]) << 8) | v[1];
            out->hasLe = true;
            // Zero stands for the maximum of its width: 00 gives 256, 00 00 gives 65536.
            out->le = le != 0 ? le : (len == 1 ? 256u : 65536u);
            stage = 2;
        } else if (tag == kTagMac) {
            if (len != kMacLen || valueOff + len != data.size()) return false;
            memcpy(out->mac.data(), v, kMacLen);
            out->macCoveredLen = pos;
            return true;
        } else {
            return false;
        }
        pos = valueOff + len;
    }
    return false;  // no DO 8E
}

void SecureChannel::Close() {
    pending_ = false;
    open_ = false;
    // Zeroed in place rather than emptied, because InitializeUpdate writes the next keys through
    // data() and needs the 16 bytes to be there.
    std::fill(encKey_.begin(), encKey_.end(), 0);
    std::fill(macKey_.begin(), macKey_.end(), 0);
    std::fill(ssc_.begin(), ssc_.end(), 0);
}

uint16_t SecureChannel::InitializeUpdate(SmCipher cipher, const uint8_t* staticEnc, const uint8_t* staticMac,
                                         const uint8_t* hostChallenge, const uint8_t* diversification,
                                         std::vector<uint8_t>* answer) {
    Close();
    cipher_ = cipher;
    memcpy(hostChallenge_.data(), hostChallenge, kHostChallengeLen);
    if (!FillRandom(cardChallenge_.data(), cardChallenge_.size())) return sw::kConditionsNotSatisfied;
    const uint8_t* h = hostChallenge_.data();
    const uint8_t* c = cardChallenge_.data();
    // Derivation data: challenge bytes interleaved, card half first.
    uint8_t dd[16];
    // For card challenge C0..C7 and host challenge H0..H7 this gives C4..C7 H0..H3 C0..C3 H4..H7.
    memcpy(dd, c + 4, 4);
    memcpy(dd + 4, h, 4);
    memcpy(dd + 8, c, 4);
    memcpy(dd + 12, h + 4, 4);
    bool ok = EcbEncrypt(cipher, staticEnc, dd, sizeof(dd), encKey_.data()) &&
              EcbEncrypt(cipher, staticMac, dd, sizeof(dd), macKey_.data());
    uint8_t cardCryptogram[kCryptogramLen];
    // The host challenge goes first here and the card challenge first in ExternalAuthenticate, so
    // the card's cryptogram cannot simply be sent back as the host's.
    ok = ok && Cryptogram(cipher, encKey_.data(), h, c, cardCryptogram);
    if (!ok) {
        Close();
        return sw::kConditionsNotSatisfied;
    }
    answer->assign(diversification, diversification + kDiversificationLen);
    answer->push_back(kKeyVersion);
    answer->push_back(cipher == SmCipher::kAes ? kProtocolAes : kProtocolDes);
    answer->insert(answer->end(), c, c + 8);
    answer->insert(answer->end(), cardCryptogram, cardCryptogram + kCryptogramLen);
    pending_ = true;
    return sw::kOk;
}

uint16_t SecureChannel::ExternalAuthenticate(const uint8_t* header, const uint8_t* data, size_t len) {
    if (!pending_) {
        Close();
        return sw::kConditionsNotSatisfied;
    }
    // Cleared before any check, so each InitializeUpdate allows one attempt, whatever its outcome.
    pending_ = false;
    if (len != kExtAuthDataLen) {
        Close();
        return sw::kWrongLength;
    }
    uint8_t expected[kCryptogramLen];
    if (!Cryptogram(cipher_, encKey_.data(), cardChallenge_.data(), hostChallenge_.data(), expected) ||
        !ConstantTimeEqual(expected, data, kCryptogramLen)) {
        Close();
        return sw::kAuthenticationFailed;
    }
    // C-MAC over header || host cryptogram || 80 00 00, zero IV: AES takes
    // the first 8 bytes, triple-DES the last 8 of its CBC output.
    SecureBytes macIn(header, header + kExtAuthHeaderLen);
    macIn.insert(macIn.end(), data, data + kCryptogramLen);
    AppendPadding(macIn, BlockSize(cipher_));  // 16 bytes for either cipher
    uint8_t enc[16];
    static const uint8_t kZeroIv[16] = {};
    if (macIn.size() != sizeof(enc) ||
        !CbcEncrypt(cipher_, macKey_.data(), kZeroIv, macIn.data(), macIn.size(), enc)) {
        Close();
        return sw::kAuthenticationFailed;
    }
    const uint8_t* cmac = cipher_ == SmCipher::kAes ? enc : enc + 8;
    if (!ConstantTimeEqual(cmac, data + kCryptogramLen, kMacLen)) {
        Close();
        return sw::kAuthenticationFailed;
    }
    std::fill(ssc_.begin(), ssc_.end(), 0);
    // The C-MAC fills the first 8 bytes and the rest stays zero. Triple-DES counts within those 8
    // bytes, AES across all 16.
    memcpy(ssc_.data(), cmac, kMacLen);
    open_ = true;
    return sw::kOk;
}

void SecureChannel::IncrementSsc() {
    const size_t n = cipher_ == SmCipher::kAes ? kSscLen : kSscLen / 2;
    // Big-endian: the carry runs from the last counting byte towards the first, so 00 FF becomes
    // 01 00.
    for (size_t i = n; i-- > 0;) {
        if (++ssc_[i] != 0) break;
    }
}

uint16_t SecureChannel::Unwrap(const Command& in, const SmObjects& objs, Command* out) {
    if (!open_) return sw::kSmObjectsIncorrect;
    const size_t bs = BlockSize(cipher_);
    // The header is padded by itself, from 4 bytes to 16 for AES or 8 for triple-DES, before the
    // objects follow. objs must come from parsing this same in.data, since macCoveredLen indexes
    // it.
    SecureBytes macIn = {in.cla, in.ins, in.p1, in.p2};
    AppendPadding(macIn, bs);
    if (objs.macCoveredLen > 0) {
        macIn.insert(macIn.end(), in.data.begin(), in.data.begin() + static_cast<long>(objs.macCoveredLen));
        AppendPadding(macIn, bs);
    }
    // Advances even when the MAC then fails. From seed S, the first command uses S+1 and its
    // answer S+2.
    IncrementSsc();
    uint8_t mac[kMacLen];
    if (!ComputeSmMac(cipher_, macKey_.data(), ssc_.data(), macIn.data(), macIn.size(), mac) ||
        !ConstantTimeEqual(mac, objs.mac.data(), kMacLen)) {
        return sw::kSmObjectsIncorrect;
    }
    *out = Command();
    out->cla = in.cla;
    out->ins = in.ins;
    out->p1 = in.p1;
    out->p2 = in.p2;
    out->hasLe = objs.hasLe;
    out->le = objs.le;
    if (objs.hasData) {
        const size_t n = objs.cryptogram.size();
        if (n == 0 || n % bs != 0) return sw::kSmObjectsIncorrect;
        SecureBytes plain(n);
        static const uint8_t kZeroIv[16] = {};
        // Padding is at most one block: for AES with n = 32, 16 to 31 plain bytes pass and 15 are
        // refused.
        if (!CbcDecrypt(cipher_, encKey_.data(), kZeroIv, objs.cryptogram.data(), n, plain.data()) ||
            !StripPadding(plain) || plain.size() + bs < n) {
            return sw::kSmObjectsIncorrect;
        }
        out->data = std::move(plain);
    }
    return sw::kOk;
}

// r->data is replaced only at the end, so on false r still holds the plain answer.
bool SecureChannel::Wrap(Response* r) {
    if (!open_) return false;
    const size_t bs = BlockSize(cipher_);
    std::vector<uint8_t> out;
    if (r->data.empty()) {
        // No answer data: no DO 87, and the status word in DO 99 so that the
        // MAC covers something.
        out = {kTagStatus, kStatusLen, static_cast<uint8_t>(r->sw >> 8), static_cast<uint8_t>(r->sw)};
    } else {
        SecureBytes plain(r->data.begin(), r->data.end());
        AppendPadding(plain, bs);
        SecureBytes enc(plain.size());
        static const uint8_t kZeroIv[16] = {};
        if (!CbcEncrypt(cipher_, encKey_.data(), kZeroIv, plain.data(), plain.size(), enc.data())) return false;
        out.push_back(kTagData);
        // The length includes the padding indicator: 5 answer bytes under AES encrypt to 16, so
        // the object begins 87 11 01.
        AppendBerLength(out, enc.size() + 1);
        out.push_back(kPaddingIndicator);
        out.insert(out.end(), enc.begin(), enc.end());
    }
    SecureBytes macIn(out.begin(), out.end());
    AppendPadding(macIn, bs);
    IncrementSsc();
    uint8_t mac[kMacLen];
    if (!ComputeSmMac(cipher_, macKey_.data(), ssc_.data(), macIn.data(), macIn.size(), mac)) return false;
    out.push_back(kTagMac);
    out.push_back(static_cast<uint8_t>(kMacLen));
    out.insert(out.end(), mac, mac + kMacLen);
    r->data = std::move(out);
    return true;
}

}  // namespace vcard
