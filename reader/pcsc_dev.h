// The PC/SC reader device: hides the PC/SC handles and recovers from the
// errors that a removed, reset or unpowered card or a restarted PC/SC
// service cause.
#pragma once

#include <PCSC/winscard.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "reader/lock_wait.h"
#include "reader/vl_dev.h"

class pcsc_dev_t : public vl_dev_base<pcsc_dev_t> {
public:
    // The answer buffer of one exchange.
    static constexpr DWORD kAnswerSize = 4096;
    // Reset or unpowered card met this many times in a row within one
    // operation: the card keeps resetting and the operation gives up.
    static constexpr int kMaxResetRounds = 4;

    // Copies the name and the ATR (at most MAX_ATR_SIZE bytes); opens nothing.
    pcsc_dev_t(const std::string& name, const uint8_t* atr, size_t atrLen,
               SCARDCONTEXT context, SCARDHANDLE handle);
    ~pcsc_dev_t() override;

    bool IsSamePcscDevice(const pcsc_dev_t* other) const override;
    DevResult BeginTransaction() override;
    DevResult EndTransaction() override;
    DevResult Transmit(const uint8_t* cmd, int32_t cmdLen, uint8_t* resp, int32_t respCap,
                       int32_t* respLen, uint8_t* sw1, uint8_t* sw2) override;

    bool IsCardRemoved() const override { return cardRemoved_ || replaced_; }
    void ReportCardReplaced() override;

    // Resets (powers up) the card through a reconnection; the transactions
    // held stay held.
    DevResult Reconnect();

    const std::vector<uint8_t>& Atr() const { return atr_; }

    static DevResult MapPcscError(LONG rv);

private:
    DevResult Connect();
    // What a call on a device whose card was found replaced answers.
    DevResult ReplacedCardAnswer();
    // The first card transaction of the handle, which may have to wait for
    // another one: SCARD_E_TIMEOUT when it waited too long.
    LONG BeginFirst();
    // A bounded wait ran out: its context and handle now belong to the call
    // still waiting, and the other processes are told.
    void GiveUpWait();
    // Drops the connection (and the context after a stopped service) and
    // connects again.
    DevResult ReconnectAfter(LONG cause);
    // Connects again after a reset or a lost service and takes the card
    // transactions held so far again: SCARD_S_SUCCESS, else the failure.
    LONG Reattach(LONG cause);
    // Reattach for a reset the caller reports once it succeeds; until then
    // the next call reports it.
    LONG ReattachToReport(LONG cause);
    // Keeps track of whether the last answer found the card in its reader.
    void NoteCardPresence(LONG rv);
    // Whether the reader shows no card, or another one, now or within
    // settleMs.
    bool CardLeftReader(DWORD settleMs);
    LONG SendRecv(const uint8_t* cmd, DWORD cmdLen, uint8_t* answer, DWORD* answerLen);
    // A card that stopped answering while its reader still shows it, as one
    // taken out and put back between two looks of the service, has no
    // power: it is reset once, and the reset reported.
    LONG PowerUpSilentCard(LONG cause);
    LONG Send(const uint8_t* cmd, DWORD cmdLen, uint8_t* answer, DWORD* answerLen);
    const SCARD_IO_REQUEST* GetPci() const;
    DevResult Deliver(const uint8_t* answer, DWORD answerLen, uint8_t* resp, int32_t respCap,
                      int32_t* respLen, uint8_t* sw1, uint8_t* sw2);

    std::vector<uint8_t> atr_;
    SCARDCONTEXT context_ = 0;
    SCARDHANDLE card_ = 0;
    DWORD protocol_ = SCARD_PROTOCOL_T1;
    bool ownContext_ = false;
    bool connected_ = false;
    // The last connection or exchange found no card in the reader. Read
    // by callers that no longer hold the card transaction.
    std::atomic<bool> cardRemoved_{false};
    // Card transactions begun through this object and not yet ended.
    int txDepth_ = 0;
    // A reset (or a lost service) was met and the connection could not be
    // made again: the card has lost what the token set up on it. The next
    // call connects again and reports the reset before it sends anything.
    bool resetUnreported_ = false;
    // The card stopped answering and was reset for it; no other reset for
    // that until it answers again.
    bool powerUpTried_ = false;
    // Another card is behind this device: nothing is sent any more.
    std::atomic<bool> replaced_{false};
    pid_t ownerPid_;  // handles made here belong to this process only
    // Posted when this device gave up waiting for the card; read when its
    // outermost transaction ends.
    LockWaitNotice lockWaitNotice_;
};
