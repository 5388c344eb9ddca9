/*
 * Builds the configuration a virtual card starts from. A profile name is mapped to a
 * secure-messaging profile, and the factory keys, default algorithm list and serial number are
 * then filled in the same way whatever the profile. Fields not set here keep their initializers
 * from the struct. The algorithm list can be thinned out afterwards, which changes the settings
 * object in place.
 */
#include "vcard/card_settings.h"

#include <algorithm>

namespace vcard {
namespace {

// The factory value of both static secure-messaging keys.
constexpr std::array<uint8_t, 16> kFactorySmKey = {0x3C, 0x9A, 0x51, 0xE7, 0xD2, 0x08, 0x6B, 0xF4,
                                                   0xA1, 0x7E, 0x5C, 0x30, 0x92, 0xDB, 0x6F, 0x18};

constexpr const char* kDefaultSerial = "VC26000000000001";

// Mechanism types and flags of the default algorithm list.
constexpr uint32_t kFlagEncDec = 0x300;
constexpr uint32_t kFlagDigest = 0x400;
constexpr uint32_t kFlagSign = 0x800;
// This bit is also part of kFlagEncDec (0x300 = 0x200 | 0x100), so a test for it matches the AES
// and DES rows as well as the RSA ones.
constexpr uint32_t kFlagDecrypt = 0x200;
constexpr uint32_t kFlagGenPair = 0x10000;
// Bits 2 and 3. The value goes into maxSize, so in the RSA rows that field must not be read as a
// length in bits, unlike the 256 of the AES rows.
constexpr uint16_t kRsaSizes1024And2048 = 0x000C;
constexpr uint16_t kEcSizes192And256 = 0x0003;

std::vector<AlgorithmRecord> DefaultAlgorithms() {
    return {
        {0x0000, 1024, kRsaSizes1024And2048, kFlagGenPair},          // RSA key-pair generation
        {0x0001, 1024, kRsaSizes1024And2048, kFlagSign | kFlagDecrypt},  // RSA PKCS #1
        {0x0003, 1024, kRsaSizes1024And2048, kFlagSign | kFlagDecrypt},  // raw RSA
        {0x0006, 1024, kRsaSizes1024And2048, kFlagSign},             // SHA-1 with RSA
        {0x0040, 1024, kRsaSizes1024And2048, kFlagSign},             // SHA-256 with RSA
        {0x0220, 0, 0, kFlagDigest},                                 // SHA-1
        {0x0250, 0, 0, kFlagDigest},                                 // SHA-256
        {0x1040, 192, kEcSizes192And256, kFlagGenPair},              // EC key-pair generation
        {0x1041, 192, kEcSizes192And256, kFlagSign},                 // ECDSA
        {0x1042, 192, kEcSizes192And256, kFlagSign},                 // ECDSA with SHA-1
        {0x1081, 128, 256, kFlagEncDec},                             // AES ECB
        {0x1082, 128, 256, kFlagEncDec},                             // AES CBC
        {0x0121, 64, 64, kFlagEncDec},                               // DES ECB
        {0x0122, 64, 64, kFlagEncDec},                               // DES CBC
        {0x0132, 128, 192, kFlagEncDec},                             // triple-DES ECB
        {0x0133, 128, 192, kFlagEncDec},                             // triple-DES CBC
    };
}

}  // namespace

CardSettings CardSettings::ForProfile(const std::string& name) {
    CardSettings s;
    if (name == "des3") {
        s.profile = SmProfile::kDes3;
    } else if (name == "plain") {
        s.profile = SmProfile::kPlain;
    } else {
        // Any unknown name, including a misspelt or empty one, ends up here without an error.
        s.profile = SmProfile::kAes;
    }
    s.factoryEncKey = kFactorySmKey;
    s.factoryMacKey = kFactorySmKey;
    s.algorithms = DefaultAlgorithms();
    s.serialNumber = kDefaultSerial;
    return s;
}

bool CardSettings::IsProfileName(const std::string& name) {
    return name == "aes" || name == "des3" || name == "plain";
}

void CardSettings::DropAlgorithms(std::initializer_list<uint32_t> ids) {
    // remove_if moves the kept records to the front in their old order, and erase cuts off the
    // rest. An id that is not in the list is ignored, and a repeated id does no harm.
    algorithms.erase(std::remove_if(algorithms.begin(), algorithms.end(),
                                    [ids](const AlgorithmRecord& a) {
                                        return std::find(ids.begin(), ids.end(), a.id) != ids.end();
                                    }),
                     algorithms.end());
}

}  // namespace vcard
