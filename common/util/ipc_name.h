// Per-user names of the module's System V objects.
//
// Every semaphore set and shared segment of the module is private to the
// user that runs it: its name carries the effective user id ("_u1000"), it
// is created with mode 0600, and an object found under that name that is
// not owned by the caller is refused. CProcessMutex, CShareMem, SemCreate
// and SemOpen apply the suffix themselves, so their callers pass plain names.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// The plain name followed by "_u" and the caller's effective user id.
std::string IpcUserName(const std::string& name);

// The System V key of the caller's object of that plain name: NameToIpcKey of
// IpcUserName(name); -1 (unusable) for an empty name.
int32_t IpcUserKey(const std::string& name);

// True when an object with this owner and creator (IPC_STAT uid and cuid)
// belongs to the caller's effective user id.
bool IpcOwnedByCaller(uid_t uid, uid_t cuid);
