#include "reader/pcsc_dev.h"

#include <unistd.h>

#include <cstring>

#include "reader/dev_loss.h"
#include "reader/pcsc_bus.h"

namespace {

// GET RESPONSE with Le = 00: fetches what the card announced with 61 xx.
const uint8_t kGetResponse[] = {0x00, 0xC0, 0x00, 0x00, 0x00};
constexpr uint8_t kSwMoreData = 0x61;
constexpr uint8_t kSwOk1 = 0x90;
constexpr uint8_t kSwOk2 = 0x00;
constexpr DWORD kSwSize = 2;
// A card that announces more data without end is broken; stop following it.
constexpr int kMaxGetResponseRounds = 64;
constexpr DWORD kProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
// pcsc-lite keeps a reader's event counter in the upper half of its state.
constexpr int kEventCounterShift = 16;
// How long a reader may take to show a card that has just left: pcscd
// looks at readers that cannot signal changes a few times a second.
constexpr DWORD kRemovalSettleMs = 1000;

bool IsResetResult(LONG rv) {
    return rv == SCARD_W_RESET_CARD || rv == SCARD_W_UNPOWERED_CARD;
}

// An exchange whose protocol the card no longer speaks: it was reset or
// powered anew behind this handle and has not been negotiated since.
bool IsRenegotiationNeeded(LONG rv) { return rv == SCARD_E_PROTO_MISMATCH; }

// The service behind the context is gone: pcsc-lite answers a handle of a
// service that was stopped or restarted with SCARD_E_NO_SERVICE, or with
// SCARD_E_INVALID_HANDLE or SCARD_W_SECURITY_VIOLATION once the new service
// does not know it.
bool IsServiceLost(LONG rv) {
    return rv == SCARD_E_SERVICE_STOPPED || rv == SCARD_E_NO_SERVICE ||
           rv == SCARD_E_INVALID_HANDLE || rv == SCARD_W_SECURITY_VIOLATION;
}

// Failures of an exchange that a card leaving its reader causes before the
// service has seen it go.
bool IsLostExchange(LONG rv) {
    return rv == SCARD_E_NOT_TRANSACTED || rv == SCARD_F_COMM_ERROR ||
           rv == SCARD_E_COMM_DATA_LOST || rv == SCARD_W_UNRESPONSIVE_CARD;
}

// Answers of a connection that mean the card (or its reader) is not there.
bool IsCardAbsent(LONG rv) {
    return rv == SCARD_E_NO_SMARTCARD || rv == SCARD_W_REMOVED_CARD ||
           rv == SCARD_E_READER_UNAVAILABLE || rv == SCARD_E_UNKNOWN_READER;
}

// Notes for the calling thread a result that says the service or the card
// is gone.
void NoteLossOf(LONG rv) {
    if (IsServiceLost(rv))
        NoteDevLoss(DevLoss::kServiceLost);
    else if (IsCardAbsent(rv))
        NoteDevLoss(DevLoss::kCardRemoved);
}

}  // namespace

pcsc_dev_t::pcsc_dev_t(const std::string& name, const uint8_t* atr, size_t atrLen,
                       SCARDCONTEXT context, SCARDHANDLE handle)
    : vl_dev_base<pcsc_dev_t>(name), context_(context), card_(handle), ownerPid_(getpid()) {
    if (atr != nullptr) {
        if (atrLen > MAX_ATR_SIZE) atrLen = MAX_ATR_SIZE;
        atr_.assign(atr, atr + atrLen);
    }
}

pcsc_dev_t::~pcsc_dev_t() {
    // A forked copy leaves the parent's connection alone.
    if (getpid() != ownerPid_) return;
    if (connected_ && card_ != 0) SCardDisconnect(card_, SCARD_LEAVE_CARD);
    card_ = 0;
    connected_ = false;
    if (ownContext_ && context_ != 0) SCardReleaseContext(context_);
    context_ = 0;
}

DevResult pcsc_dev_t::MapPcscError(LONG rv) {
    if (rv == SCARD_S_SUCCESS) return DEV_OK;
    if (rv == SCARD_W_RESET_CARD) return DEV_CARD_RESET;
    return DEV_ERROR;
}

bool pcsc_dev_t::IsSamePcscDevice(const pcsc_dev_t* other) const {
    return other != nullptr && other->GetName() == GetName();
}

const SCARD_IO_REQUEST* pcsc_dev_t::GetPci() const {
    switch (protocol_) {
    case SCARD_PROTOCOL_T0: return SCARD_PCI_T0;
    case SCARD_PROTOCOL_T1: return SCARD_PCI_T1;
    default: return nullptr;
    }
}

DevResult pcsc_dev_t::Connect() {
    if (context_ == 0) {
        SCARDCONTEXT ctx = 0;
        LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx);
        if (rv != SCARD_S_SUCCESS || ctx == 0) {
            NoteLossOf(rv);
            return DEV_NOT_CONNECTED;
        }
        context_ = ctx;
        ownContext_ = true;
        ownerPid_ = getpid();
    }
    if (card_ != 0) return DEV_OK;
    lockWaitNotice_.Attach(NameRef());
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    PcscAbandoned given;
    given.context = context_;
    given.ownContext = ownContext_;
    LONG rv = ConnectWithin(given, NameRef(), kPcscLockWaitMs, &card, &protocol);
    if (rv == SCARD_E_TIMEOUT) {
        GiveUpWait();
        return DEV_ERROR;
    }
    if (IsServiceLost(rv) && ownContext_) {
        // Our context died with the service: the next call makes a new one.
        SCardReleaseContext(context_);
        context_ = 0;
        ownContext_ = false;
    }
    if (rv != SCARD_S_SUCCESS || card == 0) {
        NoteLossOf(rv);
        cardRemoved_ = IsCardAbsent(rv);
        return DEV_NOT_CONNECTED;
    }
    card_ = card;
    protocol_ = protocol;
    connected_ = true;
    cardRemoved_ = false;
    return DEV_OK;
}

void pcsc_dev_t::GiveUpWait() {
    // The service kept the card from this call beyond the bound: the call
    // answers a device error whatever the layers above make of it.
    NoteDevLoss(DevLoss::kServiceLost);
    lockWaitNotice_.Post();
    context_ = 0;
    ownContext_ = false;
    card_ = 0;
    connected_ = false;
}

LONG pcsc_dev_t::BeginFirst() {
    PcscAbandoned given;
    given.context = context_;
    given.ownContext = ownContext_;
    given.card = card_;
    given.ownCard = connected_;
    const LONG rv = BeginWithin(given, kPcscLockWaitMs);
    if (rv == SCARD_E_TIMEOUT) GiveUpWait();
    return rv;
}

void pcsc_dev_t::NoteCardPresence(LONG rv) {
    if (rv == SCARD_S_SUCCESS || IsResetResult(rv))
        cardRemoved_ = false;
    else if (IsCardAbsent(rv))
        cardRemoved_ = true;
    else
        cardRemoved_ = CardLeftReader(IsLostExchange(rv) ? kRemovalSettleMs : 0);
    if (rv == SCARD_S_SUCCESS) {
        ClearDevLoss();
    } else {
        NoteLossOf(rv);
        if (cardRemoved_) NoteDevLoss(DevLoss::kCardRemoved);
    }
}

bool pcsc_dev_t::CardLeftReader(DWORD settleMs) {
    if (context_ == 0) return false;
    SCARD_READERSTATE rs;
    memset(&rs, 0, sizeof(rs));
    rs.szReader = NameRef().c_str();
    rs.dwCurrentState = SCARD_STATE_UNAWARE;
    LONG rv = SCardGetStatusChange(context_, 0, &rs, 1);
    if (IsCardAbsent(rv)) return true;
    if (rv != SCARD_S_SUCCESS) return false;
    if ((rs.dwEventState & SCARD_STATE_PRESENT) == 0) return true;
    if (settleMs == 0) return false;
    // The service may not have seen the card go yet: wait a little for the
    // reader to change (its event counter moves when a card leaves).
    const DWORD seen = rs.dwEventState;
    rs.dwCurrentState = seen & ~SCARD_STATE_CHANGED;
    rv = SCardGetStatusChange(context_, settleMs, &rs, 1);
    if (IsCardAbsent(rv)) return true;
    if (rv != SCARD_S_SUCCESS) return false;
    return (rs.dwEventState & SCARD_STATE_PRESENT) == 0 ||
           (rs.dwEventState >> kEventCounterShift) != (seen >> kEventCounterShift);
}

DevResult pcsc_dev_t::ReconnectAfter(LONG cause) {
    if (connected_ && card_ != 0) SCardDisconnect(card_, SCARD_LEAVE_CARD);
    // A handle this object did not make is forgotten, not closed.
    card_ = 0;
    connected_ = false;
    if (ownContext_ && IsServiceLost(cause)) {
        SCardReleaseContext(context_);
        context_ = 0;
        ownContext_ = false;
    }
    return Connect();
}

LONG pcsc_dev_t::Reattach(LONG cause) {
    LONG rv = cause;
    for (int round = 0; round < kMaxResetRounds; ++round) {
        const DevResult connected = ReconnectAfter(rv);
        // DEV_ERROR: the connection waited too long for the card.
        if (connected != DEV_OK)
            return connected == DEV_ERROR ? SCARD_E_TIMEOUT : SCARD_F_COMM_ERROR;
        // The card transactions this object holds are taken again on the
        // new connection, so that every end still has its begin.
        rv = SCARD_S_SUCCESS;
        for (int level = 0; level < txDepth_ && rv == SCARD_S_SUCCESS; ++level)
            rv = level == 0 ? BeginFirst() : SCardBeginTransaction(card_);
        if (rv == SCARD_E_TIMEOUT) return rv;
        if (rv == SCARD_S_SUCCESS) return SCARD_S_SUCCESS;
        if (!IsResetResult(rv) && !IsServiceLost(rv)) return rv;
    }
    return SCARD_W_RESET_CARD;
}

LONG pcsc_dev_t::ReattachToReport(LONG cause) {
    // Kept until the reset can be reported with a working connection.
    resetUnreported_ = true;
    const LONG again = Reattach(cause);
    NoteCardPresence(again);
    if (again == SCARD_S_SUCCESS) resetUnreported_ = false;
    return again;
}

DevResult pcsc_dev_t::Reconnect() {
    DWORD protocol = 0;
    LONG rv = SCardReconnect(card_, SCARD_SHARE_SHARED, kProtocols, SCARD_RESET_CARD, &protocol);
    if (rv == SCARD_S_SUCCESS) protocol_ = protocol;
    return MapPcscError(rv);
}

LONG pcsc_dev_t::Send(const uint8_t* cmd, DWORD cmdLen, uint8_t* answer, DWORD* answerLen) {
    *answerLen = kAnswerSize;
    return SCardTransmit(card_, GetPci(), cmd, cmdLen, nullptr, answer, answerLen);
}

LONG pcsc_dev_t::SendRecv(const uint8_t* cmd, DWORD cmdLen, uint8_t* answer, DWORD* answerLen) {
    LONG rv = Send(cmd, cmdLen, answer, answerLen);
    if (rv == SCARD_E_NOT_TRANSACTED) rv = Send(cmd, cmdLen, answer, answerLen);
    // A card without power gives the reader nothing back.
    if (rv == SCARD_S_SUCCESS && *answerLen == 0) rv = SCARD_E_NOT_TRANSACTED;
    if (rv == SCARD_E_INVALID_VALUE || IsRenegotiationNeeded(rv)) rv = SCARD_W_RESET_CARD;

    // A reset card, and the card under a restarted service (which powers
    // it anew), lost its secure-messaging session, selection and login.
    // The device connects again and reports the reset instead of sending
    // the command again: the token layer re-establishes its card session
    // first. A card taken out (even one put back since) is not sent to.
    if (IsResetResult(rv) || IsServiceLost(rv)) {
        NoteLossOf(rv);
        return ReattachToReport(rv) == SCARD_S_SUCCESS ? SCARD_W_RESET_CARD : SCARD_F_COMM_ERROR;
    }
    NoteCardPresence(rv);
    if (IsLostExchange(rv) && !cardRemoved_) return PowerUpSilentCard(rv);
    if (rv == SCARD_S_SUCCESS) powerUpTried_ = false;
    return rv;
}

LONG pcsc_dev_t::PowerUpSilentCard(LONG cause) {
    if (powerUpTried_) return cause;
    powerUpTried_ = true;
    if (Reconnect() != DEV_OK) return cause;
    // Whatever the card held of the token's session went with its power;
    // the token checks that it is still the same card.
    return SCARD_W_RESET_CARD;
}

void pcsc_dev_t::ReportCardReplaced() {
    // The card this device stood for is gone, for the calling thread too.
    NoteDevLoss(DevLoss::kCardRemoved);
    if (replaced_.exchange(true)) return;
    PCSCBus::RenewReader(NameRef());
}

DevResult pcsc_dev_t::Deliver(const uint8_t* answer, DWORD answerLen, uint8_t* resp,
                              int32_t respCap, int32_t* respLen, uint8_t* sw1, uint8_t* sw2) {
    if (answerLen < kSwSize) {
        // What a card that leaves in the middle of its answer leaves behind:
        // whether it is still in its reader is noted like after a lost
        // exchange.
        NoteCardPresence(SCARD_F_COMM_ERROR);
        return DEV_ERROR;
    }
    const DWORD dataLen = answerLen - kSwSize;
    if (resp != nullptr) {
        if (respCap < 0 || dataLen > static_cast<DWORD>(respCap)) return DEV_ERROR;
        if (dataLen > 0) memcpy(resp, answer, dataLen);
    }
    if (respLen != nullptr) *respLen = static_cast<int32_t>(dataLen);
    if (sw1 != nullptr) *sw1 = answer[dataLen];
    if (sw2 != nullptr) *sw2 = answer[dataLen + 1];
    return DEV_OK;
}

DevResult pcsc_dev_t::Transmit(const uint8_t* cmd, int32_t cmdLen, uint8_t* resp,
                               int32_t respCap, int32_t* respLen, uint8_t* sw1, uint8_t* sw2) {
    if (sw1 != nullptr) *sw1 = kSwOk1;
    if (sw2 != nullptr) *sw2 = kSwOk2;
    if (cmd == nullptr || cmdLen <= 0) return DEV_ERROR;
    if (replaced_) return ReplacedCardAnswer();

    if (resetUnreported_) {
        // Connected again with the transactions held so far; the token layer
        // re-establishes its card session before the command is sent.
        const LONG again = ReattachToReport(SCARD_W_RESET_CARD);
        if (again != SCARD_S_SUCCESS)
            return card_ == 0 && again != SCARD_E_TIMEOUT ? DEV_NOT_CONNECTED : DEV_ERROR;
        return DEV_CARD_RESET;
    }
    DevResult res = Connect();
    if (res != DEV_OK) return res;

    std::vector<uint8_t> answer(kAnswerSize);
    DWORD answerLen = 0;
    LONG rv = SendRecv(cmd, static_cast<DWORD>(cmdLen), answer.data(), &answerLen);
    if (rv != SCARD_S_SUCCESS) return MapPcscError(rv);
    uint8_t lastSw1 = 0;
    res = Deliver(answer.data(), answerLen, resp, respCap, respLen, &lastSw1, sw2);
    if (res != DEV_OK) return res;
    if (sw1 != nullptr) *sw1 = lastSw1;

    for (int round = 0; lastSw1 == kSwMoreData; ++round) {
        if (round == kMaxGetResponseRounds) return DEV_ERROR;
        rv = SendRecv(kGetResponse, sizeof(kGetResponse), answer.data(), &answerLen);
        if (rv != SCARD_S_SUCCESS) return MapPcscError(rv);
        res = Deliver(answer.data(), answerLen, resp, respCap, respLen, &lastSw1, sw2);
        if (res != DEV_OK) return res;
        if (sw1 != nullptr) *sw1 = lastSw1;
    }
    return DEV_OK;
}

DevResult pcsc_dev_t::ReplacedCardAnswer() {
    // Every thread that still calls on the card learns that it was removed,
    // also before the monitor has emptied the slot.
    NoteDevLoss(DevLoss::kCardRemoved);
    return DEV_NOT_CONNECTED;
}

DevResult pcsc_dev_t::BeginTransaction() {
    if (replaced_) return ReplacedCardAnswer();
    // A reset not reported yet is handled as one met now.
    LONG rv = SCARD_W_RESET_CARD;
    if (!resetUnreported_) {
        DevResult res = Connect();
        if (res != DEV_OK) return res;
        // Nested transactions of this handle never wait.
        rv = txDepth_ == 0 ? BeginFirst() : SCardBeginTransaction(card_);
        if (rv == SCARD_E_INVALID_VALUE) rv = SCARD_W_RESET_CARD;
    }
    // A reset card, or one under a restarted service: connected again with
    // the transactions held so far, this one is begun on the new connection
    // and the reset is reported with it standing. A card taken out is not
    // connected again.
    bool reset = false;
    for (int round = 0; (IsResetResult(rv) || IsServiceLost(rv)) && round < kMaxResetRounds;
         ++round) {
        NoteLossOf(rv);
        reset = true;
        resetUnreported_ = true;
        rv = Reattach(rv);
        if (rv == SCARD_S_SUCCESS) rv = txDepth_ == 0 ? BeginFirst() : SCardBeginTransaction(card_);
        if (rv == SCARD_E_INVALID_VALUE) rv = SCARD_W_RESET_CARD;
    }
    // Waited too long for the card: the caller gives its mutex back.
    if (rv == SCARD_E_TIMEOUT) return DEV_ERROR;
    NoteCardPresence(rv);
    if (rv != SCARD_S_SUCCESS) return card_ == 0 ? DEV_NOT_CONNECTED : DEV_ERROR;
    resetUnreported_ = false;
    ++txDepth_;
    return reset ? DEV_CARD_RESET : DEV_OK;
}

DevResult pcsc_dev_t::EndTransaction() {
    if (txDepth_ > 0) --txDepth_;
    if (card_ == 0) return DEV_OK;
    const DevResult res = MapPcscError(SCardEndTransaction(card_, SCARD_LEAVE_CARD));
    // Another process gave up waiting for the card. pcscd may have left a
    // card lock on this handle that no end gives back (the count of a killed
    // client that held the card, taken over by this handle); a new
    // connection frees it. Done while the caller still holds its mutex.
    if (txDepth_ == 0 && lockWaitNotice_.TakeNews() && connected_) {
        SCardDisconnect(card_, SCARD_LEAVE_CARD);
        card_ = 0;
        connected_ = false;
        Connect();
    }
    return res;
}
