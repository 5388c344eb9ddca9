// One reader position of the module: the token of the card in that reader
// (or none), the object and container managers over it, the slot mutex and
// the login timer.
#pragma once

#include <ctime>
#include <cstdint>
#include <string>

#include "common/p11_types.h"
#include "common/util/thread_mutex.h"

class IToken;
class IAuthManager;
class AlgFactory;
class vl_dev_t;
struct FormatParams;

// The object and container managers built over a token.
class ObjMgrWithStore;
class ContMgrFsStore;
class ObjMgrWithCont;
class ContMgrWithObj;

// The wall clock of the login timer, replaceable for tests.
using SlotClock = time_t (*)();
// Installs a clock (NULL restores the system clock); answers the previous one.
SlotClock SetSlotClock(SlotClock clock);

// Answers of Slot::IsLoginTimedOut.
constexpr uint32_t LOGIN_NOT_TIMED_OUT = 0;
constexpr uint32_t LOGIN_TIMED_OUT = 1;
constexpr uint32_t LOGIN_NO_TIMER = 2;

class Slot {
public:
    // Takes ownership of token; NULL makes an empty slot.
    explicit Slot(IToken* token);
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    bool HasToken() const { return token_ != nullptr; }
    IToken* GetToken() const { return token_; }

    // The slot transaction: the slot mutex, the card transaction and the
    // login time-out check. A failed Lock leaves nothing held.
    CK_RV Lock();
    void Unlock();

    // Destroys what the slot owns; the slot is empty afterwards.
    void Release();

    CK_RV GenerateRandom(uint8_t* buf, uint32_t len);
    CK_RV GetTokenInfo(CK_TOKEN_INFO* info);
    CK_RV SetLabel(const char* label);
    CK_RV GetLoginTimeout(uint32_t* ms);
    CK_RV SetLoginTimeout(uint32_t ms);
    CK_RV FormatToken(const FormatParams* params);
    CK_RV ReloadStore();
    IAuthManager* GetAuthManager();
    AlgFactory* GetAlgFactory();

    // True when the token's card was found taken out of its reader (the
    // slot manager has not replaced the slot yet).
    bool IsTokenRemoved() const;
    // rv, except that a failure of the card's operations (general, device or
    // function failure, an unrecognised token) on a token whose card was
    // taken out becomes CKR_DEVICE_REMOVED.
    CK_RV RemovalAnswer(CK_RV rv) const;

    // "" for an empty slot.
    std::string GetReaderName() const;
    bool IsBoundTo(vl_dev_t* device) const;

    CK_RV BuildManagers();
    ObjMgrWithCont* GetObjectManager();
    ContMgrWithObj* GetContainerManager();
    CK_RV LoadObjects();

    void RestartLoginTimer();
    // LOGIN_TIMED_OUT, LOGIN_NOT_TIMED_OUT or LOGIN_NO_TIMER.
    uint32_t IsLoginTimedOut();
    // The same answer from what the slot last learnt of the time-out, under
    // the slot mutex alone: no card I/O, no card transaction, no logout, so
    // that it may be asked at any time from any thread.
    uint32_t QueryLoginTimedOut();

    // Requires a token.
    bool IsCorrectStore(uint32_t value);

private:
    // Logs the user, then the SO out of this process.
    CK_RV LogoutAll();
    // The token's time-out, noted in cachedTimeoutMs_ when read.
    CK_RV ReadLoginTimeout(uint32_t* ms);
    // The timer's answer for a time-out of ms.
    uint32_t TimedOutAnswer(uint32_t ms);
    // Restarts the timer of a logged-in process for a time-out of ms.
    void ArmLoginTimer(uint32_t ms);

    IToken* token_;
    ObjMgrWithStore* objMgrWithStore_ = nullptr;
    ContMgrFsStore* contMgrFsStore_ = nullptr;
    ObjMgrWithCont* objMgrWithCont_ = nullptr;
    ContMgrWithObj* contMgrWithObj_ = nullptr;
    ThreadMutex mutex_;
    bool loginTimerArmed_ = false;
    time_t loginStart_;
    // The token's time-out as last read or written through this slot.
    uint32_t cachedTimeoutMs_ = 0;
};
