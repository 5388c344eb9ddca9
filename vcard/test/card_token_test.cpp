// The token layout a format leaves, PINs, access conditions, erasing and
// saved state, in all three profiles, driven as the token module drives the
// card.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>

#include "vcard/card.h"
#include "vcard/test/host_crypto.h"
#include "vcard/test/sm_host.h"

namespace vcard_test {
namespace {

using vcard::Card;
using vcard::CardSettings;

// Format lays these four bytes over the end of file 2F01, and the first format test expects them
// back at the front of data object 0181.
const Bytes kMarker = Hex("57524E31");
// The nested lengths must stay in step if this value is edited: the outer 2F is 47 bytes, made of
// 3 + 6 + 38, and the inner 24 is 36 bytes, two strings of 2 + 16. Format stores it in data object
// 7F68 and two tests compare it byte for byte.
const Bytes kCardId = Hex("302F020100160 44D534654 3024 0410 00112233445566778899AABBCCDDEEFF"
                          "0410 FFEEDDCCBBAA99887766554433221100");
// PIN references. The same number is the id of the type 4 key object in Format and, with 0x80 set,
// the P2 of the authenticate command, so the user PIN is addressed as 81 and the SO PIN as 82.
constexpr uint8_t kUser = 1;
constexpr uint8_t kSo = 2;

// Holds one card and the host that talks to it. The parameter names the profile for both.
// Googletest builds a new fixture for each test, so a test starts from an unformatted card and
// calls Format itself when it needs the token layout. Most helpers return the bare status word,
// which lets the tables below compare it directly.
class TokenCard : public ::testing::TestWithParam<const char*> {
public:
    // The assertions sit in Connect because a fatal assertion returns from its function, which a
    // constructor can't do. A fatal failure here still keeps googletest from running the test
    // body.
    TokenCard() : card_(CardSettings::ForProfile(GetParam())) { Connect(); }

    // What a host does on first contact: read DO 86, open the session, read
    // DO 84, select the application directory.
    void Connect() {
        // A new SmHost starts without session keys or counter from an earlier connection, and its
        // constructor reads the mode from the card again.
        host_ = std::make_unique<SmHost>(card_, GetParam());
        if (host_->smOn) { ASSERT_EQ(host_->Open(), 0x9000); }
        ASSERT_EQ(Send(0, 0xCA, 0x01, 0x84, {}, 0, true).sw, 0x9000);
        // The status is ignored on purpose: on the first connection the card is unformatted and
        // 7A31 has not been created yet.
        Send(0, 0xA4, 0, 0, Hex("7A31"), 0, true);
    }
    // Drops the login and the pending challenge on the card, then connects afresh. The access
    // table relies on this to keep a login in one row from leaking into the next.
    void PowerCycle() {
        card_.PowerOff();
        card_.PowerOn();
        Connect();
    }
    // Every exchange made through the fixture also checks that the answer could be unwrapped. Pass
    // expectData with le 0 when the length of the answer is not known; with le 0 alone a protected
    // command carries no expected-length object.
    Answer Send(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data = {}, uint32_t le = 0,
                bool expectData = false) {
        const Answer a = host_->Send(cla, ins, p1, p2, data, le, expectData);
        EXPECT_TRUE(host_->unwrapOk);
        return a;
    }
    uint16_t Create(const Bytes& tmpl) { return Send(0, 0xE0, 0, 0, tmpl).sw; }
    // The identifier goes out high byte first, so 0x7A31 becomes 7A 31.
    uint16_t Select(uint16_t fid) { return Send(0, 0xA4, 0, 0, {uint8_t(fid >> 8), uint8_t(fid)}, 0, true).sw; }
    // Returns the first status that is not 9000, be it from the select or from a write, so a table
    // row sees the refusal itself. Pieces accepted before a refusal stay written.
    uint16_t Write(uint16_t fid, const Bytes& data, uint16_t offset = 0) {
        if (uint16_t s = Select(fid); s != 0x9000) return s;
        // 239 is the largest piece that still fits a short protected command. Padding makes it 240
        // bytes, the data object adds 5 for tag, length and indicator, and the MAC object adds 10,
        // which gives 255. A 1500-byte file takes six full pieces and one of 66.
        for (size_t pos = 0; pos < data.size(); pos += 239) {
            const size_t n = std::min<size_t>(239, data.size() - pos);
            const uint16_t off = static_cast<uint16_t>(offset + pos);
            const uint16_t s = Send(0, 0xD6, off >> 8, off & 0xFF, Bytes(data.begin() + pos, data.begin() + pos + n)).sw;
            if (s != 0x9000) return s;
        }
        return 0x9000;
    }
    // Reads from offset 0 in a single command. Without secure messaging the length is sent as one
    // byte, so keep len below 256.
    Answer Read(uint16_t fid, size_t len) {
        if (uint16_t s = Select(fid); s != 0x9000) return Answer{{}, s};
        return Send(0, 0xB0, 0, 0, {}, static_cast<uint32_t>(len));
    }
    // The command doesn't name a key file, so the outcome depends on what was created or selected
    // before. Tries matter for the PIN objects of type 4; the other callers leave them at 0.
    uint16_t Key(uint8_t type, uint8_t id, uint8_t ac1, uint8_t ac2, const Bytes& key, uint8_t tries = 0) {
        return Send(0x80, 0xE3, 0, 0, KeyObject(type, id, ac1, ac2, key, tries)).sw;
    }
    // The PIN itself is not sent. Its value is 20 bytes of SHA-1 plus a 4-byte length, which makes
    // the 24-byte triple-DES key that encrypts the challenge. The challenge has to be fetched anew
    // for each attempt, because the card accepts it once.
    uint16_t Login(uint8_t ref, const std::string& pin) {
        const Answer ch = Send(0, 0x84, 0, 0, {}, 8);
        if (ch.sw != 0x9000) return ch.sw;
        return Send(0, 0x82, 0x01, 0x80 | ref, PinProof(PinValue(pin), ch.data)).sw;
    }
    // An authenticate command without a proof asks for the tries left. It answers 63Cx, with x the
    // count, and costs no try, as the countdown test shows.
    uint16_t TryQuery(uint8_t ref) {
        Send(0, 0x84, 0, 0, {}, 8);
        return Send(0, 0x82, 0x01, 0x80 | ref).sw;
    }
    // The high half of the counters byte is the maximum and the low half the tries left. Writing
    // 0x32 gives 63C2 on the next query, and a successful login then brings the count back to 3.
    uint16_t WritePin(uint8_t ref, uint8_t counters, const std::string& pin) {
        Bytes d = {counters};
        const Bytes v = PinValue(pin);
        d.insert(d.end(), v.begin(), v.end());
        return Send(0x80, 0xE5, 0x04, ref, d).sw;
    }

    // The layout a token format leaves, step by step; every status 9000.
    void Format(const Bytes& smKey, uint8_t userTries = 3, uint8_t soTries = 5) {
        // A card that already has a master file is erased first, since creating a second 3F00 is
        // refused with 6985.
        if (Select(0x3F00) == 0x9000) { ASSERT_EQ(Send(0, 0xE4, 0, 0, Hex("3F00")).sw, 0x9000); }
        // Erasing brings the factory keys back, so the session is opened again with the static
        // keys that host_ holds by default. The rest of the format runs in this session, even
        // after new keys are stored.
        if (host_->smOn) { ASSERT_EQ(host_->Open(), 0x9000); }
        const Answer do83 = Send(0, 0xCA, 0x01, 0x83, {}, 0, true);
        ASSERT_EQ(do83.sw, 0x9000);
        // Guards the copy below, which takes 15 bytes starting at offset 7 and so needs 22.
        ASSERT_GE(do83.data.size(), 22u);
        // The access bytes, as the access test shows them: 90 admits anyone, 96 needs a user or SO
        // login, B8 needs the SO, and 9F refuses even the SO.
        ASSERT_EQ(Create(DfTemplate(0x3F00, "1PAY.SYS.DDF01", 0x10, 0x90, 0x90, 0x90)), 0x9000);
        ASSERT_EQ(Create(EfTemplate(0x2F01, 15, 0x90, 0x90, 0x90)), 0x9000);
        // These 15 bytes fill 2F01 exactly. The marker replaces the last four, at positions 11 to
        // 14.
        Bytes info(do83.data.begin() + 7, do83.data.begin() + 22);
        std::copy(kMarker.begin(), kMarker.end(), info.begin() + 11);
        ASSERT_EQ(Write(0x2F01, info), 0x9000);
        ASSERT_EQ(Create(KeyFileTemplate(0x3F01, 0x10, 0x90, 0x9F)), 0x9000);
        // Types 1 and 2 get the same value because the host likewise uses one key for encryption
        // and MAC. A later Open must use this key, not the one the card had before.
        ASSERT_EQ(Key(1, 0, 0x90, 0x90, smKey), 0x9000);
        ASSERT_EQ(Key(2, 0, 0x90, 0x90, smKey), 0x9000);
        // Creating the directory also makes it current. The files created from here on land in
        // 7A31 without a select, as the file list in the next test confirms.
        ASSERT_EQ(Create(DfTemplate(0x7A31, "VELLAMORE-VLPK", 0x7F, 0x90, 0x96, 0x96)), 0x9000);
        ASSERT_EQ(Create(EfTemplate(0x6F01, 1500, 0x90, 0x96, 0x96)), 0x9000);
        ASSERT_EQ(Write(0x6F01, Bytes(1500, 0)), 0x9000);
        // 0x60 leaves room for 96 key objects. The format uses 26 of them: two messaging keys, two
        // PINs and two runs of eleven.
        ASSERT_EQ(Create(KeyFileTemplate(0x3F02, 0x60, 0x90, 0x9F)), 0x9000);
        ASSERT_EQ(Key(1, 0, 0x90, 0x90, smKey), 0x9000);
        ASSERT_EQ(Key(2, 0, 0x90, 0x90, smKey), 0x9000);
        // The last access byte decides who may replace the PIN. With 96 the SO can reset a
        // forgotten user PIN; with B8 on the SO object below, a user login is not enough.
        ASSERT_EQ(Key(4, kUser, 0x90, 0x96, PinValue("1234"), userTries), 0x9000);
        ASSERT_EQ(Key(4, kSo, 0x90, 0xB8, PinValue("87654321"), soTries), 0x9000);
        ASSERT_EQ(Create(EfTemplate(0x9F00, 2, 0x90, 0x96, 0x96)), 0x9000);
        // Records the initial try counts as plain data. Logins in these tests don't change the
        // file; the live counters belong to the PIN objects.
        ASSERT_EQ(Write(0x9F00, {userTries, soTries}), 0x9000);
        // Ids 11 to 1B hold 32 bytes and ids 01 to 0B hold 24. Ids 1 and 2 also belong to the
        // PINs, which is no clash because the type differs. The last file selected was 9F00, yet
        // these objects are still expected to be accepted.
        for (uint8_t id = 0x11; id <= 0x1B; ++id) ASSERT_EQ(Key(5, id, 0xB6, 0xB6, Bytes(32, 0)), 0x9000);
        for (uint8_t id = 0x01; id <= 0x0B; ++id) ASSERT_EQ(Key(5, id, 0xB6, 0xB6, Bytes(24, 0)), 0x9000);
        ASSERT_EQ(Create(PrivateKeyFileTemplate(0xA000, 1024, 0x96, 0x90, 0xBF)), 0x9000);
        // The hash key: modulus and private exponent of an RSA-1024 key.
        const RsaKey hashKey = SoftRsaKey(1024);
        // Both key parts start with the identifier of the private key file created above, so that
        // file has to exist first. P1 tells them apart: 02 for the modulus and 03 for the private
        // exponent.
        Bytes n = Hex("A000");
        n.insert(n.end(), hashKey.n.begin(), hashKey.n.end());
        Bytes d = Hex("A000");
        d.insert(d.end(), hashKey.d.begin(), hashKey.d.end());
        ASSERT_EQ(Send(0x80, 0xE7, 0x02, 0x00, n).sw, 0x9000);
        ASSERT_EQ(Send(0x80, 0xE7, 0x03, 0x00, d).sw, 0x9000);
        ASSERT_EQ(Send(0, 0xDA, 0x7F, 0x68, kCardId).sw, 0x9000);
        // Object files of the logical file system (public kind and the
        // token-information kind).
        ASSERT_EQ(Create(EfTemplate(0x2400, 0x400, 0x90, 0x96, 0x96)), 0x9000);
        // Anyone may write this file, but deleting it needs a login. The access test uses both
        // properties.
        ASSERT_EQ(Create(EfTemplate(0x2420, 0x30, 0x90, 0x90, 0x96)), 0x9000);
        // The fill pattern is what the save and load test looks for in the restored card.
        ASSERT_EQ(Write(0x2400, Bytes(0x400, 0x5A)), 0x9000);
        // Going through the master file leaves 7A31 current with no file selected from the steps
        // above.
        ASSERT_EQ(Select(0x3F00), 0x9000);
        ASSERT_EQ(Select(0x7A31), 0x9000);
    }

    // Declared before host_ so that it is destroyed after it; the host works on this very card.
    Card card_;
    std::unique_ptr<SmHost> host_;
};

// Equal to the default static keys in SmHost. A format with this value lets host_ reconnect
// without being told new keys, so the two must change together.
const Bytes kFactoryKey = Hex("3C9A51E7D2086BF4A17E5C3092DB6F18");

// Formats twice in a row without a power cycle, so the second run takes the erasing branch of
// Format. Free memory is sampled before and after the first run.
TEST_P(TokenCard, FormatRunsToItsEndAndLeavesTheLayout) {
    const Answer before = Send(0, 0xCA, 0x01, 0x82, {}, 0, true);
    Format(kFactoryKey);
    const Answer do81 = Send(0, 0xCA, 0x01, 0x81, {}, 0, true);
    ASSERT_EQ(do81.sw, 0x9000);
    EXPECT_EQ(Bytes(do81.data.begin(), do81.data.begin() + 4), kMarker);
    const Answer list = Send(0x8C, 0x34, 0, 0, {}, 0, true);
    ASSERT_EQ(list.sw, 0x9000);
    // Identifiers in order of creation within 7A31. 2F01 and 3F01 are missing because they belong
    // to the master file.
    EXPECT_EQ(ToHex(list.data), "6F013F029F00A00024002420");
    const Answer after = Send(0, 0xCA, 0x01, 0x82, {}, 0, true);
    // The first three bytes are the free memory, high byte first: 01 00 00 would be 65536.
    const size_t freeBefore = before.data[0] << 16 | before.data[1] << 8 | before.data[2];
    const size_t freeAfter = after.data[0] << 16 | after.data[1] << 8 | after.data[2];
    // Usage must exceed the contents of the two largest files, 1500 + 1024 = 2524 bytes, since
    // headers and keys take space too.
    EXPECT_GT(freeBefore, freeAfter + 1500 + 0x400);
    EXPECT_EQ(Send(0, 0xCA, 0x7F, 0x68, {}, 0, true).data, kCardId);
    EXPECT_EQ(Read(0x9F00, 2).data, Hex("0305"));
    // A second format starts by erasing the card.
    Format(kFactoryKey);
    EXPECT_EQ(Login(kUser, "1234"), 0x9000);
}

// Each row logs in as someone, runs one operation and compares its status. All rows share one
// formatted card.
TEST_P(TokenCard, AccessConditionsAfterPersonalisation) {
    Format(kFactoryKey);
    PowerCycle();
    enum Who { kNobody, kUserPin, kSoPin };
    struct Case {
        const char* what;
        Who who;
        std::function<uint16_t(TokenCard&)> op;
        uint16_t sw;
    };
    // Order matters, as changes last from row to row. The refused delete of 2420 comes before the
    // one that succeeds, and likewise for creating 2440. The PIN changes that succeed write the
    // old PINs back, or the logins of later rows would fail.
    const Case kCases[] = {
        {"read a public file", kNobody, [](TokenCard& t) { return t.Read(0x6F01, 4).sw; }, 0x9000},
        {"write 96 file", kNobody, [](TokenCard& t) { return t.Write(0x6F01, Hex("01")); }, 0x6982},
        {"write 96 file", kUserPin, [](TokenCard& t) { return t.Write(0x6F01, Hex("01")); }, 0x9000},
        {"write 96 file", kSoPin, [](TokenCard& t) { return t.Write(0x6F01, Hex("01")); }, 0x9000},
        {"write 90 file", kNobody, [](TokenCard& t) { return t.Write(0x2420, Hex("01")); }, 0x9000},
        {"delete 96 file", kNobody, [](TokenCard& t) { return t.Send(0, 0xE4, 0, 0, Hex("2420")).sw; }, 0x6982},
        {"delete 96 file", kUserPin, [](TokenCard& t) { return t.Send(0, 0xE4, 0, 0, Hex("2420")).sw; }, 0x9000},
        {"create in 96 DF", kNobody, [](TokenCard& t) { return t.Create(EfTemplate(0x2440, 8, 0x90, 0x96, 0x96)); }, 0x6982},
        {"create in 96 DF", kUserPin, [](TokenCard& t) { return t.Create(EfTemplate(0x2440, 8, 0x90, 0x96, 0x96)); }, 0x9000},
        {"delete key file (9F)", kSoPin, [](TokenCard& t) { return t.Send(0, 0xE4, 0, 0, Hex("3F02")).sw; }, 0x6982},
        {"list files", kNobody, [](TokenCard& t) { return t.Send(0x8C, 0x34, 0, 0, {}, 0, true).sw; }, 0x9000},
        {"change user PIN", kNobody, [](TokenCard& t) { return t.WritePin(kUser, 0x33, "5555"); }, 0x6982},
        {"change user PIN", kSoPin, [](TokenCard& t) { return t.WritePin(kUser, 0x33, "1234"); }, 0x9000},
        {"change SO PIN (B8)", kUserPin, [](TokenCard& t) { return t.WritePin(kSo, 0x55, "11112222"); }, 0x6982},
        {"change SO PIN (B8)", kSoPin, [](TokenCard& t) { return t.WritePin(kSo, 0x55, "87654321"); }, 0x9000},
        {"add a key object", kNobody, [](TokenCard& t) {
             // Makes the key file current before adding to it; id 30 is one that Format leaves
             // free.
             t.Select(0x3F02);
             return t.Key(5, 0x30, 0xB6, 0xB6, Bytes(16, 1));
         }, 0x9000},
        {"erase the card identity", kNobody, [](TokenCard& t) { return t.Send(0, 0xDA, 0x7F, 0x68, kCardId).sw; }, 0x9000},
    };
    for (const auto& c : kCases) {
        PowerCycle();
        if (c.who == kUserPin) {
            ASSERT_EQ(Login(kUser, "1234"), 0x9000) << c.what;
        }
        if (c.who == kSoPin) {
            ASSERT_EQ(Login(kSo, "87654321"), 0x9000) << c.what;
        }
        // Operations name files by identifier alone, so they need the application directory as
        // their starting point.
        ASSERT_EQ(Select(0x7A31), 0x9000) << c.what;
        EXPECT_EQ(c.op(*this), c.sw) << c.what << " as " << c.who;
    }
}

// One continuous story, where each step depends on the state left by those before it. The low
// digit of 63Cx is the number of tries left.
TEST_P(TokenCard, PinTriesCountDownBlockAndReset) {
    Format(kFactoryKey, 3, 5);
    PowerCycle();
    struct Step {
        const char* what;
        std::function<uint16_t(TokenCard&)> op;
        uint16_t sw;
    };
    // With three tries, a miss leaves 2 and a correct login restores 3. Three misses in a row then
    // give 2, 1 and 0, after which even the right PIN gets 6983. The SO has a counter of its own
    // and can unblock the user by rewriting the PIN.
    const Step kSteps[] = {
        {"query", [](TokenCard& t) { return t.TryQuery(kUser); }, 0x63C3},
        {"wrong PIN", [](TokenCard& t) { return t.Login(kUser, "0000"); }, 0x63C2},
        {"query after a miss", [](TokenCard& t) { return t.TryQuery(kUser); }, 0x63C2},
        {"right PIN resets the count", [](TokenCard& t) { return t.Login(kUser, "1234"); }, 0x9000},
        {"query after success", [](TokenCard& t) { return t.TryQuery(kUser); }, 0x63C3},
        {"wrong 1", [](TokenCard& t) { return t.Login(kUser, "0000"); }, 0x63C2},
        {"a miss drops the login", [](TokenCard& t) { return t.Write(0x6F01, Hex("01")); }, 0x6982},
        {"wrong 2", [](TokenCard& t) { return t.Login(kUser, "0000"); }, 0x63C1},
        {"wrong 3", [](TokenCard& t) { return t.Login(kUser, "0000"); }, 0x63C0},
        {"blocked proof", [](TokenCard& t) { return t.Login(kUser, "1234"); }, 0x6983},
        {"blocked query", [](TokenCard& t) { return t.TryQuery(kUser); }, 0x6983},
        {"SO unaffected", [](TokenCard& t) { return t.TryQuery(kSo); }, 0x63C5},
        {"SO login", [](TokenCard& t) { return t.Login(kSo, "87654321"); }, 0x9000},
        {"SO rewrites the user PIN", [](TokenCard& t) { return t.WritePin(kUser, 0x32, "4321"); }, 0x9000},
        {"counters as written", [](TokenCard& t) { return t.TryQuery(kUser); }, 0x63C2},
        {"new user PIN", [](TokenCard& t) { return t.Login(kUser, "4321"); }, 0x9000},
        {"count back to its maximum", [](TokenCard& t) { return t.TryQuery(kUser); }, 0x63C3},
        {"a user login drops the SO", [](TokenCard& t) { return t.WritePin(kSo, 0x55, "87654321"); }, 0x6982},
    };
    // A failed step doesn't stop the loop, so look at the first failure; later ones may just
    // follow from it.
    for (const auto& s : kSteps) EXPECT_EQ(s.op(*this), s.sw) << s.what;
}

TEST_P(TokenCard, PinProofNeedsAFreshChallenge) {
    Format(kFactoryKey);
    PowerCycle();
    const Answer ch = Send(0, 0x84, 0, 0, {}, 16);
    ASSERT_EQ(ch.sw, 0x9000);
    ASSERT_EQ(ch.data.size(), 16u);
    // The card gave 16 bytes, but the proof covers the first 8.
    const Bytes proof = PinProof(PinValue("1234"), Bytes(ch.data.begin(), ch.data.begin() + 8));
    struct Case {
        const char* what;
        uint8_t p2;
        Bytes data;
        uint16_t sw;
    } const kCases[] = {
        {"7-byte proof", 0x81, Bytes(proof.begin(), proof.begin() + 7), 0x6700},
        {"unknown PIN", 0x83, proof, 0x6A88},
        {"global reference", 0x01, proof, 0x6A86},
        {"proof of the first 8 bytes", 0x81, proof, 0x9000},
        {"challenge used up", 0x81, proof, 0x6985},
    };
    // The first three rows must leave the challenge in place, since the fourth succeeds with the
    // same proof. That success uses the challenge up, and repeating the proof gives 6985.
    for (const auto& c : kCases) EXPECT_EQ(Send(0, 0x82, 0x01, c.p2, c.data).sw, c.sw) << c.what;
    struct LeCase {
        uint32_t le;
        uint16_t sw;
    } const kLe[] = {{8, 0x9000}, {16, 0x9000}, {4, 0x6700}, {32, 0x6700}};
    for (const auto& c : kLe) EXPECT_EQ(Send(0, 0x84, 0, 0, {}, c.le).sw, c.sw) << c.le;
    // A power event forgets the challenge.
    Send(0, 0x84, 0, 0, {}, 8);
    PowerCycle();
    // 6985 rather than 63Cx shows that the card holds no challenge at all, not that it compared
    // the proof and found it wrong.
    EXPECT_EQ(Send(0, 0x82, 0x01, 0x81, proof).sw, 0x6985);
}

TEST_P(TokenCard, DroppedSecurityStateIsRestoredByANewLogin) {
    Format(kFactoryKey);
    PowerCycle();
    ASSERT_EQ(Login(kUser, "1234"), 0x9000);
    ASSERT_EQ(Write(0x6F01, Hex("AA")), 0x9000);
    // The test doesn't clear this setting again. The final write therefore passes only if the new
    // login outlasts it.
    card_.Knobs().dropSecurityState = true;
    EXPECT_EQ(Write(0x6F01, Hex("AA")), 0x6982);
    ASSERT_EQ(Login(kUser, "1234"), 0x9000);
    EXPECT_EQ(Write(0x6F01, Hex("AA")), 0x9000);
}

TEST_P(TokenCard, FileCommandsRefuseBadInput) {
    Format(kFactoryKey);
    PowerCycle();
    ASSERT_EQ(Login(kUser, "1234"), 0x9000);
    ASSERT_EQ(Select(0x7A31), 0x9000);
    Bytes truncated = EfTemplate(0x2460, 8, 0x90, 0x96, 0x96);
    // Byte 1 is the length of the outer template, which now claims 48 bytes.
    truncated[1] = 0x30;  // template length past the data
    // The length 0C covers three objects of four bytes each: size, descriptor and identifier. It
    // is well formed, so the refusal comes from the absent access bytes.
    Bytes noAccess = {0x62, 0x0C, 0x80, 0x02, 0x00, 0x08, 0x82, 0x02, 0x01, 0x00, 0x83, 0x02, 0x24, 0x60};
    struct Case {
        const char* what;
        Bytes tmpl;
        uint16_t sw;
    } const kCases[] = {
        {"existing FID", EfTemplate(0x6F01, 8, 0x90, 0x96, 0x96), 0x6985},
        {"FID of the DF itself", EfTemplate(0x7A31, 8, 0x90, 0x96, 0x96), 0x6985},
        {"reserved FID", EfTemplate(0xFFFF, 8, 0x90, 0x96, 0x96), 0x6A80},
        {"length past the data", truncated, 0x6A80},
        {"no access bytes", noAccess, 0x6A80},
        {"second MF", DfTemplate(0x3F00, "MF", 0x10, 0x90, 0x90, 0x90), 0x6985},
    };
    // None of these may create a file. The loop further down counts on 2460 still being free.
    for (const auto& c : kCases) EXPECT_EQ(Create(c.tmpl), c.sw) << c.what;
    EXPECT_EQ(Send(0, 0xE4, 0, 0, Hex("2461")).sw, 0x6A82);
    // Big files until memory runs out; the free memory reported shrinks.
    uint16_t sw = 0x9000;
    uint16_t fid = 0x2460;
    // At most 13 files of 61440 bytes, from 2460 up to 25E0 in steps of 0x20. The card has to run
    // out of memory before the identifiers do, or the check after the loop fails.
    for (; sw == 0x9000 && fid < 0x2600; fid += 0x20) sw = Create(EfTemplate(fid, 0xF000, 0x90, 0x96, 0x96));
    EXPECT_EQ(sw, 0x6A84);
    EXPECT_LT(Send(0, 0xCA, 0x01, 0x82, {}, 0, true).data[4], 0xF0 / 4);
    // Makes room again, so that the key file below is not refused for lack of memory.
    ASSERT_EQ(Send(0, 0xE4, 0, 0, Hex("2460")).sw, 0x9000);
    // A key file holds at most its declared count of key objects.
    ASSERT_EQ(Create(KeyFileTemplate(0x3F05, 2, 0x90, 0x9F)), 0x9000);
    EXPECT_EQ(Key(5, 1, 0xB6, 0xB6, Bytes(16, 0)), 0x9000);
    EXPECT_EQ(Key(5, 1, 0xB6, 0xB6, Bytes(16, 0)), 0x6985);
    // Neither the duplicate nor the 15-byte key uses up a place: id 2 still fits afterwards, and
    // id 3 is the first to exceed the declared two.
    EXPECT_EQ(Key(5, 2, 0xB6, 0xB6, Bytes(15, 0)), 0x6A80);
    EXPECT_EQ(Key(5, 2, 0xB6, 0xB6, Bytes(16, 0)), 0x9000);
    EXPECT_EQ(Key(5, 3, 0xB6, 0xB6, Bytes(16, 0)), 0x6A84);
}

TEST_P(TokenCard, StaticKeysComeFromTheKeyFiles) {
    const Bytes ownKey = Hex("000102030405060708090A0B0C0D0E0F");
    Format(ownKey);
    // Ends the session opened before the format; the hosts below each try to open their own.
    card_.Reset();
    SmHost factory(card_, GetParam());
    if (!factory.smOn) GTEST_SKIP() << "no secure messaging in this profile";
    // The factory host derives other session keys than the card, so its check of the card
    // cryptogram fails and Open gives up with FFFF.
    EXPECT_NE(factory.Open(), 0x9000);
    SmHost own(card_, GetParam());
    // Set before Open, which derives the session keys from them.
    own.staticEnc = ownKey;
    own.staticMac = ownKey;
    ASSERT_EQ(own.Open(), 0x9000);
    // Erasing the card brings the factory keys back.
    ASSERT_EQ(own.Send(0, 0xE4, 0, 0, Hex("3F00")).sw, 0x9000);
    // The session that erased the card goes on working, and the card identity is gone with the
    // files.
    EXPECT_EQ(own.Send(0, 0xCA, 0x7F, 0x68, {}, 0, true).sw, 0x6A88);
    EXPECT_EQ(factory.Open(), 0x9000);
}

TEST_P(TokenCard, StateSurvivesSaveAndLoad) {
    // Counts other than the defaults, so that a restored value can't be mistaken for a freshly
    // formatted one. The miss below leaves 3 of 4.
    Format(kFactoryKey, 4, 6);
    PowerCycle();
    ASSERT_EQ(Login(kUser, "0000"), 0x63C3);
    // Must be a writable array, because mkstemp puts the chosen name into it. The descriptor is
    // closed at once, as just the name is needed.
    char tmpl[] = "/tmp/vcard_state_XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string path = tmpl;
    ASSERT_TRUE(card_.SaveState(path));
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Card other(CardSettings::ForProfile(GetParam()));
    ASSERT_TRUE(other.LoadState(path));
    // The restored card gets a host of its own, with a new session.
    SmHost h(other, GetParam());
    if (h.smOn) { ASSERT_EQ(h.Open(), 0x9000); }
    ASSERT_EQ(h.Send(0, 0xA4, 0, 0, Hex("7A31"), 0, true).sw, 0x9000);
    h.Send(0, 0x84, 0, 0, {}, 8);
    EXPECT_EQ(h.Send(0, 0x82, 0x01, 0x81).sw, 0x63C3);  // the miss was saved too
    ASSERT_EQ(h.Send(0, 0xA4, 0, 0, Hex("2400"), 0, true).sw, 0x9000);
    EXPECT_EQ(h.Send(0, 0xB0, 0, 0, {}, 4).data, Hex("5A5A5A5A"));
    EXPECT_EQ(h.Send(0, 0xCA, 0x7F, 0x68, {}, 0, true).data, kCardId);

    // A damaged file is refused and leaves the card as it was.
    std::ifstream in(path, std::ios::binary);
    std::string blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    struct Damage {
        const char* what;
        std::string content;
    } const kDamage[] = {
        {"truncated", blob.substr(0, blob.size() / 2)},
        {"bad magic", "X" + blob.substr(1)},
        {"trailing bytes", blob + "Z"},
        {"empty", ""},
    };
    // Each variant is cut from the intact copy in memory. The temporary stream closes at the end
    // of its statement, so the content is on disk before LoadState reads it.
    for (const auto& d : kDamage) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << d.content;
        EXPECT_FALSE(other.LoadState(path)) << d.what;
    }
    EXPECT_FALSE(other.LoadState(path + ".missing"));
    // After all the refused loads the card still opens a session and still has its directory.
    if (h.smOn) { ASSERT_EQ(h.Open(), 0x9000); }
    EXPECT_EQ(h.Send(0, 0xA4, 0, 0, Hex("7A31"), 0, true).sw, 0x9000);
    unlink(path.c_str());
}

// Runs each test three times, once for each profile name, which reaches both CardSettings and
// SmHost.
INSTANTIATE_TEST_SUITE_P(Profiles, TokenCard, ::testing::Values("aes", "des3", "plain"));

}  // namespace
}  // namespace vcard_test
