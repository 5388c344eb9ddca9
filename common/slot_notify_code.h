// Codes of slot events and of the notifications exchanged between the
// processes that use the module. The notification service carries them
// unchanged; the slot manager decides which ones it queues.
#pragma once

#include <cstdint>

enum SlotNotifyCode : int32_t {
    TokenInserted = 1,
    TokenRemoved = 2,
    ObjectAdded = 3,
    ObjectRemoved = 4,
    ObjectChanged = 5,
    PinChanged = 6,
    PinLocked = 7,
    LoginFailed = 9,
    ObjectWriteBegin = 259,
    ObjectWriteDone = 260,
    ObjectWriteFailed = 261,
    KeyPairGenBegin = 262,
    KeyPairGenDone = 263,
    KeyPairGenFailed = 264,
    FormatBegin = 265,
    FormatDone = 266,
    FormatFailed = 267,
    InitTokenBegin = 268,
    InitTokenDone = 269,
    InitTokenFailed = 270,
    UpdateBegin = 271,
    UpdateDone = 272,
    UpdateFailed = 273,
    AllSlotsReset = 276,
};
