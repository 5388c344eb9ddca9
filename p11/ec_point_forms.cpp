#include "p11/ec_point_forms.h"

#include <cstring>

#include "common/curve_oids.h"

namespace {

constexpr uint8_t kUncompressed = 0x04;
constexpr uint8_t kOctetStringTag = 0x04;
constexpr uint8_t kLongFormBit = 0x80;

struct Curve {
    const uint8_t* prefix;  // kCurveOidLen bytes
    size_t coordLen;
};

// The named-curve OIDs, as CKA_EC_PARAMS begins.
const Curve kCurves[] = {
    {kP256CurveOid, 32},
    {kP192CurveOid, 24},
};

// The DER length at p (at most two length bytes, which any point fits):
// its value and the bytes it takes. False when it is not a valid length.
bool ReadDerLength(const uint8_t* p, size_t avail, size_t* value, size_t* used) {
    if (avail == 0) return false;
    if ((p[0] & kLongFormBit) == 0) {
        *value = p[0];
        *used = 1;
        return true;
    }
    const size_t n = p[0] & ~kLongFormBit;
    if (n == 0 || n > 2 || n >= avail) return false;
    size_t v = 0;
    for (size_t i = 1; i <= n; ++i) v = (v << 8) | p[i];
    // Shortest form only: 0x81 for 128..255, 0x82 above.
    if (v < kLongFormBit || (n == 2 && v <= 0xFF)) return false;
    *value = v;
    *used = 1 + n;
    return true;
}

void AppendDerLength(SecureBytes& out, size_t len) {
    if (len < kLongFormBit) {
        out.push_back(static_cast<uint8_t>(len));
    } else if (len <= 0xFF) {
        out.push_back(kLongFormBit | 1);
        out.push_back(static_cast<uint8_t>(len));
    } else {
        out.push_back(kLongFormBit | 2);
        out.push_back(static_cast<uint8_t>(len >> 8));
        out.push_back(static_cast<uint8_t>(len));
    }
}

// The content of a DER OCTET STRING that spans the whole value.
bool OctetStringContent(const uint8_t* value, size_t len, const uint8_t** content,
                        size_t* contentLen) {
    if (len < 2 || value[0] != kOctetStringTag) return false;
    size_t inner = 0;
    size_t used = 0;
    if (!ReadDerLength(value + 1, len - 1, &inner, &used) || 1 + used + inner != len) return false;
    *content = value + 1 + used;
    *contentLen = inner;
    return true;
}

bool Assign(const uint8_t* xy, size_t len, SecureBytes& out) {
    out.assign(xy, xy + len);
    return true;
}

}  // namespace

size_t EcCoordinateLength(const uint8_t* params, size_t len) {
    if (params == nullptr || len < kCurveOidLen) return 0;
    for (const Curve& c : kCurves) {
        if (memcmp(params, c.prefix, kCurveOidLen) == 0) return c.coordLen;
    }
    return 0;
}

bool NormalizeEcPoint(const uint8_t* value, size_t len, size_t coordLen, SecureBytes& xy) {
    xy.clear();
    if (value == nullptr || len == 0) return false;
    if (coordLen != 0) {
        // The three forms have distinct lengths for a given curve.
        const size_t n = 2 * coordLen;
        if (len == n) return Assign(value, n, xy);
        if (len == n + 1 && value[0] == kUncompressed) return Assign(value + 1, n, xy);
        const uint8_t* content = nullptr;
        size_t contentLen = 0;
        if (len == n + 3 && OctetStringContent(value, len, &content, &contentLen) &&
            contentLen == n + 1 && content[0] == kUncompressed)
            return Assign(content + 1, n, xy);
        return false;
    }
    // Any curve: the DER form first (it may have either parity once its
    // length takes two bytes), then 04 || x || y, then x || y.
    const uint8_t* content = nullptr;
    size_t contentLen = 0;
    if (OctetStringContent(value, len, &content, &contentLen) && contentLen % 2 == 1 &&
        content[0] == kUncompressed)
        return Assign(content + 1, contentLen - 1, xy);
    if (len % 2 == 1) return len > 1 && value[0] == kUncompressed && Assign(value + 1, len - 1, xy);
    return Assign(value, len, xy);
}

SecureBytes EcPointDer(const SecureBytes& stored) {
    SecureBytes xy;
    if (!NormalizeEcPoint(stored.data(), stored.size(), 0, xy)) xy = stored;
    SecureBytes out;
    out.reserve(xy.size() + 4);
    out.push_back(kOctetStringTag);
    AppendDerLength(out, xy.size() + 1);
    out.push_back(kUncompressed);
    out.insert(out.end(), xy.begin(), xy.end());
    return out;
}
