// How the token layer tells the slots of a change: a local slot event and a
// broadcast to the other processes that use the token. The slot manager
// implements it; the layers below it reach it only through this interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class ISlotNotifier {
public:
    virtual ~ISlotNotifier() = default;
    // Posts locally when alsoLocal, then broadcasts to the other processes.
    virtual void Notify(const std::string& readerName, int32_t code, int32_t value,
                        bool alsoLocal) = 0;
    // Queues the event for this process's waiters on the slot of that reader.
    virtual void PostNotifyEvent(const std::string& readerName, int32_t code,
                                 int32_t value) = 0;
};

// The process-wide slot manager seen as a notifier: made on first use, with
// the device monitor started or checked on every fetch; empty only when no
// slot manager could be made.
std::shared_ptr<ISlotNotifier> GetSlotNotifier();
