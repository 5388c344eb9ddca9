#include "common/product_config.h"

namespace {

// Constant-initialised, so that static initialisers elsewhere may read it.
constexpr ProductConfig kProductConfig = {
    "08C0534E-9A1F-4BDF-81C4-F7814F14388F",
    kProductConfigSize,
    {0x00, 0x01},
    "4926393D-A6BF-4cd3-B988-FBEFFC13A7BD",
    "6C3D95F6-8868-4F7B-A390-897A6265C497_CorvaneNexus",
    "Corvane Nexus KavelWrenauto CSP v1.0",
    "CorvaneNexusCsp11_Wrenauto.dll",
    0,
    1,
    "KavelWrenRiro PKCS#11 Library.",
    "Corvane Nexus",
    "",
    "Corvane Nexus",
    "KavelWrenauto",
    "KavelWrenauto",
    4,
    16,
    4,
    16,
    {},
    1,
    // Marks a card as formatted by this edition; every build that is to use
    // the same cards must carry the same value.
    {'K', 'W', 'R', '1'},
    "Software\\Corvane Nexus\\KavelWrenauto",
    "lang\\vlcsp",
    "lang\\vlcertd",
    "lang\\vlmgr",
    "KavelWren.ini",
    "KavelManager_Wrenauto.exe",
    "Corvane Nexus KavelWrenauto Key Storage Provider",
};

}  // namespace

const ProductConfig& GetProductConfig() { return kProductConfig; }
