/*
 * Puts two integers into a translated text without trusting its format. IsTwoIntFormat accepts
 * only %d and %%, and FormatTwoInts turns to the default when the translation does not pass.
 */
#include "share/source/multilang/text_format.h"

#include <cstdio>
#include <vector>

namespace kavel {

namespace {

constexpr int kIntConversions = 2;

}  // namespace

bool IsTwoIntFormat(const std::string& format) {
    int conversions = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            continue;
        }
        if (i + 1 >= format.size()) {
            return false;
        }
        // Steps over the second character too, so in "%%d" the d is not counted as a conversion.
        const char next = format[++i];
        if (next == 'd') {
            ++conversions;
        } else if (next != '%') {
            return false;
        }
    }
    return conversions == kIntConversions;
}

std::string FormatTwoInts(const std::string& text, const char* dflt, int a, int b) {
    const std::string fallback = dflt != nullptr ? dflt : "";
    const std::string& format = IsTwoIntFormat(text) ? text : fallback;
    if (!IsTwoIntFormat(format)) {
        return format;
    }
    // Measures first: the length excludes the terminator, hence the extra byte below.
    const int length = snprintf(nullptr, 0, format.c_str(), a, b);
    if (length < 0) {
        return fallback;
    }
    std::vector<char> out(static_cast<size_t>(length) + 1);
    snprintf(out.data(), out.size(), format.c_str(), a, b);
    return std::string(out.data(), static_cast<size_t>(length));
}

}  // namespace kavel
