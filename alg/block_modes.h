// Block-cipher modes over the multi-part engine. A concrete cipher derives
// from one of them and its key class and adds its key setup, block size and
// block routine.
#pragma once

#include "alg/alg.h"

#include <cstdint>

// Room for the chaining value of a CBC mode.
constexpr uint32_t CBC_IV_AREA_LEN = 256;

// Zeroes iv and copies the mechanism parameter, which must be one block of
// blockSize bytes, to its start; any other length, or NULL with a length,
// gives CKR_MECHANISM_PARAM_INVALID.
CK_RV LoadCbcIv(uint8_t (&iv)[CBC_IV_AREA_LEN], const CK_MECHANISM* mechanism,
                uint32_t blockSize);

// The cipher overrides ProcessBlock.
class ECB : public AlgMultiPart {
public:
    ~ECB() override;
};

// The cipher's ProcessBlocks reads the chaining value from the first
// GetBlockSize bytes of iv and leaves the last ciphertext block there, so
// that consecutive runs continue one chain.
class CBC : public AlgMultiPart {
public:
    CBC();
    ~CBC() override;
    // The base checks, then the IV from the mechanism parameter.
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;

protected:
    uint8_t iv[CBC_IV_AREA_LEN];
};

// CBC with PKCS#5 padding in both directions: Update holds the last whole
// block back for Final, which adds (encryption) or checks and strips
// (decryption) the padding. The direction is the class's GetOpKind.
class CBCPAD : public AlgMultiPart {
public:
    CBCPAD();
    ~CBCPAD() override;
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Final(uint8_t* out, uint32_t* pOutLen) override;

protected:
    uint8_t iv[CBC_IV_AREA_LEN];

private:
    CK_RV EncryptExecute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen);
    CK_RV EncryptFinal(uint8_t* out, uint32_t* pOutLen);
    CK_RV DecryptExecute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen);
    CK_RV DecryptFinal(uint8_t* out, uint32_t* pOutLen);
};
