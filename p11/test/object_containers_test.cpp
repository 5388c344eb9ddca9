// Container names of token objects and the placement of RSA keys that share
// a modulus, against a formatted virtual card.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test/container_objects.h"
#include "common/util/convert.h"
#include "p11/object_matching.h"
#include "p11/test/object_templates.h"
#include "p11/test/session_card_fixture.h"

namespace {

using object_test::Bytes;
using object_test::Tmpl;

class ContainerSessions : public session_card::UserSession {
protected:
    CK_OBJECT_HANDLE Create(Tmpl t) {
        CK_OBJECT_HANDLE o = CK_INVALID_HANDLE;
        EXPECT_EQ(CKR_OK, C_CreateObject(h_, t.data(), t.size(), &o));
        return o;
    }
    std::vector<CK_OBJECT_HANDLE> Find(Tmpl t) { return object_test::FindAll(h_, t); }
    // The container name, or "" with the call's code in *rv.
    std::string Name(CK_OBJECT_HANDLE o, CK_RV* rv = nullptr) {
        char buf[64];
        CK_ATTRIBUTE a = {CKA_CONTAINER_NAME, buf, sizeof(buf)};
        const CK_RV got = C_GetAttributeValue(h_, o, &a, 1);
        if (rv != nullptr) *rv = got;
        if (got != CKR_OK) return "";
        return std::string(buf, a.ulValueLen);
    }
    static std::string Guid(const Bytes& bytes) {
        std::string hex;
        BytesToHexString(bytes.data(), static_cast<int>(bytes.size()), hex);
        return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
               hex.substr(16, 4) + "-" + hex.substr(20, 12);
    }
};

// A certificate in no container is named after its public key; objects that
// are neither in a container nor certificates have no name.
TEST_F(ContainerSessions, NamesOutsideAnyContainer) {
    const container_test::CertAndModulus cert = container_test::MakeSelfSigned(true);
    const CK_OBJECT_HANDLE c = Create(object_test::Certificate(true, cert.der, Bytes{1}));
    const std::string name = Guid(Bytes(cert.modulus.begin(), cert.modulus.begin() + 16));
    EXPECT_EQ(name, Name(c));

    CK_ATTRIBUTE query = {CKA_CONTAINER_NAME, nullptr, 0};
    EXPECT_EQ(CKR_OK, C_GetAttributeValue(h_, c, &query, 1));
    EXPECT_EQ(kContainerNameTextLength, query.ulValueLen);
    char small[8];
    CK_ATTRIBUTE tooSmall = {CKA_CONTAINER_NAME, small, sizeof(small)};
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, C_GetAttributeValue(h_, c, &tooSmall, 1));
    EXPECT_EQ(kContainerNameTextLength, tooSmall.ulValueLen);

    // A value too short for a whole name gives a short one.
    const CK_OBJECT_HANDLE shortCert =
        Create(object_test::Certificate(true, Bytes{1, 2, 3, 4, 5}, Bytes{2}));
    EXPECT_EQ("01020304-05---", Name(shortCert));

    CK_RV rv = CKR_OK;
    const CK_OBJECT_HANDLE data = Create(object_test::DataObject(true, "d"));
    EXPECT_EQ("", Name(data, &rv));
    EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, rv);

    EXPECT_EQ((std::vector<CK_OBJECT_HANDLE>{c, shortCert}),
              Find(Tmpl().Null(CKA_CONTAINER_NAME, 0)));
}

// A search by name: no value asks for any name, a shorter value for the
// names that begin with it; the name with its terminating zero is the longest
// value that can match.
TEST_F(ContainerSessions, SearchByContainerName) {
    const object_test::RsaParts& k = object_test::NewRsaKey(1024);
    const CK_OBJECT_HANDLE priv = Create(object_test::RsaPrivateKey(true, k, Bytes{1}));
    const CK_OBJECT_HANDLE pub = Create(object_test::RsaPublicKey(true, k, Bytes{1}));
    Create(object_test::DataObject(true, "no name"));
    const std::string name = Name(priv);
    ASSERT_EQ(kContainerNameTextLength, name.size());
    EXPECT_EQ(name, Name(pub));
    const std::vector<CK_OBJECT_HANDLE> both = {priv, pub};

    const Bytes full(name.begin(), name.end());
    Bytes zero = full;
    zero.push_back(0);
    Bytes tooLong = zero;
    tooLong.push_back('X');
    Bytes otherPrefix(full.begin(), full.begin() + 8);
    otherPrefix[0] = otherPrefix[0] == 'A' ? 'B' : 'A';
    struct Case {
        const char* name;
        Tmpl tmpl;
        std::vector<CK_OBJECT_HANDLE> expected;
    };
    const Case kCases[] = {
        {"any name", Tmpl().Null(CKA_CONTAINER_NAME, 0), both},
        {"first 8 characters", Tmpl().Data(CKA_CONTAINER_NAME, Bytes(full.begin(), full.begin() + 8)),
         both},
        {"another prefix", Tmpl().Data(CKA_CONTAINER_NAME, otherPrefix), {}},
        {"whole name", Tmpl().Data(CKA_CONTAINER_NAME, full), both},
        {"name and zero", Tmpl().Data(CKA_CONTAINER_NAME, zero), both},
        {"longer than name and zero", Tmpl().Data(CKA_CONTAINER_NAME, tooLong), {}},
        {"name and class", Tmpl().Data(CKA_CONTAINER_NAME, full).Ulong(CKA_CLASS, CKO_PUBLIC_KEY),
         {pub}},
    };
    for (const Case& c : kCases) EXPECT_EQ(c.expected, Find(c.tmpl)) << c.name;
}

// A second private key with the modulus of one the token holds joins the
// container of its public key; without a counterpart it gets a container of
// its own. Both keys stay on the token.
TEST_F(ContainerSessions, KeysSharingAModulus) {
    const object_test::RsaParts& k = object_test::NewRsaKey(1024);
    const CK_OBJECT_HANDLE first = Create(object_test::RsaPrivateKey(true, k, Bytes{1}));
    const CK_OBJECT_HANDLE pub = Create(object_test::RsaPublicKey(true, k, Bytes{1}));
    const CK_OBJECT_HANDLE second = Create(object_test::RsaPrivateKey(true, k, Bytes{2}));
    EXPECT_EQ(Name(pub), Name(second));
    Tmpl privateKeys = Tmpl().Ulong(CKA_CLASS, CKO_PRIVATE_KEY);
    EXPECT_EQ((std::vector<CK_OBJECT_HANDLE>{first, second}), Find(privateKeys));

    const object_test::RsaParts& other = object_test::NewRsaKey(1024);
    const CK_OBJECT_HANDLE a = Create(object_test::RsaPrivateKey(true, other, Bytes{3}));
    const CK_OBJECT_HANDLE b = Create(object_test::RsaPrivateKey(true, other, Bytes{4}, false));
    const std::string nameA = Name(a);
    const std::string nameB = Name(b);
    EXPECT_EQ(kContainerNameTextLength, nameB.size());
    EXPECT_NE(nameA, nameB);
    EXPECT_NE(Name(pub), nameB);
    EXPECT_EQ((std::vector<CK_OBJECT_HANDLE>{first, second, a, b}), Find(privateKeys));
}

}  // namespace
