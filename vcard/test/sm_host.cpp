/*
 * Plays the host's end of the card's secure messaging. The constructor reads the mode from the
 * card, Open authenticates both sides and derives the session keys, and Send then wraps a command,
 * transmits it and unwraps the answer. The send sequence counter ties these together: Open seeds
 * it, Encode advances it for a protected command and Decode for an answer with a MAC. Both ends
 * have to count alike, so when messaging is on, Open must succeed before Send and exchanges must
 * not be skipped or reordered.
 */
#include "vcard/test/sm_host.h"

#include <stdexcept>

#include <openssl/evp.h>

namespace vcard_test {
namespace {

const EVP_CIPHER* Cipher(HostMode m, bool cbc) {
    if (m == HostMode::kAes) return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    return cbc ? EVP_des_ede_cbc() : EVP_des_ede_ecb();
}

// Padding is off, so input must be whole blocks. An empty iv is passed on as null, which suits the
// ECB callers; the CBC callers supply one.
Bytes Run(const EVP_CIPHER* c, bool enc, const Bytes& key, const Bytes& iv, const Bytes& in) {
    Bytes out(in.size() + 32);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n1 = 0;
    int n2 = 0;
    if (EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
        EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        throw std::runtime_error("OpenSSL cipher failed");
    }
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

// Single DES as two-key triple-DES with both halves equal.
Bytes SingleDes(bool enc, const Bytes& k8, const Bytes& block) {
    // Encrypt, decrypt, encrypt under one and the same key cancels down to a single encryption.
    Bytes k = k8;
    k.insert(k.end(), k8.begin(), k8.end());
    return Run(EVP_des_ede_ecb(), enc, k, {}, block);
}

}  // namespace

// Adds at least one byte, even to input that is already whole blocks: with 8-byte blocks, 8 bytes
// become 16 and 7 become 8.
Bytes Pad80(Bytes in, size_t bs) {
    in.push_back(0x80);
    while (in.size() % bs != 0) in.push_back(0);
    return in;
}

Bytes HostEcb(HostMode m, const Bytes& key, const Bytes& in) { return Run(Cipher(m, false), true, key, {}, in); }

Bytes HostCbcEncrypt(HostMode m, const Bytes& key, const Bytes& in, const Bytes& iv) {
    // An empty iv stands for zeros of one block.
    Bytes z(m == HostMode::kAes ? 16 : 8, 0);
    return Run(Cipher(m, true), true, key, iv.empty() ? z : iv, in);
}

Bytes HostCbcDecrypt(HostMode m, const Bytes& key, const Bytes& in) {
    Bytes z(m == HostMode::kAes ? 16 : 8, 0);
    return Run(Cipher(m, true), false, key, z, in);
}

// Returns 8 bytes in both modes. The input must already be padded to whole blocks, and iv is the
// current counter.
Bytes HostMac(HostMode m, const Bytes& key, const Bytes& iv, const Bytes& in) {
    if (m == HostMode::kAes) {
        const Bytes enc = HostCbcEncrypt(m, key, in, Bytes(iv.begin(), iv.begin() + 16));
        // The MAC is the first half of the last cipher block.
        return Bytes(enc.end() - 16, enc.end() - 8);
    }
    const Bytes k1(key.begin(), key.begin() + 8);
    const Bytes k2(key.begin() + 8, key.begin() + 16);
    Bytes h(iv.begin(), iv.begin() + 8);
    // The DES form chains single DES under the first key half. Only the final block goes through
    // the second half and back through the first, as in the ISO 9797-1 retail MAC.
    for (size_t off = 0; off < in.size(); off += 8) {
        for (size_t i = 0; i < 8; ++i) h[i] ^= in[off + i];
        h = SingleDes(true, k1, h);
    }
    h = SingleDes(false, k2, h);
    return SingleDes(true, k1, h);
}

SmHost::SmHost(vcard::Card& card, const std::string& profile) : card_(card) {
    // A first guess from the profile name, which counts if the card doesn't answer the read below.
    mode = profile == "des3" ? HostMode::kDes3 : HostMode::kAes;
    // Defaults that a test may replace before calling Open, as the static key test does.
    staticEnc = Hex("3C9A51E7D2086BF4A17E5C3092DB6F18");
    staticMac = staticEnc;
    // The host reads data object 86 plain to learn the mode and switch.
    const Answer a = Split(card_.Transmit(Apdu(0x00, 0xCA, 0x01, 0x86)));
    // At least 17 bytes, because the last one examined is at index 16.
    if (a.sw == 0x9000 && a.data.size() >= 17) {
        mode = a.data[2] == 1 ? HostMode::kAes : HostMode::kDes3;
        // If tag 84 stands at byte 14, its value at byte 16 switches messaging on or off. With
        // another tag there, messaging is taken as on.
        smOn = a.data[14] == 0x84 ? a.data[16] != 0 : true;
    }
}

// Returns the card's status, or FFFF when the host itself rejects the card's answer. Both commands
// bypass Encode, since there are no session keys to wrap them with yet.
uint16_t SmHost::Open() {
    const size_t bs = Bs();
    Bytes iu = {0x80, 0x50, 0x00, 0x00, 0x08};
    iu.insert(iu.end(), hostChallenge.begin(), hostChallenge.end());
    const Answer r = Split(card_.Transmit(iu));
    lastInitUpdateAnswer = r.data;
    Bytes cardChallenge(8, 0);
    // The card declines because messaging is off. The second command is still sent, with a card
    // challenge of zeros.
    if (r.sw == 0x6985) {
        smOn = false;
    } else if (r.sw != 0x9000) {
        return r.sw;
    } else {
        // Of the 28 bytes, 12 to 19 are the card challenge and 20 to 27 its cryptogram.
        if (r.data.size() != 28) return 0xFFFF;
        cardChallenge.assign(r.data.begin() + 12, r.data.begin() + 20);
        // Sixteen bytes, mixed as card 4-7, host 0-3, card 0-3, host 4-7. Encrypting them under a
        // static key gives the 16-byte session key, so both ends arrive at the same keys without
        // sending them.
        Bytes dd(r.data.begin() + 16, r.data.begin() + 20);
        dd.insert(dd.end(), hostChallenge.begin(), hostChallenge.begin() + 4);
        dd.insert(dd.end(), r.data.begin() + 12, r.data.begin() + 16);
        dd.insert(dd.end(), hostChallenge.begin() + 4, hostChallenge.end());
        sessionEnc = HostEcb(mode, staticEnc, dd);
        sessionMac = HostEcb(mode, staticMac, dd);
        Bytes in = hostChallenge;
        in.insert(in.end(), cardChallenge.begin(), cardChallenge.end());
        const Bytes cc = HostCbcEncrypt(mode, sessionEnc, Pad80(in, bs));
        // The 16 challenge bytes pad to 24 with DES or 32 with AES. Bytes 16 to 23 are thus the
        // last DES block, or the first half of the last AES block.
        cardCryptogramOk = Bytes(cc.begin() + 16, cc.begin() + 24) == Bytes(r.data.begin() + 20, r.data.end());
        if (!cardCryptogramOk) return 0xFFFF;
    }
    // The challenges are in the reverse order here, so the host cryptogram differs from the card's
    // and can't be an echo of it.
    Bytes in = cardChallenge;
    in.insert(in.end(), hostChallenge.begin(), hostChallenge.end());
    const Bytes hc = HostCbcEncrypt(mode, sessionEnc, Pad80(in, bs));
    const Bytes hostCryptogram(hc.begin() + 16, hc.begin() + 24);
    Bytes macIn = {0x84, 0x82, 0x03, 0x00, 0x10};
    macIn.insert(macIn.end(), hostCryptogram.begin(), hostCryptogram.end());
    // 5 header bytes, 8 of cryptogram and 3 of padding make 16: one AES block or two DES blocks.
    macIn.insert(macIn.end(), {0x80, 0x00, 0x00});
    const Bytes enc = HostCbcEncrypt(mode, sessionMac, macIn);
    const Bytes cmac = mode == HostMode::kAes ? Bytes(enc.begin(), enc.begin() + 8) : Bytes(enc.begin() + 8, enc.end());
    // The MAC of this command seeds the counter, filled with zeros to 16 bytes. In DES mode just
    // the first 8 are used.
    ssc = cmac;
    ssc.resize(16, 0);
    Bytes ea = {0x84, 0x82, 0x03, 0x00, 0x10};
    ea.insert(ea.end(), hostCryptogram.begin(), hostCryptogram.end());
    ea.insert(ea.end(), cmac.begin(), cmac.end());
    return Split(card_.Transmit(ea)).sw;
}

void SmHost::IncrementSsc() {
    const size_t n = mode == HostMode::kAes ? 16 : 8;
    // Counts as one big-endian number, carrying leftwards: a tail of 00 FF becomes 01 00.
    for (size_t i = n; i-- > 0;) {
        if (++ssc[i] != 0) break;
    }
}

Bytes SmHost::Encode(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, uint32_t le,
                     bool expectData) {
    if (smOn) cla |= 0x0C;
    if ((cla & 0x0C) != 0x0C) {
        Bytes a = {cla, ins, p1, p2};
        if (!data.empty()) {
            if (data.size() < 256) {
                a.push_back(static_cast<uint8_t>(data.size()));
            } else {
                a.insert(a.end(), {0x00, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())});
            }
            a.insert(a.end(), data.begin(), data.end());
        }
        if (le != 0) a.push_back(static_cast<uint8_t>(le));
        // A command with neither data nor length still gets a fifth byte, 00.
        if (data.empty() && le == 0) a.push_back(0);
        return a;
    }
    const size_t bs = Bs();
    Bytes do87;
    if (!data.empty()) {
        const Bytes c = HostCbcEncrypt(mode, sessionEnc, Pad80(data, bs));
        // The object's length includes the indicator byte 01 in front of the ciphertext. For 239
        // bytes of data that is 241, coded as 82 00 F1.
        const size_t l = c.size() + 1;
        do87.push_back(0x87);
        if (l <= 127) {
            do87.push_back(static_cast<uint8_t>(l));
        } else {
            do87.insert(do87.end(), {0x82, static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(l)});
        }
        do87.push_back(0x01);
        do87.insert(do87.end(), c.begin(), c.end());
    }
    Bytes do97;
    // A length of 0 together with expectData is sent as 97 01 00, which asks for whatever the card
    // has.
    if (le != 0 || expectData) {
        if (le < 128) {
            do97 = {0x97, 0x01, static_cast<uint8_t>(le)};
        } else {
            do97 = {0x97, 0x02, static_cast<uint8_t>(le >> 8), static_cast<uint8_t>(le)};
        }
    }
    // Advanced before the MAC is computed, so that the same command sent twice carries different
    // MACs.
    IncrementSsc();
    Bytes macIn = Pad80({cla, ins, p1, p2}, bs);
    // Header and data objects are padded separately. Without any objects the second part is left
    // out altogether, as padding an empty string would add a block.
    if (!do87.empty() || !do97.empty()) {
        Bytes objs = do87;
        objs.insert(objs.end(), do97.begin(), do97.end());
        objs = Pad80(objs, bs);
        macIn.insert(macIn.end(), objs.begin(), objs.end());
    }
    const Bytes mac = HostMac(mode, sessionMac, ssc, macIn);
    Bytes body = do87;
    body.insert(body.end(), do97.begin(), do97.end());
    body.insert(body.end(), {0x8E, 0x08});
    body.insert(body.end(), mac.begin(), mac.end());
    Bytes a = {cla, ins, p1, p2};
    if (body.size() < 256) {
        a.push_back(static_cast<uint8_t>(body.size()));
    } else {
        a.insert(a.end(), {0x00, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())});
    }
    a.insert(a.end(), body.begin(), body.end());
    // The outer length field repeats the value bytes of object 97.
    if (do97.size() == 3) a.push_back(do97[2]);
    if (do97.size() == 4) a.insert(a.end(), {do97[2], do97[3]});
    return a;
}

Answer SmHost::Decode(const Bytes& raw) {
    Answer a = Split(raw);
    unwrapOk = true;
    // Errors and bare status words carry no MAC, so they must leave the counter alone.
    if (a.sw != 0x9000 || a.data.empty()) return a;
    const Bytes& d = a.data;
    // Only answers that carry a MAC are unwrapped.
    if (d.size() < 10 || d[d.size() - 10] != 0x8E || d[d.size() - 9] != 0x08) return a;
    const size_t bs = Bs();
    IncrementSsc();
    // The last ten bytes are 8E, 08 and the MAC; everything before them is covered by it.
    const Bytes covered(d.begin(), d.end() - 10);
    const Bytes mac = HostMac(mode, sessionMac, ssc, Pad80(covered, bs));
    if (mac != Bytes(d.end() - 8, d.end())) {
        unwrapOk = false;
        return a;
    }
    size_t hdr;
    size_t l;
    // A lone status object 9000 is the protected form of an answer without data.
    if (covered == Bytes{0x99, 0x02, 0x90, 0x00}) {
        a.data.clear();  // an answer without data
        return a;
    }
    if (d[0] != 0x87) {
        unwrapOk = false;
        return a;
    }
    // Lengths come in one, two or three bytes: below 80 directly, after 81 as one byte, otherwise
    // as two.
    if (d[1] < 0x80) {
        l = d[1];
        hdr = 2;
    } else if (d[1] == 0x81) {
        l = d[2];
        hdr = 3;
    } else {
        l = static_cast<size_t>(d[2] << 8 | d[3]);
        hdr = 4;
    }
    if (d[hdr] != 0x01 || hdr + l > covered.size()) {
        unwrapOk = false;
        return a;
    }
    // l counts the indicator byte too, so the ciphertext is l - 1 bytes long.
    Bytes plain = HostCbcDecrypt(mode, sessionEnc, Bytes(d.begin() + hdr + 1, d.begin() + hdr + l));
    // Walks back over the zeros to the 80 that starts the padding: 5A 5A 80 00 00 stops at n = 3
    // and leaves two bytes. Finding no 80 after the first byte counts as a failed unwrap.
    size_t n = plain.size();
    while (n > 1 && plain[n - 1] != 0x80) --n;
    if (n <= 1) {
        unwrapOk = false;
        return a;
    }
    plain.resize(n - 1);
    a.data = plain;
    return a;
}

Answer SmHost::Send(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, uint32_t le,
                    bool expectData) {
    // Wrapping comes right before transmission and unwrapping right after it, which keeps the
    // counter in step with the card.
    return Decode(card_.Transmit(Encode(cla, ins, p1, p2, data, le, expectData)));
}

}  // namespace vcard_test
