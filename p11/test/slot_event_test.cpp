// Per-thread slot-event queues: fan-out, the two kinds' push rules, and
// cancellation.
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/slot_notify_code.h"
#include "p11/slot_event.h"

namespace {

constexpr auto kBound = std::chrono::seconds(20);

std::vector<int32_t> DrainSlots(SlotEventDispatcher& d) {
    std::vector<int32_t> out;
    int32_t s, c, v;
    while (d.Wait(false, &s, &c, &v) == CKR_OK) out.push_back(s * 1000 + c);
    return out;
}

TEST(SlotEventDispatcher, TwoWaitingThreadsSeeEveryEventOnce) {
    SlotEventDispatcher d(SlotEventKind::kNotification);
    constexpr int kEvents = 30;
    std::promise<void> ready[2];
    std::vector<std::future<std::vector<int32_t>>> got;
    for (auto& r : ready) {
        got.push_back(std::async(std::launch::async, [&d, &r] {
            int32_t s, c, v;
            std::vector<int32_t> seen;
            d.Wait(false, &s, &c, &v);  // makes this thread's queue
            r.set_value();
            while (seen.size() < static_cast<size_t>(kEvents)) {
                if (d.Wait(true, &s, &c, &v) != CKR_OK) break;
                seen.push_back(v);
            }
            return seen;
        }));
    }
    for (auto& r : ready) r.get_future().wait();
    std::vector<int32_t> expected;
    for (int i = 0; i < kEvents; ++i) {
        d.Push(1, ObjectChanged, i);
        expected.push_back(i);
    }
    for (auto& g : got) {
        ASSERT_EQ(std::future_status::ready, g.wait_for(kBound));
        EXPECT_EQ(expected, g.get());
    }
}

TEST(SlotEventDispatcher, PresenceKeepsOneEventPerSlotNotificationKeepsForty) {
    SlotEventDispatcher presence(SlotEventKind::kPresence);
    SlotEventDispatcher notify(SlotEventKind::kNotification);
    int32_t s, c, v;
    ASSERT_EQ(CKR_NO_EVENT, notify.Wait(false, &s, &c, &v));
    const int32_t kPushes[][2] = {{1, TokenInserted}, {2, TokenInserted}, {1, TokenRemoved},
                                  {1, ObjectAdded}};
    for (const auto& p : kPushes) {
        presence.Push(p[0], p[1], 0);
        notify.Push(p[0], p[1], 0);
    }
    // A thread that never waited gets the presence backlog, merged per slot
    // in first-seen order; other codes never enter it.
    EXPECT_EQ((std::vector<int32_t>{1002, 2001}), DrainSlots(presence));
    EXPECT_EQ((std::vector<int32_t>{1001, 2001, 1002, 1003}), DrainSlots(notify));

    for (int i = 0; i < 41; ++i) notify.Push(i, ObjectChanged, 0);
    const std::vector<int32_t> kept = DrainSlots(notify);
    ASSERT_EQ(40u, kept.size());
    EXPECT_EQ(1 * 1000 + ObjectChanged, kept.front());
    EXPECT_EQ(40 * 1000 + ObjectChanged, kept.back());

    // A new notification queue starts empty.
    std::async(std::launch::async, [&notify] {
        int32_t s2, c2, v2;
        EXPECT_EQ(CKR_NO_EVENT, notify.Wait(false, &s2, &c2, &v2));
    }).get();
}

TEST(SlotEventDispatcher, CancelEndsBlockedWaitsUntilResumed) {
    SlotEventDispatcher d(SlotEventKind::kPresence);
    std::promise<void> waiting;
    auto blocked = std::async(std::launch::async, [&d, &waiting] {
        int32_t s, c, v;
        d.Wait(false, &s, &c, &v);
        waiting.set_value();
        const CK_RV first = d.Wait(true, &s, &c, &v);
        const CK_RV again = d.Wait(false, &s, &c, &v);
        return std::make_pair(first, again);
    });
    waiting.get_future().wait();
    d.Cancel();
    ASSERT_EQ(std::future_status::ready, blocked.wait_for(kBound));
    const auto answers = blocked.get();
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, answers.first);
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, answers.second);

    // The main thread's queue, made before the cancel, is cancelled too;
    // after Resume waits work again and events pushed meanwhile are there.
    int32_t s, c, v;
    d.Wait(false, &s, &c, &v);
    d.Cancel();
    d.Push(3, TokenInserted, 0);
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, d.Wait(false, &s, &c, &v));
    d.Resume();
    EXPECT_EQ(CKR_OK, d.Wait(true, &s, &c, &v));
    EXPECT_EQ(3, s);
}

// Threads come and go (and the system hands an ended thread's id to the
// next one): each new waiter starts from the backlog, not from the emptied
// queue of a thread that has ended.
TEST(SlotEventDispatcher, EachNewThreadStartsFromTheBacklog) {
    SlotEventDispatcher d(SlotEventKind::kPresence);
    d.Push(1, TokenInserted, 0);
    d.Push(2, TokenInserted, 0);
    for (int round = 0; round < 4; ++round) {
        std::thread waiter([&d, round] {
            EXPECT_EQ((std::vector<int32_t>{1001, 2001}), DrainSlots(d)) << "thread " << round;
        });
        waiter.join();
    }
}

// A thread whose first wait comes after C_Finalize cancelled is cancelled
// too, until the waits are resumed.
TEST(SlotEventDispatcher, QueueMadeAfterTheCancelIsCancelled) {
    const SlotEventKind kKinds[] = {SlotEventKind::kPresence, SlotEventKind::kNotification};
    for (SlotEventKind kind : kKinds) {
        SlotEventDispatcher d(kind);
        d.Cancel();
        std::async(std::launch::async, [&d] {
            int32_t s, c, v;
            EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, d.Wait(false, &s, &c, &v));
        }).get();
        d.Resume();
        d.Push(4, TokenInserted, 0);
        std::async(std::launch::async, [&d, kind] {
            int32_t s, c, v;
            // A notification queue starts empty; a presence queue with the backlog.
            const CK_RV expected =
                kind == SlotEventKind::kPresence ? CKR_OK : CKR_NO_EVENT;
            EXPECT_EQ(expected, d.Wait(false, &s, &c, &v));
        }).get();
    }
}

}  // namespace
