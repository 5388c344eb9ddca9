// Owners of the module's System V objects. Every object is private to the
// user that runs the module (ipc_name.h), but its key can be computed by
// anyone: another local user may create it first. Such an object cannot be
// used, and the module says so instead of running without it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

enum class IpcKind { kSemaphoreSet, kSharedSegment };

// An object of the caller by its plain name (the user suffix is added).
struct IpcObjectName {
    IpcKind kind;
    std::string name;
};

// An object found under one of the caller's names that belongs to another
// user.
struct ForeignIpcObject {
    IpcKind kind;
    std::string name;  // with the user suffix, as the key was made
    int32_t key;
    uid_t owner;
};

// The first of the named objects that exists and is not the caller's own.
// The owners come from /proc/sysvipc, which lists every object of the IPC
// namespace whatever its mode.
bool FindForeignIpcObject(const std::vector<IpcObjectName>& names, ForeignIpcObject* found);

// "<name> (semaphore set, key 0x...) belongs to user <uid> (<login>)".
std::string DescribeForeignIpcObject(const ForeignIpcObject& object);
