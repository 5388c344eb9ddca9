// The forms in which callers hand over CKA_EC_POINT, and the one in which it
// is answered. Objects keep the point as the bare x || y; callers give it as
// x || y, as 04 || x || y or as the DER OCTET STRING holding 04 || x || y,
// and read it back as that DER OCTET STRING.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/util/secure_bytes.h"

// Byte length of one coordinate of the curve CKA_EC_PARAMS names: 32 for
// P-256, 24 for P-192, 0 for a value naming neither.
size_t EcCoordinateLength(const uint8_t* params, size_t len);

// x || y from any of the three forms. With coordLen given (the key's curve)
// the point must have coordinates of that length; with 0 any even-length
// x || y is taken. False, with xy left empty, for anything else.
bool NormalizeEcPoint(const uint8_t* value, size_t len, size_t coordLen, SecureBytes& xy);

// The DER OCTET STRING of 04 || x || y for a kept point. A kept value that is
// already in one of the caller forms is answered by its x || y.
SecureBytes EcPointDer(const SecureBytes& stored);
