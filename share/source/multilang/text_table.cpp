/*
 * Builds the table of English defaults from the two macro lists in the header and answers look-ups
 * on it. Ids and control names share one key space: a numeric id is turned into decimal text and
 * then searched like a name, row by row, so the first match wins. The same rows, in the same
 * order, are also written out as a language file, with their values escaped so that each row stays
 * on one line.
 */
#include "share/source/multilang/text_table.h"

#include <cstring>

namespace kavel {

namespace {

// #id turns the id into text exactly as it is spelled in the list, and DefaultText searches for
// std::to_string(id). Ids must therefore be plain decimal literals: 133 gives "133", whereas 0x85
// or 133UL would never be found.
const TextEntry kTable[] = {
#define KAVEL_TEXT_ID_ROW(name, id, text) {#id, text},
    KAVEL_TEXT_IDS(KAVEL_TEXT_ID_ROW)
#undef KAVEL_TEXT_ID_ROW
#define KAVEL_TEXT_KEY_ROW(key, text) {key, text},
    KAVEL_TEXT_KEYS(KAVEL_TEXT_KEY_ROW)
#undef KAVEL_TEXT_KEY_ROW
};

// Writes a value so that the language-file reader gives it back unchanged.
std::string EscapeValue(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        switch (*p) {
        // The backslash needs its own escape, or a text holding a backslash followed by n would
        // read back as a line break.
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += *p;
        }
    }
    return out;
}

}  // namespace

const TextEntry* TextTable() { return kTable; }

size_t TextTableSize() { return sizeof(kTable) / sizeof(kTable[0]); }

const char* DefaultText(unsigned long id) { return DefaultTextForKey(std::to_string(id)); }

const char* DefaultTextForKey(const std::string& key) {
    for (const TextEntry& entry : kTable) {
        if (key == entry.key) {
            return entry.text;
        }
    }
    // An unknown key gives an empty string, not null, so callers can build a std::string from the
    // result directly.
    return "";
}

std::string EnglishLanguageFile() {
    std::string file =
        "; Vellamore PKI Manager: English texts\n"
        "[settings]\n"
        "CodePage=1033\n"
        "Language=English\n"
        "\n"
        "[strings]\n";
    for (const TextEntry& entry : kTable) {
        file += entry.key;
        file += '=';
        file += EscapeValue(entry.text);
        file += '\n';
    }
    return file;
}

}  // namespace kavel
