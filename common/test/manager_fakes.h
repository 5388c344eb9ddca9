// A store held in memory and recorders of slot events, for the tests of
// the object and container managers.
#pragma once

#include "common/obj_store/store.h"
#include "p11/slot_manager.h"
#include "testing/fork_child.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace manager_test {

inline const char kReader[] = "Test Reader 00 00";

// A store in memory; GetChanges hands out what a test queued as another
// process's changes.
class FakeStore : public IStore {
public:
    CK_RV StoreObj(ObjPtr obj) override {
        stored.push_back(obj);
        return failStore;
    }
    CK_RV DeleteObj(ObjPtr obj) override {
        if (obj == refuseDelete) return CKR_USER_NOT_LOGGED_IN;
        deleted.push_back(obj);
        return failDelete;
    }
    CK_RV GetChanges(const std::vector<ObjPtr>& current, std::vector<ObjPtr>& added,
                     std::vector<ObjPtr>& removed, std::vector<ObjPtr>& changed) override {
        lastCurrent = current;
        if (failChanges != CKR_OK) return failChanges;
        added.insert(added.end(), nextAdded.begin(), nextAdded.end());
        removed.insert(removed.end(), nextRemoved.begin(), nextRemoved.end());
        changed.insert(changed.end(), nextChanged.begin(), nextChanged.end());
        nextAdded.clear();
        nextRemoved.clear();
        nextChanged.clear();
        return CKR_OK;
    }
    CK_RV failStore = CKR_OK, failDelete = CKR_OK, failChanges = CKR_OK;
    ObjPtr refuseDelete;  // this one object cannot be deleted
    std::vector<ObjPtr> stored, deleted, lastCurrent;
    std::vector<ObjPtr> nextAdded, nextRemoved, nextChanged;
};

struct Event {
    int32_t code;
    int32_t value;
    bool operator==(const Event& o) const { return code == o.code && value == o.value; }
};

inline std::string Show(const std::vector<Event>& events) {
    std::string out;
    for (const Event& e : events) out += "{" + std::to_string(e.code) + "," + std::to_string(e.value) + "}";
    return out;
}

// Collects the slot events posted in this process, or the messages of
// other processes, for the given reader.
class Recorder : public SlotManagerObserver {
public:
    void NotifyEventPosted(const std::string& reader, int32_t code, int32_t value) override {
        if (reader == kReader) Push(posted, code, value);
    }
    void ProcessNotified(const std::string& reader, int32_t code, int32_t value) override {
        if (reader != kReader) return;
        if (!onlyCodes.empty() && onlyCodes.count(code) == 0) return;
        Push(heard, code, value);
    }
    bool WaitHeard(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return heard.size() >= count; });
    }
    std::vector<Event> posted, heard;
    // When not empty, the messages of other processes with other codes are
    // not recorded.
    std::set<int32_t> onlyCodes;

private:
    void Push(std::vector<Event>& to, int32_t code, int32_t value) {
        std::lock_guard<std::mutex> lock(mutex);
        to.push_back({code, value});
        cv.notify_all();
    }
    std::mutex mutex;
    std::condition_variable cv;
};

// Starts a process that registers for notifications and answers 0 when it
// hears exactly the expected messages for kReader, in order; returns once
// the process listens. With onlyExpectedCodes, messages whose codes the
// expected list does not name are ignored, so that a test can fork the
// listener before its own first notification starts this process's threads
// (a child forked while another thread holds an allocator lock can hang).
inline testing_support::ChildProcess ListenInChild(const std::vector<Event>& expected,
                                                   bool onlyExpectedCodes = false) {
    testing_support::SyncPipe ready;
    testing_support::ChildProcess child = testing_support::StartChild([&]() -> int {
        Recorder heard;
        if (onlyExpectedCodes) {
            for (const Event& e : expected) heard.onlyCodes.insert(e.code);
        }
        SlotManager listener;
        listener.SetObserver(&heard);
        if (listener.Init() != 0) return 2;
        ready.Signal();
        const bool all = heard.WaitHeard(expected.size());
        listener.SetObserver(nullptr);
        if (!all || heard.heard != expected) {
            std::fprintf(stderr, "heard %s\n", Show(heard.heard).c_str());
            return 1;
        }
        return 0;
    });
    if (!ready.WaitSignal()) child.Kill();
    return child;
}

}  // namespace manager_test
