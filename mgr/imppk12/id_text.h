// Identifiers of imported objects, made from time-based UUIDs.
#ifndef MGR_IMPPK12_ID_TEXT_H
#define MGR_IMPPK12_ID_TEXT_H

#include <string>
#include <vector>

constexpr size_t kUuidLength = 16;
constexpr size_t kIdTextLength = 36;

// A new UUID's 16 bytes as 36 lower-case characters, hyphens after bytes
// 4, 6, 8 and 10 (the bytes in their stored order).
std::string NewIdText();
std::string IdText(const unsigned char (&uuid)[kUuidLength]);

#endif  // MGR_IMPPK12_ID_TEXT_H
