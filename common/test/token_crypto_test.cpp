// On-token cryptography against the virtual card, in-process: keys made on
// the card, the module's algorithm objects from the token's factory, and
// every result checked with OpenSSL.
#if __has_include("vcard/card.h") && __has_include("vcard/transport/pcsc_standin.h")

#include "alg/alg_factory_hard.h"
#include "alg/cipher_hard.h"
#include "alg/ecc_hard.h"
#include "alg/hash_hard.h"
#include "alg/import_hard.h"
#include "alg/keygen_hard.h"
#include "alg/keypair_hard.h"
#include "alg/variants_hard.h"
#include "alg/rsa_prv_hard.h"
#include "common/token/module_settings.h"
#include "common/objects/obj_attr.h"
#include "common/result_codes.h"
#include "common/token/token_wren.h"
#include "common/product_config.h"
#include "reader/pcsc_dev.h"
#include "testing/ipc_sandbox.h"
#include "vcard/card.h"
#include "vcard/transport/pcsc_standin.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <mbedtls/des.h>
#include <mbedtls/md2.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <iterator>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace {

namespace standin = vcard::pcsc_standin;
using Bytes = std::vector<uint8_t>;

// The initialiser runs before main, so the settings path is in the environment before a test asks
// for the settings. The last argument 0 keeps a path that the caller has already set. The variable
// itself exists only to make the lambda run.
const bool kSettingsPath = [] {
    setenv(kSettingsPathEnv, CSP11_SOURCE_DIR "/etc/CorvaneNexusCsp11_Wrenauto.conf", 0);
    return true;
}();

// The simulated reader and the pcsc_dev_t are both created under this name, which is how the
// device finds the card inserted there.
constexpr const char* kReader = "Virtual Wren Reader 00";
constexpr uint16_t kAppDf = 0x7A31;
// File ids of the key pairs. CardImage creates the files under these ids and the key objects refer
// to the private ones. Each public id lies 0x2020 below its private id, for example 0xA020 and
// 0x8000; keep them distinct when adding a pair.
constexpr uint16_t kRsa2048Prv = 0xA020;
constexpr uint16_t kRsa2048Pub = 0x8000;
constexpr uint16_t kRsa1024Prv = 0xA040;
constexpr uint16_t kRsa1024Pub = 0x8020;
constexpr uint16_t kP256Prv = 0xA060;
constexpr uint16_t kP256Pub = 0x8040;
constexpr uint16_t kP192Prv = 0xA080;
constexpr uint16_t kP192Pub = 0x8060;
// Slot numbers are the low byte of a secret key's file id: SecretKeyObj turns 0x11 into 0x0511.
// AES slots start at 0x11 and DES slots at 0x01, the same ranges that ListingToken::AllocKeyFID
// hands out.
constexpr uint8_t kAesSlot = 0x11;
constexpr uint8_t kDesSlot = 0x01;
constexpr uint8_t kDes3Slot = 0x02;
constexpr uint8_t kDes2Slot = 0x03;

// Reads two digits at a time, so "133457" gives the bytes 13 34 57. A single digit left at the end
// is dropped, and std::stoul throws when a pair holds no number.
Bytes Hex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}
// The first argument is taken by value and extended, so the caller's vector stays as it was and
// calls can be nested.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
void Be16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
// A repeatable pattern: 3, 10, 17 and so on, modulo 256. As 7 is odd, the bytes repeat only after
// 256 positions, so neighbouring cipher blocks differ and a shifted or lost byte shows in the
// result. A shorter message is always the beginning of a longer one.
Bytes Message(size_t n) {
    Bytes m(n);
    for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i * 7 + 3);
    return m;
}

// ---- Card set-up, sent to the card directly before any host sees it ----

Bytes Apdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, int le = -1) {
    // Builds a short command: header, then a one-byte length with the data if there is any, then
    // the expected length if le is not negative. Data must therefore stay within 255 bytes. An le
    // of 0 is still sent, and asks for up to 256 bytes in the short form; the default of -1 leaves
    // the byte out.
    Bytes a = {cla, ins, p1, p2};
    if (!data.empty()) {
        a.push_back(static_cast<uint8_t>(data.size()));
        a.insert(a.end(), data.begin(), data.end());
    }
    if (le >= 0) a.push_back(static_cast<uint8_t>(le));
    return a;
}

Bytes DfTemplate(uint16_t fid) {
    // The second byte is the length of what follows and has to be kept in step with it: here 0x12
    // = 18, made of 4 + 4 + 10 bytes.
    Bytes t = {0x62, 0x12, 0x82, 0x02, 0x38, 0x00, 0x83, 0x02};
    Be16(t, fid);
    t.insert(t.end(), {0x86, 0x08, 0x90, 0x90, 0xFF, 0x90, 0xFF, 0xFF, 0xFF, 0xFF});
    return t;
}
Bytes KeyFileTemplate(uint16_t fid, uint8_t n) {
    // Three bytes longer than the directory template because of the entry that carries n, hence
    // the length 0x15 = 21 = 4 + 4 + 3 + 10.
    Bytes t = {0x62, 0x15, 0x82, 0x02, 0x10, 0x00, 0x83, 0x02};
    Be16(t, fid);
    t.insert(t.end(), {0x85, 0x01, n, 0x86, 0x08, 0x90, 0xFF, 0xFF, 0x90, 0xFF, 0xFF, 0xFF, 0xFF});
    return t;
}
// Key-pair files usable without a PIN. type: 11/12 RSA, 13/14 EC.
Bytes PairFileTemplate(uint8_t type, uint16_t fid, uint16_t bits) {
    // The size entry takes four bytes here, as bits is written in two, so the length is 0x16 = 22
    // = 4 + 4 + 4 + 10.
    Bytes t = {0x62, 0x16, 0x82, 0x02, type, 0x00, 0x83, 0x02};
    Be16(t, fid);
    t.insert(t.end(), {0x85, 0x02});
    Be16(t, bits);
    t.insert(t.end(), {0x86, 0x08, 0x90, 0x90, 0x90, 0x90, 0xFF, 0xFF, 0xFF, 0xFF});
    return t;
}
// Puts a ten-byte header with the slot number in front of the key. A 16-byte key thus makes 26
// bytes of command data and the longest one used here, 24 bytes, makes 34, well within the
// one-byte length of Apdu.
Bytes SecretKeyObject(uint8_t id, const Bytes& key) {
    Bytes h = {0x05, id, 0x90, 0x90, 0, 0, 0, 0, 0xFF, 0};
    return Cat(h, key);
}

struct RsaPublic {
    Bytes n, e;
};
struct EcPublic {
    Bytes x, y;
};

// This key belongs to the published vectors in AesKnownAnswersAndKeyChecks, which would no longer
// match with another value. The other keys can be any value of the right length, since their
// results are compared with a computed reference.
const Bytes kAesKey = Hex("2b3f4c92420bce57e3989dce43c2c7c5");
const Bytes kDesKey = Hex("133457799bbcdff1");
const Bytes kDes3Key = Hex("0123456789abcdef23456789abcdef01456789abcdef0123");
const Bytes kDes2Key = Hex("0123456789abcdeffedcba9876543210");

// One card with the keys of these tests, made once and copied for every
// test (key generation is slow).
class CardImage {
public:
    // The function-local static is built at the first call, so a run in which no test needs the
    // card does not pay for key generation. It is destroyed at program exit, which removes the
    // state file.
    static CardImage& Get() {
        static CardImage image;
        return image;
    }
    std::string state;
    RsaPublic rsa2048, rsa1024;
    EcPublic p256, p192;
    // Stays false unless both the build and the saving of the state succeed. SetUp asserts it, so
    // a card that could not be prepared stops each test at once and not at some later command.
    bool ok = false;

    ~CardImage() {
        if (!state.empty()) unlink(state.c_str());
    }

private:
    // Builds the card in memory, lets mkstemp create a unique file and saves the card there by
    // path. The descriptor is closed first because only the name is needed. The order in the last
    // assignment keeps an earlier failure: SaveState is not even called when Build returned false.
    CardImage() {
        vcard::Card card(vcard::CardSettings::ForProfile("plain"));
        ok = Build(card);
        char path[] = "/tmp/token_crypto_cardXXXXXX";
        const int fd = mkstemp(path);
        if (fd >= 0) close(fd);
        state = path;
        ok = ok && card.SaveState(state);
    }

    // Success means that the answer ends in the status bytes 90 00; anything else, including an
    // answer too short to hold a status, is false. When data is wanted it receives the answer
    // without those two bytes. The size check comes first, because a.size() - 2 would wrap around
    // on a shorter answer.
    static bool Send(vcard::Card& card, const Bytes& apdu, Bytes* data = nullptr) {
        const Bytes a = card.Transmit(apdu);
        if (a.size() < 2 || a[a.size() - 2] != 0x90 || a.back() != 0x00) return false;
        if (data != nullptr) data->assign(a.begin(), a.end() - 2);
        return true;
    }

    // Sends the set-up commands in a fixed order: files first, then what is written into them,
    // then the key pairs, and the public keys last because they exist only after generation. The
    // first refused command ends the build with false.
    bool Build(vcard::Card& card) {
        // The marker is taken from the product configuration, so the prepared card follows that
        // configuration when its value changes. Four bytes of it are written.
        const uint8_t* m = GetProductConfig().CARD_MARKER;
        const std::vector<Bytes> base = {
            {0x00, 0xE0, 0x00, 0x00, 0x14, 0x62, 0x12, 0x82, 0x02, 0x38, 0x00, 0x83, 0x02, 0x3F,
             0x00, 0x86, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
            {0x00, 0xE0, 0x00, 0x00, 0x18, 0x62, 0x16, 0x80, 0x02, 0x00, 0x0F, 0x82, 0x02, 0x01,
             0x00, 0x83, 0x02, 0x2F, 0x01, 0x86, 0x08, 0x90, 0x90, 0xFF, 0x90, 0xFF, 0xFF, 0xFF,
             0xFF},
            {0x00, 0xD6, 0x00, 0x0B, 0x04, m[0], m[1], m[2], m[3]},
        };
        for (const Bytes& apdu : base) {
            if (!Send(card, apdu)) return false;
        }
        if (!Send(card, Apdu(0, 0xE0, 0, 0, DfTemplate(kAppDf)))) return false;
        if (!Send(card, Apdu(0, 0xE0, 0, 0, KeyFileTemplate(0x3F02, 0x20)))) return false;
        const std::pair<uint8_t, Bytes> secrets[] = {
            {kAesSlot, kAesKey}, {kDesSlot, kDesKey}, {kDes3Slot, kDes3Key}, {kDes2Slot, kDes2Key},
            // Free slots, as a format leaves them, for generated keys.
            {0x12, Bytes(16, 0)}, {0x13, Bytes(16, 0)}, {0x04, Bytes(8, 0)},
            {0x05, Bytes(16, 0)}, {0x06, Bytes(24, 0)}};
        // The first four entries are the keys the cipher tests use. The five zero-filled slots are
        // the ones GeneratedKeysLandInCardSlots expects to be given: 0x0512 and 0x0513 for AES,
        // then 0x0504 to 0x0506 for the DES family.
        for (const auto& s : secrets) {
            if (!Send(card, Apdu(0x80, 0xE3, 0, 0, SecretKeyObject(s.first, s.second)))) {
                return false;
            }
        }
        // The hash key file with the module's built-in key.
        if (!Send(card, Apdu(0, 0xE0, 0, 0, PairFileTemplate(0x11, HASH_KEY_FID, 1024)))) {
            return false;
        }
        // The hash key comes from the settings file, so the path set by kSettingsPath has to be in
        // place before this point. Without settings the image counts as failed.
        const ModuleSettings* settings = GetModuleSettings();
        if (settings == nullptr) return false;
        const SecureBytes& n = settings->Bytes(SettingKey::HashKeyModulus);
        const SecureBytes& d = settings->Bytes(SettingKey::HashKeyPrivateExponent);
        // The command data is the two-byte file id followed by the modulus, hence size + 2. Only
        // the last length byte is filled in and the one before it stays 0, so the sum must not
        // exceed 255. A 128-byte modulus gives 130, or 0x82.
        Bytes cmd = {0x80, 0xE7, 0x02, 0x00, 0x00, 0x00, static_cast<uint8_t>(n.size() + 2)};
        Be16(cmd, HASH_KEY_FID);
        cmd.insert(cmd.end(), n.begin(), n.end());
        if (!Send(card, cmd)) return false;
        // The private exponent goes out in a second command of the same shape; only the third byte
        // and the value differ. It has the same limit of 253 bytes.
        cmd = {0x80, 0xE7, 0x03, 0x00, 0x00, 0x00, static_cast<uint8_t>(d.size() + 2)};
        Be16(cmd, HASH_KEY_FID);
        cmd.insert(cmd.end(), d.begin(), d.end());
        if (!Send(card, cmd)) return false;

        // The chain stops at the first failure. The reading steps stand behind all four
        // generations, so a public key is never asked for before its pair was made.
        return Pair(card, 0x01, 2048, kRsa2048Prv, kRsa2048Pub) &&
               Pair(card, 0x01, 1024, kRsa1024Prv, kRsa1024Pub) &&
               Pair(card, 0x02, 256, kP256Prv, kP256Pub) &&
               Pair(card, 0x02, 192, kP192Prv, kP192Pub) && ReadRsa(card, kRsa2048Pub, &rsa2048) &&
               ReadRsa(card, kRsa1024Pub, &rsa1024) && ReadEc(card, kP256Pub, &p256) &&
               ReadEc(card, kP192Pub, &p192);
    }

    // Creates the public file, then the private one, and then has the card generate the pair into
    // both. For elliptic curves the files are always declared with 0x100 and only the generate
    // command carries the real curve size.
    static bool Pair(vcard::Card& card, uint8_t type, uint16_t bits, uint16_t prv, uint16_t pub) {
        const bool ec = type == 0x02;
        const uint16_t size = ec ? 0x100 : bits;
        if (!Send(card, Apdu(0, 0xE0, 0, 0, PairFileTemplate(ec ? 0x14 : 0x12, pub, size)))) {
            return false;
        }
        if (!Send(card, Apdu(0, 0xE0, 0, 0, PairFileTemplate(ec ? 0x13 : 0x11, prv, size)))) {
            return false;
        }
        // One type byte followed by three two-byte numbers: size, private id, public id. For the
        // P-192 pair the data is 02 00 C0 A0 80 80 60.
        Bytes gen = {type};
        Be16(gen, bits);
        Be16(gen, prv);
        Be16(gen, pub);
        return Send(card, Apdu(0, 0x46, 0, 0, gen));
    }

    // The answer holds the exponent with a one-byte length and then the modulus with a two-byte
    // length. With e = 3 exponent bytes, the modulus length is at offsets 7 and 8 and the modulus
    // starts at 9, so a 256-byte modulus makes 265 bytes in all.
    static bool ReadRsa(vcard::Card& card, uint16_t fid, RsaPublic* k) {
        Bytes f;
        Be16(f, fid);
        Bytes a;
        if (!Send(card, Apdu(0x80, 0xB4, 0, 0, f, 0), &a) || a.size() < 2) return false;
        const size_t e = a[1];
        // Makes sure that offsets e + 4 and e + 5 exist before they are read. The exact comparison
        // below then refuses both a cut answer and one with extra bytes.
        if (a.size() < e + 6) return false;
        const size_t n = static_cast<size_t>(a[e + 4] << 8 | a[e + 5]);
        if (a.size() != e + 6 + n) return false;
        k->e.assign(a.begin() + 2, a.begin() + 2 + e);
        k->n.assign(a.begin() + e + 6, a.end());
        return true;
    }

    // Both coordinates have one-byte lengths. For P-256, x has 32 bytes, the length of y is at
    // offset 35 and y starts at 36, which gives 68 bytes; for P-192 the total is 52. Any other
    // total is refused, so k is filled only from a complete answer.
    static bool ReadEc(vcard::Card& card, uint16_t fid, EcPublic* k) {
        Bytes f;
        Be16(f, fid);
        Bytes a;
        if (!Send(card, Apdu(0x80, 0xB4, 0, 0, f, 0), &a) || a.size() < 2) return false;
        const size_t x = a[1];
        if (a.size() < x + 4) return false;
        const size_t y = a[x + 3];
        if (a.size() != x + 4 + y) return false;
        k->x.assign(a.begin() + 2, a.begin() + 2 + x);
        k->y.assign(a.begin() + x + 4, a.end());
        return true;
    }
};

// ---- OpenSSL helpers ----

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Builds an OpenSSL key from the two numbers read off the card. The builder refers to the numbers
// until OSSL_PARAM_BLD_to_param has made the parameter array, so they are freed only at the end.
// If a step fails, pkey stays null and the caller's ASSERT_NE reports it.
PKey RsaKey(const RsaPublic& k) {
    BIGNUM* n = BN_bin2bn(k.n.data(), static_cast<int>(k.n.size()), nullptr);
    BIGNUM* e = BN_bin2bn(k.e.data(), static_cast<int>(k.e.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    return PKey(pkey, EVP_PKEY_free);
}

PKey EcKey(const EcPublic& k, const char* group) {
    // OpenSSL takes the public point as one string: the byte 04 for an uncompressed point, then x,
    // then y. That is 65 bytes for P-256 and 49 for P-192. The vector must live until the
    // parameters have been built, as the builder does not copy it when it is pushed.
    const Bytes point = Cat(Cat({0x04}, k.x), k.y);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return PKey(pkey, EVP_PKEY_free);
}

// Hashes into a buffer of the largest digest size and then cuts it to the length OpenSSL reports,
// so one helper serves MD5 with 16 bytes as well as SHA-512 with 64. The name must be one that
// EVP_get_digestbyname knows.
Bytes Digest(const char* md, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_get_digestbyname(md), nullptr);
    out.resize(len);
    return out;
}

// How a signature is checked.
struct VerifyAs {
    int padding;           // RSA_PKCS1_PADDING, RSA_PKCS1_PSS_PADDING, RSA_X931_PADDING
    const char* md;        // signature digest (NULL: none)
    const char* mgf1;      // PSS mask digest
};

// Here tbs is the finished digest and not the message. With a signature digest set, OpenSSL checks
// that tbs has that digest's length and, for PKCS#1 v1.5, builds the DigestInfo around it itself.
// mgf1 is looked at only for PSS and may be null otherwise.
bool RsaVerify(EVP_PKEY* key, const VerifyAs& how, const Bytes& tbs, const Bytes& sig) {
    PKeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    if (EVP_PKEY_verify_init(ctx.get()) != 1) return false;
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), how.padding);
    if (how.md != nullptr) EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_get_digestbyname(how.md));
    if (how.padding == RSA_PKCS1_PSS_PADDING) {
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_get_digestbyname(how.mgf1));
        // The verifier works out the salt length from the signature, so the same helper serves
        // salts of 20, 32, 48 and 64 bytes and the case that leaves the length at 0.
        EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_AUTO);
    }
    return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), tbs.data(), tbs.size()) == 1;
}

// Applies the public key without removing any padding, so the result is the whole block that was
// signed, leading zeros included. Tests use it where they want to see the padding itself. A
// failure gives an empty vector, which cannot equal an expected block.
Bytes RsaPublicRaw(EVP_PKEY* key, const Bytes& sig) {
    PKeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_verify_recover_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING);
    Bytes out(sig.size());
    size_t len = out.size();
    if (EVP_PKEY_verify_recover(ctx.get(), out.data(), &len, sig.data(), sig.size()) != 1) {
        return {};
    }
    out.resize(len);
    return out;
}

// The two digest names and the label matter only for OAEP, where both names must be given. An
// empty result means that OpenSSL refused the input; callers that expect a ciphertext check for
// 256 bytes.
Bytes RsaEncrypt(EVP_PKEY* key, int padding, const Bytes& msg, const char* oaepMd = nullptr,
                 const char* mgf1 = nullptr, const Bytes& label = {}) {
    PKeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_encrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding);
    if (padding == RSA_PKCS1_OAEP_PADDING) {
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_get_digestbyname(oaepMd));
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_get_digestbyname(mgf1));
        if (!label.empty()) {
            // The set0 call takes ownership and OpenSSL later frees the label, so it needs a copy
            // from OpenSSL's own allocator and not a pointer into the vector.
            auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(label.data(), label.size()));
            EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), copy, static_cast<int>(label.size()));
        }
    }
    size_t len = 0;
    // The first call, without an output buffer, only fills in the space needed; the second one
    // encrypts and sets the real length.
    EVP_PKEY_encrypt(ctx.get(), nullptr, &len, msg.data(), msg.size());
    Bytes out(len);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, msg.data(), msg.size()) != 1) return {};
    out.resize(len);
    return out;
}

// The module returns r and s side by side with equal widths, 32 + 32 bytes for P-256 and 24 + 24
// for P-192, while OpenSSL verifies a DER structure. The signature is therefore split in the
// middle and encoded again.
bool EcVerify(EVP_PKEY* key, const Bytes& hash, const Bytes& rs) {
    const size_t half = rs.size() / 2;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // The signature object takes over both numbers, so freeing it later frees them too; they must
    // not be freed separately.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), static_cast<int>(half), nullptr),
                   BN_bin2bn(rs.data() + half, static_cast<int>(half), nullptr));
    unsigned char* der = nullptr;
    // With der null on entry the encoder allocates the buffer, which is why OPENSSL_free is needed
    // after the verification.
    const int derLen = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    PKeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_verify_init(ctx.get());
    const bool ok = EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(derLen), hash.data(),
                                    hash.size()) == 1;
    OPENSSL_free(der);
    return ok;
}

// Single DES lives in OpenSSL's legacy provider, which tests leave alone:
// its reference comes from mbed TLS.
Bytes DesEncrypt(bool cbc, const Bytes& key, Bytes iv, Bytes in, bool pad) {
    // PKCS#7 padding: the number of added bytes is also their value. A length of 2001 leaves 1
    // over, so seven bytes of 07 are added to reach 2008; a length that is already whole gets
    // eight more. Without padding the input must be a multiple of 8.
    if (pad) in.insert(in.end(), 8 - in.size() % 8, static_cast<uint8_t>(8 - in.size() % 8));
    mbedtls_des_context ctx;
    mbedtls_des_init(&ctx);
    mbedtls_des_setkey_enc(&ctx, key.data());
    Bytes out(in.size());
    if (cbc) {
        // mbed TLS writes the next IV into the array it is given, which is why iv was taken by
        // value.
        mbedtls_des_crypt_cbc(&ctx, MBEDTLS_DES_ENCRYPT, in.size(), iv.data(), in.data(), out.data());
    } else {
        for (size_t i = 0; i < in.size(); i += 8) mbedtls_des_crypt_ecb(&ctx, in.data() + i, out.data() + i);
    }
    mbedtls_des_free(&ctx);
    return out;
}

// The reference for the card's symmetric results. Single DES goes to DesEncrypt, which knows no
// decryption, so those two names may be used only with encrypt set to true. An empty iv is passed
// on as null, as ECB needs none.
Bytes SymCrypt(const char* cipher, const Bytes& key, const Bytes& iv, const Bytes& in,
               bool encrypt, bool pad) {
    if (std::string(cipher) == "DES-ECB" || std::string(cipher) == "DES-CBC") {
        return DesEncrypt(std::string(cipher) == "DES-CBC", key, iv, in, pad);
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_get_cipherbyname(cipher), nullptr, key.data(),
                      iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    // The extra room covers a padding block from the final call. For 2001 bytes of padded AES the
    // update gives 2000 and the final 16, so the vector is cut to 2016.
    Bytes out(in.size() + 32);
    int n1 = 0;
    int n2 = 0;
    EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

// ---- Key objects ----

std::shared_ptr<IObj> KeyObject(CK_ULONG objClass, CK_ULONG keyType, CK_ULONG fid) {
    // The object carries only attributes. CKA_VENDOR_KEY_FID names the file or slot on the card,
    // and CKA_TOKEN set to true is what leads the factory to the card classes;
    // RsaInitAndLengthRules shows the other choice when it is false.
    auto key = std::make_shared<IObj>();
    SetAttrUlong(key.get(), CKA_CLASS, &objClass);
    SetAttrUlong(key.get(), CKA_KEY_TYPE, &keyType);
    SetAttrUlong(key.get(), CKA_VENDOR_KEY_FID, &fid);
    const CK_BBOOL yes = CK_TRUE;
    SetAttrBool(key.get(), CKA_TOKEN, &yes);
    return key;
}

// The private key itself stays on the card. The modulus is attached because the module takes the
// key size from it: 256 bytes here mean 256-byte signatures, and an odd length is refused at
// creation.
std::shared_ptr<IObj> RsaKeyObject(uint16_t fid, const Bytes& modulus) {
    auto key = KeyObject(CKO_PRIVATE_KEY, CKK_RSA, fid);
    key->SetAttribute(CKA_MODULUS, modulus.data(), static_cast<uint32_t>(modulus.size()));
    return key;
}

const Bytes kP256Params = Hex("06082A8648CE3D030107");
const Bytes kP192Params = Hex("06082A8648CE3D030101");

// The curve is given by its DER-encoded object identifier, and the module goes by that attribute:
// a test below pairs the P-256 file with another curve and expects a refusal.
std::shared_ptr<IObj> EcKeyObject(uint16_t fid, const Bytes& params) {
    auto key = KeyObject(CKO_PRIVATE_KEY, CKK_EC, fid);
    key->SetAttribute(CKA_EC_PARAMS, params.data(), static_cast<uint32_t>(params.size()));
    return key;
}

std::shared_ptr<IObj> SecretKeyObj(CK_ULONG keyType, uint8_t slot, const Bytes& value) {
    // Combines the fixed upper byte with the slot, so slot 0x11 becomes file id 0x0511. The value
    // is attached as well, because its length is checked when an operation is created.
    auto key = KeyObject(CKO_SECRET_KEY, keyType, 0x0500u | slot);
    key->SetAttribute(CKA_VALUE, value.data(), static_cast<uint32_t>(value.size()));
    return key;
}

// ---- The token ----

// A token whose mechanism list a test may replace (MD5 on a card that
// lists it); by default the card's own list.
class ListingToken : public CTokenWren {
public:
    // While listed has no value, the card's own answer counts. An engaged but empty set is
    // something else: it means that no mechanism is supported.
    bool IsAlgSupported(CK_MECHANISM_TYPE m) override {
        return listed ? listed->count(m) != 0 : CTokenWren::IsAlgSupported(m);
    }
    // Sends a bare command through the token's own channel, so a test can change the card while
    // the token stays in use. The status is turned into a return code by CommandResult.
    CK_RV Send(const Bytes& data, uint8_t ins) {
        ApduCommand cmd(0x00, ins, 0x00, 0x00, static_cast<int32_t>(data.size()), data.data(), 0);
        return CommandResult(Transmit(cmd, nullptr, nullptr, false));
    }
    std::optional<std::set<CK_MECHANISM_TYPE>> listed;

    // Key slots as the object store hands them out: the first one of the
    // key type's range that no key holds.
    CK_RV AllocKeyFID(uint32_t objClass, uint32_t keyType, uint32_t* fid) override {
        // Serves secret keys only. Each range has ten ids, 0x0511 to 0x051A for AES and 0x0501 to
        // 0x050A for the other types.
        if (objClass != CKO_SECRET_KEY || fid == nullptr) return CKR_GENERAL_ERROR;
        const uint32_t first = keyType == CKK_AES ? 0x0511 : 0x0501;
        for (uint32_t f = first; f < first + 10; ++f) {
            // insert both asks and claims: second is true only when the id was not yet held, so
            // two calls in a row never get the same slot. When no id is left the loop ends in
            // CKR_FUNCTION_FAILED.
            if (heldFids.insert(f).second) {
                *fid = f;
                return CKR_OK;
            }
        }
        return CKR_FUNCTION_FAILED;
    }
    CK_RV WriteSecretKey(uint8_t keyId, const uint8_t* key, uint32_t len) override {
        // Lets a test make the card write fail without touching the card. At other times the real
        // write takes place.
        if (failKeyWrite) return CKR_FUNCTION_FAILED;
        return CTokenWren::WriteSecretKey(keyId, key, len);
    }
    std::set<uint32_t> heldFids;
    bool failKeyWrite = false;
};

using AlgPtr = std::unique_ptr<Alg>;

class TokenCrypto : public ::testing::Test {
protected:
    // Only the shared image is checked here. Each test calls Insert itself, because tests differ
    // in card profile, command size and listed algorithms.
    void SetUp() override {
        standin::Reset();
        ASSERT_TRUE(CardImage::Get().ok);
    }
    void TearDown() override {
        // The token goes first, while the simulated reader it is connected to still exists;
        // clearing the readers comes after it.
        token_.reset();
        standin::Reset();
    }

    // A token over a copy of the card image.
    void Insert(const std::string& profile = "plain", uint8_t maxApduKb = 1,
                std::initializer_list<uint32_t> dropAlgorithms = {}) {
        // A test may call Insert several times. The previous token is dropped before the readers
        // are cleared, in the same order as in TearDown.
        token_.reset();
        standin::Reset();
        vcard::CardSettings settings = vcard::CardSettings::ForProfile(profile);
        settings.maxApduKb = maxApduKb;
        settings.DropAlgorithms(dropAlgorithms);
        card_ = std::make_shared<vcard::Card>(settings);
        // Each card starts from the saved image, so slots written or files deleted by one test do
        // not show up in the next.
        ASSERT_TRUE(card_->LoadState(CardImage::Get().state));
        standin::AddReader(kReader);
        ASSERT_TRUE(standin::InsertCard(kReader, card_));
        const Bytes atr = card_->Atr();
        auto* device = new pcsc_dev_t(kReader, atr.data(), atr.size(), 0, 0);
        auto* token = new ListingToken();
        // Accept decides who owns the device. On refusal both objects still belong to this
        // function and are deleted; on success only the token is kept and the device is left to
        // it.
        if (!device->Accept(token)) {
            delete token;
            delete device;
            FAIL() << "token refused the card";
        }
        token_.reset(token);
        // Prepare the card (session, limits) before the logs count.
        uint8_t serial[16];
        // Asking for the serial number makes the token do its one-time preparation now. Clearing
        // the log afterwards lets tests compare exact command counts, including zero.
        ASSERT_EQ(token_->GetSerialNumber(serial), CKR_OK);
        card_->ClearApduLog();
    }

    AlgFactory* Factory() { return token_->GetAlgFactory(); }

    // Counts logged commands by instruction byte and, when p2 is not negative, by the second
    // parameter too. Logged(0x2A) counts all commands with that instruction, Logged(0x2A, 0xA0)
    // only the continued hashes among them.
    size_t Logged(uint8_t ins, int p2 = -1) const {
        const auto& log = card_->ApduLog();
        return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const auto& e) {
            return e.ins == ins && (p2 < 0 || e.p2 == p2);
        }));
    }

    // The mechanism is a copy, so callers can pass a braced temporary. Parameter blocks it points
    // to are not copied here and must outlive the call. The raw pointer starts as null, so a
    // refused creation gives an empty AlgPtr unless the factory sets it.
    AlgPtr Sign(CK_MECHANISM mech, std::shared_ptr<IObj> key, CK_RV* rv) {
        Alg* alg = nullptr;
        *rv = Factory()->CreateSign(&mech, std::move(key), &alg);
        return AlgPtr(alg);
    }
    AlgPtr Create(AlgOpKind kind, CK_MECHANISM mech, std::shared_ptr<IObj> key, CK_RV* rv) {
        Alg* alg = nullptr;
        // Only encryption and decryption have their own branch; any other kind ends up as signing.
        switch (kind) {
        case AlgOpKind::Encrypt: *rv = Factory()->CreateEncrypt(&mech, std::move(key), &alg); break;
        case AlgOpKind::Decrypt: *rv = Factory()->CreateDecrypt(&mech, std::move(key), &alg); break;
        default: *rv = Factory()->CreateSign(&mech, std::move(key), &alg); break;
        }
        return AlgPtr(alg);
    }

    // Runs the usual two steps of PKCS#11: ask for the size, then fetch the result. The final
    // resize matters for decryption, where the first answer may be larger than the actual
    // plaintext. A failed size query returns nothing and leaves its code in rv.
    static Bytes Run(Alg* alg, const Bytes& in, CK_RV* rv) {
        uint32_t len = 0;
        *rv = alg->Execute(in.data(), static_cast<uint32_t>(in.size()), nullptr, &len);
        if (*rv != CKR_OK) return {};
        Bytes out(len);
        *rv = alg->Execute(in.data(), static_cast<uint32_t>(in.size()), out.data(), &len);
        out.resize(len);
        return out;
    }

    std::shared_ptr<vcard::Card> card_;
    std::unique_ptr<ListingToken> token_;
};

// ---- RSA ----

TEST_F(TokenCrypto, EveryRsaSigningMechanismVerifiesInOpenSsl) {
    REQUIRE_IPC_SANDBOX();
    Insert();
    const CardImage& img = CardImage::Get();
    PKey pub = RsaKey(img.rsa2048);
    ASSERT_NE(pub, nullptr);
    const auto key = RsaKeyObject(kRsa2048Prv, img.rsa2048.n);
    const Bytes msg = Message(300);
    const Bytes sha1 = Digest("SHA1", msg);
    const Bytes sha256 = Digest("SHA256", msg);
    // The 19 fixed bytes and the 32-byte hash form the 51-byte structure that plain CKM_RSA_PKCS
    // signs as it is. OpenSSL builds the same one from the hash alone, so this row verifies
    // against sha256.
    const Bytes digestInfo256 = Cat(Hex("3031300d060960864801650304020105000420"), sha256);

    CK_RSA_PKCS_PSS_PARAMS pss = {CKM_SHA256, CKG_MGF1_SHA1, 32};
    CK_RSA_PKCS_PSS_PARAMS pss1 = {CKM_SHA_1, CKG_MGF1_SHA1, 20};
    // A salt length of 0 is given here. As RsaVerify reads the length from the signature, this row
    // passes with whatever length the module settles on; the row name says which one is meant.
    CK_RSA_PKCS_PSS_PARAMS pss256 = {CKM_SHA256, CKG_MGF1_SHA256, 0};
    CK_RSA_PKCS_PSS_PARAMS pss384 = {CKM_SHA384, CKG_MGF1_SHA384, 48};
    CK_RSA_PKCS_PSS_PARAMS pss512 = {CKM_SHA512, CKG_MGF1_SHA512, 64};
    struct Case {
        const char* name;
        CK_MECHANISM mech;
        Bytes input;
        VerifyAs how;
        Bytes tbs;  // what OpenSSL verifies
    };
    // The first three rows pass a finished hash, with its identifier added for the PKCS and X9.31
    // forms, while the others pass the message and leave the hashing to the module. In each row
    // tbs is the bare digest, since that is what OpenSSL compares.
    const Case kCases[] = {
        {"RSA_PKCS over a DigestInfo", {CKM_RSA_PKCS, nullptr, 0}, digestInfo256,
         {RSA_PKCS1_PADDING, "SHA256", nullptr}, sha256},
        {"RSA_PKCS_PSS SHA-256, MGF1-SHA1", {CKM_RSA_PKCS_PSS, &pss, sizeof(pss)}, sha256,
         {RSA_PKCS1_PSS_PADDING, "SHA256", "SHA1"}, sha256},
        {"RSA_X9_31", {CKM_RSA_X9_31, nullptr, 0}, Cat(sha1, Hex("33")),
         {RSA_X931_PADDING, "SHA1", nullptr}, sha1},
        {"SHA1_RSA_X9_31", {CKM_SHA1_RSA_X9_31, nullptr, 0}, msg,
         {RSA_X931_PADDING, "SHA1", nullptr}, sha1},
        {"MD5_RSA_PKCS", {CKM_MD5_RSA_PKCS, nullptr, 0}, msg, {RSA_PKCS1_PADDING, "MD5", nullptr},
         Digest("MD5", msg)},
        {"SHA1_RSA_PKCS", {CKM_SHA1_RSA_PKCS, nullptr, 0}, msg,
         {RSA_PKCS1_PADDING, "SHA1", nullptr}, sha1},
        {"SHA224_RSA_PKCS", {CKM_SHA224_RSA_PKCS, nullptr, 0}, msg,
         {RSA_PKCS1_PADDING, "SHA224", nullptr}, Digest("SHA224", msg)},
        {"SHA256_RSA_PKCS", {CKM_SHA256_RSA_PKCS, nullptr, 0}, msg,
         {RSA_PKCS1_PADDING, "SHA256", nullptr}, sha256},
        {"SHA384_RSA_PKCS", {CKM_SHA384_RSA_PKCS, nullptr, 0}, msg,
         {RSA_PKCS1_PADDING, "SHA384", nullptr}, Digest("SHA384", msg)},
        {"SHA512_RSA_PKCS", {CKM_SHA512_RSA_PKCS, nullptr, 0}, msg,
         {RSA_PKCS1_PADDING, "SHA512", nullptr}, Digest("SHA512", msg)},
        {"SHA1_RSA_PKCS_PSS", {CKM_SHA1_RSA_PKCS_PSS, &pss1, sizeof(pss1)}, msg,
         {RSA_PKCS1_PSS_PADDING, "SHA1", "SHA1"}, sha1},
        {"SHA256_RSA_PKCS_PSS (largest salt)", {CKM_SHA256_RSA_PKCS_PSS, &pss256, sizeof(pss256)},
         msg, {RSA_PKCS1_PSS_PADDING, "SHA256", "SHA256"}, sha256},
        {"SHA384_RSA_PKCS_PSS", {CKM_SHA384_RSA_PKCS_PSS, &pss384, sizeof(pss384)}, msg,
         {RSA_PKCS1_PSS_PADDING, "SHA384", "SHA384"}, Digest("SHA384", msg)},
        {"SHA512_RSA_PKCS_PSS", {CKM_SHA512_RSA_PKCS_PSS, &pss512, sizeof(pss512)}, msg,
         {RSA_PKCS1_PSS_PADDING, "SHA512", "SHA512"}, Digest("SHA512", msg)},
    };
    for (const Case& c : kCases) {
        CK_RV rv = 0;
        AlgPtr alg = Sign(c.mech, key, &rv);
        ASSERT_EQ(rv, CKR_OK) << c.name;
        // Shows that a card class made the signature. A host implementation would verify just as
        // well and hide a wrong choice by the factory.
        ASSERT_NE(dynamic_cast<RSAPrvHard*>(alg.get()), nullptr) << c.name;
        const Bytes sig = Run(alg.get(), c.input, &rv);
        ASSERT_EQ(rv, CKR_OK) << c.name;
        ASSERT_EQ(sig.size(), 256u) << c.name;
        EXPECT_TRUE(RsaVerify(pub.get(), c.how, c.tbs, sig)) << c.name;
    }

    // MD2 (which OpenSSL no longer offers): the public operation gives back
    // the PKCS#1 block of its DigestInfo.
    {
        CK_RV rv = 0;
        AlgPtr md2 = Sign({CKM_MD2_RSA_PKCS, nullptr, 0}, key, &rv);
        ASSERT_EQ(rv, CKR_OK);
        const Bytes sig = Run(md2.get(), msg, &rv);
        ASSERT_EQ(rv, CKR_OK);
        Bytes hash(16);
        mbedtls_md2_ret(msg.data(), msg.size(), hash.data());
        const Bytes info = Cat(Hex("3020300c06082a864886f70d020205000410"), hash);
        // The DigestInfo has 18 + 16 = 34 bytes, which leaves 222 for the rest of the block: 00
        // 01, then 219 bytes of FF, then the separator 00.
        Bytes block(256 - info.size(), 0xFF);
        block[0] = 0x00;
        block[1] = 0x01;
        block.back() = 0x00;
        EXPECT_EQ(RsaPublicRaw(pub.get(), sig), Cat(block, info));
    }

    // Raw signing: the public operation gives back the zero-padded input.
    CK_RV rv = 0;
    AlgPtr raw = Sign({CKM_RSA_X_509, nullptr, 0}, key, &rv);
    ASSERT_EQ(rv, CKR_OK);
    const Bytes sig = Run(raw.get(), Hex("0123456789"), &rv);
    ASSERT_EQ(rv, CKR_OK);
    // Five input bytes in a 256-byte block leave 251 zeros in front.
    EXPECT_EQ(RsaPublicRaw(pub.get(), sig), Cat(Bytes(251, 0), Hex("0123456789")));
}

TEST_F(TokenCrypto, CardHashAndHostHashSignaturesAreIdentical) {
    REQUIRE_IPC_SANDBOX();
    // The key object names a file id and holds no link to a card, so one object serves all the
    // cards inserted below.
    const auto key = RsaKeyObject(kRsa2048Prv, CardImage::Get().rsa2048.n);
    const Bytes msg = Message(2000);
    for (CK_MECHANISM_TYPE m : {CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS}) {
        Bytes sigs[2];
        for (int listed = 0; listed < 2; ++listed) {
            if (listed != 0) {
                Insert();
            } else {
                // With the two combined mechanisms taken off the card's list, the module has to
                // hash on the host and use the card for the private key only. PKCS#1 v1.5 has no
                // random part, so both ways must give the same bytes; a PSS signature could not be
                // compared like this.
                Insert("plain", 1, {CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS});
            }
            ASSERT_EQ(token_->IsAlgSupported(m), listed != 0);
            card_->ClearApduLog();
            CK_RV rv = 0;
            AlgPtr alg = Sign({m, nullptr, 0}, key, &rv);
            ASSERT_EQ(rv, CKR_OK);
            auto* mp = dynamic_cast<AlgMultiPart*>(alg.get());
            // Three parts, a size query, then the signature.
            for (size_t off = 0; off < msg.size(); off += 700) {
                const uint32_t n = static_cast<uint32_t>(std::min<size_t>(700, msg.size() - off));
                ASSERT_EQ(mp->Update(msg.data() + off, n, nullptr, nullptr), CKR_OK);
            }
            EXPECT_EQ(card_->ApduLog().size(), 0u) << "Update sends nothing";
            uint32_t len = 0;
            // The size query must not end the operation: the next Final on the same object has to
            // return the signature.
            ASSERT_EQ(mp->Final(nullptr, &len), CKR_OK);
            ASSERT_EQ(len, 256u);
            sigs[listed].resize(len);
            ASSERT_EQ(mp->Final(sigs[listed].data(), &len), CKR_OK) << m << " listed " << listed;
            // On the listing card the tail of the hash and the signature each take one command
            // with these parameters. On the other card neither appears, which proves that the two
            // signatures really came about in different ways.
            EXPECT_EQ(Logged(0x2A, 0xA0), listed != 0 ? 1u : 0u) << "continued hash " << m;
            EXPECT_EQ(Logged(0x2A, 0x9A), listed != 0 ? 1u : 0u) << "card signature " << m;
        }
        EXPECT_EQ(sigs[0], sigs[1]) << m;
    }
}

TEST_F(TokenCrypto, RsaDecryptionOfOpenSslCiphertexts) {
    REQUIRE_IPC_SANDBOX();
    Insert();
    const CardImage& img = CardImage::Get();
    PKey pub = RsaKey(img.rsa2048);
    const auto key = RsaKeyObject(kRsa2048Prv, img.rsa2048.n);

    // PKCS#1 v1.5, two blocks in one call.
    const Bytes m1 = Message(100);
    const Bytes m2 = Hex("48656c6c6f");
    // Two ciphertexts of 256 bytes each make 512 bytes of input. The module must split them by the
    // modulus length and join the plaintexts, 100 + 5 bytes.
    const Bytes two = Cat(RsaEncrypt(pub.get(), RSA_PKCS1_PADDING, m1),
                          RsaEncrypt(pub.get(), RSA_PKCS1_PADDING, m2));
    CK_RV rv = 0;
    AlgPtr dec = Create(AlgOpKind::Decrypt, {CKM_RSA_PKCS, nullptr, 0}, key, &rv);
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_EQ(Run(dec.get(), two, &rv), Cat(m1, m2));
    EXPECT_EQ(rv, CKR_OK);

    // OAEP with a label, and with the mask digest differing from the hash.
    const Bytes label = Hex("6c6162656c");
    struct Oaep {
        CK_MECHANISM_TYPE hash;
        CK_RSA_PKCS_MGF_TYPE mgf;
        const char* md;
        const char* mgfMd;
        Bytes label;
    };
    const Oaep kOaep[] = {
        {CKM_SHA256, CKG_MGF1_SHA256, "SHA256", "SHA256", label},
        {CKM_SHA256, CKG_MGF1_SHA1, "SHA256", "SHA1", {}},
        {CKM_SHA_1, CKG_MGF1_SHA1, "SHA1", "SHA1", label},
        // Labels longer than 512 bytes are used whole.
        {CKM_SHA256, CKG_MGF1_SHA256, "SHA256", "SHA256", Message(513)},
        {CKM_SHA_1, CKG_MGF1_SHA256, "SHA1", "SHA256", Message(600)},
    };
    for (const Oaep& o : kOaep) {
        Bytes labelCopy = o.label;
        // The parameter block points into labelCopy, so the copy is declared first and outlives
        // the operation created from it. An empty label is passed as a null pointer with length 0.
        CK_RSA_PKCS_OAEP_PARAMS params = {o.hash, o.mgf, CKZ_DATA_SPECIFIED,
                                          labelCopy.empty() ? nullptr : labelCopy.data(),
                                          labelCopy.size()};
        AlgPtr oaep =
            Create(AlgOpKind::Decrypt, {CKM_RSA_PKCS_OAEP, &params, sizeof(params)}, key, &rv);
        ASSERT_EQ(rv, CKR_OK) << o.md << "/" << o.mgfMd;
        const Bytes ct = RsaEncrypt(pub.get(), RSA_PKCS1_OAEP_PADDING, m1, o.md, o.mgfMd, o.label);
        ASSERT_EQ(ct.size(), 256u);
        EXPECT_EQ(Run(oaep.get(), ct, &rv), m1) << o.md << "/" << o.mgfMd;
        EXPECT_EQ(rv, CKR_OK);
    }
    // A long label differing only past its 512th byte does not decrypt.
    {
        Bytes encLabel = Message(600);
        Bytes decLabel = encLabel;
        // Changes the last of 600 bytes. If the label were cut at 512 bytes, both sides would
        // still agree and the decryption would succeed, so only the refusal proves that the whole
        // label is hashed.
        decLabel.back() ^= 1;
        CK_RSA_PKCS_OAEP_PARAMS params = {CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED,
                                          decLabel.data(), decLabel.size()};
        AlgPtr oaep =
            Create(AlgOpKind::Decrypt, {CKM_RSA_PKCS_OAEP, &params, sizeof(params)}, key, &rv);
        ASSERT_EQ(rv, CKR_OK);
        const Bytes ct =
            RsaEncrypt(pub.get(), RSA_PKCS1_OAEP_PADDING, m1, "SHA256", "SHA256", encLabel);
        Run(oaep.get(), ct, &rv);
        EXPECT_EQ(rv, CKR_GENERAL_ERROR);
    }

    // Every malformed PKCS#1 block answers one code.
    auto block = [](uint8_t type, size_t zeroAt) {
        // The filler 5A is not zero, so a block holds no separator except the one placed on
        // purpose; zeroAt 0 places none. With zeroAt 7 the padding string is bytes 2 to 6, five
        // bytes, while PKCS#1 demands at least eight.
        Bytes b(256, 0x5A);
        b[0] = 0x00;
        b[1] = type;
        if (zeroAt != 0) b[zeroAt] = 0x00;
        return b;
    };
    struct Bad {
        const char* name;
        Bytes block;
    };
    const Bad kBad[] = {
        {"type 1", block(0x01, 200)},
        {"no separator", block(0x02, 0)},
        {"padding string of 5 bytes", block(0x02, 7)},
        {"first byte not zero", [&] {
             Bytes b = block(0x02, 200);
             b[0] = 0x01;
             return b;
         }()},
    };
    for (const Bad& b : kBad) {
        // Encrypting without padding lets the test choose the block the card will recover,
        // including forms that a normal encryption never produces.
        const Bytes ct = RsaEncrypt(pub.get(), RSA_NO_PADDING, b.block);
        ASSERT_EQ(ct.size(), 256u) << b.name;
        AlgPtr d = Create(AlgOpKind::Decrypt, {CKM_RSA_PKCS, nullptr, 0}, key, &rv);
        ASSERT_EQ(rv, CKR_OK);
        Bytes out(256);
        uint32_t len = 256;
        // Called directly with a full-sized buffer, so the code checked is the one from the
        // decryption itself. All four defects must give the same code, so the caller cannot tell
        // which check failed.
        EXPECT_EQ(d->Execute(ct.data(), 256, out.data(), &len), CKR_ENCRYPTED_DATA_INVALID)
            << b.name;
    }
    // A valid block followed by a tampered one: still the single code.
    Bytes tampered = two;
    // Byte 300 lies in the second ciphertext, which covers 256 to 511. The first block decrypts
    // properly, and the call must still fail as a whole.
    tampered[300] ^= 0x01;
    AlgPtr d = Create(AlgOpKind::Decrypt, {CKM_RSA_PKCS, nullptr, 0}, key, &rv);
    Bytes out(512);
    uint32_t len = 512;
    const CK_RV trv = d->Execute(tampered.data(), 512, out.data(), &len);
    EXPECT_TRUE(trv == CKR_ENCRYPTED_DATA_INVALID) << std::hex << trv;
}

TEST_F(TokenCrypto, RsaInitAndLengthRules) {
    REQUIRE_IPC_SANDBOX();
    Insert();
    const CardImage& img = CardImage::Get();
    const auto key1024 = RsaKeyObject(kRsa1024Prv, img.rsa1024.n);
    CK_RV rv = 0;

    // A modulus that is not a whole number of 64-byte units.
    AlgPtr odd = Sign({CKM_RSA_PKCS, nullptr, 0}, RsaKeyObject(kRsa1024Prv, Bytes(100, 0xC5)), &rv);
    // 100 bytes are one full unit of 64 and a rest of 36. A 1024-bit modulus has 128 bytes, two
    // whole units. The refusal comes at creation, before any data is given.
    EXPECT_EQ(rv, CKR_KEY_SIZE_RANGE);

    AlgPtr alg = Sign({CKM_RSA_PKCS, nullptr, 0}, key1024, &rv);
    ASSERT_EQ(rv, CKR_OK);
    uint32_t len = 0;
    const Bytes in(118, 1);
    // PKCS#1 v1.5 needs at least 11 bytes of the block for itself, so a 128-byte modulus takes at
    // most 117 bytes. The limit is applied in the size query already, so 118 fails without an
    // output buffer.
    EXPECT_EQ(alg->Execute(in.data(), 118, nullptr, &len), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(alg->Execute(in.data(), 117, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 128u);
    EXPECT_EQ(card_->ApduLog().size(), 0u) << "a size query sends nothing";
    Bytes out(127);
    len = 127;
    // The buffer is one byte short. The call must refuse and put the required 128 into len, so
    // that the caller can allocate and try again.
    EXPECT_EQ(alg->Execute(in.data(), 117, out.data(), &len), CKR_VENDOR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 128u);

    // PSS parameters: the plain mechanism takes MGF1-SHA1 or the MGF1 of its
    // hash; the hash leaves their own pair.
    CK_RSA_PKCS_PSS_PARAMS ownMgf = {CKM_SHA256, CKG_MGF1_SHA256, 0};
    AlgPtr p0 = Sign({CKM_RSA_PKCS_PSS, &ownMgf, sizeof(ownMgf)}, key1024, &rv);
    EXPECT_EQ(rv, CKR_OK);
    CK_RSA_PKCS_PSS_PARAMS wrongMgf = {CKM_SHA256, CKG_MGF1_SHA512, 0};
    // SHA-256 may go with MGF1-SHA1 or MGF1-SHA256 here, so the SHA-512 mask is a bad parameter of
    // a valid mechanism.
    AlgPtr p1 = Sign({CKM_RSA_PKCS_PSS, &wrongMgf, sizeof(wrongMgf)}, key1024, &rv);
    EXPECT_EQ(rv, CKR_MECHANISM_PARAM_INVALID);
    CK_RSA_PKCS_PSS_PARAMS wrongHash = {CKM_SHA_1, CKG_MGF1_SHA256, 0};
    // The hash is part of this mechanism's name, so a parameter block naming SHA-1 contradicts it.
    // The answer differs from the previous case: the mechanism is refused, not the parameter.
    AlgPtr p2 = Sign({CKM_SHA256_RSA_PKCS_PSS, &wrongHash, sizeof(wrongHash)}, key1024, &rv);
    EXPECT_EQ(rv, CKR_MECHANISM_INVALID);

    // A software-only key does not reach the card classes.
    auto sessionKey = RsaKeyObject(kRsa1024Prv, img.rsa1024.n);
    const CK_BBOOL no = CK_FALSE;
    SetAttrBool(sessionKey.get(), CKA_TOKEN, &no);
    AlgPtr soft = Sign({CKM_RSA_PKCS, nullptr, 0}, sessionKey, &rv);
    // The return code is left open on purpose: a host object and no object at all both satisfy the
    // check, as the cast gives null for either.
    EXPECT_EQ(dynamic_cast<RSAPrvHard*>(soft.get()), nullptr);
}

// ---- ECDSA ----

TEST_F(TokenCrypto, EcdsaSignaturesVerifyInOpenSsl) {
    REQUIRE_IPC_SANDBOX();
    Insert();
    const CardImage& img = CardImage::Get();
    struct Curve {
        const char* name;
        uint16_t fid;
        Bytes params;
        const EcPublic* pub;
        const char* group;
        uint32_t sigLen;
        const char* hashMd;  // the CKM_ECDSA input
    };
    // A signature is twice the width of the curve's field: 64 bytes for P-256 and 48 for P-192.
    // The digest is chosen to fit the curve, SHA-256 with 32 bytes for the first and SHA-1 with 20
    // for the second.
    const Curve kCurves[] = {
        {"P-256", kP256Prv, kP256Params, &img.p256, "P-256", 64, "SHA256"},
        {"P-192", kP192Prv, kP192Params, &img.p192, "P-192", 48, "SHA1"},
    };
    const Bytes msg = Message(500);
    for (const Curve& c : kCurves) {
        PKey pub = EcKey(*c.pub, c.group);
        ASSERT_NE(pub, nullptr) << c.name;
        const auto key = EcKeyObject(c.fid, c.params);
        CK_RV rv = 0;

        AlgPtr ecdsa = Sign({CKM_ECDSA, nullptr, 0}, key, &rv);
        ASSERT_EQ(rv, CKR_OK) << c.name;
        const Bytes hash = Digest(c.hashMd, msg);
        const Bytes sig = Run(ecdsa.get(), hash, &rv);
        ASSERT_EQ(rv, CKR_OK) << c.name;
        EXPECT_EQ(sig.size(), c.sigLen) << c.name;
        EXPECT_TRUE(EcVerify(pub.get(), hash, sig)) << c.name;

        // CKM_ECDSA_SHA1 in three parts: one message at Final.
        AlgPtr sha1 = Sign({CKM_ECDSA_SHA1, nullptr, 0}, key, &rv);
        ASSERT_EQ(rv, CKR_OK) << c.name;
        auto* mp = dynamic_cast<AlgMultiPart*>(sha1.get());
        // Clears what the first signature logged, so that the count after the updates belongs to
        // the three parts of 200, 200 and 100 bytes alone.
        card_->ClearApduLog();
        for (size_t off = 0; off < msg.size(); off += 200) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(200, msg.size() - off));
            ASSERT_EQ(mp->Update(msg.data() + off, n, nullptr, nullptr), CKR_OK);
        }
        EXPECT_EQ(card_->ApduLog().size(), 0u);
        Bytes sig1(c.sigLen);
        // One byte too few. Final must report the needed length and keep the collected message,
        // because the second call repeats with the same object and with the len that the first one
        // corrected.
        uint32_t len = c.sigLen - 1;
        EXPECT_EQ(mp->Final(sig1.data(), &len), CKR_VENDOR_BUFFER_TOO_SMALL) << c.name;
        EXPECT_EQ(len, c.sigLen);
        ASSERT_EQ(mp->Final(sig1.data(), &len), CKR_OK) << c.name;
        EXPECT_TRUE(EcVerify(pub.get(), Digest("SHA1", msg), sig1)) << c.name;
    }

    // Input rules of CKM_ECDSA.
    const auto key = EcKeyObject(kP256Prv, kP256Params);
    CK_RV rv = 0;
    AlgPtr ecdsa = Sign({CKM_ECDSA, nullptr, 0}, key, &rv);
    ASSERT_EQ(rv, CKR_OK);
    card_->ClearApduLog();
    Bytes sig(64);
    uint32_t len = 64;
    const Bytes long65(65, 1);
    // The input may have 1 to 64 bytes. Both refusals happen on the host, which the empty log
    // confirms.
    EXPECT_EQ(ecdsa->Execute(long65.data(), 65, sig.data(), &len), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(ecdsa->Execute(long65.data(), 0, sig.data(), &len), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(card_->ApduLog().size(), 0u) << "65 bytes or none send nothing";
    // Lengths the card does not take itself are brought to one it takes.
    len = 64;
    EXPECT_EQ(ecdsa->Execute(long65.data(), 24, sig.data(), &len), CKR_OK);
    // The attribute names a curve that the module does not take, although the file id belongs to a
    // valid P-256 key. It is refused when the operation is created.
    AlgPtr p384 = Sign({CKM_ECDSA, nullptr, 0},
                       EcKeyObject(kP256Prv, Hex("06052B81040022")), &rv);
    EXPECT_EQ(rv, CKR_ARGUMENTS_BAD);
}

// ---- Symmetric ciphers ----

struct SymCase {
    const char* name;
    CK_MECHANISM_TYPE mech;
    CK_ULONG keyType;
    uint8_t slot;
    const Bytes* key;
    const char* cipher;  // OpenSSL name
    uint32_t block;
    bool pad;
};

TEST_F(TokenCrypto, CipherOutputsMatchOpenSslAcrossPieces) {
    REQUIRE_IPC_SANDBOX();
    // The 2-key row uses the key type CKK_DES3 with a 16-byte value, so the value's length tells
    // the two forms apart. The OpenSSL name decides later on whether an IV is used.
    const SymCase kCases[] = {
        {"AES ECB", CKM_AES_ECB, CKK_AES, kAesSlot, &kAesKey, "AES-128-ECB", 16, false},
        {"AES CBC", CKM_AES_CBC, CKK_AES, kAesSlot, &kAesKey, "AES-128-CBC", 16, false},
        {"AES CBC-PAD", CKM_AES_CBC_PAD, CKK_AES, kAesSlot, &kAesKey, "AES-128-CBC", 16, true},
        {"DES ECB", CKM_DES_ECB, CKK_DES, kDesSlot, &kDesKey, "DES-ECB", 8, false},
        {"DES CBC", CKM_DES_CBC, CKK_DES, kDesSlot, &kDesKey, "DES-CBC", 8, false},
        {"DES CBC-PAD", CKM_DES_CBC_PAD, CKK_DES, kDesSlot, &kDesKey, "DES-CBC", 8, true},
        {"3DES ECB", CKM_DES3_ECB, CKK_DES3, kDes3Slot, &kDes3Key, "DES-EDE3-ECB", 8, false},
        {"3DES CBC", CKM_DES3_CBC, CKK_DES3, kDes3Slot, &kDes3Key, "DES-EDE3-CBC", 8, false},
        {"3DES CBC-PAD", CKM_DES3_CBC_PAD, CKK_DES3, kDes3Slot, &kDes3Key, "DES-EDE3-CBC", 8, true},
        {"2-key 3DES CBC", CKM_DES3_CBC, CKK_DES3, kDes2Slot, &kDes2Key, "DES-EDE-CBC", 8, false},
    };
    // Each row runs on both card profiles; the second one uses secure messaging, which must change
    // neither the results nor the number of cipher commands.
    for (const char* profile : {"plain", "aes"}) {
        Insert(profile);
        for (const SymCase& c : kCases) {
            const std::string what = std::string(c.name) + " " + profile;
            const auto key = SecretKeyObj(c.keyType, c.slot, *c.key);
            Bytes iv = Message(c.block);
            // Derived from the OpenSSL name so that the table needs no further column. ECB rows
            // pass no parameter at all.
            const bool cbc = std::string(c.cipher).find("CBC") != std::string::npos;
            CK_MECHANISM mech = {c.mech, cbc ? iv.data() : nullptr, cbc ? iv.size() : 0};
            // Three commands' worth of data with the 1 KB limit.
            const Bytes plain = Message(c.pad ? 2001 : 2000);
            // 2000 bytes are whole blocks for both sizes, 125 of 16 or 250 of 8. The padded rows
            // use 2001, which grows to 2016 for AES and 2008 for the DES family.
            const Bytes expect = SymCrypt(c.cipher, *c.key, cbc ? iv : Bytes(), plain, true, c.pad);

            CK_RV rv = 0;
            card_->ClearApduLog();
            AlgPtr enc = Create(AlgOpKind::Encrypt, mech, key, &rv);
            ASSERT_EQ(rv, CKR_OK) << what;
            EXPECT_EQ(Run(enc.get(), plain, &rv), expect) << what;
            EXPECT_EQ(rv, CKR_OK) << what;
            // Three commands for 2000 bytes mean that a piece holds fewer than 1000, clearly less
            // than the card's full kilobyte. The count also shows that the size query inside Run
            // sends no cipher command.
            EXPECT_EQ(Logged(0x2A), 3u) << what;

            // In place, decrypting.
            AlgPtr dec = Create(AlgOpKind::Decrypt, mech, key, &rv);
            ASSERT_EQ(rv, CKR_OK) << what;
            Bytes buf = expect;
            uint32_t len = static_cast<uint32_t>(buf.size());
            // Input and output are the same buffer, so the module must keep the last ciphertext
            // block of a piece as the next IV before it is overwritten. len serves as input length
            // and as capacity.
            ASSERT_EQ(dec->Execute(buf.data(), len, buf.data(), &len), CKR_OK) << what;
            buf.resize(len);
            EXPECT_EQ(buf, plain) << what;

            // Multi-part in uneven parts equals the single call.
            AlgPtr enc2 = Create(AlgOpKind::Encrypt, mech, key, &rv);
            auto* mp = dynamic_cast<AlgMultiPart*>(enc2.get());
            Bytes multi;
            // The parts have 999, 999 and 2 or 3 bytes. As 999 is no multiple of 8 or 16, each
            // Update has to carry a rest over to the next call. For AES the first part contains 62
            // whole blocks, 992 bytes, and 7 bytes more.
            for (size_t off = 0; off < plain.size(); off += 999) {
                const uint32_t n = static_cast<uint32_t>(std::min<size_t>(999, plain.size() - off));
                // A part can give back more than it brought, because bytes carried over from the
                // previous one come out with it.
                Bytes part(n + 32);
                uint32_t partLen = static_cast<uint32_t>(part.size());
                ASSERT_EQ(mp->Update(plain.data() + off, n, part.data(), &partLen), CKR_OK) << what;
                multi.insert(multi.end(), part.begin(), part.begin() + partLen);
            }
            Bytes last(32);
            uint32_t lastLen = 32;
            if (c.pad) {
                // A short buffer first, then the retry.
                uint32_t shortLen = 1;
                // The padding block of 8 or 16 bytes does not fit into one byte. The refusal must
                // leave the held data in place, or the retry below would return something else
                // than the single call.
                ASSERT_EQ(mp->Final(last.data(), &shortLen), CKR_VENDOR_BUFFER_TOO_SMALL) << what;
                EXPECT_GT(shortLen, 1u);
            }
            ASSERT_EQ(mp->Final(last.data(), &lastLen), CKR_OK) << what;
            multi.insert(multi.end(), last.begin(), last.begin() + lastLen);
            EXPECT_EQ(multi, expect) << what;
        }
    }
}

TEST_F(TokenCrypto, AesKnownAnswersAndKeyChecks) {
    REQUIRE_IPC_SANDBOX();
    Insert();
    // NIST SP 800-38A F.1.1 and F.2.1 (AES-128 ECB and CBC encryption).
    const Bytes plain = Hex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    Bytes iv = Hex("000102030405060708090a0b0c0d0e0f");
    struct Case {
        CK_MECHANISM mech;
        Bytes expect;
    };
    const Case kCases[] = {
        {{CKM_AES_ECB, nullptr, 0},
         Hex("3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
             "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4")},
        {{CKM_AES_CBC, iv.data(), iv.size()},
         Hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
             "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7")},
    };
    // Uses the key already stored on the card, the one these published results were computed with.
    // A mistake shared by the card and the reference helper would be noticed here, as the expected
    // bytes are written out.
    const auto key = SecretKeyObj(CKK_AES, kAesSlot, kAesKey);
    for (const Case& c : kCases) {
        CK_RV rv = 0;
        AlgPtr enc = Create(AlgOpKind::Encrypt, c.mech, key, &rv);
        ASSERT_EQ(rv, CKR_OK);
        EXPECT_EQ(Run(enc.get(), plain, &rv), c.expect) << c.mech.mechanism;
    }

    // Key value lengths and types.
    CK_RV rv = 0;
    AlgPtr bad = Create(AlgOpKind::Encrypt, {CKM_AES_ECB, nullptr, 0},
                        SecretKeyObj(CKK_AES, kAesSlot, Bytes(20, 1)), &rv);
    // AES keys have 16, 24 or 32 bytes, so a value of 20 is refused at creation and the card is
    // not asked.
    EXPECT_EQ(rv, CKR_KEY_SIZE_RANGE);
    AlgPtr des2 = Create(AlgOpKind::Encrypt, {CKM_DES_ECB, nullptr, 0},
                         SecretKeyObj(CKK_DES2, kDes2Slot, kDes2Key), &rv);
    // The type CKK_DES2 is not accepted for this mechanism. The cipher table above uses the same
    // key under CKK_DES3 with a triple-DES mechanism.
    EXPECT_EQ(rv, CKR_GENERAL_ERROR);
    AlgPtr odd = Create(AlgOpKind::Encrypt, {CKM_AES_ECB, nullptr, 0}, key, &rv);
    ASSERT_EQ(rv, CKR_OK);
    card_->ClearApduLog();
    Bytes out(32);
    uint32_t len = 32;
    // One byte more than a block: without padding the rest cannot be processed, and the call fails
    // before anything is sent.
    EXPECT_EQ(odd->Execute(plain.data(), 17, out.data(), &len), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(card_->ApduLog().size(), 0u);
}

// ---- Digests and random numbers ----

TEST_F(TokenCrypto, CardDigestsEqualTheStandardValues) {
    REQUIRE_IPC_SANDBOX();
    struct Case {
        CK_MECHANISM_TYPE mech;
        Bytes data;
        const char* md;
    };
    const Bytes abc = {'a', 'b', 'c'};
    // The sizes cover a message shorter than one hash block, one that ends within a block (2000 =
    // 31 * 64 + 16) and one that ends exactly on a boundary (1024 = 16 * 64).
    const Case kCases[] = {
        {CKM_SHA_1, abc, "SHA1"},
        {CKM_SHA256, abc, "SHA256"},
        {CKM_SHA_1, Message(2000), "SHA1"},
        {CKM_SHA256, Message(2000), "SHA256"},
        {CKM_SHA256, Message(1024), "SHA256"},
    };
    // FIPS 180 "abc" values, checked against the reference digests too.
    EXPECT_EQ(Digest("SHA1", abc), Hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
    // The same cases run with the two digests on the card's list and without them. The values must
    // agree, and only the class that computes them changes.
    for (bool listed : {true, false}) {
        if (listed) {
            Insert();
        } else {
            Insert("plain", 1, {CKM_SHA_1, CKM_SHA256});
        }
        for (const Case& c : kCases) {
            CK_MECHANISM mech = {c.mech, nullptr, 0};
            Alg* raw = nullptr;
            ASSERT_EQ(Factory()->CreateDigest(&mech, &raw), CKR_OK);
            AlgPtr alg(raw);
            EXPECT_EQ(dynamic_cast<HashHard*>(raw) != nullptr, listed);
            card_->ClearApduLog();
            uint32_t len = 0;
            ASSERT_EQ(alg->Execute(c.data.data(), static_cast<uint32_t>(c.data.size()), nullptr,
                                   &len),
                      CKR_OK);
            EXPECT_EQ(card_->ApduLog().size(), 0u) << "a size query sends nothing";
            Bytes out(len);
            // One byte too few for the digest. The refusal puts the needed length into len, which
            // the next call then uses as its capacity.
            len = len - 1;
            EXPECT_EQ(alg->Execute(c.data.data(), static_cast<uint32_t>(c.data.size()),
                                   out.data(), &len),
                      CKR_VENDOR_BUFFER_TOO_SMALL);
            ASSERT_EQ(alg->Execute(c.data.data(), static_cast<uint32_t>(c.data.size()),
                                   out.data(), &len),
                      CKR_OK);
            EXPECT_EQ(out, Digest(c.md, c.data)) << c.md << " " << c.data.size();
            // Of the cases only those with 1024 and 2000 bytes reach this size. They must arrive
            // as a host-computed state and a single continuing command, not as a chain of
            // commands.
            if (listed && c.data.size() >= 896) {
                EXPECT_EQ(Logged(0x2A, 0xA0), 1u) << "the continued hash";
            }
        }
    }
    // A digest the card lists without a token class is the host's.
    token_->listed = std::set<CK_MECHANISM_TYPE>{CKM_MD5};
    CK_MECHANISM md5 = {CKM_MD5, nullptr, 0};
    Alg* raw = nullptr;
    ASSERT_EQ(Factory()->CreateDigest(&md5, &raw), CKR_OK);
    AlgPtr alg(raw);
    EXPECT_EQ(dynamic_cast<HashHard*>(raw), nullptr);
}

TEST_F(TokenCrypto, ContinuedHashCarriesTheHostStateAndCount) {
    REQUIRE_IPC_SANDBOX();
    Insert();
    // 2000 bytes: 31 blocks hashed on the host, the last 16 on the card.
    const Bytes msg = Message(2000);
    uint8_t state[32];
    // 1984 = 31 * 64, the largest whole number of blocks in 2000 bytes. The intermediate state is
    // what the host can send in place of those blocks.
    ASSERT_EQ(CTokenWren::ComputeHashState(CKM_SHA256, msg.data(), 1984, state, sizeof(state)),
              CKR_OK);
    uint8_t digest[32];
    ASSERT_EQ(token_->DigestOnCard(CKM_SHA256, msg.data(), 2000, digest), CKR_OK);
    EXPECT_EQ(Bytes(digest, digest + 32), Digest("SHA256", msg));
    const auto& log = card_->ApduLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().p2, 0xA0);
    // 58 bytes in all, of which 32 are the SHA-256 state and 16 the bytes after the last whole
    // block, 2000 - 1984. The message itself therefore does not travel to the card.
    EXPECT_EQ(log.back().dataLen, 6u + 2u + 32u + 2u + 16u);
    // The state exists only at block boundaries, so 100 bytes are refused. The next call has a
    // whole block but offers 20 bytes for a state that needs 32.
    EXPECT_EQ(CTokenWren::ComputeHashState(CKM_SHA256, msg.data(), 100, state, 32),
              CKR_GENERAL_ERROR);
    EXPECT_EQ(CTokenWren::ComputeHashState(CKM_SHA256, msg.data(), 64, state, 20),
              CKR_GENERAL_ERROR);
}

// On a card that takes 8 KB commands, messages longer than one command of the
// host are hashed on the host up to their last block.
TEST_F(TokenCrypto, CardHashingOnAn8KbCardStaysWithinOneCommand) {
    REQUIRE_IPC_SANDBOX();
    for (const char* profile : {"plain", "aes"}) {
        Insert(profile, 8);
        // The lengths lie around and above what one host command can carry, although the card
        // itself would take up to 8 KB. The right digest alone is not enough here: the loop over
        // the log also checks the size of each command.
        for (uint32_t len : {3000u, 4096u, 5000u, 8000u}) {
            const Bytes msg = Message(len);
            uint8_t digest[32] = {};
            card_->ClearApduLog();
            ASSERT_EQ(token_->DigestOnCard(CKM_SHA256, msg.data(), len, digest), CKR_OK)
                << profile << " " << len;
            EXPECT_EQ(Bytes(digest, digest + 32), Digest("SHA256", msg)) << profile << " " << len;
            for (const auto& e : card_->ApduLog()) {
                EXPECT_LE(e.dataLen, APDU_BUFFER_SIZE) << profile << " " << len;
            }
        }
    }
}

TEST_F(TokenCrypto, RandomBytesComeFromGetChallenge) {
    REQUIRE_IPC_SANDBOX();
    Insert();
    struct Case {
        uint32_t len;
        std::vector<uint32_t> les;
    };
    // Whole 16-byte answers, then one more for the rest (8 bytes ask for 8).
    const Case kCases[] = {{24, {16, 8}}, {8, {8}}, {32, {16, 16}}, {35, {16, 16, 16}}};
    // Rests are requested in two ways. 24 bytes end with a request for 8, while 35 bytes leave a
    // rest of 3, for which a full 16 are fetched and 13 are dropped.
    for (const Case& c : kCases) {
        card_->ClearApduLog();
        // Four bytes of EE behind the requested length act as a guard. They matter most for 35
        // bytes, where the card delivers 48 and the surplus must not be copied.
        Bytes buf(c.len + 4, 0xEE);
        ASSERT_EQ(token_->GenerateRandom(buf.data(), c.len), CKR_OK) << c.len;
        std::vector<uint32_t> les;
        for (const auto& e : card_->ApduLog()) {
            // Only the random requests are compared, so other commands that the token may send in
            // between do not disturb the list.
            if (e.ins == 0x84) les.push_back(e.le);
        }
        EXPECT_EQ(les, c.les) << c.len;
        EXPECT_EQ(Bytes(buf.end() - 4, buf.end()), Bytes(4, 0xEE)) << "nothing past the end";
    }
    EXPECT_EQ(token_->GenerateRandom(nullptr, 8), CKR_ARGUMENTS_BAD);
}


// ---- Card commands and the factory ----

TEST_F(TokenCrypto, CardCommandsChainPiecesOnTheHost) {
    REQUIRE_IPC_SANDBOX();
    struct Case {
        const char* name;
        uint8_t maxApduKb;  // 0: the card reports no size, the default holds
        size_t len;
        size_t commands;
        const char* profile = "plain";
    };
    const Case kCases[] = {
        {"one piece", 1, 32, 1},
        {"three pieces", 1, 2000, 3},
        {"no size reported", 0, 2000, 3},
        // A card taking 8 KB: a piece is still no more than one command
        // of the host can carry, in the clear and under secure messaging.
        {"8 KB card", 8, 5008, 2},
        {"8 KB card, secure messaging", 8, 5008, 2, "aes"},
        {"8 KB card, just over one piece", 8, 4096, 2, "aes"},
    };
    // All lengths are multiples of 16, as this call adds no padding. The 4096-byte row on the
    // secure-messaging card needs two commands, so a piece there is smaller than 4 KB even though
    // the card takes 8.
    for (const Case& c : kCases) {
        Insert(c.profile, c.maxApduKb);
        const Bytes plain = Message(c.len);
        const Bytes iv0 = Message(16);
        const Bytes expect = SymCrypt("AES-128-CBC", kAesKey, iv0, plain, true, false);
        Bytes iv = iv0;
        Bytes out(c.len);
        card_->ClearApduLog();
        // The token changes iv while it works: after each piece it holds the last ciphertext
        // block, which starts the next piece. This is why the test keeps iv0 for the second half.
        ASSERT_EQ(token_->AesCbcEncrypt(kAesSlot, iv.data(), plain.data(), out.data(),
                                        static_cast<uint32_t>(c.len)),
                  CKR_OK)
            << c.name;
        EXPECT_EQ(out, expect) << c.name;
        // Each piece takes two commands, one with 0x22 before the one with 0x2A, so both counts
        // equal the number of pieces.
        EXPECT_EQ(Logged(0x22), c.commands) << c.name;
        EXPECT_EQ(Logged(0x2A), c.commands) << c.name;
        EXPECT_EQ(iv, Bytes(out.end() - 16, out.end())) << "next IV: " << c.name;

        // In place, the IV again the last ciphertext block.
        iv = iv0;
        ASSERT_EQ(token_->AesCbcDecrypt(kAesSlot, iv.data(), out.data(), out.data(),
                                        static_cast<uint32_t>(c.len)),
                  CKR_OK)
            << c.name;
        EXPECT_EQ(out, plain) << c.name;
        // Compared with expect and not with out, because out holds the plaintext by now. The last
        // ciphertext block had to be saved before the decryption overwrote it.
        EXPECT_EQ(iv, Bytes(expect.end() - 16, expect.end())) << c.name;
    }
}

TEST_F(TokenCrypto, CardCommandArgumentChecks) {
    REQUIRE_IPC_SANDBOX();
    Insert();
    Bytes data(48, 1);
    Bytes sig(64);
    uint32_t sigLen = 64;
    // At this level the input must already have a length the card takes, and 48 bytes are refused.
    // Bringing other lengths into shape is left to the CKM_ECDSA class, as the ECDSA test shows
    // with 24 bytes.
    EXPECT_EQ(token_->EcdsaSign(kP256Prv, data.data(), 48, sig.data(), &sigLen, CKM_ECDSA),
              CKR_GENERAL_ERROR);
    Bytes out(48);
    EXPECT_EQ(token_->AesEcbCrypt(kAesSlot, data.data(), out.data(), 17, true), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token_->DesEcbCrypt(kDesSlot, nullptr, out.data(), 8, true), CKR_ARGUMENTS_BAD);
    // The three calls above fail for a wrong length, an incomplete block and a null input. None of
    // them may reach the card.
    EXPECT_EQ(card_->ApduLog().size(), 0u);
    // The card offers no reference 93: its refusal comes back.
    uint32_t len = 256;
    Bytes block(256, 1);
    EXPECT_NE(token_->PrivateDecipherRef93(kRsa2048Prv, block.data(), 256, out.data(), &len),
              CKR_OK);
}

TEST_F(TokenCrypto, FactoryPicksTheTokenClasses) {
    REQUIRE_IPC_SANDBOX();
    Insert();
    const auto des3 = SecretKeyObj(CKK_DES3, kDes3Slot, kDes3Key);
    Bytes iv(8, 0);
    CK_RV rv = 0;
    AlgPtr a = Create(AlgOpKind::Encrypt, {CKM_DES3_CBC, iv.data(), 8}, des3, &rv);
    ASSERT_EQ(rv, CKR_OK);
    // The factory must return separate classes for the two directions, although mechanism and key
    // are the same.
    EXPECT_NE(dynamic_cast<DESCBCHardEnc*>(a.get()), nullptr);
    AlgPtr b = Create(AlgOpKind::Decrypt, {CKM_DES3_CBC, iv.data(), 8}, des3, &rv);
    EXPECT_NE(dynamic_cast<DESCBCHardDec*>(b.get()), nullptr);

    // A digest mechanism is no signing mechanism of the token.
    AlgPtr md2 = Sign({CKM_MD2, nullptr, 0},
                      RsaKeyObject(kRsa1024Prv, CardImage::Get().rsa1024.n), &rv);
    // The factory knows CKM_MD2 only as a digest. Asking for it as a signature gives the vendor's
    // "not supported" code and not a key or parameter error.
    EXPECT_EQ(rv, CKR_VENDOR_NOT_SUPPORTED);

    // HMAC-SHA-1 with a token key: single part, RFC 2202 test case 2.
    auto hmacKey = KeyObject(CKO_SECRET_KEY, CKK_GENERIC_SECRET, 0x0521);
    const Bytes jefe = {'J', 'e', 'f', 'e'};
    hmacKey->SetAttribute(CKA_VALUE, jefe.data(), 4);
    AlgPtr hmac = Sign({CKM_SHA_1_HMAC, nullptr, 0}, hmacKey, &rv);
    ASSERT_EQ(rv, CKR_OK);
    // The published result alone would not show where the HMAC was made, so the class is checked
    // too.
    EXPECT_NE(dynamic_cast<SHA1HmacSignHard*>(hmac.get()), nullptr);
    const std::string text = "what do ya want for nothing?";
    EXPECT_EQ(Run(hmac.get(), Bytes(text.begin(), text.end()), &rv),
              Hex("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"));
    // Part-wise input is refused. The class still derives from AlgMultiPart, so callers must look
    // at the return code and cannot rely on the cast.
    EXPECT_EQ(dynamic_cast<AlgMultiPart*>(hmac.get())->Update(jefe.data(), 4, nullptr, nullptr),
              CKR_VENDOR_NOT_SUPPORTED);

    size_t count = 0;
    const TokenAlgEntry* table = TokenAlgTable(&count);
    ASSERT_NE(table, nullptr);
    // Each table entry must be able to create its object for a live token.
    // TokenRegistrationsFollowTheFullList checks which class it is.
    for (size_t i = 0; i < count; ++i) {
        std::unique_ptr<Alg> probe(table[i].creator(token_.get()));
        EXPECT_NE(probe, nullptr) << table[i].mechanism;
    }
}

// ---- Secret-key generation ----

// A new secret key as the session layer hands it over: class, type,
// CKA_TOKEN and, when non-zero, CKA_VALUE_LEN.
std::shared_ptr<IObj> NewSecretKey(CK_KEY_TYPE type, CK_BBOOL onToken, CK_ULONG valueLen = 0) {
    // No file id and no value are set, as generation is expected to add them. A valueLen of 0
    // leaves the length attribute out, which makes the generator use its default, such as 16 bytes
    // for AES.
    auto key = std::make_shared<IObj>();
    const CK_ULONG cls = CKO_SECRET_KEY;
    SetAttrUlong(key.get(), CKA_CLASS, &cls);
    SetAttrUlong(key.get(), CKA_KEY_TYPE, &type);
    SetAttrBool(key.get(), CKA_TOKEN, &onToken);
    if (valueLen != 0) SetAttrUlong(key.get(), CKA_VALUE_LEN, &valueLen);
    return key;
}

TEST_F(TokenCrypto, GeneratedKeysLandInCardSlots) {
    REQUIRE_IPC_SANDBOX();
    Insert();
    // The slots of the card image are taken.
    token_->heldFids = {0x0501, 0x0502, 0x0503, 0x0511};
    struct Case {
        const char* name;
        CK_MECHANISM_TYPE gen;
        CK_KEY_TYPE keyType;
        CK_ULONG valueLen;  // 0: none in the template
        size_t expectLen;
        uint32_t expectFid;
        CK_MECHANISM_TYPE ecb;
        const char* cipher;
    };
    // The order of the rows matters: all run on one token, and each expected id is the next free
    // one after the rows before it. A new row of the same family shifts those that follow.
    const Case kCases[] = {
        {"AES default", CKM_AES_KEY_GEN, CKK_AES, 0, 16, 0x0512, CKM_AES_ECB, "AES-128-ECB"},
        {"AES-256", CKM_AES_KEY_GEN, CKK_AES, 32, 32, 0x0513, CKM_AES_ECB, "AES-256-ECB"},
        {"DES", CKM_DES_KEY_GEN, CKK_DES, 0, 8, 0x0504, CKM_DES_ECB, "DES-ECB"},
        {"2-key 3DES", CKM_DES3_KEY_GEN, CKK_DES3, 16, 16, 0x0505, CKM_DES3_ECB, "DES-EDE-ECB"},
        {"3DES", CKM_DES3_KEY_GEN, CKK_DES3, 0, 24, 0x0506, CKM_DES3_ECB, "DES-EDE3-ECB"},
    };
    const Bytes plain = Message(64);
    for (const Case& c : kCases) {
        auto key = NewSecretKey(c.keyType, CK_TRUE, c.valueLen);
        CK_MECHANISM mech = {c.gen, nullptr, 0};
        Alg* raw = nullptr;
        ASSERT_EQ(Factory()->CreateGenerateKey(&mech, key, &raw), CKR_OK) << c.name;
        AlgPtr gen(raw);
        EXPECT_NE(dynamic_cast<GenerateKeyHard*>(gen.get()), nullptr) << c.name;
        // Generation has no output buffer. The value and the file id are written into the key
        // object, where the next lines read them.
        ASSERT_EQ(gen->Execute(nullptr, 0, nullptr, nullptr), CKR_OK) << c.name;
        Bytes value;
        ASSERT_EQ(GetAttrValue(key.get(), value), CKR_OK) << c.name;
        EXPECT_EQ(value.size(), c.expectLen) << c.name;
        CK_ULONG fid = 0;
        ASSERT_EQ(GetAttrKeyFid(key.get(), &fid), CKR_OK) << c.name;
        EXPECT_EQ(fid, c.expectFid) << c.name;
        // The card slot holds the object's value.
        CK_RV rv = 0;
        AlgPtr enc = Create(AlgOpKind::Encrypt, {c.ecb, nullptr, 0}, key, &rv);
        ASSERT_EQ(rv, CKR_OK) << c.name;
        // The card encrypts with the key in its slot while OpenSSL uses the value stored in the
        // object. Equal results prove that both hold the same key, which the card could not be
        // asked directly.
        EXPECT_EQ(Run(enc.get(), plain, &rv), SymCrypt(c.cipher, value, {}, plain, true, false))
            << c.name;
    }
}

TEST_F(TokenCrypto, KeyGenerationRefusalsAndHostKeys) {
    REQUIRE_IPC_SANDBOX();
    Insert();
    auto newKey = [](CK_KEY_TYPE type, CK_BBOOL onToken, CK_ULONG valueLen = 0) {
        return NewSecretKey(type, onToken, valueLen);
    };
    // Separates the two places where a refusal can come from: initRv receives the code of creation
    // and Init, the return value that of Execute. When the first stage fails, Execute is not run
    // and CKR_GENERAL_ERROR is returned just to fill the place, so those cases look at initRv.
    auto generate = [&](CK_MECHANISM_TYPE m, std::shared_ptr<IObj> key, CK_RV* initRv) {
        CK_MECHANISM mech = {m, nullptr, 0};
        Alg* raw = nullptr;
        *initRv = Factory()->CreateHard(&mech, AlgOpKind::GenerateKey, &raw);
        AlgPtr gen(raw);
        if (*initRv != CKR_OK) return CK_RV(CKR_GENERAL_ERROR);
        *initRv = dynamic_cast<AlgGenerateKey*>(gen.get())->Init(&mech, std::move(key));
        if (*initRv != CKR_OK) return CK_RV(CKR_GENERAL_ERROR);
        return gen->Execute(nullptr, 0, nullptr, nullptr);
    };
    CK_RV initRv = 0;

    // A token RC4 key is made on the host and gets no slot.
    auto rc4 = newKey(CKK_RC4, CK_TRUE);
    ASSERT_EQ(generate(CKM_RC4_KEY_GEN, rc4, &initRv), CKR_OK);
    Bytes value;
    ASSERT_EQ(GetAttrValue(rc4.get(), value), CKR_OK);
    // Without a length in the template an RC4 key gets 5 bytes. It has a value but no file id, and
    // no key-writing command was logged.
    EXPECT_EQ(value.size(), 5u);
    CK_ULONG fid = 0;
    EXPECT_NE(GetAttrKeyFid(rc4.get(), &fid), CKR_OK);
    EXPECT_EQ(Logged(0xE5), 0u);

    // Bad lengths: 7 only for the token's triple DES.
    generate(CKM_DES3_KEY_GEN, newKey(CKK_DES3, CK_TRUE, 32), &initRv);
    // Triple DES takes 16 or 24 bytes and answers a length of 32 with a bad argument, whereas the
    // AES case below calls 20 bytes an inconsistent template.
    EXPECT_EQ(initRv, CKR_ARGUMENTS_BAD);
    generate(CKM_AES_KEY_GEN, newKey(CKK_AES, CK_TRUE, 20), &initRv);
    EXPECT_EQ(initRv, CKR_TEMPLATE_INCONSISTENT);
    // Not a secret key.
    auto pub = KeyObject(CKO_PUBLIC_KEY, CKK_AES, 0);
    generate(CKM_AES_KEY_GEN, pub, &initRv);
    EXPECT_EQ(initRv, CKR_ARGUMENTS_BAD);

    // A session object cannot take a card slot; a failed card write leaves
    // the object without a value.
    auto session = newKey(CKK_AES, CK_FALSE);
    // Init accepts the session object and the refusal comes from Execute, so this case checks the
    // return value.
    EXPECT_EQ(generate(CKM_AES_KEY_GEN, session, &initRv), CKR_TEMPLATE_INCONSISTENT);
    token_->failKeyWrite = true;
    auto failed = newKey(CKK_DES, CK_TRUE);
    // The write itself answers CKR_FUNCTION_FAILED and the generator turns that into a device
    // error. The object must then carry neither value nor file id, or it would point to a slot
    // that does not hold its key.
    EXPECT_EQ(generate(CKM_DES_KEY_GEN, failed, &initRv), CKR_DEVICE_ERROR);
    EXPECT_NE(GetAttrValue(failed.get(), value), CKR_OK);
    EXPECT_NE(GetAttrKeyFid(failed.get(), &fid), CKR_OK);
    // No free slot: the allocation's error.
    token_->failKeyWrite = false;
    // Claims the ten AES ids, 0x0511 to 0x051A. AllocKeyFID then finds nothing, and its code comes
    // through unchanged, unlike that of a failed write.
    for (uint32_t f = 0x0511; f <= 0x051A; ++f) token_->heldFids.insert(f);
    EXPECT_EQ(generate(CKM_AES_KEY_GEN, newKey(CKK_AES, CK_TRUE), &initRv), CKR_FUNCTION_FAILED);
}

TEST_F(TokenCrypto, TokenRegistrationsFollowTheFullList) {
    REQUIRE_IPC_SANDBOX();
    Insert();
    struct Row {
        CK_MECHANISM_TYPE mechanism;
        AlgOpKind kind;
        std::type_index cls;
    };
    // The rows stand in the order of the token's own table, because the loop compares them by
    // position. A registration that is added or moved there needs the same change here. A
    // mechanism can occur several times with different kinds: CKM_RSA_PKCS has seven rows, from
    // decryption to unwrapping.
    const Row kRows[] = {
        {CKM_DES_ECB, AlgOpKind::Encrypt, typeid(DESECBHardEnc)},
        {CKM_DES_ECB, AlgOpKind::Decrypt, typeid(DESECBHardDec)},
        {CKM_DES_CBC, AlgOpKind::Encrypt, typeid(DESCBCHardEnc)},
        {CKM_DES_CBC, AlgOpKind::Decrypt, typeid(DESCBCHardDec)},
        {CKM_DES_CBC_PAD, AlgOpKind::Encrypt, typeid(DESCBCPADHardEnc)},
        {CKM_DES_CBC_PAD, AlgOpKind::Decrypt, typeid(DESCBCPADHardDec)},
        {CKM_DES3_ECB, AlgOpKind::Encrypt, typeid(DESECBHardEnc)},
        {CKM_DES3_ECB, AlgOpKind::Decrypt, typeid(DESECBHardDec)},
        {CKM_DES3_CBC, AlgOpKind::Encrypt, typeid(DESCBCHardEnc)},
        {CKM_DES3_CBC, AlgOpKind::Decrypt, typeid(DESCBCHardDec)},
        {CKM_DES3_CBC_PAD, AlgOpKind::Encrypt, typeid(DESCBCPADHardEnc)},
        {CKM_DES3_CBC_PAD, AlgOpKind::Decrypt, typeid(DESCBCPADHardDec)},
        {CKM_AES_ECB, AlgOpKind::Encrypt, typeid(AESECBHardEnc)},
        {CKM_AES_ECB, AlgOpKind::Decrypt, typeid(AESECBHardDec)},
        {CKM_AES_CBC, AlgOpKind::Encrypt, typeid(AESCBCHardEnc)},
        {CKM_AES_CBC, AlgOpKind::Decrypt, typeid(AESCBCHardDec)},
        {CKM_AES_CBC_PAD, AlgOpKind::Encrypt, typeid(AESCBCPADHardEnc)},
        {CKM_AES_CBC_PAD, AlgOpKind::Decrypt, typeid(AESCBCPADHardDec)},
        {CKM_RC2_ECB, AlgOpKind::Encrypt, typeid(RC2ECBHardEnc)},
        {CKM_RC2_ECB, AlgOpKind::Decrypt, typeid(RC2ECBHardDec)},
        {CKM_RC2_CBC, AlgOpKind::Encrypt, typeid(RC2CBCHardEnc)},
        {CKM_RC2_CBC, AlgOpKind::Decrypt, typeid(RC2CBCHardDec)},
        {CKM_RC2_CBC_PAD, AlgOpKind::Encrypt, typeid(RC2CBCPADHardEnc)},
        {CKM_RC2_CBC_PAD, AlgOpKind::Decrypt, typeid(RC2CBCPADHardDec)},
        {CKM_RC4, AlgOpKind::Encrypt, typeid(RC4HardEnc)},
        {CKM_RC4, AlgOpKind::Decrypt, typeid(RC4HardDec)},
        {CKM_RSA_PKCS, AlgOpKind::Decrypt, typeid(RSAPKCSPrvHardDecrypt)},
        {CKM_RSA_PKCS, AlgOpKind::Sign, typeid(RSAPKCSPrvHardSign)},
        {CKM_RSA_X9_31, AlgOpKind::Sign, typeid(RSAX931PrvHardSign)},
        {CKM_SHA1_RSA_X9_31, AlgOpKind::Sign, typeid(RSAX931Sha1PrvHardSign)},
        {CKM_MD2_RSA_PKCS, AlgOpKind::Sign, typeid(RSAMD2PrvHardSign)},
        {CKM_MD5_RSA_PKCS, AlgOpKind::Sign, typeid(RSAMD5PrvHardSign)},
        {CKM_SHA1_RSA_PKCS, AlgOpKind::Sign, typeid(RSASHA1PrvHardSign)},
        {CKM_SHA1_RSA_PKCS_PSS, AlgOpKind::Sign, typeid(RSASHA1PSSPrvHardSign)},
        {CKM_SHA224_RSA_PKCS, AlgOpKind::Sign, typeid(RSASHA224PrvHardSign)},
        {CKM_SHA256_RSA_PKCS, AlgOpKind::Sign, typeid(RSASHA256PrvHardSign)},
        {CKM_SHA256_RSA_PKCS_PSS, AlgOpKind::Sign, typeid(RSASHA256PSSPrvHardSign)},
        {CKM_SHA384_RSA_PKCS, AlgOpKind::Sign, typeid(RSASHA384PrvHardSign)},
        {CKM_SHA384_RSA_PKCS_PSS, AlgOpKind::Sign, typeid(RSASHA384PSSPrvHardSign)},
        {CKM_SHA512_RSA_PKCS, AlgOpKind::Sign, typeid(RSASHA512PrvHardSign)},
        {CKM_SHA512_RSA_PKCS_PSS, AlgOpKind::Sign, typeid(RSASHA512PSSPrvHardSign)},
        {CKM_RSA_X_509, AlgOpKind::Decrypt, typeid(RSAX509PrvHardDecrypt)},
        {CKM_RSA_PKCS_OAEP, AlgOpKind::Decrypt, typeid(RSAOAEPPrvHardDecrypt)},
        {CKM_RSA_X_509, AlgOpKind::Sign, typeid(RSAX509PrvHardSign)},
        {CKM_RSA_PKCS_PSS, AlgOpKind::Sign, typeid(RSAPSSPrvHardSign)},
        {CKM_RSA_PKCS, AlgOpKind::Encrypt, typeid(RSAPKCSPubHardEncrypt)},
        {CKM_RSA_PKCS, AlgOpKind::Verify, typeid(RSAPKCSPubHardVerify)},
        {CKM_RSA_X9_31, AlgOpKind::Verify, typeid(RSAX931PubHardVerify)},
        {CKM_SHA1_RSA_X9_31, AlgOpKind::Verify, typeid(RSAX931Sha1PubHardVerify)},
        {CKM_MD2_RSA_PKCS, AlgOpKind::Verify, typeid(RSAMD2PubHardVerify)},
        {CKM_MD5_RSA_PKCS, AlgOpKind::Verify, typeid(RSAMD5PubHardVerify)},
        {CKM_SHA1_RSA_PKCS, AlgOpKind::Verify, typeid(RSASHA1PubHardVerify)},
        {CKM_SHA1_RSA_PKCS_PSS, AlgOpKind::Verify, typeid(RSASHA1PSSPubHardVerify)},
        {CKM_SHA224_RSA_PKCS, AlgOpKind::Verify, typeid(RSASHA224PubHardVerify)},
        {CKM_SHA256_RSA_PKCS, AlgOpKind::Verify, typeid(RSASHA256PubHardVerify)},
        {CKM_SHA256_RSA_PKCS_PSS, AlgOpKind::Verify, typeid(RSASHA256PSSPubHardVerify)},
        {CKM_SHA384_RSA_PKCS, AlgOpKind::Verify, typeid(RSASHA384PubHardVerify)},
        {CKM_SHA384_RSA_PKCS_PSS, AlgOpKind::Verify, typeid(RSASHA384PSSPubHardVerify)},
        {CKM_SHA512_RSA_PKCS, AlgOpKind::Verify, typeid(RSASHA512PubHardVerify)},
        {CKM_SHA512_RSA_PKCS_PSS, AlgOpKind::Verify, typeid(RSASHA512PSSPubHardVerify)},
        {CKM_RSA_X_509, AlgOpKind::Encrypt, typeid(RSAX509PubHardEncrypt)},
        {CKM_RSA_X_509, AlgOpKind::Verify, typeid(RSAX509PubHardVerify)},
        {CKM_RSA_PKCS_PSS, AlgOpKind::Verify, typeid(RSAPSSPubHardVerify)},
        {CKM_RSA_PKCS, AlgOpKind::VerifyRecover, typeid(RSAPKCSPubHardVerifyRecover)},
        {CKM_RSA_PKCS_OAEP, AlgOpKind::Encrypt, typeid(RSAOAEPPubHardEncrypt)},
        {CKM_ECDSA, AlgOpKind::Sign, typeid(ECCECDSAPrvHardSign)},
        {CKM_ECDSA_SHA1, AlgOpKind::Sign, typeid(ECCECDSASHA1PrvHardSign)},
        {CKM_ECDSA, AlgOpKind::Verify, typeid(ECCECDSAPubHardVerify)},
        {CKM_ECDSA_SHA1, AlgOpKind::Verify, typeid(ECCECDSASHA1PubHardVerify)},
        {CKM_RC2_KEY_GEN, AlgOpKind::GenerateKey, typeid(GenerateKeyRC2Hard)},
        {CKM_RC4_KEY_GEN, AlgOpKind::GenerateKey, typeid(GenerateKeyRC4Hard)},
        {CKM_GENERIC_SECRET_KEY_GEN, AlgOpKind::GenerateKey, typeid(GenerateKeyGenericHard)},
        {CKM_DES_KEY_GEN, AlgOpKind::GenerateKey, typeid(GenerateKeyDESHard)},
        {CKM_DES3_KEY_GEN, AlgOpKind::GenerateKey, typeid(GenerateKeyDES3Hard)},
        {CKM_AES_KEY_GEN, AlgOpKind::GenerateKey, typeid(GenerateKeyAESHard)},
        {CKM_RSA_PKCS_KEY_PAIR_GEN, AlgOpKind::GenerateKeyPair, typeid(GenerateKeyPairRSAHard)},
        {CKM_RSA_X9_31_KEY_PAIR_GEN, AlgOpKind::GenerateKeyPair, typeid(GenerateKeyPairRSAX931Hard)},
        {CKM_EC_KEY_PAIR_GEN, AlgOpKind::GenerateKeyPair, typeid(GenerateKeyPairECCHard)},
        {CKM_VENDOR_IMPORT_KEY, AlgOpKind::ImportKey, typeid(ImportKeyHard)},
        {CKM_RSA_PKCS, AlgOpKind::Wrap, typeid(WrapSecKeyWithRSAPubHard)},
        {CKM_RSA_X_509, AlgOpKind::Wrap, typeid(WrapSecKeyWithRSAPubHard)},
        {CKM_RSA_PKCS, AlgOpKind::Unwrap, typeid(UnwrapKeyHard)},
        {CKM_RSA_X_509, AlgOpKind::Unwrap, typeid(UnwrapKeyHard)},
        {CKM_SHA_1, AlgOpKind::Digest, typeid(SHA1Hard)},
        {CKM_SHA256, AlgOpKind::Digest, typeid(SHA256Hard)},
        {CKM_SHA_1_HMAC, AlgOpKind::Sign, typeid(SHA1HmacSignHard)},
        {CKM_DH_PKCS_KEY_PAIR_GEN, AlgOpKind::GenerateKeyPair, typeid(GenerateKeyPairDHHard)},
    };
    size_t count = 0;
    const TokenAlgEntry* table = TokenAlgTable(&count);
    // Equal counts are required before the loop, since the table's index is also used for kRows.
    ASSERT_EQ(count, std::size(kRows));
    for (size_t i = 0; i < count; ++i) {
        const Row& r = kRows[i];
        EXPECT_EQ(table[i].mechanism, r.mechanism) << "row " << i + 1;
        std::unique_ptr<Alg> probe(table[i].creator(token_.get()));
        ASSERT_NE(probe, nullptr) << "row " << i + 1;
        // typeid on the dereferenced pointer gives the exact class of the object. A dynamic_cast
        // would also accept a class derived from the expected one.
        EXPECT_EQ(std::type_index(typeid(*probe)), r.cls) << "row " << i + 1;
        EXPECT_EQ(probe->GetOpKind(), r.kind) << "row " << i + 1;
        // The token's factory hands out that class for the pair.
        CK_MECHANISM mech = {r.mechanism, nullptr, 0};
        Alg* made = nullptr;
        // Goes through the factory's lookup and not through the table entry, so it also shows that
        // no earlier row with the same mechanism and kind takes precedence.
        ASSERT_EQ(Factory()->CreateHard(&mech, r.kind, &made), CKR_OK) << "row " << i + 1;
        std::unique_ptr<Alg> owned(made);
        EXPECT_EQ(std::type_index(typeid(*owned)), r.cls) << "row " << i + 1;
    }
}

TEST_F(TokenCrypto, LostHashKeyIsWrittenAgainOnce) {
    REQUIRE_IPC_SANDBOX();
    Insert();
    // The hash key file without its key.
    Bytes fid;
    Be16(fid, HASH_KEY_FID);
    // Deletes the hash key file and creates it anew with the template used by CardImage. The file
    // exists again but holds no key, and the token was not told.
    ASSERT_EQ(token_->Send(fid, 0xE4), CKR_OK);
    ASSERT_EQ(token_->Send(PairFileTemplate(0x11, HASH_KEY_FID, 1024), 0xE0), CKR_OK);
    card_->ClearApduLog();
    const Bytes abc = {'a', 'b', 'c'};
    uint8_t out[20];
    ASSERT_EQ(token_->DigestOnCard(CKM_SHA_1, abc.data(), 3, out), CKR_OK);
    EXPECT_EQ(Bytes(out, out + 20), Hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
    // The first digest must recover without help: the card refuses it, the token writes both
    // halves of the key and sends the same hash again, which makes two hash commands.
    EXPECT_GE(Logged(0xE7), 2u) << "modulus and private exponent written";
    EXPECT_EQ(Logged(0x2A, 0x80), 2u) << "the hash, refused, then again";
    card_->ClearApduLog();
    ASSERT_EQ(token_->DigestOnCard(CKM_SHA_1, abc.data(), 3, out), CKR_OK);
    // The second digest finds the key in place. Any further write here would mean that the
    // recovery is repeated for each hash.
    EXPECT_EQ(Logged(0xE7), 0u);
}

}  // namespace

#endif
