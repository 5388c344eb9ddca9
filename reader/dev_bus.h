// A source of reader events: reports cards that arrive and leave, and the
// loss of every reader, to the reader manager that owns it.
#pragma once

class RdrMgr;
class vl_dev_t;

class DevBus {
public:
    explicit DevBus(RdrMgr* owner) : owner_(owner) {}
    virtual ~DevBus() = default;
    DevBus(const DevBus&) = delete;
    DevBus& operator=(const DevBus&) = delete;

    // Starts watching; 1 when the bus is running.
    virtual int Start() = 0;
    // Reports every reader that holds a card as emptied.
    virtual void ReportAllRemoved() = 0;

    // True when the listener took the device.
    bool ReportArrival(vl_dev_t* device);
    void ReportRemoval(vl_dev_t* device);
    void ReportStopped();

private:
    RdrMgr* owner_;
};

// A bus that reports nothing.
class RdrMgrDevChg : public DevBus {
public:
    using DevBus::DevBus;
    int Start() override { return 1; }
    void ReportAllRemoved() override {}
};
