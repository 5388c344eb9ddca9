// Records what the reader monitor reports to the slot manager.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p11/slot_manager.h"
#include "reader/pcsc_dev.h"

namespace reader_test {

constexpr int kReportWaitMs = 15000;

enum class Kind { kArrived, kRemoved, kAllReset };

struct Event {
    Kind kind;
    std::string reader;
    std::vector<uint8_t> atr;
};

// Records the monitor's reports; takes arrived devices when asked to.
class Recorder : public SlotManagerObserver {
public:
    bool ReaderArrived(vl_dev_t* device) override {
        auto* dev = static_cast<pcsc_dev_t*>(device);
        std::lock_guard<std::mutex> hold(mutex_);
        // The device is kept before the report is seen, so that a waiter
        // woken by the report finds it.
        if (take_) taken_.emplace_back(dev);
        AddLocked({Kind::kArrived, dev->GetName(), dev->Atr()});
        return take_;
    }
    void ReaderRemoved(vl_dev_t* device) override {
        auto* dev = static_cast<pcsc_dev_t*>(device);
        Add({Kind::kRemoved, dev->GetName(), dev->Atr()});
    }
    void AllReadersReset() override {
        Add({Kind::kAllReset, "", {}});
        // Keeps the monitor in its last report a while, so that a start
        // made meanwhile meets a monitor that is ending.
        if (resetDelayMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(resetDelayMs_));
    }
    void DelayResetReports(int ms) { resetDelayMs_ = ms; }

    void TakeDevices() { take_ = true; }
    std::unique_ptr<pcsc_dev_t> LastTaken() {
        std::lock_guard<std::mutex> hold(mutex_);
        if (taken_.empty()) return nullptr;
        std::unique_ptr<pcsc_dev_t> d = std::move(taken_.back());
        taken_.pop_back();
        return d;
    }

    size_t Count(Kind kind, const std::string& reader) {
        std::lock_guard<std::mutex> hold(mutex_);
        return CountLocked(kind, reader);
    }
    // Waits until `reader` has had `n` reports of `kind`.
    bool WaitFor(Kind kind, const std::string& reader, size_t n = 1) {
        std::unique_lock<std::mutex> hold(mutex_);
        return cond_.wait_for(hold, std::chrono::milliseconds(kReportWaitMs),
                              [&] { return CountLocked(kind, reader) >= n; });
    }
    std::vector<Event> EventsOf(const std::string& reader) {
        std::lock_guard<std::mutex> hold(mutex_);
        std::vector<Event> out;
        for (const Event& e : events_)
            if (e.reader == reader) out.push_back(e);
        return out;
    }

private:
    void Add(Event e) {
        std::lock_guard<std::mutex> hold(mutex_);
        AddLocked(std::move(e));
    }
    void AddLocked(Event e) {
        events_.push_back(std::move(e));
        cond_.notify_all();
    }
    size_t CountLocked(Kind kind, const std::string& reader) const {
        size_t n = 0;
        for (const Event& e : events_) n += (e.kind == kind && e.reader == reader);
        return n;
    }

    std::atomic<bool> take_{false};
    std::atomic<int> resetDelayMs_{0};
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<Event> events_;
    std::vector<std::unique_ptr<pcsc_dev_t>> taken_;
};

}  // namespace reader_test
