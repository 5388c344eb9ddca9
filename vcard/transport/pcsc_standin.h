// An in-process stand-in for the PC/SC service, for unit tests.
//
// The library vcard_pcsc defines the PC/SC calls with pcsc-lite's own
// signatures (<PCSC/winscard.h>) and serves CardEndpoint objects in named
// readers. A test executable that links it gets these definitions instead of
// libpcsclite's: symbols of the executable win over the shared library's.
// The calls and the control functions below live in one object file, so a
// test that uses the control functions gets every call from here, whatever
// the order of libpcsclite and vcard_pcsc on the link line.
//
// The calls behave like pcsc-lite's: handles of a reset card answer
// SCARD_W_RESET_CARD and handles of a removed card SCARD_W_REMOVED_CARD
// until reconnected (a card that answers a command with nothing has reset
// itself: that SCardTransmit answers SCARD_W_RESET_CARD and every handle
// sees the reset); SCardGetStatusChange keeps an event counter per reader
// in the upper 16 bits of dwEventState, serves "\\?PnP?\\Notification", and
// wakes on SCardCancel; SCardBeginTransaction blocks while another handle
// holds the card. Everything is thread-safe.
//
// The functions below steer it from a test. They may be called from any
// thread; none of them may be called from inside a CardEndpoint method.
#pragma once

#include <PCSC/winscard.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "vcard/card_endpoint.h"

namespace vcard {
namespace pcsc_standin {

// The PC/SC calls whose results can be injected and whose calls are counted.
enum class Fn {
    kEstablishContext,
    kReleaseContext,
    kIsValidContext,
    kListReaders,
    kGetStatusChange,
    kCancel,
    kConnect,
    kReconnect,
    kDisconnect,
    kBeginTransaction,
    kEndTransaction,
    kTransmit,
    kStatus,
    kGetAttrib,
    kCount,
};

// Back to the start: no readers, no contexts, no injections, counters zero,
// service running. Threads blocked in the stand-in must have returned.
void Reset();

// Readers. Adding a name that exists, or removing one that does not, is
// ignored. Removing a reader drops its card; its handles then answer
// SCARD_E_READER_UNAVAILABLE.
void AddReader(const std::string& reader);
void RemoveReader(const std::string& reader);

// Cards. Inserting powers the card on and reads its ATR (an empty ATR or one
// longer than MAX_ATR_SIZE makes the card mute); it replaces a card already
// in the reader. Removing invalidates every handle to the card and ends its
// transaction. Both advance the reader's event counter. Answer false when
// the reader does not exist.
bool InsertCard(const std::string& reader, std::shared_ptr<CardEndpoint> card);
bool RemoveCard(const std::string& reader);
// The card is taken out and put back (or `card`, when given, put in
// instead) between two looks of the service, which sees nothing: the event
// counter, the handles and a transaction stay, and the card stays without
// power, so that exchanges with it fail (SCARD_E_NOT_TRANSACTED), until a
// reconnection resets or powers it. False without a card in the reader.
bool PullAndReinsertUnseen(const std::string& reader,
                           std::shared_ptr<CardEndpoint> card = nullptr);
// Another application resets the card: every handle to it answers
// SCARD_W_RESET_CARD until reconnected.
bool ResetCard(const std::string& reader);

// pcscd's cleanup of a killed client that held the card can hand the lock's
// count over to the handle whose transaction begins at that moment: that
// handle's last end then leaves the card locked. Raises the count of the
// handle holding the reader's card by one; false when none holds it.
bool LeaveStaleLock(const std::string& reader);

// The service stops: every context dies (its calls, and blocked waits,
// answer SCARD_E_NO_SERVICE; SCardIsValidContext, a check of the client
// side, still answers success) and no context can be established until it
// is started again. Readers, cards and event counters stay.
void StopService();
void StartService();

// Status waits (SCardGetStatusChange) that begin while waits are held stop
// before anything else, whatever their time-out, until released (they then
// run as usual, injected results included) or cancelled by SCardCancel on
// their context (SCARD_E_CANCELLED). HeldStatusWaits counts those stopped.
void HoldStatusWaits();
void ReleaseStatusWaits();
unsigned HeldStatusWaits();

// One call stopped on its way, for a test that changes the world under a
// caller at a chosen point: the call of `fn` (kBeginTransaction or
// kTransmit; others are ignored) that comes after `skip` further calls of it
// stops on entry, before it looks at its handle or counts, until
// ReleaseHeldCall. One hold at a time; a new one replaces a hold not yet
// reached. WaitHeldCall waits up to `bound` for the chosen call to stop.
// ReleaseHeldCall lets a stopped call go on and drops a hold not reached.
void HoldCall(Fn fn, unsigned skip = 0);
bool WaitHeldCall(std::chrono::milliseconds bound);
void ReleaseHeldCall();

// The next `count` calls of `fn` answer `result` and do nothing else.
// Injections for one function are served in the order they were made.
void InjectResult(Fn fn, LONG result, unsigned count = 1);
// The next `count` successful SCardTransmit calls exchange the APDU with the
// card as usual but deliver only the first `length` (0 or 1) bytes of the
// answer.
void InjectShortAnswer(size_t length, unsigned count = 1);
// Drops every pending injection.
void ClearInjections();

// How often `fn` was called since the last Reset or ResetCallCounts.
unsigned CallCount(Fn fn);
void ResetCallCounts();

// The reader's current event counter (the upper 16 bits of dwEventState);
// 0 for an unknown reader.
unsigned EventCounter(const std::string& reader);

}  // namespace pcsc_standin
}  // namespace vcard
