// The forms of CKA_EC_POINT taken from callers, and the DER answer.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "p11/ec_point_forms.h"

namespace {

using Bytes = std::vector<uint8_t>;

// kP192 differs from kP256 in its last byte only, so a lookup has to compare the whole identifier
// to tell the two lengths apart.
const Bytes kP256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const Bytes kP192 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01};
const Bytes kP384 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};

// x || y of 2 * coord bytes counting up from first.
Bytes Point(size_t coord, uint8_t first) {
    Bytes xy(2 * coord);
    // Point(32, 0x10) gives x as 0x10 to 0x2F and y as 0x30 to 0x4F. No byte repeats within a
    // point used here, so a shifted or swapped half shows up.
    for (size_t i = 0; i < xy.size(); ++i) xy[i] = static_cast<uint8_t>(first + i);
    return xy;
}

Bytes Cat(const Bytes& head, const Bytes& tail) {
    Bytes out = head;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

TEST(EcCoordinateLength, NamedCurves) {
    EXPECT_EQ(32u, EcCoordinateLength(kP256.data(), kP256.size()));
    EXPECT_EQ(24u, EcCoordinateLength(kP192.data(), kP192.size()));
    // Bytes after a complete identifier do not spoil the match, while an identifier cut by one
    // byte gives 0.
    const Bytes longer = Cat(kP256, Bytes{0x05, 0x00});
    EXPECT_EQ(32u, EcCoordinateLength(longer.data(), longer.size()));
    // An unmatched curve yields 0, the same value that makes NormalizeEcPoint take points of any
    // curve in the rows below.
    EXPECT_EQ(0u, EcCoordinateLength(kP384.data(), kP384.size()));
    EXPECT_EQ(0u, EcCoordinateLength(kP256.data(), kP256.size() - 1));
    EXPECT_EQ(0u, EcCoordinateLength(nullptr, 0));
}

TEST(NormalizeEcPoint, FormsAndLengths) {
    const Bytes p256 = Point(32, 0x10);
    const Bytes p192 = Point(24, 0x20);
    // x starting 3F 04: the bare 04 || x || y then begins like a DER string.
    Bytes lowX = Point(32, 0x00);
    // 0x3F is 63, exactly what remains of the 65-byte bare form after two bytes, so even the DER
    // length fits. Only the known coordinate length of 32 settles the reading.
    lowX[0] = 0x3F;
    lowX[1] = 0x04;
    // With its 04 this point takes 133 bytes, 0x85, which is above 127 and so needs the two-byte
    // DER length 81 85.
    const Bytes p521 = Point(66, 0x01);

    struct Case {
        const char* name;
        Bytes value;
        size_t coord;
        bool ok;
        Bytes xy;
    };
    // The DER length counts the 04 too: 0x41 is 1 + 64 and 0x31 is 1 + 48. With coord 0 a fitting
    // DER header wins over the bare forms: the 51 bytes of the short DER row could also pass for
    // 04 and 50 bytes of point.
    const Case kCases[] = {
        {"P-256 x || y", p256, 32, true, p256},
        {"P-256 04 || x || y", Cat({0x04}, p256), 32, true, p256},
        {"P-256 DER", Cat({0x04, 0x41, 0x04}, p256), 32, true, p256},
        {"P-256 04 || x || y, x below 0x40", Cat({0x04}, lowX), 32, true, lowX},
        {"P-256 DER, x below 0x40", Cat({0x04, 0x41, 0x04}, lowX), 32, true, lowX},
        {"P-192 x || y", p192, 24, true, p192},
        {"P-192 04 || x || y", Cat({0x04}, p192), 24, true, p192},
        {"P-192 DER", Cat({0x04, 0x31, 0x04}, p192), 24, true, p192},
        {"P-192 point for a P-256 key", p192, 32, false, {}},
        {"P-256 DER for a P-192 key", Cat({0x04, 0x41, 0x04}, p256), 24, false, {}},
        {"one byte short", Bytes(p256.begin() + 1, p256.end()), 32, false, {}},
        {"one byte long", Cat({0x00, 0x00}, p256), 32, false, {}},
        {"compressed form", Cat({0x02}, Bytes(p256.begin(), p256.begin() + 32)), 32, false, {}},
        {"format byte 05", Cat({0x05}, p256), 32, false, {}},
        {"DER of a compressed point", Cat({0x04, 0x41, 0x02}, p256), 32, false, {}},
        {"DER with a wrong length", Cat({0x04, 0x40, 0x04}, p256), 32, false, {}},
        {"DER with another tag", Cat({0x03, 0x41, 0x04}, p256), 32, false, {}},
        {"empty", {}, 32, false, {}},
        {"any curve, x || y", Point(33, 1), 0, true, Point(33, 1)},
        {"any curve, 04 || x || y", Cat({0x04}, p256), 0, true, p256},
        {"any curve, short DER", Cat({0x04, 0x31, 0x04}, p192), 0, true, p192},
        {"any curve, long DER", Cat({0x04, 0x81, 0x85, 0x04}, p521), 0, true, p521},
        {"any curve, odd without 04", Cat({0x05}, p256), 0, false, {}},
        {"any curve, 04 alone", {0x04}, 0, false, {}},
    };
    for (const Case& c : kCases) {
        // Starts with three stray bytes, so a success must replace the output instead of
        // appending, and a refusal must leave it empty.
        SecureBytes xy(3, 0xEE);
        EXPECT_EQ(c.ok, NormalizeEcPoint(c.value.data(), c.value.size(), c.coord, xy)) << c.name;
        EXPECT_EQ(c.xy, Bytes(xy.begin(), xy.end())) << c.name;
    }
}

TEST(EcPointDer, WrapsTheKeptPoint) {
    const Bytes p256 = Point(32, 0x10);
    const Bytes p192 = Point(24, 0x20);
    const Bytes p521 = Point(66, 0x01);
    struct Case {
        const char* name;
        Bytes stored;
        Bytes der;
    };
    // The last row stores 65 bytes that already begin with 04 and expects the same DER as the
    // first, so no second 04 may be added.
    const Case kCases[] = {
        {"P-256", p256, Cat({0x04, 0x41, 0x04}, p256)},
        {"P-192", p192, Cat({0x04, 0x31, 0x04}, p192)},
        {"a curve whose length takes two bytes", p521, Cat({0x04, 0x81, 0x85, 0x04}, p521)},
        {"kept with its 04", Cat({0x04}, p256), Cat({0x04, 0x41, 0x04}, p256)},
    };
    for (const Case& c : kCases) {
        // The expected strings have the DER form that NormalizeEcPoint accepts above, so a point
        // read back can be passed in again.
        const SecureBytes der = EcPointDer(SecureBytes(c.stored.begin(), c.stored.end()));
        EXPECT_EQ(c.der, Bytes(der.begin(), der.end())) << c.name;
    }
}

}  // namespace
