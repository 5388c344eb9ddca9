/*
 * Writes a text into a fixed-width field; both checks precede the first write, so a refused call
 * leaves the field untouched.
 */
#include "p11/fill_blank_padded.h"

#include <cstring>

bool FillBlankPadded(char* field, const char* text, size_t width) {
    if (field == nullptr || text == nullptr) return false;
    const size_t length = strlen(text);
    if (length > width) return false;
    memset(field, ' ', width);
    memcpy(field, text, length);
    return true;
}
