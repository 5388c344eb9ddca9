// What the calling thread's card work met that no layer above the device can
// mend: the card taken out of its reader, or the PC/SC service gone. The
// device notes it where it meets it; the layers in between answer a failure
// in their own terms, and the entry layer reads the note to tell the caller
// what really happened. A successful exchange clears it again (the service
// came back and the card answered).
#pragma once

#include <cstdint>

enum class DevLoss : uint8_t {
    kNone,
    kCardRemoved,
    kServiceLost,  // outranks a removal met in the same work
};

// Notes a loss met by the calling thread; kNone is ignored.
void NoteDevLoss(DevLoss loss);
// The card answered: nothing is lost any more.
void ClearDevLoss();
// The calling thread's note.
DevLoss CurrentDevLoss();

// A fresh note for the calls made in its scope; at its end the earlier note
// comes back, joined with what the scope met.
class DevLossScope {
public:
    DevLossScope();
    ~DevLossScope();
    DevLossScope(const DevLossScope&) = delete;
    DevLossScope& operator=(const DevLossScope&) = delete;

private:
    DevLoss outer_;
};
