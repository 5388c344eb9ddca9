/*
 * Generates, fills and reads the keys held by key-pair files. The commands check P1 P2 and the
 * data length first, then find the file by its FID, then test its access condition, and only after
 * that touch the key. Generation splits a fresh key between a private and a public file, the
 * component commands store one part taken from the command data, and the read answers from
 * public-key files alone. A refusal returns before any file is changed.
 */
#include "vcard/key_pair_commands.h"

#include "vcard/card_crypto.h"
#include "vcard/status_words.h"

namespace vcard {
namespace {

constexpr size_t kFidLen = 2;
constexpr size_t kGenerateLen = 7;  // type, bits (2), private FID, public FID
constexpr uint8_t kTypeRsa = 0x01;
constexpr uint8_t kTypeEc = 0x02;
constexpr unsigned kRsaMinBits = 512;
constexpr unsigned kRsaMaxBits = 2048;
constexpr unsigned kRsaBitsStep = 64;
constexpr unsigned kP192Bits = 192;
constexpr unsigned kP256Bits = 256;

constexpr uint8_t kRsaExponent = 0x01;
constexpr uint8_t kRsaModulus = 0x02;
constexpr uint8_t kRsaPrivateExponent = 0x03;
constexpr size_t kRsaMaxExponentLen = 8;
constexpr uint8_t kRsaMinExponent = 3;
constexpr size_t kRsaMinModulusLen = kRsaMinBits / 8;
constexpr size_t kRsaMaxModulusLen = kRsaMaxBits / 8;

constexpr uint8_t kEcPrivateValue = 0x01;
constexpr uint8_t kEcPublicPoint = 0x02;

// Tags of the READ PUBLIC KEY answer: the RSA exponent and modulus (the
// modulus always with a two-byte length), the EC coordinates.
constexpr uint8_t kTagExponent = 0x81;
constexpr uint8_t kTagModulus = 0x82;
constexpr uint8_t kTwoByteLength = 0x82;
constexpr uint8_t kTagPointX = 0x86;
constexpr uint8_t kTagPointY = 0x87;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// An all-zero input gives an empty buffer, which the callers refuse. Example: 00 01 00 01 becomes
// 01 00 01.
SecureBytes WithoutLeadingZeros(const uint8_t* p, size_t n) {
    while (n > 0 && *p == 0) {
        ++p;
        --n;
    }
    return SecureBytes(p, p + n);
}

// The first byte must not be zero, as WithoutLeadingZeros guarantees; otherwise the loop would
// never end. Example: 64 bytes starting with 0x40 need one shift, so the result is 512 - 1 = 511.
size_t BitLength(const SecureBytes& v) {
    if (v.empty()) return 0;
    size_t bits = v.size() * 8;
    for (uint8_t top = v[0]; (top & 0x80) == 0; top = static_cast<uint8_t>(top << 1)) --bits;
    return bits;
}

bool IsOdd(const SecureBytes& v) { return !v.empty() && (v.back() & 1) != 0; }

// The key-pair file a component command names in its first two data bytes,
// writable under its access condition.
uint16_t WritableFile(CardContext& ctx, const Command& cmd, FileType a, FileType b, FileNode** out) {
    // The callers have already refused data of two bytes or fewer, so reading the FID stays in
    // bounds.
    FileNode* node = ctx.fs.FindForSelect(ctx.CurrentDf(), Be16(cmd.data.data()));
    if (node == nullptr) return sw::kFileNotFound;
    if (node->type != a && node->type != b) return sw::kIncompatibleFile;
    if (!ctx.security.Allows(node->access[kAcKeyPairWrite])) return sw::kSecurityNotSatisfied;
    *out = node;
    return sw::kOk;
}

uint16_t GenerateRsa(FileNode* prv, FileNode* pub, unsigned bits) {
    // The size fields of both files cap the bit count, so the smaller one decides. In steps of 64,
    // 512 and 576 pass, while 1000 fails because 1000 % 64 is 40.
    if (bits < kRsaMinBits || bits > kRsaMaxBits || bits % kRsaBitsStep != 0 || bits > prv->sizeField ||
        bits > pub->sizeField) {
        return sw::kWrongData;
    }
    // The key is built in a local, so a failed generation leaves both files as they were.
    KeyPair k;
    if (!GenerateRsaKey(bits, &k)) return sw::kUnknownError;
    // Starting from an empty pair removes whatever the file held before, so no old component stays
    // beside the new modulus and exponent.
    pub->keyPair = KeyPair();
    pub->keyPair.rsaN = k.rsaN;
    pub->keyPair.rsaE = k.rsaE;
    // The move comes last because the public file copies its parts from k first. The private file
    // also keeps the modulus, which later private operations need.
    prv->keyPair = std::move(k);
    return sw::kOk;
}

uint16_t GenerateEc(FileNode* prv, FileNode* pub, unsigned bits) {
    EcCurve curve;
    if (bits == kP192Bits) {
        curve = EcCurve::kP192;
    } else if (bits == kP256Bits) {
        curve = EcCurve::kP256;
    } else {
        return sw::kWrongData;
    }
    KeyPair k;
    if (!GenerateEcKey(curve, &k)) return sw::kUnknownError;
    pub->keyPair = KeyPair();
    pub->keyPair.curve = curve;
    pub->keyPair.ecX = k.ecX;
    pub->keyPair.ecY = k.ecY;
    // Unlike the RSA case, the private file gets only the curve and the private value; the point
    // is stored in the public file alone.
    prv->keyPair = KeyPair();
    prv->keyPair.curve = curve;
    prv->keyPair.ecD = std::move(k.ecD);
    return sw::kOk;
}

}  // namespace

Response GenerateKeyPair(CardContext& ctx, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Response::Status(sw::kWrongP1P2);
    if (cmd.data.size() != kGenerateLen) return Response::Status(sw::kWrongLength);
    const uint8_t type = cmd.data[0];
    // Data bytes 1 and 2 are the bit count, 3 and 4 the private FID, 5 and 6 the public FID.
    // Example: data starting 01 04 00 asks for RSA with 0x0400 = 1024 bits.
    const unsigned bits = Be16(cmd.data.data() + 1);
    if (type != kTypeRsa && type != kTypeEc) return Response::Status(sw::kWrongData);
    const bool rsa = type == kTypeRsa;
    FileNode* prv;
    FileNode* pub;
    if (uint16_t s = ctx.FindKeyPairFile(Be16(cmd.data.data() + 3), rsa ? FileType::kRsaPrivate : FileType::kEcPrivate,
                                         &prv);
        s != sw::kOk) {
        return Response::Status(s);
    }
    if (uint16_t s = ctx.FindKeyPairFile(Be16(cmd.data.data() + 5), rsa ? FileType::kRsaPublic : FileType::kEcPublic,
                                         &pub);
        s != sw::kOk) {
        return Response::Status(s);
    }
    // One command replaces the contents of both files, so both must permit the write before a key
    // is generated.
    if (!ctx.security.Allows(prv->access[kAcKeyPairWrite]) || !ctx.security.Allows(pub->access[kAcKeyPairWrite])) {
        return Response::Status(sw::kSecurityNotSatisfied);
    }
    return Response::Status(rsa ? GenerateRsa(prv, pub, bits) : GenerateEc(prv, pub, bits));
}

Response WriteRsaComponent(CardContext& ctx, const Command& cmd) {
    if ((cmd.p1 != kRsaExponent && cmd.p1 != kRsaModulus && cmd.p1 != kRsaPrivateExponent) || cmd.p2 != 0) {
        return Response::Status(sw::kWrongP1P2);
    }
    // At least one value byte must follow the FID; this also keeps the length passed on below from
    // wrapping.
    if (cmd.data.size() <= kFidLen) return Response::Status(sw::kWrongLength);
    FileNode* f;
    if (uint16_t s = WritableFile(ctx, cmd, FileType::kRsaPrivate, FileType::kRsaPublic, &f); s != sw::kOk) {
        return Response::Status(s);
    }
    // Stripping first makes the checks below count significant bytes only: a modulus sent as 00
    // and 128 further bytes, the first of them nonzero, counts as 128 bytes.
    SecureBytes v = WithoutLeadingZeros(cmd.data.data() + kFidLen, cmd.data.size() - kFidLen);
    KeyPair& k = f->keyPair;
    switch (cmd.p1) {
    case kRsaExponent:
        // An odd exponent of at least 3.
        if (v.empty() || v.size() > kRsaMaxExponentLen || !IsOdd(v) || (v.size() == 1 && v[0] < kRsaMinExponent)) {
            return Response::Status(sw::kWrongData);
        }
        k.rsaE = std::move(v);
        break;
    case kRsaModulus:
        // The byte limits are those of the card, the bit limit is that of the file. A modulus of
        // 128 bytes with a first byte of 0x80 or more has 1024 bits, so the file's size field must
        // be at least 1024. An even modulus is refused.
        if (v.size() < kRsaMinModulusLen || v.size() > kRsaMaxModulusLen || BitLength(v) > f->sizeField || !IsOdd(v)) {
            return Response::Status(sw::kWrongData);
        }
        k.rsaN = std::move(v);
        break;
    default:  // private exponent: private-key files only
        if (f->type != FileType::kRsaPrivate) return Response::Status(sw::kIncompatibleFile);
        // The comparison with the modulus applies only when one is already stored, so the exponent
        // may also be written before the modulus.
        if (v.empty() || v.size() > kRsaMaxModulusLen || (!k.rsaN.empty() && v.size() > k.rsaN.size())) {
            return Response::Status(sw::kWrongData);
        }
        k.rsaD = std::move(v);
        break;
    }
    return Response::Status(sw::kOk);
}

Response WriteEcComponent(CardContext& ctx, const Command& cmd) {
    if ((cmd.p1 != kEcPrivateValue && cmd.p1 != kEcPublicPoint) || cmd.p2 != 0) {
        return Response::Status(sw::kWrongP1P2);
    }
    if (cmd.data.size() <= kFidLen) return Response::Status(sw::kWrongLength);
    FileNode* f;
    // WritableFile accepts either of two types; passing the same one twice ties the private value
    // to private files and the point to public files.
    const FileType want = cmd.p1 == kEcPrivateValue ? FileType::kEcPrivate : FileType::kEcPublic;
    if (uint16_t s = WritableFile(ctx, cmd, want, want, &f); s != sw::kOk) return Response::Status(s);
    const uint8_t* v = cmd.data.data() + kFidLen;
    const size_t n = cmd.data.size() - kFidLen;
    const size_t p192 = EcFieldLen(EcCurve::kP192);
    const size_t p256 = EcFieldLen(EcCurve::kP256);
    // The new key is assembled here and replaces the whole pair at the end, so a refused value
    // leaves the old key intact and an accepted one never mixes with it.
    KeyPair k;
    if (cmd.p1 == kEcPrivateValue) {
        // The file does not name the curve: the value's length does (at most
        // 24 significant bytes: P-192).
        SecureBytes d = WithoutLeadingZeros(v, n);
        if (d.empty() || d.size() > p256) return Response::Status(sw::kWrongData);
        k.curve = d.size() <= p192 ? EcCurve::kP192 : EcCurve::kP256;
        // Pads on the left to the field width. Example: 30 significant bytes are more than 24, so
        // the curve is P-256 and 32 - 30 = 2 zero bytes go in front.
        k.ecD.assign(EcFieldLen(k.curve) - d.size(), 0);
        k.ecD.insert(k.ecD.end(), d.begin(), d.end());
        if (!EcPrivateValid(k.curve, k.ecD.data(), k.ecD.size())) return Response::Status(sw::kWrongData);
    } else {
        // x || y at the full width of the curve.
        if (n != 2 * p192 && n != 2 * p256) return Response::Status(sw::kWrongData);
        // 48 bytes select P-192 and 64 bytes P-256. No form byte is expected before x, so each
        // coordinate is exactly half of the data.
        k.curve = n == 2 * p192 ? EcCurve::kP192 : EcCurve::kP256;
        const size_t w = n / 2;
        if (!EcPublicValid(k.curve, v, v + w, w)) return Response::Status(sw::kWrongData);
        k.ecX.assign(v, v + w);
        k.ecY.assign(v + w, v + n);
    }
    f->keyPair = std::move(k);
    return Response::Status(sw::kOk);
}

Response ReadPublicKey(CardContext& ctx, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Response::Status(sw::kWrongP1P2);
    if (cmd.data.size() != kFidLen) return Response::Status(sw::kWrongLength);
    FileNode* f = ctx.fs.FindForSelect(ctx.CurrentDf(), Be16(cmd.data.data()));
    if (f == nullptr) return Response::Status(sw::kFileNotFound);
    // Only public-key files answer: private keys never leave the card.
    if (f->type != FileType::kRsaPublic && f->type != FileType::kEcPublic) {
        return Response::Status(sw::kIncompatibleFile);
    }
    if (!ctx.security.Allows(f->access[kAcKeyPairRead])) return Response::Status(sw::kSecurityNotSatisfied);
    const KeyPair& k = f->keyPair;
    std::vector<uint8_t> out;
    if (f->type == FileType::kRsaPublic) {
        // A file that exists but lacks part of its public key gets a status of its own, distinct
        // from a missing file.
        if (!k.HasRsaPublic()) return Response::Status(sw::kRefDataUnusable);
        out.push_back(kTagExponent);
        // One length byte is enough, since WriteRsaComponent stores exponents of at most 8 bytes.
        out.push_back(static_cast<uint8_t>(k.rsaE.size()));
        out.insert(out.end(), k.rsaE.begin(), k.rsaE.end());
        out.push_back(kTagModulus);
        out.push_back(kTwoByteLength);
        // High byte first: a 256-byte modulus is announced as 01 00, a 128-byte one as 00 80.
        out.push_back(static_cast<uint8_t>(k.rsaN.size() >> 8));
        out.push_back(static_cast<uint8_t>(k.rsaN.size()));
        out.insert(out.end(), k.rsaN.begin(), k.rsaN.end());
    } else {
        if (!k.HasEcPublic()) return Response::Status(sw::kRefDataUnusable);
        out.push_back(kTagPointX);
        out.push_back(static_cast<uint8_t>(k.ecX.size()));
        out.insert(out.end(), k.ecX.begin(), k.ecX.end());
        out.push_back(kTagPointY);
        out.push_back(static_cast<uint8_t>(k.ecY.size()));
        out.insert(out.end(), k.ecY.begin(), k.ecY.end());
    }
    // The answer's length depends on the stored key, so the expected length can be checked only
    // after the answer is built.
    if (!LeAccepts(cmd, out.size())) return Response::Status(sw::kWrongLength);
    return Response::Ok(std::move(out));
}

}  // namespace vcard
