// One PKCS#11 client for the host-overhead benchmarks, written once against
// a function list, so that the module and a software token run the very
// same calls: it fills a token with 30 token objects (an RSA-2048 and a
// P-256 key pair and 26 data objects, one of them labelled "target") and
// times single calls on it.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace token_client {

constexpr const char* kTarget = "target";
constexpr const char* kRsaLabel = "bench-rsa";
constexpr const char* kEcLabel = "bench-ec";
// Token objects in all: the two key pairs and the data objects.
constexpr int kTokenObjects = 30;
constexpr int kDataObjects = kTokenObjects - 4;

// DER of the P-256 curve's object identifier.
const std::vector<uint8_t> kP256Params = {0x06, 0x08, 0x2A, 0x86, 0x48,
                                          0xCE, 0x3D, 0x03, 0x01, 0x07};

// A SHA-256 DigestInfo (what CKM_RSA_PKCS signs) and a bare 32-byte hash
// (what CKM_ECDSA signs).
inline std::vector<uint8_t> RsaInput() {
    std::vector<uint8_t> info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    for (int i = 0; i < 32; ++i) info.push_back(static_cast<uint8_t>(i));
    return info;
}

inline std::vector<uint8_t> EcInput() {
    std::vector<uint8_t> hash;
    for (int i = 0; i < 32; ++i) hash.push_back(static_cast<uint8_t>(0xA0 + i));
    return hash;
}

struct KeyPair {
    CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE prv = CK_INVALID_HANDLE;
    std::vector<uint8_t> signature;  // of the mechanism's input, by prv
};

class Client {
public:
    Client(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s) : f_(f), s_(s) {}

    const std::string& error() const { return error_; }
    const KeyPair& rsa() const { return rsa_; }
    const KeyPair& ec() const { return ec_; }

    // Generates the key pairs, signs once with each and adds the data
    // objects; false (with error()) on the first failure.
    bool Populate() {
        if (!GenerateKeyPair(true, &rsa_) || !GenerateKeyPair(false, &ec_)) return false;
        if (!Sign(CKM_RSA_PKCS, rsa_.prv, RsaInput(), &rsa_.signature) ||
            !Sign(CKM_ECDSA, ec_.prv, EcInput(), &ec_.signature)) {
            return false;
        }
        for (int i = 0; i < kDataObjects; ++i) {
            const std::string label = i == 0 ? kTarget : "other-" + std::to_string(i);
            if (CreateData(CK_TRUE, label) == CK_INVALID_HANDLE) return false;
        }
        return true;
    }

    // The private key of a pair another process made, found by its label.
    CK_OBJECT_HANDLE FindPrivateKey(const char* label) {
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                            {CKA_LABEL, const_cast<char*>(label), std::strlen(label)}};
        CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
        CK_ULONG n = 0;
        const bool ok = f_->C_FindObjectsInit(s_, t, 2) == CKR_OK &&
                        f_->C_FindObjects(s_, &found, 1, &n) == CKR_OK;
        f_->C_FindObjectsFinal(s_);
        return ok && n == 1 ? found : CK_INVALID_HANDLE;
    }

    // One whole search; true when it found exactly the target.
    bool FindTarget() {
        CK_ATTRIBUTE t = {CKA_LABEL, const_cast<char*>(kTarget), std::strlen(kTarget)};
        CK_OBJECT_HANDLE found[4];
        CK_ULONG n = 0;
        const bool ok = f_->C_FindObjectsInit(s_, &t, 1) == CKR_OK &&
                        f_->C_FindObjects(s_, found, 4, &n) == CKR_OK;
        return f_->C_FindObjectsFinal(s_) == CKR_OK && ok && n == 1;
    }

    // A public data object; CK_INVALID_HANDLE on failure.
    CK_OBJECT_HANDLE CreateData(CK_BBOOL onToken, const std::string& label) {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL no = CK_FALSE;
        uint8_t value[16];
        for (size_t i = 0; i < sizeof(value); ++i) value[i] = static_cast<uint8_t>(i);
        CK_ATTRIBUTE t[] = {
            {CKA_CLASS, &cls, sizeof(cls)},
            {CKA_TOKEN, &onToken, sizeof(onToken)},
            {CKA_PRIVATE, &no, sizeof(no)},
            {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
            {CKA_VALUE, value, sizeof(value)},
        };
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
        const CK_RV rv = f_->C_CreateObject(s_, t, 5, &h);
        if (rv != CKR_OK) Fail("C_CreateObject", rv);
        return rv == CKR_OK ? h : CK_INVALID_HANDLE;
    }

    bool Destroy(CK_OBJECT_HANDLE h) { return f_->C_DestroyObject(s_, h) == CKR_OK; }

    bool Sign(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const std::vector<uint8_t>& in,
              std::vector<uint8_t>* sig) {
        CK_MECHANISM mech = {type, nullptr, 0};
        uint8_t out[512];
        CK_ULONG len = sizeof(out);
        CK_RV rv = f_->C_SignInit(s_, &mech, key);
        if (rv == CKR_OK) {
            rv = f_->C_Sign(s_, const_cast<uint8_t*>(in.data()), in.size(), out, &len);
        }
        if (rv != CKR_OK) return Fail("signing", rv);
        sig->assign(out, out + len);
        return true;
    }

    bool VerifyInit(CK_MECHANISM_TYPE type, const KeyPair& pair) {
        CK_MECHANISM mech = {type, nullptr, 0};
        return f_->C_VerifyInit(s_, &mech, pair.pub) == CKR_OK;
    }

    // C_Verify after VerifyInit.
    bool VerifyOnly(const KeyPair& pair, const std::vector<uint8_t>& in) {
        return f_->C_Verify(s_, const_cast<uint8_t*>(in.data()), in.size(),
                            const_cast<uint8_t*>(pair.signature.data()),
                            pair.signature.size()) == CKR_OK;
    }

    bool Verify(CK_MECHANISM_TYPE type, const KeyPair& pair, const std::vector<uint8_t>& in) {
        return VerifyInit(type, pair) && VerifyOnly(pair, in);
    }

private:
    bool Fail(const char* what, CK_RV rv) {
        if (error_.empty()) error_ = std::string(what) + " answered " + std::to_string(rv);
        return false;
    }

    bool GenerateKeyPair(bool rsa, KeyPair* pair) {
        CK_BBOOL yes = CK_TRUE;
        CK_ULONG bits = 2048;
        const char* label = rsa ? kRsaLabel : kEcLabel;
        CK_ATTRIBUTE labelAttr = {CKA_LABEL, const_cast<char*>(label), std::strlen(label)};
        CK_ATTRIBUTE pubT[] = {
            {CKA_TOKEN, &yes, sizeof(yes)},
            {CKA_VERIFY, &yes, sizeof(yes)},
            labelAttr,
            rsa ? CK_ATTRIBUTE{CKA_MODULUS_BITS, &bits, sizeof(bits)}
                : CK_ATTRIBUTE{CKA_EC_PARAMS, const_cast<uint8_t*>(kP256Params.data()),
                               kP256Params.size()},
        };
        CK_ATTRIBUTE prvT[] = {{CKA_TOKEN, &yes, sizeof(yes)},
                               {CKA_PRIVATE, &yes, sizeof(yes)},
                               {CKA_SIGN, &yes, sizeof(yes)},
                               labelAttr};
        CK_MECHANISM mech = {rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        const CK_RV rv =
            f_->C_GenerateKeyPair(s_, &mech, pubT, 4, prvT, 4, &pair->pub, &pair->prv);
        return rv == CKR_OK || Fail(rsa ? "RSA key-pair generation" : "EC key-pair generation", rv);
    }

    CK_FUNCTION_LIST* f_;
    CK_SESSION_HANDLE s_;
    KeyPair rsa_;
    KeyPair ec_;
    std::string error_;
};

}  // namespace token_client
