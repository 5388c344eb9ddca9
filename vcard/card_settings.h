// What a virtual card is made of: its secure-messaging profile, the factory
// keys of a blank card, the data objects it reports and its serial number.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace vcard {

enum class SmProfile : uint8_t {
    kAes,    // secure messaging with AES-128
    kDes3,   // secure messaging with two-key triple-DES
    kPlain,  // secure messaging switched off
};

// One record of the algorithm list (data object 85).
struct AlgorithmRecord {
    uint32_t id = 0;       // mechanism type
    uint16_t minSize = 0;
    uint16_t maxSize = 0;  // for RSA and EC: low byte is a key-size bit mask
    uint32_t flags = 0;
};

struct CardSettings {
    SmProfile profile = SmProfile::kAes;
    // Static secure-messaging keys of a blank card (no key file holds any).
    std::array<uint8_t, 16> factoryEncKey{};
    std::array<uint8_t, 16> factoryMacKey{};
    uint8_t maxApduKb = 1;                 // data object 84, byte 0; commands longer are refused
    std::vector<AlgorithmRecord> algorithms;  // data object 85
    std::string serialNumber;              // 16 printable characters (data object 81)
    uint32_t memoryKb = 128;               // total memory for files and key objects

    // "aes", "des3" or "plain"; any other name gives the AES profile (check
    // a name from outside with IsProfileName first).
    static CardSettings ForProfile(const std::string& name);
    static bool IsProfileName(const std::string& name);

    // Leaves the given mechanism types out of data object 85, so that a test
    // can present a card without, say, its own hashing (0x220, 0x250).
    void DropAlgorithms(std::initializer_list<uint32_t> ids);
};

}  // namespace vcard
