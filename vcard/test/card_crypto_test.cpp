// Key-pair files, key generation, the security environment and the card's
// cryptography, checked against OpenSSL in all three profiles.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>

#include "vcard/card.h"
#include "vcard/test/host_crypto.h"
#include "vcard/test/sm_host.h"

namespace vcard_test {
namespace {

using vcard::Card;
using vcard::CardSettings;

// Builds a token layout on a virtual card, then signs, hashes and enciphers with it and compares
// the results with host-side helpers and standard vectors. Commands go through the fixture's Send
// to an SmHost, which handles secure messaging where the profile has it. Using a new key takes a
// fixed order: log in, create the file pair, fill it by generating or writing components, choose
// key and algorithm with Mse, then run Pso. Table rows share one card, so a row can depend on what
// earlier rows left behind.
constexpr uint16_t kAppDf = 0x7A31;
// A private-key file that may be used for hashing without a login, unlike kPrv. The hash commands
// need a selected key file even though no signature is made.
constexpr uint16_t kHashKey = 0xA000;
constexpr uint16_t kPub = 0x8000;
constexpr uint16_t kPrv = 0xA020;
// PIN numbers, used both as key object ids and, with 0x80 set, as the reference in Login.
constexpr uint8_t kUser = 1;
constexpr uint8_t kSo = 2;
// Key types as the generate command takes them; the algorithm references given to Mse are separate
// values.
constexpr uint8_t kRsa = 0x01;
constexpr uint8_t kEc = 0x02;
// The first slot of each range that Format creates: 0x11 to 0x1B take AES keys, 0x01 to 0x0B DES
// and triple-DES keys.
constexpr uint8_t kAesSlot = 0x11;
constexpr uint8_t kDesSlot = 0x01;

Bytes Be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// The caller must keep from + n within b; nothing is checked here.
Bytes Slice(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }
// b may be shorter than a, and the rest of a then stays as it is. An empty b changes nothing,
// which lets ECB rows pass through the same code as CBC rows. b must not be longer than a.
Bytes Xor(Bytes a, const Bytes& b) {
    for (size_t i = 0; i < b.size(); ++i) a[i] ^= b[i];
    return a;
}
// A message of n bytes that is not all one value.
Bytes Message(size_t n) {
    Bytes m(n);
    for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i * 7 + 3);
    return m;
}

// The two READ PUBLIC KEY layouts, read by their byte positions.
struct RsaPublic {
    Bytes n, e;
};
// Byte 1 holds the exponent length e, and the modulus length is a big-endian pair at e + 4. With e
// = 3 and a 2048-bit modulus the pair is at bytes 7 and 8, the modulus starts at 9 and the answer
// has 265 bytes. An answer that does not fit the layout exactly gives empty fields, which the
// callers' comparisons then catch.
RsaPublic ParseRsaPublic(const Bytes& a) {
    RsaPublic k;
    if (a.size() < 2) return k;
    const size_t e = a[1];
    if (a.size() < e + 6) return k;
    const size_t n = static_cast<size_t>(a[e + 4] << 8 | a[e + 5]);
    if (a.size() != e + 6 + n) return k;
    k.e = Slice(a, 2, e);
    k.n = Slice(a, e + 6, n);
    return k;
}
struct EcPublic {
    Bytes x, y;
};
// Byte 1 is the length of x, and byte x + 3 the length of y. P-256 answers have 32 + 4 + 32 = 68
// bytes, P-192 answers 52. As with RSA, any other total leaves both fields empty.
EcPublic ParseEcPublic(const Bytes& a) {
    EcPublic k;
    if (a.size() < 2) return k;
    const size_t x = a[1];
    if (a.size() < x + 4) return k;
    const size_t y = a[x + 3];
    if (a.size() != x + 4 + y) return k;
    k.x = Slice(a, 2, x);
    k.y = Slice(a, x + 4, y);
    return k;
}

// The key-pair file templates of a host: RSA or EC, private or public.
Bytes PairTemplate(bool ec, bool priv, uint16_t fid, uint16_t bits) {
    // EC files are made with the fixed size 0x100 whatever bits says, so one pair can hold a key
    // on either curve.
    Bytes t = priv ? PrivateKeyFileTemplate(fid, ec ? 0x100 : bits, 0xB6, 0xB6, 0x96) : PublicKeyFileTemplate(fid, ec ? 0x100 : bits);
    // Byte 4 is the file type: 11 RSA private, 12 RSA public, 13 EC private, 14 EC public. It
    // decides which write and generate commands the file accepts; the wrong kind gives 6981.
    t[4] = static_cast<uint8_t>(priv ? (ec ? 0x13 : 0x11) : (ec ? 0x14 : 0x12));
    return t;
}

// A card with the token layout (application DF, its key file with both
// PINs and the secret-key slots, the hash key file), personalised and
// powered again, the application DF selected.
class CryptoCard : public ::testing::TestWithParam<const char*> {
public:
    CryptoCard() : card_(CardSettings::ForProfile(GetParam())) {}

    // The first Connect meets a blank card, so its SELECT finds nothing, and the result is not
    // checked. Format then creates the files, and the power cycle makes every test start without a
    // login and with the application DF selected.
    void SetUp() override {
        Connect();
        Format(true);
        PowerCycle();
    }

    void Connect() {
        // A new host for each connection, so that its session state starts over together with the
        // card's. Where secure messaging is on, the session has to be open before the SELECT is
        // sent.
        host_ = std::make_unique<SmHost>(card_, GetParam());
        if (host_->smOn) { ASSERT_EQ(host_->Open(), 0x9000); }
        Select(kAppDf);
    }
    // Ends any login, which KeyUseNeedsTheUserPin relies on between its rows.
    void PowerCycle() {
        card_.PowerOff();
        card_.PowerOn();
        Connect();
    }
    // Checks on every command that the answer could be unwrapped, so a session out of step fails
    // at the command that caused it. expectData is for commands whose answer may carry data
    // although le is 0, such as SELECT.
    Answer Send(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data = {}, uint32_t le = 0,
                bool expectData = false) {
        const Answer a = host_->Send(cla, ins, p1, p2, data, le, expectData);
        EXPECT_TRUE(host_->unwrapOk);
        return a;
    }
    uint16_t Create(const Bytes& t) { return Send(0, 0xE0, 0, 0, t).sw; }
    uint16_t Select(uint16_t fid) { return Send(0, 0xA4, 0, 0, Be16(fid), 0, true).sw; }
    uint16_t Key(uint8_t type, uint8_t id, uint8_t ac1, uint8_t ac2, const Bytes& key, uint8_t tries = 0) {
        return Send(0x80, 0xE3, 0, 0, KeyObject(type, id, ac1, ac2, key, tries)).sw;
    }
    // The PIN is proved against an 8-byte challenge, so each login has to fetch one first. For the
    // user PIN the reference byte is 0x80 | 1 = 0x81. If the challenge fails, its status is
    // returned and no try is made.
    uint16_t Login(uint8_t ref, const std::string& pin) {
        const Answer ch = Send(0, 0x84, 0, 0, {}, 8);
        if (ch.sw != 0x9000) return ch.sw;
        return Send(0, 0x82, 0x01, 0x80 | ref, PinProof(PinValue(pin), ch.data)).sw;
    }
    uint16_t LoginUser() { return Login(kUser, "1234"); }

    // p1 picks the component: 1 the public exponent, 2 the modulus, 3 the private exponent. The
    // file identifier goes in front of the value.
    uint16_t WriteRsa(uint8_t p1, uint16_t fid, const Bytes& v) { return Send(0x80, 0xE7, p1, 0, Cat(Be16(fid), v)).sw; }
    // p1 is 1 for the private value and 2 for the point as x || y. No curve is named, so the
    // length has to tell: 32 bytes or 24 for a private value, 64 or 48 for a point.
    uint16_t WriteEc(uint8_t p1, uint16_t fid, const Bytes& v) { return Send(0x80, 0xE9, p1, 0, Cat(Be16(fid), v)).sw; }
    // The key follows a first byte that must be 00; RefusalsOfBadCommands tries 01 and gets 6A80.
    uint16_t WriteSecret(uint8_t id, const Bytes& key) { return Send(0x80, 0xE5, 0x05, id, Cat({0x00}, key)).sw; }
    // Stops at the first refusal and returns its status, so 9000 means that both files exist.
    uint16_t CreatePair(bool ec, uint16_t bits) {
        if (uint16_t s = Create(PairTemplate(ec, false, kPub, bits)); s != 0x9000) return s;
        return Create(PairTemplate(ec, true, kPrv, bits));
    }
    // Seven data bytes: type, size in bits, private file, public file. RSA 2048 into the default
    // pair is 01 0800 A020 8000. Both files must exist already and match the key type.
    uint16_t Generate(uint8_t type, uint16_t bits, uint16_t prv = kPrv, uint16_t pub = kPub) {
        return Send(0, 0x46, 0, 0, Cat(Cat({type, uint8_t(bits >> 8), uint8_t(bits)}, Be16(prv)), Be16(pub))).sw;
    }
    Answer ReadPublic(uint16_t fid) { return Send(0x80, 0xB4, 0, 0, Be16(fid), 0, true); }
    uint16_t Mse(uint8_t p1, uint8_t p2, const Bytes& crt) { return Send(0, 0x22, p1, p2, crt).sw; }
    // Object 80 carries the algorithm reference and object 81 the key file. p2 is B6 for hashing
    // and signing, B8 for the raw private-key operation.
    uint16_t MseKeyFile(uint8_t p2, uint8_t ref, uint16_t fid) {
        return Mse(0x41, p2, Cat({0x80, 0x01, ref, 0x81, 0x02}, Be16(fid)));
    }
    // Slots are named by object 83 in place of 81. The direction lies in P1, 81 to encipher and 41
    // to decipher, and an operation in the other direction is refused with 6985.
    uint16_t MseSlot(bool encipher, uint8_t ref, uint8_t id) {
        return Mse(encipher ? 0x81 : 0x41, 0xB8, {0x80, 0x01, ref, 0x83, 0x01, id});
    }
    // Asks for data even with le 0, since signatures and ciphertext come back without the caller
    // stating a length.
    Answer Pso(uint8_t p1, uint8_t p2, const Bytes& data = {}, uint32_t le = 0) {
        return Send(0, 0x2A, p1, p2, data, le, true);
    }

    // The token layout; the hash key file gets its key when asked.
    void Format(bool withHashKey) {
        ASSERT_EQ(Create(DfTemplate(0x3F00, "1PAY.SYS.DDF01", 0x10, 0x90, 0x90, 0x90)), 0x9000);
        // A created DF becomes current, so the key file, the PINs, the slots and the hash key file
        // below all land in the application DF.
        ASSERT_EQ(Create(DfTemplate(kAppDf, "VELLAMORE-VLPK", 0x7F, 0x90, 0x96, 0x96)), 0x9000);
        ASSERT_EQ(Create(KeyFileTemplate(0x3F02, 0x60, 0x90, 0x9F)), 0x9000);
        // The last argument is the number of tries.
        ASSERT_EQ(Key(4, kUser, 0x90, 0x96, PinValue("1234"), 3), 0x9000);
        ASSERT_EQ(Key(4, kSo, 0x90, 0xB8, PinValue("87654321"), 3), 0x9000);
        // Slots start out with zero keys of the longest size they take, 32 bytes here and 24 for
        // the DES range; WriteSecret may later put in a shorter key.
        for (uint8_t id = 0x11; id <= 0x1B; ++id) ASSERT_EQ(Key(5, id, 0xB6, 0xB6, Bytes(32, 0)), 0x9000);
        for (uint8_t id = 0x01; id <= 0x0B; ++id) ASSERT_EQ(Key(5, id, 0xB6, 0xB6, Bytes(24, 0)), 0x9000);
        ASSERT_EQ(Create(PrivateKeyFileTemplate(kHashKey, 1024, 0x96, 0x90, 0xBF)), 0x9000);
        // The key is written without a login, which works only in the session that set the card
        // up. After a power cycle the same write gets 6982, as HashingNeedsTheHashKey shows, so
        // this has to stay ahead of the PowerCycle in SetUp.
        if (withHashKey) {
            const RsaKey k = SoftRsaKey(1024);
            ASSERT_EQ(WriteRsa(0x02, kHashKey, k.n), 0x9000);
            ASSERT_EQ(WriteRsa(0x03, kHashKey, k.d), 0x9000);
        }
    }

    Card card_;
    // Declared after card_ so that it is destroyed first, as it was made over that card.
    std::unique_ptr<SmHost> host_;
};

TEST_P(CryptoCard, GeneratedRsaKeySignsRawBlocksAndDigestInfo) {
    ASSERT_EQ(LoginUser(), 0x9000);
    ASSERT_EQ(CreatePair(false, 2048), 0x9000);
    ASSERT_EQ(Generate(kRsa, 2048), 0x9000);
    const Answer pub = ReadPublic(kPub);
    ASSERT_EQ(pub.sw, 0x9000);
    const RsaPublic k = ParseRsaPublic(pub.data);
    // Also catches an answer that ParseRsaPublic could not read, because the modulus is then
    // empty.
    ASSERT_EQ(k.n.size(), 256u);
    EXPECT_EQ(k.e, Hex("010001"));

    // Raw private-key operation: the answer is the modulus length, and the
    // public operation gives the block back.
    const Bytes msg = Message(100);
    const Bytes digestInfo = Cat(Hex("3031300D060960864801650304020105000420"), Sha("SHA256", msg));
    // The DigestInfo has 19 + 32 = 51 bytes, which leaves 205 for the front part: 00 01, then 202
    // bytes of FF, then 00. Together they fill the 256 bytes of the modulus.
    Bytes pkcs1(256 - digestInfo.size(), 0xFF);
    pkcs1[0] = 0x00;
    pkcs1[1] = 0x01;
    pkcs1.back() = 0x00;
    pkcs1 = Cat(pkcs1, digestInfo);
    struct Block {
        const char* what;
        Bytes in;
        Bytes expectedBack;  // the block at the modulus length
    } const kBlocks[] = {
        {"PKCS #1 DigestInfo block", pkcs1, pkcs1},
        {"1 (answer left-padded)", Hex("01"), Cat(Bytes(255, 0), Hex("01"))},
        {"short block", Message(200), Cat(Bytes(56, 0), Message(200))},
    };
    ASSERT_EQ(MseKeyFile(0xB8, 0x84, kPrv), 0x9000);
    for (const auto& b : kBlocks) {
        const Answer s = Pso(0x80, 0x86, b.in);
        ASSERT_EQ(s.sw, 0x9000) << b.what;
        ASSERT_EQ(s.data.size(), 256u) << b.what;
        // Applying the public key undoes the private operation and yields 256 bytes, so short
        // inputs come back with zeros in front: 200 bytes gain 56.
        EXPECT_EQ(RsaPublicOp(k.n, k.e, s.data), b.expectedBack) << b.what;
    }
    // Ties the raw operation to real signatures: over a properly padded block its result verifies
    // as an ordinary SHA-256 signature.
    EXPECT_TRUE(RsaVerify(k.n, k.e, "SHA256", msg, Pso(0x80, 0x86, pkcs1).data));
    // The modulus itself has the right length but is too large a number, hence 6A80. One more byte
    // in front, even a zero, is already a length error.
    EXPECT_EQ(Pso(0x80, 0x86, k.n).sw, 0x6A80);             // not below the modulus
    EXPECT_EQ(Pso(0x80, 0x86, Cat(Hex("00"), k.n)).sw, 0x6700);  // longer than the modulus

    // Hash on the card, then sign the kept digest.
    struct Hashing {
        uint8_t ref;
        const char* hash;
        uint32_t le;
    } const kHashes[] = {{0x81, "SHA1", 20}, {0x82, "SHA256", 32}};
    for (const auto& h : kHashes) {
        // The reference fixes the hash, 81 for SHA-1 and 82 for SHA-256, and the Le of the hash
        // command has to agree with it.
        ASSERT_EQ(MseKeyFile(0xB6, h.ref, kPrv), 0x9000) << h.hash;
        // The digest is returned and also kept in the card, so the signature command that follows
        // carries no data.
        const Answer d = Pso(0x90, 0x80, msg, h.le);
        ASSERT_EQ(d.sw, 0x9000) << h.hash;
        EXPECT_EQ(d.data, Sha(h.hash, msg)) << h.hash;
        const Answer sig = Pso(0x9E, 0x9A);
        ASSERT_EQ(sig.sw, 0x9000) << h.hash;
        EXPECT_TRUE(RsaVerify(k.n, k.e, h.hash, msg, sig.data)) << h.hash;
        EXPECT_EQ(Pso(0x9E, 0x9A).sw, 0x6985) << h.hash << ": the digest serves one signature";
    }
}

TEST_P(CryptoCard, GeneratedEcKeysSignOnBothCurves) {
    struct Curve {
        const char* name;
        uint16_t bits;
        size_t width;
    } const kCurves[] = {{"P-256", 256, 32}, {"P-192", 192, 24}};
    ASSERT_EQ(LoginUser(), 0x9000);
    // One pair serves both curves: the second Generate replaces the P-256 key with a P-192 key in
    // the same files.
    ASSERT_EQ(CreatePair(true, 256), 0x9000);
    const Bytes msg = Message(300);
    for (const auto& c : kCurves) {
        ASSERT_EQ(Generate(kEc, c.bits), 0x9000) << c.name;
        const Answer pub = ReadPublic(kPub);
        ASSERT_EQ(pub.sw, 0x9000) << c.name;
        const EcPublic k = ParseEcPublic(pub.data);
        ASSERT_EQ(k.x.size(), c.width) << c.name;
        ASSERT_EQ(k.y.size(), c.width) << c.name;

        // SHA-1 on the card, then the kept digest signed.
        ASSERT_EQ(MseKeyFile(0xB6, 0x91, kPrv), 0x9000) << c.name;
        ASSERT_EQ(Pso(0x90, 0x80, msg, 20).sw, 0x9000) << c.name;
        Answer sig = Pso(0x9E, 0x9A);
        ASSERT_EQ(sig.sw, 0x9000) << c.name;
        // The signature is r and s side by side at the width of the curve, 64 or 48 bytes, without
        // an ASN.1 wrapping.
        EXPECT_EQ(sig.data.size(), 2 * c.width) << c.name;
        EXPECT_TRUE(EcdsaVerify(c.name, k.x, k.y, Sha("SHA1", msg), sig.data)) << c.name;

        // A hash in the command: 20 bytes under 91, 32 under 92.
        struct Given {
            uint8_t ref;
            Bytes hash;
            uint16_t sw;
        } const kGiven[] = {
            {0x91, Sha("SHA1", msg), 0x9000},
            {0x92, Sha("SHA256", msg), 0x9000},
            {0x92, Bytes(24, 0x5A), 0x6700},
            {0x91, Sha("SHA256", msg), 0x6700},
        };
        // The length allowed follows the reference, not the curve: 24 bytes under 92 are refused
        // even with a P-192 key. The 32-byte hash is accepted there, and ECDSA then uses its
        // leftmost 192 bits.
        for (const auto& g : kGiven) {
            ASSERT_EQ(MseKeyFile(0xB6, g.ref, kPrv), 0x9000) << c.name;
            sig = Pso(0x9E, 0x9A, g.hash);
            ASSERT_EQ(sig.sw, g.sw) << c.name << " " << ToHex(g.hash);
            if (g.sw == 0x9000) {
                EXPECT_TRUE(EcdsaVerify(c.name, k.x, k.y, g.hash, sig.data)) << c.name;
            }
        }
    }
}

TEST_P(CryptoCard, WrittenComponentsWorkLikeGeneratedOnes) {
    ASSERT_EQ(LoginUser(), 0x9000);
    // RSA: the module's import writes n and d into the private file, e and
    // n into the public one.
    const RsaKey rsa = SoftRsaKey(1024);
    ASSERT_EQ(CreatePair(false, 1024), 0x9000);
    // The private file needs n as well as d: a modulus alone is not yet a usable key, and neither
    // write carries the other value.
    ASSERT_EQ(WriteRsa(0x02, kPrv, rsa.n), 0x9000);
    ASSERT_EQ(WriteRsa(0x03, kPrv, rsa.d), 0x9000);
    ASSERT_EQ(WriteRsa(0x01, kPub, rsa.e), 0x9000);
    ASSERT_EQ(WriteRsa(0x02, kPub, rsa.n), 0x9000);
    // Reads back through the card's own layout, so a swap of e and n or a lost leading byte would
    // show.
    const RsaPublic back = ParseRsaPublic(ReadPublic(kPub).data);
    EXPECT_EQ(back.n, rsa.n);
    EXPECT_EQ(back.e, rsa.e);
    const Bytes msg = Message(64);
    ASSERT_EQ(MseKeyFile(0xB6, 0x82, kPrv), 0x9000);
    ASSERT_EQ(Pso(0x90, 0x80, msg, 32).sw, 0x9000);
    EXPECT_TRUE(RsaVerify(rsa.n, rsa.e, "SHA256", msg, Pso(0x9E, 0x9A).data));

    // EC on both curves: the private value into the private file, x || y
    // into the public one.
    ASSERT_EQ(Create(PairTemplate(true, false, 0x8020, 0)), 0x9000);
    // The size argument 0 is not used for EC files; PairTemplate sets its own.
    ASSERT_EQ(Create(PairTemplate(true, true, 0xA040, 0)), 0x9000);
    for (const char* curve : {"P-256", "P-192"}) {
        const EcKey ec = SoftEcKey(curve);
        ASSERT_EQ(WriteEc(0x01, 0xA040, ec.d), 0x9000) << curve;
        ASSERT_EQ(WriteEc(0x02, 0x8020, Cat(ec.x, ec.y)), 0x9000) << curve;
        const EcPublic p = ParseEcPublic(ReadPublic(0x8020).data);
        EXPECT_EQ(p.x, ec.x) << curve;
        EXPECT_EQ(p.y, ec.y) << curve;
        // Reference 92 takes a 32-byte hash in the signature command, so no hashing step on the
        // card comes between.
        ASSERT_EQ(MseKeyFile(0xB6, 0x92, 0xA040), 0x9000) << curve;
        const Bytes hash = Sha("SHA256", msg);
        const Answer sig = Pso(0x9E, 0x9A, hash);
        ASSERT_EQ(sig.sw, 0x9000) << curve;
        EXPECT_TRUE(EcdsaVerify(curve, ec.x, ec.y, hash, sig.data)) << curve;
    }

    // Components the files cannot take.
    Bytes offCurve = Cat(SoftEcKey("P-256").x, SoftEcKey("P-256").y);
    // Changes only the last bit of y. The point keeps its 64 bytes, so the length check passes and
    // the refusal has to come from the curve equation; the row with 63 bytes covers the length.
    offCurve.back() ^= 0x01;
    struct Case {
        const char* what;
        // Rows call back into the fixture through this. std::function is needed because some of
        // the lambdas capture local keys.
        std::function<uint16_t(CryptoCard&)> op;
        uint16_t sw;
    } const kCases[] = {
        {"even exponent", [](CryptoCard& t) { return t.WriteRsa(0x01, kPub, Hex("010000")); }, 0x6A80},
        {"modulus longer than the file", [](CryptoCard& t) { return t.WriteRsa(0x02, kPub, SoftRsaKey(2048).n); }, 0x6A80},
        {"modulus of 63 bytes", [](CryptoCard& t) { return t.WriteRsa(0x02, kPub, Bytes(63, 0x81)); }, 0x6A80},
        {"private exponent into a public file", [&](CryptoCard& t) { return t.WriteRsa(0x03, kPub, rsa.d); }, 0x6981},
        {"EC value into an RSA file", [](CryptoCard& t) { return t.WriteEc(0x01, kPrv, Bytes(32, 1)); }, 0x6981},
        {"point into a private file", [&](CryptoCard& t) { return t.WriteEc(0x02, 0xA040, offCurve); }, 0x6981},
        {"point off the curve", [&](CryptoCard& t) { return t.WriteEc(0x02, 0x8020, offCurve); }, 0x6A80},
        {"point of 63 bytes", [](CryptoCard& t) { return t.WriteEc(0x02, 0x8020, Bytes(63, 1)); }, 0x6A80},
        {"private value of zero", [](CryptoCard& t) { return t.WriteEc(0x01, 0xA040, Bytes(32, 0)); }, 0x6A80},
        {"unknown file", [](CryptoCard& t) { return t.WriteRsa(0x02, 0x8040, Bytes(128, 0xC1)); }, 0x6A82},
        {"component 04", [](CryptoCard& t) { return t.Send(0x80, 0xE7, 0x04, 0, Cat(Be16(kPub), Hex("03"))).sw; }, 0x6A86},
        {"no value", [](CryptoCard& t) { return t.Send(0x80, 0xE7, 0x01, 0, Be16(kPub)).sw; }, 0x6700},
    };
    for (const auto& c : kCases) EXPECT_EQ(c.op(*this), c.sw) << c.what;
    // What was refused left the keys as they were.
    EXPECT_EQ(ParseRsaPublic(ReadPublic(kPub).data).n, rsa.n);
}

TEST_P(CryptoCard, SymmetricCiphersMatchStandardVectors) {
    const Bytes aesPlain = Hex("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                               "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
    const Bytes aesIv = Hex("000102030405060708090a0b0c0d0e0f");
    const Bytes aes128 = Hex("2b3f4c92420bce57e3989dce43c2c7c5");
    const Bytes aes192 = Hex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b");
    const Bytes aes256 = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const Bytes desPlain = Hex("4E6F772069732074 68652074696D6520 666F7220616C6C20");  // "Now is the time for all "
    const Bytes desKey = Hex("0123456789ABCDEF");
    const Bytes des2Key = Hex("0123456789ABCDEF FEDCBA9876543210");
    const Bytes des3Key = Hex("0123456789ABCDEF 23456789ABCDEF01 456789ABCDEF0123");
    struct Case {
        const char* what;
        uint8_t slot;
        Bytes key;
        uint8_t ref;
        // The triple-DES CBC rows leave it empty as well, which amounts to a zero IV.
        Bytes iv;  // empty for ECB
        Bytes plain;
        Bytes cipher;
    } const kCases[] = {
        // NIST SP 800-38A F.1.1, F.1.3, F.1.5, F.2.1, F.2.5.
        {"AES-128 ECB", kAesSlot, aes128, 0x03, {}, aesPlain,
         Hex("3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
             "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4")},
        {"AES-192 ECB", 0x12, aes192, 0x03, {}, aesPlain,
         Hex("bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
             "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e")},
        {"AES-256 ECB", 0x13, aes256, 0x03, {}, aesPlain,
         Hex("f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
             "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7")},
        {"AES-128 CBC", kAesSlot, aes128, 0x04, aesIv, aesPlain,
         Hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
             "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7")},
        {"AES-256 CBC", 0x13, aes256, 0x04, aesIv, aesPlain,
         Hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
             "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b")},
        // FIPS 81, appendix B and C.
        {"DES ECB", kDesSlot, desKey, 0x01, {}, desPlain, Hex("3FA40E8A984D4815 6A271787AB8883F9 893D51EC4B563B53")},
        {"DES CBC", kDesSlot, desKey, 0x02, Hex("1234567890ABCDEF"), desPlain,
         Hex("E5C7CDDE872BF27C 43E934008C389C0F 683788499A7C05F6")},
        // Triple-DES against OpenSSL.
        {"two-key triple-DES ECB", 0x02, des2Key, 0x01, {}, desPlain, SymEncrypt("DES-EDE-ECB", des2Key, desPlain)},
        {"two-key triple-DES CBC", 0x02, des2Key, 0x02, {}, desPlain, SymEncrypt("DES-EDE-CBC", des2Key, desPlain)},
        {"three-key triple-DES ECB", 0x03, des3Key, 0x01, {}, desPlain, SymEncrypt("DES-EDE3-ECB", des3Key, desPlain)},
        {"three-key triple-DES CBC", 0x03, des3Key, 0x02, {}, desPlain, SymEncrypt("DES-EDE3-CBC", des3Key, desPlain)},
    };
    ASSERT_EQ(LoginUser(), 0x9000);
    for (const auto& c : kCases) {
        // The slot is rewritten for every row, so the length of the key just written selects the
        // cipher: 16, 24 or 32 bytes for AES and 8, 16 or 24 for DES and triple-DES.
        ASSERT_EQ(WriteSecret(c.slot, c.key), 0x9000) << c.what;
        // The card chains CBC from a zero IV; the host brings its IV in by
        // XOR into the first block, as the module does.
        ASSERT_EQ(MseSlot(true, c.ref, c.slot), 0x9000) << c.what;
        // In CBC the first ciphertext block is E(P1 xor IV). With the card's own IV at zero,
        // XORing the IV into the first plaintext block gives the same result, and the later blocks
        // chain as usual.
        const Answer enc = Pso(0x86, 0x80, Xor(c.plain, c.iv));
        ASSERT_EQ(enc.sw, 0x9000) << c.what;
        EXPECT_EQ(ToHex(enc.data), ToHex(c.cipher)) << c.what;
        ASSERT_EQ(MseSlot(false, c.ref, c.slot), 0x9000) << c.what;
        const Answer dec = Pso(0x80, 0x86, c.cipher);
        ASSERT_EQ(dec.sw, 0x9000) << c.what;
        // The reverse step: the card returns P1 xor IV as the first block, so the host takes the
        // IV out again after deciphering.
        EXPECT_EQ(ToHex(Xor(dec.data, c.iv)), ToHex(c.plain)) << c.what;
    }
    // Every CBC command starts again from a zero IV: two commands give the
    // one-command result when the host links them.
    ASSERT_EQ(WriteSecret(kAesSlot, aes128), 0x9000);
    ASSERT_EQ(MseSlot(true, 0x04, kAesSlot), 0x9000);
    const Answer whole = Pso(0x86, 0x80, aesPlain);
    const Answer first = Pso(0x86, 0x80, Slice(aesPlain, 0, 32));
    // The link is the last ciphertext block of the first command, bytes 16 to 31, XORed into the
    // first block of the second. One Mse serves all three operations.
    const Answer second = Pso(0x86, 0x80, Xor(Slice(aesPlain, 32, 32), Slice(first.data, 16, 16)));
    EXPECT_EQ(Cat(first.data, second.data), whole.data);
}

// The host hashes the leading whole blocks itself and hands over the block count, the intermediate
// state and the last bytes; the card finishes the digest. For 2000 bytes that is 31 blocks (1984
// bytes, count 1F) and 16 bytes left. The 16448-byte message gives a count of 256, which spills
// into the second byte and so checks the byte order.
TEST_P(CryptoCard, DigestsResumeFromTheHostState) {
    struct Case {
        const char* hash;
        uint8_t ref;
        size_t len;      // message length
        Bytes countObj;  // 81 04 count as the host sends it
    } const kCases[] = {
        {"SHA1", 0x81, 2000, Hex("810400 00001F")},
        {"SHA256", 0x82, 2000, Hex("810400 00001F")},
        {"SHA1", 0x81, 256 * 64 + 64, Hex("810400 000100")},
        {"SHA256", 0x82, 256 * 64 + 64, Hex("810400 000100")},
    };
    for (const auto& c : kCases) {
        const Bytes msg = Message(c.len);
        // The last part is never empty: a message of whole blocks keeps back a full 64 bytes, so
        // the card has 1 to 64 bytes to finish with.
        const size_t d = c.len % 64 == 0 ? 64 : c.len % 64;
        const Bytes state = ShaState(c.hash, Slice(msg, 0, c.len - d));
        // Object 90 carries the state, 20 bytes for SHA-1 and 32 for SHA-256, which are also the
        // digest lengths; its size is therefore passed as Le.
        const Bytes data = Cat(Cat(Cat(c.countObj, {0x90, static_cast<uint8_t>(state.size())}), state),
                               Cat({0x80, static_cast<uint8_t>(d)}, Slice(msg, c.len - d, d)));
        // The hash key file stands in for the key, without a login.
        ASSERT_EQ(MseKeyFile(0xB6, c.ref, kHashKey), 0x9000) << c.hash;
        const Answer a = Pso(0x90, 0xA0, data, static_cast<uint32_t>(state.size()));
        ASSERT_EQ(a.sw, 0x9000) << c.hash << " " << c.len;
        EXPECT_EQ(ToHex(a.data), ToHex(Sha(c.hash, msg))) << c.hash << " " << c.len;
    }
    ASSERT_EQ(MseKeyFile(0xB6, 0x81, kHashKey), 0x9000);
    // Operation 90 80 starts from the beginning of the message and takes no state, so nothing of
    // the resumed digests above may show here.
    EXPECT_EQ(Pso(0x90, 0x80, Hex("616263"), 20).data, Hex("A9993E364706816ABA3E25717850C26C9CD0D89D"));  // "abc"
    EXPECT_EQ(Pso(0x90, 0x80, {}, 20).data, Hex("DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"));          // ""
    // SHA-1 stays selected for all of these rows, so a 32-byte state or an Le of 32 belongs to the
    // other hash. The first four rows break the data objects and give 6A80; only the last one is a
    // length error.
    struct Bad {
        const char* what;
        Bytes data;
        uint32_t le;
        uint16_t sw;
    } const kBad[] = {
        {"state of the other hash", Cat(Cat(Hex("8104 00000001 9020"), Bytes(32, 1)), Hex("8001 00")), 20, 0x6A80},
        {"count of 3 bytes", Cat(Cat(Hex("8103 000001 9014"), Bytes(20, 1)), Hex("8001 00")), 20, 0x6A80},
        {"no last bytes object", Cat(Hex("8104 00000001 9014"), Bytes(20, 1)), 20, 0x6A80},
        {"trailing byte", Cat(Cat(Hex("8104 00000001 9014"), Bytes(20, 1)), Hex("8001 00 00")), 20, 0x6A80},
        {"Le of the other hash", Cat(Cat(Hex("8104 00000001 9014"), Bytes(20, 1)), Hex("8001 00")), 32, 0x6700},
    };
    for (const auto& b : kBad) EXPECT_EQ(Pso(0x90, 0xA0, b.data, b.le).sw, b.sw) << b.what;
}

TEST_P(CryptoCard, HashingNeedsTheHashKey) {
    // A card whose hash key file holds no key answers 6984 to hashing until
    // the key is written, as the module's recovery expects.
    ASSERT_EQ(Select(0x3F00), 0x9000);
    // Deleting the MF takes the whole layout from SetUp with it, so that Format can build it
    // again, this time without the hash key.
    ASSERT_EQ(Send(0, 0xE4, 0, 0, Be16(0x3F00)).sw, 0x9000);
    Format(false);
    PowerCycle();
    const Bytes msg = Message(50);
    // The file can be selected while it is still empty, and this one selection lasts until the key
    // is complete: the hash that succeeds further down needs no second Mse. The key is looked at
    // when it is used.
    ASSERT_EQ(MseKeyFile(0xB6, 0x81, kHashKey), 0x9000);
    EXPECT_EQ(Pso(0x90, 0x80, msg, 20).sw, 0x6984);
    const RsaKey k = SoftRsaKey(1024);
    // Format could write this key without a login only in its own session; the power cycle has
    // ended that.
    EXPECT_EQ(WriteRsa(0x02, kHashKey, k.n), 0x6982);  // writing it needs a PIN
    ASSERT_EQ(LoginUser(), 0x9000);
    ASSERT_EQ(WriteRsa(0x02, kHashKey, k.n), 0x9000);
    EXPECT_EQ(Pso(0x90, 0x80, msg, 20).sw, 0x6984);  // a modulus alone is no key
    ASSERT_EQ(WriteRsa(0x03, kHashKey, k.d), 0x9000);
    EXPECT_EQ(Pso(0x90, 0x80, msg, 20).data, Sha("SHA1", msg));
    // Using it to hash needs no login.
    PowerCycle();
    ASSERT_EQ(MseKeyFile(0xB6, 0x82, kHashKey), 0x9000);
    EXPECT_EQ(Pso(0x90, 0x80, msg, 32).data, Sha("SHA256", msg));
}

TEST_P(CryptoCard, KeyUseNeedsTheUserPin) {
    ASSERT_EQ(LoginUser(), 0x9000);
    ASSERT_EQ(CreatePair(false, 1024), 0x9000);
    ASSERT_EQ(Generate(kRsa, 1024), 0x9000);
    ASSERT_EQ(WriteSecret(kAesSlot, Bytes(16, 0x42)), 0x9000);
    // A plain enum, so a failure message shows the role as a number: 0 nobody, 1 user PIN, 2 SO
    // PIN.
    enum Who { kNobody, kUserPin, kSoPin };
    struct Case {
        const char* what;
        std::function<uint16_t(CryptoCard&)> op;
        uint16_t nobody;  // status before any login; 9000 with either PIN
    } const kCases[] = {
        {"raw RSA", [](CryptoCard& t) {
             t.MseKeyFile(0xB8, 0x84, kPrv);
             // 1 raised to any exponent stays 1 and lies below every modulus, so this row works
             // whichever key the generate row left in the file on an earlier pass.
             return t.Pso(0x80, 0x86, Hex("01")).sw;
         }, 0x6982},
        {"RSA signature", [](CryptoCard& t) {
             t.MseKeyFile(0xB6, 0x81, kPrv);
             t.Pso(0x90, 0x80, Hex("616263"), 20);
             return t.Pso(0x9E, 0x9A).sw;
         }, 0x6982},
        {"AES encipher", [](CryptoCard& t) {
             t.MseSlot(true, 0x03, kAesSlot);
             return t.Pso(0x86, 0x80, Bytes(16, 0)).sw;
         }, 0x6982},
        {"write a secret key", [](CryptoCard& t) { return t.WriteSecret(kAesSlot, Bytes(16, 0x43)); }, 0x6982},
        {"generate", [](CryptoCard& t) { return t.Generate(kRsa, 512); }, 0x6982},
        {"write a component", [](CryptoCard& t) { return t.WriteRsa(0x01, kPub, Hex("03")); }, 0x6982},
        {"read the public key", [](CryptoCard& t) { return t.ReadPublic(kPub).sw; }, 0x9000},
        {"hash with the hash key", [](CryptoCard& t) {
             t.MseKeyFile(0xB6, 0x81, kHashKey);
             return t.Pso(0x90, 0x80, Hex("616263"), 20).sw;
         }, 0x9000},
    };
    // Nobody comes first, so the rows that would change keys are refused on that pass. On the
    // later passes they do change them, and each row has to work with any key left behind.
    for (Who who : {kNobody, kUserPin, kSoPin}) {
        for (const auto& c : kCases) {
            // Drops the login of the row before; without it every row after the first login would
            // run with rights it should not have.
            PowerCycle();
            if (who == kUserPin) { ASSERT_EQ(LoginUser(), 0x9000) << c.what; }
            if (who == kSoPin) { ASSERT_EQ(Login(kSo, "87654321"), 0x9000) << c.what; }
            EXPECT_EQ(c.op(*this), who == kNobody ? c.nobody : 0x9000) << c.what << " as " << who;
        }
    }
}

TEST_P(CryptoCard, RefusalsOfBadCommands) {
    ASSERT_EQ(LoginUser(), 0x9000);
    ASSERT_EQ(CreatePair(false, 1024), 0x9000);
    // Order matters in this table. The first row needs a card on which no Mse has been made since
    // power-on, and the rows about empty keys must come before the row that generates one.
    struct Case {
        const char* what;
        std::function<uint16_t(CryptoCard&)> op;
        uint16_t sw;
    } const kCases[] = {
        {"security operation before any SET", [](CryptoCard& t) { return t.Pso(0x9E, 0x9A).sw; }, 0x6985},
        {"empty public key file", [](CryptoCard& t) { return t.ReadPublic(kPub).sw; }, 0x6984},
        {"public key of a private file", [](CryptoCard& t) { return t.ReadPublic(kPrv).sw; }, 0x6981},
        {"public key of no file", [](CryptoCard& t) { return t.ReadPublic(0x8040).sw; }, 0x6A82},
        {"key file created twice", [](CryptoCard& t) { return t.Create(PairTemplate(false, false, kPub, 1024)); }, 0x6985},
        {"generate into no public file", [](CryptoCard& t) { return t.Generate(kRsa, 1024, kPrv, 0x8040); }, 0x6A82},
        {"generate RSA into EC files", [](CryptoCard& t) { return t.Generate(kEc, 256); }, 0x6981},
        {"generate 4096 bits", [](CryptoCard& t) { return t.Generate(kRsa, 4096); }, 0x6A80},
        {"generate more bits than the file", [](CryptoCard& t) { return t.Generate(kRsa, 2048); }, 0x6A80},
        {"generate key type 03", [](CryptoCard& t) { return t.Generate(0x03, 1024); }, 0x6A80},
        {"generate with 6 bytes", [](CryptoCard& t) { return t.Send(0, 0x46, 0, 0, Hex("010400A02080")).sw; }, 0x6700},
        {"sign with an empty key", [](CryptoCard& t) {
             t.MseKeyFile(0xB6, 0x81, kPrv);
             // An empty key file is noticed at the hashing step already, not only when the
             // signature is asked for.
             return t.Pso(0x90, 0x80, Hex("00"), 20).sw;
         }, 0x6984},
        {"encipher under a decipher SET", [](CryptoCard& t) {
             t.MseSlot(false, 0x03, kAesSlot);
             return t.Pso(0x86, 0x80, Bytes(16, 0)).sw;
         }, 0x6985},
        {"sign without a digest", [](CryptoCard& t) {
             // From here on the pair holds a key. The new Mse is followed by no hashing, so the
             // card has no digest to sign.
             t.Generate(kRsa, 1024);
             t.MseKeyFile(0xB6, 0x82, kPrv);
             return t.Pso(0x9E, 0x9A).sw;
         }, 0x6985},
        {"RSA signature over command data", [](CryptoCard& t) {
             t.MseKeyFile(0xB6, 0x82, kPrv);
             // Only EC keys take a hash in the signature command; for RSA the digest has to be
             // computed on the card first.
             return t.Pso(0x9E, 0x9A, Bytes(32, 1)).sw;
         }, 0x6A80},
        {"digest with the wrong Le", [](CryptoCard& t) {
             t.MseKeyFile(0xB6, 0x82, kPrv);
             // 82 means SHA-256 with 32 bytes, so an Le of 20 does not fit.
             return t.Pso(0x90, 0x80, Hex("00"), 20).sw;
         }, 0x6700},
        {"private decipherment 93", [](CryptoCard& t) { return t.MseKeyFile(0xB8, 0x93, kPrv); }, 0x6A86},
        {"algorithm 05", [](CryptoCard& t) { return t.MseSlot(true, 0x05, kAesSlot); }, 0x6A86},
        {"template A4", [](CryptoCard& t) { return t.MseKeyFile(0xA4, 0x81, kPrv); }, 0x6A86},
        {"SET for verification", [](CryptoCard& t) {
             // P1 81 is accepted with template B8, where it means encipher, but not with the
             // signature template B6.
             return t.Mse(0x81, 0xB6, Cat(Hex("800181 8102"), Be16(kPrv)));
         }, 0x6A86},
        {"unknown tag in the template", [](CryptoCard& t) { return t.Mse(0x41, 0xB8, Hex("800103 830111 8401 00")); }, 0x6A80},
        {"no algorithm in the template", [](CryptoCard& t) { return t.Mse(0x41, 0xB8, Hex("830111")); }, 0x6A80},
        {"slot for an RSA reference", [](CryptoCard& t) { return t.Mse(0x41, 0xB8, Hex("800184 830111")); }, 0x6A80},
        {"missing key file", [](CryptoCard& t) { return t.MseKeyFile(0xB6, 0x81, 0xA040); }, 0x6A88},
        {"EC reference on an RSA file", [](CryptoCard& t) { return t.MseKeyFile(0xB6, 0x91, kPrv); }, 0x6A80},
        {"missing slot", [](CryptoCard& t) { return t.MseSlot(true, 0x03, 0x30); }, 0x6A88},
        {"AES reference on a DES slot", [](CryptoCard& t) {
             t.MseSlot(true, 0x03, kDesSlot);
             // The slot still holds 24 zero bytes from Format, a length that AES-192 has too, so
             // the length alone cannot be what gives the mismatch away.
             return t.Pso(0x86, 0x80, Bytes(16, 0)).sw;
         }, 0x6984},
        {"AES data not whole blocks", [](CryptoCard& t) {
             t.MseSlot(true, 0x03, kAesSlot);
             return t.Pso(0x86, 0x80, Bytes(15, 0)).sw;
         }, 0x6700},
        {"8-byte key into an AES slot", [](CryptoCard& t) { return t.WriteSecret(kAesSlot, Bytes(8, 1)); }, 0x6A80},
        {"32-byte key into a DES slot", [](CryptoCard& t) { return t.WriteSecret(kDesSlot, Bytes(32, 1)); }, 0x6A80},
        {"key into no slot", [](CryptoCard& t) { return t.WriteSecret(0x30, Bytes(16, 1)); }, 0x6A88},
        {"key with a first byte 01", [](CryptoCard& t) { return t.Send(0x80, 0xE5, 0x05, kAesSlot, Cat(Hex("01"), Bytes(16, 1))).sw; }, 0x6A80},
        {"write key P1 06", [](CryptoCard& t) { return t.Send(0x80, 0xE5, 0x06, kAesSlot, Cat(Hex("00"), Bytes(16, 1))).sw; }, 0x6A86},
        {"command ED", [](CryptoCard& t) { return t.Send(0x8C, 0xED, 0, 0, {}, 0x14).sw; }, 0x6D00},
        {"operation 00 00", [](CryptoCard& t) { return t.Pso(0x00, 0x00, Bytes(8, 1)).sw; }, 0x6A86},
    };
    for (const auto& c : kCases) EXPECT_EQ(c.op(*this), c.sw) << c.what;
    // The session stayed in step through all of them.
    EXPECT_EQ(Select(kAppDf), 0x9000);
}

TEST_P(CryptoCard, KeysSurviveSaveAndLoad) {
    ASSERT_EQ(LoginUser(), 0x9000);
    ASSERT_EQ(CreatePair(true, 256), 0x9000);
    ASSERT_EQ(Generate(kEc, 256), 0x9000);
    ASSERT_EQ(WriteSecret(kAesSlot, Hex("2b3f4c92420bce57e3989dce43c2c7c5")), 0x9000);
    const EcPublic k = ParseEcPublic(ReadPublic(kPub).data);
    char tmpl[] = "/tmp/vcard_keys_XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(card_.SaveState(tmpl));
    Card other(CardSettings::ForProfile(GetParam()));
    ASSERT_TRUE(other.LoadState(tmpl));
    unlink(tmpl);
    // The new card needs a host of its own: neither the session nor the login is carried over, so
    // both are set up again below.
    host_ = std::make_unique<SmHost>(other, GetParam());
    if (host_->smOn) { ASSERT_EQ(host_->Open(), 0x9000); }
    ASSERT_EQ(Select(kAppDf), 0x9000);
    ASSERT_EQ(LoginUser(), 0x9000);
    const Bytes hash = Sha("SHA256", Message(10));
    ASSERT_EQ(MseKeyFile(0xB6, 0x92, kPrv), 0x9000);
    // Verifies with the public key read before the save, so it passes only if the matching private
    // value came through the file.
    EXPECT_TRUE(EcdsaVerify("P-256", k.x, k.y, hash, Pso(0x9E, 0x9A, hash).data));
    ASSERT_EQ(MseSlot(true, 0x03, kAesSlot), 0x9000);
    EXPECT_EQ(Pso(0x86, 0x80, Hex("6bc1bee22e409f96e93d7e117393172a")).data, Hex("3ad77bb40d7a3660a89ecaf32466ef97"));
    // host_ belongs to the fixture and outlives this function, but it was made over the local
    // card, so it is dropped before that card goes.
    host_.reset();
}

TEST_P(CryptoCard, EmptyAnswerUnderSecureMessagingCarriesTheStatus) {
    if (!host_->smOn) GTEST_SKIP() << "no secure messaging in this profile";
    ASSERT_EQ(LoginUser(), 0x9000);
    // The new DF becomes current and contains nothing, so the command below has no data to return.
    ASSERT_EQ(Create(DfTemplate(0x7A40, "EMPTY", 0x10, 0x90, 0x90, 0x90)), 0x9000);
    // Encoded and sent by hand rather than through Send, so that the protected answer can be
    // looked at before it is unwrapped.
    const Bytes raw = card_.Transmit(host_->Encode(0x8C, 0x34, 0, 0, {}, 0, true));
    // The status object 99 02 9000 takes 4 bytes, the MAC object 8E 08 with its value 10, and the
    // plain status word 2, together 16. No data object appears.
    ASSERT_EQ(raw.size(), 16u);
    EXPECT_EQ(ToHex(Slice(raw, 0, 6)), "990290008E08");
    EXPECT_EQ(ToHex(Slice(raw, 14, 2)), "9000");
    // Unwrapping is needed beyond the check itself, as it keeps the host's session in step for the
    // SELECT below.
    const Answer a = host_->Decode(raw);
    EXPECT_TRUE(host_->unwrapOk);
    EXPECT_TRUE(a.data.empty());
    EXPECT_EQ(Select(kAppDf), 0x9000);  // and the counters agree
}

// State files written before key-pair files held keys carry the first
// magic and no key section; a card without key-pair files saves the same
// bytes apart from the magic.
TEST(CardStateFile, FirstFormatStillLoads) {
    Card card(CardSettings::ForProfile("plain"));
    ASSERT_EQ(Split(card.Transmit(Apdu(0, 0xE0, 0, 0, DfTemplate(0x3F00, "MF", 0x10, 0x90, 0x90, 0x90)))).sw, 0x9000);
    ASSERT_EQ(Split(card.Transmit(Apdu(0, 0xE0, 0, 0, EfTemplate(0x2F01, 15, 0x90, 0x90, 0x90)))).sw, 0x9000);
    char tmpl[] = "/tmp/vcard_v1_XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(card.SaveState(tmpl));
    std::ifstream in(tmpl, std::ios::binary);
    // The extra parentheses keep this from being read as a function declaration.
    std::string blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    ASSERT_EQ(blob.substr(0, 8), "VCARDST2");
    // Turns VCARDST2 into VCARDST1. Since this card has no key-pair files, nothing else in the
    // file has to change.
    blob[7] = '1';
    // The unnamed stream is closed at the end of this statement, so the whole file is on disk
    // before LoadState opens it.
    std::ofstream(tmpl, std::ios::binary | std::ios::trunc) << blob;
    Card other(CardSettings::ForProfile("plain"));
    EXPECT_TRUE(other.LoadState(tmpl));
    unlink(tmpl);
    EXPECT_EQ(Split(other.Transmit(Apdu(0, 0xA4, 0, 0x0C, Hex("2F01")))).sw, 0x9000);
}

// The name reaches the tests through GetParam and sets up both the card and its host, so the two
// sides agree on ciphers and secure messaging.
INSTANTIATE_TEST_SUITE_P(Profiles, CryptoCard, ::testing::Values("aes", "des3", "plain"));

}  // namespace
}  // namespace vcard_test
