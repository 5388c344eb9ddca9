// Fixed-width text fields of the PKCS#11 information structures: blank
// padded, without terminator.
#pragma once

#include <cstddef>

// Fills width bytes of field with blanks and copies text over their start,
// without its terminator. A text longer than width writes nothing: false.
bool FillBlankPadded(char* field, const char* text, size_t width);
