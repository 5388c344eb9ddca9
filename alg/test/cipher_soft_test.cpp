// Software symmetric ciphers: published and OpenSSL-checked vectors, split
// inputs, key lengths and mechanism parameters.
#include "alg/alg_factory.h"
#include "alg/cipher_soft.h"
#include "alg/test/test_util.h"
#include "alg/variants_hard.h"
#include "common/objects/obj_attr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>

namespace {

using alg_test::Bytes;
using alg_test::FromHex;

// Runs symmetric cipher contexts through known answers, uneven input splits, key lengths,
// mechanism parameters and failed initialisations. A test builds a key object in memory, lets the
// factory create and initialise a context for one mechanism and direction, and then drives it with
// Execute, or with Update calls closed by Final. Helpers cover these two ways of running so that a
// test can compare them on the same input. A context carries state such as the CBC chain or the
// RC4 keystream position, so comparisons start from a fresh one. The last test goes round the
// factory, calling registry creators and constructors itself to reach contexts without a
// successful Init.
std::shared_ptr<IObj> SecretKey(const Bytes& value, CK_OBJECT_CLASS cls = CKO_SECRET_KEY) {
    auto key = std::make_shared<IObj>();
    const CK_ULONG c = cls;
    const CK_BBOOL no = CK_FALSE;
    SetAttrUlong(key.get(), CKA_CLASS, &c);
    SetAttrBool(key.get(), CKA_TOKEN, &no);
    SetAttrValue(key.get(), value);
    return key;
}

// The parameter bytes of a mechanism: an IV, CK_RC2_PARAMS or
// CK_RC2_CBC_PARAMS.
Bytes Rc2Param(CK_ULONG bits, const Bytes& iv = {}) {
    // The result is the bit count in native byte order followed directly by the IV. With an 8-byte
    // CK_ULONG, Rc2Param(64) gives 8 bytes and Rc2Param(64, kDesIv) gives 16, the sizes that the
    // Rc2Parameters test names in its cases.
    Bytes p(sizeof(CK_ULONG) + iv.size());
    std::memcpy(p.data(), &bits, sizeof(bits));
    std::copy(iv.begin(), iv.end(), p.begin() + sizeof(CK_ULONG));
    return p;
}

// Result of creating a context. When initRv is not CKR_OK, look at the code and leave alg alone,
// because it may be null.
struct Op {
    CK_RV initRv = CKR_OK;
    std::unique_ptr<AlgMultiPart> alg;
};

// Creates a context through the factory, which also runs its Init with the key. The CK_MECHANISM
// is a local, so it is gone when the caller starts to use the context; whatever the context needs
// from it must have been taken by then.
Op Create(CK_MECHANISM_TYPE type, const Bytes& param, AlgOpKind kind,
          std::shared_ptr<IObj> key) {
    AlgFactory factory(nullptr);
    // An empty param becomes a null pointer with length 0, which is how the tests express a
    // mechanism without a parameter.
    CK_MECHANISM mech{type, param.empty() ? nullptr : const_cast<uint8_t*>(param.data()),
                      param.size()};
    // Starts as null so that a creation that fails without setting it leaves a null context in the
    // result.
    Alg* alg = nullptr;
    Op op;
    op.initRv = kind == AlgOpKind::Encrypt ? factory.CreateEncrypt(&mech, key, &alg)
                                           : factory.CreateDecrypt(&mech, key, &alg);
    // The cast yields null for a null pointer and also for an object that is not an AlgMultiPart,
    // which the known-answer test catches with its check of op.alg.
    op.alg.reset(dynamic_cast<AlgMultiPart*>(alg));
    return op;
}

// One Execute; empty on failure.
Bytes RunOnce(AlgMultiPart& alg, const Bytes& in, CK_RV* rv) {
    // The first Execute has no output buffer and serves as a size query. It must not advance the
    // cipher state, or the second call on the same input would give different bytes.
    uint32_t len = 0;
    *rv = alg.Execute(in.data(), static_cast<uint32_t>(in.size()), nullptr, &len);
    if (*rv != CKR_OK) return {};
    Bytes out(len);
    *rv = alg.Execute(in.data(), static_cast<uint32_t>(in.size()), out.data(), &len);
    // The real call may write less than the query announced. With padding, for example, 48 bytes
    // of ciphertext decrypt to the 40 bytes of the message, so the buffer is cut to the length
    // finally reported.
    out.resize(len);
    return out;
}

// Update over the given cut points, then Final.
Bytes RunSplit(AlgMultiPart& alg, const Bytes& in, std::mt19937& rng, CK_RV* rv) {
    Bytes out;
    size_t pos = 0;
    while (pos < in.size()) {
        // Pieces are 1 to 13 bytes long, limited by what is left. That is shorter than a 16-byte
        // AES block and can be shorter or longer than an 8-byte DES or RC2 block, so the cuts
        // leave partial blocks pending and sometimes complete a block and start the next in one
        // call.
        const size_t n = std::min<size_t>(in.size() - pos, 1 + rng() % 13);
        uint8_t buf[64];
        // In and out: the capacity of buf before the call, the bytes written after it. It has to
        // be set again for each piece, since an Update that only collects a partial block can
        // leave it at 0.
        uint32_t len = sizeof(buf);
        *rv = alg.Update(in.data() + pos, static_cast<uint32_t>(n), buf, &len);
        // The failing code stays in rv for the caller, and what was collected so far is dropped.
        if (*rv != CKR_OK) return {};
        out.insert(out.end(), buf, buf + len);
        pos += n;
    }
    // Final releases what the context still holds back, such as the padded last block. For
    // whole-block input without padding, or for RC4, the expected output leaves no room for extra
    // bytes here.
    uint8_t buf[64];
    uint32_t len = sizeof(buf);
    *rv = alg.Final(buf, &len);
    out.insert(out.end(), buf, buf + len);
    return out;
}

// One known answer. Key and texts are hex strings, while param is already in the byte form that
// the mechanism takes.
struct Vector {
    const char* name;
    CK_MECHANISM_TYPE mech;
    const char* key;
    Bytes param;
    const char* plain;
    const char* cipher;
};

// 64 bytes, which is four AES blocks, so that chaining between blocks shows in the CBC answers.
const char* const kSp800Plain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
// 24 bytes, which is three 8-byte blocks, used for DES and triple DES.
const char* const kNowIsTheTime = "4e6f77206973207468652074696d6520666f7220616c6c20";
// This IV and the next are built at run time and copied into kVectors, so they must stay defined
// above it: objects in one source file are initialised in the order of their definitions.
const Bytes kSp800Iv = FromHex("000102030405060708090a0b0c0d0e0f");
const Bytes kDesIv = FromHex("1234567890abcdef");

// The plaintexts of the block ciphers are whole blocks, so ciphertext and plaintext have equal
// length and no padding is involved. The RC4 plaintexts are zeros, which makes the expected
// ciphertext the bare keystream. The entries for a 16-byte triple DES key and for its K1K2K1 form
// expect the same ECB ciphertext, which pins down that the first 8 bytes serve again as the third
// key. The RC2 entries vary key length and effective bits separately, because both change the key
// schedule.
const Vector kVectors[] = {
    // NIST SP 800-38A F.1.1, F.1.5, F.2.1, F.2.3, F.2.5.
    {"AES-128 ECB", CKM_AES_ECB, "2b7e151628aed2a6abf7158809cf4f3c", {}, kSp800Plain,
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
    {"AES-256 ECB", CKM_AES_ECB, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     {}, kSp800Plain,
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
    {"AES-128 CBC", CKM_AES_CBC, "2b7e151628aed2a6abf7158809cf4f3c", kSp800Iv, kSp800Plain,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"AES-192 CBC", CKM_AES_CBC, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", kSp800Iv,
     kSp800Plain,
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"AES-256 CBC", CKM_AES_CBC, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     kSp800Iv, kSp800Plain,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    // Checked with OpenSSL (des-ecb, des-cbc, des-ede3, des-ede3-cbc,
    // des-ede, des-ede-cbc).
    {"DES ECB", CKM_DES_ECB, "0123456789abcdef", {}, kNowIsTheTime,
     "3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53"},
    {"DES CBC", CKM_DES_CBC, "0123456789abcdef", kDesIv, kNowIsTheTime,
     "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
    {"3DES-3 ECB", CKM_DES3_ECB, "0123456789abcdef23456789abcdef01456789abcdef0123", {},
     kNowIsTheTime, "314f8327fa7a09a84362760cc13ba7daff55c5f80faaac45"},
    {"3DES-3 CBC", CKM_DES3_CBC, "0123456789abcdef23456789abcdef01456789abcdef0123", kDesIv,
     kNowIsTheTime, "f3c0ff026c023089656fbb169def7edb30ba36075d6f0176"},
    {"3DES-2 ECB", CKM_DES3_ECB, "0123456789abcdef23456789abcdef01", {}, kNowIsTheTime,
     "b7835779ee26acb75d2731a8d9b401623dd3fc69a08cc6d9"},
    {"3DES-2 CBC", CKM_DES3_CBC, "0123456789abcdef23456789abcdef01", kDesIv, kNowIsTheTime,
     "134b98f8eeb3f6079f1a82e0640d5f2f8e090661c42864a1"},
    {"3DES-2 = K1K2K1", CKM_DES3_ECB, "0123456789abcdef23456789abcdef010123456789abcdef", {},
     kNowIsTheTime, "b7835779ee26acb75d2731a8d9b401623dd3fc69a08cc6d9"},
    // RFC 2268 section 5.
    {"RC2 63 bits", CKM_RC2_ECB, "0000000000000000", Rc2Param(63), "0000000000000000",
     "ebb773f993278eff"},
    {"RC2 64 bits ff", CKM_RC2_ECB, "ffffffffffffffff", Rc2Param(64), "ffffffffffffffff",
     "278b27e42e2f0d49"},
    {"RC2 64 bits 30", CKM_RC2_ECB, "3000000000000000", Rc2Param(64), "1000000000000001",
     "30649edf9be7d2c2"},
    {"RC2 1-byte key", CKM_RC2_ECB, "88", Rc2Param(64), "0000000000000000", "61a8a244adacccf0"},
    {"RC2 7-byte key", CKM_RC2_ECB, "88bca90e90875a", Rc2Param(64), "0000000000000000",
     "6ccf4308974c267f"},
    {"RC2 16-byte key 64 bits", CKM_RC2_ECB, "88bca90e90875a7f0f79c384627bafb2", Rc2Param(64),
     "0000000000000000", "1a807d272bbe5db1"},
    {"RC2 16-byte key 128 bits", CKM_RC2_ECB, "88bca90e90875a7f0f79c384627bafb2", Rc2Param(128),
     "0000000000000000", "2269552ab0f85ca6"},
    {"RC2 33-byte key 129 bits", CKM_RC2_ECB,
     "88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", Rc2Param(129),
     "0000000000000000", "5b78d3a43dfff1f1"},
    // RFC 6229, offsets 0 to 39 of the 40-bit and 128-bit keys.
    {"RC4 40-bit", CKM_RC4, "0102030405", {}, "00000000000000000000000000000000000000000000000000000000000000000000000000000000",
     "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919b68f78c28d15d822"},
    {"RC4 128-bit", CKM_RC4, "0102030405060708090a0b0c0d0e0f10", {},
     "00000000000000000000000000000000000000000000000000000000000000000000000000000000",
     "9ac7cc9a609d1ef7b2932899cde41b975248c4959014126a6e8a84f11d1a9e1c0b9de3e45521a0bf"},
};

TEST(CipherSoft, KnownAnswersInOneCallAndInSplits) {
    // A fixed seed gives the same cut points on each run, so a failure can be repeated.
    std::mt19937 rng(2268);
    for (const Vector& v : kVectors) {
        const Bytes key = FromHex(v.key);
        const Bytes plain = FromHex(v.plain);
        const Bytes cipher = FromHex(v.cipher);
        // Each vector is used in both directions by swapping input and expected output.
        for (AlgOpKind kind : {AlgOpKind::Encrypt, AlgOpKind::Decrypt}) {
            const bool enc = kind == AlgOpKind::Encrypt;
            const Bytes& in = enc ? plain : cipher;
            const Bytes& expect = enc ? cipher : plain;
            // Round 0 passes the input in one call, and rounds 1 and 2 cut it up. The generator
            // runs on between them, so the two split rounds draw their cuts independently.
            for (int split = 0; split < 3; ++split) {
                // A new context for each round, since the previous one has already moved its chain
                // or keystream forward.
                Op op = Create(v.mech, v.param, kind, SecretKey(key));
                ASSERT_EQ(op.initRv, CKR_OK) << v.name;
                // An assertion rather than an expectation, because the next step dereferences the
                // pointer.
                ASSERT_TRUE(op.alg) << v.name;
                CK_RV rv = CKR_OK;
                const Bytes out = split == 0 ? RunOnce(*op.alg, in, &rv)
                                             : RunSplit(*op.alg, in, rng, &rv);
                EXPECT_EQ(rv, CKR_OK) << v.name << " split " << split;
                EXPECT_EQ(out, expect) << v.name << (enc ? " enc" : " dec") << " split " << split;
            }
        }
    }
}

TEST(CipherSoft, CbcPadAddsOneBlockAndMatchesCbcOfThePaddedText) {
    const Bytes key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
    // 40 bytes are two and a half 16-byte blocks but exactly five 8-byte blocks, so one message
    // covers padding of a partial block and padding of a full one.
    Bytes msg(40);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7);

    // Counter-check without padding: ECB must refuse 40 bytes because they are no multiple of 16.
    // The 64-byte buffer is large enough that the refusal can't come from the output side.
    Op ecb = Create(CKM_AES_ECB, {}, AlgOpKind::Encrypt, SecretKey(key));
    ASSERT_EQ(ecb.initRv, CKR_OK);
    uint32_t len = 64;
    uint8_t buf[64];
    EXPECT_EQ(ecb.alg->Execute(msg.data(), 40, buf, &len), CKR_DATA_LEN_RANGE);

    Bytes padded = msg;
    // Padding done by hand: 40 bytes are 8 short of 48, so eight bytes of value 8 are added. Plain
    // CBC over these 48 bytes gives the reference for the padding mechanism.
    padded.insert(padded.end(), 8, 8);
    Op cbc = Create(CKM_AES_CBC, kSp800Iv, AlgOpKind::Encrypt, SecretKey(key));
    CK_RV rv = CKR_OK;
    const Bytes reference = RunOnce(*cbc.alg, padded, &rv);
    ASSERT_EQ(rv, CKR_OK);

    std::mt19937 rng(5);
    struct Case {
        CK_MECHANISM_TYPE mech;
        const char* key;
        // The whole mechanism parameter, not just an IV: for RC2 it starts with the effective
        // bits.
        Bytes iv;
    };
    const Case kCases[] = {
        {CKM_AES_CBC_PAD, "2b7e151628aed2a6abf7158809cf4f3c", kSp800Iv},
        {CKM_DES_CBC_PAD, "0123456789abcdef", kDesIv},
        {CKM_DES3_CBC_PAD, "0123456789abcdef23456789abcdef01", kDesIv},
        {CKM_RC2_CBC_PAD, "88bca90e90875a7f", Rc2Param(64, kDesIv)},
    };
    // Each padding mechanism is run once in one call and once in pieces, for encryption and then
    // for decryption of that ciphertext.
    for (const Case& c : kCases) {
        for (int split = 0; split < 2; ++split) {
            Op enc = Create(c.mech, c.iv, AlgOpKind::Encrypt, SecretKey(FromHex(c.key)));
            ASSERT_EQ(enc.initRv, CKR_OK) << std::hex << c.mech;
            const Bytes ct = split ? RunSplit(*enc.alg, msg, rng, &rv) : RunOnce(*enc.alg, msg, &rv);
            ASSERT_EQ(rv, CKR_OK) << std::hex << c.mech;
            const uint32_t n = enc.alg->GetBlockSize();
            // Padding is added even when the message already ends on a block boundary. For n = 16
            // this is (2 + 1) * 16 = 48, and for n = 8 it is (5 + 1) * 8 = 48, where the sixth
            // block is padding alone.
            EXPECT_EQ(ct.size(), (40 / n + 1) * n) << std::hex << c.mech;
            // The reference was made with the AES key and IV, so the other ciphers are checked by
            // length and round trip alone.
            if (c.mech == CKM_AES_CBC_PAD) {
                EXPECT_EQ(ct, reference);
            }
            Op dec = Create(c.mech, c.iv, AlgOpKind::Decrypt, SecretKey(FromHex(c.key)));
            // When the ciphertext arrives in pieces, the context can't tell which block is the
            // last until Final, so it has to hold one back; releasing it early would leave padding
            // in the output.
            const Bytes pt = split ? RunSplit(*dec.alg, ct, rng, &rv) : RunOnce(*dec.alg, ct, &rv);
            EXPECT_EQ(rv, CKR_OK) << std::hex << c.mech;
            EXPECT_EQ(pt, msg) << std::hex << c.mech << " split " << split;
        }
    }
}

// Checks the accepted key sizes when the context is created, without running data through it.
TEST(CipherSoft, KeyLengths) {
    struct Case {
        CK_MECHANISM_TYPE mech;
        size_t keyLen;
        CK_RV expect;
    };
    // The rows put the limits side by side: DES takes 8 bytes, triple DES 16 or 24, AES 16, 24 or
    // 32. RC2 accepts 1 and 128 but refuses 0 and 129, and RC4 accepts 5 and 256 but refuses 4 and
    // 257.
    const Case kCases[] = {
        {CKM_DES_ECB, 8, CKR_OK},        {CKM_DES_ECB, 16, CKR_KEY_SIZE_RANGE},
        {CKM_DES_CBC, 7, CKR_KEY_SIZE_RANGE},
        {CKM_DES3_ECB, 8, CKR_KEY_SIZE_RANGE}, {CKM_DES3_CBC_PAD, 16, CKR_OK},
        {CKM_DES3_ECB, 24, CKR_OK},      {CKM_DES3_CBC, 32, CKR_KEY_SIZE_RANGE},
        {CKM_AES_ECB, 16, CKR_OK},       {CKM_AES_CBC, 24, CKR_OK},
        {CKM_AES_CBC_PAD, 32, CKR_OK},   {CKM_AES_ECB, 20, CKR_KEY_SIZE_RANGE},
        {CKM_AES_CBC, 8, CKR_KEY_SIZE_RANGE},
        {CKM_RC2_ECB, 0, CKR_KEY_SIZE_RANGE}, {CKM_RC2_ECB, 1, CKR_OK},
        {CKM_RC2_CBC, 128, CKR_OK},      {CKM_RC2_CBC_PAD, 129, CKR_KEY_SIZE_RANGE},
        {CKM_RC4, 4, CKR_KEY_SIZE_RANGE}, {CKM_RC4, 5, CKR_OK},
        {CKM_RC4, 256, CKR_OK},          {CKM_RC4, 257, CKR_KEY_SIZE_RANGE},
    };
    for (const Case& c : kCases) {
        // Each mechanism gets a well-formed parameter, so that the key length is the one thing
        // left to refuse. AES and DES in ECB mode and RC4 keep the empty one.
        Bytes param;
        if (c.mech == CKM_RC2_ECB) param = Rc2Param(64);
        if (c.mech == CKM_RC2_CBC || c.mech == CKM_RC2_CBC_PAD) param = Rc2Param(64, kDesIv);
        if (c.mech == CKM_DES_CBC || c.mech == CKM_DES3_CBC || c.mech == CKM_DES3_CBC_PAD)
            param = kDesIv;
        if (c.mech == CKM_AES_CBC || c.mech == CKM_AES_CBC_PAD) param = Bytes(16, 0x0A);
        for (AlgOpKind kind : {AlgOpKind::Encrypt, AlgOpKind::Decrypt}) {
            // 0x5C has four bits set, so these DES keys have wrong parity, and the triple DES keys
            // consist of equal parts. The rows that expect CKR_OK therefore also fix that neither
            // is a reason for refusal.
            Op op = Create(c.mech, param, kind, SecretKey(Bytes(c.keyLen, 0x5C)));
            EXPECT_EQ(op.initRv, c.expect) << std::hex << c.mech << std::dec << " len " << c.keyLen;
        }
    }
}

// Tells two kinds of bad key object apart: a secret key without a value gives the code for a
// missing attribute, and an object of another class gives a general error.
TEST(CipherSoft, KeyObjectChecks) {
    // Built by hand instead of with SecretKey, which would set a value.
    auto noValue = std::make_shared<IObj>();
    const CK_ULONG cls = CKO_SECRET_KEY;
    const CK_BBOOL no = CK_FALSE;
    SetAttrUlong(noValue.get(), CKA_CLASS, &cls);
    SetAttrBool(noValue.get(), CKA_TOKEN, &no);
    for (CK_MECHANISM_TYPE mech : {CKM_AES_ECB, CKM_DES_CBC, CKM_RC2_CBC, CKM_RC4}) {
        // The parameter is valid for the mechanism, so the error can only stem from the key.
        const Bytes param = mech == CKM_RC2_CBC   ? Rc2Param(64, kDesIv)
                            : mech == CKM_DES_CBC ? kDesIv
                                                  : Bytes{};
        EXPECT_EQ(Create(mech, param, AlgOpKind::Encrypt, noValue).initRv, CKR_VENDOR_NOT_FOUND)
            << std::hex << mech;
        // The value is 16 bytes long, which is also a wrong length for DES. The general error is
        // expected all the same, so the class has to be checked before the length.
        EXPECT_EQ(Create(mech, param, AlgOpKind::Encrypt,
                         SecretKey(Bytes(16, 1), CKO_PUBLIC_KEY)).initRv,
                  CKR_GENERAL_ERROR)
            << std::hex << mech;
    }
}

TEST(CipherSoft, Rc2Parameters) {
    const Bytes key = FromHex("88bca90e90875a7f0f79c384627bafb2");
    struct Case {
        const char* name;
        CK_MECHANISM_TYPE mech;
        Bytes param;
        CK_RV expect;
    };
    // The byte counts in the names assume an 8-byte CK_ULONG. ECB needs the bit count and
    // tolerates an IV behind it, while CBC wants bit count and IV together, exactly 16 bytes: 8,
    // 12 and 17 are refused.
    const Case kCases[] = {
        {"ECB no parameter", CKM_RC2_ECB, {}, CKR_MECHANISM_PARAM_INVALID},
        {"ECB 4 bytes", CKM_RC2_ECB, Bytes(4, 0x40), CKR_MECHANISM_PARAM_INVALID},
        {"ECB 8 bytes", CKM_RC2_ECB, Rc2Param(64), CKR_OK},
        {"ECB 16 bytes", CKM_RC2_ECB, Rc2Param(64, kDesIv), CKR_OK},
        {"CBC 12 bytes", CKM_RC2_CBC, Bytes(12, 0x40), CKR_MECHANISM_PARAM_INVALID},
        {"CBC 8 bytes", CKM_RC2_CBC, Rc2Param(64), CKR_MECHANISM_PARAM_INVALID},
        {"CBC 17 bytes", CKM_RC2_CBC_PAD, Rc2Param(64, FromHex("001122334455667788")),
         CKR_MECHANISM_PARAM_INVALID},
        {"CBC 16 bytes", CKM_RC2_CBC_PAD, Rc2Param(64, kDesIv), CKR_OK},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(Create(c.mech, c.param, AlgOpKind::Decrypt, SecretKey(key)).initRv, c.expect)
            << c.name;
    }
}

// Encrypts with a fresh context in one call. It uses EXPECT because the fatal ASSERT macros need a
// function returning void, and so it has to guard against a null context itself.
Bytes EncryptOnce(CK_MECHANISM_TYPE mech, const Bytes& param, const Bytes& key, const Bytes& in) {
    Op op = Create(mech, param, AlgOpKind::Encrypt, SecretKey(key));
    EXPECT_EQ(op.initRv, CKR_OK);
    if (!op.alg) return {};
    CK_RV rv = CKR_OK;
    Bytes out = RunOnce(*op.alg, in, &rv);
    EXPECT_EQ(rv, CKR_OK);
    return out;
}

TEST(CipherSoft, Rc2EffectiveBitsOutOfRangeCountAs1024AndCbcTakesTheIvAfterThem) {
    const Bytes key = FromHex("88bca90e90875a7f0f79c384627bafb2");
    const Bytes block = FromHex("0011223344556677");
    const Bytes full = EncryptOnce(CKM_RC2_ECB, Rc2Param(1024), key, block);
    // Shows that the bit count matters for this key at all. Without this, the equalities that
    // follow would also hold for code that ignores the parameter.
    EXPECT_NE(full, EncryptOnce(CKM_RC2_ECB, Rc2Param(128), key, block));
    EXPECT_EQ(EncryptOnce(CKM_RC2_ECB, Rc2Param(0), key, block), full);
    EXPECT_EQ(EncryptOnce(CKM_RC2_ECB, Rc2Param(2000), key, block), full);
    // This value would become negative in a signed 32-bit integer, and it must still be treated as
    // above the range.
    EXPECT_EQ(EncryptOnce(CKM_RC2_ECB, Rc2Param(0xFFFFFFFFUL), key, block), full);

    // The first CBC block is the ECB encryption of the block XOR the IV.
    Bytes mixed = block;
    // Byte by byte: 0x00 XOR 0x12 is 0x12, 0x11 XOR 0x34 is 0x25, and so on.
    for (size_t i = 0; i < 8; ++i) mixed[i] ^= kDesIv[i];
    // The equality holds only if the IV is read from behind the bit count. An IV taken from the
    // start of the parameter would contain the bytes of the number 64.
    EXPECT_EQ(EncryptOnce(CKM_RC2_CBC, Rc2Param(64, kDesIv), key, block),
              EncryptOnce(CKM_RC2_ECB, Rc2Param(64), key, mixed));
}

// One context is used throughout, and the order of calls matters: each successful call must
// continue the keystream where the last one stopped.
TEST(CipherSoft, Rc4StreamsWithoutPendingBytes) {
    const Bytes key = FromHex("0102030405");
    // The first 8 bytes of the 40-bit RC4 vector. The input is zeros, so the output can be
    // compared with them directly.
    const Bytes stream = FromHex("b2396305f03dc027");
    Op op = Create(CKM_RC4, {}, AlgOpKind::Encrypt, SecretKey(key));
    ASSERT_EQ(op.initRv, CKR_OK);
    const uint8_t zeros[8] = {};
    uint8_t out[8] = {};
    uint32_t len = 0;
    // A size query and a short buffer leave the keystream where it is.
    EXPECT_EQ(op.alg->Update(zeros, 3, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 3u);
    // Two bytes of room for three bytes of output: the call must fail before it consumes
    // keystream.
    len = 2;
    EXPECT_EQ(op.alg->Update(zeros, 3, out, &len), CKR_VENDOR_BUFFER_TOO_SMALL);
    len = 8;
    EXPECT_EQ(op.alg->Update(zeros, 3, out, &len), CKR_OK);
    EXPECT_EQ(len, 3u);
    // Still the first three keystream bytes, so neither the size query nor the refused call has
    // moved the position.
    EXPECT_EQ(Bytes(out, out + 3), Bytes(stream.begin(), stream.begin() + 3));
    len = 8;
    // Execute after Update goes on at offset 3 instead of starting again, and gives bytes 3 to 7.
    EXPECT_EQ(op.alg->Execute(zeros, 5, out, &len), CKR_OK);
    EXPECT_EQ(Bytes(out, out + 5), Bytes(stream.begin() + 3, stream.end()));
    len = 8;
    EXPECT_EQ(op.alg->Final(out, &len), CKR_OK);
    // A stream cipher gives out each byte at once, so nothing is left for Final.
    EXPECT_EQ(len, 0u);
    // A null input with a length other than zero is an argument error.
    EXPECT_EQ(op.alg->Update(nullptr, 4, out, &len), CKR_ARGUMENTS_BAD);
}

TEST(CipherSoft, RegisteredForBothDirections) {
    const CK_MECHANISM_TYPE kMechs[] = {
        CKM_DES_ECB, CKM_DES_CBC, CKM_DES_CBC_PAD, CKM_DES3_ECB, CKM_DES3_CBC,
        CKM_DES3_CBC_PAD, CKM_AES_ECB, CKM_AES_CBC, CKM_AES_CBC_PAD, CKM_RC2_ECB,
        CKM_RC2_CBC, CKM_RC2_CBC_PAD, CKM_RC4,
    };
    const auto& registry = AlgFactory::SoftRegistry();
    for (CK_MECHANISM_TYPE m : kMechs) {
        for (AlgOpKind kind : {AlgOpKind::Encrypt, AlgOpKind::Decrypt}) {
            // The registry is keyed by mechanism and direction together, so both entries must
            // exist for each mechanism.
            const auto it = registry.find(AlgRegistryKey{m, kind});
            ASSERT_NE(it, registry.end()) << std::hex << m;
            std::unique_ptr<Alg> alg(it->second());
            // Catches a creator that is registered under the opposite direction.
            EXPECT_EQ(alg->GetOpKind(), kind) << std::hex << m;
        }
    }
}

// A context whose Init never ran, failed, or failed after an earlier success
// has no key: every operation answers CKR_GENERAL_ERROR and writes nothing,
// in every class of the family, the token variants included.
TEST(CipherSoft, NoOperationWithoutASuccessfulInit) {
    struct Case {
        CK_MECHANISM_TYPE mechanism;
        size_t keyLen;
        Bytes param;
    };
    // Key length and parameter of each row are valid for the mechanism, because one of the
    // scenarios needs an Init that succeeds.
    const Case kCases[] = {
        {CKM_DES_ECB, 8, {}},
        {CKM_DES_CBC, 8, Bytes(8, 1)},
        {CKM_DES_CBC_PAD, 8, Bytes(8, 1)},
        {CKM_DES3_ECB, 24, {}},
        {CKM_DES3_CBC, 24, Bytes(8, 1)},
        {CKM_DES3_CBC_PAD, 16, Bytes(8, 1)},
        {CKM_AES_ECB, 16, {}},
        {CKM_AES_CBC, 32, Bytes(16, 1)},
        {CKM_AES_CBC_PAD, 24, Bytes(16, 1)},
        {CKM_RC2_ECB, 16, Rc2Param(64)},
        {CKM_RC2_CBC, 16, Rc2Param(64, Bytes(8, 1))},
        {CKM_RC2_CBC_PAD, 16, Rc2Param(64, Bytes(8, 1))},
        {CKM_RC4, 16, {}},
    };
    using Maker = std::function<AlgMultiPart*()>;
    std::vector<std::pair<CK_MECHANISM_TYPE, Maker>> makers;
    const auto& registry = AlgFactory::SoftRegistry();
    for (const Case& c : kCases) {
        for (AlgOpKind kind : {AlgOpKind::Encrypt, AlgOpKind::Decrypt}) {
            const AlgCreator creator = registry.at(AlgRegistryKey{c.mechanism, kind});
            // The creator is captured by value, since the loop variable is gone when the maker
            // runs. A maker returns a new object, and the caller takes ownership.
            makers.push_back({c.mechanism, [creator] {
                                  return dynamic_cast<AlgMultiPart*>(creator());
                              }});
        }
    }
    // These variants are constructed directly with a null argument. They reuse the mechanism types
    // of the rows above, so the lookup below finds key length and parameter for them as well.
    makers.push_back({CKM_RC2_ECB, [] { return new RC2ECBHardEnc(nullptr); }});
    makers.push_back({CKM_RC2_ECB, [] { return new RC2ECBHardDec(nullptr); }});
    makers.push_back({CKM_RC2_CBC, [] { return new RC2CBCHardEnc(nullptr); }});
    makers.push_back({CKM_RC2_CBC, [] { return new RC2CBCHardDec(nullptr); }});
    makers.push_back({CKM_RC2_CBC_PAD, [] { return new RC2CBCPADHardEnc(nullptr); }});
    makers.push_back({CKM_RC2_CBC_PAD, [] { return new RC2CBCPADHardDec(nullptr); }});
    makers.push_back({CKM_RC4, [] { return new RC4HardEnc(nullptr); }});
    makers.push_back({CKM_RC4, [] { return new RC4HardDec(nullptr); }});

    // What happened to the context before the operations: no Init, one refused Init, or a good
    // Init followed by a refused one.
    enum class Before { kNothing, kFailedInit, kFailedAfterSuccess };
    for (const auto& [mechanism, make] : makers) {
        const Case* c = nullptr;
        for (const Case& k : kCases) {
            if (k.mechanism == mechanism) c = &k;
        }
        ASSERT_NE(c, nullptr);
        CK_MECHANISM mech{mechanism,
                          c->param.empty() ? nullptr : const_cast<uint8_t*>(c->param.data()),
                          c->param.size()};
        const auto good = SecretKey(Bytes(c->keyLen, 0x3C));
        // Same value and length as the good key, so that the class alone makes Init fail.
        const auto notSecret = SecretKey(Bytes(c->keyLen, 0x3C), CKO_PUBLIC_KEY);
        for (Before before : {Before::kNothing, Before::kFailedInit, Before::kFailedAfterSuccess}) {
            std::unique_ptr<AlgMultiPart> alg(make());
            ASSERT_NE(alg, nullptr) << std::hex << mechanism;
            const std::string what = "mechanism " + std::to_string(mechanism) + " kind " +
                                     std::to_string(static_cast<int>(alg->GetOpKind())) +
                                     " case " + std::to_string(static_cast<int>(before));
            if (before == Before::kFailedAfterSuccess) {
                // Gives the context a working key first. The refused Init that follows must
                // discard it, or the operations below would run with the old key.
                ASSERT_EQ(CKR_OK, alg->Init(&mech, good)) << what;
            }
            if (before != Before::kNothing) {
                EXPECT_EQ(CKR_GENERAL_ERROR, alg->Init(&mech, notSecret)) << what;
            }
            // 32 bytes are a multiple of both block sizes, 8 and 16, so a length error can't hide
            // the missing key.
            const Bytes in(32, 0x11);
            // The fill value marks untouched output, and the buffer is compared as a whole after
            // the four calls.
            Bytes out(64, 0xEE);
            uint32_t len = static_cast<uint32_t>(out.size());
            EXPECT_EQ(CKR_GENERAL_ERROR, alg->Execute(in.data(), 32, out.data(), &len)) << what;
            len = 0;
            // A size query has to fail too, instead of announcing a length for an operation that
            // can't run.
            EXPECT_EQ(CKR_GENERAL_ERROR, alg->Execute(in.data(), 32, nullptr, &len)) << what;
            // Set again before each call, because the previous call may have changed it.
            len = static_cast<uint32_t>(out.size());
            EXPECT_EQ(CKR_GENERAL_ERROR, alg->Update(in.data(), 32, out.data(), &len)) << what;
            len = static_cast<uint32_t>(out.size());
            EXPECT_EQ(CKR_GENERAL_ERROR, alg->Final(out.data(), &len)) << what;
            EXPECT_EQ(Bytes(64, 0xEE), out) << what;
        }
    }
}

}  // namespace
