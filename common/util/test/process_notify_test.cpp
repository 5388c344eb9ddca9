// The notification service between real processes: delivery, concurrent
// senders, ended processes and the reuse of the semaphore-key registry.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/result_codes.h"
#include "common/util/process_mutex.h"
#include "common/util/process_notify.h"
#include "p11/slot_manager.h"
#include "testing/fork_child.h"
#include "testing/ipc_sandbox.h"

namespace {

using testing_support::ChildProcess;
using testing_support::StartChild;
using testing_support::SyncPipe;

const char kReader[] = "Orlimar KavelWren 00 00";
constexpr int32_t kCode = 5;
// Marks the end of a test's messages. It must not be used for an ordinary message, since
// WaitForEnd would take that one for the end.
constexpr int32_t kEndCode = 272;
constexpr int kWaitMs = 20000;

struct Message {
    std::string name;
    int32_t code;
    int32_t value;
};

// Collects what the listener hands to the slot manager.
class Collector : public SlotManagerObserver {
public:
    // The mutex covers the vector because messages arrive while the test's own thread waits in
    // WaitForEnd or copies them in Messages.
    void ProcessNotified(const std::string& name, int32_t code, int32_t value) override {
        std::lock_guard<std::mutex> hold(mutex_);
        messages_.push_back({name, code, value});
        cond_.notify_all();
    }
    // Waits until the end message came; false on time-out.
    bool WaitForEnd() {
        std::unique_lock<std::mutex> hold(mutex_);
        // Only the last message is looked at, so the end message must be sent after all others
        // have been delivered. A message arriving behind it before the waiter looks would keep the
        // condition false until the time-out.
        return cond_.wait_for(hold, std::chrono::milliseconds(kWaitMs), [&] {
            return !messages_.empty() && messages_.back().code == kEndCode;
        });
    }
    // Returns a copy, so the caller can go through it without holding the lock.
    std::vector<Message> Messages() {
        std::lock_guard<std::mutex> hold(mutex_);
        return messages_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<Message> messages_;
};

// The names of one test's objects, apart from every other test's.
std::string GuidFor(const char* tag) { return std::string("TEST-NOTIFY-") + tag; }

// Rebuilds the name of a process's semaphore set: guid, underscore, process id padded to eight
// digits, suffix. For guid TEST-NOTIFY-dead and process 4242 the end of it is
// TEST-NOTIFY-dead_00004242_recv. It has to agree with the names the service itself uses, or
// HasSemaphores would look for sets that never exist.
std::string SemName(const std::string& guid, pid_t pid, const char* suffix) {
    char digits[16];
    snprintf(digits, sizeof(digits), "_%08d", static_cast<int>(pid));
    return "VL_TORVIK_PROCESS_NOTIFY_" + guid + digits + suffix;
}

// True if at least one of the three sets exists. A false answer therefore shows that all three are
// gone, while a true one does not show that all are present.
bool HasSemaphores(const std::string& guid, pid_t pid) {
    return SemOpen(SemName(guid, pid, "_recv")) != -1 || SemOpen(SemName(guid, pid, "_send")) != -1 ||
           SemOpen(SemName(guid, pid, "_cancel")) != -1;
}

// A child that registers, signals `ready`, collects messages until the end
// message and answers 0 when it got exactly `expected` (name, code, value)
// before the end, in any order.
ChildProcess StartReceiver(const std::string& guid, SyncPipe& ready, std::vector<Message> expected) {
    // The forked child tells its outcome through the exit code: 10 for a failed Init, 11 for no
    // end message in time, 12 for a wrong number of messages, 13 for wrong content. The guid and
    // the expected list are captured by value; ready must outlive the call.
    return StartChild([guid, &ready, expected]() {
        Collector collector;
        int rc;
        {
            // The inner block ends the manager before the messages are judged, so that the child
            // has left the service whatever code it returns after that.
            SlotManager manager(guid);
            // Set before Init, so that a message sent straight after registration already finds
            // the collector.
            manager.SetObserver(&collector);
            if (manager.Init() != IPC_OK) return 10;
            // Only after Init, because a sender may broadcast as soon as it sees this signal and
            // must find the process registered.
            ready.Signal();
            rc = collector.WaitForEnd() ? 0 : 11;
            // Detached while the collector still exists, before the manager goes.
            manager.SetObserver(nullptr);
        }
        // Returning here also protects pop_back below, which is undefined on an empty vector when
        // nothing arrived.
        if (rc != 0) return rc;
        std::vector<Message> got = collector.Messages();
        got.pop_back();  // the end message
        if (got.size() != expected.size()) return 12;
        // Multisets ignore the order of arrival but keep duplicates, so one message received twice
        // in place of another is noticed.
        std::multiset<std::tuple<std::string, int32_t, int32_t>> a, b;
        for (const Message& m : got) a.emplace(m.name, m.code, m.value);
        for (const Message& m : expected) b.emplace(m.name, m.code, m.value);
        return a == b ? 0 : 13;
    });
}

class ProcessNotifyTest : public ::testing::Test {
protected:
    // Runs ahead of each test of this fixture, before any of them creates semaphores.
    void SetUp() override { REQUIRE_IPC_SANDBOX(); }
};

TEST_F(ProcessNotifyTest, SingleProcessDeliversNothingAndAnswersNoListener) {
    const std::string guid = GuidFor("single");
    Collector collector;
    SlotManager manager(guid);
    manager.SetObserver(&collector);
    ASSERT_EQ(IPC_OK, manager.Init());

    CProcessNotify sender(guid);
    // The manager of this same process is registered, yet the answer is a failure: a sender does
    // not count its own process as a listener.
    EXPECT_EQ(IPC_SYSCALL_FAILED, sender.Broadcast(kReader, kCode, 1));
    // Too long a name is refused before anything is written.
    EXPECT_EQ(IPC_BAD_NAME, sender.Broadcast(std::string(2036, 'n'), kCode, 1));
    EXPECT_TRUE(collector.Messages().empty());
    manager.SetObserver(nullptr);
}

TEST_F(ProcessNotifyTest, EachListenerGetsEachMessageOnce) {
    const std::string guid = GuidFor("twice");
    // Names at both ends of the range: empty and the longest that fits.
    const std::vector<Message> messages = {
        {kReader, kCode, 1}, {"", 3, -7}, {std::string(CProcessNotify::kMaxNameLength, 'x'), 266, 42}};
    SyncPipe ready1, ready2;
    // Both receivers are forked before this process starts a manager of its own.
    ChildProcess r1 = StartReceiver(guid, ready1, messages);
    ChildProcess r2 = StartReceiver(guid, ready2, messages);
    ASSERT_TRUE(ready1.WaitSignal(kWaitMs));
    ASSERT_TRUE(ready2.WaitSignal(kWaitMs));

    SlotManager sender(guid);
    // Registers the sending process too. Broadcast must still succeed for the two other listeners.
    ASSERT_EQ(IPC_OK, sender.Init());
    CProcessNotify direct(guid);
    for (const Message& m : messages)
        EXPECT_EQ(IPC_OK, direct.Broadcast(m.name, m.code, m.value)) << m.name.size();
    // One character above the limit is refused. Had it been delivered all the same, the receivers
    // would count four messages instead of three and exit with 12.
    EXPECT_EQ(IPC_BAD_NAME, direct.Broadcast(std::string(CProcessNotify::kMaxNameLength + 1, 'x'), 1, 1));
    EXPECT_EQ(IPC_OK, direct.Broadcast(kReader, kEndCode, 0));
    EXPECT_EQ(0, r1.Wait());
    EXPECT_EQ(0, r2.Wait());
}

TEST_F(ProcessNotifyTest, ConcurrentSendersLoseNothing) {
    const std::string guid = GuidFor("senders");
    constexpr int kPerSender = 200;
    // The list holds 400 entries, and sender name plus counter make each one unique, so a lost or
    // repeated message cannot be hidden by another.
    std::vector<Message> expected;
    for (int i = 0; i < kPerSender; ++i) {
        expected.push_back({"sender A", kCode, i});
        expected.push_back({"sender B", kCode, i});
    }
    SyncPipe ready;
    ChildProcess receiver = StartReceiver(guid, ready, expected);
    ASSERT_TRUE(ready.WaitSignal(kWaitMs));

    SyncPipe go;
    auto sender = [&](const char* name) {
        return StartChild([&go, guid, name]() {
            CProcessNotify notify(guid);
            // Both senders wait here until each has been started, so that their broadcasts
            // overlap.
            if (!go.WaitSignal(kWaitMs)) return 20;
            for (int i = 0; i < kPerSender; ++i)
                if (notify.Broadcast(name, kCode, i) != IPC_OK) return 21;
            return 0;
        });
    };
    ChildProcess a = sender("sender A");
    ChildProcess b = sender("sender B");
    // Two signals, one for each sender.
    go.Signal();
    go.Signal();
    // Both senders must have finished before the end message goes out, or a late message would
    // arrive behind it and upset the receiver's count.
    EXPECT_EQ(0, a.Wait());
    EXPECT_EQ(0, b.Wait());

    CProcessNotify notify(guid);
    EXPECT_EQ(IPC_OK, notify.Broadcast("end", kEndCode, 0));
    EXPECT_EQ(0, receiver.Wait());
}

TEST_F(ProcessNotifyTest, EndedProcessIsDroppedWithItsSemaphores) {
    const std::string guid = GuidFor("dead");
    SyncPipe deadReady, liveReady;
    ChildProcess dead = StartChild([&]() {
        SlotManager manager(guid);
        if (manager.Init() != IPC_OK) return 10;
        deadReady.Signal();
        // Keeps the process registered until it is killed, so the manager's destructor does not
        // run.
        pause();
        return 0;
    });
    ASSERT_TRUE(deadReady.WaitSignal(kWaitMs));
    const pid_t deadPid = dead.pid();
    ChildProcess live = StartReceiver(guid, liveReady, {{kReader, kCode, 9}});
    ASSERT_TRUE(liveReady.WaitSignal(kWaitMs));
    dead.Kill();
    // System V semaphore sets outlive the process that made them. Checking that they are still
    // there gives meaning to the later check that they are gone.
    ASSERT_TRUE(HasSemaphores(guid, deadPid));

    CProcessNotify notify(guid);
    // One broadcast has to do both: reach the live receiver and remove the entry and the sets of
    // the dead one. Its success shows that a dead listener is not counted as a failed delivery.
    EXPECT_EQ(IPC_OK, notify.Broadcast(kReader, kCode, 9));
    EXPECT_FALSE(HasSemaphores(guid, deadPid));
    EXPECT_EQ(IPC_OK, notify.Broadcast(kReader, kEndCode, 0));
    EXPECT_EQ(0, live.Wait());
    // The receiver left cleanly: nobody is left to listen.
    EXPECT_EQ(IPC_SYSCALL_FAILED, notify.Broadcast(kReader, kCode, 1));
    EXPECT_FALSE(HasSemaphores(guid, live.pid()));
}

TEST_F(ProcessNotifyTest, StuckListenerDoesNotHoldTheSenderForever) {
    const std::string guid = GuidFor("stuck");
    SyncPipe ready;
    ChildProcess stuck = StartChild([&]() {
        SlotManager manager(guid);
        if (manager.Init() != IPC_OK) return 10;
        ready.Signal();
        pause();
        return 0;
    });
    ASSERT_TRUE(ready.WaitSignal(kWaitMs));
    // Alive and registered, but it never acknowledges.
    ASSERT_EQ(0, kill(stuck.pid(), SIGSTOP));
    // kill() returns before the stop takes effect: wait until it has.
    int status = 0;
    // WUNTRACED makes waitpid report a child that has stopped, not just one that has ended. The
    // stopped child is not reaped by this, so it can still be killed below.
    ASSERT_EQ(stuck.pid(), waitpid(stuck.pid(), &status, WUNTRACED));
    ASSERT_TRUE(WIFSTOPPED(status));
    CProcessNotify notify(guid);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(IPC_SYSCALL_FAILED, notify.Broadcast(kReader, kCode, 1));
    // The bound of twice the acknowledgement time-out allows for one full wait and some delay, but
    // not for waiting without end.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(2 * CProcessNotify::kAckTimeoutMs));
    // The stopped child cannot end by itself.
    stuck.Kill();
}

TEST_F(ProcessNotifyTest, ShortLivedProcessesKeepReceivingBesideALongLivedOne) {
    const std::string guid = GuidFor("many");
    // The long-lived process listens throughout; the test process only
    // sends, so that it forks the others without threads of its own.
    SyncPipe staysReady;
    ChildProcess stays = StartChild([&]() {
        SlotManager manager(guid);
        if (manager.Init() != IPC_OK) return 10;
        staysReady.Signal();
        pause();
        return 0;
    });
    ASSERT_TRUE(staysReady.WaitSignal(kWaitMs));
    CProcessNotify notify(guid);
    for (int i = 0; i < 60; ++i) {
        // Half of them leave cleanly, half are killed without clean-up.
        const bool killed = (i % 2) == 1;
        SyncPipe ready;
        // Each receiver expects just its own round number, so a message left over from an earlier
        // round would make a cleanly ending child fail.
        ChildProcess child = StartReceiver(guid, ready, {{kReader, kCode, i}});
        ASSERT_TRUE(ready.WaitSignal(kWaitMs)) << "child " << i << " did not register";
        // The long-lived process is a listener as well, so this success alone does not prove that
        // the new child got the message. For children that end cleanly the exit code below does.
        ASSERT_EQ(IPC_OK, notify.Broadcast(kReader, kCode, i)) << "child " << i;
        if (killed) {
            child.Kill();
        } else {
            ASSERT_EQ(IPC_OK, notify.Broadcast(kReader, kEndCode, 0)) << "child " << i;
            ASSERT_EQ(0, child.Wait()) << "child " << i;
        }
    }
}

TEST_F(ProcessNotifyTest, FirstProcessRemovesSetsLeftByEndedOnes) {
    const std::string guid = GuidFor("first");
    SyncPipe ready;
    ChildProcess dead = StartChild([&]() {
        SlotManager manager(guid);
        if (manager.Init() != IPC_OK) return 10;
        ready.Signal();
        pause();
        return 0;
    });
    ASSERT_TRUE(ready.WaitSignal(kWaitMs));
    const pid_t deadPid = dead.pid();
    // With its only process killed, this guid has no live listener left, which is the state the
    // next registration must recognise.
    dead.Kill();
    ASSERT_TRUE(HasSemaphores(guid, deadPid));
    // Nobody has the segment attached any more: the next registration finds
    // the list empty and clears what the registry recorded.
    EXPECT_EQ(0, testing_support::RunInChild([&]() {
                  // Registers in a new process with another id, so its own sets are not mistaken
                  // for those of the dead one. Exit code 1 means Init failed, 2 that old sets
                  // remained.
                  SlotManager manager(guid);
                  if (manager.Init() != IPC_OK) return 1;
                  return HasSemaphores(guid, deadPid) ? 2 : 0;
              }));
}

TEST_F(ProcessNotifyTest, SetsLeftUnderTheSameProcessIdDoNotBlockRegistration) {
    const std::string guid = GuidFor("sameid");
    EXPECT_EQ(0, testing_support::RunInChild([&]() {
                  // An ended process with this id left its sets behind.
                  for (const char* suffix : {"_recv", "_send", "_cancel"})
                      if (SemCreate(SemName(guid, getpid(), suffix)) == -1) return 1;
                  // The sets made above carry this process's own guid and id, so they are the very
                  // names Init needs. SemCreate refuses a name that exists, so Init has to cope
                  // with the leftovers.
                  SlotManager manager(guid);
                  return manager.Init() == IPC_OK ? 0 : 2;
              }));
}

TEST_F(ProcessNotifyTest, RegistryKeepsEachKeyOnceAndRefusesWhenFull) {
    EXPECT_EQ(0, testing_support::RunInChild([]() {
                  auto name = [](int i) {
                      // Invented process ids starting at 100000 give distinct names without any
                      // semaphore being created.
                      return SemName("TEST-NOTIFY-registry", 100000 + i, "_recv");
                  };
                  // Registering a known key again succeeds without using a place. If it took one,
                  // the 127 places would run out in round 63: 63 names twice make 126, the next
                  // takes the last place and its repeat is refused.
                  for (int i = 0; i < 127; ++i) {
                      if (!RegisterSemKey(name(i))) return 1;
                      if (!RegisterSemKey(name(i))) return 2;  // no second entry
                  }
                  // The 128th different key no longer fits.
                  if (RegisterSemKey(name(127))) return 3;
                  // Process mutexes are not recorded, so a full registry
                  // does not stop them.
                  if (!RegisterSemKey("KavelWren_pcsc_mutex_Orlimar KavelWren 00 00")) return 4;
                  return 0;
              }));
    // The next first registration clears what the registry holds.
    EXPECT_EQ(0, testing_support::RunInChild([]() {
                  // A guid not used before makes this the first registration of its list. The
                  // registry is shared between guids and outlives the child that filled it, so
                  // without the clearing a new key would still be refused and the child would
                  // return 2.
                  SlotManager manager(GuidFor("registry-after"));
                  if (manager.Init() != IPC_OK) return 1;
                  return RegisterSemKey(SemName("TEST-NOTIFY-registry", 200000, "_recv")) ? 0 : 2;
              }));
}

TEST_F(ProcessNotifyTest, ForkedCopyEndingLeavesTheParentListening) {
    const std::string guid = GuidFor("fork");
    SyncPipe ready;
    ChildProcess listener = StartChild([&]() {
        Collector collector;
        // Allocated on the heap so that the forked copy and the listener can each destroy their
        // own copy at a chosen moment.
        auto* manager = new SlotManager(guid);
        manager->SetObserver(&collector);
        if (manager->Init() != IPC_OK) return 10;
        // A forked copy of the process ends, destroying its copy of the
        // service.
        if (testing_support::RunInChild([manager]() {
                // Runs the destructor in the forked copy, which must leave the parent's
                // registration and semaphores alone.
                delete manager;
                return 0;
            }) != 0)
            return 11;
        // Given only after the copy has ended, so that both broadcasts test the state it left
        // behind.
        ready.Signal();
        const int rc = collector.WaitForEnd() ? 0 : 12;
        manager->SetObserver(nullptr);
        delete manager;
        if (rc != 0) return rc;
        // Two messages are expected, the ordinary one and the end message.
        return collector.Messages().size() == 2 ? 0 : 13;
    });
    ASSERT_TRUE(ready.WaitSignal(kWaitMs));
    CProcessNotify notify(guid);
    EXPECT_EQ(IPC_OK, notify.Broadcast(kReader, kCode, 1));
    EXPECT_EQ(IPC_OK, notify.Broadcast(kReader, kEndCode, 0));
    EXPECT_EQ(0, listener.Wait());
}

}  // namespace
