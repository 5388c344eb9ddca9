// The manager's settings record and its 8-byte file form: hideEmptySlots
// then codePage, 32-bit each, native byte order, no header.
#ifndef MGR_UI_CONFIG_FILE_H
#define MGR_UI_CONFIG_FILE_H

#include <cstdint>

constexpr long kConfigRecordSize = 8;
constexpr int32_t kDefaultCodePage = 1033;
constexpr char kConfigFileName[] = "KvlMgr.cfg";

struct wxConfigFile {
    int32_t hideEmptySlots = 0;
    int32_t codePage = 0;
};

// Fields from the bytes present (4 for the first, 8 for the second); a
// missing or 0 code page reads as 1033.
bool buff2struct(const char* bytes, wxConfigFile* config, long size);
// The record into 8 bytes; *size := 8.
bool struct2buff(const wxConfigFile* config, char* bytes, long* size);

#endif  // MGR_UI_CONFIG_FILE_H
