// The 16-bit access word of a logical file or directory: eight flags in the
// high byte, a ninth flag in bit 7 and a 7-bit number in bits 6 to 0. The
// word names the kind of protection a file needs; the file cache turns it
// into the access-condition bytes of the card file it creates.
#pragma once

#include <cstdint>

using ObjAccessWord = uint16_t;

// Kinds of protection.
enum ObjAccessKind : int {
    OBJ_ACCESS_NONE = 0,
    OBJ_ACCESS_OBJECT = 1,
    OBJ_ACCESS_KIND2 = 2,
    OBJ_ACCESS_CARD_ID = 3,
    OBJ_ACCESS_OTHER = 4,
    OBJ_ACCESS_KIND5 = 5,
    OBJ_ACCESS_KIND6 = 6,
};

// The word of a kind; 0 for kind 0 and any kind outside 1..6.
ObjAccessWord MakeObjAccessWord(int kind);
// The word of a directory: 0 whatever the kind.
ObjAccessWord MakeDirAccessWord(int kind);
ObjAccessWord MakeDirAccessWord();

// Each flag sets the bit its name gives; bits 6 to 0 take the low 7 bits of
// number.
ObjAccessWord PackAccessBits(bool f15, bool f14, bool f13, bool f12, bool f11, bool f10,
                             bool f9, bool f8, bool f7, int number);

// The kind of a word: bit 7 set gives 4; otherwise the high byte alone
// decides, an unknown high byte giving 4.
int ClassifyObjAccessWord(ObjAccessWord word);

// The four access bytes of the word's kind; c is always 0. Null outputs are
// skipped.
void AclToAccessBytes(ObjAccessWord word, uint8_t* a, uint8_t* b, uint8_t* c, uint8_t* d);

// The flags in groups of three: bits 15-13, 12-10 and 9-7.
void ReadAccessFlags15to13(ObjAccessWord word, bool* first, bool* second, bool* third);
void ReadAccessFlags12to10(ObjAccessWord word, bool* first, bool* second, bool* third);
void ReadAccessFlags9to7(ObjAccessWord word, bool* first, bool* second, bool* third);

inline bool AccessWordEquals(ObjAccessWord word, uint16_t stored) { return word == stored; }

// Copies to and from the word's 2-byte storage (machine byte order; the
// storage need not be aligned).
ObjAccessWord LoadAccessWord(const uint8_t* storage);
void StoreAccessWord(ObjAccessWord word, uint8_t* storage);
