// The in-process PC/SC stand-in: pcsc-lite's client calls served from
// CardEndpoint objects in named readers (see pcsc_standin.h). The calls and
// the control functions stay in this one file: linking any control function
// must bring every call along.
#include "vcard/transport/pcsc_standin.h"

#include <PCSC/reader.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <vector>

namespace vcard {
namespace pcsc_standin {
namespace {

using Clock = std::chrono::steady_clock;

// Evaluate compares this pseudo-reader name without regard to case and before it looks up real
// readers, so a status wait on it watches the number of readers instead of one reader.
constexpr char kPnpReader[] = "\\\\?PnP?\\Notification";
// The reader's event counter travels in the upper half of dwEventState.
constexpr unsigned kCounterShift = 16;
// Event counters and reader counts are kept to 16 bits, so a counter at 0xFFFF goes back to 0 on
// the next event.
constexpr unsigned kCounterMask = 0xFFFF;
// Contexts and handles are numbered upwards from nonzero bases, which leaves 0 free to mean "no
// lock holder" and "no handle to leave out".
constexpr SCARDCONTEXT kFirstContext = 0x10001;
constexpr SCARDHANDLE kFirstHandle = 0x20001;
// What SCardStatus reports for a powered card, as pcscd does.
constexpr DWORD kPoweredCardState = SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE;
// pcsc-lite treats both as "no time-out".
constexpr DWORD kInfinite = INFINITE;
// Where DWORD is wider than 32 bits, an all-ones value differs from INFINITE, so GetStatusChange
// tests for both.
constexpr DWORD kInfiniteWide = static_cast<DWORD>(-1);

// One queued outcome for a PC/SC function, used up by `remaining` calls in a row. The count must
// start above 0, because Enter decrements it before testing for 0.
struct Injection {
    LONG result;
    unsigned remaining;
};

// Caps the length of card answers for the next `remaining` exchanges that bring back data;
// Transmit applies it after the card has run the command.
struct ShortAnswer {
    size_t length;
    unsigned remaining;
};

// A reader slot and what the service believes about the card in it. Readers live in a std::list,
// so a Reader pointer survives changes to other readers, but not the removal of its own. After any
// wait that gives up the state mutex, the reader has to be looked up again by id.
struct Reader {
    uint64_t id = 0;
    std::string name;
    std::shared_ptr<CardEndpoint> card;
    // Serialises calls into the card. Lock order: the state mutex, then
    // this one; never the other way round.
    std::shared_ptr<std::mutex> io = std::make_shared<std::mutex>();
    // Identity of the inserted card; 0 when empty. A handle made for another
    // serial belongs to a card that has been removed.
    uint64_t card_serial = 0;
    // The service's belief, not the card's own answer: PullAndReinsertUnseen cuts the card's power
    // and leaves this true.
    bool powered = false;
    // True when the ATR is empty or longer than MAX_ATR_SIZE. Evaluate relies on this bound when
    // it copies the ATR into the caller's fixed array.
    bool mute = false;
    std::vector<uint8_t> atr;
    // Goes up by one for an insertion and by one for a removal, so replacing a card in one
    // InsertCard call adds two.
    unsigned event_counter = 0;
    // The handle whose transaction is open, or 0. lock_count is its nesting depth and counts for
    // something only while the holder is nonzero.
    SCARDHANDLE lock_holder = 0;
    unsigned lock_count = 0;
};

// A client context. Once `dead` is set by StopService it stays set, even after StartService, so
// the client has to establish a new context.
struct Context {
    bool dead = false;
    // Cancel adds one; a status wait remembers the value it started with and ends when it differs.
    // A cancel that comes before the wait begins therefore has no effect on it.
    uint64_t cancel_generation = 0;
};

// A card connection. It names its reader by id and its card by serial rather than by pointer, so a
// removed reader or swapped card shows up as a failed lookup or a mismatch in CheckHandle.
struct Handle {
    SCARDCONTEXT context = 0;
    uint64_t reader_id = 0;
    uint64_t card_serial = 0;
    DWORD share = SCARD_SHARE_SHARED;
    DWORD protocol = SCARD_PROTOCOL_UNDEFINED;
    // Set when somebody else resets or unpowers the card, or when the card resets itself; a
    // successful Reconnect clears it.
    bool reset = false;
};

// Fn::kCount sizes the per-function arrays and doubles as "no function", so it must never be used
// as an index.
constexpr size_t kFnCount = static_cast<size_t>(Fn::kCount);

// Everything the calls and the control functions share, guarded by `mu`. Readers, contexts and
// handles refer to one another by number, and the lookups under the lock decide whether such a
// number is still good.
struct State {
    std::mutex mu;
    // Shared by status waits, transaction waits and held calls. Wake-ups use notify_all and
    // waiters test their own condition again, since notify_one could wake a thread waiting for
    // something else.
    std::condition_variable cv;
    bool service_up = true;
    std::list<Reader> readers;
    std::map<SCARDCONTEXT, Context> contexts;
    std::map<SCARDHANDLE, Handle> handles;
    std::deque<Injection> injections[kFnCount];
    std::deque<ShortAnswer> short_answers;
    unsigned calls[kFnCount] = {};
    // The four id counters below are left alone by Reset, so a handle, context or card serial kept
    // from before it does not match a new one.
    SCARDCONTEXT next_context = kFirstContext;
    SCARDHANDLE next_handle = kFirstHandle;
    uint64_t next_reader_id = 1;
    uint64_t next_card_serial = 1;
    bool hold_status_waits = false;
    // Threads now stopped at the start of GetStatusChange; each one takes itself off the count
    // when it wakes.
    unsigned held_status_waits = 0;
    // HoldCall: the function whose call is to stop (kCount: none), the calls
    // of it still to let pass, and whether the held call has stopped and may
    // go on.
    Fn hold_fn = Fn::kCount;
    unsigned hold_skip = 0;
    bool hold_stopped = false;
    bool hold_go = false;
};

// Never destroyed, so that PC/SC calls made from other objects' static
// destructors still find it.
State& GetState() {
    // A function-local static is initialised once even when the first calls come from several
    // threads together.
    static State* state = new State;
    return *state;
}

using Lock = std::unique_lock<std::mutex>;

// Matches the exact, case-sensitive name and answers nullptr when there is none. AddReader keeps
// names unique, so there is at most one match. The pointer holds only while the state mutex is
// kept.
Reader* FindReader(State& s, const char* name) {
    for (Reader& r : s.readers) {
        if (r.name == name) return &r;
    }
    return nullptr;
}

// Unlike a name, an id is not given out again: a reader removed and added under the same name is a
// different one here, and handles to the old one do not find it.
Reader* FindReaderById(State& s, uint64_t id) {
    for (Reader& r : s.readers) {
        if (r.id == id) return &r;
    }
    return nullptr;
}

// Counts the call and hands out the next injected result, if any.
bool Enter(State& s, Fn fn, LONG* injected) {
    const size_t i = static_cast<size_t>(fn);
    // Counted before the injection queue is consulted, so calls answered by an injected result are
    // in CallCount too.
    ++s.calls[i];
    std::deque<Injection>& queue = s.injections[i];
    if (queue.empty()) return false;
    *injected = queue.front().result;
    // With a count of 2, the first call leaves 1 and the second reaches 0 and drops the entry; the
    // third then gets the next entry or runs normally.
    if (--queue.front().remaining == 0) queue.pop_front();
    return true;
}

// Stops the call of fn that HoldCall chose until ReleaseHeldCall.
void WaitIfHeld(State& s, Lock& lock, Fn fn) {
    if (s.hold_fn != fn) return;
    // With a skip of 2, the first two calls go through (2 to 1, 1 to 0) and the third one stops.
    if (s.hold_skip > 0) {
        --s.hold_skip;
        return;
    }
    // Disarmed before waiting, so further calls of the same function pass while this one is
    // stopped.
    s.hold_fn = Fn::kCount;
    s.hold_stopped = true;
    s.hold_go = false;
    // Wakes WaitHeldCall, which waits for hold_stopped. The wait below gives up the state mutex,
    // so the control functions can change readers and cards while the call stands still.
    s.cv.notify_all();
    s.cv.wait(lock, [&s] { return s.hold_go; });
    s.hold_stopped = false;
    s.hold_go = false;
}

void Bump(Reader& r) { r.event_counter = (r.event_counter + 1) & kCounterMask; }

// A usable context: SCARD_S_SUCCESS, SCARD_E_INVALID_HANDLE, or
// SCARD_E_NO_SERVICE for one that died with the service.
LONG CheckContext(State& s, SCARDCONTEXT context) {
    auto it = s.contexts.find(context);
    if (it == s.contexts.end()) return SCARD_E_INVALID_HANDLE;
    // A context from before a stop stays dead after the service is back; its client gets
    // SCARD_E_NO_SERVICE until it releases the context and establishes another.
    if (it->second.dead || !s.service_up) return SCARD_E_NO_SERVICE;
    return SCARD_S_SUCCESS;
}

// A usable card handle with its reader. With `card_events`, a reset or
// removed card is reported as pcsc-lite does until the handle reconnects.
LONG CheckHandle(State& s, SCARDHANDLE card, bool card_events, Handle** handle,
                 Reader** reader) {
    // The outputs are written only on success, and both pointers are good only until the state
    // mutex is given up; callers that wait run this check again.
    auto it = s.handles.find(card);
    if (it == s.handles.end()) return SCARD_E_INVALID_HANDLE;
    const LONG rv = CheckContext(s, it->second.context);
    if (rv != SCARD_S_SUCCESS) return rv;
    Reader* r = FindReaderById(s, it->second.reader_id);
    if (r == nullptr) return SCARD_E_READER_UNAVAILABLE;
    // Reconnect passes false, since it is the call that must get through with a reset or changed
    // card in order to clear that state.
    if (card_events) {
        // Tested before the reset flag, so a swapped card is reported as removed rather than
        // reset. A direct handle made on an empty reader has serial 0, which matches while the
        // reader stays empty and mismatches once a card is inserted.
        if (it->second.card_serial != r->card_serial) return SCARD_W_REMOVED_CARD;
        // A direct connection to an empty reader.
        if (!r->card) return SCARD_E_NO_SMARTCARD;
        if (it->second.reset) return SCARD_W_RESET_CARD;
    }
    *handle = &it->second;
    *reader = r;
    return SCARD_S_SUCCESS;
}

// Power events reach the card under its io lock; the state lock is held.
void PowerUp(Reader& r) {
    // If an exchange is running, this waits for it with the state mutex held, and other calls wait
    // along with it. The endpoint must not call back into the PC/SC or control functions from
    // here: the state mutex is not recursive.
    std::lock_guard<std::mutex> io(*r.io);
    r.card->PowerOn();
    r.atr = r.card->Atr();
    r.powered = true;
    r.mute = r.atr.empty() || r.atr.size() > MAX_ATR_SIZE;
}

// Warm reset of a present card, with the ATR read afresh because it may differ afterwards. Handles
// are not touched, so the callers follow up with MarkOthersReset.
void ResetCardOf(Reader& r) {
    std::lock_guard<std::mutex> io(*r.io);
    r.card->Reset();
    r.atr = r.card->Atr();
    r.powered = true;
    r.mute = r.atr.empty() || r.atr.size() > MAX_ATR_SIZE;
}

// The ATR and the mute flag stay as they were, so SCardStatus still delivers the last ATR for an
// unpowered card. The next shared or exclusive Connect powers it up again.
void PowerDown(Reader& r) {
    std::lock_guard<std::mutex> io(*r.io);
    r.card->PowerOff();
    r.powered = false;
}

// Every other handle to the reader's current card (every one when `except`
// is 0) sees the reset.
void MarkOthersReset(State& s, const Reader& r, SCARDHANDLE except) {
    for (auto& [id, h] : s.handles) {
        // The serial test leaves out handles made for an earlier card; for those CheckHandle
        // reports the removal. Passing 0 spares no handle, as no handle has that number.
        if (id != except && h.reader_id == r.id && h.card_serial == r.card_serial) {
            h.reset = true;
        }
    }
}

// Ends the handle's transaction at any nesting depth, where EndTransaction takes off one level. It
// does nothing if another handle holds the lock, so callers need not check first.
void ReleaseLock(State& s, Reader& r, SCARDHANDLE card) {
    if (r.lock_holder == card) {
        r.lock_holder = 0;
        r.lock_count = 0;
        s.cv.notify_all();
    }
}

// Like pcscd, connecting and resetting wait until another handle's
// transaction on the reader is over. Answers false when the reader went away
// or the service stopped meanwhile.
bool WaitForOtherTransaction(State& s, Lock& lock, uint64_t reader_id, SCARDHANDLE own) {
    for (;;) {
        // Looked up anew each round, because the reader may have been erased while the wait below
        // had given up the mutex.
        Reader* r = FindReaderById(s, reader_id);
        if (r == nullptr || !s.service_up) return false;
        // Connect has no handle yet and passes 0, so any open transaction holds it up; Reconnect
        // and Disconnect pass their own handle and are not blocked by themselves.
        if (r->lock_holder == 0 || r->lock_holder == own) return true;
        s.cv.wait(lock);
    }
}

// Applies a disposition (SCARD_LEAVE_CARD, _RESET_CARD, _UNPOWER_CARD,
// _EJECT_CARD) to the card of a handle that is done with it.
void ApplyDisposition(State& s, Reader& r, SCARDHANDLE card, DWORD disposition) {
    if (!r.card) return;
    // SCARD_LEAVE_CARD and SCARD_EJECT_CARD match neither branch and leave the card as it is. In
    // both branches the caller's own handle is spared the reset mark, so after an EndTransaction
    // it can go on without a Reconnect.
    if (disposition == SCARD_RESET_CARD) {
        ResetCardOf(r);
        MarkOthersReset(s, r, card);
    } else if (disposition == SCARD_UNPOWER_CARD) {
        PowerDown(r);
        MarkOthersReset(s, r, card);
    }
}

// Also used for Reconnect's initialization argument, which takes the same set of values.
bool ValidDisposition(DWORD disposition) {
    return disposition == SCARD_LEAVE_CARD || disposition == SCARD_RESET_CARD ||
           disposition == SCARD_UNPOWER_CARD || disposition == SCARD_EJECT_CARD;
}

// The protocol a connection gets: T=1 when asked for, else T=0, else raw.
DWORD ChooseProtocol(DWORD preferred) {
    if (preferred & SCARD_PROTOCOL_T1) return SCARD_PROTOCOL_T1;
    if (preferred & SCARD_PROTOCOL_T0) return SCARD_PROTOCOL_T0;
    if (preferred & SCARD_PROTOCOL_RAW) return SCARD_PROTOCOL_RAW;
    // Connect and Reconnect accept this outcome for SCARD_SHARE_DIRECT alone; the other share
    // modes answer SCARD_E_INVALID_VALUE.
    return SCARD_PROTOCOL_UNDEFINED;
}

// Whether a new connection of `share` mode may join the reader's others.
LONG CheckSharing(const State& s, const Reader& r, DWORD share, SCARDHANDLE except) {
    // Shared and direct connections may coexist; an exclusive one tolerates no other handle on the
    // reader. A handle whose card was pulled still counts until it is disconnected or its context
    // is released.
    for (const auto& [id, h] : s.handles) {
        if (id == except || h.reader_id != r.id) continue;
        if (h.share == SCARD_SHARE_EXCLUSIVE || share == SCARD_SHARE_EXCLUSIVE) {
            return SCARD_E_SHARING_VIOLATION;
        }
    }
    return SCARD_S_SUCCESS;
}

// Copies `size` bytes out with the PC/SC length conventions: no buffer asks
// for the length, SCARD_AUTOALLOCATE allocates (freed by SCardFreeMemory),
// a short buffer answers SCARD_E_INSUFFICIENT_BUFFER with the needed length.
LONG Deliver(const void* data, size_t size, void* out, LPDWORD out_len) {
    // Without a length there is no way to size a copy, so that is fine only if the caller wants no
    // data either.
    if (out_len == nullptr) return out == nullptr ? SCARD_S_SUCCESS : SCARD_E_INVALID_PARAMETER;
    // Tested before the size comparison, because as a plain number SCARD_AUTOALLOCATE would pass
    // for a huge buffer. In this mode `out` is really the address of the caller's pointer.
    if (*out_len == SCARD_AUTOALLOCATE) {
        if (out == nullptr) return SCARD_E_INVALID_PARAMETER;
        // malloc(0) may answer null, which would look like a lack of memory, so at least one byte
        // is asked for.
        void* copy = std::malloc(size == 0 ? 1 : size);
        if (copy == nullptr) return SCARD_E_NO_MEMORY;
        // Empty data may come with a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (size != 0) std::memcpy(copy, data, size);
        *static_cast<void**>(out) = copy;
        *out_len = size;
        return SCARD_S_SUCCESS;
    }
    if (out == nullptr) {
        *out_len = size;
        return SCARD_S_SUCCESS;
    }
    // For a reader named "AB", 3 bytes are needed with the terminator; a 2-byte buffer is left
    // unwritten and the caller learns the 3.
    if (*out_len < size) {
        *out_len = size;
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    if (size != 0) std::memcpy(out, data, size);
    *out_len = size;
    return SCARD_S_SUCCESS;
}

// One reader state, evaluated the way pcsc-lite's client does; answers
// whether the caller's current state is out of date.
bool Evaluate(State& s, SCARD_READERSTATE& st) {
    const DWORD current = st.dwCurrentState;
    // An ignored entry is skipped entirely, and its dwEventState keeps whatever the caller had in
    // it.
    if (current & SCARD_STATE_IGNORE) return false;

    if (strcasecmp(st.szReader, kPnpReader) == 0) {
        // The number of readers in the upper half; any difference is news.
        const DWORD count = static_cast<DWORD>(s.readers.size()) & kCounterMask;
        // With two readers, a caller's state of 0 differs and gives 0x00020002, the count plus
        // SCARD_STATE_CHANGED. Passing back 0x00020000 matches, and the wait goes on until a
        // reader comes or goes.
        const bool changed = ((current >> kCounterShift) & kCounterMask) != count;
        st.dwEventState = (count << kCounterShift) | (changed ? SCARD_STATE_CHANGED : 0);
        return changed;
    }

    Reader* r = FindReader(s, st.szReader);
    if (r == nullptr) {
        st.dwEventState = SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE;
        st.cbAtr = 0;
        // A caller that already knows the reader is unknown waits for it to appear; otherwise its
        // absence is reported at once.
        if (current & SCARD_STATE_UNKNOWN) return false;
        st.dwEventState |= SCARD_STATE_CHANGED;
        return true;
    }

    DWORD event = 0;
    // The reader came back, or the caller thinks it is unavailable.
    bool changed = (current & (SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE)) != 0;
    // Cards came or went since the caller's count (only a counted state).
    if ((current >> kCounterShift) != 0 &&
        ((current >> kCounterShift) & kCounterMask) != r->event_counter) {
        // A caller's 0x00030020 claims count 3 with a card present; against a counter of 5 it is
        // news even though a card is present again. This is how a quick pull and reinsertion is
        // noticed. An upper half of 0 is taken as "no count given".
        changed = true;
    }
    if (r->card) {
        event |= SCARD_STATE_PRESENT;
        if (current & SCARD_STATE_EMPTY) changed = true;
        // A change in either direction is news: the card turned mute, or it answers again.
        if (r->mute) {
            event |= SCARD_STATE_MUTE;
            if (!(current & SCARD_STATE_MUTE)) changed = true;
        } else if (current & SCARD_STATE_MUTE) {
            changed = true;
        }
    } else {
        event |= SCARD_STATE_EMPTY;
        if (current & SCARD_STATE_PRESENT) changed = true;
    }
    // The copy fits because a card that is not mute has an ATR of 1 to MAX_ATR_SIZE bytes.
    if (r->card && !r->mute) {
        st.cbAtr = static_cast<DWORD>(r->atr.size());
        std::memcpy(st.rgbAtr, r->atr.data(), r->atr.size());
    } else {
        st.cbAtr = 0;
    }

    // Counts handles by reader, whatever card they were made for, so a handle left from a pulled
    // card still makes the reader look used.
    unsigned users = 0;
    bool exclusive = false;
    for (const auto& entry : s.handles) {
        if (entry.second.reader_id != r->id) continue;
        ++users;
        exclusive = exclusive || entry.second.share == SCARD_SHARE_EXCLUSIVE;
    }
    // A switch between exclusive and shared use, or the end of use, is news. A first connection is
    // not news by itself when the caller's state had neither flag, but the event state shows it.
    if (exclusive) {
        event |= SCARD_STATE_EXCLUSIVE;
        if (current & SCARD_STATE_INUSE) changed = true;
    } else if (users != 0) {
        // Shared or direct handles on an empty reader do not set SCARD_STATE_INUSE.
        if (r->card) {
            event |= SCARD_STATE_INUSE;
            if (current & SCARD_STATE_EXCLUSIVE) changed = true;
        }
    } else if (current & (SCARD_STATE_INUSE | SCARD_STATE_EXCLUSIVE)) {
        changed = true;
    }
    // SCARD_STATE_UNAWARE is 0, so a caller that passes no knowledge gets the present state
    // without waiting.
    if (current == SCARD_STATE_UNAWARE) changed = true;

    // With a counter of 3 and a card present, a changed state reads 0x00030022: the count above,
    // then SCARD_STATE_PRESENT and SCARD_STATE_CHANGED.
    event |= static_cast<DWORD>(r->event_counter) << kCounterShift;
    if (changed) event |= SCARD_STATE_CHANGED;
    st.dwEventState = event;
    return changed;
}

// --- the PC/SC calls, with the state lock taken and exceptions kept in ---

LONG EstablishContext(DWORD scope, LPSCARDCONTEXT out) {
    State& s = GetState();
    Lock lock(s.mu);
    LONG injected;
    // An injected result replaces the whole call: no context is made and no argument is checked.
    // The other calls treat injections the same way, leaving contexts, handles and cards as they
    // were.
    if (Enter(s, Fn::kEstablishContext, &injected)) {
        if (out != nullptr) *out = 0;
        return injected;
    }
    if (out == nullptr) return SCARD_E_INVALID_PARAMETER;
    *out = 0;
    if (scope != SCARD_SCOPE_USER && scope != SCARD_SCOPE_TERMINAL &&
        scope != SCARD_SCOPE_SYSTEM && scope != SCARD_SCOPE_GLOBAL) {
        return SCARD_E_INVALID_VALUE;
    }
    if (!s.service_up) return SCARD_E_NO_SERVICE;
    const SCARDCONTEXT id = s.next_context++;
    s.contexts[id] = Context{};
    *out = id;
    return SCARD_S_SUCCESS;
}

// Looks the context up directly instead of through CheckContext, so one that died with the service
// can still be released. Its handles go with it and their transactions end, but no disposition is
// applied to the cards.
LONG ReleaseContext(SCARDCONTEXT context) {
    State& s = GetState();
    Lock lock(s.mu);
    LONG injected;
    if (Enter(s, Fn::kReleaseContext, &injected)) return injected;
    auto it = s.contexts.find(context);
    if (it == s.contexts.end()) return SCARD_E_INVALID_HANDLE;
    for (auto h = s.handles.begin(); h != s.handles.end();) {
        if (h->second.context == context) {
            // The lock has to go before the handle does; a lock_holder naming an erased handle
            // would block other users of the card.
            if (Reader* r = FindReaderById(s, h->second.reader_id)) ReleaseLock(s, *r, h->first);
            h = s.handles.erase(h);
        } else {
            ++h;
        }
    }
    s.contexts.erase(it);
    // Threads still waiting on this context or its handles wake, fail their lookup and return
    // SCARD_E_INVALID_HANDLE.
    s.cv.notify_all();
    return SCARD_S_SUCCESS;
}

LONG IsValidContext(SCARDCONTEXT context) {
    State& s = GetState();
    Lock lock(s.mu);
    LONG injected;
    if (Enter(s, Fn::kIsValidContext, &injected)) return injected;
    // Like pcsc-lite's, a client-side check: a context that died with the
    // service still looks valid until it is released.
    if (s.contexts.find(context) == s.contexts.end()) return SCARD_E_INVALID_HANDLE;
    return SCARD_S_SUCCESS;
}

LONG ListReaders(SCARDCONTEXT context, LPSTR readers, LPDWORD readers_len) {
    State& s = GetState();
    Lock lock(s.mu);
    LONG injected;
    if (Enter(s, Fn::kListReaders, &injected)) return injected;
    const LONG rv = CheckContext(s, context);
    if (rv != SCARD_S_SUCCESS) return rv;
    if (readers_len == nullptr) return SCARD_E_INVALID_PARAMETER;
    if (s.readers.empty()) return SCARD_E_NO_READERS_AVAILABLE;
    // Builds a multi-string: readers "A" and "BC" become A, NUL, B, C, NUL, NUL, which is 6 bytes
    // with the closing terminator.
    std::vector<char> multi;
    for (const Reader& r : s.readers) {
        multi.insert(multi.end(), r.name.begin(), r.name.end());
        multi.push_back('\0');
    }
    multi.push_back('\0');
    return Deliver(multi.data(), multi.size(), readers, readers_len);
}

// Evaluates the watched readers, then sleeps on the shared condition variable and evaluates again
// after each wake-up, until something is news, the context is cancelled or fails, or the time is
// up. The caller's array is written on every pass, so it also holds current states after a
// time-out.
LONG GetStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states,
                     DWORD count) {
    State& s = GetState();
    Lock lock(s.mu);
    if (s.hold_status_waits) {
        // Held until released or cancelled, before anything else.
        auto it = s.contexts.find(context);
        const uint64_t held_generation = it != s.contexts.end() ? it->second.cancel_generation : 0;
        // A context released during the hold does not count as cancelled; once the hold is lifted,
        // CheckContext below reports it as invalid.
        const auto cancelled = [&] {
            auto c = s.contexts.find(context);
            return c != s.contexts.end() && c->second.cancel_generation != held_generation;
        };
        ++s.held_status_waits;
        s.cv.wait(lock, [&] { return !s.hold_status_waits || cancelled(); });
        --s.held_status_waits;
        // Returns before Enter, so a wait cancelled during the hold is neither counted nor uses up
        // an injected result.
        if (cancelled()) return SCARD_E_CANCELLED;
    }
    LONG injected;
    if (Enter(s, Fn::kGetStatusChange, &injected)) return injected;
    LONG rv = CheckContext(s, context);
    if (rv != SCARD_S_SUCCESS) return rv;
    if (states == nullptr && count > 0) return SCARD_E_INVALID_PARAMETER;
    DWORD watched = 0;
    for (DWORD i = 0; i < count; ++i) {
        if (states[i].szReader == nullptr) return SCARD_E_INVALID_VALUE;
        if (!(states[i].dwCurrentState & SCARD_STATE_IGNORE)) ++watched;
    }
    // With no entries, or only ignored ones, nothing could ever end the wait, so it returns at
    // once.
    if (watched == 0) return SCARD_S_SUCCESS;

    const bool forever = timeout == kInfinite || timeout == kInfiniteWide;
    // The cap matters where DWORD is wider than 32 bits: larger finite values are cut to INFINITE
    // - 1 milliseconds, which keeps the deadline arithmetic in range.
    const DWORD wait_ms = forever ? 0 : std::min(timeout, kInfinite - 1);
    // Fixed once before the loop, so wake-ups meant for other threads do not lengthen the
    // time-out.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    const uint64_t generation = s.contexts[context].cancel_generation;
    for (;;) {
        bool changed = false;
        // Evaluate stands on the left of the || so that it runs for each entry; the other way
        // round, entries after the first change would keep a stale dwEventState.
        for (DWORD i = 0; i < count; ++i) changed = Evaluate(s, states[i]) || changed;
        if (changed) return SCARD_S_SUCCESS;
        // News is returned ahead of a stopped service or a cancel. This check must also precede
        // the map access below, because operator[] would create a released context anew.
        rv = CheckContext(s, context);
        if (rv != SCARD_S_SUCCESS) return rv;
        if (s.contexts[context].cancel_generation != generation) return SCARD_E_CANCELLED;
        if (forever) {
            // Wakes on any notify_all, so each change that Evaluate can see has to be followed by
            // one.
            s.cv.wait(lock);
        } else if (s.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
            // One last look: the change may have come with the time-out.
            for (DWORD i = 0; i < count; ++i) changed = Evaluate(s, states[i]) || changed;
            return changed ? SCARD_S_SUCCESS : SCARD_E_TIMEOUT;
        }
    }
}

// Ends the status waits now running on the context; one started later reads the new generation and
// waits normally.
LONG Cancel(SCARDCONTEXT context) {
    State& s = GetState();
    Lock lock(s.mu);
    LONG injected;
    if (Enter(s, Fn::kCancel, &injected)) return injected;
    const LONG rv = CheckContext(s, context);
    if (rv != SCARD_S_SUCCESS) return rv;
    ++s.contexts[context].cancel_generation;
    s.cv.notify_all();
    return SCARD_S_SUCCESS;
}

// Opens a handle in stages: check the arguments, wait out another handle's transaction, check
// again, power the card, check sharing, then record the handle with the card's serial.
LONG Connect(SCARDCONTEXT context, LPCSTR reader_name, DWORD share, DWORD preferred,
             LPSCARDHANDLE out, LPDWORD protocol_out) {
    State& s = GetState();
    Lock lock(s.mu);
    LONG injected;
    if (Enter(s, Fn::kConnect, &injected)) return injected;
    if (out == nullptr || protocol_out == nullptr) return SCARD_E_INVALID_PARAMETER;
    *out = 0;
    LONG rv = CheckContext(s, context);
    if (rv != SCARD_S_SUCCESS) return rv;
    if (reader_name == nullptr) return SCARD_E_UNKNOWN_READER;
    if (share != SCARD_SHARE_SHARED && share != SCARD_SHARE_EXCLUSIVE && share != SCARD_SHARE_DIRECT) {
        return SCARD_E_INVALID_VALUE;
    }
    const DWORD protocol = ChooseProtocol(preferred);
    if (share != SCARD_SHARE_DIRECT && protocol == SCARD_PROTOCOL_UNDEFINED) return SCARD_E_INVALID_VALUE;
    Reader* r = FindReader(s, reader_name);
    if (r == nullptr) return SCARD_E_UNKNOWN_READER;
    const uint64_t reader_id = r->id;
    if (!WaitForOtherTransaction(s, lock, reader_id, 0)) return SCARD_E_READER_UNAVAILABLE;
    // The context may have been released or have died during the wait.
    rv = CheckContext(s, context);
    if (rv != SCARD_S_SUCCESS) return rv;
    // Needs no null test: WaitForOtherTransaction answered true under the lock, which has not been
    // given up since.
    r = FindReaderById(s, reader_id);
    // A direct connection skips these steps, so it works on an empty, unpowered or mute reader.
    if (share != SCARD_SHARE_DIRECT) {
        if (!r->card) return SCARD_E_NO_SMARTCARD;
        if (!r->powered) PowerUp(*r);
        if (r->mute) return SCARD_W_UNRESPONSIVE_CARD;
    }
    rv = CheckSharing(s, *r, share, 0);
    if (rv != SCARD_S_SUCCESS) return rv;
    const SCARDHANDLE id = s.next_handle++;
    Handle h;
    h.context = context;
    h.reader_id = r->id;
    h.card_serial = r->card_serial;
    h.share = share;
    h.protocol = protocol;
    s.handles[id] = h;
    *out = id;
    *protocol_out = protocol;
    // Evaluate reports how a reader is used, so status waits have to look again after a new
    // connection.
    s.cv.notify_all();
    return SCARD_S_SUCCESS;
}

LONG Reconnect(SCARDHANDLE card, DWORD share, DWORD preferred, DWORD initialization,
               LPDWORD protocol_out) {
    State& s = GetState();
    Lock lock(s.mu);
    LONG injected;
    if (Enter(s, Fn::kReconnect, &injected)) return injected;
    if (protocol_out == nullptr) return SCARD_E_INVALID_PARAMETER;
    Handle* h = nullptr;
    Reader* r = nullptr;
    LONG rv = CheckHandle(s, card, false, &h, &r);
    if (rv != SCARD_S_SUCCESS) return rv;
    if (!ValidDisposition(initialization)) return SCARD_E_INVALID_VALUE;
    // The wait may outlast the handle, its context or the reader, so the pointers found above are
    // stale afterwards and the check is repeated.
    if (!WaitForOtherTransaction(s, lock, r->id, card)) return SCARD_E_READER_UNAVAILABLE;
    rv = CheckHandle(s, card, false, &h, &r);
    if (rv != SCARD_S_SUCCESS) return rv;
    if (share != SCARD_SHARE_SHARED && share != SCARD_SHARE_EXCLUSIVE && share != SCARD_SHARE_DIRECT) {
        return SCARD_E_INVALID_VALUE;
    }
    const DWORD protocol = ChooseProtocol(preferred);
    if (share != SCARD_SHARE_DIRECT && protocol == SCARD_PROTOCOL_UNDEFINED) return SCARD_E_INVALID_VALUE;
    if (!r->card) return SCARD_E_NO_SMARTCARD;
    // Leaves out the handle itself, so a sole shared handle may turn exclusive, and an exclusive
    // one may keep its mode.
    rv = CheckSharing(s, *r, share, card);
    if (rv != SCARD_S_SUCCESS) return rv;
    // Taken over before the power steps: if the new card proves mute, the handle already belongs
    // to it but keeps its old share mode and protocol.
    if (h->card_serial != r->card_serial) {
        // A new card: the old card's transaction went with it.
        h->card_serial = r->card_serial;
    }
    if (initialization == SCARD_RESET_CARD) {
        ResetCardOf(*r);
        MarkOthersReset(s, *r, card);
    } else if (initialization == SCARD_UNPOWER_CARD) {
        // A cold reset, off and on again. SCARD_LEAVE_CARD and SCARD_EJECT_CARD fall through to
        // the last branch, which touches the card only if the service holds it to be unpowered.
        PowerDown(*r);
        PowerUp(*r);
        MarkOthersReset(s, *r, card);
    } else if (!r->powered) {
        PowerUp(*r);
    }
    if (r->mute) return SCARD_W_UNRESPONSIVE_CARD;
    h->reset = false;
    h->share = share;
    h->protocol = protocol;
    *protocol_out = protocol;
    s.cv.notify_all();
    return SCARD_S_SUCCESS;
}

// Finds the handle without CheckHandle, so a connection can still be closed after its card or
// reader is gone or its context has died.
LONG Disconnect(SCARDHANDLE card, DWORD disposition) {
    State& s = GetState();
    Lock lock(s.mu);
    LONG injected;
    if (Enter(s, Fn::kDisconnect, &injected)) return injected;
    auto it = s.handles.find(card);
    if (it == s.handles.end()) return SCARD_E_INVALID_HANDLE;
    if (!ValidDisposition(disposition)) return SCARD_E_INVALID_VALUE;
    const uint64_t reader_id = it->second.reader_id;
    // Leaving the card alone disturbs nobody and needs no wait. The answer is ignored, because a
    // reader that has gone is caught by the lookup further down.
    if (disposition != SCARD_LEAVE_CARD) WaitForOtherTransaction(s, lock, reader_id, card);
    // The handle may have gone with its context meanwhile.
    it = s.handles.find(card);
    if (it == s.handles.end()) return SCARD_E_INVALID_HANDLE;
    if (Reader* r = FindReaderById(s, reader_id)) {
        ReleaseLock(s, *r, card);
        // The serial test keeps a late disconnect from resetting or unpowering a card inserted
        // after the one this handle was made for.
        if (it->second.card_serial == r->card_serial) ApplyDisposition(s, *r, card, disposition);
    }
    s.handles.erase(it);
    s.cv.notify_all();
    return SCARD_S_SUCCESS;
}

LONG BeginTransaction(SCARDHANDLE card) {
    State& s = GetState();
    Lock lock(s.mu);
    // Held before the call is counted, so CallCount shows a stopped call only after it has gone
    // on.
    WaitIfHeld(s, lock, Fn::kBeginTransaction);
    LONG injected;
    if (Enter(s, Fn::kBeginTransaction, &injected)) return injected;
    for (;;) {
        Handle* h = nullptr;
        Reader* r = nullptr;
        // Checked on each round, so a waiter whose card is reset or pulled meanwhile gets that
        // result instead of a transaction.
        const LONG rv = CheckHandle(s, card, true, &h, &r);
        if (rv != SCARD_S_SUCCESS) return rv;
        if (r->lock_holder == 0 || r->lock_holder == card) {
            r->lock_holder = card;
            // Transactions nest: a handle that begins twice must end twice before another gets its
            // turn.
            ++r->lock_count;
            return SCARD_S_SUCCESS;
        }
        s.cv.wait(lock);
    }
}

LONG EndTransaction(SCARDHANDLE card, DWORD disposition) {
    State& s = GetState();
    Lock lock(s.mu);
    LONG injected;
    if (Enter(s, Fn::kEndTransaction, &injected)) return injected;
    if (!ValidDisposition(disposition)) return SCARD_E_INVALID_VALUE;
    Handle* h = nullptr;
    Reader* r = nullptr;
    // For a reset card this returns before the count is touched; the transaction stays open until
    // the handle reconnects and ends it, or is closed.
    const LONG rv = CheckHandle(s, card, true, &h, &r);
    if (rv != SCARD_S_SUCCESS) return rv;
    if (r->lock_holder == 0) return SCARD_E_NOT_TRANSACTED;
    if (r->lock_holder != card) return SCARD_E_SHARING_VIOLATION;
    // Applied at each level, not just the outermost one, and before the lock is let go, so a
    // waiting handle finds the card already reset.
    ApplyDisposition(s, *r, card, disposition);
    if (--r->lock_count == 0) {
        r->lock_holder = 0;
        s.cv.notify_all();
    }
    return SCARD_S_SUCCESS;
}

// Declared ahead because Transmit needs it; the definition sits with the control functions in the
// same unnamed namespace.
void TakeCardOut(Reader& r);

// Works in three steps: validate and copy what is needed under the state mutex, run the exchange
// under the card's io lock alone, then retake the state mutex, validate again and deliver the
// answer. A slow card thus does not hold up calls that need no access to it.
LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* send_pci, LPCBYTE send, DWORD send_len,
              SCARD_IO_REQUEST* recv_pci, LPBYTE recv, LPDWORD recv_len) {
    State& s = GetState();
    Lock lock(s.mu);
    WaitIfHeld(s, lock, Fn::kTransmit);
    LONG injected;
    if (Enter(s, Fn::kTransmit, &injected)) return injected;
    if (send == nullptr || recv == nullptr || recv_len == nullptr || send_pci == nullptr) {
        return SCARD_E_INVALID_PARAMETER;
    }
    if (send_len == 0 || send_len > MAX_BUFFER_SIZE_EXTENDED) return SCARD_E_INVALID_PARAMETER;
    Handle* h = nullptr;
    Reader* r = nullptr;
    LONG rv = CheckHandle(s, card, true, &h, &r);
    if (rv != SCARD_S_SUCCESS) return rv;
    // Unlike Connect and BeginTransaction, an exchange does not wait for another handle's
    // transaction but fails at once.
    if (r->lock_holder != 0 && r->lock_holder != card) return SCARD_E_SHARING_VIOLATION;
    if (send_pci->dwProtocol != h->protocol) return SCARD_E_PROTO_MISMATCH;
    const DWORD protocol = h->protocol;
    const uint64_t serial = r->card_serial;
    // These shared copies keep the endpoint and its mutex alive if the card or the whole reader is
    // removed during the exchange.
    std::shared_ptr<CardEndpoint> endpoint = r->card;
    std::shared_ptr<std::mutex> io = r->io;
    const std::vector<uint8_t> apdu(send, send + send_len);
    lock.unlock();

    std::vector<uint8_t> answer;
    std::vector<uint8_t> atr_after_reset;
    bool left_reader = false;
    bool unpowered = false;
    {
        // Taken with the state mutex released, and released before that is taken again below.
        // Locking the state mutex inside this block would reverse the lock order and could
        // deadlock with PowerUp.
        std::lock_guard<std::mutex> io_lock(*io);
        answer = endpoint->Transmit(apdu);
        // An empty answer means the card did not reply normally; the reasons are read under the
        // same io lock so that they belong to this exchange.
        if (answer.empty()) {
            atr_after_reset = endpoint->Atr();
            left_reader = endpoint->LeftReader();
            unpowered = !endpoint->Powered();
        }
    }

    lock.lock();
    rv = CheckHandle(s, card, true, &h, &r);
    if (rv != SCARD_S_SUCCESS) return rv;
    // Catches a handle that was reconnected to a new card during the exchange: it passes the check
    // above, but the answer came from the old card.
    if (r->card_serial != serial) return SCARD_W_REMOVED_CARD;
    // The three causes of an empty answer are tried in order: out of the reader, without power,
    // and finally a reset.
    if (left_reader) {
        // The card tore itself out of the reader, as a pull does.
        TakeCardOut(*r);
        s.cv.notify_all();
        return SCARD_W_REMOVED_CARD;
    }
    if (unpowered) {
        // A card without power that the service believes powered (it was
        // taken out and put back unseen): the exchange fails in the reader.
        return SCARD_E_NOT_TRANSACTED;
    }
    if (answer.empty()) {
        // The card answered nothing: it reset itself. Every handle to it,
        // this one too, sees the reset until it reconnects.
        r->atr = std::move(atr_after_reset);
        // Worked out again from the new ATR, as Evaluate and Connect go by this flag.
        r->mute = r->atr.empty() || r->atr.size() > MAX_ATR_SIZE;
        MarkOthersReset(s, *r, 0);
        s.cv.notify_all();
        return SCARD_W_RESET_CARD;
    }
    if (!s.short_answers.empty()) {
        // Can only shorten: a cap of 1 turns a 2-byte answer into 1 byte, while a cap of 10 leaves
        // it whole. Either way one use is spent.
        answer.resize(std::min(answer.size(), s.short_answers.front().length));
        if (--s.short_answers.front().remaining == 0) s.short_answers.pop_front();
    }
    // The card has already run the command by now, so a caller that tries again with a larger
    // buffer sends it a second time.
    if (answer.size() > *recv_len) {
        *recv_len = answer.size();
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    // A cap of 0 yields a successful exchange with no bytes.
    if (!answer.empty()) std::memcpy(recv, answer.data(), answer.size());
    *recv_len = answer.size();
    if (recv_pci != nullptr) {
        // Uses the protocol noted before the exchange, as a Reconnect meanwhile may have changed
        // the handle's.
        recv_pci->dwProtocol = protocol;
        recv_pci->cbPciLength = sizeof(SCARD_IO_REQUEST);
    }
    return SCARD_S_SUCCESS;
}

LONG Status(SCARDHANDLE card, LPSTR name, LPDWORD name_len, LPDWORD state, LPDWORD protocol,
            LPBYTE atr, LPDWORD atr_len) {
    State& s = GetState();
    Lock lock(s.mu);
    LONG injected;
    if (Enter(s, Fn::kStatus, &injected)) return injected;
    Handle* h = nullptr;
    Reader* r = nullptr;
    LONG rv = CheckHandle(s, card, true, &h, &r);
    if (rv != SCARD_S_SUCCESS) return rv;
    // Written before the two copies, so these values reach the caller even when a buffer is too
    // short.
    if (state != nullptr) *state = r->powered ? kPoweredCardState : SCARD_PRESENT;
    if (protocol != nullptr) *protocol = h->protocol;
    rv = Deliver(r->name.c_str(), r->name.size() + 1, name, name_len);
    // A name buffer that is too short ends the call here, with the ATR outputs not written.
    if (rv != SCARD_S_SUCCESS) return rv;
    return Deliver(r->atr.data(), r->atr.size(), atr, atr_len);
}

LONG GetAttrib(SCARDHANDLE card, DWORD attribute, LPBYTE out, LPDWORD out_len) {
    State& s = GetState();
    Lock lock(s.mu);
    LONG injected;
    if (Enter(s, Fn::kGetAttrib, &injected)) return injected;
    // A null buffer with a length is allowed: Deliver then answers with the size alone.
    if (out_len == nullptr) return SCARD_E_INVALID_PARAMETER;
    Handle* h = nullptr;
    Reader* r = nullptr;
    const LONG rv = CheckHandle(s, card, true, &h, &r);
    if (rv != SCARD_S_SUCCESS) return rv;
    if (attribute == SCARD_ATTR_ATR_STRING) return Deliver(r->atr.data(), r->atr.size(), out, out_len);
    if (attribute == SCARD_ATTR_DEVICE_FRIENDLY_NAME_A) {
        return Deliver(r->name.c_str(), r->name.size() + 1, out, out_len);
    }
    return SCARD_E_UNSUPPORTED_FEATURE;
}

// Runs one call with no exception leaving the C interface.
template <typename F>
LONG Guarded(F&& call) {
    try {
        // The Lock inside the call is released as the stack unwinds, so a caught exception does
        // not leave the state mutex locked.
        return call();
    } catch (const std::bad_alloc&) {
        return SCARD_E_NO_MEMORY;
    } catch (...) {
        return SCARD_F_INTERNAL_ERROR;
    }
}

}  // namespace

// --- the test control interface ---

void Reset() {
    State& s = GetState();
    Lock lock(s.mu);
    s.service_up = true;
    // Threads that are still waiting lose their context or reader this way, and end with an error
    // once they wake.
    s.readers.clear();
    s.contexts.clear();
    s.handles.clear();
    for (auto& queue : s.injections) queue.clear();
    s.short_answers.clear();
    for (auto& count : s.calls) count = 0;
    // held_status_waits is not zeroed: the stopped threads take themselves off when they wake, and
    // would otherwise drive the unsigned count below 0.
    s.hold_status_waits = false;
    s.hold_fn = Fn::kCount;
    s.hold_skip = 0;
    // Lets a call that is stopped now go on, and leaves no go-ahead behind when none is.
    s.hold_go = s.hold_stopped;
    s.cv.notify_all();
}

// Adding a name that exists does nothing, so the reader keeps its card, counter and handles.
void AddReader(const std::string& reader) {
    State& s = GetState();
    Lock lock(s.mu);
    if (FindReader(s, reader.c_str()) != nullptr) return;
    Reader r;
    r.id = s.next_reader_id++;
    r.name = reader;
    s.readers.push_back(std::move(r));
    s.cv.notify_all();
}

// Handles to the reader stay in the map and report SCARD_E_READER_UNAVAILABLE until they are
// closed.
void RemoveReader(const std::string& reader) {
    State& s = GetState();
    Lock lock(s.mu);
    for (auto it = s.readers.begin(); it != s.readers.end(); ++it) {
        if (it->name == reader) {
            s.readers.erase(it);
            s.cv.notify_all();
            return;
        }
    }
}

namespace {

// A pulled card is not told: it may be busy with an exchange, and the
// power-on at its next insertion drops its volatile state anyway.
void TakeCardOut(Reader& r) {
    // An empty reader returns without a counter step, so inserting into it counts as one event.
    if (!r.card) return;
    r.card.reset();
    // No handle to the pulled card has serial 0, so those handles now report SCARD_W_REMOVED_CARD.
    r.card_serial = 0;
    r.atr.clear();
    r.mute = false;
    // The transaction ends with the card. There is no State here to signal, so callers must
    // notify, or handles waiting for the lock would sleep on.
    r.lock_holder = 0;
    r.lock_count = 0;
    Bump(r);
}

}  // namespace

// Replaces any card already present, which counts as a removal and an insertion: the counter goes
// from 4 to 6, but from 4 to 5 for an empty reader.
bool InsertCard(const std::string& reader, std::shared_ptr<CardEndpoint> card) {
    State& s = GetState();
    Lock lock(s.mu);
    Reader* r = FindReader(s, reader.c_str());
    if (r == nullptr || !card) return false;
    TakeCardOut(*r);
    // A fresh io lock: an exchange still running on the old card must not
    // hold up the new one.
    r->io = std::make_shared<std::mutex>();
    r->card = std::move(card);
    // Given per insertion, not per endpoint: the same card put back gets a new serial, and its old
    // handles still count as removed.
    r->card_serial = s.next_card_serial++;
    PowerUp(*r);
    Bump(*r);
    s.cv.notify_all();
    return true;
}

bool RemoveCard(const std::string& reader) {
    State& s = GetState();
    Lock lock(s.mu);
    Reader* r = FindReader(s, reader.c_str());
    if (r == nullptr) return false;
    TakeCardOut(*r);
    s.cv.notify_all();
    return true;
}

// A null `card` puts the same endpoint back, and another one swaps it secretly. No waiter is
// notified, because nothing the service reports has changed.
bool PullAndReinsertUnseen(const std::string& reader, std::shared_ptr<CardEndpoint> card) {
    State& s = GetState();
    Lock lock(s.mu);
    Reader* r = FindReader(s, reader.c_str());
    if (r == nullptr || !r->card) return false;
    if (card) {
        r->io = std::make_shared<std::mutex>();
        r->card = std::move(card);
    }
    // The card comes back without power; the service, which saw nothing,
    // keeps its state, handles, transaction and event counter.
    std::lock_guard<std::mutex> io(*r->io);
    // Since r->powered stays true, Connect will not power the card up; a Reconnect with
    // SCARD_RESET_CARD or SCARD_UNPOWER_CARD reaches it again.
    r->card->PowerOff();
    return true;
}

// Acts like a reset by an outside party: no handle is spared. The event counter stays, so a status
// wait sees news only if the card turned mute or stopped being so.
bool ResetCard(const std::string& reader) {
    State& s = GetState();
    Lock lock(s.mu);
    Reader* r = FindReader(s, reader.c_str());
    if (r == nullptr || !r->card) return false;
    ResetCardOf(*r);
    MarkOthersReset(s, *r, 0);
    s.cv.notify_all();
    return true;
}

bool LeaveStaleLock(const std::string& reader) {
    State& s = GetState();
    Lock lock(s.mu);
    Reader* r = FindReader(s, reader.c_str());
    if (r == nullptr || r->lock_holder == 0) return false;
    // With this extra level, the holder's matching EndTransaction goes from 2 to 1 and the lock
    // stays. It clears when the handle or its context is closed or the card is taken out.
    ++r->lock_count;
    return true;
}

void StopService() {
    State& s = GetState();
    Lock lock(s.mu);
    s.service_up = false;
    // Marks the contexts that exist now, so they remain unusable after a restart; status and
    // transaction waiters wake to SCARD_E_NO_SERVICE or an unavailable reader.
    for (auto& entry : s.contexts) entry.second.dead = true;
    s.cv.notify_all();
}

void StartService() {
    State& s = GetState();
    Lock lock(s.mu);
    s.service_up = true;
    s.cv.notify_all();
}

void HoldStatusWaits() {
    State& s = GetState();
    Lock lock(s.mu);
    // Affects calls that start from now on; a wait already past the hold point carries on.
    s.hold_status_waits = true;
}

void ReleaseStatusWaits() {
    State& s = GetState();
    Lock lock(s.mu);
    s.hold_status_waits = false;
    s.cv.notify_all();
}

unsigned HeldStatusWaits() {
    State& s = GetState();
    Lock lock(s.mu);
    // The count goes up under the same mutex that the wait gives up, so once it is seen here the
    // thread has reached its wait. A released thread is still counted until it gets the mutex
    // back.
    return s.held_status_waits;
}

void HoldCall(Fn fn, unsigned skip) {
    // Only these two calls go through WaitIfHeld; arming any other function would never stop
    // anything.
    if (fn != Fn::kBeginTransaction && fn != Fn::kTransmit) return;
    State& s = GetState();
    Lock lock(s.mu);
    s.hold_fn = fn;
    s.hold_skip = skip;
}

bool WaitHeldCall(std::chrono::milliseconds bound) {
    State& s = GetState();
    Lock lock(s.mu);
    // A call that was told to go but has not yet run on does not count as held. Answers false when
    // the bound passes first.
    return s.cv.wait_for(lock, bound, [&s] { return s.hold_stopped && !s.hold_go; });
}

void ReleaseHeldCall() {
    State& s = GetState();
    Lock lock(s.mu);
    // Also disarms a hold that no call has reached yet.
    s.hold_fn = Fn::kCount;
    if (s.hold_stopped) s.hold_go = true;
    s.cv.notify_all();
}

void InjectResult(Fn fn, LONG result, unsigned count) {
    // kCount would index past the queue array, and a count of 0 would wrap when Enter decrements
    // it.
    if (fn == Fn::kCount || count == 0) return;
    State& s = GetState();
    Lock lock(s.mu);
    s.injections[static_cast<size_t>(fn)].push_back(Injection{result, count});
}

void InjectShortAnswer(size_t length, unsigned count) {
    if (count == 0) return;
    State& s = GetState();
    Lock lock(s.mu);
    // Not tied to a reader or handle: whichever exchange next brings back data uses it.
    s.short_answers.push_back(ShortAnswer{length, count});
}

// Drops queued results and length caps, but leaves call counts and holds as they are.
void ClearInjections() {
    State& s = GetState();
    Lock lock(s.mu);
    for (auto& queue : s.injections) queue.clear();
    s.short_answers.clear();
}

unsigned CallCount(Fn fn) {
    if (fn == Fn::kCount) return 0;
    State& s = GetState();
    Lock lock(s.mu);
    return s.calls[static_cast<size_t>(fn)];
}

void ResetCallCounts() {
    State& s = GetState();
    Lock lock(s.mu);
    for (auto& count : s.calls) count = 0;
}

unsigned EventCounter(const std::string& reader) {
    State& s = GetState();
    Lock lock(s.mu);
    const Reader* r = FindReader(s, reader.c_str());
    // 0 stands both for an unknown reader and for one without events so far.
    return r == nullptr ? 0 : r->event_counter;
}

}  // namespace pcsc_standin
}  // namespace vcard

// --- pcsc-lite's client interface ---

namespace standin = vcard::pcsc_standin;

extern "C" {

// The SCARD_PCI_T0, SCARD_PCI_T1 and SCARD_PCI_RAW macros point at these objects; Transmit
// compares their dwProtocol with the protocol of the handle.
const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

LONG SCardEstablishContext(DWORD dwScope, LPCVOID, LPCVOID, LPSCARDCONTEXT phContext) {
    return standin::Guarded([&] { return standin::EstablishContext(dwScope, phContext); });
}

LONG SCardReleaseContext(SCARDCONTEXT hContext) {
    return standin::Guarded([&] { return standin::ReleaseContext(hContext); });
}

LONG SCardIsValidContext(SCARDCONTEXT hContext) {
    return standin::Guarded([&] { return standin::IsValidContext(hContext); });
}

LONG SCardConnect(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode,
                  DWORD dwPreferredProtocols, LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol) {
    return standin::Guarded([&] {
        return standin::Connect(hContext, szReader, dwShareMode, dwPreferredProtocols, phCard,
                                pdwActiveProtocol);
    });
}

LONG SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols,
                    DWORD dwInitialization, LPDWORD pdwActiveProtocol) {
    return standin::Guarded([&] {
        return standin::Reconnect(hCard, dwShareMode, dwPreferredProtocols, dwInitialization,
                                  pdwActiveProtocol);
    });
}

LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition) {
    return standin::Guarded([&] { return standin::Disconnect(hCard, dwDisposition); });
}

LONG SCardBeginTransaction(SCARDHANDLE hCard) {
    return standin::Guarded([&] { return standin::BeginTransaction(hCard); });
}

LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition) {
    return standin::Guarded([&] { return standin::EndTransaction(hCard, dwDisposition); });
}

LONG SCardStatus(SCARDHANDLE hCard, LPSTR mszReaderName, LPDWORD pcchReaderLen, LPDWORD pdwState,
                 LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen) {
    return standin::Guarded([&] {
        return standin::Status(hCard, mszReaderName, pcchReaderLen, pdwState, pdwProtocol, pbAtr,
                               pcbAtrLen);
    });
}

LONG SCardGetStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout, SCARD_READERSTATE* rgReaderStates,
                          DWORD cReaders) {
    return standin::Guarded(
        [&] { return standin::GetStatusChange(hContext, dwTimeout, rgReaderStates, cReaders); });
}

// Answers without checking the handle, and is neither counted nor open to injection.
LONG SCardControl(SCARDHANDLE, DWORD, LPCVOID, DWORD, LPVOID, DWORD, LPDWORD) {
    return SCARD_E_UNSUPPORTED_FEATURE;
}

LONG SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci, LPCBYTE pbSendBuffer,
                   DWORD cbSendLength, SCARD_IO_REQUEST* pioRecvPci, LPBYTE pbRecvBuffer,
                   LPDWORD pcbRecvLength) {
    return standin::Guarded([&] {
        return standin::Transmit(hCard, pioSendPci, pbSendBuffer, cbSendLength, pioRecvPci,
                                 pbRecvBuffer, pcbRecvLength);
    });
}

LONG SCardListReaderGroups(SCARDCONTEXT hContext, LPSTR mszGroups, LPDWORD pcchGroups) {
    return standin::Guarded([&] {
        // The written NUL and the literal's own terminator together close the multi-string; sizeof
        // counts both, giving 22 bytes.
        static const char kGroups[] = "SCard$DefaultReaders\0";
        standin::State& s = standin::GetState();
        standin::Lock lock(s.mu);
        const LONG rv = standin::CheckContext(s, hContext);
        if (rv != SCARD_S_SUCCESS) return rv;
        // The lambda's return type is deduced, so each return must have the same type as `rv`; the
        // cast ensures that.
        if (pcchGroups == nullptr) return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
        return standin::Deliver(kGroups, sizeof(kGroups), mszGroups, pcchGroups);
    });
}

// The reader group argument is ignored, so the full list is delivered whatever group is named.
LONG SCardListReaders(SCARDCONTEXT hContext, LPCSTR, LPSTR mszReaders, LPDWORD pcchReaders) {
    return standin::Guarded([&] { return standin::ListReaders(hContext, mszReaders, pcchReaders); });
}

LONG SCardFreeMemory(SCARDCONTEXT, LPCVOID pvMem) {
    // Matches the malloc in Deliver. A null pointer is harmless, as free ignores it.
    std::free(const_cast<void*>(pvMem));
    return SCARD_S_SUCCESS;
}

LONG SCardCancel(SCARDCONTEXT hContext) {
    return standin::Guarded([&] { return standin::Cancel(hContext); });
}

LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr, LPDWORD pcbAttrLen) {
    return standin::Guarded([&] { return standin::GetAttrib(hCard, dwAttrId, pbAttr, pcbAttrLen); });
}

LONG SCardSetAttrib(SCARDHANDLE, DWORD, LPCBYTE, DWORD) { return SCARD_E_UNSUPPORTED_FEATURE; }

const char* pcsc_stringify_error(const LONG pcscError) {
    struct Name {
        LONG code;
        const char* text;
    };
    static const Name kNames[] = {
        {SCARD_S_SUCCESS, "Command successful."},
        {SCARD_E_CANCELLED, "Command cancelled."},
        {SCARD_E_INVALID_HANDLE, "Invalid handle."},
        {SCARD_E_INVALID_PARAMETER, "Invalid parameter given."},
        {SCARD_E_NO_MEMORY, "Not enough memory."},
        {SCARD_E_INSUFFICIENT_BUFFER, "Insufficient buffer."},
        {SCARD_E_UNKNOWN_READER, "Unknown reader specified."},
        {SCARD_E_TIMEOUT, "Command timeout."},
        {SCARD_E_SHARING_VIOLATION, "Sharing violation."},
        {SCARD_E_NO_SMARTCARD, "No smart card inserted."},
        {SCARD_E_PROTO_MISMATCH, "Card protocol mismatch."},
        {SCARD_E_NOT_TRANSACTED, "Transaction failed."},
        {SCARD_E_READER_UNAVAILABLE, "Reader is unavailable."},
        {SCARD_E_INVALID_VALUE, "Invalid value given."},
        {SCARD_E_NO_SERVICE, "Service not available."},
        {SCARD_E_SERVICE_STOPPED, "Service was stopped."},
        {SCARD_E_NO_READERS_AVAILABLE, "Cannot find a smart card reader."},
        {SCARD_E_UNSUPPORTED_FEATURE, "Feature not supported."},
        {SCARD_F_COMM_ERROR, "RPC transport error."},
        {SCARD_F_INTERNAL_ERROR, "Internal error."},
        {SCARD_W_UNRESPONSIVE_CARD, "Card is unresponsive."},
        {SCARD_W_UNPOWERED_CARD, "Card is unpowered."},
        {SCARD_W_RESET_CARD, "Card was reset."},
        {SCARD_W_REMOVED_CARD, "Card was removed."},
    };
    for (const Name& name : kNames) {
        if (name.code == pcscError) return name.text;
    }
    // One buffer per thread, so threads do not overwrite each other's text; a later unknown code
    // on the same thread does. The caller must not free the result.
    static thread_local char unknown[40];
    // Where LONG has 64 bits, a negative code is sign-extended; the mask cuts it back to 8 hex
    // digits. The text then takes 26 bytes with its terminator, within the 40.
    std::snprintf(unknown, sizeof(unknown), "Unknown error: 0x%08lX",
                  static_cast<unsigned long>(pcscError) & 0xFFFFFFFFUL);
    return unknown;
}

}  // extern "C"
