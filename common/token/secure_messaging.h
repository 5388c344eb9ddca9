// Secure messaging between the host and the card: the host cipher helpers,
// the session keys of the INITIALIZE UPDATE / EXTERNAL AUTHENTICATE
// handshake, and the wrapping of commands and unwrapping of answers.
//
// Mode 1 is AES-128 (16-byte blocks, 16-byte send sequence counter); mode 2
// is two-key triple-DES (8-byte blocks, the counter's first 8 bytes count).
#pragma once

#include "common/p11_types.h"
#include "common/token/apdu.h"

#include <cstddef>
#include <cstdint>

constexpr uint8_t SM_MODE_AES = 1;
constexpr uint8_t SM_MODE_DES = 2;
constexpr uint32_t SM_KEY_LEN = 16;
constexpr uint32_t SM_SSC_LEN = 16;
constexpr uint32_t SM_MAC_LEN = 8;
constexpr uint32_t SM_HOST_CHALLENGE_LEN = 8;
constexpr uint32_t SM_CARD_CHALLENGE_LEN = 8;
// INITIALIZE UPDATE answer: key data (12), card challenge (8), card
// cryptogram (8).
constexpr uint32_t SM_INIT_UPDATE_ANSWER_LEN = 28;
constexpr uint32_t SM_INIT_UPDATE_CHALLENGE_OFFSET = 12;
constexpr uint32_t SM_INIT_UPDATE_CRYPTOGRAM_OFFSET = 20;
// EXTERNAL AUTHENTICATE data: host cryptogram (8) and C-MAC (8).
constexpr uint32_t SM_EXT_AUTH_DATA_LEN = 16;

// Data objects of protected commands and answers.
constexpr uint8_t SM_TAG_CRYPTOGRAM = 0x87;
constexpr uint8_t SM_TAG_STATUS = 0x99;
constexpr uint8_t SM_TAG_LE = 0x97;
constexpr uint8_t SM_TAG_MAC = 0x8E;
constexpr uint8_t SM_PADDING_INDICATOR = 0x01;
constexpr uint8_t SM_PAD_BYTE = 0x80;

// Block size of a mode: 16 for AES, 8 otherwise.
uint32_t SmBlockSize(uint8_t mode);

// The secure-messaging state of a token.
struct SmSession {
    SmSession();
    ~SmSession();
    SmSession(const SmSession&) = delete;
    SmSession& operator=(const SmSession&) = delete;

    // Wipes the session keys and the counter.
    void ClearKeys();

    bool enabled = true;
    uint8_t mode = SM_MODE_DES;
    uint8_t encKey[SM_KEY_LEN];
    uint8_t macKey[SM_KEY_LEN];
    uint8_t ssc[SM_SSC_LEN];
};

// Adds one to the counter, big-endian over 16 bytes (mode 1) or over its
// first 8 bytes (mode 2).
void SmIncrementSsc(SmSession& sm);

// Derives the session keys from the static keys, the host challenge and the
// INITIALIZE UPDATE answer, and checks the card's cryptogram. 0, or
// CKR_GENERAL_ERROR when the cryptogram does not match (the keys are then
// wiped).
CK_RV SmDeriveSessionKeys(SmSession& sm, const uint8_t staticEnc[SM_KEY_LEN],
                          const uint8_t staticMac[SM_KEY_LEN],
                          const uint8_t hostChallenge[SM_HOST_CHALLENGE_LEN],
                          const uint8_t answer[SM_INIT_UPDATE_ANSWER_LEN]);

// The data of EXTERNAL AUTHENTICATE (host cryptogram || C-MAC) for the card
// challenge; sets the counter to the C-MAC followed by 8 zero bytes.
CK_RV SmExternalAuthData(SmSession& sm, const uint8_t cardChallenge[SM_CARD_CHALLENGE_LEN],
                         const uint8_t hostChallenge[SM_HOST_CHALLENGE_LEN],
                         uint8_t out[SM_EXT_AUTH_DATA_LEN]);

// The MAC of an input already 80-padded to the block size, with the counter
// as IV (it is not advanced here).
CK_RV SmComputeMac(const SmSession& sm, const uint8_t* in, uint32_t len,
                   uint8_t mac[SM_MAC_LEN]);

// Wraps a command whose 4 header bytes (class byte carrying 0C) are already
// in out: DO 87 (encrypted data), DO 97 (Le) when le is set or expectData,
// DO 8E (MAC, after advancing the counter). *outLen is the capacity on entry
// and the encoded length on return. CKR_ARGUMENTS_BAD when the command is
// inconsistent or does not fit.
CK_RV SmProtectCommand(SmSession& sm, const ApduCommand& cmd, bool expectData, uint8_t* out,
                       uint32_t* outLen);

// Unwraps an answer (its data, without status word): checks the DO 8E MAC
// when present (advancing the counter), decrypts DO 87 and strips the
// padding into out. *outLen is the capacity on entry and the data length on
// return. CKR_DEVICE_ERROR for a malformed, truncated or forged answer;
// CKR_VENDOR_BUFFER_TOO_SMALL when the data would not fit (nothing copied).
CK_RV SmUnprotectResponse(SmSession& sm, const uint8_t* answer, uint32_t answerLen,
                          uint8_t* out, uint32_t* outLen);

// Host cipher helpers. Lengths in bytes; len must be a multiple of the block
// size. AES takes 16-, 24- or 32-byte keys, triple-DES 16 or 24 bytes; the
// IV is 16 bytes for AES, 8 for DES. The IV is not changed. 0, or
// CKR_ARGUMENTS_BAD for a bad length or pointer.
CK_RV HostAesEcbEncrypt(const uint8_t* key, uint32_t keyLen, const uint8_t* in, uint32_t len,
                        uint8_t* out);
CK_RV HostAesCbcEncrypt(const uint8_t* key, uint32_t keyLen, const uint8_t* iv,
                        const uint8_t* in, uint32_t len, uint8_t* out);
CK_RV HostAesCbcDecrypt(const uint8_t* key, uint32_t keyLen, const uint8_t* iv,
                        const uint8_t* in, uint32_t len, uint8_t* out);
// Single DES with the first 8 key bytes.
CK_RV HostDesCbcEncrypt(const uint8_t* key, uint32_t unused, const uint8_t* iv,
                        const uint8_t* in, uint32_t len, uint8_t* out);
CK_RV HostDesCbcDecrypt(const uint8_t* key, uint32_t unused, const uint8_t* iv,
                        const uint8_t* in, uint32_t len, uint8_t* out);
CK_RV Host3DesEcbEncrypt(const uint8_t* key, uint32_t keyLen, const uint8_t* in, uint32_t len,
                         uint8_t* out);
CK_RV Host3DesCbcEncrypt(const uint8_t* key, uint32_t keyLen, const uint8_t* iv,
                         const uint8_t* in, uint32_t len, uint8_t* out);
CK_RV Host3DesCbcDecrypt(const uint8_t* key, uint32_t keyLen, const uint8_t* iv,
                         const uint8_t* in, uint32_t len, uint8_t* out);
