// Placement of keys and certificates in key containers, and the container
// map's own operations.
#include "common/containers/cont_mgr.h"
#include "common/containers/cont_mgr_map_file.h"
#include "common/result_codes.h"
#include "common/test/container_objects.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <string>
#include <vector>

namespace {

using namespace container_test;

// The tests put in-memory keys and certificates into a ContMgrImpl with AddObject and read back
// through FindObject where each one landed: container index, key-spec block and slot. Null
// pointers passed to AddObject leave the choice of place to the manager, which matches a modulus,
// an EC point or a recorded key file id before it opens a new container. Tests that need a manager
// build their own, so indexes start at 0 in each. The later tests work on the container map and on
// single ContainerRecord values directly.
const Bytes kModA(128, 0xA1);
const Bytes kModB(128, 0xB2);

// Built on the first call and then shared, so RSA key generation runs once and a key made from
// cert.modulus matches the certificate in whichever test asks.
const CertAndModulus& RsaCert() {
    static const CertAndModulus cert = MakeSelfSigned(true);
    return cert;
}

// The -1 defaults lie outside every valid range, so an object that was not found cannot pass for
// one at index 0, key-spec 0, slot 0.
struct Place {
    int index = -1;
    int keySpec = -1;
    int slot = -1;
};

// On failure a fresh Place is returned instead of p, so nothing FindObject may have written before
// failing reaches the caller.
Place Where(ContMgrImpl& mgr, const ObjPtr& obj) {
    Place p;
    if (mgr.FindObject(obj, &p.index, &p.keySpec, &p.slot) != CKR_OK) return Place{};
    return p;
}

// Containers without objects count too: in RefusedArguments the one made by CreateContainer is
// counted while it is empty.
size_t Count(ContMgrImpl& mgr) {
    std::vector<uint32_t> indexes;
    mgr.ListContainers(indexes);
    return indexes.size();
}

// The private key goes in first because it opens the container; the public key and the certificate
// then join it through the same modulus.
TEST(ContMgrImpl, KeyPairAndCertificateShareOneBlock) {
    ContMgrImpl mgr;
    const CertAndModulus& cert = RsaCert();
    ObjPtr prv = RsaKey(CKO_PRIVATE_KEY, cert.modulus, /*decrypt=*/true);
    ObjPtr pub = RsaKey(CKO_PUBLIC_KEY, cert.modulus, /*encrypt=*/false);
    ObjPtr crt = Certificate(cert.der);

    ASSERT_EQ(CKR_OK, mgr.AddObject(prv, nullptr, nullptr, nullptr));
    const Place p = Where(mgr, prv);
    EXPECT_EQ(0, p.index);
    EXPECT_EQ(kKeySpecExchange, p.keySpec);
    EXPECT_EQ(kSlotPrivateKey, p.slot);
    std::wstring name;
    ASSERT_EQ(CKR_OK, mgr.GetContainerName(0, name));
    // AddObject named the container itself, with GUID text: 32 hex digits and 4 hyphens make 36
    // characters.
    EXPECT_EQ(36u, name.size());

    // The public key joins by modulus, in the private key's block, whatever
    // its own key-spec would be.
    ASSERT_EQ(CKR_OK, mgr.AddObject(pub, nullptr, nullptr, nullptr));
    const Place q = Where(mgr, pub);
    EXPECT_EQ(0, q.index);
    EXPECT_EQ(kKeySpecExchange, q.keySpec);
    EXPECT_EQ(kSlotPublicKey, q.slot);

    // A certificate carries no key-spec, so it takes the block of the key whose modulus it holds.
    ASSERT_EQ(CKR_OK, mgr.AddObject(crt, nullptr, nullptr, nullptr));
    const Place c = Where(mgr, crt);
    EXPECT_EQ(0, c.index);
    EXPECT_EQ(kKeySpecExchange, c.keySpec);
    EXPECT_EQ(kSlotCertificate, c.slot);

    // A second private key with the same modulus: the slot is taken.
    ObjPtr prv2 = RsaKey(CKO_PRIVATE_KEY, cert.modulus, true);
    ASSERT_EQ(CKR_OK, mgr.AddObject(prv2, nullptr, nullptr, nullptr));
    EXPECT_EQ(1, Where(mgr, prv2).index);
    EXPECT_EQ(2u, Count(mgr));

    int counterpart = -1;
    // Containers 0 and 1 now both hold a private key with this modulus; the expected answer is 0,
    // where the public key itself sits.
    EXPECT_TRUE(mgr.FindCounterpartContainer(pub, &counterpart));
    EXPECT_EQ(0, counterpart);
}

// A certificate that fits no key is accepted with CKR_OK but gets no place, so a caller learns of
// it only by looking the object up.
TEST(ContMgrImpl, UnmatchedCertificatesAreNotPlaced) {
    ContMgrImpl mgr;
    ASSERT_EQ(CKR_OK, mgr.AddObject(RsaKey(CKO_PRIVATE_KEY, kModA), nullptr, nullptr, nullptr));
    ObjPtr rsaCert = Certificate(RsaCert().der);
    ObjPtr ecCert = Certificate(MakeSelfSigned(false).der);
    // Five bytes are too short for an X.509 certificate, so no public key can be read from them;
    // the result is the same quiet one.
    ObjPtr junk = Certificate(Bytes{0x30, 0x03, 0x02, 0x01, 0x01});
    for (const ObjPtr& crt : {rsaCert, ecCert, junk}) {
        EXPECT_EQ(CKR_OK, mgr.AddObject(crt, nullptr, nullptr, nullptr));
        EXPECT_EQ(static_cast<CK_RV>(FS_ERR_NO_CONTAINER), mgr.FindObject(crt, nullptr, nullptr, nullptr));
    }
    // The one container is that of the private key; no certificate opened its own.
    EXPECT_EQ(1u, Count(mgr));
}

// A key's CKA_MODULUS and the modulus inside a certificate can match only if both are reduced to
// the same bytes.
TEST(ContMgrImpl, CertificateIdentityIsTheMinimalModulus) {
    Bytes identity;
    ASSERT_EQ(CKR_OK, GetKeyIdentity(Certificate(RsaCert().der).get(), kSlotCertificate, identity));
    EXPECT_EQ(RsaCert().modulus, identity);
    // DER puts a zero byte before an integer whose top bit is set, so a 1024-bit modulus takes 129
    // bytes in the certificate. The identity must be the 128 bytes without it.
    EXPECT_NE(0, identity[0]);
}

TEST(ContMgrImpl, EcKeysMatchByPoint) {
    ContMgrImpl mgr;
    const Bytes point(64, 0x5C);
    ObjPtr prv = EcKey(CKO_PRIVATE_KEY, kOidP256, point);
    ObjPtr pub = EcKey(CKO_PUBLIC_KEY, kOidP256, point);
    // Same curve, different point: only the point can keep this key out of the first container.
    ObjPtr other = EcKey(CKO_PUBLIC_KEY, kOidP256, Bytes(64, 0x11));
    ASSERT_EQ(CKR_OK, mgr.AddObject(prv, nullptr, nullptr, nullptr));
    ASSERT_EQ(CKR_OK, mgr.AddObject(pub, nullptr, nullptr, nullptr));
    ASSERT_EQ(CKR_OK, mgr.AddObject(other, nullptr, nullptr, nullptr));
    EXPECT_EQ(Where(mgr, prv).index, Where(mgr, pub).index);
    EXPECT_NE(Where(mgr, prv).index, Where(mgr, other).index);
    // No usage flag: the key-spec of an unmatched key is its own (0 here).
    EXPECT_EQ(kKeySpecSignature, Where(mgr, prv).keySpec);
}

TEST(ContMgrImpl, KeySpecFollowsUsage) {
    struct Case {
        const char* name;
        CK_OBJECT_CLASS cls;
        // RsaKey stores this as CKA_DECRYPT for a private key and CKA_ENCRYPT for a public one.
        bool usage;
        int keySpec;
    };
    const Case kCases[] = {
        {"private, no decrypt", CKO_PRIVATE_KEY, false, kKeySpecSignature},
        {"private, decrypt", CKO_PRIVATE_KEY, true, kKeySpecExchange},
        {"public, no encrypt", CKO_PUBLIC_KEY, false, kKeySpecSignature},
        {"public, encrypt", CKO_PUBLIC_KEY, true, kKeySpecExchange},
    };
    for (const Case& c : kCases) {
        // A new manager for each case, because all the keys share kModA: a public key would
        // otherwise join an earlier private key's block and take that key-spec instead of its own.
        ContMgrImpl mgr;
        ObjPtr key = RsaKey(c.cls, kModA, c.usage);
        ASSERT_EQ(CKR_OK, mgr.AddObject(key, nullptr, nullptr, nullptr)) << c.name;
        EXPECT_EQ(c.keySpec, Where(mgr, key).keySpec) << c.name;
    }
}

// Reports the first new name as taken, the way two names drawn from the
// same clock second would clash.
class ClashOnce : public ContMgrImpl {
public:
    // AddObject reaches this override when it opens a container, so the base class sees a name
    // already in use and refuses it, and the caller has to try again with another.
    CK_RV CreateContainer(const std::wstring& name, unsigned& index) override {
        ++calls;
        // With an empty map there is no name to clash with and begin() must not be dereferenced,
        // so the very first container is created normally.
        if (calls == 1 && !containers_.empty()) {
            return ContMgrImpl::CreateContainer(containers_.begin()->second.name, index);
        }
        return ContMgrImpl::CreateContainer(name, index);
    }
    int calls = 0;
};

TEST(ContMgrImpl, KeysPlacedTogetherGetTheirOwnContainers) {
    ClashOnce mgr;
    ObjPtr a = RsaKey(CKO_PRIVATE_KEY, kModA);
    ObjPtr b = RsaKey(CKO_PRIVATE_KEY, kModB);
    ASSERT_EQ(CKR_OK, mgr.AddObject(a, nullptr, nullptr, nullptr));
    // Placing the first key already raised the count to 1; without the reset the second key would
    // meet no clash.
    mgr.calls = 0;
    ASSERT_EQ(CKR_OK, mgr.AddObject(b, nullptr, nullptr, nullptr));
    // One refused request and one that succeeded with a new name.
    EXPECT_EQ(2, mgr.calls);
    EXPECT_EQ(0, Where(mgr, a).index);
    EXPECT_EQ(1, Where(mgr, b).index);
    std::wstring n0, n1;
    mgr.GetContainerName(0, n0);
    mgr.GetContainerName(1, n1);
    EXPECT_NE(n0, n1);
}

// A key can be placed by its file id alone: both containers are empty, so there is no modulus to
// match.
TEST(ContMgrImpl, RecordedKeyFidPlacesTheKey) {
    ContMgrImpl mgr;
    unsigned idx = 0;
    ASSERT_EQ(CKR_OK, mgr.CreateContainer(L"first", idx));
    ASSERT_EQ(CKR_OK, mgr.CreateContainer(L"second", idx));
    // Container 1 records private key file 0xA040 in block 0.
    std::vector<uint8_t> fids(kFidFileHeaderSize + 2 * kFidRecordSize, 0);
    fids[0] = kFidFileVersion;
    // Skipping the header and one record leads to container 1. The id is stored low byte first, so
    // 0x40 followed by 0xA0 reads as 0xA040.
    fids[kFidFileHeaderSize + kFidRecordSize + 0] = 0x40;
    fids[kFidFileHeaderSize + kFidRecordSize + 1] = 0xA0;
    // This is a copy, so applying the file ids leaves mgr as it was.
    std::map<uint32_t, ContainerRecord> map = mgr.Containers();
    ASSERT_TRUE(ApplyFidFile(fids, map));

    class Loaded : public ContMgrImpl {
    public:
        // The subclass can set containers_, which lets the manager start from a prepared map as if
        // it had been loaded.
        explicit Loaded(const std::map<uint32_t, ContainerRecord>& m) { containers_ = m; }
    } loaded(map);
    // Exchange key (decrypt): it goes to its own block of container 1.
    ObjPtr key = RsaKey(CKO_PRIVATE_KEY, kModA, true, 0xA040);
    ASSERT_EQ(CKR_OK, loaded.AddObject(key, nullptr, nullptr, nullptr));
    const Place p = Where(loaded, key);
    EXPECT_EQ(1, p.index);
    // The recorded id decides the container, not the block: it was recorded in block 0, yet the
    // key's usage puts it in the exchange block.
    EXPECT_EQ(kKeySpecExchange, p.keySpec);

    // Unrecorded identifiers (0 in every record) match no key, also FID 0.
    ObjPtr zero = RsaKey(CKO_PRIVATE_KEY, kModB);
    // RsaKey leaves the attribute out for id 0, so it is set here to test a key that really
    // carries 0.
    SetUlong(zero, CKA_VENDOR_KEY_FID, 0);
    ASSERT_EQ(CKR_OK, loaded.AddObject(zero, nullptr, nullptr, nullptr));
    // Had 0 counted as a match, the key would have landed in container 0 or 1; it opens container
    // 2 instead.
    EXPECT_EQ(2, Where(loaded, zero).index);
}

// Key-specs run from 0 to 1 and slots from 0 to 2; the cases step just outside these ranges or
// pass objects that have no place in a container.
TEST(ContMgrImpl, RefusedArguments) {
    ContMgrImpl mgr;
    unsigned idx = 0;
    ASSERT_EQ(CKR_OK, mgr.CreateContainer(L"c", idx));
    ObjPtr key = RsaKey(CKO_PRIVATE_KEY, kModA);
    struct Case {
        const char* name;
        ObjPtr obj;
        // The with... flags choose between passing a pointer and passing null; where a flag is
        // false, the value beside it is unused.
        bool withIndex;
        bool withSpec;
        int keySpec;
        bool withSlot;
        int slot;
        CK_RV rv;
    };
    ObjPtr dh = NewObj(CKO_PRIVATE_KEY);
    SetUlong(dh, CKA_KEY_TYPE, CKK_DH);
    ObjPtr attrCert = NewObj(CKO_CERTIFICATE);
    SetUlong(attrCert, CKA_CERTIFICATE_TYPE, CKC_X_509_ATTR_CERT);
    const Case kCases[] = {
        {"slot -1", key, true, true, 0, true, -1, CKR_VENDOR_NOT_SUPPORTED},
        {"slot 3", key, true, true, 0, true, 3, CKR_VENDOR_NOT_SUPPORTED},
        {"direct key-spec -1", key, true, true, -1, true, 0, CKR_VENDOR_NOT_SUPPORTED},
        {"direct key-spec 2", key, true, true, 2, true, 0, CKR_VENDOR_NOT_SUPPORTED},
        {"key-spec 2", key, false, true, 2, false, 0, CKR_VENDOR_NOT_SUPPORTED},
        {"key-spec -5", key, false, true, -5, false, 0, CKR_VENDOR_NOT_SUPPORTED},
        {"data object", NewObj(CKO_DATA), false, false, 0, false, 0, CKR_GENERAL_ERROR},
        {"secret key", NewObj(CKO_SECRET_KEY), false, false, 0, false, 0, CKR_GENERAL_ERROR},
        {"DH key", dh, false, false, 0, false, 0, CKR_GENERAL_ERROR},
        {"attribute certificate", attrCert, false, false, 0, false, 0, CKR_GENERAL_ERROR},
        {"no class", std::make_shared<IObj>(), false, false, 0, false, 0, CKR_VENDOR_NOT_FOUND},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(c.rv, mgr.AddObject(c.obj, c.withIndex ? &idx : nullptr,
                                      c.withSpec ? &c.keySpec : nullptr,
                                      c.withSlot ? &c.slot : nullptr))
            << c.name;
    }
    // Only the container made at the top is left, so no refused call opened another.
    EXPECT_EQ(1u, Count(mgr));

    ObjPtr out;
    for (int keySpec : {-1, 2}) EXPECT_EQ(CKR_ARGUMENTS_BAD, mgr.GetObject(0, keySpec, 0, out));
    for (int slot : {-1, 3}) EXPECT_EQ(CKR_ARGUMENTS_BAD, mgr.GetObject(0, 0, slot, out));
    // Key-spec and slot are valid here, so the missing container alone causes the error.
    EXPECT_EQ(static_cast<CK_RV>(CKR_VENDOR_NO_CONTAINER), mgr.GetObject(7, 0, 0, out));
}

// Only keys hold a container open: with dropEmpty 1 it goes although the certificate is still
// inside, with 0 it stays.
TEST(ContMgrImpl, RemovingTheLastKeyDropsTheContainerOnlyWhenAsked) {
    const CertAndModulus& cert = RsaCert();
    for (int dropEmpty : {0, 1}) {
        ContMgrImpl mgr;
        ObjPtr prv = RsaKey(CKO_PRIVATE_KEY, cert.modulus);
        ObjPtr crt = Certificate(cert.der);
        ASSERT_EQ(CKR_OK, mgr.AddObject(prv, nullptr, nullptr, nullptr));
        ASSERT_EQ(CKR_OK, mgr.AddObject(crt, nullptr, nullptr, nullptr));
        ASSERT_EQ(CKR_OK, mgr.RemoveObject(prv, dropEmpty));
        EXPECT_EQ(dropEmpty == 1 ? 0u : 1u, Count(mgr)) << dropEmpty;
        // Removing an object held nowhere is no error.
        EXPECT_EQ(CKR_OK, mgr.RemoveObject(prv, dropEmpty));
    }
}

TEST(ContMgrImpl, CreateReusesGapsAndReportsTakenNames) {
    ContMgrImpl mgr;
    // No call here should give 99, so a later match shows that idx was written.
    unsigned idx = 99;
    ASSERT_EQ(CKR_OK, mgr.CreateContainer(L"a", idx));
    ASSERT_EQ(CKR_OK, mgr.CreateContainer(L"b", idx));
    ASSERT_EQ(CKR_OK, mgr.CreateContainer(L"c", idx));
    EXPECT_EQ(2u, idx);
    ASSERT_EQ(CKR_OK, mgr.DeleteContainer(1));
    // The name check comes before the free index is used: index 1 is still there for the next new
    // name.
    EXPECT_EQ(static_cast<CK_RV>(CKR_VENDOR_ALREADY_EXISTS), mgr.CreateContainer(L"c", idx));
    EXPECT_EQ(2u, idx);
    ASSERT_EQ(CKR_OK, mgr.CreateContainer(L"d", idx));
    EXPECT_EQ(1u, idx);
    int found = -1;
    EXPECT_EQ(CKR_OK, mgr.FindContainer(L"d", found));
    EXPECT_EQ(1, found);
    EXPECT_EQ(static_cast<CK_RV>(FS_ERR_NO_CONTAINER), mgr.FindContainer(L"b", found));
    std::wstring name;
    EXPECT_EQ(static_cast<CK_RV>(FS_ERR_NO_CONTAINER), mgr.GetContainerName(7, name));
}

// The full name stays in name, while rawName takes at most kContainerNameMaxChars characters and
// needs one more element for the closing zero.
TEST(ContainerRecord, LongNamesDoNotOverrunTheRawName) {
    ContainerRecord record;
    const std::wstring longName(45, L'\x263A');
    record.SetName(longName);
    EXPECT_EQ(longName, record.name);
    for (size_t i = 0; i < kContainerNameMaxChars; ++i) EXPECT_EQ(0x263A, record.rawName[i]);
    EXPECT_EQ(0, record.rawName[kContainerNameMaxChars]);
}

// SetKeyFid compares the recorded id with that of the key held in the slot and empties the slot
// when they differ, since the object then describes another key file.
TEST(ContainerRecord, RecordedFidEmptiesAReplacedKey) {
    struct Case {
        const char* name;
        uint32_t heldFid;  // 0: the key has none
        uint32_t recorded;
        bool kept;
    };
    const Case kCases[] = {
        {"same file", 0xA020, 0xA020, true},
        {"replaced file", 0xA020, 0xA040, false},
        {"recorded 0", 0xA020, 0, false},
        {"key without file id", 0, 0xA020, false},
    };
    for (const Case& c : kCases) {
        ContainerRecord record;
        ObjPtr key = RsaKey(CKO_PRIVATE_KEY, kModA, false, c.heldFid);
        record.blocks[0].objects[kSlotPrivateKey] = key;
        record.SetKeyFid(c.recorded, 0, kSlotPrivateKey);
        EXPECT_EQ(c.kept, record.blocks[0].objects[kSlotPrivateKey] != nullptr) << c.name;
        // After a drop GetKeyFid gives 0 even when 0xA040 was recorded, so its answer comes from
        // the held key and not from the record.
        EXPECT_EQ(c.kept ? c.heldFid : 0u, record.GetKeyFid(0, kSlotPrivateKey)) << c.name;
    }
}

TEST(ContMgrImpl, NewNamesAreUpperCaseGuidText) {
    const std::wstring a = MakeContainerName();
    const std::wstring b = MakeContainerName();
    EXPECT_NE(a, b);
    ASSERT_EQ(36u, a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        // GUID groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 13, 18 and 23.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(L'-', a[i]) << i;
        } else {
            EXPECT_TRUE(std::iswxdigit(a[i]) && !std::iswlower(a[i])) << i;
        }
    }
}

}  // namespace
