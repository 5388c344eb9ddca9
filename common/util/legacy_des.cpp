/*
 * Computes DES block by block and builds padded ECB, key-chained encryption and two MACs on top of
 * it. DesCrypt is the centre: it expands the key, runs the rounds on arrays holding one bit per
 * byte and packs the result, and the single and triple DES block functions differ only in how they
 * call it. EcbRun, CbcChain and KeyChain walk longer data through those block functions, the first
 * two on a padded stack copy. No state outlives a call. Buffers have to be wiped on the way out,
 * so a new return after a buffer is filled needs its own Wipe calls.
 */
#include "common/util/legacy_des.h"

#include <mbedtls/platform_util.h>

#include <cstring>
#include <initializer_list>

namespace {

// FIPS 46-3 tables, 1-based bit positions.
const uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                         62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                         57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                         61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
// The inverse of kIP: kIP moves bit 58 to position 1, and entry 58 here is 1, which moves it back.
const uint8_t kFP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                         38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                         36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                         34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
// Widens 32 bits to 48 by using the edge bits of each group of four twice: 4 and 5 both appear in
// the first and the second group of six.
const uint8_t kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                        12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                        22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
const uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                        2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// Leaves out positions 8, 16, 24 and so on up to 64, the parity bits. The first 28 entries fill
// one key half, the other 28 the second.
const uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                          10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                          63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                          14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// Picks 48 of the 56 rotated key bits; entries up to 28 come from the first half, the larger ones
// from the second.
const uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                          26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                          51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// Left rotation of both key halves before each round key is taken. The steps add up to 28, one
// full turn of a half.
const uint8_t kShifts[kDesRounds] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// Each box is four rows of 16 values laid end to end, so an entry is found at 16 * row + col.
const uint8_t kSBox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0,  5,  10, 3,  13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4,  13, 1,  5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0,  9, 3,  4,
     6,  10, 2,  8,  5,  14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1, 2,  12,
     5,  10, 14, 7,  1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2,  8,  5,  11, 12, 4,  15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7,  2,  12, 1,  10, 14, 9,  10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4,  3,  15, 0,  6,  10, 1,  13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6, 8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9, 8,  6,  4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7, 1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
};

constexpr int kHalfBits = 32;
constexpr int kKeyHalfBits = 28;
constexpr int kKeyBits = 56;
constexpr uint8_t kPadMarker = 0x80;

// Taking the array by reference keeps its full type, so sizeof covers all its bytes. Given a
// pointer instead, this would clear the pointer and not the data. mbedtls_platform_zeroize is used
// because a plain memset on a buffer about to die may be optimised away.
template <typename T>
void Wipe(T& object) {
    mbedtls_platform_zeroize(&object, sizeof object);
}

// One block through the 16 rounds, round keys in the given order.
void DesCrypt(const uint8_t in[kDesBlockSize], const uint8_t key[kDesKeySize],
              uint8_t out[kDesBlockSize], bool decrypt) {
    uint8_t roundKeys[kDesRounds][kDesRoundKeyBits];
    uint8_t bits[kDesBitsPerBlock];
    uint8_t lr[kDesBitsPerBlock];
    uint8_t expanded[kDesRoundKeyBits];
    uint8_t f[kHalfBits];
    uint8_t next[kHalfBits];

    DesKeySchedule(key, roundKeys);
    // The input is read completely here and out is written only after the last round, which is
    // what lets callers pass one buffer for both.
    DesBytesToBits(in, bits);
    for (int i = 0; i < kDesBitsPerBlock; ++i) lr[i] = bits[kIP[i] - 1];
    uint8_t* left = lr;
    uint8_t* right = lr + kHalfBits;
    for (int round = 0; round < kDesRounds; ++round) {
        // Decryption is the same network with the round keys reversed: round 0 uses key 15, round
        // 15 uses key 0.
        const uint8_t* k = roundKeys[decrypt ? kDesRounds - 1 - round : round];
        // Expansion and key mixing in one step. Both operands are 0 or 1, so the result is too, as
        // DesSBoxes requires.
        for (int i = 0; i < kDesRoundKeyBits; ++i) expanded[i] = right[kE[i] - 1] ^ k[i];
        DesSBoxes(expanded, f);
        for (int i = 0; i < kHalfBits; ++i) next[i] = left[i] ^ f[i];
        // next already holds left XOR f, so left may be overwritten now. Copying next into right
        // first would lose the old right half that becomes the new left.
        memcpy(left, right, kHalfBits);
        memcpy(right, next, kHalfBits);
    }
    // The halves swap before the final permutation.
    uint8_t preOutput[kDesBitsPerBlock];
    memcpy(preOutput, right, kHalfBits);
    memcpy(preOutput + kHalfBits, left, kHalfBits);
    for (int i = 0; i < kDesBitsPerBlock; ++i) bits[i] = preOutput[kFP[i] - 1];
    DesBitsToBytes(bits, out);

    Wipe(roundKeys);
    Wipe(bits);
    Wipe(lr);
    Wipe(expanded);
    Wipe(f);
    Wipe(next);
    Wipe(preOutput);
}

// Only the first step reads in; the other two work in place on out, so in and out may be the same
// buffer. With both key halves equal the middle step cancels the first, leaving single DES.
void Des3EncryptBlock(const uint8_t in[kDesBlockSize], const uint8_t key[kDes2KeySize],
                      uint8_t out[kDesBlockSize]) {
    DesEncryptBlock(in, key, out);
    DesDecryptBlock(out, key + kDesKeySize, out);
    DesEncryptBlock(out, key, out);
}

// Undoes Des3EncryptBlock by taking its steps in reverse order, each with the opposite operation.
void Des3DecryptBlock(const uint8_t in[kDesBlockSize], const uint8_t key[kDes2KeySize],
                      uint8_t out[kDesBlockSize]) {
    DesDecryptBlock(in, key, out);
    DesEncryptBlock(out, key + kDesKeySize, out);
    DesDecryptBlock(out, key, out);
}

// Copies the input into work, padding it when its length is not a multiple
// of the block; answers the length to process.
int32_t CopyPadded(const uint8_t* in, int32_t length, uint8_t* work, int32_t capacity) {
    // The guard keeps memcpy away from a null input, which EcbRun admits when length is 0.
    if (length > 0) memcpy(work, in, static_cast<size_t>(length));
    // A multiple of 8 gets no padding here, unlike in the MACs: 16 stays 16 and 0 stays 0, while
    // 13 becomes 16.
    if (length % kDesBlockSize == 0) return length;
    int32_t padded = length;
    // The answer needs no check because the work buffer of EcbRun is one block larger than its
    // longest input.
    PadIso9797M2(work, &padded, capacity);
    return padded;
}

typedef void (*BlockFn)(const uint8_t*, const uint8_t*, uint8_t*);

// Shared body of the four ECB functions. kMaxInput is a template argument because it sizes the
// stack buffer, and fn selects cipher and direction. The caller's out must hold the padded length:
// 13 input bytes write 16.
template <int32_t kMaxInput>
int32_t EcbRun(uint8_t* out, const uint8_t* in, int32_t length, const uint8_t* key, BlockFn fn) {
    if (out == nullptr || key == nullptr || length < 0 || length > kMaxInput) return -1;
    if (in == nullptr && length > 0) return -1;
    uint8_t work[kMaxInput + kDesBlockSize];
    const int32_t total = CopyPadded(in, length, work, sizeof work);
    // Blocks come from the copy in work and not from in, so writing out cannot disturb input still
    // to be read, even when the two overlap.
    for (int32_t off = 0; off < total; off += kDesBlockSize) fn(work + off, key, out + off);
    Wipe(work);
    return total;
}

// CBC over the always padded data; the last chained block goes to last.
bool CbcChain(const uint8_t key[kDesKeySize], const uint8_t iv[kDesBlockSize], const uint8_t* data,
              int32_t length, uint8_t last[kDesBlockSize]) {
    // A null data pointer is accepted with length 0; the MAC then covers a single padding block.
    if (key == nullptr || iv == nullptr || length < 0 || length > kDesMacMaxInput) return false;
    if (data == nullptr && length > 0) return false;
    // The longest input, 255 bytes, takes one marker byte and fills the 256 exactly. Raising the
    // limit has to keep that sum a multiple of 8, which the assertion enforces.
    uint8_t work[kDesMacMaxInput + 1];
    static_assert((kDesMacMaxInput + 1) % kDesBlockSize == 0, "padded input fits the work buffer");
    if (length > 0) memcpy(work, data, static_cast<size_t>(length));
    int32_t total = length;
    PadIso9797M2(work, &total, sizeof work);
    // last carries the chain: it starts as the initial value, and each round XORs in a data block
    // and encrypts the result in place. Since padding adds at least one byte, the loop runs at
    // least once.
    memcpy(last, iv, kDesBlockSize);
    for (int32_t off = 0; off < total; off += kDesBlockSize) {
        for (int i = 0; i < kDesBlockSize; ++i) last[i] ^= work[off + i];
        DesEncryptBlock(last, key, last);
    }
    Wipe(work);
    return true;
}

}  // namespace

void DesBitsToBytes(const uint8_t bits[kDesBitsPerBlock], uint8_t out[kDesBlockSize]) {
    for (int i = 0; i < kDesBlockSize; ++i) {
        uint8_t b = 0;
        // Shifts the bits in from the left end, so bits 1,0,0,0,0,0,0,1 give 0x81. The mask drops
        // anything above the lowest bit of an entry.
        for (int j = 0; j < 8; ++j) b = static_cast<uint8_t>((b << 1) | (bits[8 * i + j] & 1));
        out[i] = b;
    }
}

void DesBytesToBits(const uint8_t bytes[kDesBlockSize], uint8_t bits[kDesBitsPerBlock]) {
    for (int i = 0; i < kDesBlockSize; ++i) {
        for (int j = 0; j < 8; ++j) bits[8 * i + j] = (bytes[i] >> (7 - j)) & 1;
    }
}

// Selects 56 key bits, then for each round rotates the two halves and picks 48 of them. The
// rotated halves are stored back into cd, so the shifts accumulate and the rounds must be computed
// in ascending order; DesCrypt reverses the order only when it reads the keys.
void DesKeySchedule(const uint8_t key[kDesKeySize], uint8_t roundKeys[kDesRounds][kDesRoundKeyBits]) {
    uint8_t keyBits[kDesBitsPerBlock];
    uint8_t cd[kKeyBits];
    uint8_t rotated[kKeyHalfBits];
    DesBytesToBits(key, keyBits);
    for (int i = 0; i < kKeyBits; ++i) cd[i] = keyBits[kPC1[i] - 1];
    for (int round = 0; round < kDesRounds; ++round) {
        for (uint8_t* half : {cd, cd + kKeyHalfBits}) {
            const int s = kShifts[round];
            // A left rotation: with s = 1, entry 0 receives bit 1 and entry 27 wraps round to bit
            // 0. It needs a second array because source and target overlap.
            for (int i = 0; i < kKeyHalfBits; ++i) rotated[i] = half[(i + s) % kKeyHalfBits];
            memcpy(half, rotated, kKeyHalfBits);
        }
        for (int i = 0; i < kDesRoundKeyBits; ++i) roundKeys[round][i] = cd[kPC2[i] - 1];
    }
    Wipe(keyBits);
    Wipe(cd);
    Wipe(rotated);
}

// Each group of six bits selects one four-bit value from its own box, and kP then scatters the 32
// result bits. Entries of in must be 0 or 1: row and col are built by shifts without masks, so a
// larger value would index outside the table.
void DesSBoxes(const uint8_t in[kDesRoundKeyBits], uint8_t out[kHalfBits]) {
    uint8_t substituted[kHalfBits];
    for (int box = 0; box < 8; ++box) {
        const uint8_t* b = in + 6 * box;
        // The outer bits give the row, the inner four the column. For 011011 in the first box, row
        // is 1 and col is 13, so entry 29 is read: 5, stored as 0101.
        const int row = (b[0] << 1) | b[5];
        const int col = (b[1] << 3) | (b[2] << 2) | (b[3] << 1) | b[4];
        const uint8_t v = kSBox[box][16 * row + col];
        for (int j = 0; j < 4; ++j) substituted[4 * box + j] = (v >> (3 - j)) & 1;
    }
    for (int i = 0; i < kHalfBits; ++i) out[i] = substituted[kP[i] - 1];
    Wipe(substituted);
}

void DesEncryptBlock(const uint8_t in[kDesBlockSize], const uint8_t key[kDesKeySize],
                     uint8_t out[kDesBlockSize]) {
    DesCrypt(in, key, out, false);
}

void DesDecryptBlock(const uint8_t in[kDesBlockSize], const uint8_t key[kDesKeySize],
                     uint8_t out[kDesBlockSize]) {
    DesCrypt(in, key, out, true);
}

// The marker is added even to a full block, so the padded text always shows where the data ended.
// A length of 0 becomes 8, 5 becomes 8 and 8 becomes 16.
int32_t PadIso9797M2(uint8_t* buffer, int32_t* length, int32_t capacity) {
    if (buffer == nullptr || length == nullptr || *length < 0) return 0;
    // Computed in 64 bits, since rounding up a length close to the 32-bit limit would overflow
    // before the capacity test.
    const int64_t padded = (static_cast<int64_t>(*length) / kDesBlockSize + 1) * kDesBlockSize;
    if (padded > capacity) return 0;
    buffer[*length] = kPadMarker;
    // For a length of 7 the marker fills the block and this clears 0 bytes.
    memset(buffer + *length + 1, 0, static_cast<size_t>(padded - *length - 1));
    *length = static_cast<int32_t>(padded);
    return 1;
}

int32_t DesEcbEncrypt(uint8_t* out, const uint8_t* in, int32_t length, const uint8_t key[kDesKeySize]) {
    return EcbRun<kDesEcbMaxInput>(out, in, length, key, DesEncryptBlock);
}

int32_t DesEcbDecrypt(uint8_t* out, const uint8_t* in, int32_t length, const uint8_t key[kDesKeySize]) {
    return EcbRun<kDesEcbMaxInput>(out, in, length, key, DesDecryptBlock);
}

int32_t Des3EcbEncrypt(uint8_t* out, const uint8_t* in, int32_t length, const uint8_t key[kDes2KeySize]) {
    return EcbRun<kDes3EcbMaxInput>(out, in, length, key, Des3EncryptBlock);
}

int32_t Des3EcbDecrypt(uint8_t* out, const uint8_t* in, int32_t length, const uint8_t key[kDes2KeySize]) {
    return EcbRun<kDes3EcbMaxInput>(out, in, length, key, Des3DecryptBlock);
}

namespace {

// Encrypts each block under a key derived from its predecessor; chainInput chooses whether the
// plain or the encrypted predecessor is used. v is read again for every block, so it must not
// overlap out.
int32_t KeyChain(const uint8_t* in, uint8_t* out, const uint8_t v[kDesBlockSize], int32_t length,
                 bool chainInput) {
    if (in == nullptr || out == nullptr || v == nullptr || length < 0) return -1;
    // Nothing is padded here: 12 is refused, and 0 passes and answers 0.
    if (length % kDesBlockSize != 0) return -1;
    uint8_t blockKey[kDesKeySize];
    uint8_t inBlock[kDesBlockSize];
    memcpy(blockKey, v, kDesKeySize);
    for (int32_t off = 0; off < length; off += kDesBlockSize) {
        // Kept aside: in and out may be one buffer.
        memcpy(inBlock, in + off, kDesBlockSize);
        DesEncryptBlock(inBlock, blockKey, out + off);
        const uint8_t* chained = chainInput ? inBlock : out + off;
        // The XOR is with v itself, not with the key just used, so a block key depends only on v
        // and the block directly before it.
        for (int i = 0; i < kDesKeySize; ++i) blockKey[i] = chained[i] ^ v[i];
    }
    Wipe(blockKey);
    Wipe(inBlock);
    return length;
}

}  // namespace

int32_t DesKeyChainEncryptIn(const uint8_t* in, uint8_t* out, const uint8_t v[kDesBlockSize],
                             int32_t length) {
    return KeyChain(in, out, v, length, true);
}

int32_t DesKeyChainEncryptOut(const uint8_t* in, uint8_t* out, const uint8_t v[kDesBlockSize],
                              int32_t length) {
    return KeyChain(in, out, v, length, false);
}

// On failure out is left untouched.
int32_t RetailMac(const uint8_t key[kDes2KeySize], const uint8_t iv[kDesBlockSize], const uint8_t* data,
                  uint8_t out[kDesMacSize], int32_t length) {
    if (out == nullptr) return 0;
    uint8_t last[kDesBlockSize];
    if (!CbcChain(key, iv, data, length, last)) return 0;
    // CbcChain has already encrypted the last block under K1, so only the D(K2) and E(K1) steps
    // remain. It has also refused a null key before the offset is taken.
    DesDecryptBlock(last, key + kDesKeySize, last);
    DesEncryptBlock(last, key, last);
    memcpy(out, last, kDesMacSize);
    Wipe(last);
    return 1;
}

// Stops where RetailMac goes on: the first four bytes of the chain value are the result, and only
// 8 key bytes are read.
int32_t DesCbcMac(const uint8_t key[kDesKeySize], const uint8_t iv[kDesBlockSize], const uint8_t* data,
                  uint8_t out[kDesMacSize], int32_t length) {
    if (out == nullptr) return 0;
    uint8_t last[kDesBlockSize];
    if (!CbcChain(key, iv, data, length, last)) return 0;
    memcpy(out, last, kDesMacSize);
    Wipe(last);
    return 1;
}

// out receives 16 bytes and must not overlap key, which the second encryption reads after the
// first has written its half.
int32_t Des3KeyPair(const uint8_t key[kDes2KeySize], const uint8_t x[kDesBlockSize], uint8_t out[16]) {
    if (key == nullptr || x == nullptr || out == nullptr) return 0;
    uint8_t inverted[kDesBlockSize];
    for (int i = 0; i < kDesBlockSize; ++i) inverted[i] = static_cast<uint8_t>(~x[i]);
    Des3EncryptBlock(x, key, out);
    Des3EncryptBlock(inverted, key, out + kDesBlockSize);
    Wipe(inverted);
    return 1;
}
