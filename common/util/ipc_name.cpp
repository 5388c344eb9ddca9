/*
 * Binds System V object names and keys to the effective user id, and checks that an object found
 * belongs to that user.
 */
#include "common/util/ipc_name.h"

#include <unistd.h>

#include "common/util/convert.h"

std::string IpcUserName(const std::string& name) {
    return name + "_u" + std::to_string(static_cast<unsigned long>(geteuid()));
}

int32_t IpcUserKey(const std::string& name) {
    // Tested before the suffix is added, since the suffixed name is never empty and would get a
    // usable key.
    if (name.empty()) return kIpcKeyUnusable;
    return NameToIpcKey(IpcUserName(name));
}

bool IpcOwnedByCaller(uid_t uid, uid_t cuid) {
    const uid_t me = geteuid();
    return uid == me && cuid == me;
}
