// The token of this card model: card preparation, secure messaging, the
// transmit path with its recovery rules, and the card operations.
#pragma once

#include "common/token.h"
#include "common/token/apdu.h"
#include "common/token/secure_messaging.h"
#include "common/token/token_format.h"
#include "common/token/token_wren_files.h"
#include "common/util/process_mutex.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class AuthManagerWren;
class AlgFactoryHard;

// The reader's process mutex is this prefix followed by the reader name.
extern const char* const PROCESS_MUTEX_PREFIX;

// Application directory of the module's files.
constexpr uint16_t APP_DF_FID = 0x7A31;

// Card data objects read with GET DATA.
constexpr uint8_t CARD_DO_CARD_DATA = 0x81;  // marker (0..3), serial number (4..19)
constexpr uint8_t CARD_DO_MAX_APDU = 0x84;
constexpr uint8_t CARD_DO_SM_CONFIG = 0x86;
constexpr uint32_t CARD_MARKER_LEN = 4;
constexpr uint32_t CARD_SERIAL_LEN = 16;

// Length of the answer-to-reset of this card model.
constexpr size_t WREN_ATR_LEN = 23;
// Key file whose key the card needs as the reference of its own hashing.
constexpr uint16_t HASH_KEY_FID = 0xA000;
// Key types of HashOnCard.
constexpr uint8_t HASH_KEY_TYPE_RSA = 1;
constexpr uint8_t HASH_KEY_TYPE_EC = 2;

// Algorithm ids the card can report.
constexpr uint32_t WREN_MAX_ALG_IDS = 128;

class CTokenWren : public IToken {
public:
    CTokenWren();
    ~CTokenWren() override;

    // The token creator: a new token when the device's card is of this
    // model (the token then owns the device), else NULL.
    static IToken* CreateToken(vl_dev_t* device);
    static std::vector<uint8_t> GetDeviceAtr(pcsc_dev_t* device);

    bool AttachDevice(pcsc_dev_t* device) override;
    bool IsCorrectStore(uint32_t value, uint32_t unused) override;
    CK_RV BeginTransaction() override;
    CK_RV EndTransaction() override;
    CK_RV ClearCmapFile() override;
    CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* out) override;
    CK_RV GenerateRandom(uint8_t* buf, uint32_t len) override;
    CK_RV GetSerialNumber(uint8_t out[16]) override;
    CK_RV InitToken(const FormatParams* params) override;
    CK_RV GetCardMarker(uint8_t out[4]) override;
    CK_RV GetTokenFlags(uint32_t* flags) override;
    CK_RV VerifyPin(uint32_t pinRef, const uint8_t* response, uint32_t len) override;
    CK_RV ResetPin(uint32_t pinRef, const uint8_t* pinKey, uint32_t len) override;
    CK_RV ChangePin(uint32_t pinRef, const uint8_t* oldKey, uint32_t oldLen,
                    const uint8_t* newKey, uint32_t newLen) override;
    CK_RV CreateRsaKeyFiles(uint16_t pubFid, uint16_t prvFid, uint32_t bits) override;
    CK_RV GenerateRsaKeyPair(uint16_t pubFid, uint16_t prvFid, uint32_t bits) override;
    CK_RV WriteRsaPublicKey(uint16_t fid, const std::vector<uint8_t>& modulus,
                            const std::vector<uint8_t>& exponent) override;
    CK_RV WriteRsaPrivateKey(uint16_t fid, const std::vector<uint8_t>& modulus,
                             const std::vector<uint8_t>& privateExponent,
                             const std::vector<uint8_t>& publicExponent,
                             bool withPublic) override;
    CK_RV Reserved24(uint16_t, void*, void*, void*, void*, bool) override;
    CK_RV RsaSignWithCardHash(uint16_t keyFid, const uint8_t* data, uint32_t len, uint8_t* sig,
                              uint32_t* sigLen, CK_MECHANISM_TYPE mechanism) override;
    CK_RV RsaPrivateRaw(uint16_t keyFid, const uint8_t* in, uint32_t inLen, uint8_t* out,
                        uint32_t* outLen) override;
    CK_RV ReadRsaPublicKey(uint16_t fid, uint8_t* n, uint32_t* nLen, uint8_t* e,
                           uint32_t* eLen) override;
    CK_RV CreateEccKeyFiles(uint16_t pubFid, uint16_t prvFid, uint32_t bits) override;
    CK_RV GenerateEccKeyPair(uint16_t pubFid, uint16_t prvFid, uint32_t bits) override;
    CK_RV WriteEccPrivateKey(uint16_t fid, const uint8_t* d, uint32_t len) override;
    CK_RV WriteEccPublicKey(uint16_t fid, const uint8_t* point, uint32_t len) override;
    CK_RV ReadEccPublicKey(uint16_t fid, uint8_t* x, uint32_t* xLen, uint8_t* y,
                           uint32_t* yLen) override;
    CK_RV EcdsaSign(uint16_t keyFid, const uint8_t* data, uint32_t len, uint8_t* sig,
                    uint32_t* sigLen, CK_MECHANISM_TYPE mechanism) override;
    CK_RV PrivateDecipherRef93(uint16_t keyFid, const uint8_t* in, uint32_t inLen, uint8_t* out,
                               uint32_t* outLen) override;
    CK_RV AesEcbCrypt(uint8_t keyId, const uint8_t* in, uint8_t* out, uint32_t len,
                      bool encrypt) override;
    CK_RV AesCbcEncrypt(uint8_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out,
                        uint32_t len) override;
    CK_RV AesCbcDecrypt(uint8_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out,
                        uint32_t len) override;
    CK_RV DesEcbCrypt(uint8_t keyId, const uint8_t* in, uint8_t* out, uint32_t len,
                      bool encrypt) override;
    CK_RV DesCbcEncrypt(uint8_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out,
                        uint32_t len) override;
    CK_RV DesCbcDecrypt(uint8_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out,
                        uint32_t len) override;
    CK_RV WriteSecretKey(uint8_t keyId, const uint8_t* key, uint32_t len) override;
    CK_RV ReadBinary(uint16_t fid, uint8_t* buf, uint32_t offset, uint32_t len) override;
    CK_RV UpdateBinary(uint16_t fid, uint32_t offset, const uint8_t* data,
                       uint32_t len) override;
    CK_RV SelectFileWithSize(uint16_t fid, uint32_t* size) override;
    CK_RV SelectFile(uint16_t fid) override;
    CK_RV CreateBinaryFile(uint16_t fid, uint16_t size, uint8_t ac0, uint8_t ac1,
                           uint8_t ac3) override;
    CK_RV DeleteFile(uint16_t fid) override;
    CK_RV Reserved48(void*, uint32_t, void*) override;
    CK_RV GetRsaSizeMask(uint8_t* out) override;
    CK_RV GetSupportedAlgIds(uint32_t* ids, uint32_t* count) override;
    bool IsAlgSupported(CK_MECHANISM_TYPE mechanism) override;
    IFileCache* GetFileCache() override;
    IFileSystem* GetFileSystem() override;
    IStore* GetStore() override;
    IAuthManager* GetAuthManager() override;
    AlgFactory* GetAlgFactory() override;
    CK_RV GetTokenInfo(CK_TOKEN_INFO* out) override;
    CK_RV SetLabel(const char* label) override;
    CK_RV SetTokenFlags(uint32_t flags) override;
    CK_RV GetLoginTimeout(uint32_t* ms) override;
    CK_RV SetLoginTimeout(uint32_t ms) override;
    CK_RV AllocKeyFID(uint32_t objClass, uint32_t keyType, uint32_t* fid) override;
    CK_RV RewritePin(uint32_t pinRef, uint32_t maxTries, uint32_t triesLeft) override;
    bool IsLoggedIn() override;
    CK_RV DigestOnCard(CK_MECHANISM_TYPE mechanism, const uint8_t* data, uint32_t len,
                       uint8_t* out) override;
    CK_RV Reserved66(void*, uint32_t) override;
    CK_RV SendCommandED(const uint8_t* data, uint32_t len, uint8_t* out,
                        uint32_t* outLen) override;
    CK_RV ListFiles(std::vector<uint16_t>& fids) override;
    CK_RV GetFreeMemory(uint32_t* bytes) override;
    // The whole token-information record (the token format writes it).
    CK_RV WriteTokenInfo(const uint8_t record[48]);

    // ---- Card cryptographic commands (token_wren_crypto.cpp) ----

    // MANAGE SECURITY ENVIRONMENT: SET with a control reference template of
    // len bytes.
    CK_RV ManageSecurityEnvironment(uint8_t p1, uint8_t p2, uint32_t len, const uint8_t* tmpl);
    // PERFORM SECURITY OPERATION; out (capacity *outLen on entry) receives
    // the answer and *outLen its length.
    CK_RV PerformSecurityOperation(uint8_t p1, uint8_t p2, uint32_t len, const uint8_t* data,
                                   uint8_t* out, uint32_t* outLen, uint32_t le);
    // One symmetric command pair (SET, then encipher or decipher) over len
    // bytes, a whole number of blocks.
    CK_RV SymmetricCryptChunk(uint8_t keyId, const uint8_t* in, uint8_t* out, uint32_t len,
                              uint8_t ref, uint32_t block, bool encrypt);
    // Long inputs go to the card in pieces that fit one command; the CBC
    // variants link the pieces on the host and leave the next IV in iv.
    CK_RV EcbCryptChunks(uint8_t keyId, const uint8_t* in, uint8_t* out, uint32_t len,
                         uint8_t ref, uint32_t block, bool encrypt);
    CK_RV CbcEncryptChunks(uint8_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out,
                           uint32_t len, uint8_t ref, uint32_t block);
    CK_RV CbcDecryptChunks(uint8_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out,
                           uint32_t len, uint8_t ref, uint32_t block);
    // Sets the hash template for keyFid and hashes data on the card (a long
    // message continues from a state hashed on the host); the digest, kept
    // by the card for the next signature, also into out when given.
    CK_RV HashOnCard(uint16_t keyFid, const uint8_t* data, uint32_t len,
                     CK_MECHANISM_TYPE mechanism, uint8_t keyType, uint8_t* out);
    // The chaining words of SHA-1 or SHA-256 after len bytes (a multiple of
    // 64), big-endian, into out (capacity bytes).
    static CK_RV ComputeHashState(CK_MECHANISM_TYPE mechanism, const uint8_t* data, uint32_t len,
                                  uint8_t* out, uint32_t capacity);
    // Data bytes of one symmetric or hashing command.
    uint32_t CryptPieceSize() const;

    // Sends one command inside a card transaction, preparing the card and
    // recovering lost sessions and logins first. resp receives the answer
    // data, and *respLen (its capacity on entry) their length, only on 9000.
    // Answers the status word, SW_ENCODE_OR_DEVICE_ERROR or SW_SESSION_ERROR.
    uint16_t Transmit(ApduCommand& cmd, uint8_t* resp, uint32_t* respLen, bool expectData);
    CK_RV EnsureCardReady();
    CK_RV RecoverSession();

    // Encoding: plain, or wrapped when secure messaging is on or the class
    // byte asks for it. *outLen is the capacity on entry.
    CK_RV EncodeCommand(ApduCommand& cmd, uint8_t* out, uint32_t* outLen, bool expectData);
    static CK_RV SerializePlain(ApduCommand& cmd, uint8_t* out, uint32_t* outLen);
    static CK_RV MapStatusWord(uint16_t sw);
    // Module result of a Transmit answer for the card operations.
    static CK_RV CommandResult(uint16_t sw);

    // Secure-messaging handshake and wrapping.
    CK_RV OpenSecureSession(const uint8_t staticEncKey[SM_KEY_LEN],
                            const uint8_t staticMacKey[SM_KEY_LEN]);
    // The handshake with the static keys of the module's settings.
    CK_RV OpenConfiguredSecureSession();
    // INITIALIZE UPDATE; answer receives the card's 28 bytes. 0 also when
    // the card refuses secure messaging (6985), which switches it off.
    CK_RV InitializeUpdate(const uint8_t staticEnc[SM_KEY_LEN], const uint8_t staticMac[SM_KEY_LEN],
                           uint8_t answer[SM_INIT_UPDATE_ANSWER_LEN]);
    CK_RV ExternalAuthenticate(const uint8_t cardChallenge[SM_CARD_CHALLENGE_LEN]);
    void IncrementSsc();
    CK_RV ProtectCommand(ApduCommand& cmd, uint8_t* out, uint32_t* outLen, uint8_t mode,
                         bool expectData);
    CK_RV UnprotectResponse(const uint8_t* answer, uint32_t answerLen, uint8_t* out,
                            uint32_t* outLen);

    // GET DATA of a card data object into out (capacity *outLen).
    CK_RV GetData(uint8_t tag, uint8_t* out, uint32_t* outLen);

    // ---- Card files and keys ----
    // Writes the 4-byte prefix (the format marker) over data object 81.
    CK_RV PutCardData81(const uint8_t prefix[4]);
    CK_RV CreateKeyFile(uint16_t fid, uint8_t n, uint8_t ac1, uint8_t ac2);
    CK_RV CreateDf(uint16_t fid, const uint8_t name[16], uint16_t size, uint8_t ac1, uint8_t ac2,
                   uint8_t ac3);
    // type: KEY_TYPE_RSA_FILE or KEY_TYPE_EC_FILE; bits is the RSA modulus
    // length (EC files always carry 256).
    CK_RV CreatePublicKeyFile(uint16_t fid, uint8_t type, uint16_t bits);
    CK_RV CreatePrivateKeyFile(uint16_t fid, uint8_t type, uint16_t bits, uint8_t ac1,
                               uint8_t ac2, uint8_t ac3);
    // P1: RSA_COMPONENT_* or EC_COMPONENT_*.
    CK_RV WriteRsaComponent(uint8_t p1, uint16_t fid, const uint8_t* value, uint32_t len);
    CK_RV WriteEccKey(uint8_t p1, uint16_t fid, const uint8_t* value, uint32_t len);

    // ---- PINs (pinRef: 1 user, 2 SO) ----
    // Writes a PIN value with its counters; a zero maxTries or triesLeft is
    // taken from the PIN-limits file.
    CK_RV WritePin(uint32_t pinRef, const uint8_t* pinValue, uint32_t len, uint32_t maxTries,
                   uint32_t triesLeft);
    CK_RV ReadMaxTries(uint32_t pinRef, uint8_t* out);
    // The card's status for the PIN (63Cx, 6983, ...); *left := x for 63Cx.
    // Costs no try.
    uint16_t QueryTriesLeft(uint32_t pinRef, uint8_t* left);
    // A PIN proof with a 16- or 24-byte PIN value; the card's status word.
    uint16_t ProveOldPin(uint32_t pinRef, const uint8_t* oldValue, uint32_t oldLen);
    // The PIN state bits of the token flags after a PIN command answered
    // status; the PIN result (0, CKR_PIN_INCORRECT, CKR_PIN_LOCKED) or the
    // failure of the flags read or write.
    CK_RV UpdateUserPinFlags(uint16_t status, bool afterWrite);
    CK_RV UpdateSoPinFlags(uint16_t status, bool afterWrite);
    // Ends this process's login of one role; once no role is logged in the
    // cached PIN key is wiped, so nothing can log the process in again.
    void EndLogin(uint32_t pinRef);

    // ---- Token format ----
    // Erases the card and builds the module's layout: card files, keys,
    // PINs, card identifier, logical files and the token-information record.
    CK_RV FormatToken(const FormatParams* params);
    // CREATE KEY OBJECT into the key file selected last.
    CK_RV CreateKeyObject(uint8_t type, uint8_t id, uint8_t ac1, uint8_t ac2, const uint8_t* key,
                          uint32_t keyLen, uint8_t tries, uint8_t p1);
    // PUT DATA of the card-identifier record made from the GUID text.
    CK_RV PutCardId(const char* guidText);

    // ---- Mechanism table ----
    // Merges the card's algorithm list into this token's table; once.
    CK_RV LoadMechanismTable();

    bool SecureMessagingEnabled() const { return sm_.enabled; }
    uint8_t SecureMessagingMode() const { return sm_.mode; }
    uint32_t MaxApduSize() const { return maxApduSize_; }
    bool UserLoggedIn() const { return userLoggedIn_; }
    bool SoLoggedIn() const { return soLoggedIn_; }
    const std::string& TokenId() const { return tokenId_; }

protected:
    // Takes the device (which need not be a PC/SC reader), opens or creates
    // the reader's process mutex and makes the algorithm factory.
    void BindDevice(vl_dev_t* device);
    void CreateAlgFactory();
    // A new authentication manager over this token (the token's own one,
    // and the temporary one of a session recovery).
    virtual IAuthManager* NewAuthManager();
    // Login state of this process, set by the PIN commands.
    void SetLoggedIn(bool user, bool so) {
        userLoggedIn_ = user;
        soLoggedIn_ = so;
    }

    SmSession sm_;
    uint8_t rsaSizeMask_ = 0;
    uint32_t algIds_[WREN_MAX_ALG_IDS] = {};
    uint32_t algIdCount_ = 0;
    uint32_t maxApduSize_ = 1024;
    IFileCache* fileCache_ = nullptr;
    IFileSystem* fileSystem_ = nullptr;
    IStore* store_ = nullptr;
    IAuthManager* authManager_ = nullptr;
    AlgFactory* algFactory_ = nullptr;
    bool cardPrepared_ = false;
    bool userLoggedIn_ = false;
    bool soLoggedIn_ = false;
    bool mechanismsLoaded_ = false;
    bool sessionReady_ = false;
    bool formatting_ = false;
    bool markerChecked_ = false;
    std::string tokenId_;
    CProcessMutex mutex_;

    // The card's serial number as text, read once it is needed.
    void FillTokenId();

    // The mechanism table, loaded on first use; its load result.
    CK_RV EnsureMechanismTable();
    // Updates the PIN state bits of one role (user or SO).
    CK_RV UpdatePinFlags(uint16_t status, bool afterWrite, bool so);

private:
    // Re-logs the role logged in with the cached PIN key through the given
    // manager; its result.
    CK_RV LoginAgain(IAuthManager* manager);
    // The secure-messaging session, the selection and the login of
    // RecoverSession.
    CK_RV ReopenCardSession();
    // After a card reset: the same card gets its card session back
    // (RecoverSession); another card, or one whose identity cannot be read,
    // is not this token's any more (CKR_DEVICE_REMOVED, and the device has
    // the reader reported emptied and filled again).
    CK_RV RecoverAfterReset();
    // Whether the card now in the reader has this token's serial number; a
    // token that never read it takes any card.
    bool SameCardAsBefore();
    // Ends this process's login of the role, as a logout does.
    void DropLogin(CK_USER_TYPE role);
    // Recoveries running inside one another (a recovery's own commands may
    // meet a card reset again).
    uint32_t recoveryDepth_ = 0;
    // The file the last successful SELECT made current (0: none), which a
    // recovery selects again so that a resent command finds it.
    uint16_t selectedFid_ = 0;
    // A re-login with the cached PIN key is running; its own commands start
    // none.
    bool reloginRunning_ = false;
};
