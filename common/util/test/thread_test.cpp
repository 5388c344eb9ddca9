/*
 * Tests the threading primitives: Thread with its cooperative stop, the counting vlCThreadEvent,
 * the recursive ThreadMutex, the locked counter and the clock conversion. The Thread tests with a
 * Worker pass it to the procedures as user data; its started event tells the test that a procedure
 * was entered, and its wake event lets a stop procedure end it. Waits expected to finish get a
 * long bound, while waits expected to block are watched briefly and then released.
 */
#include "common/util/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "common/util/thread_event.h"
#include "common/util/thread_mutex.h"

namespace {

constexpr auto kGenerous = std::chrono::seconds(10);
// How long a wait that must not finish is watched.
constexpr auto kStillBlocked = std::chrono::milliseconds(100);

// What a thread procedure of the tests shares with its test.
struct Worker {
    vlCThreadEvent started;
    vlCThreadEvent wake;
    std::atomic<int> runs{0};
    int stopAnswer = 1;
    int result = 0;
    Thread* thread = nullptr;  // for PollStop

    Worker() {
        started.Create();
        wake.Create();
    }
    // Runs until the stop procedure wakes it, or until it is cancelled.
    static int WaitForWake(void* p) {
        auto* w = static_cast<Worker*>(p);
        w->runs++;
        w->started.Post();
        // Blocks in sem_wait, a cancellation point, which is where pthread_cancel ends the thread
        // when the stop procedure answers 0.
        w->wake.Wait();
        return w->result;
    }
    // Runs until the stop flag is seen.
    static int PollStop(void* p);
    static int Wake(void* p) {
        auto* w = static_cast<Worker*>(p);
        w->wake.Post();
        return w->stopAnswer;
    }
    // Leaves wake unposted, so with an answer of 0 only cancellation can end the thread.
    static int Refuse(void* p) { return static_cast<Worker*>(p)->stopAnswer; }
};

int Worker::PollStop(void* p) {
    auto* w = static_cast<Worker*>(p);
    w->runs++;
    w->started.Post();
    while (!w->thread->IsStopRequested()) std::this_thread::yield();
    return w->result;
}

// True when ev.Wait() returns within the bound; a wait still pending is
// released by posting the event.
bool WaitsThrough(vlCThreadEvent& ev, std::chrono::milliseconds bound) {
    // The future of std::async waits for its task when destroyed, so a pending Wait has to be
    // released before returning. The extra Post is used up by that same Wait, and the event's
    // count ends where it began.
    auto f = std::async(std::launch::async, [&] { return ev.Wait(); });
    if (f.wait_for(bound) == std::future_status::ready) return f.get();
    ev.Post();
    f.get();
    return false;
}

}  // namespace

TEST(Thread, StopEndsTheThreadWhateverTheStopProcedureAnswers) {
    struct Case {
        const char* what;
        Thread::Procedure proc;
        Thread::Procedure stopProc;
        int stopAnswer;
        // ThreadMain stores 0 before it calls the procedure and the return value after it. A
        // cancelled thread never reaches the second store, hence 0 rather than 7.
        int32_t expectedResult;
    };
    const Case kCases[] = {
        {"no stop procedure, the thread polls the stop flag", &Worker::PollStop, nullptr, 1, 7},
        {"the stop procedure wakes the thread and answers 1", &Worker::WaitForWake, &Worker::Wake, 1, 7},
        {"the stop procedure answers 0: the thread is cancelled", &Worker::WaitForWake, &Worker::Refuse, 0, 0},
    };
    for (const Case& c : kCases) {
        // Declared before t and so destroyed after it: ~Thread calls Stop, which may still use the
        // Worker.
        Worker w;
        w.stopAnswer = c.stopAnswer;
        w.result = 7;
        Thread t;
        w.thread = &t;
        EXPECT_EQ(-1, t.Result()) << c.what;
        ASSERT_EQ(0, t.Start(c.proc, c.stopProc, &w)) << c.what;
        // Start itself marks the thread as running, so it is this event that shows the procedure
        // was entered.
        ASSERT_TRUE(WaitsThrough(w.started, kGenerous)) << c.what;
        EXPECT_TRUE(t.IsRunning()) << c.what;
        EXPECT_EQ(1, t.Start(c.proc, c.stopProc, &w)) << c.what << ": started twice";

        t.Stop(-1);
        EXPECT_FALSE(t.IsRunning()) << c.what;
        EXPECT_TRUE(t.IsStopRequested()) << c.what;
        EXPECT_EQ(c.expectedResult, t.Result()) << c.what;

        // The same object starts a fresh thread afterwards.
        w.stopAnswer = 1;
        // No post is left on wake in any row: either none was made or the first run consumed it.
        // The new thread therefore blocks until Stop wakes it.
        ASSERT_EQ(0, t.Start(&Worker::WaitForWake, &Worker::Wake, &w)) << c.what;
        ASSERT_TRUE(WaitsThrough(w.started, kGenerous)) << c.what;
        EXPECT_FALSE(t.IsStopRequested()) << c.what;
        t.Stop(-1);
        EXPECT_EQ(2, w.runs.load()) << c.what;
    }
}

TEST(Thread, ConcurrentStartsStartOneThread) {
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        Worker w;
        Thread t;
        std::atomic<bool> go{false};
        std::atomic<int> started{0};
        auto starter = [&] {
            while (!go.load()) std::this_thread::yield();
            if (t.Start(&Worker::WaitForWake, &Worker::Wake, &w) == 0) started++;
        };
        std::thread a(starter), b(starter);
        go = true;
        a.join();
        b.join();
        // Stop may post wake before the new thread waits on it; the post is counted, so the thread
        // still gets through. As Wake answers 1 there is no cancellation, and Stop joins the
        // thread, so runs is final afterwards.
        t.Stop(-1);
        ASSERT_EQ(1, started.load()) << "round " << round;
        ASSERT_EQ(1, w.runs.load()) << "round " << round;
    }
}

TEST(Thread, AThreadThatEndedByItselfIsWaitedForAndRestartable) {
    Thread t;
    EXPECT_EQ(1, t.Start(nullptr, nullptr, nullptr));
    t.Stop(-1);  // nothing runs: only forgets
    // Static so that quick can use it without a capture, which would rule out the conversion to
    // Thread::Procedure. The reset below covers repeated runs in one process.
    static std::atomic<int> runs;
    runs = 0;
    auto quick = [](void*) -> int { return 40 + ++runs; };
    ASSERT_EQ(0, t.Start(quick, nullptr, nullptr));
    EXPECT_EQ(0, t.WaitForExit(-1));
    EXPECT_FALSE(t.IsRunning());
    EXPECT_EQ(41, t.Result());
    // WaitForExit does not join, so this Start first joins the ended thread and then creates the
    // next one.
    ASSERT_EQ(0, t.Start(quick, nullptr, nullptr));
    EXPECT_EQ(0, t.WaitForExit(-1));
    EXPECT_EQ(42, t.Result());
}

TEST(ThreadEvent, PostsAreCountedAndEachLetsOneWaitThrough) {
    vlCThreadEvent ev;
    EXPECT_FALSE(ev.Post()) << "not created";
    EXPECT_FALSE(ev.Wait()) << "not created";
    ASSERT_TRUE(ev.Create());
    EXPECT_FALSE(WaitsThrough(ev, kStillBlocked)) << "a fresh event is not signalled";

    ASSERT_TRUE(ev.Post());
    ASSERT_TRUE(ev.Post());
    EXPECT_TRUE(ev.Reset()) << "Reset has no effect on pending posts";
    EXPECT_TRUE(WaitsThrough(ev, kGenerous));
    EXPECT_TRUE(WaitsThrough(ev, kGenerous));
    EXPECT_FALSE(WaitsThrough(ev, kStillBlocked)) << "two posts let exactly two waits through";

    // Posts from several threads, one waiter.
    constexpr int kPosters = 4;
    constexpr int kPosts = 1000;
    std::vector<std::thread> posters;
    for (int i = 0; i < kPosters; ++i) {
        posters.emplace_back([&] {
            for (int j = 0; j < kPosts; ++j) ev.Post();
        });
    }
    // The 4 posters with 1000 posts each must satisfy exactly 4000 waits. A lost post would leave
    // the consumer blocked, and a surplus one would show in the check that follows it.
    auto consumer = std::async(std::launch::async, [&] {
        for (int j = 0; j < kPosters * kPosts; ++j) {
            if (!ev.Wait()) return false;
        }
        return true;
    });
    for (std::thread& p : posters) p.join();
    ASSERT_EQ(std::future_status::ready, consumer.wait_for(kGenerous));
    EXPECT_TRUE(consumer.get());
    EXPECT_FALSE(WaitsThrough(ev, kStillBlocked));

    EXPECT_FALSE(ev.Close()) << "Close answers false on success";
    EXPECT_TRUE(ev.Close()) << "nothing left to close";
}

// Locks and unlocks from this thread; another thread then can or cannot
// take the mutex.
TEST(ThreadMutex, RecursionAndNonHolderUnlock) {
    struct Case {
        const char* what;
        int locks;
        int unlocks;
        bool unlockFromOtherThread;
        bool freeAfter;
    };
    const Case kCases[] = {
        {"two locks, one unlock", 2, 1, false, false},
        {"two locks, two unlocks", 2, 2, false, true},
        {"extra unlocks change nothing", 1, 3, false, true},
        {"an unlock by another thread changes nothing", 1, 0, true, false},
    };
    for (const Case& c : kCases) {
        ThreadMutex m;
        for (int i = 0; i < c.locks; ++i) m.Lock();
        for (int i = 0; i < c.unlocks; ++i) m.Unlock();
        if (c.unlockFromOtherThread) std::thread([&] { m.Unlock(); }).join();

        // The probe needs another thread, since the mutex is recursive and would let a holder in
        // again.
        auto other = std::async(std::launch::async, [&] {
            ThreadMutexHolder hold(m);
            return true;
        });
        const bool acquired = other.wait_for(c.freeAfter ? std::chrono::milliseconds(kGenerous)
                                                         : kStillBlocked) ==
                              std::future_status::ready;
        EXPECT_EQ(c.freeAfter, acquired) << c.what;
        // Gives back what the row left locked: one level for 2 locks and 1 unlock, none for 1 lock
        // and 3 unlocks. Otherwise the probing thread would stay blocked and the mutex would still
        // be locked when destroyed.
        for (int i = c.unlocks; i < c.locks; ++i) m.Unlock();
        EXPECT_EQ(std::future_status::ready, other.wait_for(kGenerous)) << c.what;
    }
}

TEST(ThreadMutex, AdjustCounterLockedKeepsEveryStep) {
    constexpr int kThreads = 4;
    constexpr int kSteps = 10000;
    // A plain integer, so concurrent steps are kept only by the mutex inside AdjustCounterLocked:
    // 4 times 10000 gives 40000, and the decrement then answers 39999.
    uint32_t counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < kSteps; ++j) AdjustCounterLocked(&counter, CounterStep::kIncrement);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(static_cast<uint32_t>(kThreads * kSteps), counter);
    EXPECT_EQ(static_cast<uint32_t>(kThreads * kSteps - 1),
              AdjustCounterLocked(&counter, CounterStep::kDecrement));
    EXPECT_EQ(0u, AdjustCounterLocked(nullptr, CounterStep::kIncrement));
}

TEST(NowAsTimespec, OnlyTheTimeOfDayClock) {
    timespec ts{};
    EXPECT_EQ(0, NowAsTimespec(&ts, 0));
    EXPECT_EQ(0, NowAsTimespec(nullptr, kClockTimeOfDay));
    ASSERT_EQ(1, NowAsTimespec(&ts, kClockTimeOfDay));
    EXPECT_GT(ts.tv_sec, 0);
    // The nanoseconds are tv_usec times 1000, so 250 microseconds become 250000 and the last three
    // digits are 0.
    EXPECT_EQ(0, ts.tv_nsec % 1000) << "microseconds scaled to nanoseconds";
    EXPECT_LT(ts.tv_nsec, 1000000000L);
}
