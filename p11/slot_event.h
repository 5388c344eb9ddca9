// Slot events and their per-thread queues: every thread that waits sees
// every event once, also those that came while it was busy.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include "common/p11_types.h"
#include "common/util/thread_event.h"
#include "common/util/thread_mutex.h"

struct SlotEvent {
    int32_t slotId;  // 0: all slots, or no slot of this process
    int32_t code;    // SlotNotifyCode
    int32_t value;   // 0, an object handle, a CKA_CLASS, or -1 (another process)
};

// Presence queues keep one event per slot (arrivals, removals, resets);
// notification queues keep the newest kNotifyQueueCap events of any code.
enum class SlotEventKind { kPresence, kNotification };

constexpr size_t kNotifyQueueCap = 40;

class SlotEventQueue {
public:
    explicit SlotEventQueue(SlotEventKind kind) : kind_(kind) {}
    SlotEventQueue(const SlotEventQueue&) = delete;
    SlotEventQueue& operator=(const SlotEventQueue&) = delete;

    void Push(int32_t slotId, int32_t code, int32_t value);
    // CKR_OK (or CKR_GENERAL_ERROR for the all-slots reset) with the oldest
    // event; CKR_NO_EVENT when not blocking and empty;
    // CKR_CRYPTOKI_NOT_INITIALIZED once cancelled.
    CK_RV PopOrWait(bool block, int32_t* slotId, int32_t* code, int32_t* value);
    void Cancel();
    void Resume() { cancelled_ = false; }
    // Copies other's events (presence queues start from the backlog).
    void CopyFrom(SlotEventQueue& other);

private:
    CK_RV TryPop(int32_t* slotId, int32_t* code, int32_t* value);

    const SlotEventKind kind_;
    std::shared_ptr<vlCThreadEvent> signal_;
    ThreadMutex mutex_;
    std::atomic<bool> cancelled_{false};
    std::deque<SlotEvent> events_;
};

class SlotEventDispatcher {
public:
    explicit SlotEventDispatcher(SlotEventKind kind) : kind_(kind), backlog_(kind) {}
    SlotEventDispatcher(const SlotEventDispatcher&) = delete;
    SlotEventDispatcher& operator=(const SlotEventDispatcher&) = delete;

    void Push(int32_t slotId, int32_t code, int32_t value);
    // Waits on the calling thread's queue, made at its first wait.
    CK_RV Wait(bool block, int32_t* slotId, int32_t* code, int32_t* value);
    // Every thread's wait answers CKR_CRYPTOKI_NOT_INITIALIZED until Resume.
    void Cancel();
    void Resume();

private:
    // A thread's queue lives as long as the thread: `alive` expires when
    // the thread ends, and the queue is dropped at the next push or wait.
    struct Waiter {
        std::weak_ptr<const void> alive;
        std::unique_ptr<SlotEventQueue> queue;
    };
    void DropEndedWaiters();  // under mutex_

    const SlotEventKind kind_;
    ThreadMutex mutex_;
    // Keyed by a number no other thread of the process ever gets: a new
    // thread never takes over an ended thread's queue.
    std::map<uint64_t, Waiter> perThread_;
    SlotEventQueue backlog_;
    // Under mutex_: cancelled and not resumed, so queues made now start
    // cancelled too.
    bool cancelled_ = false;
};
