// The virtual cards through pcscd and vpcd, seen by a PC/SC client linked to
// the real libpcsclite. Runs inside scripts/with-virtual-card --second-card,
// which names the readers and the cards' processes in the environment.
#include <PCSC/winscard.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "vcard/card.h"
#include "vcard/card_settings.h"

namespace {

using Bytes = std::vector<uint8_t>;

// GET DATA with the tag in P2. The closing zero is the Le field, which asks for up to 256 bytes.
const Bytes kGetData86 = {0x00, 0xCA, 0x01, 0x86, 0x00};
// The ATR of this token model; the bytes under a zero mask vary by card.
const Bytes kAtrReference = {0x3B, 0x9F, 0x95, 0x81, 0x31, 0xFE, 0x9F, 0x00, 0x6B, 0x5A, 0x52, 0x05,
                             0x00, 0x00, 0x00, 0x71, 0xDF, 0x00, 0x00, 0x37, 0x00, 0x00, 0x00};
// Pairs byte by byte with kAtrReference. Where the mask is 00 the reference must be 00 too, or no
// ATR could match. The last byte is masked out because it is the ATR's checksum and changes with
// the other varying bytes.
const Bytes kAtrMask = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                        0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr DWORD kEventWaitMs = 15000;

// The length is compared first because the loop uses the ATR's index on both arrays. Byte 12, for
// example, has mask 00, so whatever the card sends there becomes 00 and matches.
bool AtrOfThisModel(const Bytes& atr) {
    if (atr.size() != kAtrReference.size()) return false;
    for (size_t i = 0; i < atr.size(); ++i) {
        if ((atr[i] & kAtrMask[i]) != kAtrReference[i]) return false;
    }
    return true;
}

// An unset variable comes back as an empty string, since building a std::string from a null
// pointer is undefined. Callers therefore cannot tell unset from empty, and treat both as missing.
std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

class VpcdEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        first_ = Env("VCARD_READER");
        second_ = Env("VCARD_SECOND_READER");
        if (first_.empty() || second_.empty()) {
            // A skip in SetUp keeps the test body from running, but TearDown still runs, so ctx_
            // may still be 0 there.
            GTEST_SKIP() << "run through scripts/with-virtual-card --second-card";
        }
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx_), SCARD_S_SUCCESS);
    }
    void TearDown() override {
        if (ctx_ != 0) SCardReleaseContext(ctx_);
    }

    // Takes a snapshot without waiting: the timeout is 0 and the state passed in is "unaware", so
    // pcscd reports what it knows now. The result's szReader points into the caller's string and
    // is valid only as long as that string.
    SCARD_READERSTATE StateOf(const std::string& reader) {
        SCARD_READERSTATE st{};
        st.szReader = reader.c_str();
        st.dwCurrentState = SCARD_STATE_UNAWARE;
        EXPECT_EQ(SCardGetStatusChange(ctx_, 0, &st, 1), SCARD_S_SUCCESS);
        return st;
    }
    // Waits until the reader's state has all bits of `want`.
    bool WaitFor(const std::string& reader, DWORD want) {
        // Starts from a snapshot, so a state that was reached before the call is noticed at once
        // instead of being waited for.
        SCARD_READERSTATE st = StateOf(reader);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventWaitMs);
        while ((st.dwEventState & want) != want) {
            // The deadline is tested only between waits, and a wait may itself last kEventWaitMs.
            // A failing call can thus take nearly 30 seconds rather than 15.
            if (std::chrono::steady_clock::now() > deadline) return false;
            // The last reported state becomes the known one, so the next call blocks until
            // something differs from it. SCARD_STATE_CHANGED is only a report flag and is not part
            // of the state to compare with.
            st.dwCurrentState = st.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
            const LONG rv = SCardGetStatusChange(ctx_, kEventWaitMs, &st, 1);
            // A timeout is no error here: the loop goes round again and lets the deadline decide.
            if (rv != SCARD_S_SUCCESS && rv != static_cast<LONG>(SCARD_E_TIMEOUT)) return false;
        }
        return true;
    }
    // GET DATA 86 on the reader's card: the answer, status word last.
    Bytes GetData86(const std::string& reader, SCARDHANDLE* keep = nullptr) {
        SCARDHANDLE h = 0;
        DWORD protocol = 0;
        EXPECT_EQ(SCardConnect(ctx_, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                               &h, &protocol),
                  SCARD_S_SUCCESS);
        // Room for the largest short answer: 256 data bytes and the two bytes of the status word.
        uint8_t buf[258];
        DWORD len = sizeof(buf);
        // The protocol header has to match the protocol that SCardConnect settled on, as both were
        // offered.
        const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
        const LONG rv = SCardTransmit(h, pci, kGetData86.data(), kGetData86.size(), nullptr, buf, &len);
        EXPECT_EQ(rv, SCARD_S_SUCCESS) << pcsc_stringify_error(rv);
        // With keep given, the connection stays open and the caller must disconnect the handle.
        // Otherwise it is closed here, leaving the card as it is.
        if (keep != nullptr) {
            *keep = h;
        } else {
            SCardDisconnect(h, SCARD_LEAVE_CARD);
        }
        // A failed transmit gives an empty vector, so callers check the size before they index the
        // status word.
        return rv == SCARD_S_SUCCESS ? Bytes(buf, buf + len) : Bytes();
    }

    std::string first_;
    std::string second_;
    // Zero means that no context was established, and TearDown then releases nothing.
    SCARDCONTEXT ctx_ = 0;
};

TEST_F(VpcdEndToEnd, BothCardsAreInTheirReaders) {
    for (const std::string& reader : {first_, second_}) {
        SCOPED_TRACE(reader);
        const SCARD_READERSTATE st = StateOf(reader);
        EXPECT_TRUE(st.dwEventState & SCARD_STATE_PRESENT);
        // A mute card is present but did not answer the reset, so presence alone would not show
        // that it works.
        EXPECT_FALSE(st.dwEventState & SCARD_STATE_MUTE);
        const Bytes atr(st.rgbAtr, st.rgbAtr + st.cbAtr);
        // The exact comparison ties the ATR seen through pcscd to the one the card library builds
        // itself. The masked one below ties it to the token model.
        EXPECT_EQ(atr, vcard::Card(vcard::CardSettings::ForProfile("aes")).Atr());
        EXPECT_TRUE(AtrOfThisModel(atr));
    }
}

TEST_F(VpcdEndToEnd, GetDataAnswersOnBothCards) {
    for (const std::string& reader : {first_, second_}) {
        SCOPED_TRACE(reader);
        const Bytes answer = GetData86(reader);
        // This has to be an ASSERT: with an empty answer, size() - 2 would wrap around and index
        // far outside the vector.
        ASSERT_GE(answer.size(), 2u);
        EXPECT_EQ(answer[answer.size() - 2], 0x90);
        EXPECT_EQ(answer[answer.size() - 1], 0x00);
    }
}

// Taking the first card out is seen by the watcher and by an open handle;
// the second card stays; putting it back brings a working card.
TEST_F(VpcdEndToEnd, RemovalAndReinsertionAreSeen) {
    const pid_t card = static_cast<pid_t>(std::atoi(Env("VCARD_PID").c_str()));
    // A missing variable turns into 0 through atoi, and kill with pid 0 would signal the test's
    // whole process group.
    ASSERT_GT(card, 0) << "VCARD_PID";
    SCARDHANDLE open_handle = 0;
    // Keeps a connection open across the removal, so that the stale handle can be tried
    // afterwards.
    ASSERT_FALSE(GetData86(first_, &open_handle).empty());
    // Baseline for the last check. pcsclite also counts card events in the upper half of this
    // value, so equality shows more than the same presence bits.
    const DWORD second_before = StateOf(second_).dwEventState;

    // The same signal serves both directions: after this one the reader must become empty, after
    // the next one it must hold a card again.
    ASSERT_EQ(kill(card, SIGUSR1), 0);
    EXPECT_TRUE(WaitFor(first_, SCARD_STATE_EMPTY));
    uint8_t buf[258];
    DWORD len = sizeof(buf);
    EXPECT_EQ(SCardTransmit(open_handle, SCARD_PCI_T1, kGetData86.data(), kGetData86.size(), nullptr, buf, &len),
              SCARD_W_REMOVED_CARD);
    // The handle still has to be given back although its card is gone.
    SCardDisconnect(open_handle, SCARD_LEAVE_CARD);

    ASSERT_EQ(kill(card, SIGUSR1), 0);
    EXPECT_TRUE(WaitFor(first_, SCARD_STATE_PRESENT));
    const Bytes answer = GetData86(first_);
    ASSERT_GE(answer.size(), 2u);
    EXPECT_EQ(answer[answer.size() - 2], 0x90);
    // The other reader saw nothing of it.
    EXPECT_EQ(StateOf(second_).dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED),
              second_before & ~static_cast<DWORD>(SCARD_STATE_CHANGED));
}

}  // namespace
