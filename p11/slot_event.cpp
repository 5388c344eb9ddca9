#include "p11/slot_event.h"

#include <new>

#include "p11/slot_notify_code.h"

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
    events_ = other.events_;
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

void SlotEventDispatcher::Push(int32_t slotId, int32_t code, int32_t value) {
    backlog_.Push(slotId, code, value);
    ThreadMutexHolder hold(mutex_);
    for (auto& entry : perThread_) entry.second->Push(slotId, code, value);
}

CK_RV SlotEventDispatcher::Wait(bool block, int32_t* slotId, int32_t* code, int32_t* value) {
    SlotEventQueue* queue = nullptr;
    {
        ThreadMutexHolder hold(mutex_);
        const std::thread::id self = std::this_thread::get_id();
        auto it = perThread_.find(self);
        if (it == perThread_.end()) {
            std::unique_ptr<SlotEventQueue> made(new (std::nothrow) SlotEventQueue(kind_));
            if (!made) return CKR_HOST_MEMORY;
            if (kind_ == SlotEventKind::kPresence) made->CopyFrom(backlog_);
            it = perThread_.emplace(self, std::move(made)).first;
        }
        queue = it->second.get();
    }
    // Queues are never removed, so the pointer stays valid.
    return queue->PopOrWait(block, slotId, code, value);
}

void SlotEventDispatcher::Cancel() {
    ThreadMutexHolder hold(mutex_);
    for (auto& entry : perThread_) entry.second->Cancel();
}

void SlotEventDispatcher::Resume() {
    ThreadMutexHolder hold(mutex_);
    for (auto& entry : perThread_) entry.second->Resume();
}
