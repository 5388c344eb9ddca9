// Strict INI reader of the language files: named sections of key/value
// pairs, looked up by key or by numeric id. A malformed file fails as a
// whole, so that the caller falls back to its built-in texts.
#ifndef KAVEL_MULTILANG_INIFILE_H
#define KAVEL_MULTILANG_INIFILE_H

#include <cstddef>
#include <map>
#include <memory>
#include <string>

namespace kavel {

// Answered by IniSection::GetString for a key the section lacks.
extern const char* const kIniMissingKey;

// Blanks trimmed by RemoveSpaceChar.
extern const char* const kIniBlanks;

enum RemoveSpaceFlags : int {
    kTrimStart = 1,
    kTrimEnd = 2,
    kTrimBoth = 3,
};

// Trims blanks (space, tab, carriage return) at the start (flag 1), the end
// (flag 2) or both (3). A text made only of blanks is left unchanged.
void RemoveSpaceChar(std::string& text, int flags);

// Replaces every occurrence of search (never empty) by replacement. Each
// search restarts at the beginning, so a shrinking replacement may join
// with the text before it and be found again; a replacement that contains
// the search text is replaced in one left-to-right pass instead, which
// would otherwise never end. 0 for an empty text, else -1.
int ReplaceString(std::string& text, const std::string& search, const std::string& replacement);

class IniSection {
public:
    explicit IniSection(const std::string& name);

    const std::string& Name() const { return name_; }

    // The value, or kIniMissingKey.
    std::string GetString(const std::string& key) const;
    std::string GetString(unsigned long id) const;

    // False, and no change, when the key exists.
    bool AddKeyValue(const std::string& key, const std::string& value);
    bool AddKeyValue(unsigned long id, const std::string& value);
    // Replaces or adds; always true.
    bool SetString(const std::string& key, const std::string& value);

    // Writes "key=value\r\n" per entry in key order into buffer (at most
    // size bytes including the terminating NUL); with a null buffer only
    // the length is computed. Answers the number of characters.
    int Output(char* buffer, size_t size) const;

private:
    std::string name_;
    std::map<std::string, std::string> entries_;
};

class IniFile {
public:
    enum LineKind : int {
        kLineSection = 1,
        kLineEntry = 2,
        kLineComment = 3,
        kLineOther = 4,
    };

    IniFile() = default;
    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;

    // Parses a file; false when it cannot be opened (content kept) or a line
    // is malformed (the sections parsed so far stay).
    bool Load(const std::string& path);
    // Parses a NUL-terminated text held in memory; an empty text fails and
    // keeps the content.
    bool LoadFromText(const char* text);

    IniSection* GetSection(const std::string& name) const;
    // The existing section of that name, else a new one; null for "".
    IniSection* CreateSection(const std::string& name);
    void ClearUp();

    // Writes "[name]\r\n" and the entries of every section in name order;
    // answers the number of characters plus one, 0 for an empty set.
    int Output(char* buffer, size_t size) const;

    static LineKind _ParseLine(const std::string& line, std::string& nameOrKey, std::string& value);
    bool _ProcessLine(const std::string& line, IniSection*& current);

private:
    bool ParseAll(const std::string& content);

    std::map<std::string, std::unique_ptr<IniSection>> sections_;
};

}  // namespace kavel

#endif  // KAVEL_MULTILANG_INIFILE_H
