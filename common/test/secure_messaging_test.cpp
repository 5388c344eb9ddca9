/*
 * Checks the host side of card secure messaging against values rebuilt with the smref reference
 * code. The cipher helpers are compared with OpenSSL first, then the send sequence counter, the
 * key handshake, command wrapping and answer unwrapping, so a failure in an early test often
 * explains later ones. Mode 1 is AES with 16-byte blocks and mode 2 is DES with 8-byte blocks. The
 * wrapping tests skip the handshake: a fixture loads fixed keys and a start counter into a session
 * and keeps its own copies, from which the expected bytes are computed. The counter ties the calls
 * together, since each MAC depends on how many protected messages went before it.
 */
#include "common/result_codes.h"
#include "common/test/sm_reference.h"
#include "common/token/apdu.h"
#include "common/token/secure_messaging.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using smref::Bytes;
using smref::Cat;
using smref::Sub;

// Repeatable test bytes that step by 7 and wrap at 256: Seq(3, 0xFA) gives FA 01 08. As 7 is odd,
// no value repeats within 256 bytes, so swapped or shifted blocks change the result.
Bytes Seq(size_t n, uint8_t start) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i * 7);
    return b;
}

// ---- Host cipher helpers against OpenSSL ----

enum class Alg { Aes, Des, Des3 };
using CbcFn = CK_RV (*)(const uint8_t*, uint32_t, const uint8_t*, const uint8_t*, uint32_t,
                        uint8_t*);
using EcbFn = CK_RV (*)(const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint8_t*);

struct CbcCase {
    const char* name;
    CbcFn enc;
    CbcFn dec;
    uint32_t keyLen;
    const EVP_CIPHER* (*evp)();
    uint32_t block;
    // Set where the reference has to run single DES through the two-key EDE cipher.
    // Encrypt-decrypt-encrypt with equal key halves collapses to one DES pass, so the 8-byte key
    // goes through smref::DesKey first.
    bool singleDes;
};

const CbcCase kCbcCases[] = {
    {"AES-128", HostAesCbcEncrypt, HostAesCbcDecrypt, 16, EVP_aes_128_cbc, 16, false},
    {"AES-256", HostAesCbcEncrypt, HostAesCbcDecrypt, 32, EVP_aes_256_cbc, 16, false},
    {"3DES-2key", Host3DesCbcEncrypt, Host3DesCbcDecrypt, 16, EVP_des_ede_cbc, 8, false},
    {"3DES-3key", Host3DesCbcEncrypt, Host3DesCbcDecrypt, 24, EVP_des_ede3_cbc, 8, false},
    {"DES", HostDesCbcEncrypt, HostDesCbcDecrypt, 8, EVP_des_ede_cbc, 8, true},
};

// Four blocks are used so that chaining between blocks is covered, not just the first XOR with the
// IV. The output is then decrypted by the matching helper, which must give the plaintext back.
TEST(HostCipher, CbcMatchesOpenSslBothWaysAndKeepsTheIv) {
    for (const CbcCase& c : kCbcCases) {
        const Bytes key = Seq(c.keyLen, 3);
        // Always 16 bytes, though DES reads a block of 8; the reference gets just the first
        // c.block bytes.
        const Bytes iv = Seq(16, 0x40);
        const Bytes plain = Seq(c.block * 4, 0x11);
        const Bytes evpKey = c.singleDes ? smref::DesKey(key) : key;
        const Bytes expected = smref::Evp(c.evp(), true, evpKey, Sub(iv, 0, c.block), plain);

        // The helper gets a copy, compared afterwards, because a CBC routine that chains inside
        // the caller's IV buffer would give the right ciphertext once and a wrong one on the next
        // call.
        Bytes ivCopy = iv;
        Bytes out(plain.size());
        ASSERT_EQ(c.enc(key.data(), c.keyLen, ivCopy.data(), plain.data(),
                        static_cast<uint32_t>(plain.size()), out.data()), CKR_OK) << c.name;
        EXPECT_EQ(out, expected) << c.name;
        EXPECT_EQ(ivCopy, iv) << c.name;
        Bytes back(plain.size());
        ASSERT_EQ(c.dec(key.data(), c.keyLen, iv.data(), out.data(),
                        static_cast<uint32_t>(out.size()), back.data()), CKR_OK) << c.name;
        EXPECT_EQ(back, plain) << c.name;
        // A partial block is refused.
        EXPECT_EQ(c.enc(key.data(), c.keyLen, iv.data(), plain.data(), c.block + 1, out.data()),
                  CKR_ARGUMENTS_BAD) << c.name;
    }
}

// ECB has no IV and no chaining, so the reference is called with an empty one. 48 bytes is a whole
// number of blocks for both ciphers: 3 for AES, 6 for 3DES.
TEST(HostCipher, EcbMatchesOpenSslAndRefusesOtherKeyLengths) {
    struct Case {
        const char* name;
        EcbFn fn;
        uint32_t keyLen;
        const EVP_CIPHER* (*evp)();
    };
    const Case kCases[] = {
        {"AES-128", HostAesEcbEncrypt, 16, EVP_aes_128_ecb},
        {"AES-192", HostAesEcbEncrypt, 24, EVP_aes_192_ecb},
        {"3DES-2key", Host3DesEcbEncrypt, 16, EVP_des_ede_ecb},
        {"3DES-3key", Host3DesEcbEncrypt, 24, EVP_des_ede3_ecb},
    };
    for (const Case& c : kCases) {
        const Bytes key = Seq(c.keyLen, 9);
        const Bytes plain = Seq(48, 0x21);
        Bytes out(plain.size());
        ASSERT_EQ(c.fn(key.data(), c.keyLen, plain.data(), 48, out.data()), CKR_OK) << c.name;
        EXPECT_EQ(out, smref::Evp(c.evp(), true, key, {}, plain)) << c.name;
    }
    const Bytes key = Seq(32, 1);
    uint8_t block[16] = {};
    // 20 bytes is no AES key length, and 8 bytes is a single DES key, too short for 3DES. Both
    // must be refused through the return code.
    EXPECT_EQ(HostAesEcbEncrypt(key.data(), 20, block, 16, block), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Host3DesEcbEncrypt(key.data(), 8, block, 16, block), CKR_ARGUMENTS_BAD);
}

// ---- Send sequence counter ----

TEST(SmCounter, CarriesOverTheCountedBytesOnly) {
    struct Case {
        const char* name;
        uint8_t mode;
        Bytes before;
        Bytes after;
    };
    // The AES counter is big-endian over all 16 bytes: with FF in bytes 14 and 15, adding one
    // clears both and carries 01 into byte 13.
    Bytes aesCarryIn(16, 0);
    aesCarryIn[14] = aesCarryIn[15] = 0xFF;
    Bytes aesCarryOut(16, 0);
    aesCarryOut[13] = 0x01;
    // Mode 2 counts the first 8 bytes: FF in byte 7 carries into byte 6, and
    // bytes 8 to 15 are never touched.
    Bytes desIn(16, 0x55);
    desIn[6] = 0x10;
    desIn[7] = 0xFF;
    Bytes desOut = desIn;
    desOut[6] = 0x11;
    desOut[7] = 0x00;
    // The carry out of byte 0 is dropped: the first 8 bytes go from all FF to zero and the last 8
    // stay FF.
    Bytes desWrapIn(16, 0xFF);
    Bytes desWrapOut(16, 0xFF);
    std::memset(desWrapOut.data(), 0, 8);
    Bytes simple(16, 0);
    Bytes simpleOut(16, 0);
    simpleOut[15] = 1;
    const Case kCases[] = {
        {"aes 00..FF FF", SM_MODE_AES, aesCarryIn, aesCarryOut},
        {"aes plain", SM_MODE_AES, simple, simpleOut},
        {"des byte 7 carries into 6", SM_MODE_DES, desIn, desOut},
        {"des all FF wraps its 8 bytes", SM_MODE_DES, desWrapIn, desWrapOut},
    };
    for (const Case& c : kCases) {
        SmSession sm;
        sm.mode = c.mode;
        std::memcpy(sm.ssc, c.before.data(), 16);
        SmIncrementSsc(sm);
        EXPECT_EQ(Bytes(sm.ssc, sm.ssc + 16), c.after) << c.name;
    }
}

// ---- Handshake ----

struct CardSide {
    // 1 for AES, 2 for DES, the same values the session's mode takes.
    int mode;
    Bytes staticEnc;
    Bytes staticMac;
    Bytes host;
    Bytes answer;  // 28 bytes of INITIALIZE UPDATE
    Bytes enc;
    Bytes mac;
};

// Plays the card's half of the handshake. The derivation data interleaves the two challenges: card
// bytes 4-7, host 0-3, card 0-3, host 4-7. One derivation block serves both keys; the static key
// makes them differ.
CardSide MakeCard(int mode) {
    CardSide c;
    c.mode = mode;
    c.staticEnc = Seq(16, 0x3C);
    c.staticMac = Seq(16, 0x71);
    c.host = Seq(8, 0x84);
    const Bytes keyData = Seq(12, 0xA0);
    const Bytes cardChallenge = Seq(8, 0x5A);
    const Bytes derivation = Cat({Sub(cardChallenge, 4, 4), Sub(c.host, 0, 4),
                                  Sub(cardChallenge, 0, 4), Sub(c.host, 4, 4)});
    c.enc = smref::DeriveKey(mode, c.staticEnc, derivation);
    c.mac = smref::DeriveKey(mode, c.staticMac, derivation);
    const size_t bs = mode == 1 ? 16 : 8;
    // Host and card challenge fill 16 bytes, so padding adds a whole block: 32 bytes in AES mode,
    // 24 in DES mode. The card cryptogram is bytes 16 to 23 of the result, which is the first half
    // of the second AES block or the whole third DES block.
    const Bytes crypt =
        smref::SessionEnc(mode, c.enc, smref::Pad80(Cat({c.host, cardChallenge}), bs));
    // Offsets the tests rely on: key data 0-11, card challenge 12-19, cryptogram 20-27.
    c.answer = Cat({keyData, cardChallenge, Sub(crypt, 16, 8)});
    return c;
}

// Runs both host steps in order: the session keys have to be derived before the external
// authentication data can be built from them.
TEST(SmHandshake, SessionKeysCryptogramsAndCounterInBothModes) {
    for (int mode : {1, 2}) {
        const CardSide card = MakeCard(mode);
        SmSession sm;
        sm.mode = static_cast<uint8_t>(mode);
        ASSERT_EQ(SmDeriveSessionKeys(sm, card.staticEnc.data(), card.staticMac.data(),
                                      card.host.data(), card.answer.data()),
                  CKR_OK) << "mode " << mode;
        EXPECT_EQ(Bytes(sm.encKey, sm.encKey + 16), card.enc) << "mode " << mode;
        EXPECT_EQ(Bytes(sm.macKey, sm.macKey + 16), card.mac) << "mode " << mode;

        uint8_t auth[SM_EXT_AUTH_DATA_LEN];
        const Bytes challenge = Sub(card.answer, 12, 8);
        ASSERT_EQ(SmExternalAuthData(sm, challenge.data(), card.host.data(), auth), CKR_OK);
        const size_t bs = mode == 1 ? 16 : 8;
        // The host cryptogram takes the challenges in the opposite order to the card's, card
        // challenge first, so one side's cryptogram can't be played back as the other's.
        const Bytes hostCrypt = Sub(
            smref::SessionEnc(mode, card.enc, smref::Pad80(Cat({challenge, card.host}), bs)), 16,
            8);
        // Header, Lc and cryptogram make 13 bytes, and 80 00 00 fills them to 16: one AES block or
        // two DES blocks. Lc is 0x10 because it already counts the 8 MAC bytes that follow the
        // cryptogram.
        const Bytes macInput = Cat({{0x84, 0x82, 0x03, 0x00, 0x10}, hostCrypt, {0x80, 0, 0}});
        const Bytes macOut = smref::SessionEnc(mode, card.mac, macInput);
        // The MAC comes from the last block: the first 8 bytes of the single AES block, or the
        // second DES block in full.
        const Bytes cmac = mode == 1 ? Sub(macOut, 0, 8) : Sub(macOut, 8, 8);
        EXPECT_EQ(Bytes(auth, auth + 8), hostCrypt) << "mode " << mode;
        EXPECT_EQ(Bytes(auth + 8, auth + 16), cmac) << "mode " << mode;
        // The handshake MAC seeds the counter, followed by 8 zero bytes. AES mode then counts up
        // from byte 15 in the zeros, while DES mode counts in the MAC half itself.
        EXPECT_EQ(Bytes(sm.ssc, sm.ssc + 16), Cat({cmac, Bytes(8, 0)})) << "mode " << mode;
    }
}

TEST(SmHandshake, WrongCardCryptogramFailsAndWipesTheKeys) {
    CardSide card = MakeCard(1);
    // Byte 27 is the last byte of the card cryptogram, so the derived keys are right and just the
    // comparison fails. The keys must still not stay in the session.
    card.answer[27] ^= 0x01;
    SmSession sm;
    sm.mode = SM_MODE_AES;
    EXPECT_EQ(SmDeriveSessionKeys(sm, card.staticEnc.data(), card.staticMac.data(),
                                  card.host.data(), card.answer.data()),
              CKR_GENERAL_ERROR);
    EXPECT_EQ(Bytes(sm.encKey, sm.encKey + 16), Bytes(16, 0));
    EXPECT_EQ(Bytes(sm.macKey, sm.macKey + 16), Bytes(16, 0));
}

// ---- Command wrapping ----

struct SmFixture {
    // Loads the same keys and counter into the session and the reference copies. Calls under test
    // move sm.ssc, while ssc stays at the start value.
    explicit SmFixture(int m) : mode(m) {
        sm.mode = static_cast<uint8_t>(m);
        enc = Seq(16, 0x13);
        mac = Seq(16, 0x2F);
        ssc = Seq(16, 0xE0);
        std::memcpy(sm.encKey, enc.data(), 16);
        std::memcpy(sm.macKey, mac.data(), 16);
        std::memcpy(sm.ssc, ssc.data(), 16);
    }
    size_t bs() const { return mode == 1 ? 16 : 8; }
    // The counter after n increments, as the card would track it.
    Bytes SscPlus(int n) const {
        // Counts from the stored start value, not from sm.ssc, so the result doesn't depend on
        // what has been called on the session. It uses SmIncrementSsc itself, which the SmCounter
        // test checks against fixed bytes.
        SmSession copy;
        copy.mode = sm.mode;
        std::memcpy(copy.ssc, ssc.data(), 16);
        for (int i = 0; i < n; ++i) SmIncrementSsc(copy);
        return Bytes(copy.ssc, copy.ssc + 16);
    }
    // Writes the four header bytes into the buffer before the call, with the secure messaging bits
    // set in the class byte (00 becomes 0C). len goes in as the capacity and comes back as the
    // total length, to which the result is cut.
    Bytes Protect(const ApduCommand& cmd, bool expectData) {
        Bytes out(APDU_BUFFER_SIZE, 0);
        out[0] = static_cast<uint8_t>(cmd.cla | CLA_SM_PROTECTED);
        out[1] = static_cast<uint8_t>(cmd.ins);
        out[2] = static_cast<uint8_t>(cmd.p1);
        out[3] = static_cast<uint8_t>(cmd.p2);
        uint32_t len = APDU_BUFFER_SIZE;
        EXPECT_EQ(SmProtectCommand(sm, cmd, expectData, out.data(), &len), CKR_OK);
        out.resize(len);
        return out;
    }
    int mode;
    SmSession sm;
    Bytes enc, mac, ssc;
};

// One command and the framing expected around its cryptogram and MAC. An empty do87Head, do97 or
// leField means that part must be absent from the output.
struct ProtectCase {
    const char* name;
    int mode;
    int32_t lc;
    int32_t le;
    bool expectData;
    Bytes do87Head;  // tag, length, indicator
    Bytes do97;
    Bytes lcField;
    Bytes leField;
};

// Lc' is the sum of the data objects, with 10 bytes for DO 8E. For 200 AES bytes, padding gives
// 208, the indicator makes the length 209 (00 D1), and 5 + 208 + 10 = 223 (DF). For 300 bytes the
// sum is 5 + 304 + 10 = 319, which no longer fits one byte, so Lc' becomes 00 01 3F.
const ProtectCase kProtectCases[] = {
    // 7 bytes and the 80 make one DES block.
    {"des 7 bytes", 2, 7, 0, false, {0x87, 0x09, 0x01}, {}, {0x15}, {}},
    {"des 8 bytes pad to 16", 2, 8, 0, false, {0x87, 0x11, 0x01}, {}, {0x1D}, {}},
    // The header block alone is MACed: Lc' is the DO 8E only.
    {"aes header only", 1, 0, 0, false, {}, {}, {0x0A}, {}},
    {"aes expectData gives 97 01 00", 1, 0, 0, true, {}, {0x97, 0x01, 0x00}, {0x0D}, {0x00}},
    {"aes le 16", 1, 2, 16, false, {0x87, 0x11, 0x01}, {0x97, 0x01, 0x10}, {0x20}, {0x10}},
    {"aes le 200 two-byte", 1, 0, 200, false, {}, {0x97, 0x02, 0x00, 0xC8}, {0x0E},
     {0x00, 0xC8}},
    {"aes 200 bytes long DO 87", 1, 200, 0, false, {0x87, 0x82, 0x00, 0xD1, 0x01}, {},
     {0xDF}, {}},
    {"aes 300 bytes extended Lc'", 1, 300, 0, false, {0x87, 0x82, 0x01, 0x31, 0x01}, {},
     {0x00, 0x01, 0x3F}, {}},
};

TEST(SmProtect, LayoutCryptogramAndMacMatchAnIndependentCard) {
    for (const ProtectCase& c : kProtectCases) {
        SmFixture f(c.mode);
        const Bytes data = Seq(static_cast<size_t>(c.lc), 0x31);
        const ApduCommand cmd(0x00, 0xD6, 0x01, 0x02, c.lc, c.lc ? data.data() : nullptr, c.le);
        const Bytes out = f.Protect(cmd, c.expectData);

        Bytes expectedDo87;
        if (c.lc != 0) {
            const Bytes crypt = smref::SessionEnc(c.mode, f.enc, smref::Pad80(data, f.bs()));
            expectedDo87 = Cat({c.do87Head, crypt});
        }
        const Bytes header = {0x0C, 0xD6, 0x01, 0x02};
        // The header is padded to a block of its own, 0C D6 01 02 80 and zeros, before any data
        // object follows.
        Bytes macInput = smref::Pad80(header, f.bs());
        // With data objects present, they are appended to the padded header and the whole is
        // padded again. Without them no second padding is made, as it would add a block and change
        // the MAC.
        if (!expectedDo87.empty() || !c.do97.empty()) {
            macInput = smref::Pad80(Cat({macInput, expectedDo87, c.do97}), f.bs());
        }
        // The MAC uses the counter after one increment, so the counter has to step before the MAC
        // is computed. Lc' and Le' are not part of the MAC input.
        const Bytes expectedMac = smref::Mac(c.mode, f.mac, f.SscPlus(1), macInput);
        const Bytes expected = Cat({header, c.lcField, expectedDo87, c.do97,
                                    {SM_TAG_MAC, 0x08}, expectedMac, c.leField});
        EXPECT_EQ(out, expected) << c.name;
        EXPECT_EQ(Bytes(f.sm.ssc, f.sm.ssc + 16), f.SscPlus(1)) << c.name;
    }
}

// In the first case 100 bytes pad to 112, more than the 64-byte buffer. In the second the length
// and the data pointer contradict each other.
TEST(SmProtect, RefusesWhatDoesNotFitOrDisagrees) {
    SmFixture f(1);
    Bytes out(64, 0);
    uint32_t len = 64;
    const Bytes data = Seq(100, 1);
    const ApduCommand big(0x00, 0xD6, 0, 0, 100, data.data(), 0);
    EXPECT_EQ(SmProtectCommand(f.sm, big, false, out.data(), &len), CKR_ARGUMENTS_BAD);
    ApduCommand lying(0x00, 0xD6, 0, 0, 0, nullptr, 0);
    lying.lc = 50;  // no data behind it
    // The length is both input and output, so it is set again before the second call.
    len = 64;
    EXPECT_EQ(SmProtectCommand(f.sm, lying, false, out.data(), &len), CKR_ARGUMENTS_BAD);
}

// ---- Answer unwrapping ----

// Builds the answer a card sends: DO 87 of the data, DO 99 of 9000, DO 8E.
Bytes CardAnswer(SmFixture& f, const Bytes& data, int counterStep, bool withMac = true) {
    // counterStep is the number of increments from the fixture's start value to this answer: 1
    // when nothing was sent before it, 2 after one protected command.
    const Bytes crypt = smref::SessionEnc(f.mode, f.enc, smref::Pad80(data, f.bs()));
    Bytes do87 = {SM_TAG_CRYPTOGRAM};
    // The length counts the indicator byte as well as the cryptogram. 150 AES bytes pad to 160 and
    // give 161, coded 81 A1; 300 DES bytes pad to 304 and give 305, coded 82 01 31.
    const size_t l = crypt.size() + 1;
    if (l < 0x80) {
        do87.push_back(static_cast<uint8_t>(l));
    } else if (l < 0x100) {
        do87.push_back(0x81);
        do87.push_back(static_cast<uint8_t>(l));
    } else {
        do87.push_back(0x82);
        do87.push_back(static_cast<uint8_t>(l >> 8));
        do87.push_back(static_cast<uint8_t>(l));
    }
    do87.push_back(0x01);
    do87 = Cat({do87, crypt});
    const Bytes objects = Cat({do87, {SM_TAG_STATUS, 0x02, 0x90, 0x00}});
    if (!withMac) return objects;
    // Unlike a command's MAC, the answer's covers no header, just the data objects padded to a
    // block.
    const Bytes mac =
        smref::Mac(f.mode, f.mac, f.SscPlus(counterStep), smref::Pad80(objects, f.bs()));
    return Cat({objects, {SM_TAG_MAC, 0x08}, mac});
}

// The lengths are picked to reach the one-byte, 81 and 82 codings of DO 87. Comparing the first
// outLen bytes with the data also proves that the padding was removed.
TEST(SmUnprotect, RecoversTheDataOfEveryLengthForm) {
    struct Case {
        const char* name;
        int mode;
        size_t len;
    };
    const Case kCases[] = {
        {"aes short form", 1, 5}, {"des short form", 2, 20},
        {"aes 81 form", 1, 150},  {"des 82 form", 2, 300},
    };
    for (const Case& c : kCases) {
        SmFixture f(c.mode);
        const Bytes data = Seq(c.len, 0x44);
        const Bytes answer = CardAnswer(f, data, 1);
        Bytes out(512, 0xEE);
        uint32_t outLen = 512;
        ASSERT_EQ(SmUnprotectResponse(f.sm, answer.data(), static_cast<uint32_t>(answer.size()),
                                      out.data(), &outLen),
                  CKR_OK) << c.name;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + outLen), data) << c.name;
    }
}

// The data length comes from searching back over the zero bytes to the 80. Here five zeros are
// passed, the 80 is found at index 2, and two data bytes remain.
TEST(SmUnprotect, DataEndAtTheLastPadByte) {
    SmFixture f(2);
    // Plaintext 01 02 80 00 00 00 00 00, built without Pad80.
    const Bytes plain = {0x01, 0x02, 0x80, 0, 0, 0, 0, 0};
    const Bytes crypt = smref::SessionEnc(2, f.enc, plain);
    const Bytes answer = Cat({{0x87, 0x09, 0x01}, crypt});
    uint8_t out[16];
    uint32_t outLen = sizeof(out);
    ASSERT_EQ(SmUnprotectResponse(f.sm, answer.data(), static_cast<uint32_t>(answer.size()), out,
                                  &outLen),
              CKR_OK);
    EXPECT_EQ(Bytes(out, out + outLen), (Bytes{0x01, 0x02}));
}

// Starts from a valid AES answer to 40 bytes of data and damages one thing per case. That answer
// is 65 bytes: a 3-byte head, 48 of cryptogram, 4 of DO 99 and 10 of DO 8E.
TEST(SmUnprotect, RefusesForgedTruncatedAndOversizedAnswers) {
    struct Case {
        const char* name;
        // Takes the answer by value, so each case changes its own copy.
        Bytes (*mutate)(Bytes);
        uint32_t capacity;
        CK_RV expected;
    };
    const Case kCases[] = {
        {"bad MAC", [](Bytes a) { a[a.size() - 1] ^= 1; return a; }, 64, CKR_DEVICE_ERROR},
        {"cryptogram changed", [](Bytes a) { a[5] ^= 1; return a; }, 64, CKR_DEVICE_ERROR},
        // DO 87 claims more than the answer holds; only its own 3-byte head
        // and one block are sent.
        {"DO 87 runs past the end", [](Bytes a) { a[1] = 0x7F; a.resize(3 + 16); return a; },
         64, CKR_DEVICE_ERROR},
        {"82 length past the end",
         [](Bytes a) { return Bytes{0x87, 0x82, 0x10, 0x00, 0x01, a[3], a[4]}; }, 64,
         CKR_DEVICE_ERROR},
        {"not DO 87 first", [](Bytes a) { a[0] = 0x85; return a; }, 64, CKR_DEVICE_ERROR},
        {"wrong indicator", [](Bytes a) { a[2] = 0x02; return a; }, 64, CKR_DEVICE_ERROR},
        {"empty", [](Bytes) { return Bytes{}; }, 64, CKR_DEVICE_ERROR},
        {"data larger than the buffer", [](Bytes a) { return a; }, 16,
         CKR_VENDOR_BUFFER_TOO_SMALL},
    };
    for (const Case& c : kCases) {
        SmFixture f(1);
        const Bytes answer = c.mutate(CardAnswer(f, Seq(40, 0x61), 1));
        Bytes out(64, 0xEE);
        // The stated capacity may be less than the 64 bytes really there. With 16 stated for 40
        // bytes of data, a write past the limit would land in the EE filling and be seen by the
        // check below.
        uint32_t outLen = c.capacity;
        EXPECT_EQ(SmUnprotectResponse(f.sm, answer.data(), static_cast<uint32_t>(answer.size()),
                                      out.data(), &outLen),
                  c.expected) << c.name;
        EXPECT_EQ(out, Bytes(64, 0xEE)) << c.name << ": nothing copied";
    }
}

// A status-only answer is accepted when its MAC fits, with a data length of 0.
TEST(SmUnprotect, AnswerWithoutDataCarriesNoCryptogram) {
    for (int mode : {1, 2}) {
        SmFixture f(mode);
        const Bytes status = {SM_TAG_STATUS, 0x02, 0x90, 0x00};
        const Bytes mac = smref::Mac(f.mode, f.mac, f.SscPlus(1), smref::Pad80(status, f.bs()));
        const Bytes answer = Cat({status, {SM_TAG_MAC, 0x08}, mac});
        uint8_t out[16];
        uint32_t outLen = sizeof(out);
        EXPECT_EQ(SmUnprotectResponse(f.sm, answer.data(), static_cast<uint32_t>(answer.size()),
                                      out, &outLen),
                  CKR_OK) << "mode " << mode;
        EXPECT_EQ(outLen, 0u) << "mode " << mode;

        // Without a MAC such an answer proves nothing.
        SmFixture g(mode);
        // The first call set outLen to 0, so the capacity is restored; otherwise the second call
        // would start with no room. The new fixture starts again from the first counter value.
        outLen = sizeof(out);
        EXPECT_EQ(SmUnprotectResponse(g.sm, status.data(), static_cast<uint32_t>(status.size()),
                                      out, &outLen),
                  CKR_DEVICE_ERROR) << "mode " << mode;
    }
}

TEST(SmRoundTrip, CommandAndAnswerKeepTheCounterInStep) {
    // A protected command and its answer each advance the counter once.
    SmFixture f(1);
    const Bytes data = Seq(10, 3);
    const ApduCommand cmd(0x00, 0xCA, 0x01, 0x86, 0, nullptr, 0);
    f.Protect(cmd, true);
    // Step 2, because protecting the command already used step 1. An answer MAC made with step 1
    // would not match.
    const Bytes answer = CardAnswer(f, data, 2);
    uint8_t out[64];
    uint32_t outLen = sizeof(out);
    EXPECT_EQ(SmUnprotectResponse(f.sm, answer.data(), static_cast<uint32_t>(answer.size()), out,
                                  &outLen),
              CKR_OK);
    // Both sides must end on the same value, or the MAC of the next command would fail on the
    // card.
    EXPECT_EQ(Bytes(f.sm.ssc, f.sm.ssc + 16), f.SscPlus(2));
}

}  // namespace
