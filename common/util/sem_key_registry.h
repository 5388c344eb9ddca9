// The registry of semaphore-set keys kept by the notification service, so
// that a later first process can remove sets that outlived their processes.
#pragma once

#include <string>

// Records the key of the caller's semaphore set of that plain name (the key
// IpcUserKey(name) under which CProcessMutex and SemCreate make it); the
// registry's own mutex is recognised by its plain name and not recorded.
// False when the registry is full or cannot be reached.
bool RegisterSemKey(const std::string& name);
