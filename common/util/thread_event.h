// An auto-reset event for the threads of one process: every Post lets
// exactly one Wait through; posts made while nobody waits are counted.
#pragma once

#include <semaphore.h>

class vlCThreadEvent {
public:
    vlCThreadEvent() = default;
    ~vlCThreadEvent();  // closes an event that is still open
    vlCThreadEvent(const vlCThreadEvent&) = delete;
    vlCThreadEvent& operator=(const vlCThreadEvent&) = delete;
    vlCThreadEvent(vlCThreadEvent&& other) noexcept;
    vlCThreadEvent& operator=(vlCThreadEvent&& other) noexcept;

    // Makes the event, not signalled; true on success (also when it exists).
    bool Create();
    // Waits until the event is posted; true on success.
    bool Wait();
    // Signals the event once; true on success.
    bool Post();
    // Releases the event. Answers true when closing FAILED (nothing open)
    // and false when it succeeded.
    bool Close();
    // Does nothing: true.
    bool Reset() { return true; }

private:
    sem_t* sem_ = nullptr;
};
