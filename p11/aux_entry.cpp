// The exported E_GetAuxFunctionList and the vendor extension list it hands
// out.
#include "p11/aux_function_list.h"

#include "p11/aux_impl.h"

// Keeps the entry point visible even in a build that hides symbols by default, so that it can be
// resolved by name.
#define CSP11_EXPORT __attribute__((visibility("default")))

namespace {

// The two version bytes open the packed table, so entry 0 starts at offset 2.
constexpr CK_BYTE kAuxVersionMajor = 1;
constexpr CK_BYTE kAuxVersionMinor = 0;

// Runs an implementation; any exception that leaves it becomes
// CKR_GENERAL_ERROR, so that none crosses into the caller.
template <typename Impl>
CK_RV Guarded(Impl&& impl) noexcept {
    // Guarded is noexcept: an exception that got past this catch would end the process through
    // std::terminate.
    try {
        return impl();
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

CK_RV AuxFormatToken(CK_SLOT_ID slotID, const FormatParams* params) {
    return Guarded([&] { return E_FormatTokenImpl(slotID, params); });
}

// The three unnamed numbers are ignored but must stay, to match E_SetTokenLabel_t; without them
// the label would be taken from the wrong argument.
CK_RV AuxSetTokenLabel(CK_SLOT_ID slotID, CK_ULONG, CK_ULONG, CK_ULONG, const char* label) {
    return Guarded([&] { return E_SetTokenLabelImpl(slotID, label); });
}

// No length is passed, so the caller must provide kPinInfoLen bytes: 4 counts and a CK_ULONG, 12
// in all on LP64.
CK_RV AuxGetPinInfo(CK_SLOT_ID slotID, uint8_t* info) {
    return Guarded([&] { return E_GetPinInfoImpl(slotID, info); });
}

CK_RV AuxWaitForSlotEventEx(CK_FLAGS flags, int32_t* slotId, int32_t* code, int32_t* value,
                            void*) {
    return Guarded([&] { return E_WaitForSlotEventExImpl(flags, slotId, code, value); });
}

// Does nothing and reports success, so a caller of entry 4 finds a function there and not NULL. It
// needs no Guarded, as nothing in it can throw.
CK_RV AuxReserved4() { return CKR_OK; }

CK_RV AuxSetLoginTimeout(CK_SLOT_ID slotID, CK_ULONG milliseconds) {
    return Guarded([&] { return E_SetLoginTimeoutImpl(slotID, milliseconds); });
}

CK_RV AuxGetLoginTimeout(CK_SLOT_ID slotID, CK_ULONG* milliseconds) {
    return Guarded([&] { return E_GetLoginTimeoutImpl(slotID, milliseconds); });
}

CK_RV AuxQueryLoginTimeout(CK_SLOT_ID slotID, CK_BBOOL query, void* buffer, CK_ULONG* length) {
    return Guarded([&] { return E_QueryLoginTimeoutImpl(slotID, query, buffer, length); });
}

CK_RV AuxNotifyUpdate(CK_SLOT_ID slotID, void* data, void* buffer) {
    return Guarded([&] { return E_NotifyUpdateImpl(slotID, data, buffer); });
}

CK_RV AuxTouchSlot(CK_SLOT_ID slotID, void* data) {
    return Guarded([&] { return E_TouchSlotImpl(slotID, data); });
}

CK_RV AuxBeginTransaction(CK_SLOT_ID slotID) {
    return Guarded([&] { return E_BeginTransactionImpl(slotID); });
}

// Does the same as AuxBeginTransaction; the five extra numbers have no effect.
CK_RV AuxBeginTransactionEx(CK_SLOT_ID slotID, CK_ULONG, CK_ULONG, CK_ULONG, CK_ULONG,
                            CK_ULONG) {
    return Guarded([&] { return E_BeginTransactionImpl(slotID); });
}

CK_RV AuxEndTransaction(CK_SLOT_ID slotID) {
    return Guarded([&] { return E_EndTransactionImpl(slotID); });
}

// Constant-initialised by the loader, before any code of the module runs,
// and never written: a reader always sees the same entries, and the unused
// ones stay NULL.
E_AUX_FUNCTION_LIST g_auxFunctionList = {
    {kAuxVersionMajor, kAuxVersionMinor},
    AuxFormatToken,
    AuxSetTokenLabel,
    AuxGetPinInfo,
    AuxWaitForSlotEventEx,
    AuxReserved4,
    AuxSetLoginTimeout,
    AuxGetLoginTimeout,
    AuxQueryLoginTimeout,
    AuxNotifyUpdate,
    AuxTouchSlot,
    {nullptr, nullptr, nullptr, nullptr},
    AuxBeginTransaction,
    AuxBeginTransactionEx,
    AuxEndTransaction,
    {nullptr, nullptr, nullptr},
};

}  // namespace

extern "C" {

// Hands out the address of one shared table, the same on each call, so the caller must not free
// it. With a null ppList nothing is written.
CSP11_EXPORT CK_RV E_GetAuxFunctionList(E_AUX_FUNCTION_LIST** ppList) {
    if (ppList == nullptr) return CKR_ARGUMENTS_BAD;
    *ppList = &g_auxFunctionList;
    return CKR_OK;
}

}  // extern "C"
