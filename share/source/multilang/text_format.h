// Formatting of a looked-up text that carries two numbers ("%d-%d bit",
// "%d to %d characters"). A translation comes from a file and is used as a
// format only when it is safe to: its conversions are exactly two %d
// ("%%" allowed); otherwise the English default is formatted instead.
#ifndef KAVEL_MULTILANG_TEXT_FORMAT_H
#define KAVEL_MULTILANG_TEXT_FORMAT_H

#include <string>

namespace kavel {

// True when format holds exactly two "%d" and no other conversion.
bool IsTwoIntFormat(const std::string& format);

// Formats text (or, when it is not a two-%d format, dflt) with a and b,
// sized to fit. A default that is not a two-%d format either is answered
// as it stands.
std::string FormatTwoInts(const std::string& text, const char* dflt, int a, int b);

}  // namespace kavel

#endif  // KAVEL_MULTILANG_TEXT_FORMAT_H
