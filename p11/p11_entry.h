// What the entry layer promises about itself: the PKCS#11 version of its
// function list and the library version it reports.
#pragma once

#include "common/p11_types.h"

constexpr CK_BYTE kCryptokiVersionMajor = 2;
constexpr CK_BYTE kCryptokiVersionMinor = 40;
constexpr CK_BYTE kLibraryVersionMajor = 1;
constexpr CK_BYTE kLibraryVersionMinor = 20;

// The number of functions in the function list.
constexpr int kFunctionListSize = 68;
