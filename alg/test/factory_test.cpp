// Which registry serves a request, what the factory hands out and who owns
// it afterwards.
#include "alg/alg_factory.h"
#include "alg/digest_soft.h"
#include "common/objects/obj_attr.h"
#include "testing/fake_token.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Test mechanisms live in a vendor range no real class uses.
constexpr CK_MECHANISM_TYPE kTestBase = 0x8000F000UL;
constexpr CK_MECHANISM_TYPE kBoth = kTestBase + 1;      // in both registries
constexpr CK_MECHANISM_TYPE kHardOnly = kTestBase + 2;  // token registry only
// Registered twice by one test to see that the later creator wins.
constexpr CK_MECHANISM_TYPE kReplaced = kTestBase + 3;
// Offered only with creators that yield nothing, so it must not appear in the software registry.
constexpr CK_MECHANISM_TYPE kNullProbe = kTestBase + 4;
// End of the test range, not itself part of it. HoldsExactlyTheRegisteredPairs skips mechanisms
// from kTestBase up to here, so a new test mechanism has to lie below this value.
constexpr CK_MECHANISM_TYPE kTestEnd = kTestBase + 0x100;

// Number of probe objects alive, counted by Origin. SetUp sets it to zero, and TearDown expects
// zero again.
int gLive = 0;
// What the Init of each probe returns; a test sets it to an error to see what the factory does
// with the object.
CK_RV gInitRv = CKR_OK;
// What the probes' Init last received. The pointers are kept for comparing addresses and own
// nothing.
Alg* gLastExtra = nullptr;
const IObj* gLastInitKeys[2] = {nullptr, nullptr};

// Tells which registry made an object.
struct Origin {
    // Second base of each probe, next to its algorithm class. Tests reach it from an Alg pointer
    // by dynamic_cast, and its constructor and destructor keep gLive up to date.
    explicit Origin(bool hard) : hard(hard) { ++gLive; }
    virtual ~Origin() { --gLive; }
    const bool hard;
    // Zero except in Replacement, which sets 2 so that a test can tell it from the probe it
    // replaces.
    int tag = 0;
};

// Probe for the kinds whose Init takes a single key. The registration calls are given no kind, so
// the K returned by GetOpKind is what tells these probes apart under one mechanism.
template <AlgOpKind K>
struct MultiProbe : AlgMultiPart, Origin {
    explicit MultiProbe(bool hard) : Origin(hard) {}
    AlgOpKind GetOpKind() override { return K; }
    uint32_t GetBlockSize() override { return 1; }
    CK_RV Init(const CK_MECHANISM*, std::shared_ptr<IObj> key) override {
        gLastInitKeys[0] = key.get();
        return gInitRv;
    }
};

// Defines a probe for the kinds whose Init has a signature of its own. Params is the whole
// parameter list in parentheses, and Record is an expression that stores the keys before gInitRv
// is returned.
#define KEYMGMT_PROBE(Name, Base, Kind, Params, Record)                  \
    struct Name : Base, Origin {                                        \
        explicit Name(bool hard) : Origin(hard) {}                      \
        AlgOpKind GetOpKind() override { return AlgOpKind::Kind; }      \
        CK_RV Execute(const uint8_t*, uint32_t, uint8_t*, uint32_t*) override { return CKR_OK; } \
        CK_RV Init Params override {                                    \
            Record;                                                     \
            return gInitRv;                                             \
        }                                                               \
    };

using Key = std::shared_ptr<IObj>;
// A Record with several assignments stands in parentheses below; without them the preprocessor
// would take its commas as separators between macro arguments.
KEYMGMT_PROBE(GenKeyProbe, AlgGenerateKey, GenerateKey, (const CK_MECHANISM*, Key k),
              gLastInitKeys[0] = k.get())
KEYMGMT_PROBE(GenPairProbe, AlgGenerateKeyPair, GenerateKeyPair,
              (const CK_MECHANISM*, Key pub, Key prv),
              (gLastInitKeys[0] = pub.get(), gLastInitKeys[1] = prv.get()))
KEYMGMT_PROBE(WrapProbe, AlgWrap, Wrap, (const CK_MECHANISM*, Key a, Key b, Alg* extra),
              (gLastInitKeys[0] = a.get(), gLastInitKeys[1] = b.get(), gLastExtra = extra))
KEYMGMT_PROBE(UnwrapProbe, AlgUnwrap, Unwrap, (const CK_MECHANISM*, Key a, Key b, Alg* extra),
              (gLastInitKeys[0] = a.get(), gLastInitKeys[1] = b.get(), gLastExtra = extra))
KEYMGMT_PROBE(DeriveProbe, AlgDerive, Derive, (const CK_MECHANISM*, Key a, Key b),
              (gLastInitKeys[0] = a.get(), gLastInitKeys[1] = b.get()))
KEYMGMT_PROBE(ImportProbe, AlgImportKey, ImportKey, (const CK_MECHANISM*, Key k),
              gLastInitKeys[0] = k.get())
#undef KEYMGMT_PROBE

template <class T>
Alg* Soft() {
    // The false marks the object as coming from the software registry.
    return new T(false);
}
template <class T>
Alg* Hard(IToken*) {
    // The parameter is there because creators of the token registry receive the token; the probes
    // have no use for it. The true marks the object's origin.
    return new T(true);
}

// Every kind but SignRecover, which no class has.
template <class Register, class Maker>
void ForEachProbe(Register reg, Maker) {
    // Passes reg one creator for each of the twelve kinds. The Maker argument carries only its
    // type, which decides whether software or token creators are produced; "template" is needed
    // because Get depends on that type.
    reg(Maker::template Get<MultiProbe<AlgOpKind::Encrypt>>());
    reg(Maker::template Get<MultiProbe<AlgOpKind::Decrypt>>());
    reg(Maker::template Get<MultiProbe<AlgOpKind::Sign>>());
    reg(Maker::template Get<MultiProbe<AlgOpKind::Verify>>());
    reg(Maker::template Get<MultiProbe<AlgOpKind::VerifyRecover>>());
    reg(Maker::template Get<MultiProbe<AlgOpKind::Digest>>());
    reg(Maker::template Get<GenKeyProbe>());
    reg(Maker::template Get<GenPairProbe>());
    reg(Maker::template Get<WrapProbe>());
    reg(Maker::template Get<UnwrapProbe>());
    reg(Maker::template Get<DeriveProbe>());
    reg(Maker::template Get<ImportProbe>());
}
// Turns a probe type into a creator for the software registry. HardMaker does the same for the
// token registry, whose creators take an argument.
struct SoftMaker {
    template <class T>
    static AlgCreator Get() { return &Soft<T>; }
};
struct HardMaker {
    template <class T>
    static AlgHardCreator Get() { return &Hard<T>; }
};

// Has the same kind, Encrypt, as the probe registered before it, so both compete for one place in
// the registry.
struct Replacement : MultiProbe<AlgOpKind::Encrypt> {
    Replacement() : MultiProbe(false) { tag = 2; }
};

// Registers the software probes while the program starts, before main runs the tests, because the
// software registry is shared by all factories. The bool exists to give the registrations an
// initializer to run in.
const bool kSoftRegistered = [] {
    ForEachProbe([](AlgCreator c) { AlgFactory::RegisterSoft(kBoth, c); }, SoftMaker());
    return true;
}();

// A factory whose token registry holds the probes.
class ProbeFactory : public AlgFactory {
public:
    // The token registry belongs to the factory object, so each new ProbeFactory fills its own.
    // The SHA-256 probe goes here so that DigestOfTheBaseFactoryIsAlwaysSoftware can show that it
    // is passed over.
    explicit ProbeFactory(IToken* token) : AlgFactory(token) {
        ForEachProbe([this](AlgHardCreator c) { RegisterHard(kBoth, c); }, HardMaker());
        ForEachProbe([this](AlgHardCreator c) { RegisterHard(kHardOnly, c); }, HardMaker());
        RegisterHard(CKM_SHA256, &Hard<MultiProbe<AlgOpKind::Digest>>);
    }
    using AlgFactory::RegisterHard;
};

// Makes a secret key for the selector to look at. A negative argument leaves the attribute out,
// which differs from zero: MakeKey(1, -1) has no file id, MakeKey(1, 0) has one with the value 0.
Key MakeKey(int token, long fid) {
    auto key = std::make_shared<IObj>();
    const CK_ULONG cls = CKO_SECRET_KEY;
    SetAttrUlong(key.get(), CKA_CLASS, &cls);
    if (token >= 0) {
        const CK_BBOOL b = token ? CK_TRUE : CK_FALSE;
        SetAttrToken(key.get(), &b);
    }
    if (fid >= 0) {
        const CK_ULONG f = static_cast<CK_ULONG>(fid);
        SetAttrUlong(key.get(), CKA_VENDOR_KEY_FID, &f);
    }
    return key;
}

// Calls the creation operation of a kind with key in the deciding position
// and other in the remaining ones.
CK_RV CreateByKind(AlgFactory& f, AlgOpKind kind, CK_MECHANISM_TYPE type, const Key& key,
                   const Key& other, Alg* extra, Alg** out) {
    // The mechanism lives on this stack frame, so the objects made here must not be used for work
    // that reads it later; the tests just inspect or delete them.
    CK_MECHANISM m{type, nullptr, 0};
    switch (kind) {
    case AlgOpKind::Encrypt: return f.CreateEncrypt(&m, key, out);
    case AlgOpKind::Decrypt: return f.CreateDecrypt(&m, key, out);
    case AlgOpKind::Sign: return f.CreateSign(&m, key, out);
    case AlgOpKind::Verify: return f.CreateVerify(&m, key, out);
    case AlgOpKind::SignRecover: return f.CreateSignRecover(&m, key, out);
    case AlgOpKind::VerifyRecover: return f.CreateVerifyRecover(&m, key, out);
    // A digest has no key, so key and other are both dropped here.
    case AlgOpKind::Digest: return f.CreateDigest(&m, out);
    case AlgOpKind::GenerateKey: return f.CreateGenerateKey(&m, key, out);
    // The private key decides for a pair and goes second, after the public one. Wrap, Unwrap and
    // Derive likewise take the deciding key second.
    case AlgOpKind::GenerateKeyPair: return f.CreateGenerateKeyPair(&m, other, key, out);
    case AlgOpKind::Wrap: return f.CreateWrap(&m, other, key, extra, out);
    case AlgOpKind::Unwrap: return f.CreateUnwrap(&m, other, key, extra, out);
    case AlgOpKind::Derive: return f.CreateDerive(&m, other, key, out);
    case AlgOpKind::ImportKey: return f.CreateImportKey(&m, key, out);
    }
    return CKR_GENERAL_ERROR;
}

// The outcome a case expects: an object from one of the registries, or an error with no object.
enum class Want { Soft, Hard, NotSupported, NoToken };

class FactoryTest : public ::testing::Test {
protected:
    // Runs after the fixture's members are built, so objects made while the factory registered its
    // probes do not count. gInitRv is reset because FailedInitKeepsTheObjectOnlyForKindsOneToSeven
    // leaves an error in it.
    void SetUp() override {
        gLive = 0;
        gInitRv = CKR_OK;
    }
    void TearDown() override { EXPECT_EQ(gLive, 0) << "an algorithm object leaked"; }

    testing_support::FakeToken token;
    // Declared after token, so it is built with the address of a finished object and destroyed
    // before that object.
    ProbeFactory factory{&token};
};

// Runs each kind with a deciding key against keys in different states. Digest has no key and is
// covered by its own test; SignRecover has no probe.
TEST_F(FactoryTest, SelectorPicksTheRegistryByKeyAndKind) {
    const Key session = MakeKey(0, 0xA020);  // a card key file id alone does not count
    // This key and the next separate the two rules: both are token keys, but neither has a file id
    // other than zero, so kinds that look at the file id stay in software while the others go to
    // the token.
    const Key tokenNoFid = MakeKey(1, -1);
    const Key tokenFidZero = MakeKey(1, 0);
    const Key tokenFid = MakeKey(1, 0xA020);
    const Key noTokenAttr = MakeKey(-1, 0xA020);

    // These kinds go to the token when the key is a token key and also has a file id other than
    // zero.
    const AlgOpKind kByKeyAndFid[] = {AlgOpKind::Encrypt, AlgOpKind::Decrypt, AlgOpKind::Sign,
                                      AlgOpKind::Verify, AlgOpKind::VerifyRecover};
    // For these kinds the token flag alone decides.
    const AlgOpKind kByTokenFlag[] = {AlgOpKind::GenerateKey, AlgOpKind::GenerateKeyPair,
                                      AlgOpKind::Wrap, AlgOpKind::Unwrap, AlgOpKind::Derive,
                                      AlgOpKind::ImportKey};
    struct Case {
        const char* name;
        Key key;
        // Expected outcome for the first group of kinds; byTokenFlag holds the one for the second.
        Want byKeyAndFid;
        Want byTokenFlag;
        CK_MECHANISM_TYPE mech;
        // If this is not CKR_OK, the selector itself is expected to fail with this code, and both
        // Want values are ignored.
        CK_RV readError;
    };
    const Case kCases[] = {
        {"session key", session, Want::Soft, Want::Soft, kBoth, CKR_OK},
        {"no key", nullptr, Want::Soft, Want::Soft, kBoth, CKR_OK},
        {"token key without file id", tokenNoFid, Want::Soft, Want::Hard, kBoth, CKR_OK},
        {"token key with file id 0", tokenFidZero, Want::Soft, Want::Hard, kBoth, CKR_OK},
        {"token key with file id", tokenFid, Want::Hard, Want::Hard, kBoth, CKR_OK},
        // No fallback from one registry to the other.
        {"session key, token-only mechanism", session, Want::NotSupported, Want::NotSupported,
         kHardOnly, CKR_OK},
        {"token key, token-only mechanism", tokenFid, Want::Hard, Want::Hard, kHardOnly, CKR_OK},
        {"token key, software-only mechanism", tokenFid, Want::NotSupported, Want::NotSupported,
         CKM_SHA256, CKR_OK},
        {"key without CKA_TOKEN", noTokenAttr, Want::Soft, Want::Soft, kBoth, CKR_VENDOR_NOT_FOUND},
    };
    for (const Case& c : kCases) {
        for (int group = 0; group < 2; ++group) {
            const AlgOpKind* kinds = group == 0 ? kByKeyAndFid : kByTokenFlag;
            const size_t count = group == 0 ? std::size(kByKeyAndFid) : std::size(kByTokenFlag);
            const Want want = group == 0 ? c.byKeyAndFid : c.byTokenFlag;
            for (size_t i = 0; i < count; ++i) {
                const AlgOpKind kind = kinds[i];
                // Creating a key pair without the deciding key is left out of the "no key" case.
                if (!c.key && kind == AlgOpKind::GenerateKeyPair) continue;
                const std::string name =
                    std::string(c.name) + ", kind " + std::to_string(static_cast<int>(kind));
                // The other key is chosen to point to a different registry: a token key beside the
                // session key, the session key beside a token key. A factory that looked at the
                // wrong argument would then give a wrong result.
                const Key other = c.key == session ? tokenFid : session;
                Alg* out = nullptr;
                const CK_RV rv = CreateByKind(factory, kind, c.mech, c.key, other, nullptr, &out);
                // Takes ownership at once, so that a failing ASSERT, which leaves the test early,
                // does not leak the object and upset TearDown.
                std::unique_ptr<Alg> owned(out);
                if (c.readError != CKR_OK) {
                    EXPECT_EQ(rv, c.readError) << name;
                    EXPECT_EQ(out, nullptr) << name;
                    continue;
                }
                if (want == Want::NotSupported) {
                    EXPECT_EQ(rv, CKR_VENDOR_NOT_SUPPORTED) << name;
                    EXPECT_EQ(out, nullptr) << name;
                    continue;
                }
                ASSERT_EQ(rv, CKR_OK) << name;
                ASSERT_NE(out, nullptr) << name;
                EXPECT_EQ(out->GetOpKind(), kind) << name;
                // Alg and Origin are separate bases of a probe, so this casts across the object;
                // it gives null if the factory returned something other than a probe.
                auto* origin = dynamic_cast<Origin*>(out);
                ASSERT_NE(origin, nullptr) << name;
                EXPECT_EQ(origin->hard, want == Want::Hard) << name;
            }
        }
    }
}

// The selector's choice does not matter here, since both keys are session keys. What counts is
// that each one reaches Init at the right position.
TEST_F(FactoryTest, InitGetsTheKeysInTheirPlaces) {
    const Key a = MakeKey(0, -1);
    const Key b = MakeKey(0, -1);
    // A made-up address: the factory is to hand it on unchanged, and the probes store and compare
    // it without following it.
    Alg* extra = reinterpret_cast<Alg*>(0x1234);
    struct Case {
        AlgOpKind kind;
        const IObj* first;
        const IObj* second;
    };
    // CreateByKind passes b as the deciding key and a as the other one.
    const Case kCases[] = {
        {AlgOpKind::Encrypt, b.get(), nullptr},    {AlgOpKind::GenerateKey, b.get(), nullptr},
        {AlgOpKind::GenerateKeyPair, a.get(), b.get()}, {AlgOpKind::Wrap, a.get(), b.get()},
        {AlgOpKind::Unwrap, a.get(), b.get()},     {AlgOpKind::Derive, a.get(), b.get()},
        {AlgOpKind::ImportKey, b.get(), nullptr},
    };
    for (const Case& c : kCases) {
        // Cleared for each case, so that values left by the previous kind cannot pass for this
        // one's.
        gLastInitKeys[0] = gLastInitKeys[1] = nullptr;
        gLastExtra = nullptr;
        Alg* out = nullptr;
        ASSERT_EQ(CreateByKind(factory, c.kind, kBoth, b, a, extra, &out), CKR_OK);
        // Deleting first does no harm: the recorded pointers are those of a and b, which are still
        // alive.
        delete out;
        EXPECT_EQ(gLastInitKeys[0], c.first) << static_cast<int>(c.kind);
        EXPECT_EQ(gLastInitKeys[1], c.second) << static_cast<int>(c.kind);
        // The other kinds have no parameter for an extra algorithm.
        if (c.kind == AlgOpKind::Wrap || c.kind == AlgOpKind::Unwrap) {
            EXPECT_EQ(gLastExtra, extra);
        }
    }
}

// Fixes who owns the object when Init fails. For kinds 1 to 7 the caller still receives it; for
// the later ones the factory deletes it and leaves the output alone.
TEST_F(FactoryTest, FailedInitKeepsTheObjectOnlyForKindsOneToSeven) {
    gInitRv = CKR_KEY_SIZE_RANGE;
    const Key key = MakeKey(0, -1);
    for (int k = 1; k <= 13; ++k) {
        const AlgOpKind kind = static_cast<AlgOpKind>(k);
        if (kind == AlgOpKind::SignRecover) continue;
        // A value that is neither null nor a real object shows whether the factory wrote to out.
        // For kind 3 out becomes a new object and gLive is 1; for kind 8 it is still 0x42 and
        // gLive is 0.
        Alg* const sentinel = reinterpret_cast<Alg*>(0x42);
        Alg* out = sentinel;
        const CK_RV rv = CreateByKind(factory, kind, kBoth, key, key, nullptr, &out);
        EXPECT_EQ(rv, CKR_KEY_SIZE_RANGE) << k;
        if (k <= 7) {
            // The caller owns the object and deletes it.
            ASSERT_NE(out, nullptr) << k;
            ASSERT_NE(out, sentinel) << k;
            EXPECT_EQ(gLive, 1) << k;
            delete out;
        } else {
            EXPECT_EQ(out, sentinel) << k;
            EXPECT_EQ(gLive, 0) << k;
        }
    }
}

TEST_F(FactoryTest, RegistryAndArgumentErrors) {
    CK_MECHANISM m{kBoth, nullptr, 0};
    Alg* out = nullptr;
    const Key key = MakeKey(0, -1);
    // No class is registered for this kind, not even under kBoth, so the software key leads to an
    // empty place in the registry.
    EXPECT_EQ(factory.CreateSignRecover(&m, key, &out), CKR_VENDOR_NOT_SUPPORTED);
    // CreateSoft and CreateHard take no key: the caller names the registry and no selection takes
    // place.
    EXPECT_EQ(factory.CreateSoft(nullptr, AlgOpKind::Encrypt, &out), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(factory.CreateSoft(&m, AlgOpKind::Encrypt, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(factory.CreateHard(nullptr, AlgOpKind::Encrypt, &out), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(factory.CreateEncrypt(&m, key, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(factory.CreateGenerateKey(&m, key, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(factory.CreateEncrypt(nullptr, key, &out), CKR_ARGUMENTS_BAD);

    // Without a token the factory can still serve software requests, but token objects and
    // mechanism queries must fail.
    AlgFactory noToken(nullptr);
    EXPECT_EQ(noToken.CreateHard(&m, AlgOpKind::Encrypt, &out), CKR_GENERAL_ERROR);
    CK_ULONG count = 0;
    CK_MECHANISM_INFO info{};
    EXPECT_EQ(noToken.GetMechanismList(nullptr, &count), CKR_GENERAL_ERROR);
    EXPECT_EQ(noToken.GetMechanismInfo(CKM_SHA256, &info), CKR_GENERAL_ERROR);

    // A creator that yields no object cannot tell its kind, so registering it reports false. The
    // next call shows that the entries already there still work.
    EXPECT_FALSE(factory.RegisterHard(kNullProbe, [](IToken*) -> Alg* { return nullptr; }));
    EXPECT_EQ(factory.CreateHard(&m, AlgOpKind::Encrypt, &out), CKR_OK);
    delete out;
}

// The answers come from the token's own list and not from the registries: the count is 2 although
// the factory also holds probes for kBoth and kHardOnly.
TEST_F(FactoryTest, MechanismQueriesGoToTheToken) {
    token.AddMechanism(CKM_SHA256, CK_MECHANISM_INFO{0, 0, CKF_DIGEST});
    token.AddMechanism(CKM_AES_CBC, CK_MECHANISM_INFO{16, 32, CKF_ENCRYPT | CKF_DECRYPT});
    CK_ULONG count = 0;
    // The first call, without a buffer, gives the count, and the second fills a list of that size.
    ASSERT_EQ(factory.GetMechanismList(nullptr, &count), CKR_OK);
    ASSERT_EQ(count, 2u);
    std::vector<CK_MECHANISM_TYPE> list(count);
    ASSERT_EQ(factory.GetMechanismList(list.data(), &count), CKR_OK);
    EXPECT_EQ(list, (std::vector<CK_MECHANISM_TYPE>{CKM_SHA256, CKM_AES_CBC}));
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(factory.GetMechanismInfo(CKM_AES_CBC, &info), CKR_OK);
    EXPECT_EQ(info.ulMaxKeySize, 32u);
    EXPECT_EQ(factory.GetMechanismInfo(CKM_MD5, &info), CKR_MECHANISM_INVALID);
}

TEST_F(FactoryTest, DigestOfTheBaseFactoryIsAlwaysSoftware) {
    // The token registry has a SHA-256 digest, yet the base factory does not
    // ask it.
    CK_MECHANISM m{CKM_SHA256, nullptr, 0};
    Alg* out = nullptr;
    ASSERT_EQ(factory.CreateDigest(&m, &out), CKR_OK);
    std::unique_ptr<Alg> owned(out);
    // SHA256Soft is the module's own class; the probe from the token registry is of another type
    // and would give null here.
    EXPECT_NE(dynamic_cast<SHA256Soft*>(out), nullptr);
}

TEST(AlgSoftRegistry, LaterRegistrationReplacesAndEmptyCreatorsRegisterNothing) {
    // Both creators make Encrypt objects, so they share the key of mechanism and kind; the second
    // must take the place of the first and still report success.
    ASSERT_TRUE(AlgFactory::RegisterSoft(kReplaced, &Soft<MultiProbe<AlgOpKind::Encrypt>>));
    // The cast gives the lambda the return type Alg*, which it needs to convert to the creator's
    // function type.
    ASSERT_TRUE(AlgFactory::RegisterSoft(kReplaced, [] { return static_cast<Alg*>(new Replacement); }));
    AlgFactory factory(nullptr);
    CK_MECHANISM m{kReplaced, nullptr, 0};
    Alg* out = nullptr;
    ASSERT_EQ(factory.CreateSoft(&m, AlgOpKind::Encrypt, &out), CKR_OK);
    std::unique_ptr<Alg> owned(out);
    // A tag of 0 would mean that the first creator is still in place.
    EXPECT_EQ(dynamic_cast<Origin*>(out)->tag, 2);

    // A creator that returns null and a null creator are both turned down, and the loop below
    // makes sure that neither left an entry behind.
    EXPECT_FALSE(AlgFactory::RegisterSoft(kNullProbe, [] { return static_cast<Alg*>(nullptr); }));
    EXPECT_FALSE(AlgFactory::RegisterSoft(kNullProbe, nullptr));
    for (const auto& entry : AlgFactory::SoftRegistry()) {
        EXPECT_NE(entry.first.mechanism, kNullProbe);
    }
}

// The software registry of the module: every (mechanism, kind) pair. Pairs
// of mechanisms in kLanded must be registered; no pair outside this table
// may be.
struct SoftEntry {
    CK_MECHANISM_TYPE mechanism;
    // Numeric values of AlgOpKind, compared with the kind in the registry's keys. No row has 5,
    // the kind without a class, or 13, key import.
    std::vector<int> kinds;
};
const SoftEntry kSoftTable[] = {
    {CKM_DES_ECB, {1, 2}}, {CKM_DES_CBC, {1, 2}}, {CKM_DES_CBC_PAD, {1, 2}},
    {CKM_DES3_ECB, {1, 2}}, {CKM_DES3_CBC, {1, 2}}, {CKM_DES3_CBC_PAD, {1, 2}},
    {CKM_AES_ECB, {1, 2}}, {CKM_AES_CBC, {1, 2}}, {CKM_AES_CBC_PAD, {1, 2}},
    {CKM_RC2_ECB, {1, 2}}, {CKM_RC2_CBC, {1, 2}}, {CKM_RC2_CBC_PAD, {1, 2}},
    {CKM_RC4, {1, 2}},
    {CKM_MD2, {7}}, {CKM_MD5, {7}}, {CKM_SHA_1, {7}}, {CKM_SHA224, {7}}, {CKM_SHA256, {7}},
    {CKM_SHA384, {7}}, {CKM_SHA512, {7}},
    {CKM_MD2_HMAC, {3, 4}}, {CKM_MD5_HMAC, {3, 4}}, {CKM_SHA_1_HMAC, {3, 4}},
    {CKM_SHA224_HMAC, {3, 4}}, {CKM_SHA256_HMAC, {3, 4}}, {CKM_SHA384_HMAC, {3, 4}},
    {CKM_SHA512_HMAC, {3, 4}},
    {CKM_RSA_PKCS, {1, 2, 3, 4, 6, 10, 11}}, {CKM_RSA_X_509, {1, 2, 3, 4, 10, 11}},
    {CKM_RSA_PKCS_OAEP, {1}}, {CKM_RSA_X9_31, {3, 4}}, {CKM_SHA1_RSA_X9_31, {3, 4}},
    {CKM_RSA_PKCS_PSS, {4}},
    {CKM_MD2_RSA_PKCS, {3, 4}}, {CKM_MD5_RSA_PKCS, {3, 4}}, {CKM_SHA1_RSA_PKCS, {3, 4}},
    {CKM_SHA224_RSA_PKCS, {3, 4}}, {CKM_SHA256_RSA_PKCS, {3, 4}}, {CKM_SHA384_RSA_PKCS, {3, 4}},
    {CKM_SHA512_RSA_PKCS, {3, 4}},
    {CKM_SHA1_RSA_PKCS_PSS, {4}}, {CKM_SHA256_RSA_PKCS_PSS, {4}}, {CKM_SHA384_RSA_PKCS_PSS, {4}},
    {CKM_SHA512_RSA_PKCS_PSS, {4}},
    {CKM_ECDSA, {3, 4}}, {CKM_ECDSA_SHA1, {3, 4}},
    {CKM_DES_KEY_GEN, {8}}, {CKM_DES3_KEY_GEN, {8}}, {CKM_AES_KEY_GEN, {8}},
    {CKM_GENERIC_SECRET_KEY_GEN, {8}}, {CKM_RC2_KEY_GEN, {8}}, {CKM_RC4_KEY_GEN, {8}},
    {CKM_RSA_PKCS_KEY_PAIR_GEN, {9}}, {CKM_RSA_X9_31_KEY_PAIR_GEN, {9}},
    {CKM_EC_KEY_PAIR_GEN, {9}}, {CKM_DH_PKCS_KEY_PAIR_GEN, {9}},
    {CKM_DH_PKCS_DERIVE, {12}},
};
// Mechanisms whose classes are built so far; extend as algorithm sources
// land (all of the table in the end: 99 pairs).
const std::set<CK_MECHANISM_TYPE> kLanded = {
    CKM_MD2, CKM_MD5, CKM_SHA_1, CKM_SHA224, CKM_SHA256, CKM_SHA384, CKM_SHA512,
    CKM_DES_ECB, CKM_DES_CBC, CKM_DES_CBC_PAD, CKM_DES3_ECB, CKM_DES3_CBC, CKM_DES3_CBC_PAD,
    CKM_AES_ECB, CKM_AES_CBC, CKM_AES_CBC_PAD, CKM_RC2_ECB, CKM_RC2_CBC, CKM_RC2_CBC_PAD,
    CKM_RC4,
    CKM_MD2_HMAC, CKM_MD5_HMAC, CKM_SHA_1_HMAC, CKM_SHA224_HMAC, CKM_SHA256_HMAC,
    CKM_SHA384_HMAC, CKM_SHA512_HMAC,
    CKM_RSA_PKCS, CKM_RSA_X_509, CKM_RSA_PKCS_OAEP, CKM_RSA_X9_31, CKM_SHA1_RSA_X9_31,
    CKM_RSA_PKCS_PSS, CKM_MD2_RSA_PKCS, CKM_MD5_RSA_PKCS, CKM_SHA1_RSA_PKCS,
    CKM_SHA224_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS,
    CKM_SHA1_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS, CKM_SHA384_RSA_PKCS_PSS,
    CKM_SHA512_RSA_PKCS_PSS,
    CKM_ECDSA, CKM_ECDSA_SHA1,
    CKM_DES_KEY_GEN, CKM_DES3_KEY_GEN, CKM_AES_KEY_GEN, CKM_GENERIC_SECRET_KEY_GEN,
    CKM_RC2_KEY_GEN, CKM_RC4_KEY_GEN,
    CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_X9_31_KEY_PAIR_GEN, CKM_EC_KEY_PAIR_GEN,
    CKM_DH_PKCS_KEY_PAIR_GEN,
    CKM_DH_PKCS_DERIVE,
};
// Operation kinds built so far for the mechanisms above (key import, kind 13,
// lands with its own sources; extend as it does).
const std::set<int> kLandedKinds = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Compares the registry with the table in both directions: a pair that is expected but not
// registered fails, and so does one that is registered but not expected.
TEST(AlgSoftRegistry, HoldsExactlyTheRegisteredPairs) {
    std::set<std::pair<CK_MECHANISM_TYPE, int>> table;
    std::set<std::pair<CK_MECHANISM_TYPE, int>> expected;
    for (const SoftEntry& e : kSoftTable) {
        for (int k : e.kinds) {
            table.insert({e.mechanism, k});
            // Both the mechanism and the kind must be marked as built. A class registered before
            // its mechanism is added to kLanded therefore fails the test, which keeps the lists up
            // to date.
            if (kLanded.count(e.mechanism) && kLandedKinds.count(k)) {
                expected.insert({e.mechanism, k});
            }
        }
    }
    // Guards the table itself. A set drops duplicates, so a row lost or a pair entered twice in
    // place of another changes the count.
    ASSERT_EQ(table.size(), 99u);
    std::set<std::pair<CK_MECHANISM_TYPE, int>> registered;
    for (const auto& entry : AlgFactory::SoftRegistry()) {
        // The probes of this file sit in the same registry, as it is shared by the whole program,
        // and do not belong to the module's table.
        if (entry.first.mechanism >= kTestBase && entry.first.mechanism < kTestEnd) continue;
        registered.insert({entry.first.mechanism, static_cast<int>(entry.first.kind)});
        EXPECT_NE(entry.second, nullptr);
    }
    EXPECT_EQ(registered, expected);
}

}  // namespace
