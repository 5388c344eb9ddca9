// Waits for a card held by another handle, over the in-process PC/SC
// stand-in: a connection or a first card transaction gives up at its bound
// instead of waiting for good, and a card lock left behind on a live handle
// is freed by that handle once a waiter has given up.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "reader/dev_loss.h"
#include "reader/pcsc_dev.h"
#include "reader/test/scripted_card.h"
#include "vcard/transport/pcsc_standin.h"

namespace {

namespace standin = vcard::pcsc_standin;
using reader_test::Bytes;
using reader_test::ScriptedCard;

const char kReader[] = "Orlimar KavelWren 00 00";
const Bytes kCommand = {0x00, 0xB0, 0x00, 0x00, 0x04};
// Freeze detector: far beyond the device's own bound.
constexpr auto kFrozen = std::chrono::seconds(30);

std::unique_ptr<pcsc_dev_t> NewDevice() {
    return std::make_unique<pcsc_dev_t>(kReader, nullptr, 0, 0, 0);
}

DevResult Send(pcsc_dev_t& dev) {
    uint8_t sw1 = 0, sw2 = 0;
    return dev.Transmit(kCommand.data(), static_cast<int32_t>(kCommand.size()), nullptr, 0,
                        nullptr, &sw1, &sw2);
}

// Begins a card transaction on dev from another thread. False when it has not
// returned within the freeze bound; unblock then frees the card so that the
// thread can end before the test does. loss, when given, receives what the
// thread's record of its card work holds afterwards.
bool BeginReturns(pcsc_dev_t& dev, DevResult* result, const std::function<void()>& unblock,
                  DevLoss* loss = nullptr) {
    std::future<std::pair<DevResult, DevLoss>> begun = std::async(std::launch::async, [&dev] {
        DevLossScope scope;
        const DevResult rv = dev.BeginTransaction();
        return std::make_pair(rv, CurrentDevLoss());
    });
    const bool returned = begun.wait_for(kFrozen) == std::future_status::ready;
    if (!returned) unblock();
    const auto answer = begun.get();
    *result = answer.first;
    if (loss != nullptr) *loss = answer.second;
    return returned;
}

class PcscLockWaitTest : public ::testing::Test {
protected:
    void SetUp() override {
        standin::Reset();
        standin::AddReader(kReader);
        ASSERT_TRUE(standin::InsertCard(kReader, std::make_shared<ScriptedCard>()));
    }
    void TearDown() override { standin::Reset(); }
};

TEST_F(PcscLockWaitTest, CardHeldElsewhereEndsTheWaitAtTheBound) {
    struct Case {
        const char* what;
        bool connectedBefore;  // false: the wait is the connection's
    };
    const Case kCases[] = {
        {"connection of a new device", false},
        {"first transaction of a connected device", true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<pcsc_dev_t> dev = NewDevice();
        if (c.connectedBefore) {
            ASSERT_EQ(DEV_OK, Send(*dev));
        }

        // Another application holds the card.
        SCARDCONTEXT ctx = 0;
        SCARDHANDLE other = 0;
        DWORD protocol = 0;
        ASSERT_EQ(SCARD_S_SUCCESS, SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx));
        ASSERT_EQ(SCARD_S_SUCCESS, SCardConnect(ctx, kReader, SCARD_SHARE_SHARED,
                                                SCARD_PROTOCOL_T1, &other, &protocol));
        ASSERT_EQ(SCARD_S_SUCCESS, SCardBeginTransaction(other));
        bool held = true;
        auto release = [&] {
            if (held) SCardEndTransaction(other, SCARD_LEAVE_CARD);
            held = false;
        };

        DevResult result = DEV_OK;
        DevLoss loss = DevLoss::kNone;
        EXPECT_TRUE(BeginReturns(*dev, &result, release, &loss)) << "waits for good";
        EXPECT_EQ(DEV_ERROR, result);
        // Whatever the layers above make of the failure, the call answers a
        // device error.
        EXPECT_EQ(DevLoss::kServiceLost, loss);
        if (result == DEV_OK) dev->EndTransaction();

        // Once the card is free the device works again.
        release();
        EXPECT_EQ(DEV_OK, dev->BeginTransaction());
        EXPECT_EQ(DEV_OK, Send(*dev));
        EXPECT_EQ(DEV_OK, dev->EndTransaction());
        SCardDisconnect(other, SCARD_LEAVE_CARD);
        SCardReleaseContext(ctx);
    }
}

TEST_F(PcscLockWaitTest, StaleLockIsFreedByItsHolderOnceAWaiterGaveUp) {
    // The holder's handle keeps the card locked after its last end.
    std::unique_ptr<pcsc_dev_t> holder = NewDevice();
    ASSERT_EQ(DEV_OK, holder->BeginTransaction());
    ASSERT_TRUE(standin::LeaveStaleLock(kReader));
    ASSERT_EQ(DEV_OK, holder->EndTransaction());

    std::unique_ptr<pcsc_dev_t> waiter = NewDevice();
    auto freeCard = [&] { holder.reset(); };
    DevResult result = DEV_OK;
    ASSERT_TRUE(BeginReturns(*waiter, &result, freeCard)) << "waits for good";
    EXPECT_EQ(DEV_ERROR, result);

    // The holder's next transaction ends with a new connection, which frees
    // the card; the holder itself goes on working.
    ASSERT_EQ(DEV_OK, holder->BeginTransaction());
    EXPECT_EQ(DEV_OK, Send(*holder));
    EXPECT_EQ(DEV_OK, holder->EndTransaction());

    ASSERT_TRUE(BeginReturns(*waiter, &result, freeCard)) << "the card stays locked";
    EXPECT_EQ(DEV_OK, result);
    EXPECT_EQ(DEV_OK, Send(*waiter));
    EXPECT_EQ(DEV_OK, waiter->EndTransaction());

    // And both take turns as before.
    ASSERT_TRUE(BeginReturns(*holder, &result, [] {}));
    EXPECT_EQ(DEV_OK, result);
    EXPECT_EQ(DEV_OK, holder->EndTransaction());
}

}  // namespace
