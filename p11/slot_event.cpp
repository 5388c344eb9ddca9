#include "p11/slot_event.h"

#include <atomic>
#include <new>

#include "common/slot_notify_code.h"

namespace {

// Who the calling thread is to the dispatchers: a serial number that no
// other thread of the process gets (thread ids are reused once a thread has
// ended), and a token that expires with the thread.
struct ThreadTag {
    explicit ThreadTag(uint64_t n) : serial(n), alive(std::make_shared<int>(0)) {}
    const uint64_t serial;
    const std::shared_ptr<const void> alive;
};

std::atomic<uint64_t> g_nextThreadSerial{1};

const ThreadTag& CallingThread() {
    thread_local const ThreadTag tag(g_nextThreadSerial.fetch_add(1));
    return tag;
}

}  // namespace

void SlotEventQueue::Push(int32_t slotId, int32_t code, int32_t value) {
    std::shared_ptr<vlCThreadEvent> signal;
    {
        ThreadMutexHolder hold(mutex_);
        if (kind_ == SlotEventKind::kPresence) {
            if (code == TokenInserted || code == TokenRemoved || code == AllSlotsReset) {
                bool merged = false;
                for (SlotEvent& e : events_) {
                    if (e.slotId == slotId) {
                        e.code = code;
                        e.value = value;
                        merged = true;
                        break;
                    }
                }
                if (!merged) events_.push_back({slotId, code, value});
            }
        } else {
            events_.push_back({slotId, code, value});
            while (events_.size() > kNotifyQueueCap) events_.pop_front();
        }
        signal = signal_;
    }
    if (signal) signal->Post();
}

void SlotEventQueue::CopyFrom(SlotEventQueue& other) {
    ThreadMutexHolder hold(mutex_);
    ThreadMutexHolder holdOther(other.mutex_);
    events_.clear();
    for (const SlotEvent& e : other.events_) {
        // The loss of every reader is told once, to the threads that waited
        // through it. A thread that comes later starts from the slots' own
        // events and blocks until the service is back; otherwise every new
        // waiter would answer CKR_GENERAL_ERROR at once, long after the loss.
        if (e.slotId == 0 && e.code == AllSlotsReset) continue;
        events_.push_back(e);
    }
}

CK_RV SlotEventQueue::TryPop(int32_t* slotId, int32_t* code, int32_t* value) {
    if (cancelled_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    ThreadMutexHolder hold(mutex_);
    if (events_.empty()) return CKR_NO_EVENT;
    const SlotEvent e = events_.front();
    events_.pop_front();
    *slotId = e.slotId;
    *code = e.code;
    *value = e.value;
    return (e.slotId == 0 && e.code == AllSlotsReset) ? CKR_GENERAL_ERROR : CKR_OK;
}

CK_RV SlotEventQueue::PopOrWait(bool block, int32_t* slotId, int32_t* code, int32_t* value) {
    CK_RV rv = TryPop(slotId, code, value);
    if (rv != CKR_NO_EVENT || !block) return rv;

    std::shared_ptr<vlCThreadEvent> signal;
    {
        ThreadMutexHolder hold(mutex_);
        if (!signal_) {
            std::shared_ptr<vlCThreadEvent> made(new (std::nothrow) vlCThreadEvent());
            if (!made) return CKR_HOST_MEMORY;
            if (!made->Create()) return CKR_GENERAL_ERROR;
            signal_ = made;
        }
        signal = signal_;
    }
    // The signal exists now, so an event pushed after this check posts it.
    for (;;) {
        rv = TryPop(slotId, code, value);
        if (rv != CKR_NO_EVENT) return rv;
        if (!signal->Wait()) return CKR_GENERAL_ERROR;
    }
}

void SlotEventQueue::Cancel() {
    cancelled_ = true;
    std::shared_ptr<vlCThreadEvent> signal;
    {
        ThreadMutexHolder hold(mutex_);
        signal = signal_;
    }
    if (signal) signal->Post();
}

void SlotEventDispatcher::DropEndedWaiters() {
    for (auto it = perThread_.begin(); it != perThread_.end();) {
        if (it->second.alive.expired())
            it = perThread_.erase(it);
        else
            ++it;
    }
}

void SlotEventDispatcher::Push(int32_t slotId, int32_t code, int32_t value) {
    backlog_.Push(slotId, code, value);
    ThreadMutexHolder hold(mutex_);
    DropEndedWaiters();
    for (auto& entry : perThread_) entry.second.queue->Push(slotId, code, value);
}

CK_RV SlotEventDispatcher::Wait(bool block, int32_t* slotId, int32_t* code, int32_t* value) {
    const ThreadTag& self = CallingThread();
    SlotEventQueue* queue = nullptr;
    {
        ThreadMutexHolder hold(mutex_);
        DropEndedWaiters();
        auto it = perThread_.find(self.serial);
        if (it == perThread_.end()) {
            std::unique_ptr<SlotEventQueue> made(new (std::nothrow) SlotEventQueue(kind_));
            if (!made) return CKR_HOST_MEMORY;
            if (kind_ == SlotEventKind::kPresence) made->CopyFrom(backlog_);
            if (cancelled_) made->Cancel();
            it = perThread_.emplace(self.serial, Waiter{self.alive, std::move(made)}).first;
        }
        queue = it->second.queue.get();
    }
    // Only this thread's own queue, which stays while the thread lives.
    return queue->PopOrWait(block, slotId, code, value);
}

void SlotEventDispatcher::Cancel() {
    ThreadMutexHolder hold(mutex_);
    cancelled_ = true;
    for (auto& entry : perThread_) entry.second.queue->Cancel();
}

void SlotEventDispatcher::Resume() {
    ThreadMutexHolder hold(mutex_);
    cancelled_ = false;
    for (auto& entry : perThread_) entry.second.queue->Resume();
}
