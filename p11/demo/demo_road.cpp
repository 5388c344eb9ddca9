// The road of the main job through one PKCS#11 session of the built module:
// slot and token, login, an RSA-2048 pair generated on the card under one
// fixed id (the pair of the previous run is destroyed first, so runs never
// fill the card), a file signed with it, the objects listed, logout. The
// signature and the public key are written for OpenSSL to check.
//
//   csp11_demo_road MODULE USER_PIN DATA_FILE OUT_DIR
//
// Writes OUT_DIR/signature.bin and OUT_DIR/public.pem; exit status 0 when
// every step succeeded.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <p11-kit/pkcs11.h>

namespace {

using Bytes = std::vector<unsigned char>;

// Four bytes without a terminator, so sizeof gives the exact CKA_ID length. Both key templates and
// the search for the old pair use it; a changed id would leave the pair stored under the former
// one on the card.
const unsigned char kDemoId[] = {'d', 'e', 'm', 'o'};
const char kDemoLabel[] = "demo road";
constexpr CK_ULONG kModulusBits = 2048;
// The capacity of the single C_FindObjects call in Find, so a search returns at most 64 handles.
constexpr CK_ULONG kMaxObjects = 64;

// Filled in by main through C_GetFunctionList before Road runs; the helpers below dereference it
// without a check.
CK_FUNCTION_LIST_PTR p11 = nullptr;

// Callers join several checks with ||, so the first failing step is reported and the later calls
// are not made.
bool Check(const char* step, CK_RV rv) {
    if (rv == CKR_OK) return true;
    std::fprintf(stderr, "FAILED: %s: CK_RV 0x%08lX\n", step, static_cast<unsigned long>(rv));
    return false;
}

// PKCS#11 text fields have a fixed width, are padded with blanks and carry no terminator, hence
// the explicit length. An all-blank field gives an empty string.
std::string Field(const unsigned char* text, size_t len) {
    std::string s(reinterpret_cast<const char*>(text), len);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Asks twice: with a null pValue the module only reports the length, then the second call fills a
// buffer of that size. An empty result means either a failed call or an attribute of length zero.
Bytes ReadAttribute(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a = {type, nullptr, 0};
    if (p11->C_GetAttributeValue(h, obj, &a, 1) != CKR_OK) return Bytes();
    Bytes out(a.ulValueLen);
    a.pValue = out.data();
    if (p11->C_GetAttributeValue(h, obj, &a, 1) != CKR_OK) return Bytes();
    return out;
}

// Runs a whole search and ends it before returning, so the caller may destroy the objects found or
// start another search. A failure gives an empty list, the same as no match.
std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE h, CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    std::vector<CK_OBJECT_HANDLE> found(kMaxObjects);
    CK_ULONG n = 0;
    if (p11->C_FindObjectsInit(h, tmpl, count) != CKR_OK) return {};
    if (p11->C_FindObjects(h, found.data(), found.size(), &n) != CKR_OK) n = 0;
    // Called even when C_FindObjects failed: a search left active would make the session's next
    // C_FindObjectsInit fail.
    p11->C_FindObjectsFinal(h);
    found.resize(n);
    return found;
}

// Takes both numbers as big-endian bytes, which is how PKCS#11 returns them and how BN_bin2bn
// reads them.
bool WritePublicPem(const std::string& path, const Bytes& n, const Bytes& e) {
    BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
    // The builder keeps only references to bn and be until this call copies their values, so
    // neither may be freed earlier.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    bool ok = EVP_PKEY_fromdata_init(ctx) == 1 &&
              EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    FILE* f = ok ? std::fopen(path.c_str(), "w") : nullptr;
    ok = f != nullptr && PEM_write_PUBKEY(f, key) == 1;
    // fclose stands first in the condition so that the file is closed even after a failed write;
    // its own result counts because buffered data may reach the disk only here.
    if (f != nullptr) ok = std::fclose(f) == 0 && ok;
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    return ok;
}

const char* ClassName(CK_OBJECT_CLASS cls) {
    switch (cls) {
    case CKO_DATA: return "data";
    case CKO_CERTIFICATE: return "certificate";
    case CKO_PUBLIC_KEY: return "public key";
    case CKO_PRIVATE_KEY: return "private key";
    case CKO_SECRET_KEY: return "secret key";
    default: return "other";
    }
}

// Returns 0 on success and 1 at the first failed step. Early returns leave the session open;
// main's C_Finalize ends it.
int Road(const char* pin, const char* dataPath, const std::string& outDir) {
    // 1. Slot and token.
    CK_ULONG slotCount = 0;
    // A null list asks only for the number of slots; CK_TRUE restricts it to slots holding a
    // token.
    if (!Check("C_GetSlotList", p11->C_GetSlotList(CK_TRUE, nullptr, &slotCount))) return 1;
    if (slotCount == 0) {
        std::fprintf(stderr, "FAILED: no token present\n");
        return 1;
    }
    std::vector<CK_SLOT_ID> slots(slotCount);
    if (!Check("C_GetSlotList", p11->C_GetSlotList(CK_TRUE, slots.data(), &slotCount))) return 1;
    const CK_SLOT_ID slot = slots[0];
    CK_SLOT_INFO slotInfo;
    CK_TOKEN_INFO tokenInfo;
    if (!Check("C_GetSlotInfo", p11->C_GetSlotInfo(slot, &slotInfo)) ||
        !Check("C_GetTokenInfo", p11->C_GetTokenInfo(slot, &tokenInfo)))
        return 1;
    std::printf("[1] slot %lu: %s\n", static_cast<unsigned long>(slot),
                Field(slotInfo.slotDescription, sizeof(slotInfo.slotDescription)).c_str());
    std::printf("    token: label \"%s\", model \"%s\", serial %s\n",
                Field(tokenInfo.label, sizeof(tokenInfo.label)).c_str(),
                Field(tokenInfo.model, sizeof(tokenInfo.model)).c_str(),
                Field(tokenInfo.serialNumber, sizeof(tokenInfo.serialNumber)).c_str());

    // 2. Login.
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    // The standard requires CKF_SERIAL_SESSION, and creating or destroying token objects needs a
    // read-write session.
    if (!Check("C_OpenSession", p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION,
                                                   nullptr, nullptr, &h)))
        return 1;
    if (!Check("C_Login", p11->C_Login(h, CKU_USER,
                                       reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                                       std::strlen(pin))))
        return 1;
    std::printf("[2] logged in as user\n");

    // 3. The pair of the previous run goes; a new one is made on the card.
    CK_ATTRIBUTE byId = {CKA_ID, const_cast<unsigned char*>(kDemoId), sizeof(kDemoId)};
    int removed = 0;
    // Runs after the login because private objects are invisible before it. A complete earlier
    // pair counts as 2 objects, since both halves carry the id.
    for (CK_OBJECT_HANDLE old : Find(h, &byId, 1)) {
        if (!Check("C_DestroyObject", p11->C_DestroyObject(h, old))) return 1;
        ++removed;
    }
    if (removed > 0) std::printf("[3] removed %d object(s) of the previous run's pair\n", removed);
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = kModulusBits;
    // CKA_TOKEN keeps the key on the card after the session ends. The label length leaves out the
    // terminator: 10 - 1 = 9 bytes.
    CK_ATTRIBUTE pubT[] = {
        {CKA_TOKEN, &yes, sizeof(yes)},
        {CKA_MODULUS_BITS, &bits, sizeof(bits)},
        {CKA_VERIFY, &yes, sizeof(yes)},
        {CKA_ID, const_cast<unsigned char*>(kDemoId), sizeof(kDemoId)},
        {CKA_LABEL, const_cast<char*>(kDemoLabel), sizeof(kDemoLabel) - 1},
    };
    CK_ATTRIBUTE prvT[] = {
        {CKA_TOKEN, &yes, sizeof(yes)},
        {CKA_PRIVATE, &yes, sizeof(yes)},
        {CKA_SIGN, &yes, sizeof(yes)},
        {CKA_ID, const_cast<unsigned char*>(kDemoId), sizeof(kDemoId)},
        {CKA_LABEL, const_cast<char*>(kDemoLabel), sizeof(kDemoLabel) - 1},
    };
    CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE, prv = CK_INVALID_HANDLE;
    if (!Check("C_GenerateKeyPair",
               p11->C_GenerateKeyPair(h, &gen, pubT, sizeof(pubT) / sizeof(pubT[0]), prvT,
                                      sizeof(prvT) / sizeof(prvT[0]), &pub, &prv)))
        return 1;
    // The modulus length also gives the printed key size and the signature buffer: 256 bytes * 8 =
    // 2048 bits.
    const Bytes modulus = ReadAttribute(h, pub, CKA_MODULUS);
    const Bytes exponent = ReadAttribute(h, pub, CKA_PUBLIC_EXPONENT);
    std::printf("[3] generated an RSA-%zu key pair on the card (id \"demo\", label \"%s\")\n",
                modulus.size() * 8, kDemoLabel);

    // 4. The file signed with the card's private key.
    std::ifstream in(dataPath, std::ios::binary);
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // This mechanism includes the hashing, so C_Sign gets the file's raw bytes and not a digest.
    CK_MECHANISM sign = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes sig(modulus.size());
    // Holds the buffer's capacity going into C_Sign and the signature's real length coming out.
    CK_ULONG sigLen = sig.size();
    if (!Check("C_SignInit", p11->C_SignInit(h, &sign, prv)) ||
        !Check("C_Sign", p11->C_Sign(h, data.data(), data.size(), sig.data(), &sigLen)))
        return 1;
    sig.resize(sigLen);
    const std::string sigPath = outDir + "/signature.bin";
    const std::string pemPath = outDir + "/public.pem";
    // The temporary stream is closed at the end of this statement, which flushes the signature to
    // the file.
    std::ofstream(sigPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(sig.data()), static_cast<std::streamsize>(sig.size()));
    if (!WritePublicPem(pemPath, modulus, exponent)) {
        std::fprintf(stderr, "FAILED: writing the public key\n");
        return 1;
    }
    std::printf("[4] signed %s (%zu bytes, SHA256-RSA-PKCS): %s; public key: %s\n", dataPath,
                data.size(), sigPath.c_str(), pemPath.c_str());

    // 5. The token's objects.
    const std::vector<CK_OBJECT_HANDLE> all = Find(h, nullptr, 0);
    std::printf("[5] %zu object(s) on the token:\n", all.size());
    for (CK_OBJECT_HANDLE obj : all) {
        const Bytes cls = ReadAttribute(h, obj, CKA_CLASS);
        // A placeholder that matches no case in ClassName, so an object whose class can't be read
        // is listed as "other".
        CK_OBJECT_CLASS c = ~CK_OBJECT_CLASS(0);
        if (cls.size() == sizeof(c)) std::memcpy(&c, cls.data(), sizeof(c));
        const Bytes label = ReadAttribute(h, obj, CKA_LABEL);
        std::printf("    %-11s label \"%s\"\n", ClassName(c),
                    std::string(label.begin(), label.end()).c_str());
    }

    // 6. Logout.
    if (!Check("C_Logout", p11->C_Logout(h))) return 1;
    p11->C_CloseSession(h);
    std::printf("[6] logged out\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s MODULE USER_PIN DATA_FILE OUT_DIR\n", argv[0]);
        return 2;
    }
    // RTLD_NOW makes unresolved symbols fail here and not in a later call; RTLD_LOCAL keeps the
    // module's symbols out of the global scope, as calls go through the function list.
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "FAILED: cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    auto getList = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(
        dlsym(lib, "C_GetFunctionList"));
    // The order matters: getList sets p11, which the C_Initialize call then uses.
    if (getList == nullptr || getList(&p11) != CKR_OK ||
        !Check("C_Initialize", p11->C_Initialize(nullptr)))
        return 1;
    const int rc = Road(argv[2], argv[3], argv[4]);
    // Runs whatever Road returned, so a failed run also closes its sessions.
    p11->C_Finalize(nullptr);
    return rc;
}
