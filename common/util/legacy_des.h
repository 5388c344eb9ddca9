// Single DES on bit arrays, two-key triple DES, and the ISO/IEC 9797-1
// padding and MACs used in secure-messaging style computations. Every routine
// works on caller buffers and keeps no state; key material copied into
// working buffers is wiped before returning.
#pragma once

#include <cstdint>

constexpr int32_t kDesBlockSize = 8;
constexpr int32_t kDesKeySize = 8;
constexpr int32_t kDes2KeySize = 16;  // K1 followed by K2
constexpr int32_t kDesBitsPerBlock = 64;
constexpr int32_t kDesRounds = 16;
constexpr int32_t kDesRoundKeyBits = 48;
constexpr int32_t kDesMacSize = 4;

// Largest inputs the block routines take; longer inputs are refused.
constexpr int32_t kDesEcbMaxInput = 128;
constexpr int32_t kDes3EcbMaxInput = 256;
constexpr int32_t kDesMacMaxInput = 255;

// --- DES core: every bit of a block or key held in one byte (0 or 1). ---

// Packs 64 bit-bytes (most significant bit first) into 8 bytes.
void DesBitsToBytes(const uint8_t bits[kDesBitsPerBlock], uint8_t out[kDesBlockSize]);
// Unpacks 8 bytes into 64 bit-bytes.
void DesBytesToBits(const uint8_t bytes[kDesBlockSize], uint8_t bits[kDesBitsPerBlock]);
// The 16 round keys of an 8-byte key (parity bits ignored).
void DesKeySchedule(const uint8_t key[kDesKeySize], uint8_t roundKeys[kDesRounds][kDesRoundKeyBits]);
// S-box substitution and P permutation of one round: 48 bits in, 32 out.
void DesSBoxes(const uint8_t in[kDesRoundKeyBits], uint8_t out[32]);
// One block under single DES; in and out may be the same buffer.
void DesEncryptBlock(const uint8_t in[kDesBlockSize], const uint8_t key[kDesKeySize],
                     uint8_t out[kDesBlockSize]);
void DesDecryptBlock(const uint8_t in[kDesBlockSize], const uint8_t key[kDesKeySize],
                     uint8_t out[kDesBlockSize]);

// --- Padding, modes and MACs. ---

// Appends 80 00.. at *length up to the next multiple of 8 (a whole block when
// *length is a multiple already) and updates *length. Answers 1, or 0 without
// change when the padded length would exceed capacity.
int32_t PadIso9797M2(uint8_t* buffer, int32_t* length, int32_t capacity);

// ECB under single DES or two-key triple DES (E(K1) D(K2) E(K1); decryption
// D(K1) E(K2) D(K1)). An input whose length is not a multiple of 8 is padded
// as PadIso9797M2 does. out receives the padded length, which is answered;
// -1 for a negative or too long length (kDesEcbMaxInput, kDes3EcbMaxInput) or
// a missing buffer.
int32_t DesEcbEncrypt(uint8_t* out, const uint8_t* in, int32_t length, const uint8_t key[kDesKeySize]);
int32_t DesEcbDecrypt(uint8_t* out, const uint8_t* in, int32_t length, const uint8_t key[kDesKeySize]);
int32_t Des3EcbEncrypt(uint8_t* out, const uint8_t* in, int32_t length, const uint8_t key[kDes2KeySize]);
int32_t Des3EcbDecrypt(uint8_t* out, const uint8_t* in, int32_t length, const uint8_t key[kDes2KeySize]);

// Each 8-byte block encrypted under single DES with its own block key: v for
// the first block, then the previous input block XOR v (In) or the previous
// output block XOR v (Out). length must be a multiple of 8; answers length, or
// -1 when it is not or a buffer is missing. in and out may be the same buffer.
int32_t DesKeyChainEncryptIn(const uint8_t* in, uint8_t* out, const uint8_t v[kDesBlockSize],
                             int32_t length);
int32_t DesKeyChainEncryptOut(const uint8_t* in, uint8_t* out, const uint8_t v[kDesBlockSize],
                              int32_t length);

// ISO/IEC 9797-1 MAC algorithm 3 (retail MAC) over the always padded data:
// CBC under K1 from the initial value, then D(K2) and E(K1) on the last
// block; the first 4 bytes go to out. Answers 1, or 0 for a length above
// kDesMacMaxInput, a negative length or a missing buffer.
int32_t RetailMac(const uint8_t key[kDes2KeySize], const uint8_t iv[kDesBlockSize], const uint8_t* data,
                  uint8_t out[kDesMacSize], int32_t length);
// ISO/IEC 9797-1 MAC algorithm 1 (CBC-MAC under single DES), same padding
// and limits.
int32_t DesCbcMac(const uint8_t key[kDesKeySize], const uint8_t iv[kDesBlockSize], const uint8_t* data,
                  uint8_t out[kDesMacSize], int32_t length);

// out = 3DES-ECB(x) || 3DES-ECB(NOT x). Answers 1 (0 for a missing buffer).
int32_t Des3KeyPair(const uint8_t key[kDes2KeySize], const uint8_t x[kDesBlockSize], uint8_t out[16]);
