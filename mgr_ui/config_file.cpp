/*
 * Converts the settings record to and from its file bytes, copying with memcpy so the buffer needs
 * no alignment.
 */
#include "mgr_ui/config_file.h"

#include <cstring>

namespace {

constexpr long kFieldSize = sizeof(int32_t);

}  // namespace

bool buff2struct(const char* bytes, wxConfigFile* config, long size) {
    if (bytes != nullptr && size >= kFieldSize) {
        memcpy(&config->hideEmptySlots, bytes, kFieldSize);
    }
    // With 6 bytes only hideEmptySlots is read; codePage keeps its value, and 0 then becomes 1033.
    if (bytes != nullptr && size >= kConfigRecordSize) {
        memcpy(&config->codePage, bytes + kFieldSize, kFieldSize);
    }
    if (config->codePage == 0) {
        config->codePage = kDefaultCodePage;
    }
    return true;
}

bool struct2buff(const wxConfigFile* config, char* bytes, long* size) {
    memcpy(bytes, &config->hideEmptySlots, kFieldSize);
    memcpy(bytes + kFieldSize, &config->codePage, kFieldSize);
    *size = kConfigRecordSize;
    return true;
}
