/*
 * Builds, classifies and unpacks 16-bit access words, and turns a word into four access bytes.
 * ClassifyObjAccessWord reduces a word to a kind, and AclToAccessBytes passes that kind with the
 * word to BytesOfKind, which holds the byte table. The Make and Pack functions go the other way,
 * from a kind or separate flags to a word. No state is kept between calls.
 */
#include "common/obj_access_word.h"

#include <cstring>

namespace {

// Words made for the kinds and the high bytes that name them.
constexpr ObjAccessWord kWordObject = 0xD000;
constexpr ObjAccessWord kWordKind2 = 0x6000;
constexpr ObjAccessWord kWordCardId = 0x9300;
// Bit 7 is set here, so ClassifyObjAccessWord answers OBJ_ACCESS_OTHER before it looks at the high
// byte. The other words keep a zero low byte because they are compared with the masked high byte.
constexpr ObjAccessWord kWordOther = 0xFFFF;
constexpr ObjAccessWord kWordKind5 = 0xC000;
constexpr ObjAccessWord kWordKind6 = 0x0300;

constexpr uint16_t kBit7 = 0x0080;
constexpr uint16_t kNumberMask = 0x007F;
constexpr uint16_t kBits12And11 = 0x1800;

// Access-condition bytes of the card.
constexpr uint8_t kAcNone = 0x00;
constexpr uint8_t kAc90 = 0x90;
constexpr uint8_t kAc96 = 0x96;
constexpr uint8_t kAc9F = 0x9F;
constexpr uint8_t kAcB8 = 0xB8;

struct AccessBytes {
    uint8_t a, b, c, d;
};

AccessBytes BytesOfKind(int kind, ObjAccessWord word) {
    switch (kind) {
    case OBJ_ACCESS_NONE: return {kAcNone, kAcNone, kAcNone, kAcNone};
    case OBJ_ACCESS_OBJECT: return {kAc90, kAc96, kAcNone, kAc96};
    case OBJ_ACCESS_KIND2: return {kAc9F, kAc96, kAcNone, kAc96};
    case OBJ_ACCESS_CARD_ID: return {kAc90, kAcB8, kAcNone, kAcB8};
    case OBJ_ACCESS_KIND5: return {kAc96, kAc96, kAcNone, kAc96};
    case OBJ_ACCESS_KIND6: return {kAcB8, kAcB8, kAcNone, kAcB8};
    default: {
        // Only this branch looks at the word itself: 0xFFFF has bits 12 and 11 both set and gives
        // 90 90 00 96, while 0x1000 has bit 12 alone and gives 90 96 00 96.
        const bool both = (word & kBits12And11) == kBits12And11;
        return {kAc90, both ? kAc90 : kAc96, kAcNone, kAc96};
    }
    }
}

// topBit must be at least 2, or the last shift count would be negative. Word 0xD000 with topBit 15
// reads true, true, false.
void ReadThree(ObjAccessWord word, int topBit, bool* first, bool* second, bool* third) {
    if (first != nullptr) *first = ((word >> topBit) & 1U) != 0;
    if (second != nullptr) *second = ((word >> (topBit - 1)) & 1U) != 0;
    if (third != nullptr) *third = ((word >> (topBit - 2)) & 1U) != 0;
}

}  // namespace

// ClassifyObjAccessWord maps each word made here back to its kind, so a new kind needs a high byte
// of its own and a case in both switches.
ObjAccessWord MakeObjAccessWord(int kind) {
    switch (kind) {
    case OBJ_ACCESS_OBJECT: return kWordObject;
    case OBJ_ACCESS_KIND2: return kWordKind2;
    case OBJ_ACCESS_CARD_ID: return kWordCardId;
    case OBJ_ACCESS_OTHER: return kWordOther;
    case OBJ_ACCESS_KIND5: return kWordKind5;
    case OBJ_ACCESS_KIND6: return kWordKind6;
    default: return 0;
    }
}

ObjAccessWord MakeDirAccessWord(int /*kind*/) {
    return 0;
}

ObjAccessWord MakeDirAccessWord() {
    return 0;
}

ObjAccessWord PackAccessBits(bool f15, bool f14, bool f13, bool f12, bool f11, bool f10,
                             bool f9, bool f8, bool f7, int number) {
    const bool flags[] = {f15, f14, f13, f12, f11, f10, f9, f8, f7};
    uint16_t word = 0;
    int bit = 15;
    // The array runs from bit 15 down to bit 7 and must keep that order: f15, f14 and f12 with
    // number 5 give 0xD005.
    for (bool f : flags) {
        if (f) word = static_cast<uint16_t>(word | (1U << bit));
        --bit;
    }
    // The mask keeps number out of the f7 bit, so 200 is stored as 72.
    return static_cast<ObjAccessWord>(word | (static_cast<unsigned>(number) & kNumberMask));
}

int ClassifyObjAccessWord(ObjAccessWord word) {
    // Tested before the high byte: 0xD085 is OBJ_ACCESS_OTHER, while 0xD005 is still
    // OBJ_ACCESS_OBJECT because bits 6 to 0 are ignored.
    if ((word & kBit7) != 0) {
        return OBJ_ACCESS_OTHER;
    }
    const uint16_t high = static_cast<uint16_t>(word & 0xFF00);
    switch (high) {
    case kWordObject: return OBJ_ACCESS_OBJECT;
    case kWordKind2: return OBJ_ACCESS_KIND2;
    case kWordCardId: return OBJ_ACCESS_CARD_ID;
    case kWordKind5: return OBJ_ACCESS_KIND5;
    case kWordKind6: return OBJ_ACCESS_KIND6;
    case 0: return OBJ_ACCESS_NONE;
    default: return OBJ_ACCESS_OTHER;
    }
}

void AclToAccessBytes(ObjAccessWord word, uint8_t* a, uint8_t* b, uint8_t* c, uint8_t* d) {
    const AccessBytes bytes = BytesOfKind(ClassifyObjAccessWord(word), word);
    if (a != nullptr) *a = bytes.a;
    if (b != nullptr) *b = bytes.b;
    if (c != nullptr) *c = bytes.c;
    if (d != nullptr) *d = bytes.d;
}

void ReadAccessFlags15to13(ObjAccessWord word, bool* first, bool* second, bool* third) {
    ReadThree(word, 15, first, second, third);
}

void ReadAccessFlags12to10(ObjAccessWord word, bool* first, bool* second, bool* third) {
    ReadThree(word, 12, first, second, third);
}

void ReadAccessFlags9to7(ObjAccessWord word, bool* first, bool* second, bool* third) {
    ReadThree(word, 9, first, second, third);
}

ObjAccessWord LoadAccessWord(const uint8_t* storage) {
    ObjAccessWord word = 0;
    std::memcpy(&word, storage, sizeof(word));
    return word;
}

void StoreAccessWord(ObjAccessWord word, uint8_t* storage) {
    std::memcpy(storage, &word, sizeof(word));
}
