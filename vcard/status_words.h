// The status words the card answers with, named once.
#pragma once

#include <cstdint>

namespace vcard {
namespace sw {

constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kEndOfFile = 0x6282;             // fewer bytes than Le before the end of the file
constexpr uint16_t kAuthenticationFailed = 0x6300;  // EXTERNAL AUTHENTICATE cryptogram or MAC wrong
constexpr uint16_t kTriesLeftBase = 0x63C0;         // OR the tries left
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kIncompatibleFile = 0x6981;  // command does not fit the file's type
constexpr uint16_t kSecurityNotSatisfied = 0x6982;
constexpr uint16_t kAuthBlocked = 0x6983;
constexpr uint16_t kRefDataUnusable = 0x6984;
constexpr uint16_t kConditionsNotSatisfied = 0x6985;  // also: file or key object exists
constexpr uint16_t kNoCurrentEf = 0x6986;
constexpr uint16_t kSmObjectsMissing = 0x6987;
constexpr uint16_t kSmObjectsIncorrect = 0x6988;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kFileNotFound = 0x6A82;
constexpr uint16_t kMemoryFull = 0x6A84;
constexpr uint16_t kWrongP1P2 = 0x6A86;
constexpr uint16_t kRefDataNotFound = 0x6A88;
constexpr uint16_t kWrongOffset = 0x6B00;
constexpr uint16_t kInsNotSupported = 0x6D00;
constexpr uint16_t kClaNotSupported = 0x6E00;
constexpr uint16_t kUnknownError = 0x6F00;  // the card failed inside (key generation, memory)

}  // namespace sw
}  // namespace vcard
