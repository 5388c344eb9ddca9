/*
 * Loads an INI file into memory, lets callers look up and change its entries, and writes it back
 * out. Sections sit in two parallel lists, where names[k] is the name of keys[k], and each section
 * keeps its own parallel names and values, so every insertion or deletion must touch both lists of
 * a pair. Functions that take names resolve them to ids through FindKey and FindValue, then index
 * the lists. Ids are plain positions, so a deletion shifts the ones behind it. Changes stay in
 * memory until WriteFile. ReadFile adds to what is already held, so a fresh reload needs Erase
 * first.
 */
#include "share/source/multilang/cinifile.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

// ReadFile classifies a line by the first of these characters found in it, so an entry's name
// cannot contain one, while its value can.
const char kMarkers[] = ";#[=";
// Written to a stream opened in binary mode; a text-mode stream on Windows would expand the \n
// again and give \r\r\n.
const char kLineEnd[] = "\r\n";
constexpr char kFirstPrintable = 0x20;
constexpr char kLastPrintable = 0x7E;

}  // namespace

// Only stores the path: no file is touched until ReadFile or WriteFile, and lookups start out
// ignoring case.
CIniFile::CIniFile(const std::string& iniPath) : caseInsensitive(true), path(iniPath) {}

// Returns true only if at least one section is held at the end, so a file with nothing but
// comments gives false although its comments were loaded. A false from a rejected line leaves the
// entries read before it in place.
bool CIniFile::ReadFile() {
    std::ifstream f(path, std::ios::binary);
    if (!f.is_open()) {
        return false;
    }
    // Name of the section that following entries go to. Entries ahead of the first section header
    // go to a section with an empty name, which SetValue creates.
    std::string keyname;
    std::string line;
    while (std::getline(f, line)) {
        // getline removes only the \n, so the \r of a CRLF file would otherwise end up in names
        // and values.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        const char first = line[0];
        // Only the first character is checked. Bytes from 0x80 up are rejected whether char is
        // signed (they are negative, below 0x20) or unsigned (above 0x7E). A file starting with a
        // UTF-8 byte order mark therefore fails on 0xEF, printed as -17.
        if (first < kFirstPrintable || first > kLastPrintable) {
            std::printf("Failing on char %d\n", static_cast<int>(static_cast<signed char>(first)));
            std::fflush(stdout);
            return false;
        }
        const size_t pos = line.find_first_of(kMarkers);
        // A line without a marker is a name with an empty value, the form WriteFile uses for empty
        // values.
        if (pos == std::string::npos) {
            SetValue(keyname, line, "");
            continue;
        }
        // The first marker decides: "a=b;c" is an entry with the value "b;c", not a comment.
        switch (line[pos]) {
        case '[': {
            // The last bracket closes the name, so "[a]b]" names the section "a]b". Without a
            // closing bracket the line is ignored and the current section stays.
            const size_t close = line.rfind(']');
            if (close != std::string::npos && close > pos) {
                keyname = line.substr(pos + 1, close - pos - 1);
                AddKeyName(keyname);
            }
            break;
        }
        case '=':
            // Nothing is trimmed: "a = 1" gives the name "a " and the value " 1".
            SetValue(keyname, line.substr(0, pos), line.substr(pos + 1));
            break;
        default:  // ';' or '#'
            // Comments belong to the file header until the first section exists; an entry ahead of
            // any section header creates one too.
            if (names.empty()) {
                HeaderComment(line.substr(pos + 1));
            } else {
                KeyComment(keyname, line.substr(pos + 1));
            }
            break;
        }
    }
    return !names.empty();
}

// Rewrites the whole file from memory. Comments all come out with ';', even those read with '#',
// and a section's comments are gathered above its entries. Opening truncates the file, so its old
// content is gone even if a later write fails.
bool CIniFile::WriteFile() {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f.is_open()) {
        return false;
    }
    for (const std::string& c : comments) {
        f << ';' << c << kLineEnd;
    }
    if (!comments.empty()) {
        f << kLineEnd;
    }
    for (size_t k = 0; k < keys.size(); ++k) {
        f << '[' << names[k] << ']' << kLineEnd;
        for (const std::string& c : keys[k].comments) {
            f << ';' << c << kLineEnd;
        }
        for (size_t v = 0; v < keys[k].names.size(); ++v) {
            f << keys[k].names[v];
            if (!keys[k].values[v].empty()) {
                f << '=' << keys[k].values[v];
            }
            f << kLineEnd;
        }
        f << kLineEnd;
    }
    // Closing flushes the buffered output, so the test after it also catches errors that appear
    // only then.
    f.close();
    return !f.fail();
}

void CIniFile::Erase() {
    names.clear();
    keys.clear();
    comments.clear();
}

// Folds ASCII letters only, independent of the locale. It works on a copy, so stored names keep
// their spelling.
std::string CIniFile::CheckCase(std::string s) const {
    if (caseInsensitive) {
        for (char& c : s) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
    }
    return s;
}

// Linear search; the first match wins when names repeat.
long CIniFile::FindKey(const std::string& keyname) const {
    const std::string wanted = CheckCase(keyname);
    for (size_t k = 0; k < names.size(); ++k) {
        if (CheckCase(names[k]) == wanted) {
            return static_cast<long>(k);
        }
    }
    return noID;
}

long CIniFile::FindValue(unsigned keyID, const std::string& valuename) const {
    if (keyID >= keys.size()) {
        return noID;
    }
    const std::string wanted = CheckCase(valuename);
    const key& k = keys[keyID];
    for (size_t v = 0; v < k.names.size(); ++v) {
        if (CheckCase(k.names[v]) == wanted) {
            return static_cast<long>(v);
        }
    }
    return noID;
}

// Appends without looking for an existing section of that name; SetValue calls FindKey first.
unsigned CIniFile::AddKeyName(const std::string& keyname) {
    names.push_back(keyname);
    keys.emplace_back();
    return static_cast<unsigned>(names.size() - 1);
}

std::string CIniFile::KeyName(unsigned keyID) const { return keyID < names.size() ? names[keyID] : ""; }

unsigned CIniFile::NumValues(unsigned keyID) const {
    return keyID < keys.size() ? static_cast<unsigned>(keys[keyID].names.size()) : 0;
}

unsigned CIniFile::NumValues(const std::string& keyname) const {
    const long keyID = FindKey(keyname);
    return keyID == noID ? 0 : NumValues(static_cast<unsigned>(keyID));
}

std::string CIniFile::ValueName(unsigned keyID, unsigned valueID) const {
    if (keyID < keys.size() && valueID < keys[keyID].names.size()) {
        return keys[keyID].names[valueID];
    }
    return "";
}

std::string CIniFile::ValueName(const std::string& keyname, unsigned valueID) const {
    const long keyID = FindKey(keyname);
    return keyID == noID ? "" : ValueName(static_cast<unsigned>(keyID), valueID);
}

std::string CIniFile::GetValue(unsigned keyID, unsigned valueID, const std::string& defValue) const {
    if (keyID < keys.size() && valueID < keys[keyID].values.size()) {
        return keys[keyID].values[valueID];
    }
    return defValue;
}

// The default covers only a missing section or entry; an entry that exists with an empty value
// returns the empty text.
std::string CIniFile::GetValue(const std::string& keyname, const std::string& valuename,
                               const std::string& defValue) const {
    const long keyID = FindKey(keyname);
    if (keyID == noID) {
        return defValue;
    }
    const long valueID = FindValue(static_cast<unsigned>(keyID), valuename);
    if (valueID == noID) {
        return defValue;
    }
    return keys[keyID].values[valueID];
}

// The default passes through text like a stored value. atoi reads leading digits, so "12abc" gives
// 12, and text that is no number gives 0, not the default.
int CIniFile::GetValueI(const std::string& keyname, const std::string& valuename, int defValue) const {
    char text[kFormatBufferSize];
    std::snprintf(text, sizeof(text), "%d", defValue);
    return std::atoi(GetValue(keyname, valuename, text).c_str());
}

double CIniFile::GetValueF(const std::string& keyname, const std::string& valuename, double defValue) const {
    char text[kFormatBufferSize];
    // %f keeps six decimals, so a default of 0.1234567 comes back as 0.123457.
    std::snprintf(text, sizeof(text), "%f", defValue);
    return std::atof(GetValue(keyname, valuename, text).c_str());
}

// Scans the value as sscanf does and returns the number of fields converted: "3,x" with "%d,%d"
// gives 1 and leaves the second target untouched.
unsigned CIniFile::GetValueV(const std::string& keyname, const std::string& valuename, const char* format,
                             ...) const {
    const std::string value = GetValue(keyname, valuename);
    if (value.empty()) {
        return 0;
    }
    va_list args;
    va_start(args, format);
    const int n = std::vsscanf(value.c_str(), format, args);
    va_end(args);
    // vsscanf answers EOF, a negative number, when the input ends before any conversion.
    return n < 0 ? 0 : static_cast<unsigned>(n);
}

// Overwrites by position only; unlike the overload by name it never adds an entry.
bool CIniFile::SetValue(unsigned keyID, unsigned valueID, const std::string& value) {
    if (keyID < keys.size() && valueID < keys[keyID].values.size()) {
        keys[keyID].values[valueID] = value;
        return true;
    }
    return false;
}

bool CIniFile::SetValue(const std::string& keyname, const std::string& valuename, const std::string& value,
                        bool create) {
    long keyID = FindKey(keyname);
    if (keyID == noID) {
        if (!create) {
            return false;
        }
        keyID = AddKeyName(keyname);
    }
    const long valueID = FindValue(static_cast<unsigned>(keyID), valuename);
    // Taken after AddKeyName, whose insertion may reallocate keys and would leave an earlier
    // reference dangling.
    key& k = keys[keyID];
    if (valueID == noID) {
        if (!create) {
            return false;
        }
        k.names.push_back(valuename);
        k.values.push_back(value);
    } else {
        k.values[valueID] = value;
    }
    return true;
}

bool CIniFile::SetValueI(const std::string& keyname, const std::string& valuename, int value, bool create) {
    char text[kFormatBufferSize];
    std::snprintf(text, sizeof(text), "%d", value);
    return SetValue(keyname, valuename, text, create);
}

bool CIniFile::SetValueF(const std::string& keyname, const std::string& valuename, double value, bool create) {
    char text[kFormatBufferSize];
    std::snprintf(text, sizeof(text), "%f", value);
    return SetValue(keyname, valuename, text, create);
}

bool CIniFile::SetValueV(const std::string& keyname, const std::string& valuename, const char* format, ...) {
    char text[kFormatBufferSize];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // Only a formatting error is negative, and it stores an empty value. Text too long for the
    // buffer is cut to kFormatBufferSize - 1 characters and stored.
    if (n < 0) {
        text[0] = '\0';
    }
    return SetValue(keyname, valuename, text);
}

bool CIniFile::DeleteValue(const std::string& keyname, const std::string& valuename) {
    const long keyID = FindKey(keyname);
    if (keyID == noID) {
        return false;
    }
    const long valueID = FindValue(static_cast<unsigned>(keyID), valuename);
    if (valueID == noID) {
        return false;
    }
    key& k = keys[keyID];
    // Both lists lose the same position, which keeps each remaining name beside its value.
    k.names.erase(k.names.begin() + valueID);
    k.values.erase(k.values.begin() + valueID);
    return true;
}

// Removes the section with its entries and comments. Later ids drop by one: after deleting id 1,
// the former id 2 is id 1.
bool CIniFile::DeleteKey(const std::string& keyname) {
    const long keyID = FindKey(keyname);
    if (keyID == noID) {
        return false;
    }
    names.erase(names.begin() + keyID);
    keys.erase(keys.begin() + keyID);
    return true;
}

// The text is kept without its marker, since WriteFile puts the ';' in front.
void CIniFile::HeaderComment(const std::string& comment) { comments.push_back(comment); }

std::string CIniFile::HeaderComment(unsigned commentID) const {
    return commentID < comments.size() ? comments[commentID] : "";
}

bool CIniFile::DeleteHeaderComment(unsigned commentID) {
    if (commentID >= comments.size()) {
        return false;
    }
    comments.erase(comments.begin() + commentID);
    return true;
}

unsigned CIniFile::NumKeyComments(unsigned keyID) const {
    return keyID < keys.size() ? static_cast<unsigned>(keys[keyID].comments.size()) : 0;
}

unsigned CIniFile::NumKeyComments(const std::string& keyname) const {
    const long keyID = FindKey(keyname);
    return keyID == noID ? 0 : NumKeyComments(static_cast<unsigned>(keyID));
}

bool CIniFile::KeyComment(unsigned keyID, const std::string& comment) {
    if (keyID >= keys.size()) {
        return false;
    }
    keys[keyID].comments.push_back(comment);
    return true;
}

// Unlike SetValue, this does not create a missing section; the comment is then dropped and false
// returned.
bool CIniFile::KeyComment(const std::string& keyname, const std::string& comment) {
    const long keyID = FindKey(keyname);
    return keyID != noID && KeyComment(static_cast<unsigned>(keyID), comment);
}

std::string CIniFile::KeyComment(unsigned keyID, unsigned commentID) const {
    if (keyID < keys.size() && commentID < keys[keyID].comments.size()) {
        return keys[keyID].comments[commentID];
    }
    return "";
}

std::string CIniFile::KeyComment(const std::string& keyname, unsigned commentID) const {
    const long keyID = FindKey(keyname);
    return keyID == noID ? "" : KeyComment(static_cast<unsigned>(keyID), commentID);
}

bool CIniFile::DeleteKeyComment(unsigned keyID, unsigned commentID) {
    if (keyID >= keys.size() || commentID >= keys[keyID].comments.size()) {
        return false;
    }
    keys[keyID].comments.erase(keys[keyID].comments.begin() + commentID);
    return true;
}

bool CIniFile::DeleteKeyComment(const std::string& keyname, unsigned commentID) {
    const long keyID = FindKey(keyname);
    // The noID test comes first, so a failed lookup is never cast to an id.
    return keyID != noID && DeleteKeyComment(static_cast<unsigned>(keyID), commentID);
}

bool CIniFile::DeleteKeyComments(unsigned keyID) {
    if (keyID >= keys.size()) {
        return false;
    }
    keys[keyID].comments.clear();
    return true;
}

bool CIniFile::DeleteKeyComments(const std::string& keyname) {
    const long keyID = FindKey(keyname);
    return keyID != noID && DeleteKeyComments(static_cast<unsigned>(keyID));
}
