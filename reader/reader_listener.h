// What the reader manager reports to: a card that arrives, a card or reader
// that goes away, and the loss of every reader when the PC/SC service fails.
// Called on the monitor thread.
#pragma once

#include <cstdint>

class vl_dev_t;

class IReaderListener {
public:
    virtual ~IReaderListener() = default;
    // True when the listener took the device (it then owns it); otherwise
    // the caller keeps and deletes it. slotId, when given, receives the id
    // of the slot that holds the card.
    virtual bool OnReaderArrived(vl_dev_t* device, int32_t* slotId) = 0;
    // The device is a temporary one that the caller deletes afterwards.
    virtual void OnReaderRemoved(vl_dev_t* device) = 0;
    virtual void OnAllReadersReset() = 0;
};
