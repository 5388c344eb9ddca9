/*
 * Builds the map of slots from the module's slot list and passes token insertions and removals on
 * to the slot concerned. The function list must be bound before Initialize, and Finalize stops the
 * monitor before it deletes the slots.
 */
#include "mgr/mgr_slot_mgr.h"

#include <chrono>
#include <thread>
#include <vector>

#include "mgr/mgr_pkcs11.h"

namespace {

// How often _StopMonitor looks whether the monitor thread has ended.
constexpr std::chrono::milliseconds kStopPoll(500);

}  // namespace

std::recursive_mutex& CMgr_SlotMgr::ModelMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

// A module without slots is a success, and slots that fail to initialise are left out.
bool CMgr_SlotMgr::Initialize() {
    auto lock = Lock();
    if (p11Func == nullptr) {
        return false;
    }
    CK_ULONG count = 0;
    if (p11Func->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK) {
        return false;
    }
    if (count == 0) {
        return true;
    }
    std::vector<CK_SLOT_ID> ids(count);
    CK_ULONG second = count;
    p11Func->C_GetSlotList(CK_FALSE, ids.data(), &second);
    // A slot came or went between the two reads, say 3 counted and 2 listed, so the ids are not
    // used.
    if (second != count) {
        return false;
    }
    for (CK_SLOT_ID id : ids) {
        _AddSlot(id);
    }
    return true;
}

// The map keeps ownership; the pointer is valid until Finalize.
CMgr_Slot* CMgr_SlotMgr::GetSlot(CK_SLOT_ID id) {
    auto lock = Lock();
    const auto it = slotMap.find(id);
    return it == slotMap.end() ? nullptr : it->second;
}

void CMgr_SlotMgr::_AddSlot(CK_SLOT_ID id) {
    auto lock = Lock();
    if (GetSlot(id) != nullptr || p11Func == nullptr) {
        return;
    }
    CK_SLOT_INFO info{};
    if (p11Func->C_GetSlotInfo(id, &info) != CKR_OK) {
        return;
    }
    auto* slot = new CMgr_Slot(id);
    // Only a fully read slot enters the map.
    if (slot->_Initialize()) {
        slotMap[id] = slot;
    } else {
        delete slot;
    }
}

bool CMgr_SlotMgr::_TokenInserted(CK_SLOT_ID id) {
    auto lock = Lock();
    CMgr_Slot* slot = GetSlot(id);
    if (slot == nullptr) {
        // A slot first seen through its event is added now.
        _AddSlot(id);
        slot = GetSlot(id);
    }
    return slot != nullptr && slot->_OnTokenInserted();
}

void CMgr_SlotMgr::_TokenRemoved(CK_SLOT_ID id) {
    auto lock = Lock();
    if (CMgr_Slot* slot = GetSlot(id)) {
        slot->_OnTokenRemoved();
    }
}

bool CMgr_SlotMgr::Finalize() {
    // Done before locking: a monitor waiting for the model lock could otherwise never end.
    _StopMonitor();
    auto lock = Lock();
    for (auto& entry : slotMap) {
        delete entry.second;
    }
    slotMap.clear();
    return true;
}

void CMgr_SlotMgr::_StopMonitor() {
    stopMonitor = true;
    // Returns at once when no monitor runs, as monitorStopped starts out true.
    while (!monitorStopped) {
        std::this_thread::sleep_for(kStopPoll);
    }
    stopMonitor = false;
}

CMgr_SlotMgr* GetMgr_SlotMgr() {
    static CMgr_SlotMgr instance;
    return &instance;
}
