/*
 * Builds the byte strings that card tests send and takes the replies apart. Hex text and raw bytes
 * convert both ways, file templates and key objects are assembled as payloads, and a framing
 * helper wraps a payload in a command header. PinValue feeds PinProof: the first turns a PIN into
 * 24 key bytes, the second encrypts a challenge under them. The functions share no state, so tests
 * may call them in any order.
 */
#include "vcard/test/card_test_util.h"

#include <cstdio>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace vcard_test {

// Characters that are not hex digits are skipped, so callers can group bytes with spaces: "970100
// 8E08" gives five bytes.
Bytes Hex(const std::string& text) {
    Bytes out;
    // -1 means no high digit is pending; a digit left over at the end makes the count odd and
    // throws.
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    if (hi >= 0) throw std::invalid_argument("odd hex");
    return out;
}

std::string ToHex(const Bytes& b) {
    std::string s;
    char buf[4];
    for (uint8_t x : b) {
        snprintf(buf, sizeof(buf), "%02X", x);
        s += buf;
    }
    return s;
}

Answer Split(const Bytes& raw) {
    Answer a;
    // An empty reply, as after an injected card reset, must stop here, or end() - 2 would point
    // before the buffer.
    if (raw.size() < 2) return a;
    a.data.assign(raw.begin(), raw.end() - 2);
    a.sw = static_cast<uint16_t>(raw[raw.size() - 2] << 8 | raw.back());
    return a;
}

Bytes Apdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, int le) {
    Bytes a = {cla, ins, p1, p2};
    if (!data.empty()) {
        if (data.size() < 256) {
            a.push_back(static_cast<uint8_t>(data.size()));
        } else {
            // A zero byte marks the extended length: 600 data bytes give 00 02 58.
            a.push_back(0);
            a.push_back(static_cast<uint8_t>(data.size() >> 8));
            a.push_back(static_cast<uint8_t>(data.size()));
        }
        a.insert(a.end(), data.begin(), data.end());
    }
    if (le >= 0) a.push_back(static_cast<uint8_t>(le));
    // With neither data nor le a zero fifth byte is still sent, so the shortest command has five
    // bytes.
    if (data.empty() && le < 0) a.push_back(0);
    return a;
}

static void Be16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

Bytes EfTemplate(uint16_t fid, uint16_t size, uint8_t ac0, uint8_t ac1, uint8_t ac3) {
    // The second byte counts everything after it: 4 + 4 + 4 + 10 = 22 = 0x16. Adding or removing a
    // field means updating it, here and in the other templates.
    Bytes t = {0x62, 0x16, 0x80, 0x02};
    Be16(t, size);
    t.insert(t.end(), {0x82, 0x02, 0x01, 0x00, 0x83, 0x02});
    Be16(t, fid);
    t.insert(t.end(), {0x86, 0x08, ac0, ac1, 0xFF, ac3, 0xFF, 0xFF, 0xFF, 0xFF});
    return t;
}

Bytes KeyFileTemplate(uint16_t fid, uint8_t n, uint8_t ac1, uint8_t ac2) {
    Bytes t = {0x62, 0x15, 0x82, 0x02, 0x10, 0x00, 0x83, 0x02};
    Be16(t, fid);
    t.insert(t.end(), {0x85, 0x01, n, 0x86, 0x08, ac1, 0xFF, 0xFF, ac2, 0xFF, 0xFF, 0xFF, 0xFF});
    return t;
}

Bytes DfTemplate(uint16_t fid, const std::string& name, uint16_t size, uint8_t ac1, uint8_t ac2, uint8_t ac3) {
    Bytes t = {0x62, 0x28, 0x82, 0x02, 0x38, 0x00, 0x83, 0x02};
    Be16(t, fid);
    t.insert(t.end(), {0x84, 0x10});
    // The name field is always 16 bytes: "MF" gets 14 zero bytes, a longer name is cut.
    for (size_t i = 0; i < 16; ++i) t.push_back(i < name.size() ? static_cast<uint8_t>(name[i]) : 0);
    t.insert(t.end(), {0x85, 0x02});
    Be16(t, size);
    t.insert(t.end(), {0x86, 0x08, ac1, ac2, 0xFF, ac3, 0xFF, 0xFF, 0xFF, 0xFF});
    return t;
}

Bytes PrivateKeyFileTemplate(uint16_t fid, uint16_t bits, uint8_t ac1, uint8_t ac2, uint8_t ac3) {
    Bytes t = {0x62, 0x16, 0x82, 0x02, 0x11, 0x00, 0x83, 0x02};
    Be16(t, fid);
    t.insert(t.end(), {0x85, 0x02});
    Be16(t, bits);
    t.insert(t.end(), {0x86, 0x08, 0xFF, ac1, ac2, ac3, 0xFF, 0xFF, 0xFF, 0xFF});
    return t;
}

Bytes PublicKeyFileTemplate(uint16_t fid, uint16_t bits) {
    Bytes t = {0x62, 0x1A, 0x82, 0x02, 0x12, 0x00, 0x83, 0x02};
    Be16(t, fid);
    t.insert(t.end(), {0x85, 0x02});
    Be16(t, bits);
    t.insert(t.end(), {0x86, 0x08, 0x90, 0xB6, 0xB6, 0x96, 0xFF, 0xFF, 0xFF, 0xFF, 0x87, 0x02, 0x00, 0x66});
    return t;
}

Bytes KeyObject(uint8_t type, uint8_t id, uint8_t ac1, uint8_t ac2, const Bytes& key, uint8_t tries) {
    // Only types 4 and 6 carry a try counter, held in both halves of the tenth byte: tries 3 gives
    // 0x33. Key bytes follow this ten-byte header.
    const bool pin = type == 4 || type == 6;
    Bytes h = {type, id, ac1, ac2,
               static_cast<uint8_t>(pin ? 0x98 : 0), static_cast<uint8_t>(pin ? 0x98 : 0), 0x00,
               static_cast<uint8_t>(pin ? (id == 1 ? 0x06 : 0x08) : 0), 0xFF,
               static_cast<uint8_t>(pin ? (tries << 4 | tries) : 0)};
    h.insert(h.end(), key.begin(), key.end());
    return h;
}

// OpenSSL gets bare pointers, so pinValue must hold at least 24 bytes and challenge at least 8.
Bytes PinProof(const Bytes& pinValue, const Bytes& challenge) {
    Bytes out(16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const unsigned char iv[8] = {};
    int n1 = 0;
    int n2 = 0;
    EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, pinValue.data(), iv);
    // Without padding, one 8-byte block encrypts to exactly 8 bytes and the final call adds none.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n1, challenge.data(), 8);
    EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(8);
    return out;
}

Bytes PinValue(const std::string& pin) {
    // 20 bytes of SHA-1 plus the PIN length as four big-endian bytes fill a three-key triple-DES
    // key; a four-digit PIN ends in 00 00 00 04.
    Bytes v(24);
    SHA1(reinterpret_cast<const unsigned char*>(pin.data()), pin.size(), v.data());
    const uint32_t n = static_cast<uint32_t>(pin.size());
    v[20] = static_cast<uint8_t>(n >> 24);
    v[21] = static_cast<uint8_t>(n >> 16);
    v[22] = static_cast<uint8_t>(n >> 8);
    v[23] = static_cast<uint8_t>(n);
    return v;
}

}  // namespace vcard_test
