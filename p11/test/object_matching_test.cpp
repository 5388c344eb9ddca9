// Matching objects against search templates, on objects held in memory.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test/container_objects.h"
#include "p11/object_matching.h"
#include "p11/test/object_templates.h"

namespace {

using object_test::Bytes;
using object_test::Tmpl;

// Bytes counting up from first, wrapping after 255: Sequence(128, 7) runs from 7 to 134. A shorter
// run is a prefix of a longer one with the same start, and runs with different starts differ at
// each position.
Bytes Sequence(size_t n, uint8_t first) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// Fills one byte more than rest with first, then copies rest over all but the leading byte. Nested
// calls build an encoding from the inside out.
Bytes Prefixed(uint8_t first, const Bytes& rest) {
    Bytes b(rest.size() + 1, first);
    std::copy(rest.begin(), rest.end(), b.begin() + 1);
    return b;
}

TEST(MatchObjectToTemplate, EntriesByType) {
    // 64 bytes are the two coordinates of a P-256 point. The first one is 1, so the bare point
    // cannot be mistaken for one that already carries the 0x04 prefix.
    const Bytes point = Sequence(64, 1);
    const ObjPtr cert = container_test::Certificate(Bytes{0x30, 0x00});
    container_test::SetBool(cert, CKA_TOKEN, true);
    // Certificate and key both get an empty id, so the empty-id entries below match either and the
    // class entry after them decides.
    cert->SetAttribute(CKA_ID, nullptr, 0);
    const ObjPtr key = container_test::RsaKey(CKO_PRIVATE_KEY, Sequence(128, 7));
    key->SetAttribute(CKA_ID, nullptr, 0);
    const ObjPtr ec = container_test::EcKey(CKO_PUBLIC_KEY, container_test::kOidP256, point);

    const uint32_t certClass32 = CKO_CERTIFICATE;
    const uint16_t certClass16 = CKO_CERTIFICATE;
    struct Case {
        const char* name;
        Tmpl tmpl;
        ObjPtr obj;
        bool expected;
    };
    // In the DER cases 0x04 is the octet string tag and 0x41 the length 65, that is the point's
    // own 0x04 and its 64 bytes; 0x42 claims one byte too many. The accepted forms are thus 64, 65
    // and 67 bytes long, and the 66 bytes of the two-bytes-long case fit none. The values above 32
    // bits have low halves that would match, so a comparison that cut them to 32 bits would fail
    // here. The short modulus and short point are prefixes of the stored values, so only their
    // length is wrong.
    const Case kCases[] = {
        {"empty template", Tmpl(), cert, true},
        {"class in 8 bytes", Tmpl().Ulong(CKA_CLASS, CKO_CERTIFICATE), cert, true},
        {"class in 8 bytes, other class", Tmpl().Ulong(CKA_CLASS, CKO_CERTIFICATE), key, false},
        {"class in 4 bytes",
         Tmpl().Raw(CKA_CLASS, reinterpret_cast<const uint8_t*>(&certClass32), 4), cert, true},
        {"class in 2 bytes",
         Tmpl().Raw(CKA_CLASS, reinterpret_cast<const uint8_t*>(&certClass16), 2), cert, false},
        {"class with high bits", Tmpl().Ulong(CKA_CLASS, 0x100000000ul | CKO_CERTIFICATE), cert,
         false},
        // An empty value that matches goes on to the next entry.
        {"empty id, private-key class, certificate",
         Tmpl().Data(CKA_ID, Bytes()).Ulong(CKA_CLASS, CKO_PRIVATE_KEY), cert, false},
        {"empty id, private-key class, key",
         Tmpl().Data(CKA_ID, Bytes()).Ulong(CKA_CLASS, CKO_PRIVATE_KEY), key, true},
        {"point with 0x04", Tmpl().Data(CKA_EC_POINT, Prefixed(0x04, point)), ec, true},
        {"point without 0x04", Tmpl().Data(CKA_EC_POINT, point), ec, true},
        {"point in DER", Tmpl().Data(CKA_EC_POINT, Prefixed(0x04, Prefixed(0x41, Prefixed(0x04, point)))),
         ec, true},
        {"point in DER with a wrong length",
         Tmpl().Data(CKA_EC_POINT, Prefixed(0x04, Prefixed(0x42, Prefixed(0x04, point)))), ec, false},
        {"another point in DER",
         Tmpl().Data(CKA_EC_POINT, Prefixed(0x04, Prefixed(0x41, Prefixed(0x04, Sequence(64, 2))))),
         ec, false},
        {"point with another first byte", Tmpl().Data(CKA_EC_POINT, Prefixed(0x05, point)), ec,
         false},
        {"point one byte short", Tmpl().Data(CKA_EC_POINT, Sequence(63, 1)), ec, false},
        {"point two bytes long", Tmpl().Data(CKA_EC_POINT, Prefixed(0x04, Prefixed(0x04, point))),
         ec, false},
        {"modulus equal", Tmpl().Data(CKA_MODULUS, Sequence(128, 7)), key, true},
        {"modulus one byte short", Tmpl().Data(CKA_MODULUS, Sequence(127, 7)), key, false},
        {"attribute the object lacks", Tmpl().Data(CKA_LABEL, Bytes()), key, false},
        {"type above 32 bits", Tmpl().Data(0x100000000ul | CKA_ID, Bytes()), key, false},
        {"container name without a slot", Tmpl().Null(CKA_CONTAINER_NAME, 0), key, false},
    };
    for (const Case& c : kCases) {
        // The table is const while data() is not, so each case works on a copy, whose entries
        // point at its own values. The filter is given a pointer into t, so t has to outlive it.
        // The null third member is the absent slot that the container-name case depends on.
        Tmpl t = c.tmpl;
        const FindTemplateFilter filter{t.data(), t.size(), nullptr};
        EXPECT_EQ(c.expected, MatchObjectToTemplate(filter, c.obj)) << c.name;
    }
}

TEST(MatchModulusAndClass, NeedsBothAndTheSameBytes) {
    const Bytes n = Sequence(128, 3);
    const ObjPtr key = container_test::RsaKey(CKO_PRIVATE_KEY, n);
    EXPECT_TRUE(MatchModulusAndClass(ModulusClassKey(n, CKO_PRIVATE_KEY), key));
    EXPECT_FALSE(MatchModulusAndClass(ModulusClassKey(n, CKO_PUBLIC_KEY), key));
    // The first wrong modulus has the right length but other bytes; the next equals the first 127
    // bytes of n, so a comparison over the shorter length would accept it.
    EXPECT_FALSE(MatchModulusAndClass(ModulusClassKey(Sequence(128, 4), CKO_PRIVATE_KEY), key));
    EXPECT_FALSE(MatchModulusAndClass(ModulusClassKey(Sequence(127, 3), CKO_PRIVATE_KEY), key));
    // The class agrees and the searched modulus is empty, yet an object without a modulus must not
    // count as having an empty one.
    const ObjPtr noModulus = container_test::NewObj(CKO_PRIVATE_KEY);
    EXPECT_FALSE(MatchModulusAndClass(ModulusClassKey(Bytes(), CKO_PRIVATE_KEY), noModulus));
}

// Names come from the random source: never twice the same, always in the
// GUID text form.
TEST(MakeRandomContainerName, FreshGuidTextEachTime) {
    std::vector<std::wstring> names;
    for (int i = 0; i < 64; ++i) {
        const std::wstring name = MakeRandomContainerName();
        // Stops the test on a wrong length, before the positions are checked against the GUID
        // layout.
        ASSERT_EQ(kContainerNameTextLength, name.size());
        for (size_t pos = 0; pos < name.size(); ++pos) {
            const wchar_t ch = name[pos];
            // The groups have 8, 4, 4, 4 and 12 digits, which puts the dashes at 8, 13, 18 and 23.
            // Digits above 9 must be upper case.
            if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
                EXPECT_EQ(L'-', ch) << pos;
            } else {
                EXPECT_TRUE((ch >= L'0' && ch <= L'9') || (ch >= L'A' && ch <= L'F')) << pos;
            }
        }
        // Each name is compared with all earlier ones, 2016 pairs for 64 names, so a repeat is
        // found even when the two are not neighbours.
        for (const std::wstring& earlier : names) ASSERT_NE(earlier, name);
        names.push_back(name);
    }
}

}  // namespace
