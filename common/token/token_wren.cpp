#include "common/token/token_wren.h"

#include "alg/alg_factory.h"
#include "common/token/auth_manager_wren.h"
#include "common/token/module_settings.h"
#include "common/cache/file_cache_shm.h"
#include "common/fs/file_system_wren.h"
#include "common/obj_store/store_wren.h"
#include "common/result_codes.h"
#include "common/util/secure_bytes.h"
#include "common/product_config.h"
#include "reader/pcsc_dev.h"
#include "reader/vl_dev.h"

#include <mbedtls/platform_util.h>

#include <cstring>

const char* const PROCESS_MUTEX_PREFIX = "KavelWren_pcsc_mutex_";

namespace {

// Answer-to-reset of this card model; bytes 12 to 14 and the last byte vary
// between cards and are not compared.
const uint8_t kWrenAtr[WREN_ATR_LEN] = {0x3B, 0x9F, 0x95, 0x81, 0x31, 0xFE, 0x9F, 0x00,
                                        0x6B, 0x5A, 0x52, 0x05, 0x00, 0x00, 0x00, 0x71,
                                        0xDF, 0x00, 0x00, 0x37, 0x00, 0x00, 0x00};
const uint8_t kWrenAtrMask[WREN_ATR_LEN] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// Commands of the card-preparation and secure-messaging paths.
constexpr int32_t CLA_ISO = 0x00;
constexpr int32_t CLA_PROPRIETARY = 0x80;
constexpr int32_t CLA_EXT_AUTH = 0x84;
constexpr int32_t INS_SELECT_FILE = 0xA4;
constexpr int32_t INS_GET_DATA = 0xCA;
constexpr int32_t P1_GET_DATA = 0x01;
constexpr int32_t INS_INITIALIZE_UPDATE = 0x50;
constexpr int32_t INS_EXTERNAL_AUTHENTICATE = 0x82;
constexpr int32_t P1_EXT_AUTH_SECURITY_LEVEL = 0x03;

// Answer buffers of the data objects and SELECT FILE.
constexpr uint32_t kSmConfigAnswerSize = 64;
constexpr uint32_t kCardDataAnswerSize = 32;
constexpr uint32_t kMaxApduAnswerSize = 32;
constexpr uint32_t kSelectAnswerSize = 100;
// Data object 86: byte 2 selects the cipher, byte 14 = 84 says that byte 16
// carries the on/off switch.
constexpr size_t kSmConfigModeByte = 2;
constexpr size_t kSmConfigSwitchTagByte = 14;
constexpr uint8_t kSmConfigSwitchTag = 0x84;
constexpr size_t kSmConfigSwitchByte = 16;
constexpr uint32_t kApduSizeUnit = 1024;
constexpr size_t kFcpSizeOffset = 4;

// Transmit retries: a 6985 answer costs at most one session recovery and a
// lost secure-messaging session (6988) at most three reopenings per command.
constexpr int kResetRetries = 1;
constexpr int kSmRetries = 3;
// Card resets met within one command, and recoveries nested inside one
// another, are bounded so that a card that keeps resetting ends in an error.
constexpr int kMaxResetRounds = 3;
constexpr uint32_t kMaxRecoveryDepth = 2;
// Reads of the card's serial number after a reset before it counts as unreadable.
constexpr int kIdentityReadAttempts = 3;

// Restores the secure-messaging switch of a token on scope exit unless
// told to keep the current value.
class SmSwitchSaver {
public:
    SmSwitchSaver(bool& flag, bool during) : flag_(flag), saved_(flag) { flag_ = during; }
    ~SmSwitchSaver() {
        if (restore_) flag_ = saved_;
    }
    void Keep() { restore_ = false; }

private:
    bool& flag_;
    bool saved_;
    bool restore_ = true;
};

// Sets a flag for the life of the object.
class FlagScope {
public:
    explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
    ~FlagScope() { flag_ = false; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& flag_;
};

// Counts one level of nesting for the life of the object.
class DepthCounter {
public:
    explicit DepthCounter(uint32_t& depth) : depth_(depth) { ++depth_; }
    ~DepthCounter() { --depth_; }

private:
    uint32_t& depth_;
};

[[maybe_unused]] const int kRegistered = RegisterTokenCreator(&CTokenWren::CreateToken);

}  // namespace

CTokenWren::CTokenWren() = default;

CTokenWren::~CTokenWren() {
    // Top of the storage stack first: each layer uses the one below.
    delete store_;
    store_ = nullptr;
    delete fileSystem_;
    fileSystem_ = nullptr;
    delete fileCache_;
    fileCache_ = nullptr;
    delete authManager_;
    authManager_ = nullptr;
    delete algFactory_;
    algFactory_ = nullptr;
}

IToken* CTokenWren::CreateToken(vl_dev_t* device) {
    if (device == nullptr) return nullptr;
    CTokenWren* token = new CTokenWren();
    // The device calls back AttachDevice with its concrete type.
    if (device->Accept(token)) return token;
    delete token;
    return nullptr;
}

std::vector<uint8_t> CTokenWren::GetDeviceAtr(pcsc_dev_t* device) {
    return device != nullptr ? device->Atr() : std::vector<uint8_t>();
}

bool CTokenWren::AttachDevice(pcsc_dev_t* device) {
    if (device == nullptr) return false;
    const std::vector<uint8_t> atr = GetDeviceAtr(device);
    if (atr.size() != WREN_ATR_LEN ||
        MaskedCompare(atr.data(), kWrenAtr, static_cast<int>(WREN_ATR_LEN), kWrenAtrMask) != 0) {
        return false;
    }
    BindDevice(device);
    return true;
}

void CTokenWren::BindDevice(vl_dev_t* device) {
    SetDevice(device);
    const std::string name = PROCESS_MUTEX_PREFIX + GetReaderName();
    if (mutex_.Create(name) == IPC_EXISTS) {
        mutex_.Open(name);
    }
    CreateAlgFactory();
}

IAuthManager* CTokenWren::NewAuthManager() {
    return new AuthManagerWren(this);
}

// ---- Transactions and transmit ----

CK_RV CTokenWren::BeginTransaction() {
    const bool useMutex = deviceStack_.empty();
    if (useMutex && mutex_.Lock() != IPC_OK) {
        return CKR_CANT_LOCK;
    }
    vl_dev_t* device = GetCurrentDevice();
    CK_RV rv = device == nullptr ? CKR_GENERAL_ERROR : device->BeginTransaction();
    if (rv == DEV_NOT_CONNECTED) {
        // No connection to the card could be made: it is gone, or the
        // service behind the reader is.
        rv = device->IsCardRemoved() ? CKR_DEVICE_REMOVED : CKR_DEVICE_ERROR;
    }
    if (rv == DEV_CARD_RESET) {
        // The device holds the transaction on its new connection.
        rv = RecoverAfterReset();
        if (rv != CKR_OK) device->EndTransaction();
    }
    if (rv != CKR_OK && useMutex) {
        mutex_.Unlock();
    }
    return rv;
}

CK_RV CTokenWren::EndTransaction() {
    vl_dev_t* device = GetCurrentDevice();
    const CK_RV rv = device != nullptr ? device->EndTransaction() : CKR_OK;
    if (deviceStack_.empty()) {
        mutex_.Unlock();
    }
    return rv;
}

uint16_t CTokenWren::Transmit(ApduCommand& cmd, uint8_t* resp, uint32_t* respLen,
                              bool expectData) {
    if (resp != nullptr && respLen == nullptr) {
        return SW_ENCODE_OR_DEVICE_ERROR;
    }
    if (BeginTransaction() != CKR_OK) {
        return SW_SESSION_ERROR;
    }
    TransactionGuard guard(this);

    bool reloginDone = false;
    int resetRounds = 0;
    for (;;) {  // the whole command, again after a re-login
        if (EnsureCardReady() != CKR_OK) {
            cardPrepared_ = false;
            markerChecked_ = false;
            return SW_SESSION_ERROR;
        }
        // The encoded command and the answer may carry key material.
        SecureBytes encoded(APDU_BUFFER_SIZE, 0);
        SecureBytes answer(APDU_BUFFER_SIZE, 0);
        int resetRetries = kResetRetries;
        int smRetries = kSmRetries;
        uint16_t sw = 0;
        int32_t answerLen = 0;
        for (;;) {  // the same command, again after a session recovery
            uint32_t encodedLen = APDU_BUFFER_SIZE;
            if (EncodeCommand(cmd, encoded.data(), &encodedLen, expectData) != CKR_OK) {
                return SW_ENCODE_OR_DEVICE_ERROR;
            }
            vl_dev_t* device = GetCurrentDevice();
            if (device == nullptr) {
                return SW_ENCODE_OR_DEVICE_ERROR;
            }
            uint8_t sw1 = 0;
            uint8_t sw2 = 0;
            answerLen = 0;
            const DevResult dr = device->Transmit(
                encoded.data(), static_cast<int32_t>(encodedLen),
                resp != nullptr ? answer.data() : nullptr,
                resp != nullptr ? static_cast<int32_t>(APDU_BUFFER_SIZE) : 0, &answerLen, &sw1,
                &sw2);
            sw = static_cast<uint16_t>(sw1 << 8 | sw2);

            const bool reset = dr == DEV_CARD_RESET;
            const bool lostSession = dr == DEV_OK && sw == SW_CONDITIONS_NOT_SATISFIED &&
                                     resetRetries > 0 && sm_.enabled && sessionReady_;
            if (reset || lostSession) {
                if (lostSession) {
                    --resetRetries;
                } else if (++resetRounds > kMaxResetRounds) {
                    return SW_ENCODE_OR_DEVICE_ERROR;
                }
                if ((reset ? RecoverAfterReset() : RecoverSession()) != CKR_OK) {
                    return SW_ENCODE_OR_DEVICE_ERROR;
                }
                continue;
            }
            if (dr != DEV_OK) {
                return SW_ENCODE_OR_DEVICE_ERROR;
            }
            if (sw == SW_SM_DATA_OBJECTS_INCORRECT && sm_.enabled && smRetries > 0) {
                --smRetries;
                if (OpenConfiguredSecureSession() != CKR_OK) {
                    return SW_SESSION_ERROR;
                }
                continue;
            }
            break;
        }

        // A command of a re-login never starts another one: a card that keeps
        // answering 6982 costs one re-login per command.
        if (sw == SW_SECURITY_NOT_SATISFIED && !reloginDone && !reloginRunning_ &&
            IsLoggedIn()) {
            reloginDone = true;
            if (LoginAgain(GetAuthManager()) == CKR_OK) {
                continue;
            }
        }

        if (sw == SW_OK && resp != nullptr) {
            if (answerLen < 0 || static_cast<uint32_t>(answerLen) > APDU_BUFFER_SIZE) {
                return SW_SESSION_ERROR;
            }
            const uint32_t len = static_cast<uint32_t>(answerLen);
            if (sm_.enabled) {
                if (UnprotectResponse(answer.data(), len, resp, respLen) != CKR_OK) {
                    return SW_SESSION_ERROR;
                }
            } else {
                // The caller's capacity bounds the copy.
                if (len > *respLen) {
                    return SW_SESSION_ERROR;
                }
                std::memcpy(resp, answer.data(), len);
                *respLen = len;
            }
        }
        return sw;
    }
}

CK_RV CTokenWren::LoginAgain(IAuthManager* manager) {
    if (manager == nullptr) return CKR_GENERAL_ERROR;
    // A recovery inside a re-login does not log in once more.
    if (reloginRunning_) return CKR_USER_NOT_LOGGED_IN;
    FlagScope running(reloginRunning_);
    uint8_t key[TOKEN_PIN_KEY_LEN] = {};
    int32_t keyLen = 0;
    CK_RV rv = GetCachedPinKey(key, &keyLen);
    uint32_t pinId = 0;
    if (rv == CKR_OK) {
        rv = manager->GetPinId(userLoggedIn_ ? CKU_USER : CKU_SO, &pinId);
    }
    if (rv == CKR_OK) {
        rv = manager->Login(pinId, key, static_cast<uint32_t>(keyLen));
    }
    mbedtls_platform_zeroize(key, sizeof(key));
    return rv;
}

void CTokenWren::DropLogin(CK_USER_TYPE role) {
    IAuthManager* own = GetAuthManager();
    uint32_t pinId = 0;
    if (own != nullptr && own->GetPinId(role, &pinId) == CKR_OK) {
        own->Logout(pinId);
    } else {
        EndLogin(role == CKU_USER ? USER_PIN_ID : SO_PIN_ID);
    }
}

CK_RV CTokenWren::EnsureCardReady() {
    if (!cardPrepared_) {
        cardPrepared_ = true;
        sessionReady_ = false;
        markerChecked_ = true;

        uint8_t config[kSmConfigAnswerSize] = {};
        uint32_t configLen = sizeof(config);
        CK_RV rv;
        {
            SmSwitchSaver plain(sm_.enabled, false);
            rv = GetData(CARD_DO_SM_CONFIG, config, &configLen);
        }
        if (rv != CKR_OK) return rv;
        sm_.mode = config[kSmConfigModeByte] == SM_MODE_AES ? SM_MODE_AES : SM_MODE_DES;
        if (config[kSmConfigSwitchTagByte] == kSmConfigSwitchTag) {
            sm_.enabled = config[kSmConfigSwitchByte] != 0;
        }

        if (sm_.enabled) {
            rv = OpenConfiguredSecureSession();
            if (rv != CKR_OK) return rv;
        }

        uint8_t apdu[kMaxApduAnswerSize] = {};
        uint32_t apduLen = sizeof(apdu);
        rv = GetData(CARD_DO_MAX_APDU, apdu, &apduLen);
        if (rv != CKR_OK) return rv;
        maxApduSize_ = static_cast<uint32_t>(apdu[0]) * kApduSizeUnit;

        SelectFile(APP_DF_FID);
        sessionReady_ = true;
        markerChecked_ = false;
    }
    if (formatting_ || markerChecked_) {
        return CKR_OK;
    }
    markerChecked_ = true;
    uint8_t marker[CARD_MARKER_LEN] = {};
    const CK_RV rv = GetCardMarker(marker);
    if (rv != CKR_OK) return rv;
    if (std::memcmp(marker, GetProductConfig().CARD_MARKER, CARD_MARKER_LEN) != 0) {
        return CKR_GENERAL_ERROR;
    }
    return CKR_OK;
}

CK_RV CTokenWren::RecoverSession() {
    const CK_RV rv = ReopenCardSession();
    if (rv != CKR_OK) {
        // Whatever the card still holds of the session is unknown (another
        // reset may have come in the middle): the next command prepares the
        // card from the start, and logs in again when the card asks.
        cardPrepared_ = false;
        markerChecked_ = false;
    }
    return rv;
}

CK_RV CTokenWren::RecoverAfterReset() {
    if (SameCardAsBefore()) return RecoverSession();
    // A reset met inside another recovery fails that recovery's command
    // only: the outer identity check reads again and decides.
    if (recoveryDepth_ > 0) return CKR_DEVICE_ERROR;
    // Nothing of this token's state (cached files, login, PIN key) belongs
    // to the card now in the reader: the device stops sending and the card
    // comes back as a new token.
    cardPrepared_ = false;
    markerChecked_ = false;
    vl_dev_t* device = GetCurrentDevice();
    if (device != nullptr) device->ReportCardReplaced();
    return CKR_DEVICE_REMOVED;
}

bool CTokenWren::SameCardAsBefore() {
    if (tokenId_.empty()) return true;
    // Read under a recovery of its own: a reset met by this read is not
    // checked again, it fails the read.
    if (recoveryDepth_ >= kMaxRecoveryDepth) return false;
    DepthCounter depth(recoveryDepth_);
    // The card lost its secure-messaging session with the reset; the read
    // opens a new one when the card asks for it.
    sessionReady_ = false;
    // No PIN proof goes to a card before it is known to be this token's.
    const bool reloginWasRunning = reloginRunning_;
    reloginRunning_ = true;
    uint8_t serial[TOKEN_PIN_KEY_LEN] = {};
    // A read cut short (a second reset, a card still waking up) is tried
    // again; only a card that never answers counts as unreadable.
    CK_RV rv = CKR_DEVICE_ERROR;
    for (int attempt = 0; attempt < kIdentityReadAttempts && rv != CKR_OK; ++attempt)
        rv = GetSerialNumber(serial);
    reloginRunning_ = reloginWasRunning;
    if (rv != CKR_OK) return false;
    size_t len = 0;
    while (len < CARD_SERIAL_LEN && serial[len] != 0) ++len;
    return tokenId_ == std::string(reinterpret_cast<const char*>(serial), len);
}

CK_RV CTokenWren::ReopenCardSession() {
    if (recoveryDepth_ >= kMaxRecoveryDepth) {
        return CKR_DEVICE_ERROR;
    }
    DepthCounter depth(recoveryDepth_);
    const uint16_t selected = selectedFid_;
    sessionReady_ = false;
    if (sm_.enabled) {
        const CK_RV rv = OpenConfiguredSecureSession();
        if (rv != CKR_OK) return rv;
    }
    // The reset took the card back to its MF: the session is set up whole
    // (application directory, login, then the file the interrupted command
    // works on) before that command is sent again. A card not formatted yet
    // has no application directory to select.
    CK_RV rv = SelectFile(APP_DF_FID);
    if (rv != CKR_OK && rv != FS_ERR_NO_FILE) return rv;
    const bool inApplication = rv == CKR_OK;
    // The card forgot the login with the reset. A re-login whose proof the
    // card refuses (its PIN was changed or blocked meanwhile) leaves the
    // token without the role: this process's login ends with it, so that
    // the calls that need one say so. A re-login that did not get as far as
    // the proof keeps the login for the next try; one already running (this
    // recovery is nested in it) is left to finish.
    if (IsLoggedIn() && !reloginRunning_) {
        const CK_USER_TYPE role = userLoggedIn_ ? CKU_USER : CKU_SO;
        std::unique_ptr<IAuthManager> manager(NewAuthManager());
        if (LoginAgain(manager.get()) != CKR_OK && !IsLoggedIn()) DropLogin(role);
    }
    if (inApplication && selected != 0 && selected != APP_DF_FID) {
        // A file deleted meanwhile is not selected; the resent command then
        // answers for itself.
        rv = SelectFile(selected);
        if (rv != CKR_OK && rv != FS_ERR_NO_FILE) return rv;
    }
    sessionReady_ = true;
    return CKR_OK;
}

// ---- Encoding ----

CK_RV CTokenWren::EncodeCommand(ApduCommand& cmd, uint8_t* out, uint32_t* outLen,
                                bool expectData) {
    if (out == nullptr || outLen == nullptr || *outLen < 5) {
        return CKR_ARGUMENTS_BAD;
    }
    std::memset(out, 0, *outLen);
    out[0] = static_cast<uint8_t>(cmd.cla);
    out[1] = static_cast<uint8_t>(cmd.ins);
    out[2] = static_cast<uint8_t>(cmd.p1);
    out[3] = static_cast<uint8_t>(cmd.p2);
    if (sm_.enabled) {
        out[0] |= CLA_SM_PROTECTED;
    }
    switch (out[0] & CLA_SM_MASK) {
    case CLA_SM_PROTECTED:
        return ProtectCommand(cmd, out, outLen, sm_.mode, expectData);
    case CLA_SM_INVALID:
        return CKR_ARGUMENTS_BAD;
    default:
        return SerializePlain(cmd, out, outLen);
    }
}

CK_RV CTokenWren::SerializePlain(ApduCommand& cmd, uint8_t* out, uint32_t* outLen) {
    return SerializePlainApdu(cmd, out, outLen);
}

CK_RV CTokenWren::MapStatusWord(uint16_t sw) {
    return StatusWordToResult(sw);
}

CK_RV CTokenWren::CommandResult(uint16_t sw) {
    if (sw == SW_ENCODE_OR_DEVICE_ERROR) return CKR_ARGUMENTS_BAD;
    return MapStatusWord(sw);
}

// ---- Secure messaging ----

CK_RV CTokenWren::OpenSecureSession(const uint8_t staticEncKey[SM_KEY_LEN],
                                    const uint8_t staticMacKey[SM_KEY_LEN]) {
    uint8_t answer[SM_INIT_UPDATE_ANSWER_LEN] = {};
    CK_RV rv = InitializeUpdate(staticEncKey, staticMacKey, answer);
    // A card that refused secure messaging has switched it off: there is no
    // session to authenticate.
    if (rv == CKR_OK && sm_.enabled) {
        rv = ExternalAuthenticate(answer + SM_INIT_UPDATE_CHALLENGE_OFFSET);
    }
    mbedtls_platform_zeroize(answer, sizeof(answer));
    return rv;
}

CK_RV CTokenWren::OpenConfiguredSecureSession() {
    uint8_t enc[SM_KEY_LEN];
    uint8_t mac[SM_KEY_LEN];
    CK_RV rv = CKR_GENERAL_ERROR;
    if (CopyModuleSetting(SettingKey::SmStaticEncKey, enc, sizeof(enc)) &&
        CopyModuleSetting(SettingKey::SmStaticMacKey, mac, sizeof(mac))) {
        rv = OpenSecureSession(enc, mac);
    }
    mbedtls_platform_zeroize(enc, sizeof(enc));
    mbedtls_platform_zeroize(mac, sizeof(mac));
    return rv;
}

CK_RV CTokenWren::InitializeUpdate(const uint8_t staticEnc[SM_KEY_LEN],
                                   const uint8_t staticMac[SM_KEY_LEN],
                                   uint8_t answer[SM_INIT_UPDATE_ANSWER_LEN]) {
    uint8_t host[SM_HOST_CHALLENGE_LEN];
    if (!CopyModuleSetting(SettingKey::SmHostChallenge, host, sizeof(host))) {
        return CKR_GENERAL_ERROR;
    }
    ApduCommand cmd(CLA_PROPRIETARY, INS_INITIALIZE_UPDATE, 0x00, 0x00, SM_HOST_CHALLENGE_LEN,
                    host, 0);
    uint32_t answerLen = SM_INIT_UPDATE_ANSWER_LEN;
    uint16_t sw;
    {
        SmSwitchSaver plain(sm_.enabled, false);
        sw = Transmit(cmd, answer, &answerLen, false);
        if (sw == SW_CONDITIONS_NOT_SATISFIED) {
            // The card does not do secure messaging: it stays off.
            plain.Keep();
            sm_.ClearKeys();
            return CKR_OK;
        }
    }
    if (sw != SW_OK) {
        return CommandResult(sw);
    }
    return SmDeriveSessionKeys(sm_, staticEnc, staticMac, host, answer);
}

CK_RV CTokenWren::ExternalAuthenticate(const uint8_t cardChallenge[SM_CARD_CHALLENGE_LEN]) {
    uint8_t host[SM_HOST_CHALLENGE_LEN];
    if (!CopyModuleSetting(SettingKey::SmHostChallenge, host, sizeof(host))) {
        return CKR_GENERAL_ERROR;
    }
    uint8_t data[SM_EXT_AUTH_DATA_LEN];
    CK_RV rv = SmExternalAuthData(sm_, cardChallenge, host, data);
    if (rv != CKR_OK) return rv;
    ApduCommand cmd(CLA_EXT_AUTH, INS_EXTERNAL_AUTHENTICATE, P1_EXT_AUTH_SECURITY_LEVEL, 0x00,
                    SM_EXT_AUTH_DATA_LEN, data, 0);
    uint16_t sw;
    {
        SmSwitchSaver plain(sm_.enabled, false);
        sw = Transmit(cmd, nullptr, nullptr, false);
    }
    return CommandResult(sw);
}

void CTokenWren::IncrementSsc() {
    SmIncrementSsc(sm_);
}

CK_RV CTokenWren::ProtectCommand(ApduCommand& cmd, uint8_t* out, uint32_t* outLen, uint8_t mode,
                                 bool expectData) {
    sm_.mode = mode;
    return SmProtectCommand(sm_, cmd, expectData, out, outLen);
}

CK_RV CTokenWren::UnprotectResponse(const uint8_t* answer, uint32_t answerLen, uint8_t* out,
                                    uint32_t* outLen) {
    const CK_RV rv = SmUnprotectResponse(sm_, answer, answerLen, out, outLen);
    return rv == CKR_OK ? CKR_OK : CKR_DEVICE_ERROR;
}

// ---- Card data and files used by the preparation ----

CK_RV CTokenWren::GetData(uint8_t tag, uint8_t* out, uint32_t* outLen) {
    ApduCommand cmd(CLA_ISO, INS_GET_DATA, P1_GET_DATA, tag, 0, nullptr, 0);
    return CommandResult(Transmit(cmd, out, outLen, true));
}

CK_RV CTokenWren::GetSerialNumber(uint8_t out[16]) {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    uint8_t data[kCardDataAnswerSize] = {};
    uint32_t len = sizeof(data);
    const CK_RV rv = GetData(CARD_DO_CARD_DATA, data, &len);
    if (rv == CKR_OK) std::memcpy(out, data + CARD_MARKER_LEN, CARD_SERIAL_LEN);
    return rv;
}

CK_RV CTokenWren::GetCardMarker(uint8_t out[4]) {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    uint8_t data[kCardDataAnswerSize] = {};
    uint32_t len = sizeof(data);
    const CK_RV rv = GetData(CARD_DO_CARD_DATA, data, &len);
    if (rv == CKR_OK) std::memcpy(out, data, CARD_MARKER_LEN);
    return rv;
}

CK_RV CTokenWren::SelectFileWithSize(uint16_t fid, uint32_t* size) {
    const uint8_t fidBytes[2] = {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
    ApduCommand cmd(CLA_ISO, INS_SELECT_FILE, 0x00, 0x00, sizeof(fidBytes), fidBytes, 0);
    uint8_t fcp[kSelectAnswerSize] = {};
    uint32_t fcpLen = sizeof(fcp);
    const uint16_t sw = Transmit(cmd, fcp, &fcpLen, true);
    if (sw == SW_OK) selectedFid_ = fid;
    if (sw == SW_OK && size != nullptr) {
        *size = static_cast<uint32_t>(fcp[kFcpSizeOffset]) << 8 | fcp[kFcpSizeOffset + 1];
    }
    return CommandResult(sw);
}

CK_RV CTokenWren::SelectFile(uint16_t fid) {
    return SelectFileWithSize(fid, nullptr);
}

bool CTokenWren::IsCorrectStore(uint32_t, uint32_t) {
    return SelectFile(APP_DF_FID) == CKR_OK;
}

bool CTokenWren::IsLoggedIn() {
    return userLoggedIn_ || soLoggedIn_;
}

// ---- Lazily made members ----

void CTokenWren::FillTokenId() {
    if (!tokenId_.empty()) return;
    // Room for the serial number and a terminator after it.
    uint8_t serial[TOKEN_PIN_KEY_LEN] = {};
    if (GetSerialNumber(serial) != CKR_OK) return;
    size_t len = 0;
    while (len < CARD_SERIAL_LEN && serial[len] != 0) ++len;
    tokenId_.assign(reinterpret_cast<const char*>(serial), len);
}

// The storage layers, each made on first use over the one below it. Their
// shared objects are named after the token id: none is made without it, and
// the next call tries to read the serial number again.
IFileCache* CTokenWren::GetFileCache() {
    FillTokenId();
    if (fileCache_ == nullptr) {
        if (tokenId_.empty()) return nullptr;
        fileCache_ = new CFileCacheShm(this, tokenId_, DIR_FILE_FID, kFileCacheEntryCount,
                                       kFileCacheHeapSize);
    }
    return fileCache_;
}

IFileSystem* CTokenWren::GetFileSystem() {
    FillTokenId();
    if (fileSystem_ == nullptr) {
        if (tokenId_.empty()) return nullptr;
        IFileCache* cache = GetFileCache();
        if (cache == nullptr) return nullptr;
        fileSystem_ = new CFileSystemWren(cache, this, DIR_FILE_FID, tokenId_);
    }
    return fileSystem_;
}

IStore* CTokenWren::GetStore() {
    FillTokenId();
    if (store_ == nullptr) {
        if (tokenId_.empty()) return nullptr;
        IFileSystem* fs = GetFileSystem();
        if (fs == nullptr) return nullptr;
        store_ = new CStoreWren(fs, this, tokenId_);
    }
    return store_;
}

IAuthManager* CTokenWren::GetAuthManager() {
    if (authManager_ == nullptr) {
        authManager_ = NewAuthManager();
    }
    return authManager_;
}

AlgFactory* CTokenWren::GetAlgFactory() {
    return algFactory_;
}

CK_RV CTokenWren::AllocKeyFID(uint32_t objClass, uint32_t keyType, uint32_t* fid) {
    // Only a store that exists hands out ids; none is made for this.
    if (store_ == nullptr) return CKR_GENERAL_ERROR;
    return store_->AllocKeyFID(objClass, keyType, fid);
}

// ---- Operations without effect ----

CK_RV CTokenWren::Reserved24(uint16_t, void*, void*, void*, void*, bool) {
    return CKR_VENDOR_NOT_SUPPORTED;
}

CK_RV CTokenWren::Reserved48(void*, uint32_t, void*) {
    return CKR_OK;
}

CK_RV CTokenWren::Reserved66(void*, uint32_t) {
    return CKR_OK;
}

// ---- Card operations of later layers: not offered by this build yet ----

CK_RV CTokenWren::GetRsaSizeMask(uint8_t* out) {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    *out = rsaSizeMask_;
    return CKR_OK;
}
