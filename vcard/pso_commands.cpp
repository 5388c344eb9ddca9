/*
 * Selects algorithms and keys for later operations and then runs them: symmetric ciphers, raw RSA,
 * hashing and signing. ManageSecurityEnvironment stores a checked template in the card context, in
 * one slot for confidentiality or another for signatures. PerformSecurityOperation picks the
 * operation from P1 P2 and refuses it unless the matching slot is set. A template names a key
 * without holding it, so each operation looks the key up again. Hash leaves a digest in the
 * environment, which an RSA signature requires and an EC signature can use instead of a hash in
 * the command.
 */
#include "vcard/pso_commands.h"

#include "vcard/ber.h"
#include "vcard/card_crypto.h"
#include "vcard/key_commands.h"
#include "vcard/status_words.h"

namespace vcard {
namespace {

// MANAGE SECURITY ENVIRONMENT: P1 (SET for decipherment or computation, or
// for encipherment), P2 (the template it sets).
constexpr uint8_t kMseSetCompute = 0x41;
constexpr uint8_t kMseSetEncipher = 0x81;
constexpr uint8_t kTemplateConfidentiality = 0xB8;
constexpr uint8_t kTemplateSignature = 0xB6;
constexpr uint8_t kTagAlgorithm = 0x80;
constexpr uint8_t kTagFileRef = 0x81;
constexpr uint8_t kTagKeyRef = 0x83;

// Algorithm references.
constexpr uint8_t kRefDesEcb = 0x01;
constexpr uint8_t kRefDesCbc = 0x02;
constexpr uint8_t kRefAesEcb = 0x03;
constexpr uint8_t kRefAesCbc = 0x04;
constexpr uint8_t kRefRsaRaw = 0x84;
constexpr uint8_t kRefRsaSha1 = 0x81;
constexpr uint8_t kRefRsaSha256 = 0x82;
constexpr uint8_t kRefEcSha1 = 0x91;
constexpr uint8_t kRefEcSha256 = 0x92;

// PERFORM SECURITY OPERATION, P1 P2.
constexpr uint16_t kPsoEncipher = 0x8680;
constexpr uint16_t kPsoDecipher = 0x8086;
constexpr uint16_t kPsoHash = 0x9080;
constexpr uint16_t kPsoHashResume = 0x90A0;
constexpr uint16_t kPsoSign = 0x9E9A;

// Data objects of the hash continuing a host state.
constexpr uint8_t kTagBlockCount = 0x81;
constexpr uint8_t kTagChainState = 0x90;
constexpr uint8_t kTagLastBytes = 0x80;
constexpr size_t kBlockCountLen = 4;

// PKCS #1 v1.5 block type 1: 00 01 FF..FF 00 with at least 8 FF bytes.
constexpr size_t kPkcs1Overhead = 11;
constexpr uint8_t kPkcs1BlockType = 0x01;
constexpr uint8_t kPkcs1Fill = 0xFF;

// Relies on the four DES and AES references being consecutive, 0x01 to 0x04.
bool IsSymmetricRef(uint8_t ref) { return ref >= kRefDesEcb && ref <= kRefAesCbc; }
bool IsRsaSignRef(uint8_t ref) { return ref == kRefRsaSha1 || ref == kRefRsaSha256; }
bool IsEcSignRef(uint8_t ref) { return ref == kRefEcSha1 || ref == kRefEcSha256; }
// Whatever is not one of the two SHA-1 references counts as SHA-256, so the argument must be a
// signature reference; SetSignature lets no other into the signature slot.
HashAlg HashOfRef(uint8_t ref) {
    return ref == kRefRsaSha1 || ref == kRefEcSha1 ? HashAlg::kSha1 : HashAlg::kSha256;
}

// The control reference template: 80 01 ref, then 81 02 FID or 83 01 key
// id, each at most once; other tags are refused.
uint16_t ParseTemplate(const SecureBytes& d, SecurityTemplate* t, bool* hasFid, bool* hasKeyId) {
    *hasFid = false;
    *hasKeyId = false;
    bool hasRef = false;
    size_t pos = 0;
    while (pos < d.size()) {
        if (d.size() - pos < 2) return sw::kWrongData;
        const uint8_t tag = d[pos];
        const size_t len = d[pos + 1];
        const uint8_t* v = d.data() + pos + 2;
        // At least two bytes remain at this point, so the subtraction cannot wrap. The value is
        // read only after this test.
        if (len > d.size() - pos - 2) return sw::kWrongData;
        pos += 2 + len;
        // A repeated tag or a wrong length fails the condition of its branch and ends in the
        // refusal below. Example: 80 01 02 83 01 05 yields reference 0x02 and key id 5.
        if (tag == kTagAlgorithm && len == 1 && !hasRef) {
            t->ref = v[0];
            hasRef = true;
        } else if (tag == kTagFileRef && len == 2 && !*hasFid) {
            t->fid = static_cast<uint16_t>((v[0] << 8) | v[1]);
            *hasFid = true;
        } else if (tag == kTagKeyRef && len == 1 && !*hasKeyId) {
            t->keyId = v[0];
            *hasKeyId = true;
        } else {
            return sw::kWrongData;
        }
    }
    // The algorithm reference is mandatory, so empty data is refused too. Whether a file or a key
    // id must accompany it is decided by the Set functions.
    return hasRef ? sw::kOk : sw::kWrongData;
}

FileType KeyFileTypeOf(uint8_t ref) { return IsEcSignRef(ref) ? FileType::kEcPrivate : FileType::kRsaPrivate; }

// The private-key file a template names: 0x9000, 0x6A88 when there is none,
// 0x6A80 when it is of another type.
uint16_t TemplateKeyFile(CardContext& ctx, uint16_t fid, FileType type, FileNode** out) {
    const uint16_t s = ctx.FindKeyPairFile(fid, type, out);
    if (s == sw::kOk) return s;
    return s == sw::kFileNotFound ? sw::kRefDataNotFound : sw::kWrongData;
}

// The key-pair file of a template, holding a key that can compute.
uint16_t UsableKeyFile(CardContext& ctx, const SecurityTemplate& t, FileNode** out) {
    const FileType type = KeyFileTypeOf(t.ref);
    if (uint16_t s = TemplateKeyFile(ctx, t.fid, type, out); s != sw::kOk) return s;
    const KeyPair& k = (*out)->keyPair;
    return (type == FileType::kEcPrivate ? k.HasEcPrivate() : k.HasRsaPrivate()) ? sw::kOk : sw::kRefDataUnusable;
}

uint16_t SetConfidentiality(CardContext& ctx, const SecurityTemplate& t, bool hasFid, bool hasKeyId) {
    if (IsSymmetricRef(t.ref)) {
        // A symmetric key is named by its id and an RSA key by its file; giving the wrong one, or
        // both, is refused.
        if (!hasKeyId || hasFid) return sw::kWrongData;
        return ctx.FindKeyUpwards(KeyObjectType::kSecret, t.keyId) != nullptr ? sw::kOk : sw::kRefDataNotFound;
    }
    // Raw RSA works with the private key, so it can be selected only on the computing side and not
    // for encipherment.
    if (t.ref == kRefRsaRaw && !t.encipher) {
        if (!hasFid || hasKeyId) return sw::kWrongData;
        FileNode* f;
        // The file found is not kept; the lookup only shows at SET time that the reference leads
        // to a private RSA file.
        return TemplateKeyFile(ctx, t.fid, FileType::kRsaPrivate, &f);
    }
    return sw::kWrongP1P2;  // an algorithm this card does not offer
}

uint16_t SetSignature(CardContext& ctx, const SecurityTemplate& t, bool hasFid, bool hasKeyId) {
    // The algorithm is judged before the key reference, so an unsupported one answers kWrongP1P2
    // even when the FID is missing as well.
    if (t.encipher || (!IsRsaSignRef(t.ref) && !IsEcSignRef(t.ref))) return sw::kWrongP1P2;
    if (!hasFid || hasKeyId) return sw::kWrongData;
    FileNode* f;
    return TemplateKeyFile(ctx, t.fid, KeyFileTypeOf(t.ref), &f);
}

Response Answer(const Command& cmd, std::vector<uint8_t> out) {
    if (!LeAccepts(cmd, out.size())) return Response::Status(sw::kWrongLength);
    return Response::Ok(std::move(out));
}

Response Symmetric(CardContext& ctx, const Command& cmd, bool encrypt) {
    const SecurityTemplate& t = ctx.env.confidentiality;
    // The template stores just the id, so a slot that can no longer be found is refused here
    // although the SET had found it.
    KeyObject* slot = ctx.FindKeyUpwards(KeyObjectType::kSecret, t.keyId);
    if (slot == nullptr) return Response::Status(sw::kRefDataNotFound);
    if (!ctx.security.Allows(slot->header[kKoUseAc])) return Response::Status(sw::kSecurityNotSatisfied);
    SymCipher cipher;
    const bool aesRef = t.ref == kRefAesEcb || t.ref == kRefAesCbc;
    // The reference and the slot must agree on the cipher family: 0x03 and 0x04 need an AES slot,
    // 0x01 and 0x02 a DES or triple-DES one. The order matters, as cipher may be read only after
    // SlotCipher has succeeded.
    if (!SlotCipher(t.keyId, slot->value.size(), &cipher) || aesRef != (cipher == SymCipher::kAes)) {
        return Response::Status(sw::kRefDataUnusable);
    }
    const size_t bs = SymBlockLen(cipher);
    // No padding is added or removed, so the data must consist of whole blocks: with the 8-byte
    // blocks of DES, 24 bytes pass and 20 do not.
    if (cmd.data.empty() || cmd.data.size() % bs != 0) return Response::Status(sw::kWrongLength);
    const bool cbc = t.ref == kRefDesCbc || t.ref == kRefAesCbc;
    std::vector<uint8_t> out(cmd.data.size());
    if (!SymCrypt(cipher, cbc, encrypt, slot->value.data(), slot->value.size(), cmd.data.data(), cmd.data.size(),
                  out.data())) {
        return Response::Status(sw::kUnknownError);
    }
    return Answer(cmd, std::move(out));
}

Response RsaRaw(CardContext& ctx, const Command& cmd) {
    FileNode* f;
    const SecurityTemplate& t = ctx.env.confidentiality;
    if (uint16_t s = TemplateKeyFile(ctx, t.fid, FileType::kRsaPrivate, &f); s != sw::kOk) {
        return Response::Status(s);
    }
    if (!ctx.security.Allows(f->access[kAcKeyPairUse])) return Response::Status(sw::kSecurityNotSatisfied);
    SecureBytes result;
    // The command data goes in as it came, with no padding step before or after, and a refusal
    // status is passed on unchanged.
    if (uint16_t s = RsaPrivateOp(f->keyPair, cmd.data.data(), cmd.data.size(), &result); s != sw::kOk) {
        return Response::Status(s);
    }
    return Answer(cmd, std::vector<uint8_t>(result.begin(), result.end()));
}

// Keeps a digest for the next signature and answers it.
Response KeepDigest(CardContext& ctx, const Command& cmd, HashAlg alg, const uint8_t* digest) {
    const size_t n = DigestLen(alg);
    // Checked before anything is stored, so a refused length leaves an earlier kept digest in
    // place.
    if (!LeAccepts(cmd, n)) return Response::Status(sw::kWrongLength);
    ctx.env.ForgetDigest();
    std::copy(digest, digest + n, ctx.env.digest.begin());
    ctx.env.digestAlg = alg;
    ctx.env.hasDigest = true;
    return Response::Ok(std::vector<uint8_t>(digest, digest + n));
}

Response Hash(CardContext& ctx, const Command& cmd, bool resume) {
    const SecurityTemplate& t = ctx.env.signature;
    FileNode* f;
    // The key takes no part in hashing. The check makes a template whose file has no private key
    // fail here already and not only at the signature.
    if (uint16_t s = UsableKeyFile(ctx, t, &f); s != sw::kOk) return Response::Status(s);
    const HashAlg alg = HashOfRef(t.ref);
    const size_t n = DigestLen(alg);
    uint8_t digest[kMaxDigestLen];
    if (!resume) {
        if (!Digest(alg, cmd.data.data(), cmd.data.size(), digest)) return Response::Status(sw::kUnknownError);
        return KeepDigest(ctx, cmd, alg, digest);
    }
    // 81 04 block count || 90 n chaining state || 80 L last bytes.
    const SecureBytes& d = cmd.data;
    size_t pos = 0;
    const uint8_t* value[3] = {};
    size_t len[3] = {};
    const uint8_t kTags[3] = {kTagBlockCount, kTagChainState, kTagLastBytes};
    // The three objects must all be present and in the order of kTags. Each test makes the next
    // one possible: the first bounds d[pos] and keeps the subtractions from wrapping, the second
    // supplies the length and the size of its encoding, and the third keeps the value inside the
    // data.
    for (size_t i = 0; i < 3; ++i) {
        size_t used;
        if (pos >= d.size() || d[pos] != kTags[i] ||
            !ReadBerLength(d.data() + pos + 1, d.size() - pos - 1, &len[i], &used) ||
            len[i] > d.size() - pos - 1 - used) {
            return Response::Status(sw::kWrongData);
        }
        value[i] = d.data() + pos + 1 + used;
        pos += 1 + used + len[i];
    }
    // Nothing may follow the third object. The fixed lengths are settled before their bytes are
    // used: four for the count, and for the chaining state the digest's length, which is 20 for
    // SHA-1 and 32 for SHA-256.
    if (pos != d.size() || len[0] != kBlockCountLen || len[1] != n) return Response::Status(sw::kWrongData);
    // Big-endian: 00 00 01 02 gives 258 blocks. The bytes are widened before shifting, because a
    // first byte of 0x80 or more would not fit an int after a shift by 24.
    const uint32_t blocks = (static_cast<uint32_t>(value[0][0]) << 24) | (static_cast<uint32_t>(value[0][1]) << 16) |
                            (static_cast<uint32_t>(value[0][2]) << 8) | value[0][3];
    if (!ResumeDigest(alg, value[1], blocks, value[2], len[2], digest)) return Response::Status(sw::kUnknownError);
    return KeepDigest(ctx, cmd, alg, digest);
}

Response Sign(CardContext& ctx, const Command& cmd) {
    SecurityEnv& env = ctx.env;
    const SecurityTemplate& t = env.signature;
    FileNode* f;
    const FileType type = KeyFileTypeOf(t.ref);
    if (uint16_t s = TemplateKeyFile(ctx, t.fid, type, &f); s != sw::kOk) return Response::Status(s);
    if (!ctx.security.Allows(f->access[kAcKeyPairUse])) return Response::Status(sw::kSecurityNotSatisfied);
    const HashAlg alg = HashOfRef(t.ref);
    const size_t n = DigestLen(alg);
    const KeyPair& k = f->keyPair;
    if (type == FileType::kEcPrivate) {
        if (!k.HasEcPrivate()) return Response::Status(sw::kRefDataUnusable);
        // A hash of the reference's length in the command, or the kept one.
        const uint8_t* hash = env.digest.data();
        // A hash sent with the command takes precedence over the kept one and must have the length
        // of the template's algorithm.
        if (!cmd.data.empty()) {
            if (cmd.data.size() != n) return Response::Status(sw::kWrongLength);
            hash = cmd.data.data();
        } else if (!env.hasDigest || env.digestAlg != alg) {
            return Response::Status(sw::kConditionsNotSatisfied);
        }
        std::vector<uint8_t> sig;
        if (!EcdsaSign(k, hash, n, &sig)) return Response::Status(sw::kUnknownError);
        // A refused length returns before the digest is forgotten, so the host can repeat the
        // command with a suitable Le.
        if (!LeAccepts(cmd, sig.size())) return Response::Status(sw::kWrongLength);
        // Only a signature over the kept digest uses it up; one over a hash from the command
        // leaves it for later.
        if (cmd.data.empty()) env.ForgetDigest();
        return Response::Ok(std::move(sig));
    }
    // RSA: PKCS #1 v1.5 over the DigestInfo of the kept digest.
    if (!cmd.data.empty()) return Response::Status(sw::kWrongData);
    if (!k.HasRsaPrivate()) return Response::Status(sw::kRefDataUnusable);
    // The digest must come from the template's own algorithm, as DigestInfo will name that
    // algorithm next to it.
    if (!env.hasDigest || env.digestAlg != alg) return Response::Status(sw::kConditionsNotSatisfied);
    const std::vector<uint8_t> info = DigestInfo(alg, env.digest.data());
    const size_t kLen = k.rsaN.size();
    // For SHA-256 the DigestInfo has 51 bytes, so the modulus needs at least 51 + 11 = 62. A
    // 512-bit key with its 64 bytes is enough and gets 64 - 51 - 3 = 10 fill bytes.
    if (kLen < info.size() + kPkcs1Overhead) return Response::Status(sw::kRefDataUnusable);
    std::vector<uint8_t> block(kLen, kPkcs1Fill);
    // The leading zero keeps the block, taken as a number, below a modulus whose first byte is not
    // zero.
    block[0] = 0;
    block[1] = kPkcs1BlockType;
    // The separator sits right before the DigestInfo. With 128 bytes and a DigestInfo of 51 it is
    // at index 76, the fill covers 2 to 75 and the DigestInfo 77 to 127.
    block[kLen - info.size() - 1] = 0;
    std::copy(info.begin(), info.end(), block.end() - static_cast<long>(info.size()));
    SecureBytes result;
    if (uint16_t s = RsaPrivateOp(k, block.data(), block.size(), &result); s != sw::kOk) return Response::Status(s);
    if (!LeAccepts(cmd, result.size())) return Response::Status(sw::kWrongLength);
    // The digest is spent only once the signature can be returned; the refusals above leave it in
    // place.
    env.ForgetDigest();
    return Response::Ok(std::vector<uint8_t>(result.begin(), result.end()));
}

}  // namespace

Response ManageSecurityEnvironment(CardContext& ctx, const Command& cmd) {
    if ((cmd.p1 != kMseSetCompute && cmd.p1 != kMseSetEncipher) ||
        (cmd.p2 != kTemplateConfidentiality && cmd.p2 != kTemplateSignature)) {
        return Response::Status(sw::kWrongP1P2);
    }
    const bool signature = cmd.p2 == kTemplateSignature;
    SecurityTemplate& slot = signature ? ctx.env.signature : ctx.env.confidentiality;
    // A refused SET leaves the template unset, never half-set.
    slot = SecurityTemplate();
    // A kept digest belongs to the template that was just dropped, so it goes as well, even if the
    // new SET is then refused.
    if (signature) ctx.env.ForgetDigest();
    SecurityTemplate t;
    // Must be set before the checks below, which use it to decide whether the algorithm is
    // permitted.
    t.encipher = cmd.p1 == kMseSetEncipher;
    bool hasFid;
    bool hasKeyId;
    uint16_t s = ParseTemplate(cmd.data, &t, &hasFid, &hasKeyId);
    if (s == sw::kOk) {
        s = signature ? SetSignature(ctx, t, hasFid, hasKeyId) : SetConfidentiality(ctx, t, hasFid, hasKeyId);
    }
    if (s != sw::kOk) return Response::Status(s);
    // Marks the template usable only after parsing and key lookup have succeeded; the operations
    // test this flag first.
    t.set = true;
    slot = t;
    return Response::Status(sw::kOk);
}

Response PerformSecurityOperation(CardContext& ctx, const Command& cmd) {
    const SecurityTemplate& ct = ctx.env.confidentiality;
    const SecurityTemplate& dst = ctx.env.signature;
    // P1 and P2 are joined into one number to match the constants: 0x9E and 0x9A give 0x9E9A.
    switch ((cmd.p1 << 8) | cmd.p2) {
    case kPsoEncipher:
        if (!ct.set || !ct.encipher || !IsSymmetricRef(ct.ref)) return Response::Status(sw::kConditionsNotSatisfied);
        return Symmetric(ctx, cmd, true);
    case kPsoDecipher:
        if (!ct.set || ct.encipher) return Response::Status(sw::kConditionsNotSatisfied);
        // Any reference other than raw RSA is symmetric at this point, because SetConfidentiality
        // accepts no third kind.
        return ct.ref == kRefRsaRaw ? RsaRaw(ctx, cmd) : Symmetric(ctx, cmd, false);
    case kPsoHash:
    case kPsoHashResume:
        if (!dst.set) return Response::Status(sw::kConditionsNotSatisfied);
        // The two hash forms share P1 and differ in P2: 0xA0 continues from a state computed by
        // the host, 0x80 hashes the command data from the start.
        return Hash(ctx, cmd, cmd.p2 == (kPsoHashResume & 0xFF));
    case kPsoSign:
        if (!dst.set) return Response::Status(sw::kConditionsNotSatisfied);
        return Sign(ctx, cmd);
    default:
        return Response::Status(sw::kWrongP1P2);
    }
}

Response CommandEd(CardContext& /*ctx*/, const Command& /*cmd*/) {
    // Taken as a frame (so that a secure-messaging session stays in step)
    // and refused as an instruction this card does not offer.
    return Response::Status(sw::kInsNotSupported);
}

}  // namespace vcard
