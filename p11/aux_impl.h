// The implementations behind the entries of the vendor extension list, one
// per entry and with the same arguments; each entry runs its implementation
// inside a catch-all.
#pragma once

#include <cstdint>

#include "common/p11_types.h"

struct FormatParams;

CK_RV E_FormatTokenImpl(CK_SLOT_ID slotID, const FormatParams* params);
CK_RV E_SetTokenLabelImpl(CK_SLOT_ID slotID, const char* label);
CK_RV E_GetPinInfoImpl(CK_SLOT_ID slotID, uint8_t* info);
CK_RV E_WaitForSlotEventExImpl(CK_FLAGS flags, int32_t* slotId, int32_t* code, int32_t* value);
CK_RV E_SetLoginTimeoutImpl(CK_SLOT_ID slotID, CK_ULONG milliseconds);
CK_RV E_GetLoginTimeoutImpl(CK_SLOT_ID slotID, CK_ULONG* milliseconds);
CK_RV E_QueryLoginTimeoutImpl(CK_SLOT_ID slotID, CK_BBOOL query, void* buffer, CK_ULONG* length);
CK_RV E_NotifyUpdateImpl(CK_SLOT_ID slotID, void* data, void* buffer);
CK_RV E_TouchSlotImpl(CK_SLOT_ID slotID, void* data);
CK_RV E_BeginTransactionImpl(CK_SLOT_ID slotID);
CK_RV E_EndTransactionImpl(CK_SLOT_ID slotID);

// The size of the E_GetPinInfo answer: four counts, then the token flags as
// one CK_ULONG.
constexpr size_t kPinInfoCountsLen = 4;
constexpr size_t kPinInfoLen = kPinInfoCountsLen + sizeof(CK_ULONG);
