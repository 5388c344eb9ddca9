// The in-process PC/SC stand-in behaves like pcsc-lite towards a client:
// status changes, card events on open handles, injected failures and
// transactions across threads.
#include <PCSC/reader.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "vcard/card.h"
#include "vcard/card_settings.h"
#include "vcard/test/transport_fake_card.h"
#include "vcard/transport/pcsc_standin.h"

namespace {

namespace standin = vcard::pcsc_standin;
using vcard_test::FakeCard;

// Kept as arrays, not pointers: sizeof(kReaderA) is 24 with the closing NUL, the name length
// SCardStatus has to report, and tests tell readers apart by comparing c.reader with kReaderA by
// address.
const char kReaderA[] = "Orlimar KavelWren 00 00";
const char kReaderB[] = "ZR  KavelWrenRiro 00 00";
// The special reader name that PC/SC clients watch to learn of changes in the reader list. It
// stands for no slot, so the upper half of its event state carries the number of readers instead
// of a card event count.
const char kPnp[] = "\\\\?PnP?\\Notification";
// The fake card answers every APDU alike, so what counts here is only that the command is not
// empty: a zero-length send is refused before it reaches the card.
const std::vector<uint8_t> kSelect = {0x00, 0xA4, 0x04, 0x00, 0x00};
// Bounds for waits on other threads: long enough never to fire on a loaded
// machine, except where a test checks that something does not happen.
constexpr int kGenerousMs = 10000;
// Passing tests sit out this whole time at each check, so it is kept short. A waiter thread that
// has not started yet looks blocked too, so a slow machine cannot make such a check fail, only
// make it prove less.
constexpr auto kStillBlocked = std::chrono::milliseconds(100);

// dwEventState holds two values: SCARD_STATE_* flags in the low 16 bits and an event count above
// them. With one insertion behind it, a present card reads 0x00010022, which gives 1 here. Flag
// checks mask with 0xFFFF for the same reason.
unsigned Counter(DWORD event_state) { return static_cast<unsigned>(event_state >> 16); }

class StandinTest : public ::testing::Test {
protected:
    void SetUp() override {
        standin::Reset();
        standin::AddReader(kReaderA);
        standin::AddReader(kReaderB);
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx_), SCARD_S_SUCCESS);
    }
    void TearDown() override { standin::Reset(); }

    std::shared_ptr<FakeCard> Insert(const char* reader, uint8_t tag = 0x01) {
        auto card = std::make_shared<FakeCard>(tag);
        EXPECT_TRUE(standin::InsertCard(reader, card));
        return card;
    }
    // Offers both protocols and checks that T=1 is picked, because Send passes SCARD_PCI_T1 and
    // would fail with a protocol mismatch on a T=0 handle.
    SCARDHANDLE Connect(SCARDCONTEXT ctx, const char* reader, DWORD share = SCARD_SHARE_SHARED) {
        SCARDHANDLE h = 0;
        DWORD protocol = 0;
        EXPECT_EQ(SCardConnect(ctx, reader, share, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &protocol),
                  SCARD_S_SUCCESS);
        EXPECT_EQ(protocol, static_cast<DWORD>(SCARD_PROTOCOL_T1));
        return h;
    }
    // One APDU; the answer lands in `answer`.
    LONG Send(SCARDHANDLE h, std::vector<uint8_t>* answer = nullptr,
              const std::vector<uint8_t>& apdu = kSelect) {
        // Room for the longest answer to a short APDU: 256 data bytes and 2 status bytes.
        uint8_t buf[258];
        DWORD len = sizeof(buf);
        const LONG rv = SCardTransmit(h, SCARD_PCI_T1, apdu.data(), apdu.size(), nullptr, buf, &len);
        // After a failed call len need not describe anything written to buf, so the answer is made
        // empty rather than filled with uninitialised bytes.
        if (answer != nullptr) answer->assign(buf, buf + (rv == SCARD_S_SUCCESS ? len : 0));
        return rv;
    }
    // SCARD_STATE_UNAWARE says that the caller knows nothing yet, which makes the next status call
    // answer at once. The struct only borrows the name pointer, so the name must outlive it;
    // literals and the constants above do.
    SCARD_READERSTATE State(const char* reader, DWORD current = SCARD_STATE_UNAWARE) {
        SCARD_READERSTATE st{};
        st.szReader = reader;
        st.dwCurrentState = current;
        return st;
    }

    SCARDCONTEXT ctx_ = 0;
};

// --- contexts and reader lists ---

TEST_F(StandinTest, ListsReadersAsMultiStringWithPcscBufferRules) {
    // A multi-string: each name with its own NUL, then one more NUL to end the list, here 24 + 24
    // + 1 = 49 bytes. The NULs are added as characters because appending the literal "\0" would
    // add nothing.
    const std::string expected = std::string(kReaderA) + '\0' + kReaderB + '\0' + '\0';
    DWORD len = 0;
    // A null buffer is a question for the size only; the client then allocates and calls again.
    ASSERT_EQ(SCardListReaders(ctx_, nullptr, nullptr, &len), SCARD_S_SUCCESS);
    EXPECT_EQ(len, expected.size());

    // One byte short, 48 for 49. The call must refuse and still report the full size, so that a
    // client can retry with the right buffer.
    std::vector<char> small(len - 1);
    DWORD small_len = small.size();
    EXPECT_EQ(SCardListReaders(ctx_, nullptr, small.data(), &small_len), SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(small_len, expected.size());

    // With SCARD_AUTOALLOCATE the library allocates the list and stores its address through the
    // buffer argument, hence the cast of a char** to LPSTR. The memory belongs to the library and
    // goes back through SCardFreeMemory.
    char* allocated = nullptr;
    DWORD auto_len = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCardListReaders(ctx_, nullptr, reinterpret_cast<LPSTR>(&allocated), &auto_len),
              SCARD_S_SUCCESS);
    // Built with an explicit length, since a string made from the pointer alone would stop at the
    // NUL after the first name.
    EXPECT_EQ(std::string(allocated, auto_len), expected);
    EXPECT_EQ(SCardFreeMemory(ctx_, allocated), SCARD_S_SUCCESS);

    // With no reader left the answer is an error of its own, not a success with an empty list.
    standin::RemoveReader(kReaderA);
    standin::RemoveReader(kReaderB);
    EXPECT_EQ(SCardListReaders(ctx_, nullptr, nullptr, &len), SCARD_E_NO_READERS_AVAILABLE);
}

TEST_F(StandinTest, ContextLifecycleAndService) {
    SCARDCONTEXT other = 0;
    // An unknown scope is a bad value, while a missing output pointer is a bad parameter; clients
    // see two different codes.
    EXPECT_EQ(SCardEstablishContext(7, nullptr, nullptr, &other), SCARD_E_INVALID_VALUE);
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, nullptr),
              SCARD_E_INVALID_PARAMETER);
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &other), SCARD_S_SUCCESS);
    EXPECT_NE(other, ctx_);
    EXPECT_EQ(SCardIsValidContext(other), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardReleaseContext(other), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardIsValidContext(other), SCARD_E_INVALID_HANDLE);
    // A released context stays invalid, so a second release is reported and not silently accepted.
    EXPECT_EQ(SCardReleaseContext(other), SCARD_E_INVALID_HANDLE);

    // A stopped service kills the contexts it had; new ones come only after
    // it is back.
    standin::StopService();
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &other), SCARD_E_NO_SERVICE);
    // The variable last held the released context, so the zero shows that the failed call cleared
    // its output.
    EXPECT_EQ(other, 0);
    DWORD len = 0;
    EXPECT_EQ(SCardListReaders(ctx_, nullptr, nullptr, &len), SCARD_E_NO_SERVICE);
    standin::StartService();
    // As pcsc-lite's client answers: only the service knows the context died.
    EXPECT_EQ(SCardIsValidContext(ctx_), SCARD_S_SUCCESS);
    // The restarted service does not take back contexts from before the stop. A client has to
    // establish a new one, as the next lines do, even though the local validity check still
    // passes.
    EXPECT_EQ(SCardListReaders(ctx_, nullptr, nullptr, &len), SCARD_E_NO_SERVICE);
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &other), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardListReaders(other, nullptr, nullptr, &len), SCARD_S_SUCCESS);
}

// --- status changes ---

TEST_F(StandinTest, UnawareStateIsAnsweredAtOnce) {
    auto card = Insert(kReaderA);
    // One entry for each answer a reader can give: card present, empty, and not known at all. The
    // time-out of 0 is enough because none of the entries claims a known state.
    SCARD_READERSTATE states[] = {State(kReaderA), State(kReaderB), State("No Such Reader 00 00")};
    ASSERT_EQ(SCardGetStatusChange(ctx_, 0, states, 3), SCARD_S_SUCCESS);

    EXPECT_EQ(states[0].dwEventState & 0xFFFF, static_cast<DWORD>(SCARD_STATE_PRESENT | SCARD_STATE_CHANGED));
    // The insertion above is the only event since the reader was added.
    EXPECT_EQ(Counter(states[0].dwEventState), 1u);
    const std::vector<uint8_t> atr = card->Atr();
    ASSERT_EQ(states[0].cbAtr, atr.size());
    EXPECT_EQ(0, std::memcmp(states[0].rgbAtr, atr.data(), atr.size()));

    EXPECT_EQ(states[1].dwEventState & 0xFFFF, static_cast<DWORD>(SCARD_STATE_EMPTY | SCARD_STATE_CHANGED));
    EXPECT_EQ(states[1].cbAtr, 0u);
    // Compared without the mask, so the upper half must be zero as well: a reader that does not
    // exist has no event count.
    EXPECT_EQ(states[2].dwEventState,
              static_cast<DWORD>(SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE | SCARD_STATE_CHANGED));
}

TEST_F(StandinTest, NoChangeTimesOut) {
    Insert(kReaderA);
    SCARD_READERSTATE st = State(kReaderA);
    ASSERT_EQ(SCardGetStatusChange(ctx_, 0, &st, 1), SCARD_S_SUCCESS);
    // The usual client loop: hand back the last event state as the current one, without the
    // CHANGED bit. The event count goes back with it, so the next call can compare both halves.
    st.dwCurrentState = st.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    EXPECT_EQ(SCardGetStatusChange(ctx_, 20, &st, 1), SCARD_E_TIMEOUT);
    // On a time-out the event state is still filled in. It repeats the known state without the
    // CHANGED bit, so a client can feed it into the next call unchanged.
    EXPECT_EQ(st.dwEventState, st.dwCurrentState);

    // An unknown reader already known as unknown is no news either.
    SCARD_READERSTATE unknown = State("No Such Reader", SCARD_STATE_UNKNOWN);
    EXPECT_EQ(SCardGetStatusChange(ctx_, 0, &unknown, 1), SCARD_E_TIMEOUT);
    // Ignored readers only: nothing to wait for.
    SCARD_READERSTATE ignored = State(kReaderA, SCARD_STATE_IGNORE);
    // The infinite time-out makes this strict: if ignored entries were waited on, the call would
    // not come back and the test would hang.
    EXPECT_EQ(SCardGetStatusChange(ctx_, INFINITE, &ignored, 1), SCARD_S_SUCCESS);
}

// A waiter blocked without time-out is woken by each kind of event, and
// sees the state pcsc-lite would report.
struct WakeCase {
    // Used in SCOPED_TRACE, so that a failure inside the loop names its row.
    const char* name;
    bool card_before;                 // a card is in reader A before the wait
    void (*event)();                  // what another thread does
    const char* watched;              // the reader watched (A unless noted)
    // Compared only when the wait succeeds; rows that expect an error are judged by expected_rv
    // alone.
    DWORD expected_low;               // the low half of dwEventState
    LONG expected_rv;
};

// In each row card_before must agree with the event: a removal needs a card to remove, and an
// insertion is only a plain change from empty to present when the reader starts empty.
const WakeCase kWakeCases[] = {
    {"insertion", false,
     [] { standin::InsertCard(kReaderA, std::make_shared<FakeCard>()); },
     kReaderA, SCARD_STATE_PRESENT | SCARD_STATE_CHANGED, SCARD_S_SUCCESS},
    {"removal", true, [] { standin::RemoveCard(kReaderA); }, kReaderA,
     SCARD_STATE_EMPTY | SCARD_STATE_CHANGED, SCARD_S_SUCCESS},
    {"reader removed", true, [] { standin::RemoveReader(kReaderA); }, kReaderA,
     SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE | SCARD_STATE_CHANGED, SCARD_S_SUCCESS},
    {"reader added", false, [] { standin::AddReader("New Reader 00 00"); }, kPnp,
     SCARD_STATE_CHANGED, SCARD_S_SUCCESS},
    {"service stopped", true, [] { standin::StopService(); }, kReaderA, SCARD_STATE_PRESENT,
     SCARD_E_NO_SERVICE},
};

TEST_F(StandinTest, BlockedWaitWakesOnEvents) {
    for (const WakeCase& c : kWakeCases) {
        SCOPED_TRACE(c.name);
        // Every row starts from nothing, since the rows remove readers and stop the service. The
        // reset also ends the fixture's context, which is why the loop opens its own, and it
        // leaves just one reader, so adding another gives a count of 2.
        standin::Reset();
        standin::AddReader(kReaderA);
        SCARDCONTEXT ctx = 0;
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
        if (c.card_before) standin::InsertCard(kReaderA, std::make_shared<FakeCard>());

        SCARD_READERSTATE st = State(c.watched);
        // This first call learns the baseline. Without it the second call would return at once, as
        // the state would still be unaware.
        ASSERT_EQ(SCardGetStatusChange(ctx, 0, &st, 1), SCARD_S_SUCCESS);
        st.dwCurrentState = st.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
        const DWORD counter_before = Counter(st.dwEventState);

        // The waiting thread writes to st and ctx is captured by reference too, so neither may be
        // touched here until the future is ready.
        auto waiter = std::async(std::launch::async,
                                 [&] { return SCardGetStatusChange(ctx, INFINITE, &st, 1); });
        // Shows that the wait really blocks, so that its later return can be put down to the event
        // and not to a stale baseline.
        EXPECT_EQ(waiter.wait_for(kStillBlocked), std::future_status::timeout);
        c.event();
        ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(kGenerousMs)), std::future_status::ready);
        EXPECT_EQ(waiter.get(), c.expected_rv);
        if (c.expected_rv != SCARD_S_SUCCESS) continue;
        EXPECT_EQ(st.dwEventState & 0xFFFF, c.expected_low);
        // Compared by address, which works because the table stores the kPnp array itself.
        if (c.watched == kPnp) {
            EXPECT_EQ(Counter(st.dwEventState), 2u);  // the number of readers
        } else if (c.expected_low & (SCARD_STATE_PRESENT | SCARD_STATE_EMPTY)) {
            // Exactly one event was added: for the removal row the count goes from 1, the
            // insertion, to 2. The row whose reader vanishes is left out, as there is no reader
            // left to count for.
            EXPECT_EQ(Counter(st.dwEventState), counter_before + 1);
        }
    }
}

TEST_F(StandinTest, CancelWakesOnlyItsOwnContext) {
    SCARDCONTEXT other = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &other), SCARD_S_SUCCESS);
    // Empty with a count of zero is exactly the state after SetUp, so both calls have nothing to
    // report and block without a first call to learn the baseline.
    SCARD_READERSTATE mine = State(kReaderA, SCARD_STATE_EMPTY);
    SCARD_READERSTATE theirs = State(kReaderA, SCARD_STATE_EMPTY);
    auto my_wait = std::async(std::launch::async, [&] { return SCardGetStatusChange(ctx_, INFINITE, &mine, 1); });
    auto their_wait = std::async(std::launch::async,
                                 [&] { return SCardGetStatusChange(other, INFINITE, &theirs, 1); });
    EXPECT_EQ(my_wait.wait_for(kStillBlocked), std::future_status::timeout);

    EXPECT_EQ(SCardCancel(ctx_), SCARD_S_SUCCESS);
    ASSERT_EQ(my_wait.wait_for(std::chrono::milliseconds(kGenerousMs)), std::future_status::ready);
    EXPECT_EQ(my_wait.get(), SCARD_E_CANCELLED);
    // The other context watches the same reader, so a cancel that woke waiters by reader, or woke
    // them all, would show up here.
    EXPECT_EQ(their_wait.wait_for(kStillBlocked), std::future_status::timeout);

    // Proves that the second waiter was still working and not merely stuck: a real event ends it
    // with success.
    Insert(kReaderA);
    ASSERT_EQ(their_wait.wait_for(std::chrono::milliseconds(kGenerousMs)), std::future_status::ready);
    EXPECT_EQ(their_wait.get(), SCARD_S_SUCCESS);
    // A cancel with nobody waiting is not kept for a later wait.
    EXPECT_EQ(SCardCancel(ctx_), SCARD_S_SUCCESS);
    // The state reported to the other context serves as the baseline here, since both contexts
    // watch the same reader. With nothing new to report, a cancel kept from before would be the
    // only reason not to time out.
    SCARD_READERSTATE st = State(kReaderA, theirs.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED));
    EXPECT_EQ(SCardGetStatusChange(ctx_, 10, &st, 1), SCARD_E_TIMEOUT);
}

TEST_F(StandinTest, EventCounterRevealsAQuickSwap) {
    Insert(kReaderA, 0x01);
    SCARD_READERSTATE st = State(kReaderA);
    ASSERT_EQ(SCardGetStatusChange(ctx_, 0, &st, 1), SCARD_S_SUCCESS);
    st.dwCurrentState = st.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);

    // Out and in again between two calls: the low half is the same as
    // before, only the counter tells.
    standin::RemoveCard(kReaderA);
    // Removal and insertion count as an event each, so the counter goes from 1 to 3 while the
    // flags return to plain PRESENT. A client that compared only the flags would keep talking to
    // what it takes for the old card.
    Insert(kReaderA, 0x02);
    ASSERT_EQ(SCardGetStatusChange(ctx_, 0, &st, 1), SCARD_S_SUCCESS);
    EXPECT_EQ(st.dwEventState & 0xFFFF, static_cast<DWORD>(SCARD_STATE_PRESENT | SCARD_STATE_CHANGED));
    EXPECT_EQ(Counter(st.dwEventState), Counter(st.dwCurrentState) + 2);
    EXPECT_EQ(Counter(st.dwEventState), standin::EventCounter(kReaderA));
}

TEST_F(StandinTest, InUseAndExclusiveFollowConnections) {
    Insert(kReaderA);
    SCARD_READERSTATE st = State(kReaderA);
    // Connected before the first status call, so the baseline already carries the INUSE flag.
    const SCARDHANDLE h = Connect(ctx_, kReaderA);
    ASSERT_EQ(SCardGetStatusChange(ctx_, 0, &st, 1), SCARD_S_SUCCESS);
    EXPECT_EQ(st.dwEventState & 0xFFFF,
              static_cast<DWORD>(SCARD_STATE_PRESENT | SCARD_STATE_INUSE | SCARD_STATE_CHANGED));

    // Leaving the card is news for whoever saw it in use.
    st.dwCurrentState = st.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    auto waiter = std::async(std::launch::async, [&] { return SCardGetStatusChange(ctx_, INFINITE, &st, 1); });
    EXPECT_EQ(waiter.wait_for(kStillBlocked), std::future_status::timeout);
    // Closing the only handle drops INUSE while the card stays in place, and that alone must wake
    // the waiter.
    EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(kGenerousMs)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), SCARD_S_SUCCESS);
    EXPECT_EQ(st.dwEventState & 0xFFFF, static_cast<DWORD>(SCARD_STATE_PRESENT | SCARD_STATE_CHANGED));

    const SCARDHANDLE ex = Connect(ctx_, kReaderA, SCARD_SHARE_EXCLUSIVE);
    // Back to unaware, so that the next call reports the state as it is, whatever the earlier
    // baseline said.
    st.dwCurrentState = SCARD_STATE_UNAWARE;
    ASSERT_EQ(SCardGetStatusChange(ctx_, 0, &st, 1), SCARD_S_SUCCESS);
    EXPECT_TRUE(st.dwEventState & SCARD_STATE_EXCLUSIVE);
    SCARDHANDLE second = 0;
    DWORD protocol = 0;
    // Against an exclusive connection a second one is refused at once. This differs from a
    // connection attempt during a transaction, which waits for the transaction to end.
    EXPECT_EQ(SCardConnect(ctx_, kReaderA, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &second, &protocol),
              SCARD_E_SHARING_VIOLATION);
    EXPECT_EQ(SCardDisconnect(ex, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

TEST_F(StandinTest, MuteCardIsPresentButUnusable) {
    // The empty ATR is what makes the card mute: it sits in the reader but has given no answer to
    // reset.
    ASSERT_TRUE(standin::InsertCard(kReaderA, std::make_shared<FakeCard>(0x01, std::vector<uint8_t>{})));
    SCARD_READERSTATE st = State(kReaderA);
    ASSERT_EQ(SCardGetStatusChange(ctx_, 0, &st, 1), SCARD_S_SUCCESS);
    EXPECT_EQ(st.dwEventState & 0xFFFF,
              static_cast<DWORD>(SCARD_STATE_PRESENT | SCARD_STATE_MUTE | SCARD_STATE_CHANGED));
    EXPECT_EQ(st.cbAtr, 0u);
    SCARDHANDLE h = 0;
    DWORD protocol = 0;
    EXPECT_EQ(SCardConnect(ctx_, kReaderA, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &h, &protocol),
              SCARD_W_UNRESPONSIVE_CARD);
}

// --- connections and card events ---

TEST_F(StandinTest, ConnectAndTransmitReachTheRightCard) {
    auto a = Insert(kReaderA, 0xA1);
    auto b = Insert(kReaderB, 0xB1);
    // Insertion itself powers the card, before any client connects, which is how its ATR can be
    // reported to a status call without a connection.
    EXPECT_EQ(a->power_ons(), 1u);

    // Rows that expect an error stop after the connect; for the others the protocol is the one
    // that must be chosen from the preferred mask.
    struct Case {
        const char* reader;
        DWORD preferred;
        LONG rv;
        DWORD protocol;
    };
    // When both protocols are offered T=1 wins, and T=0 is used only when it is offered alone. An
    // empty mask is refused in shared mode, though a direct connection may pass 0.
    const Case kCases[] = {
        {kReaderA, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_S_SUCCESS, SCARD_PROTOCOL_T1},
        {kReaderB, SCARD_PROTOCOL_T0, SCARD_S_SUCCESS, SCARD_PROTOCOL_T0},
        {"Missing Reader", SCARD_PROTOCOL_T1, SCARD_E_UNKNOWN_READER, 0},
        {kReaderA, 0, SCARD_E_INVALID_VALUE, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.reader) + " " + std::to_string(c.preferred));
        SCARDHANDLE h = 0;
        DWORD protocol = 0;
        ASSERT_EQ(SCardConnect(ctx_, c.reader, SCARD_SHARE_SHARED, c.preferred, &h, &protocol), c.rv);
        if (c.rv != SCARD_S_SUCCESS) continue;
        EXPECT_EQ(protocol, c.protocol);
        // The PCI names the protocol of the exchange and has to match the one the handle was
        // connected with.
        const SCARD_IO_REQUEST* pci = c.protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
        uint8_t buf[16];
        DWORD len = sizeof(buf);
        SCARD_IO_REQUEST recv_pci{};
        ASSERT_EQ(SCardTransmit(h, pci, kSelect.data(), kSelect.size(), &recv_pci, buf, &len), SCARD_S_SUCCESS);
        // The tag in the answer proves which card ran the command, so an exchange sent to the
        // wrong reader would be caught even with a good status.
        const uint8_t tag = c.reader == kReaderA ? 0xA1 : 0xB1;
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + len), (std::vector<uint8_t>{tag, 0x90, 0x00}));
        EXPECT_EQ(recv_pci.dwProtocol, c.protocol);

        // The wrong PCI, a short buffer, no APDU.
        len = sizeof(buf);
        const SCARD_IO_REQUEST* other = pci == SCARD_PCI_T1 ? SCARD_PCI_T0 : SCARD_PCI_T1;
        EXPECT_EQ(SCardTransmit(h, other, kSelect.data(), kSelect.size(), nullptr, buf, &len),
                  SCARD_E_PROTO_MISMATCH);
        // The answer is three bytes, so a buffer of two is too small; the call must then set len
        // to 3, the size needed.
        len = 2;
        EXPECT_EQ(SCardTransmit(h, pci, kSelect.data(), kSelect.size(), nullptr, buf, &len),
                  SCARD_E_INSUFFICIENT_BUFFER);
        EXPECT_EQ(len, 3u);
        // The failed call changed len, so it has to be set again. Otherwise the next call would
        // announce a buffer of 3 bytes.
        len = sizeof(buf);
        EXPECT_EQ(SCardTransmit(h, pci, kSelect.data(), 0, nullptr, buf, &len), SCARD_E_INVALID_PARAMETER);
        EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
        EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);
    }
    // The exchange whose answer did not fit reached the card too.
    EXPECT_EQ(a->apdus().size(), 2u);
    EXPECT_EQ(b->apdus().size(), 2u);
}

TEST_F(StandinTest, EmptyReaderTakesOnlyDirectConnections) {
    SCARDHANDLE h = 0;
    DWORD protocol = 0;
    EXPECT_EQ(SCardConnect(ctx_, kReaderA, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &h, &protocol),
              SCARD_E_NO_SMARTCARD);
    EXPECT_EQ(h, 0);
    // A direct connection talks to the reader, so it needs neither a card nor a protocol. The
    // calls after it show that such a handle still cannot do anything that needs a card.
    ASSERT_EQ(SCardConnect(ctx_, kReaderA, SCARD_SHARE_DIRECT, 0, &h, &protocol), SCARD_S_SUCCESS);
    uint8_t buf[8];
    DWORD len = sizeof(buf);
    // Built from the protocol the connection returned, so that the refusal below is about the
    // missing card and not about a PCI that does not match.
    SCARD_IO_REQUEST pci = {protocol, sizeof(SCARD_IO_REQUEST)};
    EXPECT_EQ(SCardTransmit(h, &pci, kSelect.data(), kSelect.size(), nullptr, buf, &len), SCARD_E_NO_SMARTCARD);
    EXPECT_EQ(SCardBeginTransaction(h), SCARD_E_NO_SMARTCARD);
    EXPECT_EQ(SCardStatus(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), SCARD_E_NO_SMARTCARD);
}

// A card event sticks to every handle of the card until it reconnects.
TEST_F(StandinTest, CardEventsStickUntilReconnect) {
    struct Case {
        const char* name;
        void (*event)();
        LONG expected;
    };
    const Case kCases[] = {
        {"removed", [] { standin::RemoveCard(kReaderA); }, SCARD_W_REMOVED_CARD},
        {"replaced",
         [] { standin::InsertCard(kReaderA, std::make_shared<FakeCard>(0x02)); },
         SCARD_W_REMOVED_CARD},
        {"reset elsewhere", [] { standin::ResetCard(kReaderA); }, SCARD_W_RESET_CARD},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        auto card = Insert(kReaderA);
        const SCARDHANDLE h = Connect(ctx_, kReaderA);
        c.event();
        // Two rounds, because the first failure must not use up the event: every later call on the
        // handle has to fail in the same way until it reconnects.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(Send(h), c.expected);
            EXPECT_EQ(SCardBeginTransaction(h), c.expected);
            EXPECT_EQ(SCardStatus(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), c.expected);
        }
        if (c.expected == SCARD_W_RESET_CARD) {
            EXPECT_EQ(card->resets(), 1u);
        }

        DWORD protocol = 0;
        // SCARD_LEAVE_CARD accepts the event without causing another reset, so the reconnection
        // only clears the handle's state.
        const LONG reconnect = SCardReconnect(h, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol);
        // With the reader empty there is nothing to reconnect to. The failed attempt must neither
        // close the handle nor clear the event, so the same handle still reports the removal and
        // works again once a card is in.
        if (std::string(c.name) == "removed") {
            EXPECT_EQ(reconnect, SCARD_E_NO_SMARTCARD);
            EXPECT_EQ(Send(h), SCARD_W_REMOVED_CARD);
            Insert(kReaderA, 0x03);
            ASSERT_EQ(SCardReconnect(h, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol),
                      SCARD_S_SUCCESS);
        } else {
            ASSERT_EQ(reconnect, SCARD_S_SUCCESS);
        }
        EXPECT_EQ(Send(h), SCARD_S_SUCCESS);
        EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
        // Empties the reader so that the next row starts from a fresh insertion.
        standin::RemoveCard(kReaderA);
    }
}

TEST_F(StandinTest, CardThatAnswersNothingHasReset) {
    auto card = Insert(kReaderA);
    SCARDCONTEXT other = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &other), SCARD_S_SUCCESS);
    const SCARDHANDLE mine = Connect(ctx_, kReaderA);
    const SCARDHANDLE theirs = Connect(other, kReaderA);
    card->ResetOnNextCommand();
    EXPECT_EQ(Send(mine), SCARD_W_RESET_CARD);
    // The first failure came from the exchange itself; this one and the one on the other handle
    // come from the recorded reset and do not reach the card.
    EXPECT_EQ(Send(mine), SCARD_W_RESET_CARD);
    EXPECT_EQ(Send(theirs), SCARD_W_RESET_CARD);
    DWORD protocol = 0;
    ASSERT_EQ(SCardReconnect(mine, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(Send(mine), SCARD_S_SUCCESS);
    // The command that was swallowed and the one after the reconnection. The two refused sends in
    // between would raise the count if they were passed on.
    EXPECT_EQ(card->apdus().size(), 2u);
}

// The card itself behind the stand-in: its answers pass through, and its
// reset knob reaches the client as a reset card.
TEST_F(StandinTest, ServesTheVirtualCard) {
    auto card = std::make_shared<vcard::Card>(vcard::CardSettings::ForProfile("aes"));
    ASSERT_TRUE(standin::InsertCard(kReaderA, card));
    SCARD_READERSTATE st = State(kReaderA);
    ASSERT_EQ(SCardGetStatusChange(ctx_, 0, &st, 1), SCARD_S_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(st.rgbAtr, st.rgbAtr + st.cbAtr), card->Atr());

    const SCARDHANDLE h = Connect(ctx_, kReaderA);
    const std::vector<uint8_t> kGetData86 = {0x00, 0xCA, 0x01, 0x86, 0x00};
    std::vector<uint8_t> answer;
    ASSERT_EQ(Send(h, &answer, kGetData86), SCARD_S_SUCCESS);
    ASSERT_GE(answer.size(), 2u);
    // The second byte from the end is the first status byte; 90 here means that the card ran the
    // command normally, so there is a real answer to compare with later.
    EXPECT_EQ(answer[answer.size() - 2], 0x90);

    card->Knobs().resetOnNextCommand = true;
    EXPECT_EQ(Send(h, nullptr, kGetData86), SCARD_W_RESET_CARD);
    DWORD protocol = 0;
    ASSERT_EQ(SCardReconnect(h, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol),
              SCARD_S_SUCCESS);
    std::vector<uint8_t> again;
    ASSERT_EQ(Send(h, &again, kGetData86), SCARD_S_SUCCESS);
    // The reset must not change what this command reads, so the whole answer, data and status, is
    // the same as before.
    EXPECT_EQ(again, answer);
}

TEST_F(StandinTest, ResetByOneHandleIsSeenByTheOthers) {
    auto card = Insert(kReaderA);
    SCARDCONTEXT other = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &other), SCARD_S_SUCCESS);
    const SCARDHANDLE mine = Connect(ctx_, kReaderA);
    const SCARDHANDLE theirs = Connect(other, kReaderA);

    DWORD protocol = 0;
    // The handle that asks for the reset knows about it and can go on at once; the other handles
    // have to learn of it through an error.
    ASSERT_EQ(SCardReconnect(mine, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_RESET_CARD, &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(card->resets(), 1u);
    EXPECT_EQ(Send(mine), SCARD_S_SUCCESS);
    EXPECT_EQ(Send(theirs), SCARD_W_RESET_CARD);

    ASSERT_EQ(SCardReconnect(theirs, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(Send(theirs), SCARD_S_SUCCESS);
    // Unpowering on disconnect affects everyone on the card: the handle that is left sees it as a
    // reset card, not as an unpowered one.
    EXPECT_EQ(SCardDisconnect(theirs, SCARD_UNPOWER_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(card->power_offs(), 1u);
    EXPECT_EQ(Send(mine), SCARD_W_RESET_CARD);

    // Releasing a context closes its handles.
    EXPECT_EQ(SCardReleaseContext(ctx_), SCARD_S_SUCCESS);
    // The handle still had a pending reset to report. The answer is an invalid handle instead,
    // which shows that the release closed it.
    EXPECT_EQ(Send(mine), SCARD_E_INVALID_HANDLE);
    ctx_ = 0;
}

TEST_F(StandinTest, StatusAndAttributesDescribeTheCard) {
    auto card = Insert(kReaderA);
    const SCARDHANDLE h = Connect(ctx_, kReaderA);
    char name[64];
    DWORD name_len = sizeof(name);
    DWORD state = 0;
    DWORD protocol = 0;
    uint8_t atr[MAX_ATR_SIZE];
    DWORD atr_len = sizeof(atr);
    ASSERT_EQ(SCardStatus(h, name, &name_len, &state, &protocol, atr, &atr_len), SCARD_S_SUCCESS);
    EXPECT_STREQ(name, kReaderA);
    // The reported length includes the closing NUL, and so does sizeof on the array: 24 for a name
    // of 23 characters.
    EXPECT_EQ(name_len, sizeof(kReaderA));
    // Single bits are tested because the state is a mask and may carry further flags.
    EXPECT_TRUE(state & SCARD_PRESENT);
    EXPECT_TRUE(state & SCARD_POWERED);
    EXPECT_EQ(protocol, static_cast<DWORD>(SCARD_PROTOCOL_T1));
    EXPECT_EQ(std::vector<uint8_t>(atr, atr + atr_len), card->Atr());

    DWORD attr_len = 0;
    ASSERT_EQ(SCardGetAttrib(h, SCARD_ATTR_ATR_STRING, nullptr, &attr_len), SCARD_S_SUCCESS);
    EXPECT_EQ(attr_len, card->Atr().size());
    uint8_t one = 0;
    // One byte is less than the fake card's ATR of four bytes, so the call must refuse it and not
    // cut the ATR short.
    attr_len = 1;
    EXPECT_EQ(SCardGetAttrib(h, SCARD_ATTR_ATR_STRING, &one, &attr_len), SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(SCardGetAttrib(h, 0x7FFF0001, nullptr, &attr_len), SCARD_E_UNSUPPORTED_FEATURE);
}

// --- injected failures ---

struct InjectCase {
    // The call that is to fail, the code it must return, and how many calls in a row get that code
    // before normal service returns.
    standin::Fn fn;
    LONG result;
    unsigned count;
};

// The rows share one handle and run in order, so each has to use up its injections; whatever was
// left over would answer a later row's call to the same function.
const InjectCase kInjectCases[] = {
    {standin::Fn::kTransmit, SCARD_W_RESET_CARD, 1},
    {standin::Fn::kTransmit, SCARD_W_REMOVED_CARD, 2},
    {standin::Fn::kTransmit, SCARD_W_UNPOWERED_CARD, 3},
    {standin::Fn::kTransmit, SCARD_E_NOT_TRANSACTED, 1},
    {standin::Fn::kTransmit, SCARD_E_SERVICE_STOPPED, 1},
    {standin::Fn::kTransmit, SCARD_E_NO_SERVICE, 1},
    {standin::Fn::kBeginTransaction, SCARD_W_RESET_CARD, 2},
    {standin::Fn::kBeginTransaction, SCARD_W_UNPOWERED_CARD, 1},
    {standin::Fn::kBeginTransaction, SCARD_E_SERVICE_STOPPED, 1},
    {standin::Fn::kConnect, SCARD_E_NO_SERVICE, 1},
    {standin::Fn::kEstablishContext, SCARD_E_NO_SERVICE, 2},
    {standin::Fn::kGetStatusChange, SCARD_E_SERVICE_STOPPED, 1},
    {standin::Fn::kEndTransaction, SCARD_E_NOT_TRANSACTED, 1},
};

// Runs the call of `fn` on a connected handle; a transaction is opened
// first where the call needs one.
LONG Call(standin::Fn fn, SCARDCONTEXT ctx, SCARDHANDLE h) {
    uint8_t buf[16];
    DWORD len = sizeof(buf);
    SCARDHANDLE other = 0;
    DWORD protocol = 0;
    SCARDCONTEXT new_ctx = 0;
    SCARD_READERSTATE st{};
    st.szReader = kReaderA;
    switch (fn) {
        case standin::Fn::kTransmit:
            return SCardTransmit(h, SCARD_PCI_T1, kSelect.data(), kSelect.size(), nullptr, buf, &len);
        case standin::Fn::kBeginTransaction: {
            // A begin that succeeds is ended again straight away. Transactions nest, so without
            // this each further call would leave the card held one level deeper.
            const LONG rv = SCardBeginTransaction(h);
            if (rv == SCARD_S_SUCCESS) SCardEndTransaction(h, SCARD_LEAVE_CARD);
            return rv;
        }
        case standin::Fn::kEndTransaction:
            // Ending needs an open transaction. Without one the real answer would be
            // SCARD_E_NOT_TRANSACTED, the very code that is injected for this call, so the test
            // could not tell the two apart and the call after the injection would fail.
            SCardBeginTransaction(h);
            return SCardEndTransaction(h, SCARD_LEAVE_CARD);
        case standin::Fn::kConnect: {
            const LONG rv = SCardConnect(ctx, kReaderA, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &other, &protocol);
            // Extra handles and contexts are given back here, so repeated calls leave nothing
            // behind that later rows could notice.
            if (rv == SCARD_S_SUCCESS) SCardDisconnect(other, SCARD_LEAVE_CARD);
            return rv;
        }
        case standin::Fn::kEstablishContext: {
            const LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &new_ctx);
            if (rv == SCARD_S_SUCCESS) SCardReleaseContext(new_ctx);
            return rv;
        }
        case standin::Fn::kGetStatusChange:
            // The entry is unaware, so the call returns at once even with a time-out of 0.
            return SCardGetStatusChange(ctx, 0, &st, 1);
        default:
            // No row expects this code, so a function added to the table without a case here makes
            // the test fail.
            return SCARD_F_UNKNOWN_ERROR;
    }
}

TEST_F(StandinTest, InjectedResultsAnswerTheNextCallsThenStop) {
    auto card = Insert(kReaderA);
    const SCARDHANDLE h = Connect(ctx_, kReaderA);
    for (const InjectCase& c : kInjectCases) {
        SCOPED_TRACE("fn " + std::to_string(static_cast<int>(c.fn)) + " result " + std::to_string(c.result));
        standin::InjectResult(c.fn, c.result, c.count);
        // Taken anew for each row, since the normal call at the end of every transmit row adds an
        // APDU to the log.
        const size_t apdus_before = card->apdus().size();
        for (unsigned i = 0; i < c.count; ++i) EXPECT_EQ(Call(c.fn, ctx_, h), c.result) << "call " << i;
        if (c.fn == standin::Fn::kTransmit) {
            // An injected result replaces the call entirely: the card must not see the command. A
            // short-answer injection differs in this, as there the card does run.
            EXPECT_EQ(card->apdus().size(), apdus_before);
        }
        // The call after the last injected one must work. For a count of 3 that is the fourth
        // call.
        EXPECT_EQ(Call(c.fn, ctx_, h), SCARD_S_SUCCESS);
    }
    // An injection leaves the handle as it was: no reconnection needed.
    EXPECT_EQ(Send(h), SCARD_S_SUCCESS);
}

TEST_F(StandinTest, InjectionsQueueAndAreCounted) {
    Insert(kReaderA);
    const SCARDHANDLE h = Connect(ctx_, kReaderA);
    // Clears what the set-up has counted, so the figures below cover only this test's calls.
    standin::ResetCallCounts();
    // Two separate injections for one function form a queue and come out in the order they went
    // in; the second does not replace the first.
    standin::InjectResult(standin::Fn::kTransmit, SCARD_E_NOT_TRANSACTED);
    standin::InjectResult(standin::Fn::kTransmit, SCARD_W_RESET_CARD);
    EXPECT_EQ(Send(h), SCARD_E_NOT_TRANSACTED);
    EXPECT_EQ(Send(h), SCARD_W_RESET_CARD);
    EXPECT_EQ(Send(h), SCARD_S_SUCCESS);
    // Calls answered by an injection are counted like any other: two injected and one real make 3.
    EXPECT_EQ(standin::CallCount(standin::Fn::kTransmit), 3u);
    EXPECT_EQ(standin::CallCount(standin::Fn::kBeginTransaction), 0u);

    standin::InjectResult(standin::Fn::kTransmit, SCARD_W_RESET_CARD, 5);
    // Drops all five pending results at once, so the very next send reaches the card.
    standin::ClearInjections();
    EXPECT_EQ(Send(h), SCARD_S_SUCCESS);
}

TEST_F(StandinTest, ShortAnswerIsDeliveredAfterTheCardRan) {
    auto card = Insert(kReaderA, 0x5A);
    const SCARDHANDLE h = Connect(ctx_, kReaderA);
    struct Case {
        size_t length;
        std::vector<uint8_t> answer;
    };
    // The fake card's full answer is 5A 90 00, and the injection keeps only the first bytes of it:
    // none for 0, just the tag 5A for 1.
    const Case kCases[] = {{0, {}}, {1, {0x5A}}};
    for (const Case& c : kCases) {
        standin::InjectShortAnswer(c.length);
        std::vector<uint8_t> answer;
        // The call itself reports success, so only the length tells the client that the answer
        // lacks its status bytes. Unlike a card that returns nothing, the cut to zero bytes is not
        // taken for a reset.
        EXPECT_EQ(Send(h, &answer), SCARD_S_SUCCESS);
        EXPECT_EQ(answer, c.answer);
    }
    EXPECT_EQ(card->apdus().size(), 2u);
    std::vector<uint8_t> answer;
    // Each injection covers a single answer; the next one arrives whole, on the same handle and
    // without a reconnection.
    EXPECT_EQ(Send(h, &answer), SCARD_S_SUCCESS);
    EXPECT_EQ(answer, (std::vector<uint8_t>{0x5A, 0x90, 0x00}));
}

// --- transactions ---

class TransactionTest : public StandinTest {
protected:
    // Two contexts with a shared handle each play two separate clients on one card. No APDU is
    // sent here, so the card's log starts empty for tests that count exchanges.
    void SetUp() override {
        StandinTest::SetUp();
        card_ = Insert(kReaderA);
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &other_ctx_), SCARD_S_SUCCESS);
        mine_ = Connect(ctx_, kReaderA);
        theirs_ = Connect(other_ctx_, kReaderA);
    }
    std::shared_ptr<FakeCard> card_;
    SCARDCONTEXT other_ctx_ = 0;
    SCARDHANDLE mine_ = 0;
    SCARDHANDLE theirs_ = 0;
};

TEST_F(TransactionTest, SecondHandleBlocksUntilTheFirstEnds) {
    ASSERT_EQ(SCardBeginTransaction(mine_), SCARD_S_SUCCESS);
    // Nested begin on the holder counts; the card stays held until both end.
    ASSERT_EQ(SCardBeginTransaction(mine_), SCARD_S_SUCCESS);
    // A send from outside the transaction is refused at once, whereas a begin from outside waits
    // for its turn.
    EXPECT_EQ(Send(theirs_), SCARD_E_SHARING_VIOLATION);
    EXPECT_EQ(SCardEndTransaction(theirs_, SCARD_LEAVE_CARD), SCARD_E_SHARING_VIOLATION);

    auto waiter = std::async(std::launch::async, [&] { return SCardBeginTransaction(theirs_); });
    EXPECT_EQ(waiter.wait_for(kStillBlocked), std::future_status::timeout);
    // The first end only takes the depth from 2 to 1, so the waiter must stay blocked and the
    // holder can still send. The second end takes it to 0 and hands the card over.
    EXPECT_EQ(SCardEndTransaction(mine_, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(waiter.wait_for(kStillBlocked), std::future_status::timeout);
    EXPECT_EQ(Send(mine_), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardEndTransaction(mine_, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(kGenerousMs)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), SCARD_S_SUCCESS);

    // The roles have changed: the woken handle now holds the card, and the former holder is the
    // one refused.
    EXPECT_EQ(Send(mine_), SCARD_E_SHARING_VIOLATION);
    EXPECT_EQ(SCardEndTransaction(theirs_, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    // With nobody holding the card a surplus end is SCARD_E_NOT_TRANSACTED; the same mistake while
    // another handle holds it, as above, is a sharing violation.
    EXPECT_EQ(SCardEndTransaction(theirs_, SCARD_LEAVE_CARD), SCARD_E_NOT_TRANSACTED);
}

// However the holder lets go, a blocked begin is released with the right
// answer.
TEST_F(TransactionTest, BlockedBeginWakesWhenTheHolderGoes) {
    struct Case {
        const char* name;
        // Takes both the context and the handle, because some rows let go through one or the
        // other, and the rest act on the reader or the service and ignore both.
        void (*release)(SCARDCONTEXT ctx, SCARDHANDLE holder);
        LONG expected;
    };
    // When only the holder goes, the waiter gets the transaction. When the card or the service
    // goes, there is nothing left to hold, and the waiter gets the matching error.
    const Case kCases[] = {
        {"holder disconnects", [](SCARDCONTEXT, SCARDHANDLE h) { SCardDisconnect(h, SCARD_LEAVE_CARD); },
         SCARD_S_SUCCESS},
        {"holder's context released", [](SCARDCONTEXT c, SCARDHANDLE) { SCardReleaseContext(c); },
         SCARD_S_SUCCESS},
        {"card removed", [](SCARDCONTEXT, SCARDHANDLE) { standin::RemoveCard(kReaderA); },
         SCARD_W_REMOVED_CARD},
        {"service stopped", [](SCARDCONTEXT, SCARDHANDLE) { standin::StopService(); }, SCARD_E_NO_SERVICE},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Ends the handles that the fixture opened, so the holder and the waiter below are the
        // only clients, and brings the service back to a known state for each row.
        standin::Reset();
        standin::AddReader(kReaderA);
        Insert(kReaderA);
        SCARDCONTEXT holder_ctx = 0;
        SCARDCONTEXT waiter_ctx = 0;
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &holder_ctx), SCARD_S_SUCCESS);
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &waiter_ctx), SCARD_S_SUCCESS);
        const SCARDHANDLE holder = Connect(holder_ctx, kReaderA);
        const SCARDHANDLE waiter_handle = Connect(waiter_ctx, kReaderA);
        ASSERT_EQ(SCardBeginTransaction(holder), SCARD_S_SUCCESS);
        auto waiter = std::async(std::launch::async, [&] { return SCardBeginTransaction(waiter_handle); });
        EXPECT_EQ(waiter.wait_for(kStillBlocked), std::future_status::timeout);
        c.release(holder_ctx, holder);
        ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(kGenerousMs)), std::future_status::ready);
        EXPECT_EQ(waiter.get(), c.expected);
    }
}

TEST_F(TransactionTest, ConnectingWaitsForTheTransactionToEnd) {
    // Shared mode alone would let a further handle in; it is the open transaction that makes the
    // new connection wait, even in a context that holds nothing itself.
    ASSERT_EQ(SCardBeginTransaction(mine_), SCARD_S_SUCCESS);
    SCARDHANDLE third = 0;
    auto connecting = std::async(std::launch::async, [&] {
        DWORD protocol = 0;
        return SCardConnect(other_ctx_, kReaderA, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &third, &protocol);
    });
    EXPECT_EQ(connecting.wait_for(kStillBlocked), std::future_status::timeout);
    EXPECT_EQ(SCardEndTransaction(mine_, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    ASSERT_EQ(connecting.wait_for(std::chrono::milliseconds(kGenerousMs)), std::future_status::ready);
    EXPECT_EQ(connecting.get(), SCARD_S_SUCCESS);
}

// Threads with contexts of their own hammer one card; the card is never in
// two transactions at once.
TEST_F(TransactionTest, TransactionsAreExclusiveAcrossThreads) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 200;
    // Counts the threads that are between a successful begin and its end. The counters are atomic
    // so that they stay exact even if the exclusion under test breaks.
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            SCARDCONTEXT ctx = 0;
            SCARDHANDLE h = 0;
            DWORD protocol = 0;
            if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS ||
                SCardConnect(ctx, kReaderA, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &h, &protocol) !=
                    SCARD_S_SUCCESS) {
                // Failures are added up and checked once after the join, so hundreds of rounds in
                // several threads do not each print a report.
                ++failures;
                return;
            }
            for (int i = 0; i < kRounds; ++i) {
                if (SCardBeginTransaction(h) != SCARD_S_SUCCESS) {
                    ++failures;
                    // No transaction was opened, so the round must skip the exchange and the end
                    // that would go with it.
                    continue;
                }
                // fetch_add returns the value before the addition, so anything but 0 means that
                // another thread was inside already.
                if (inside.fetch_add(1) != 0) ++overlaps;
                uint8_t buf[8];
                DWORD len = sizeof(buf);
                if (SCardTransmit(h, SCARD_PCI_T1, kSelect.data(), kSelect.size(), nullptr, buf, &len) !=
                    SCARD_S_SUCCESS) {
                    ++failures;
                }
                // This has to come before the end of the transaction. The other way round, the
                // next thread could begin while this one was still counted, and a correct run
                // would show an overlap.
                inside.fetch_sub(1);
                if (SCardEndTransaction(h, SCARD_LEAVE_CARD) != SCARD_S_SUCCESS) ++failures;
            }
            SCardReleaseContext(ctx);
        });
    }
    // The threads use this function's locals by reference, so all of them must be finished before
    // the totals are read and the locals go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    // Six threads with 200 rounds give 1200 APDUs, one for each transaction, so no exchange was
    // lost or sent twice.
    EXPECT_EQ(card_->apdus().size(), static_cast<size_t>(kThreads * kRounds));
}

// A card busy with one exchange can still be pulled; the exchange then
// fails as removed, and waits on the reader are not held up by it.
TEST_F(TransactionTest, RemovalDuringAnExchange) {
    card_->Hold();
    auto sending = std::async(std::launch::async, [&] { return Send(mine_); });
    // The fake card logs the APDU before it blocks, so once this returns the exchange is known to
    // be under way and the removal below cannot come too early.
    ASSERT_TRUE(card_->WaitForApdus(1, kGenerousMs));
    SCARD_READERSTATE st = State(kReaderA);
    // The card is still held here, so a status call that had to wait for the running exchange
    // would not return and the test would hang.
    EXPECT_EQ(SCardGetStatusChange(other_ctx_, 0, &st, 1), SCARD_S_SUCCESS);
    // The removal has to come before the release. If the card were let go first, the exchange
    // could finish normally and return success.
    standin::RemoveCard(kReaderA);
    card_->Release();
    ASSERT_EQ(sending.wait_for(std::chrono::milliseconds(kGenerousMs)), std::future_status::ready);
    // The card did produce a good answer after its release, but it was pulled in the meantime, so
    // the client gets the removal and not that answer.
    EXPECT_EQ(sending.get(), SCARD_W_REMOVED_CARD);
}

}  // namespace
