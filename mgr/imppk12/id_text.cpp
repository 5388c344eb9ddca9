/*
 * Turns a fresh time-based UUID from libuuid into the text that identifies an import's objects,
 * two hexadecimal digits for each byte.
 */
#include "mgr/imppk12/id_text.h"

#include <cstdio>

#include <uuid/uuid.h>

std::string IdText(const unsigned char (&uuid)[kUuidLength]) {
    // 32 digits and 4 hyphens, plus one byte for the terminating zero snprintf writes.
    char text[kIdTextLength + 1] = {};
    std::snprintf(text, sizeof(text),
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", uuid[0],
                  uuid[1], uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7], uuid[8], uuid[9],
                  uuid[10], uuid[11], uuid[12], uuid[13], uuid[14], uuid[15]);
    return std::string(text, kIdTextLength);
}

std::string NewIdText() {
    uuid_t uuid;
    uuid_generate_time(uuid);
    return IdText(uuid);
}
