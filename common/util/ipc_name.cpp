#include "common/util/ipc_name.h"

#include <unistd.h>

// Stand-in until the conversions land: CRC-32 (ISO-HDLC) of the name bytes,
// 0 taken as unusable (-1).
int32_t NameToIpcKey(const std::string& name) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : name) {
        crc ^= c;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xFFFFFFFFu;
    return crc == 0 ? -1 : static_cast<int32_t>(crc);
}

std::string IpcUserName(const std::string& name) {
    return name + "_u" + std::to_string(static_cast<unsigned long>(geteuid()));
}

int32_t IpcUserKey(const std::string& name) {
    if (name.empty()) return -1;
    return NameToIpcKey(IpcUserName(name));
}

bool IpcOwnedByCaller(uid_t uid, uid_t cuid) {
    const uid_t me = geteuid();
    return uid == me && cuid == me;
}
