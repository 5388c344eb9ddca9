// The PC/SC device over the in-process PC/SC stand-in: how answers reach
// the caller and how each PC/SC failure is recovered from or reported.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "reader/dev_loss.h"
#include "reader/pcsc_dev.h"
#include "reader/test/scripted_card.h"
#include "vcard/transport/pcsc_standin.h"

namespace {

namespace standin = vcard::pcsc_standin;
using reader_test::Bytes;
using reader_test::ScriptedCard;
using Fn = standin::Fn;

const char kReader[] = "Orlimar KavelWren 00 00";
const Bytes kCommand = {0x00, 0xB0, 0x00, 0x00, 0x04};
const Bytes kGetResponse = {0x00, 0xC0, 0x00, 0x00, 0x00};

class PcscDevTest : public ::testing::Test {
protected:
    void SetUp() override {
        standin::Reset();
        standin::AddReader(kReader);
        card_ = std::make_shared<ScriptedCard>();
        ASSERT_TRUE(standin::InsertCard(kReader, card_));
        const Bytes atr = card_->Atr();
        dev_ = std::make_unique<pcsc_dev_t>(kReader, atr.data(), atr.size(), 0, 0);
        standin::ResetCallCounts();
    }
    void TearDown() override {
        dev_.reset();
        standin::Reset();
    }

    struct Answer {
        DevResult result;
        Bytes data;
        int32_t len = -1;
        uint8_t sw1 = 0, sw2 = 0;
    };
    Answer Send(int32_t capacity = 4096) {
        Answer a;
        a.data.resize(capacity > 0 ? capacity : 0);
        a.result = dev_->Transmit(kCommand.data(), static_cast<int32_t>(kCommand.size()),
                                  a.data.data(), capacity, &a.len, &a.sw1, &a.sw2);
        a.data.resize(a.len >= 0 && a.len <= capacity ? a.len : 0);
        return a;
    }
    // Times the card saw the test's command (injected calls do not reach it).
    size_t CommandsSeen() const {
        size_t n = 0;
        for (const Bytes& c : card_->Commands()) n += (c == kCommand);
        return n;
    }

    std::shared_ptr<ScriptedCard> card_;
    std::unique_ptr<pcsc_dev_t> dev_;
};

TEST_F(PcscDevTest, AnswersReachTheCaller) {
    struct Case {
        const char* what;
        std::vector<Bytes> answers;  // the card's answers, in order
        int32_t capacity;
        DevResult result;
        Bytes data;
        uint8_t sw1, sw2;
        size_t getResponses;
    };
    const Case kCases[] = {
        {"status word only", {{0x6A, 0x82}}, 16, DEV_OK, {}, 0x6A, 0x82, 0},
        {"data and 90 00", {{0x01, 0x02, 0x03, 0x90, 0x00}}, 16, DEV_OK, {1, 2, 3}, 0x90, 0x00, 0},
        {"data exactly fills the buffer", {{0x01, 0x02, 0x90, 0x00}}, 2, DEV_OK, {1, 2}, 0x90, 0x00, 0},
        {"61 xx fetches the rest; only the last answer counts",
         {{0xEE, 0x61, 0x02}, {0xAA, 0xBB, 0x90, 0x00}}, 16, DEV_OK, {0xAA, 0xBB}, 0x90, 0x00, 1},
        {"61 xx twice", {{0x61, 0x05}, {0x01, 0x61, 0x01}, {0x02, 0x63, 0xC1}}, 16, DEV_OK, {0x02},
         0x63, 0xC1, 2},
        {"answer longer than the buffer", {{0x01, 0x02, 0x03, 0x62, 0x83}}, 2, DEV_ERROR, {}, 0x90,
         0x00, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        for (const Bytes& a : c.answers) card_->Queue(a);
        const size_t before = card_->Commands().size();
        Answer a = Send(c.capacity);
        EXPECT_EQ(c.result, a.result);
        if (c.result == DEV_OK) {
            EXPECT_EQ(c.data, a.data);
        }
        EXPECT_EQ(c.sw1, a.sw1);
        EXPECT_EQ(c.sw2, a.sw2);
        const std::vector<Bytes> sent = card_->Commands();
        ASSERT_EQ(before + 1 + c.getResponses, sent.size());
        for (size_t i = before + 1; i < sent.size(); ++i) EXPECT_EQ(kGetResponse, sent[i]);
    }
}

TEST_F(PcscDevTest, LengthIsReportedWithoutABuffer) {
    card_->Queue({0x01, 0x02, 0x03, 0x90, 0x00});
    int32_t len = -1;
    uint8_t sw1 = 0, sw2 = 0;
    EXPECT_EQ(DEV_OK, dev_->Transmit(kCommand.data(), 5, nullptr, 0, &len, &sw1, &sw2));
    EXPECT_EQ(3, len);
    EXPECT_EQ(0x90, sw1);
}

TEST_F(PcscDevTest, AnswerShorterThanAStatusWordIsADeviceError) {
    // No answer at all is a card without power (see the silent card below).
    for (size_t length : {1u}) {
        standin::InjectShortAnswer(length);
        card_->Queue({0x6A, 0x82});
        Answer a = Send();
        EXPECT_EQ(DEV_ERROR, a.result) << length;
        EXPECT_EQ(0x90, a.sw1);
        EXPECT_EQ(0x00, a.sw2);
    }
}

// The card leaves while it answers (the answer stops short of its status
// word, or nothing comes back at all, and the reader shows the card gone a
// moment later): the failure is the card's removal, for the device and for
// the calling thread's record of what its card work met. A part of an answer
// with the card still in is a device error and the record stays clear (no
// answer at all with the card still in is a silent card, reset below).
TEST_F(PcscDevTest, AShortAnswerOfACardThatLeftIsItsRemoval) {
    struct Case {
        size_t length;  // bytes of the answer that reach the reader
        bool leaves;    // the card is taken out while the device looks
    };
    const Case kCases[] = {{1, false}, {1, true}, {0, true}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.length << " bytes, card leaves: " << c.leaves);
        standin::InjectShortAnswer(c.length);
        card_->Queue({0x90, 0x00});
        // The device's look at the reader waits until the card is out.
        if (c.leaves) standin::HoldStatusWaits();
        auto sent = std::async(std::launch::async, [this] {
            DevLossScope scope;
            const Answer a = Send();
            return std::make_pair(a.result, CurrentDevLoss());
        });
        if (c.leaves) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (standin::HeldStatusWaits() == 0 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_NE(0u, standin::HeldStatusWaits()) << "the device never looked at the reader";
            ASSERT_TRUE(standin::RemoveCard(kReader));
            standin::ReleaseStatusWaits();
        }
        const auto result = sent.get();
        EXPECT_EQ(DEV_ERROR, result.first);
        EXPECT_EQ(c.leaves, dev_->IsCardRemoved());
        EXPECT_EQ(c.leaves ? DevLoss::kCardRemoved : DevLoss::kNone, result.second);
        if (c.leaves) {
            // The next case starts from a card in its reader again.
            card_ = std::make_shared<ScriptedCard>();
            ASSERT_TRUE(standin::InsertCard(kReader, card_));
            const Bytes atr = card_->Atr();
            dev_ = std::make_unique<pcsc_dev_t>(kReader, atr.data(), atr.size(), 0, 0);
        }
    }
}

// One PC/SC failure (or a series) injected into the exchange, and what the
// caller then sees.
TEST_F(PcscDevTest, TransmitRecoversOrReports) {
    struct Injection {
        Fn fn;
        LONG result;
        unsigned count;
    };
    struct Case {
        const char* what;
        std::vector<Injection> injections;
        DevResult result;
        size_t commandsSeen;
        unsigned connects;  // SCardConnect calls, the first connection included
        unsigned contexts;  // SCardEstablishContext calls
        bool inTransaction = false;  // sent inside a card transaction
    };
    // A reset card, and a card under a restarted service, has lost what the
    // token set up on it: the device connects again and reports the reset
    // instead of sending the command to the card as it now is.
    const Case kCases[] = {
        {"card reset: reconnected and reported, not sent again",
         {{Fn::kTransmit, SCARD_W_RESET_CARD, 1}}, DEV_CARD_RESET, 0, 2, 1},
        {"unpowered card: as a reset",
         {{Fn::kTransmit, SCARD_W_UNPOWERED_CARD, 1}}, DEV_CARD_RESET, 0, 2, 1},
        {"invalid value: as a reset",
         {{Fn::kTransmit, SCARD_E_INVALID_VALUE, 1}}, DEV_CARD_RESET, 0, 2, 1},
        {"protocol no longer negotiated (card reset behind the handle): as a reset",
         {{Fn::kTransmit, SCARD_E_PROTO_MISMATCH, 1}}, DEV_CARD_RESET, 0, 2, 1},
        {"reset in a transaction: the transaction is taken again",
         {{Fn::kTransmit, SCARD_W_RESET_CARD, 1}}, DEV_CARD_RESET, 0, 2, 1, true},
        {"reset, then the transaction cannot be taken again",
         {{Fn::kTransmit, SCARD_W_RESET_CARD, 1}, {Fn::kBeginTransaction, SCARD_E_SHARING_VIOLATION, 1}},
         DEV_ERROR, 0, 2, 1, true},
        {"a card that keeps resetting is given up",
         {{Fn::kTransmit, SCARD_W_RESET_CARD, 1}, {Fn::kBeginTransaction, SCARD_W_RESET_CARD, 1000}},
         DEV_ERROR, 0, 1 + pcsc_dev_t::kMaxResetRounds, 1, true},
        {"removed card: reported, not connected again",
         {{Fn::kTransmit, SCARD_W_REMOVED_CARD, 1}}, DEV_ERROR, 0, 1, 1},
        {"removed card twice", {{Fn::kTransmit, SCARD_W_REMOVED_CARD, 2}}, DEV_ERROR, 0, 1, 1},
        {"service stopped: new context, new connection, reported as a reset",
         {{Fn::kTransmit, SCARD_E_SERVICE_STOPPED, 1}}, DEV_CARD_RESET, 0, 2, 2},
        {"service gone (pcsc-lite's answer): as stopped",
         {{Fn::kTransmit, SCARD_E_NO_SERVICE, 1}}, DEV_CARD_RESET, 0, 2, 2},
        {"handle unknown to a new service: as stopped",
         {{Fn::kTransmit, SCARD_E_INVALID_HANDLE, 1}}, DEV_CARD_RESET, 0, 2, 2},
        {"handle refused by a new service (security violation): as stopped",
         {{Fn::kTransmit, SCARD_W_SECURITY_VIOLATION, 1}}, DEV_CARD_RESET, 0, 2, 2},
        {"not transacted: sent once more", {{Fn::kTransmit, SCARD_E_NOT_TRANSACTED, 1}}, DEV_OK, 1, 1, 1},
        // A card that stops answering while the reader still shows it has
        // lost its power unseen: it is reset (powered up) on the handle.
        {"not transacted twice: reset on the same connection",
         {{Fn::kTransmit, SCARD_E_NOT_TRANSACTED, 2}}, DEV_CARD_RESET, 0, 1, 1},
        {"data lost: reset on the same connection",
         {{Fn::kTransmit, SCARD_E_COMM_DATA_LOST, 1}}, DEV_CARD_RESET, 0, 1, 1},
        {"other failure", {{Fn::kTransmit, SCARD_E_SHARING_VIOLATION, 1}}, DEV_ERROR, 0, 1, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        dev_ = std::make_unique<pcsc_dev_t>(kReader, nullptr, 0, 0, 0);
        standin::ClearInjections();
        standin::ResetCallCounts();
        if (c.inTransaction) {
            ASSERT_EQ(DEV_OK, dev_->BeginTransaction());
        }
        const size_t before = CommandsSeen();
        for (const Injection& i : c.injections) standin::InjectResult(i.fn, i.result, i.count);
        Answer a = Send();
        EXPECT_EQ(c.result, a.result);
        EXPECT_EQ(c.commandsSeen, CommandsSeen() - before);
        EXPECT_EQ(c.connects, standin::CallCount(Fn::kConnect));
        EXPECT_EQ(c.contexts, standin::CallCount(Fn::kEstablishContext));
        if (c.result != DEV_OK) {
            EXPECT_EQ(0x90, a.sw1);
            EXPECT_EQ(0x00, a.sw2);
        }
        standin::ClearInjections();
        // After a reported reset the next exchange goes through, inside the
        // transaction the device took again.
        if (c.result == DEV_CARD_RESET) {
            EXPECT_EQ(DEV_OK, Send().result);
        }
        if (c.inTransaction) dev_->EndTransaction();
    }
}

TEST_F(PcscDevTest, NoContextOrNoConnectionIsRetriedByTheNextCall) {
    struct Case {
        const char* what;
        Fn fn;
        LONG result;
    };
    const Case kCases[] = {
        {"no context", Fn::kEstablishContext, SCARD_E_NO_SERVICE},
        {"no connection", Fn::kConnect, SCARD_E_NO_SMARTCARD},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        dev_ = std::make_unique<pcsc_dev_t>(kReader, nullptr, 0, 0, 0);
        standin::InjectResult(c.fn, c.result);
        EXPECT_EQ(DEV_NOT_CONNECTED, Send().result);
        standin::InjectResult(c.fn, c.result);
        EXPECT_EQ(DEV_NOT_CONNECTED, dev_->BeginTransaction());
        EXPECT_EQ(DEV_OK, Send().result);
    }
}

TEST_F(PcscDevTest, RealResetIsReportedAndASwapIsARemoval) {
    ASSERT_EQ(DEV_OK, Send().result);
    // Another application resets the card: reported once, then the
    // exchanges go on.
    ASSERT_TRUE(standin::ResetCard(kReader));
    EXPECT_EQ(DEV_CARD_RESET, Send().result);
    EXPECT_EQ(DEV_OK, Send().result);
    EXPECT_EQ(2u, CommandsSeen());

    // The card is taken out and another one put in: the device belongs to
    // the card that left and never sends to the new one.
    auto other = std::make_shared<ScriptedCard>();
    ASSERT_TRUE(standin::RemoveCard(kReader));
    ASSERT_TRUE(standin::InsertCard(kReader, other));
    other->Queue({0x77, 0x90, 0x00});
    EXPECT_EQ(DEV_ERROR, Send().result);
    EXPECT_TRUE(dev_->IsCardRemoved());
    EXPECT_NE(DEV_OK, dev_->BeginTransaction());
    EXPECT_TRUE(other->Commands().empty());

    // A device made for the new card reaches it.
    dev_ = std::make_unique<pcsc_dev_t>(kReader, nullptr, 0, 0, 0);
    Answer a = Send();
    EXPECT_EQ(DEV_OK, a.result);
    EXPECT_EQ(Bytes{0x77}, a.data);

    // Taken out for good.
    ASSERT_TRUE(standin::RemoveCard(kReader));
    EXPECT_EQ(DEV_ERROR, Send().result);
}

TEST_F(PcscDevTest, BeginTransactionRecoversOrReports) {
    struct Case {
        const char* what;
        LONG injected;
        unsigned count;
        Fn reconnectFailure;  // kCount: none
        DevResult result;
    };
    const Case kCases[] = {
        {"plain", SCARD_S_SUCCESS, 0, Fn::kCount, DEV_OK},
        {"removed card", SCARD_W_REMOVED_CARD, 1, Fn::kCount, DEV_ERROR},
        {"service stopped", SCARD_E_SERVICE_STOPPED, 1, Fn::kCount, DEV_CARD_RESET},
        {"service gone", SCARD_E_NO_SERVICE, 1, Fn::kCount, DEV_CARD_RESET},
        {"handle unknown to the service", SCARD_E_INVALID_HANDLE, 1, Fn::kCount, DEV_CARD_RESET},
        {"reset card", SCARD_W_RESET_CARD, 1, Fn::kCount, DEV_CARD_RESET},
        {"unpowered card", SCARD_W_UNPOWERED_CARD, 2, Fn::kCount, DEV_CARD_RESET},
        {"invalid value", SCARD_E_INVALID_VALUE, 1, Fn::kCount, DEV_CARD_RESET},
        {"keeps resetting", SCARD_W_RESET_CARD, 1000, Fn::kCount, DEV_ERROR},
        {"removed card twice", SCARD_W_REMOVED_CARD, 2, Fn::kCount, DEV_ERROR},
        {"reset and no reconnection", SCARD_W_RESET_CARD, 1, Fn::kConnect, DEV_NOT_CONNECTED},
        {"other failure", SCARD_E_SHARING_VIOLATION, 1, Fn::kCount, DEV_ERROR},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        dev_ = std::make_unique<pcsc_dev_t>(kReader, nullptr, 0, 0, 0);
        ASSERT_EQ(DEV_OK, Send().result);  // connected
        standin::ClearInjections();
        if (c.count > 0) standin::InjectResult(Fn::kBeginTransaction, c.injected, c.count);
        if (c.reconnectFailure != Fn::kCount)
            standin::InjectResult(c.reconnectFailure, SCARD_E_NO_SMARTCARD);
        const DevResult result = dev_->BeginTransaction();
        EXPECT_EQ(c.result, result);
        standin::ClearInjections();
        // A reported reset holds the transaction.
        if (result == DEV_OK || result == DEV_CARD_RESET) dev_->EndTransaction();
    }
}

// A reset whose connection cannot be made again at once (pcscd answers a
// connection to a card it is still resetting with a protocol mismatch) is
// not forgotten: the next call that connects reports it before anything is
// sent, inside the transactions the device holds, so that the token layer
// sets its card session up again instead of sending to a card that lost it.
TEST_F(PcscDevTest, ResetWithoutReconnectionIsReportedByTheNextCall) {
    struct Case {
        const char* what;
        Fn where;          // the call that meets the reset: kTransmit or kBeginTransaction
        LONG cause;
        LONG connectFailure;
        bool nextIsBegin;  // the call after it
        bool inTransaction;
    };
    const Case kCases[] = {
        {"exchange, then exchange", Fn::kTransmit, SCARD_W_RESET_CARD, SCARD_E_PROTO_MISMATCH, false,
         false},
        {"exchange in a transaction, then exchange", Fn::kTransmit, SCARD_W_RESET_CARD,
         SCARD_E_NO_SMARTCARD, false, true},
        {"transaction, then transaction", Fn::kBeginTransaction, SCARD_W_RESET_CARD,
         SCARD_E_PROTO_MISMATCH, true, false},
        {"transaction, then exchange", Fn::kBeginTransaction, SCARD_W_UNPOWERED_CARD,
         SCARD_E_NO_SMARTCARD, false, false},
        {"lost service, then transaction", Fn::kTransmit, SCARD_E_NO_SERVICE, SCARD_E_NO_SMARTCARD,
         true, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        dev_ = std::make_unique<pcsc_dev_t>(kReader, nullptr, 0, 0, 0);
        ASSERT_EQ(DEV_OK, Send().result);  // connected
        if (c.inTransaction) {
            ASSERT_EQ(DEV_OK, dev_->BeginTransaction());
        }
        standin::ClearInjections();
        standin::InjectResult(c.where, c.cause);
        standin::InjectResult(Fn::kConnect, c.connectFailure);
        const size_t before = CommandsSeen();
        const DevResult first = c.where == Fn::kTransmit ? Send().result : dev_->BeginTransaction();
        EXPECT_NE(DEV_OK, first);
        EXPECT_NE(DEV_CARD_RESET, first);
        standin::ClearInjections();

        standin::ResetCallCounts();
        if (c.nextIsBegin) {
            EXPECT_EQ(DEV_CARD_RESET, dev_->BeginTransaction());
        } else {
            EXPECT_EQ(DEV_CARD_RESET, Send().result);
        }
        EXPECT_EQ(0u, CommandsSeen() - before);
        // The transactions held before and the one just begun stand on the
        // new connection.
        const unsigned held = (c.inTransaction ? 1u : 0u) + (c.nextIsBegin ? 1u : 0u);
        EXPECT_EQ(held, standin::CallCount(Fn::kBeginTransaction));
        // Reported once; the exchanges go on.
        EXPECT_EQ(DEV_OK, Send().result);
        EXPECT_EQ(1u, CommandsSeen() - before);
        for (unsigned i = 0; i < held; ++i) EXPECT_EQ(DEV_OK, dev_->EndTransaction());
        EXPECT_EQ(DEV_OK, dev_->BeginTransaction());
        EXPECT_EQ(DEV_OK, dev_->EndTransaction());
    }
}

// The service restarts under a connected device: its context and handle
// are dead; the device makes new ones and the exchange goes through.
TEST_F(PcscDevTest, RestartedServiceIsRecovered) {
    ASSERT_EQ(DEV_OK, Send().result);
    standin::StopService();
    standin::StartService();
    EXPECT_EQ(DEV_CARD_RESET, dev_->BeginTransaction());
    EXPECT_EQ(DEV_OK, Send().result);
    EXPECT_EQ(DEV_OK, dev_->EndTransaction());
    EXPECT_EQ(2u, CommandsSeen());
}

// A card taken out of its reader: the failed operations say why, until a
// connection reaches a card again.
TEST_F(PcscDevTest, CardTakenOutIsToldApart) {
    ASSERT_EQ(DEV_OK, Send().result);
    EXPECT_FALSE(dev_->IsCardRemoved());
    ASSERT_TRUE(standin::RemoveCard(kReader));
    EXPECT_EQ(DEV_ERROR, Send().result);
    EXPECT_TRUE(dev_->IsCardRemoved());
    EXPECT_NE(DEV_OK, dev_->BeginTransaction());
    EXPECT_TRUE(dev_->IsCardRemoved());
    // Put back, it is another card session: this device stays removed, a
    // new one reaches the card.
    ASSERT_TRUE(standin::InsertCard(kReader, card_));
    EXPECT_EQ(DEV_ERROR, Send().result);
    EXPECT_TRUE(dev_->IsCardRemoved());
    dev_ = std::make_unique<pcsc_dev_t>(kReader, nullptr, 0, 0, 0);
    EXPECT_EQ(DEV_OK, Send().result);
    EXPECT_FALSE(dev_->IsCardRemoved());

    // A card that is gone by the time of the exchange itself.
    standin::InjectResult(Fn::kTransmit, SCARD_E_NO_SMARTCARD);
    EXPECT_EQ(DEV_ERROR, Send().result);
    EXPECT_TRUE(dev_->IsCardRemoved());
    EXPECT_EQ(DEV_OK, Send().result);
    EXPECT_FALSE(dev_->IsCardRemoved());

    // A failure that does not say why, on a card that has left meanwhile.
    standin::InjectResult(Fn::kTransmit, SCARD_E_NOT_TRANSACTED, 2);
    ASSERT_TRUE(standin::RemoveCard(kReader));
    EXPECT_EQ(DEV_ERROR, Send().result);
    EXPECT_TRUE(dev_->IsCardRemoved());
    ASSERT_TRUE(standin::InsertCard(kReader, card_));
    dev_ = std::make_unique<pcsc_dev_t>(kReader, nullptr, 0, 0, 0);
    EXPECT_EQ(DEV_OK, Send().result);

    // Other failures are not a removal; a lost exchange with the card still
    // shown resets it.
    standin::InjectResult(Fn::kTransmit, SCARD_E_COMM_DATA_LOST);
    EXPECT_EQ(DEV_CARD_RESET, Send().result);
    EXPECT_FALSE(dev_->IsCardRemoved());
    standin::InjectResult(Fn::kTransmit, SCARD_E_SHARING_VIOLATION);
    EXPECT_EQ(DEV_ERROR, Send().result);
    EXPECT_FALSE(dev_->IsCardRemoved());
}

// The card is taken out and put back (or another one put in) between two
// looks of the service, which goes on showing it present and powered: the
// card has no power and answers nothing. The device resets it once on its
// handle and reports the reset, inside the transaction it holds; a card
// still silent after that is not reset again until it has answered.
TEST_F(PcscDevTest, SilentCardStillShownIsResetOnce) {
    struct Case {
        const char* what;
        bool inTransaction;
        bool otherCard;        // another card put in unseen
        unsigned silentAfter;  // exchanges failing after the reset
    };
    const Case kCases[] = {
        {"same card", false, false, 0},
        {"same card, in a transaction", true, false, 0},
        {"another card", false, true, 0},
        {"still silent after the reset", true, false, 2},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        standin::Reset();
        standin::AddReader(kReader);
        card_ = std::make_shared<ScriptedCard>();
        ASSERT_TRUE(standin::InsertCard(kReader, card_));
        dev_ = std::make_unique<pcsc_dev_t>(kReader, nullptr, 0, 0, 0);
        ASSERT_EQ(DEV_OK, Send().result);
        if (c.inTransaction) {
            ASSERT_EQ(DEV_OK, dev_->BeginTransaction());
        }
        auto other = std::make_shared<ScriptedCard>();
        ASSERT_TRUE(standin::PullAndReinsertUnseen(kReader, c.otherCard ? other : nullptr));
        standin::ResetCallCounts();
        const std::shared_ptr<ScriptedCard> now = c.otherCard ? other : card_;
        const size_t before = now->Commands().size();

        EXPECT_EQ(DEV_CARD_RESET, Send().result);
        EXPECT_EQ(1u, standin::CallCount(Fn::kReconnect));
        EXPECT_EQ(0u, standin::CallCount(Fn::kConnect));
        EXPECT_FALSE(dev_->IsCardRemoved());
        EXPECT_EQ(before, now->Commands().size()) << "the command went to the card after the reset";

        // Failing again: one reset per silence, not one per exchange.
        standin::InjectResult(Fn::kTransmit, SCARD_E_NOT_TRANSACTED, 2 * c.silentAfter);
        for (unsigned i = 0; i < c.silentAfter; ++i) EXPECT_EQ(DEV_ERROR, Send().result) << i;
        EXPECT_EQ(1u, standin::CallCount(Fn::kReconnect));

        // The card answers on the connection and in the transaction it had.
        EXPECT_EQ(DEV_OK, Send().result);
        EXPECT_EQ(before + 1, now->Commands().size());
        if (c.inTransaction) {
            EXPECT_EQ(0u, standin::CallCount(Fn::kBeginTransaction));
            EXPECT_EQ(DEV_OK, dev_->EndTransaction());
        }

        // Once it has answered, a new silence is reset again.
        ASSERT_TRUE(standin::PullAndReinsertUnseen(kReader));
        EXPECT_EQ(DEV_CARD_RESET, Send().result);
        EXPECT_EQ(2u, standin::CallCount(Fn::kReconnect));
    }
}

// A card that answers nothing at all (no status word) has no power either.
TEST_F(PcscDevTest, NoAnswerAtAllIsASilentCard) {
    ASSERT_EQ(DEV_OK, Send().result);
    standin::InjectShortAnswer(0);
    EXPECT_EQ(DEV_CARD_RESET, Send().result);
    EXPECT_EQ(1u, standin::CallCount(Fn::kReconnect));
    EXPECT_EQ(DEV_OK, Send().result);
}

// A card that went silent because it left: no reset, the removal is told.
TEST_F(PcscDevTest, SilentCardThatLeftIsNotReset) {
    ASSERT_EQ(DEV_OK, Send().result);
    standin::InjectResult(Fn::kTransmit, SCARD_E_NOT_TRANSACTED, 2);
    ASSERT_TRUE(standin::RemoveCard(kReader));
    EXPECT_EQ(DEV_ERROR, Send().result);
    EXPECT_TRUE(dev_->IsCardRemoved());
    EXPECT_EQ(0u, standin::CallCount(Fn::kReconnect));
}

// The token found another card behind the device: nothing more is sent
// through it, and it counts as removed, for the thread that found it and
// for every thread that calls on the device afterwards (their calls answer
// the removal before the monitor has emptied the slot).
TEST_F(PcscDevTest, ReplacedCardGetsNothingMore) {
    ASSERT_EQ(DEV_OK, Send().result);
    const size_t before = card_->Commands().size();
    {
        DevLossScope scope;
        dev_->ReportCardReplaced();
        EXPECT_EQ(DevLoss::kCardRemoved, CurrentDevLoss()) << "the thread that found it";
    }
    EXPECT_TRUE(dev_->IsCardRemoved());
    const auto lossAfter = [](const std::function<DevResult()>& call) {
        DevLossScope scope;
        EXPECT_NE(DEV_OK, call());
        return CurrentDevLoss();
    };
    EXPECT_EQ(DevLoss::kCardRemoved, lossAfter([this] { return Send().result; })) << "Transmit";
    EXPECT_EQ(DevLoss::kCardRemoved, lossAfter([this] { return dev_->BeginTransaction(); }))
        << "BeginTransaction";
    EXPECT_EQ(before, card_->Commands().size());
}

TEST_F(PcscDevTest, EndTransactionWithoutConnectionIsFine) {
    EXPECT_EQ(DEV_OK, dev_->EndTransaction());
    EXPECT_EQ(0u, standin::CallCount(Fn::kEndTransaction));
}

TEST_F(PcscDevTest, DestructionClosesWhatTheDeviceOpened) {
    ASSERT_EQ(DEV_OK, Send().result);
    dev_.reset();
    EXPECT_EQ(1u, standin::CallCount(Fn::kDisconnect));
    EXPECT_EQ(1u, standin::CallCount(Fn::kReleaseContext));

    // A device made for a context it did not establish leaves it alone.
    SCARDCONTEXT ctx = 0;
    ASSERT_EQ(SCARD_S_SUCCESS, SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx));
    standin::ResetCallCounts();
    {
        pcsc_dev_t borrowed(kReader, nullptr, 0, ctx, 0);
        uint8_t sw1, sw2;
        EXPECT_EQ(DEV_OK, borrowed.Transmit(kCommand.data(), 5, nullptr, 0, nullptr, &sw1, &sw2));
    }
    EXPECT_EQ(0u, standin::CallCount(Fn::kEstablishContext));
    EXPECT_EQ(0u, standin::CallCount(Fn::kReleaseContext));
    EXPECT_EQ(SCARD_S_SUCCESS, SCardIsValidContext(ctx));
    SCardReleaseContext(ctx);
}

TEST(PcscDevIdentity, SameDeviceMeansSameReaderName) {
    pcsc_dev_t a(kReader, nullptr, 0, 0, 0);
    pcsc_dev_t sameReader(kReader, nullptr, 0, 0, 0);
    pcsc_dev_t otherReader("ZR  KavelWrenRiro 00 00", nullptr, 0, 0, 0);
    EXPECT_FALSE(a.IsSameDevice(nullptr));
    EXPECT_FALSE(a.IsSameDevice(&otherReader));
    EXPECT_TRUE(a.IsSameDevice(&sameReader));
    EXPECT_TRUE(sameReader.IsSameDevice(&a));
}

TEST(PcscDevIdentity, KeepsTheAtrItWasMadeWith) {
    const Bytes atr = {0x3B, 0x8F, 0x80, 0x01};
    pcsc_dev_t dev(kReader, atr.data(), atr.size(), 0, 0);
    EXPECT_EQ(atr, dev.Atr());
    EXPECT_EQ(kReader, dev.GetName());
    const Bytes tooLong(MAX_ATR_SIZE + 5, 0x3B);
    pcsc_dev_t clipped(kReader, tooLong.data(), tooLong.size(), 0, 0);
    EXPECT_EQ(static_cast<size_t>(MAX_ATR_SIZE), clipped.Atr().size());
}

}  // namespace
