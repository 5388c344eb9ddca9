// Paddings of the block-cipher and RSA mechanisms, and MGF1. Pure functions
// on caller buffers.
#pragma once

#include "alg/blocker.h"
#include "common/p11_types.h"

#include <cstdint>

// Appends n bytes of value n, n = blockSize - (pending bytes mod blockSize).
CK_RV Pkcs5Pad(Blocker& buffer, uint32_t blockSize);
// Checks the padding at the end of data[0 .. len) and sets *newLen to the
// length without it; the data are not moved.
CK_RV Pkcs5Unpad(const uint8_t* data, uint32_t len, uint32_t blockSize, uint32_t* newLen);

// k-byte blocks for a k-byte RSA modulus: 00 01 FF.. 00 data (type 1) and
// 00 02 non-zero random 00 data (type 2).
CK_RV Pkcs1Type1Pad(uint8_t* out, int32_t k, const uint8_t* data, int32_t dLen);
CK_RV Pkcs1Type2Pad(uint8_t* out, int32_t k, const uint8_t* data, int32_t dLen);
// Parse an inLen-byte block and copy its data to out; *pOutLen is the
// capacity of out on entry and the data length on success.
CK_RV Pkcs1Type1Unpad(uint8_t* out, int32_t* pOutLen, const uint8_t* in, int32_t inLen);
CK_RV Pkcs1Type2Unpad(uint8_t* out, int32_t* pOutLen, const uint8_t* in, int32_t inLen);

// ANSI X9.31: 6A data CC, or 6B BB.. BA data CC, k bytes.
CK_RV X931Pad(uint8_t* out, int32_t k, const uint8_t* data, int32_t dLen);
// out must have room for inLen - 2 bytes; *pOutLen receives the data length.
CK_RV X931Unpad(uint8_t* out, int32_t* pOutLen, const uint8_t* in, int32_t inLen);

// MGF1 with CKM_SHA256, CKM_SHA384 or CKM_SHA512 as hashAlg, SHA-1 for any
// other value: writes maskLen bytes of mask.
CK_RV Mgf1(CK_MECHANISM_TYPE hashAlg, uint8_t* mask, uint32_t maskLen, const uint8_t* seed,
           uint32_t seedLen);
