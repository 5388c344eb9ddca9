// The vendor extension list handed out by E_GetAuxFunctionList: a version
// followed by twenty function pointers, packed without padding. The module
// fills it; the token manager reads it, so this header includes nothing of
// the module beyond the PKCS#11 types.
#ifndef CSP11_P11_AUX_FUNCTION_LIST_H
#define CSP11_P11_AUX_FUNCTION_LIST_H

#include <cstddef>
#include <cstdint>

#include <p11-kit/pkcs11.h>

// The parameter block of a token format (laid out in common/token/token_format.h).
struct FormatParams;

extern "C" {

typedef CK_RV (*E_FormatToken_t)(CK_SLOT_ID slotID, const FormatParams* params);
typedef CK_RV (*E_SetTokenLabel_t)(CK_SLOT_ID slotID, CK_ULONG, CK_ULONG, CK_ULONG,
                                   const char* label);
typedef CK_RV (*E_GetPinInfo_t)(CK_SLOT_ID slotID, uint8_t* info);
typedef CK_RV (*E_WaitForSlotEventEx_t)(CK_FLAGS flags, int32_t* slotId, int32_t* code,
                                        int32_t* value, void* reserved);
typedef CK_RV (*E_Reserved4_t)();
typedef CK_RV (*E_SetLoginTimeout_t)(CK_SLOT_ID slotID, CK_ULONG milliseconds);
typedef CK_RV (*E_GetLoginTimeout_t)(CK_SLOT_ID slotID, CK_ULONG* milliseconds);
typedef CK_RV (*E_QueryLoginTimeout_t)(CK_SLOT_ID slotID, CK_BBOOL query, void* buffer,
                                       CK_ULONG* length);
typedef CK_RV (*E_NotifyUpdate_t)(CK_SLOT_ID slotID, void* data, void* buffer);
typedef CK_RV (*E_TouchSlot_t)(CK_SLOT_ID slotID, void* data);
typedef CK_RV (*E_BeginTransaction_t)(CK_SLOT_ID slotID);
typedef CK_RV (*E_BeginTransactionEx_t)(CK_SLOT_ID slotID, CK_ULONG, CK_ULONG, CK_ULONG,
                                        CK_ULONG, CK_ULONG);
typedef CK_RV (*E_EndTransaction_t)(CK_SLOT_ID slotID);
// The type of the entries that are NULL.
typedef CK_RV (*E_Unused_t)();

#pragma pack(push, 1)
struct E_AUX_FUNCTION_LIST {
    CK_VERSION version;                          // 1.0
    E_FormatToken_t E_FormatToken;               // entry 0
    E_SetTokenLabel_t E_SetTokenLabel;           // 1
    E_GetPinInfo_t E_GetPinInfo;                 // 2
    E_WaitForSlotEventEx_t E_WaitForSlotEventEx; // 3
    E_Reserved4_t E_Reserved4;                   // 4
    E_SetLoginTimeout_t E_SetLoginTimeout;       // 5
    E_GetLoginTimeout_t E_GetLoginTimeout;       // 6
    E_QueryLoginTimeout_t E_QueryLoginTimeout;   // 7
    E_NotifyUpdate_t E_NotifyUpdate;             // 8
    E_TouchSlot_t E_TouchSlot;                   // 9
    E_Unused_t unused10[4];                      // 10-13
    E_BeginTransaction_t E_BeginTransaction;     // 14
    E_BeginTransactionEx_t E_BeginTransactionEx; // 15
    E_EndTransaction_t E_EndTransaction;         // 16
    E_Unused_t unused17[3];                      // 17-19
};
#pragma pack(pop)

typedef E_AUX_FUNCTION_LIST* E_AUX_FUNCTION_LIST_PTR;
typedef CK_RV (*E_GetAuxFunctionList_t)(E_AUX_FUNCTION_LIST** ppList);

// Exported by the module; applications that load it at run time resolve it
// by name.
CK_RV E_GetAuxFunctionList(E_AUX_FUNCTION_LIST** ppList);

}  // extern "C"

// Number of entries and where entry k lies: a reader of the table copies the
// pointer out with memcpy, as the entries are not aligned.
constexpr size_t AUX_ENTRY_COUNT = 20;
constexpr size_t AuxEntryOffset(size_t k) { return 2 + k * sizeof(void*); }
constexpr size_t AUX_FUNCTION_LIST_SIZE = AuxEntryOffset(AUX_ENTRY_COUNT);

static_assert(sizeof(E_AUX_FUNCTION_LIST) == AUX_FUNCTION_LIST_SIZE, "packed table size");
static_assert(sizeof(void*) != 8 || AUX_FUNCTION_LIST_SIZE == 162, "162 bytes on LP64");
static_assert(offsetof(E_AUX_FUNCTION_LIST, E_FormatToken) == AuxEntryOffset(0), "entry 0");
static_assert(offsetof(E_AUX_FUNCTION_LIST, E_SetTokenLabel) == AuxEntryOffset(1), "entry 1");
static_assert(offsetof(E_AUX_FUNCTION_LIST, E_GetPinInfo) == AuxEntryOffset(2), "entry 2");
static_assert(offsetof(E_AUX_FUNCTION_LIST, E_WaitForSlotEventEx) == AuxEntryOffset(3),
              "entry 3");
static_assert(offsetof(E_AUX_FUNCTION_LIST, E_Reserved4) == AuxEntryOffset(4), "entry 4");
static_assert(offsetof(E_AUX_FUNCTION_LIST, E_SetLoginTimeout) == AuxEntryOffset(5), "entry 5");
static_assert(offsetof(E_AUX_FUNCTION_LIST, E_GetLoginTimeout) == AuxEntryOffset(6), "entry 6");
static_assert(offsetof(E_AUX_FUNCTION_LIST, E_QueryLoginTimeout) == AuxEntryOffset(7),
              "entry 7");
static_assert(offsetof(E_AUX_FUNCTION_LIST, E_NotifyUpdate) == AuxEntryOffset(8), "entry 8");
static_assert(offsetof(E_AUX_FUNCTION_LIST, E_TouchSlot) == AuxEntryOffset(9), "entry 9");
static_assert(offsetof(E_AUX_FUNCTION_LIST, E_BeginTransaction) == AuxEntryOffset(14),
              "entry 14");
static_assert(offsetof(E_AUX_FUNCTION_LIST, E_BeginTransactionEx) == AuxEntryOffset(15),
              "entry 15");
static_assert(offsetof(E_AUX_FUNCTION_LIST, E_EndTransaction) == AuxEntryOffset(16),
              "entry 16");

#endif  // CSP11_P11_AUX_FUNCTION_LIST_H
