// The token: everything the rest of the module may ask of the card in one
// reader.
#pragma once

#include "common/p11_types.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

// Reader layer.
class vl_dev_t;
class pcsc_dev_t;

// Storage layers, login and algorithms, made by the token on first use.
class IFileCache;
class IFileSystem;
class IStore;
class IAuthManager;
class AlgFactory;

// Parameters of the token format.
struct FormatParams;

// Length of the cached PIN key (the PIN value of the last login).
constexpr uint32_t TOKEN_PIN_KEY_LEN = 24;

class IToken {
public:
    IToken();
    IToken(const IToken&) = delete;
    IToken& operator=(const IToken&) = delete;
    // Deletes the bound device; wipes the cached PIN key.
    virtual ~IToken();

    // Virtual operations, in slot order. Those not pure answer the default
    // of the token interface; a card model overrides what it supports.
    virtual bool AttachDevice(pcsc_dev_t* device);
    virtual bool IsCorrectStore(uint32_t value, uint32_t unused) = 0;
    virtual CK_RV BeginTransaction() = 0;
    virtual CK_RV EndTransaction() = 0;
    virtual CK_RV ClearCmapFile() = 0;
    virtual CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) = 0;
    virtual CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* out) = 0;
    virtual CK_RV GenerateRandom(uint8_t* buf, uint32_t len) = 0;
    virtual CK_RV GetSerialNumber(uint8_t out[16]) = 0;
    virtual CK_RV InitToken(const FormatParams* params) = 0;
    virtual CK_RV GetCardMarker(uint8_t out[4]) = 0;
    virtual CK_RV GetTokenFlags(uint32_t* flags);
    virtual CK_RV VerifyPin(uint32_t pinRef, const uint8_t* response, uint32_t len) = 0;
    virtual CK_RV ResetPin(uint32_t pinRef, const uint8_t* pinKey, uint32_t len) = 0;
    virtual CK_RV ChangePin(uint32_t pinRef, const uint8_t* oldKey, uint32_t oldLen,
                            const uint8_t* newKey, uint32_t newLen) = 0;
    // out must hold TOKEN_PIN_KEY_LEN bytes.
    virtual CK_RV CopyCachedPinKey(uint8_t* out);
    virtual CK_RV GetCachedPinKey(uint8_t* out, int32_t* len);
    // len at most TOKEN_PIN_KEY_LEN.
    virtual CK_RV SetCachedPinKey(const uint8_t* key, uint32_t len);
    virtual CK_RV CreateRsaKeyFiles(uint16_t pubFid, uint16_t prvFid, uint32_t bits) = 0;
    virtual CK_RV GenerateRsaKeyPair(uint16_t pubFid, uint16_t prvFid, uint32_t bits) = 0;
    virtual CK_RV WriteRsaPublicKey(uint16_t fid, const std::vector<uint8_t>& modulus,
                                    const std::vector<uint8_t>& exponent) = 0;
    virtual CK_RV WriteRsaPrivateKey(uint16_t fid, const std::vector<uint8_t>& modulus,
                                     const std::vector<uint8_t>& privateExponent,
                                     const std::vector<uint8_t>& publicExponent,
                                     bool withPublic) = 0;
    virtual CK_RV Reserved24(uint16_t, void*, void*, void*, void*, bool);
    virtual CK_RV RsaSignWithCardHash(uint16_t keyFid, const uint8_t* data, uint32_t len,
                                      uint8_t* sig, uint32_t* sigLen,
                                      CK_MECHANISM_TYPE mechanism) = 0;
    virtual CK_RV RsaPrivateRaw(uint16_t keyFid, const uint8_t* in, uint32_t inLen,
                                uint8_t* out, uint32_t* outLen) = 0;
    virtual CK_RV ReadRsaPublicKey(uint16_t fid, uint8_t* n, uint32_t* nLen,
                                   uint8_t* e, uint32_t* eLen) = 0;
    virtual CK_RV CreateEccKeyFiles(uint16_t pubFid, uint16_t prvFid, uint32_t bits) = 0;
    virtual CK_RV GenerateEccKeyPair(uint16_t pubFid, uint16_t prvFid, uint32_t bits) = 0;
    virtual CK_RV WriteEccPrivateKey(uint16_t fid, const uint8_t* d, uint32_t len) = 0;
    virtual CK_RV WriteEccPublicKey(uint16_t fid, const uint8_t* point, uint32_t len) = 0;
    virtual CK_RV ReadEccPublicKey(uint16_t fid, uint8_t* x, uint32_t* xLen,
                                   uint8_t* y, uint32_t* yLen) = 0;
    virtual CK_RV EcdsaSign(uint16_t keyFid, const uint8_t* data, uint32_t len,
                            uint8_t* sig, uint32_t* sigLen, CK_MECHANISM_TYPE mechanism) = 0;
    virtual CK_RV PrivateDecipherRef93(uint16_t keyFid, const uint8_t* in, uint32_t inLen,
                                       uint8_t* out, uint32_t* outLen) = 0;
    virtual CK_RV AesEcbCrypt(uint8_t keyId, const uint8_t* in, uint8_t* out, uint32_t len,
                              bool encrypt) = 0;
    virtual CK_RV AesCbcEncrypt(uint8_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out,
                                uint32_t len) = 0;
    virtual CK_RV AesCbcDecrypt(uint8_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out,
                                uint32_t len) = 0;
    virtual CK_RV DesEcbCrypt(uint8_t keyId, const uint8_t* in, uint8_t* out, uint32_t len,
                              bool encrypt) = 0;
    virtual CK_RV DesCbcEncrypt(uint8_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out,
                                uint32_t len) = 0;
    virtual CK_RV DesCbcDecrypt(uint8_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out,
                                uint32_t len) = 0;
    virtual CK_RV WriteSecretKey(uint8_t keyId, const uint8_t* key, uint32_t len) = 0;
    virtual CK_RV ReadBinary(uint16_t fid, uint8_t* buf, uint32_t offset, uint32_t len) = 0;
    virtual CK_RV UpdateBinary(uint16_t fid, uint32_t offset, const uint8_t* data,
                               uint32_t len) = 0;
    virtual CK_RV SelectFileWithSize(uint16_t fid, uint32_t* size) = 0;
    virtual CK_RV SelectFile(uint16_t fid) = 0;
    virtual CK_RV CreateBinaryFile(uint16_t fid, uint16_t size, uint8_t ac0, uint8_t ac1,
                                   uint8_t ac3) = 0;
    virtual CK_RV DeleteFile(uint16_t fid) = 0;
    virtual CK_RV Reserved48(void*, uint32_t, void*) = 0;
    virtual CK_RV GetRsaSizeMask(uint8_t* out) = 0;
    virtual CK_RV GetSupportedAlgIds(uint32_t* ids, uint32_t* count) = 0;
    virtual bool IsAlgSupported(CK_MECHANISM_TYPE mechanism) = 0;
    virtual IFileCache* GetFileCache() = 0;
    virtual IFileSystem* GetFileSystem() = 0;
    virtual IStore* GetStore() = 0;
    virtual IAuthManager* GetAuthManager() = 0;
    virtual AlgFactory* GetAlgFactory() = 0;
    virtual CK_RV GetTokenInfo(CK_TOKEN_INFO* out) = 0;
    virtual CK_RV SetLabel(const char* label) = 0;
    virtual CK_RV SetTokenFlags(uint32_t flags) = 0;
    virtual CK_RV GetLoginTimeout(uint32_t* ms) = 0;
    virtual CK_RV SetLoginTimeout(uint32_t ms) = 0;
    virtual CK_RV AllocKeyFID(uint32_t objClass, uint32_t keyType, uint32_t* fid);
    virtual CK_RV RewritePin(uint32_t pinRef, uint32_t maxTries, uint32_t triesLeft) = 0;
    virtual bool IsLoggedIn();
    virtual CK_RV DigestOnCard(CK_MECHANISM_TYPE mechanism, const uint8_t* data, uint32_t len,
                               uint8_t* out);
    virtual CK_RV Reserved66(void*, uint32_t);
    virtual CK_RV SendCommandED(const uint8_t* data, uint32_t len, uint8_t* out,
                                uint32_t* outLen);
    virtual CK_RV ListFiles(std::vector<uint16_t>& fids);
    virtual CK_RV GetFreeMemory(uint32_t* bytes);

    // Device binding. The token owns the bound device; pushed devices are
    // borrowed and take precedence while on the stack.
    void SetDevice(vl_dev_t* device);
    bool IsBoundTo(vl_dev_t* device) const;
    vl_dev_t* GetCurrentDevice() const;
    int PushDevice(vl_dev_t* device);
    vl_dev_t* PopDevice();
    std::string GetReaderName() const;

protected:
    uint8_t cachedPinKey_[TOKEN_PIN_KEY_LEN];
    std::map<CK_MECHANISM_TYPE, CK_MECHANISM_INFO> mechanisms_;
    uint32_t cachedPinKeyLen_ = 0;
    std::deque<vl_dev_t*> deviceStack_;
    vl_dev_t* boundDevice_ = nullptr;
};

// Ends the transaction of a token when it goes out of scope. The caller
// begins the transaction first and makes the guard only when that
// succeeded, so that every return path ends it exactly once.
class TransactionGuard {
public:
    explicit TransactionGuard(IToken* token) : token_(token) {}
    ~TransactionGuard() {
        if (token_ != nullptr) token_->EndTransaction();
    }
    TransactionGuard(const TransactionGuard&) = delete;
    TransactionGuard& operator=(const TransactionGuard&) = delete;

private:
    IToken* token_;
};

// Compares (a[i] & mask[i]) with (b[i] & mask[i]) for i below len as memcmp
// does; 0 means equal.
int MaskedCompare(const uint8_t* a, const uint8_t* b, int len, const uint8_t* mask);

// Makes a token for a device, or NULL when the card is not of this model.
using TokenCreator = IToken* (*)(vl_dev_t* device);

// Capacity of the token-creator registry.
constexpr uint32_t TOKEN_CREATOR_CAPACITY = 128;

// Adds a creator (a NULL one is ignored). Answers 1; a creator beyond the
// capacity is not kept.
int RegisterTokenCreator(TokenCreator fn);

// Asks the registered creators in order; the first token made is returned
// (the caller owns it, the token owns the device). NULL when none accepts.
IToken* CreateTokenForDevice(vl_dev_t* device);
