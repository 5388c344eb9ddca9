// The PKCS#11 types of this module and its vendor-defined values.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

// File identifier of a key's material on the card.
constexpr CK_ATTRIBUTE_TYPE CKA_VENDOR_KEY_FID = 0x80000100UL;

// Writes the key material of a new token key object into the card.
constexpr CK_MECHANISM_TYPE CKM_VENDOR_IMPORT_KEY = 0x80000001UL;

// Vendor key types and their key-generation mechanisms.
constexpr CK_KEY_TYPE CKK_SSF33 = 0x80000021UL;
constexpr CK_KEY_TYPE CKK_SCB2 = 0x80000028UL;
constexpr CK_MECHANISM_TYPE CKM_VENDOR_SSF33_KEY_GEN = 0x80000021UL;
constexpr CK_MECHANISM_TYPE CKM_VENDOR_SCB2_KEY_GEN = 0x80000029UL;

// Name of the key container that holds an object; computed when read, never
// stored in an object.
constexpr CK_ATTRIBUTE_TYPE CKA_CONTAINER_NAME = 0x804B5653UL;

// Set to an empty value on every certificate by its class defaults.
constexpr CK_ATTRIBUTE_TYPE CKA_VENDOR_CERT_EXTRA = 0x804B5655UL;
