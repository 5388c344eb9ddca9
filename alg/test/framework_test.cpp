// The multi-part engine and the block modes, driven through a toy 8-byte
// block cipher.
#include "alg/alg.h"
#include "alg/block_modes.h"
#include "alg/blocker.h"
#include "common/objects/obj_attr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
// Length of one toy cipher block. The helpers below index blocks with it, and several tests spell
// the same 8 out as literals in their split, length and output tables, so changing it means
// reworking those tables too.
constexpr uint32_t kN = 8;

// A keyed byte permutation of one block that mixes positions, so block
// boundaries matter.
void EncBlock(const uint8_t* in, uint8_t* out) {
    // Output byte i comes from input byte 7 - i, so in and out must not overlap: out[0] would
    // overwrite in[0] before the last round reads it. With a block of zeros, out[0] is (0 ^ 0x5A)
    // + 1 = 0x5B.
    for (uint32_t i = 0; i < kN; ++i) {
        out[i] = static_cast<uint8_t>((in[kN - 1 - i] ^ (0x5A + i)) + 3 * i + 1);
    }
}
// Undoes EncBlock step by step in reverse order: subtract 3 * i + 1, then XOR, then store at the
// mirrored position. For i = 0 an input byte 0x5B gives (0x5B - 1) ^ 0x5A = 0 at out[7]. The
// buffers must not overlap here either.
void DecBlock(const uint8_t* in, uint8_t* out) {
    for (uint32_t i = 0; i < kN; ++i) {
        out[kN - 1 - i] = static_cast<uint8_t>(static_cast<uint8_t>(in[i] - 3 * i - 1) ^ (0x5A + i));
    }
}

// Chains whole blocks and leaves the last ciphertext block in iv, so a second call carries on
// where the first stopped. That lets one message be processed in several calls with the same
// result. len must be a multiple of kN, because a rest of 4 bytes would still be read and written
// as 8.
void CbcRun(bool encrypt, uint8_t* iv, const uint8_t* in, uint8_t* out, uint32_t len) {
    uint8_t x[kN];
    for (uint32_t off = 0; off < len; off += kN) {
        if (encrypt) {
            // The XOR goes into x rather than straight into the output, which gives EncBlock
            // separate source and destination buffers even when in and out are the same memory.
            for (uint32_t i = 0; i < kN; ++i) x[i] = in[off + i] ^ iv[i];
            EncBlock(x, out + off);
            std::memcpy(iv, out + off, kN);
        } else {
            uint8_t c[kN];
            // The ciphertext block is saved before anything is written, because it becomes the
            // next chaining value and an in-place call would overwrite it with plaintext.
            std::memcpy(c, in + off, kN);
            DecBlock(c, x);
            for (uint32_t i = 0; i < kN; ++i) out[off + i] = x[i] ^ iv[i];
            std::memcpy(iv, c, kN);
        }
    }
}

// Counts block-routine runs and can be told to fail the next one.
struct Routine {
    bool failNext = false;
    // Clears the flag as it fails, so one setting costs exactly one call and the retry that
    // follows succeeds without further setup.
    CK_RV Check() {
        if (failNext) {
            failNext = false;
            return CKR_DEVICE_ERROR;
        }
        return CKR_OK;
    }
};

template <AlgOpKind K>
class ToyEcb : public ECB {
public:
    // Kept public so that RoutineOf can hand it to a test that wants to arm a failure.
    Routine routine;
    AlgOpKind GetOpKind() override { return K; }
    uint32_t GetBlockSize() override { return kN; }
    CK_RV ProcessBlock(const uint8_t* in, uint8_t* out) override {
        // The check comes before the cipher runs, so a failed call leaves out untouched.
        const CK_RV rv = routine.Check();
        if (rv == CKR_OK) (K == AlgOpKind::Encrypt ? EncBlock : DecBlock)(in, out);
        return rv;
    }
};

template <AlgOpKind K>
class ToyCbc : public CBC {
public:
    Routine routine;
    AlgOpKind GetOpKind() override { return K; }
    uint32_t GetBlockSize() override { return kN; }
    CK_RV ProcessBlocks(const uint8_t* in, uint8_t* out, uint32_t len) override {
        const CK_RV rv = routine.Check();
        // iv is the chaining value inherited from CBC, and CbcRun advances it in place. It moves
        // only when the check passed, so a call repeated after a failure starts from the same
        // chaining value.
        if (rv == CKR_OK) CbcRun(K == AlgOpKind::Encrypt, iv, in, out, len);
        return rv;
    }
};

template <AlgOpKind K>
class ToyCbcPad : public CBCPAD {
public:
    Routine routine;
    AlgOpKind GetOpKind() override { return K; }
    uint32_t GetBlockSize() override { return kN; }
    // Does the same work as in ToyCbc and knows nothing of padding: adding, holding back and
    // stripping the last block are left to the CBCPAD base, which is what the tests exercise.
    CK_RV ProcessBlocks(const uint8_t* in, uint8_t* out, uint32_t len) override {
        const CK_RV rv = routine.Check();
        if (rv == CKR_OK) CbcRun(K == AlgOpKind::Encrypt, iv, in, out, len);
        return rv;
    }
};

enum class Mode { EcbEnc, EcbDec, CbcEnc, CbcDec, PadEnc, PadDec };

const char* Name(Mode m) {
    switch (m) {
    case Mode::EcbEnc: return "ECB enc";
    case Mode::EcbDec: return "ECB dec";
    case Mode::CbcEnc: return "CBC enc";
    case Mode::CbcDec: return "CBC dec";
    case Mode::PadEnc: return "CBC-PAD enc";
    case Mode::PadDec: return "CBC-PAD dec";
    }
    return "?";
}

// Returns a fresh object that still needs Init. Encrypt and Decrypt are separate template
// instances, so the direction is fixed here and can't change later.
std::unique_ptr<AlgMultiPart> Make(Mode m) {
    switch (m) {
    case Mode::EcbEnc: return std::make_unique<ToyEcb<AlgOpKind::Encrypt>>();
    case Mode::EcbDec: return std::make_unique<ToyEcb<AlgOpKind::Decrypt>>();
    case Mode::CbcEnc: return std::make_unique<ToyCbc<AlgOpKind::Encrypt>>();
    case Mode::CbcDec: return std::make_unique<ToyCbc<AlgOpKind::Decrypt>>();
    case Mode::PadEnc: return std::make_unique<ToyCbcPad<AlgOpKind::Encrypt>>();
    case Mode::PadDec: return std::make_unique<ToyCbcPad<AlgOpKind::Decrypt>>();
    }
    return nullptr;
}

// The three toy templates share no base that declares routine, so each concrete type is tried in
// turn. The reference points into alg and is valid only as long as alg lives.
Routine& RoutineOf(AlgMultiPart& alg) {
    if (auto* a = dynamic_cast<ToyEcb<AlgOpKind::Encrypt>*>(&alg)) return a->routine;
    if (auto* a = dynamic_cast<ToyEcb<AlgOpKind::Decrypt>*>(&alg)) return a->routine;
    if (auto* a = dynamic_cast<ToyCbc<AlgOpKind::Encrypt>*>(&alg)) return a->routine;
    if (auto* a = dynamic_cast<ToyCbc<AlgOpKind::Decrypt>*>(&alg)) return a->routine;
    if (auto* a = dynamic_cast<ToyCbcPad<AlgOpKind::Encrypt>*>(&alg)) return a->routine;
    // The last candidate is cast as a reference, so an object of some other type throws
    // std::bad_cast instead of yielding a null pointer. A new toy class needs its own line above
    // this one.
    return dynamic_cast<ToyCbcPad<AlgOpKind::Decrypt>&>(alg).routine;
}

// Exactly one block long, the only length the CBC modes accept. Reference uses the same bytes, so
// the engine has to be initialised with this IV for the two results to match.
const Bytes kIv = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};

// Sets the class attribute and nothing else, which is enough for Init to accept the key. Passing
// another class produces the key for the refusal case in InitChecksTheKey.
std::shared_ptr<IObj> SecretKey(CK_OBJECT_CLASS cls = CKO_SECRET_KEY) {
    auto key = std::make_shared<IObj>();
    const CK_ULONG c = cls;
    SetAttrUlong(key.get(), CKA_CLASS, &c);
    return key;
}

// The mechanism only points at the bytes of iv, so the vector must outlive it; a temporary passed
// here would leave a dangling pointer. The const_cast is needed because the parameter field is a
// pointer to non-const data.
CK_MECHANISM IvMechanism(const Bytes& iv) {
    return CK_MECHANISM{CKM_VENDOR_DEFINED, const_cast<uint8_t*>(iv.data()), iv.size()};
}

// What a correct implementation gives for the whole message in one go.
Bytes Reference(Mode m, const Bytes& in) {
    Bytes msg = in;
    if (m == Mode::PadEnc) {
        // Gives 1 to 8, never 0: a 5-byte message gets 3 bytes, and a 16-byte message gets a whole
        // extra block of 8. The first n in the insert is the count, the second the value.
        const uint8_t n = static_cast<uint8_t>(kN - msg.size() % kN);
        msg.insert(msg.end(), n, n);
    }
    Bytes out(msg.size());
    uint8_t iv[kN];
    // CbcRun advances the IV it is given, so it works on a copy and kIv stays the same for every
    // test.
    std::memcpy(iv, kIv.data(), kN);
    switch (m) {
    case Mode::EcbEnc:
        for (size_t i = 0; i < msg.size(); i += kN) EncBlock(&msg[i], &out[i]);
        break;
    case Mode::EcbDec:
        for (size_t i = 0; i < msg.size(); i += kN) DecBlock(&msg[i], &out[i]);
        break;
    case Mode::CbcEnc:
    case Mode::PadEnc:
        CbcRun(true, iv, msg.data(), out.data(), static_cast<uint32_t>(msg.size()));
        break;
    case Mode::CbcDec:
    case Mode::PadDec:
        CbcRun(false, iv, msg.data(), out.data(), static_cast<uint32_t>(msg.size()));
        // The last plaintext byte says how many bytes to drop. It is taken unchecked, so the input
        // must be at least one block of correctly padded ciphertext, as PadCiphertext builds it.
        if (m == Mode::PadDec) out.resize(out.size() - out.back());
        break;
    }
    return out;
}

// The step 37 is odd, so values repeat only after 256 bytes, and a swapped, lost or doubled block
// shows up in a comparison. Seed 7 gives 7, 44, 81 and so on.
Bytes Pattern(size_t len, uint8_t seed) {
    Bytes b(len);
    for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(seed + 37 * i);
    return b;
}

// A valid CBC-PAD ciphertext of len bytes (len a whole number of blocks):
// a message 5 bytes short of it, padded.
Bytes PadCiphertext(size_t len) {
    // For len 24 the message has 19 bytes and the padding adds 5. len must be at least one block,
    // since with 0 the unsigned subtraction would wrap to a huge size.
    return Reference(Mode::PadEnc, Pattern(len - kN + 3, 7));
}

// Drives Update over the chunks and then Final. With shortFirst every call
// with output is first made with one byte too little room, which must change
// nothing. Answers the first unexpected result through rv.
Bytes RunSplit(AlgMultiPart& alg, const Bytes& in, const std::vector<uint32_t>& chunks,
               bool shortFirst, CK_RV* finalRv, std::vector<uint32_t>* emitted) {
    Bytes out;
    size_t off = 0;
    for (uint32_t c : chunks) {
        const uint8_t* p = in.data() + off;
        // An arbitrary non-zero start value, so the check for an empty chunk proves that Update
        // really wrote 0.
        uint32_t need = 12345;
        EXPECT_EQ(alg.Update(p, c, nullptr, &need), CKR_OK);
        if (c == 0) {
            EXPECT_EQ(need, 0u);
        }
        // The extra byte keeps the pointer non-null when need is 0. A null output pointer would
        // turn the call below into another length query.
        Bytes buf(need + 1, 0xEE);
        if (shortFirst && need > 0) {
            // The same input is passed again after the refusal, so a call that had already taken
            // it in would duplicate bytes in the final result. The refused call must also report
            // the full length needed.
            uint32_t len = need - 1;
            EXPECT_EQ(alg.Update(p, c, buf.data(), &len), CKR_VENDOR_BUFFER_TOO_SMALL);
            EXPECT_EQ(len, need);
        }
        uint32_t len = need;
        EXPECT_EQ(alg.Update(p, c, buf.data(), &len), CKR_OK);
        EXPECT_EQ(len, need);
        out.insert(out.end(), buf.begin(), buf.begin() + len);
        if (emitted) emitted->push_back(len);
        off += c;
    }
    uint32_t need = 0;
    *finalRv = alg.Final(nullptr, &need);
    // A leftover partial block is already reported by the length query, so the output gathered so
    // far is returned and the caller judges finalRv.
    if (*finalRv != CKR_OK) return out;
    Bytes buf(need + 1, 0xEE);
    if (shortFirst && need > 0) {
        uint32_t len = need - 1;
        EXPECT_EQ(alg.Final(buf.data(), &len), CKR_VENDOR_BUFFER_TOO_SMALL);
        EXPECT_EQ(len, need);
    }
    uint32_t len = need;
    *finalRv = alg.Final(buf.data(), &len);
    // Here the length query is only an upper bound, unlike in Update: decryption with padding
    // learns the real length once the last block is decrypted and its padding removed.
    EXPECT_LE(len, need);
    out.insert(out.end(), buf.begin(), buf.begin() + len);
    return out;
}

TEST(AlgEngine, SplitInputsGiveTheSingleCallResult) {
    const std::vector<std::vector<uint32_t>> kSplits = {
        {24}, {8, 8, 8}, {5, 7, 12}, {1, 1, 1, 1, 1, 1, 1, 17}, {0, 24, 0}, {16, 3, 5},
        {23, 1}, {9, 15}, {8}, {13, 3}, {4, 4}, {0},
    };
    const Mode kModes[] = {Mode::EcbEnc, Mode::EcbDec, Mode::CbcEnc,
                           Mode::CbcDec, Mode::PadEnc, Mode::PadDec};
    // Every split adds up to a multiple of 8, including 0, so the modes without padding can finish
    // too. Each combination runs with and without the short-buffer attempts and must match
    // Reference both times.
    for (Mode m : kModes) {
        for (const auto& split : kSplits) {
            uint32_t total = 0;
            for (uint32_t c : split) total += c;
            if (m == Mode::PadDec && total < kN) continue;  // no valid ciphertext that short
            const Bytes in = m == Mode::PadDec ? PadCiphertext(total) : Pattern(total, 7);
            ASSERT_EQ(in.size(), total);
            const Bytes expect = Reference(m, in);
            for (bool shortFirst : {false, true}) {
                std::string name = std::string(Name(m)) + " split";
                for (uint32_t c : split) name += " " + std::to_string(c);
                if (shortFirst) name += " (short buffers first)";

                auto alg = Make(m);
                CK_MECHANISM mech = IvMechanism(kIv);
                ASSERT_EQ(alg->Init(&mech, SecretKey()), CKR_OK) << name;
                CK_RV finalRv = CKR_OK;
                const Bytes out = RunSplit(*alg, in, split, shortFirst, &finalRv, nullptr);
                EXPECT_EQ(finalRv, CKR_OK) << name;
                EXPECT_EQ(out, expect) << name;

                // The same in one Execute on a fresh object.
                auto one = Make(m);
                ASSERT_EQ(one->Init(&mech, SecretKey()), CKR_OK) << name;
                // One spare block is offered, so the call has to report the true length through
                // len; the resize below then makes a wrong length fail the comparison as well.
                Bytes buf(expect.size() + kN, 0xEE);
                uint32_t len = static_cast<uint32_t>(buf.size());
                EXPECT_EQ(one->Execute(in.data(), total, buf.data(), &len), CKR_OK) << name;
                buf.resize(len);
                EXPECT_EQ(buf, expect) << name;
            }
        }
    }
}

TEST(AlgEngine, PartialBlockLeftAtTheEndIsRefused) {
    struct Case {
        Mode mode;
        std::vector<uint32_t> split;
    };
    const Case kCases[] = {
        {Mode::EcbEnc, {5}}, {Mode::EcbEnc, {8, 4}}, {Mode::CbcEnc, {12}},
        {Mode::CbcDec, {3, 6}}, {Mode::PadDec, {16, 3}}, {Mode::PadDec, {7}},
    };
    // The totals are 5, 12, 12, 9, 19 and 7, none a multiple of 8. RunSplit still expects every
    // Update to succeed, so the refusal may only come from Final. PadEnc is absent because padding
    // completes its last block.
    for (const Case& c : kCases) {
        auto alg = Make(c.mode);
        CK_MECHANISM mech = IvMechanism(kIv);
        ASSERT_EQ(alg->Init(&mech, SecretKey()), CKR_OK);
        uint32_t total = 0;
        for (uint32_t n : c.split) total += n;
        CK_RV finalRv = CKR_OK;
        RunSplit(*alg, Pattern(total, 1), c.split, false, &finalRv, nullptr);
        EXPECT_EQ(finalRv, CKR_DATA_LEN_RANGE) << Name(c.mode) << " " << total;
    }
}

TEST(AlgEngine, EmittedBytesPerUpdate) {
    struct Case {
        Mode mode;
        // With 5, 12 and 16 bytes received in total, the plain modes release a block as soon as it
        // is complete. The padded mode releases one only if 8 bytes stay behind: 12 - 8 = 4 gives
        // nothing, 16 - 8 = 8 gives one block.
        std::vector<uint32_t> emitted;
        uint32_t finalLen;
    };
    // 5, then 7, then 4 bytes.
    const Case kCases[] = {
        {Mode::EcbEnc, {0, 8, 8}, 0},
        {Mode::CbcEnc, {0, 8, 8}, 0},
        {Mode::PadEnc, {0, 0, 8}, 16},  // the held-back block and a full padding block
    };
    for (const Case& c : kCases) {
        auto alg = Make(c.mode);
        CK_MECHANISM mech = IvMechanism(kIv);
        ASSERT_EQ(alg->Init(&mech, SecretKey()), CKR_OK);
        std::vector<uint32_t> emitted;
        CK_RV finalRv = CKR_OK;
        const Bytes in = Pattern(16, 3);
        const Bytes out = RunSplit(*alg, in, {5, 7, 4}, false, &finalRv, &emitted);
        EXPECT_EQ(emitted, c.emitted) << Name(c.mode);
        EXPECT_EQ(finalRv, CKR_OK) << Name(c.mode);
        uint32_t sum = 0;
        for (uint32_t e : emitted) sum += e;
        EXPECT_EQ(out.size() - sum, c.finalLen) << Name(c.mode);
    }
}

TEST(AlgEngine, FailedBlockRoutineKeepsPendingForARetry) {
    for (Mode m : {Mode::EcbEnc, Mode::CbcEnc, Mode::PadEnc}) {
        auto alg = Make(m);
        CK_MECHANISM mech = IvMechanism(kIv);
        ASSERT_EQ(alg->Init(&mech, SecretKey()), CKR_OK);
        const Bytes in = Pattern(24, 9);
        Bytes got;
        Bytes out(64);
        // The chunks of 20 and 4 bytes both complete at least one block that can be released, in
        // the padded mode too, so the armed failure is used up by the very call meant to fail.
        for (uint32_t off : {0u, 20u}) {
            const uint32_t chunk = off == 0 ? 20 : 4;
            uint32_t len = 64;
            RoutineOf(*alg).failNext = true;
            EXPECT_EQ(alg->Update(in.data() + off, chunk, out.data(), &len), CKR_DEVICE_ERROR)
                << Name(m);
            len = 64;
            // The retry passes the same chunk again, so the failed call must not have kept it,
            // while bytes pending from earlier calls must survive. Either mistake would show in
            // the comparison with Reference.
            ASSERT_EQ(alg->Update(in.data() + off, chunk, out.data(), &len), CKR_OK) << Name(m);
            got.insert(got.end(), out.begin(), out.begin() + len);
        }
        uint32_t len = 64;
        if (m == Mode::PadEnc) {
            // Only the padded mode has whole blocks left for Final.
            RoutineOf(*alg).failNext = true;
            EXPECT_EQ(alg->Final(out.data(), &len), CKR_DEVICE_ERROR);
            len = 64;
        }
        ASSERT_EQ(alg->Final(out.data(), &len), CKR_OK) << Name(m);
        got.insert(got.end(), out.begin(), out.begin() + len);
        EXPECT_EQ(got, Reference(m, in)) << Name(m);
    }
}

TEST(AlgEngine, ExecuteChecksWholeBlocksFirst) {
    for (Mode m : {Mode::EcbEnc, Mode::EcbDec, Mode::CbcEnc, Mode::PadDec}) {
        auto alg = Make(m);
        CK_MECHANISM mech = IvMechanism(kIv);
        ASSERT_EQ(alg->Init(&mech, SecretKey()), CKR_OK);
        const Bytes in = Pattern(12, 0);
        uint32_t len = 0;
        // Both the length and the pointers are wrong here, and the length error must win. With 16
        // bytes the missing length pointer is what gets reported.
        EXPECT_EQ(alg->Execute(in.data(), 12, nullptr, nullptr), CKR_DATA_LEN_RANGE) << Name(m);
        EXPECT_EQ(alg->Execute(in.data(), 12, nullptr, &len), CKR_DATA_LEN_RANGE) << Name(m);
        EXPECT_EQ(alg->Execute(in.data(), 16, nullptr, nullptr), CKR_ARGUMENTS_BAD) << Name(m);
        // Only 12 bytes exist behind in, which is enough because a length query goes by the number
        // given. PadDec also answers 16, the most it could produce.
        EXPECT_EQ(alg->Execute(in.data(), 16, nullptr, &len), CKR_OK) << Name(m);
        EXPECT_EQ(len, 16u) << Name(m);
        // Input bytes that are not there are never reported as processed.
        uint8_t out[16];
        len = sizeof(out);
        EXPECT_EQ(alg->Execute(nullptr, 16, out, &len), CKR_ARGUMENTS_BAD) << Name(m);
    }
}

TEST(AlgEngine, UpdateWithoutInputReportsNoOutput) {
    auto alg = Make(Mode::EcbEnc);
    CK_MECHANISM mech = IvMechanism(kIv);
    ASSERT_EQ(alg->Init(&mech, SecretKey()), CKR_OK);
    uint8_t out[16];
    uint32_t len = sizeof(out);
    EXPECT_EQ(alg->Update(out, 0, out, &len), CKR_OK);
    EXPECT_EQ(len, 0u);
    len = sizeof(out);
    // A null input counts as no input whatever its length says, so this succeeds with 0 bytes out.
    // Execute treats the same situation as an error.
    EXPECT_EQ(alg->Update(nullptr, 8, out, &len), CKR_OK);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(alg->Update(out, 8, out, nullptr), CKR_ARGUMENTS_BAD);
}

TEST(AlgCbcPad, EncryptionLengthsAndOnePaddingBlockAfterAShortFinal) {
    struct Case {
        uint32_t inLen;
        // Input length rounded down to whole blocks plus one more block: 7 gives 8, but 8 gives
        // 16.
        uint32_t outLen;
    };
    const Case kCases[] = {{0, 8}, {7, 8}, {8, 16}, {16, 24}};
    for (const Case& c : kCases) {
        auto alg = Make(Mode::PadEnc);
        CK_MECHANISM mech = IvMechanism(kIv);
        ASSERT_EQ(alg->Init(&mech, SecretKey()), CKR_OK);
        const Bytes in = Pattern(c.inLen, 5);
        uint32_t len = 0;
        EXPECT_EQ(alg->Execute(in.data(), c.inLen, nullptr, &len), CKR_OK);
        EXPECT_EQ(len, c.outLen) << c.inLen;
        Bytes out(c.outLen);
        len = c.outLen - 1;
        // The query, the short attempt and the real call all use one object, so the first two must
        // neither advance the IV nor leave a padding block behind. The refusal sets len to the
        // needed size, which the last call then uses.
        EXPECT_EQ(alg->Execute(in.data(), c.inLen, out.data(), &len), CKR_VENDOR_BUFFER_TOO_SMALL);
        EXPECT_EQ(len, c.outLen) << c.inLen;
        EXPECT_EQ(alg->Execute(in.data(), c.inLen, out.data(), &len), CKR_OK);
        EXPECT_EQ(out, Reference(Mode::PadEnc, in)) << c.inLen;
    }
    uint32_t len = 0;
    // Asked of an object that never saw Init, so the answer rests on the length alone: 16 bytes
    // plus a full padding block.
    EXPECT_EQ(Make(Mode::PadEnc)->GetUpdateOutputLen(16, &len), CKR_OK);
    EXPECT_EQ(len, 24u);
}

TEST(AlgCbcPad, DecryptionFinalWithNothingPendingIsBad) {
    auto alg = Make(Mode::PadDec);
    CK_MECHANISM mech = IvMechanism(kIv);
    ASSERT_EQ(alg->Init(&mech, SecretKey()), CKR_OK);
    uint8_t out[16];
    uint32_t len = sizeof(out);
    // Padded ciphertext has at least one block, so ending without any input is an error here,
    // whereas the unpadded modes accept an empty message.
    EXPECT_EQ(alg->Final(out, &len), CKR_ARGUMENTS_BAD);
}

TEST(AlgCbcPad, DecryptionRefusesBadPadding) {
    Bytes plain = Pattern(8, 1);
    plain.insert(plain.end(), {1, 2, 3, 4, 5, 6, 7, 9});  // last byte beyond the block
    Bytes cipher(16);
    uint8_t iv[kN];
    std::memcpy(iv, kIv.data(), kN);
    // Encrypts the two blocks directly, because Reference would append padding of its own and the
    // bad last byte would no longer be at the end.
    CbcRun(true, iv, plain.data(), cipher.data(), 16);
    auto alg = Make(Mode::PadDec);
    CK_MECHANISM mech = IvMechanism(kIv);
    ASSERT_EQ(alg->Init(&mech, SecretKey()), CKR_OK);
    Bytes out(16);
    uint32_t len = 16;
    EXPECT_EQ(alg->Execute(cipher.data(), 16, out.data(), &len), CKR_GENERAL_ERROR);
}

TEST(AlgCbc, InitialisationVector) {
    const Bytes in = Pattern(16, 2);
    struct Case {
        const char* name;
        Bytes param;
        // Passes a null pointer while keeping the length of param, so the pointer is tested
        // separately from a length that would be right.
        bool nullParam;
        CK_RV rv;
        // Left empty in the refused rows, since the loop moves on before reading it.
        Bytes effectiveIv;
    };
    // The IV is one block exactly; no other length is padded or cut.
    const Case kCases[] = {
        {"one block", Pattern(kN, 9), false, CKR_OK, Pattern(kN, 9)},
        {"4 bytes", {1, 2, 3, 4}, false, CKR_MECHANISM_PARAM_INVALID, {}},
        {"one byte short", Bytes(kN - 1, 0x11), false, CKR_MECHANISM_PARAM_INVALID, {}},
        {"one byte long", Bytes(kN + 1, 0x22), false, CKR_MECHANISM_PARAM_INVALID, {}},
        {"none", {}, false, CKR_MECHANISM_PARAM_INVALID, {}},
        {"longer than a block", Bytes(40, 0x33), false, CKR_MECHANISM_PARAM_INVALID, {}},
        {"the whole area", Bytes(CBC_IV_AREA_LEN, 0x44), false, CKR_MECHANISM_PARAM_INVALID, {}},
        {"longer than the area", Bytes(CBC_IV_AREA_LEN + 1, 0), false,
         CKR_MECHANISM_PARAM_INVALID, {}},
        {"NULL with a length", Bytes(8, 0), true, CKR_MECHANISM_PARAM_INVALID, {}},
    };
    for (const Case& c : kCases) {
        for (Mode m : {Mode::CbcEnc, Mode::PadEnc}) {
            auto alg = Make(m);
            CK_MECHANISM mech{CKM_VENDOR_DEFINED,
                              c.nullParam ? nullptr : const_cast<uint8_t*>(c.param.data()),
                              c.param.size()};
            ASSERT_EQ(alg->Init(&mech, SecretKey()), c.rv) << c.name;
            if (c.rv != CKR_OK) continue;
            // Room for the larger of the two results: 16 bytes from plain CBC, 24 from the padded
            // mode.
            Bytes out(24);
            uint32_t len = 24;
            ASSERT_EQ(alg->Execute(in.data(), 16, out.data(), &len), CKR_OK) << c.name;
            Bytes msg = in;
            if (m == Mode::PadEnc) msg.insert(msg.end(), kN, kN);
            Bytes expect(msg.size());
            uint8_t iv[kN];
            std::memcpy(iv, c.effectiveIv.data(), kN);
            CbcRun(true, iv, msg.data(), expect.data(), static_cast<uint32_t>(msg.size()));
            out.resize(len);
            EXPECT_EQ(out, expect) << c.name << " " << Name(m);
        }
    }
}

TEST(AlgEngine, InitChecksTheKey) {
    auto noClass = std::make_shared<IObj>();
    CK_MECHANISM mech = IvMechanism(kIv);
    struct Case {
        const char* name;
        const CK_MECHANISM* mech;
        std::shared_ptr<IObj> key;
        CK_RV rv;
    };
    const Case kCases[] = {
        {"secret key", &mech, SecretKey(), CKR_OK},
        {"private key", &mech, SecretKey(CKO_PRIVATE_KEY), CKR_GENERAL_ERROR},
        {"no class", &mech, noClass, CKR_VENDOR_NOT_FOUND},
        {"no key", &mech, nullptr, CKR_ARGUMENTS_BAD},
        {"no mechanism", nullptr, SecretKey(), CKR_ARGUMENTS_BAD},
    };
    for (const Case& c : kCases) {
        // Each row gets a new object, so an earlier successful Init can't influence a later
        // refusal. A key without a class passes on the read error, while a wrong class is a
        // general error.
        EXPECT_EQ(Make(Mode::EcbEnc)->Init(c.mech, c.key), c.rv) << c.name;
    }
}

TEST(AlgBlocker, AppendReusesTheConsumedPrefix) {
    Blocker b;
    const Bytes data = Pattern(16, 0);
    ASSERT_EQ(b.Append(data.data(), 16), CKR_OK);
    const uint8_t* base = b.Peek(0, 0);
    // Leaves 6 unread bytes behind a gap of 10. The next 8 bytes fit only if those 6 move to the
    // front, which the unchanged base pointer and the content check below confirm.
    b.Consume(10);
    ASSERT_EQ(b.Append(data.data(), 8), CKR_OK);  // 6 + 8 fit in 16
    EXPECT_EQ(b.Peek(0, 0), base);
    EXPECT_EQ(b.Size(), 14u);
    EXPECT_EQ(Bytes(b.Peek(14, 0), b.Peek(14, 0) + 6), Bytes(data.begin() + 10, data.end()));
    // All 14 bytes are available with nothing held back, but not with 1 more byte required to
    // remain.
    EXPECT_EQ(b.Peek(14, 1), nullptr);
    uint32_t len = 99;
    // Holding back 8 of 14 bytes leaves 6, less than a block, so nothing is returned and len
    // becomes 0. Without a reserve, 14 bytes yield one block of 8.
    EXPECT_EQ(b.TakeBlocks(8, &len, 8), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_NE(b.TakeBlocks(8, &len, 0), nullptr);
    EXPECT_EQ(len, 8u);
    b.Clear();
    EXPECT_EQ(b.Size(), 0u);
    EXPECT_EQ(b.Peek(0, 0), nullptr);
}

// The key checks shared by the algorithm Inits: class, then type, then
// place; read errors pass through, mismatches are CKR_GENERAL_ERROR.
TEST(AlgKeyChecks, ClassTypeAndPlaceInThatOrder) {
    // The flags leave an attribute out entirely instead of storing a default, which is how the
    // table tells a missing attribute from a wrong one.
    auto key = [](bool withClass, CK_ULONG cls, bool withType, CK_ULONG type, bool withToken,
                  CK_BBOOL onToken) {
        auto k = std::make_shared<IObj>();
        if (withClass) SetAttrUlong(k.get(), CKA_CLASS, &cls);
        if (withType) SetAttrUlong(k.get(), CKA_KEY_TYPE, &type);
        if (withToken) SetAttrBool(k.get(), CKA_TOKEN, &onToken);
        return k;
    };
    struct Case {
        const char* name;
        std::shared_ptr<IObj> key;
        KeyPlace place;
        // The row with a public key and no type shows the order: it gives the mismatch error, not
        // the not-found error, so the class is judged before the type is read.
        CK_RV rv;
    };
    const Case kCases[] = {
        {"matching, anywhere", key(true, CKO_PRIVATE_KEY, true, CKK_RSA, false, 0),
         KeyPlace::Anywhere, CKR_OK},
        {"matching, on the token", key(true, CKO_PRIVATE_KEY, true, CKK_RSA, true, CK_TRUE),
         KeyPlace::Token, CKR_OK},
        {"matching, on the host", key(true, CKO_PRIVATE_KEY, true, CKK_RSA, true, CK_FALSE),
         KeyPlace::Host, CKR_OK},
        {"host key where a token key is wanted",
         key(true, CKO_PRIVATE_KEY, true, CKK_RSA, true, CK_FALSE), KeyPlace::Token,
         CKR_GENERAL_ERROR},
        {"token key where a host key is wanted",
         key(true, CKO_PRIVATE_KEY, true, CKK_RSA, true, CK_TRUE), KeyPlace::Host,
         CKR_GENERAL_ERROR},
        {"wrong class before a missing type", key(true, CKO_PUBLIC_KEY, false, 0, false, 0),
         KeyPlace::Token, CKR_GENERAL_ERROR},
        {"wrong type", key(true, CKO_PRIVATE_KEY, true, CKK_EC, true, CK_TRUE), KeyPlace::Token,
         CKR_GENERAL_ERROR},
        {"no class", key(false, 0, true, CKK_RSA, true, CK_TRUE), KeyPlace::Token,
         CKR_VENDOR_NOT_FOUND},
        {"no type", key(true, CKO_PRIVATE_KEY, false, 0, true, CK_TRUE), KeyPlace::Token,
         CKR_VENDOR_NOT_FOUND},
        {"no token flag", key(true, CKO_PRIVATE_KEY, true, CKK_RSA, false, 0), KeyPlace::Token,
         CKR_VENDOR_NOT_FOUND},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(c.rv, CheckKeyObject(c.key.get(), CKO_PRIVATE_KEY, CKK_RSA, c.place)) << c.name;
    }
    // Called without a place, which relies on that parameter having a default; the null key must
    // be refused before any attribute is read.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CheckKeyObject(nullptr, CKO_PRIVATE_KEY, CKK_RSA));
}

}  // namespace
