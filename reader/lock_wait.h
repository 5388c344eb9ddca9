// Waits inside PC/SC for another handle's card transaction, given a bound,
// and the notice by which a process that gave up such a wait asks the others
// to renew their connections.
//
// pcsc-lite has no time-out for SCardConnect and SCardBeginTransaction: both
// wait for as long as another handle holds the card. A lock that pcscd left
// behind on a live handle (its count outlives the cleanup of a killed client)
// is never given back, and a caller that waits for it while it holds the
// reader's process mutex stops every process on the token. The calls below
// run on a worker thread kept between calls; the caller stops waiting at the
// bound and the worker, once PC/SC lets it go, closes what it was given and
// ends (the next call starts a new one).
#pragma once

#include <PCSC/winscard.h>

#include <cstdint>
#include <string>

#include "common/util/share_mem.h"

// How long a connection or the first card transaction of a handle may wait
// for the card to come free before the caller gives up.
constexpr int kPcscLockWaitMs = 3000;

// What a bounded call hands to its helper when it gives up: the context (and
// handle) in use by the waiting call, to be closed when it returns. A handle
// or context that the device did not make is left alone.
struct PcscAbandoned {
    SCARDCONTEXT context = 0;
    bool ownContext = false;
    SCARDHANDLE card = 0;
    bool ownCard = false;
};

// Ends the idle worker, so that no thread of the module is left once it is
// finalized; a worker still blocked in PC/SC for a call that gave up ends by
// itself when PC/SC lets it go. The next bounded call starts a new worker.
void StopPcscWaitWorkers();

// SCardConnect (shared, T=0 or T=1) of reader on context, waiting at most ms.
// On time-out answers SCARD_E_TIMEOUT and the context (given in `given`)
// belongs to the helper from then on, with the handle it may still get.
LONG ConnectWithin(const PcscAbandoned& given, const std::string& reader, int ms,
                   SCARDHANDLE* card, DWORD* protocol);

// SCardBeginTransaction on given.card, waiting at most ms. On time-out answers
// SCARD_E_TIMEOUT; the handle and context then belong to the helper, which
// ends the transaction should it still be begun.
LONG BeginWithin(const PcscAbandoned& given, int ms);

// A counter in a shared segment per reader: a process that gave up waiting
// for the card posts it; every process looks at it when its outermost card
// transaction ends and renews its connection when it moved, since its own
// handle may hold the lock that the waiter met.
class LockWaitNotice {
public:
    // Maps the reader's segment (made when there is none); false when it
    // cannot be mapped, in which case Post and TakeNews do nothing.
    bool Attach(const std::string& reader);
    void Post();
    // True once for every change of the counter since the last call (or
    // the attachment).
    bool TakeNews();
    // How often waits were given up on this reader since the segment was
    // made.
    uint32_t Posted() const;

private:
    uint32_t* Counter() const;

    CShareMem segment_;
    uint32_t seen_ = 0;
};
