// General INI file class: reads a file into sections of named values and
// comments, answers lookups and changes by name or by position, and writes
// the whole back. Lenient where the language-file reader is strict: a line
// without a marker becomes a value name, repeated headers add sections, and
// names compare without regard to case (ASCII) while the flag is set.
#ifndef KAVEL_MULTILANG_CINIFILE_H
#define KAVEL_MULTILANG_CINIFILE_H

#include <string>
#include <vector>

class CIniFile {
public:
    // Position that does not exist.
    static constexpr long noID = -1;
    // Formatting operations work on at most this many characters.
    static constexpr size_t kFormatBufferSize = 2048;

    // One section: names and values are parallel lists.
    struct key {
        std::vector<std::string> names;
        std::vector<std::string> values;
        std::vector<std::string> comments;
    };

    explicit CIniFile(const std::string& iniPath = "");
    virtual ~CIniFile() = default;

    // Plain settings; the user may change them at any time.
    bool caseInsensitive;
    void Path(const std::string& newPath) { path = newPath; }
    std::string Path() const { return path; }

    // Reads the file on top of the current content; false when it cannot be
    // opened, when a line starts with an unprintable byte, or when no
    // section results.
    bool ReadFile();
    // Replaces the file with the content, lines ending in CR LF.
    bool WriteFile();
    void Erase();

    long FindKey(const std::string& keyname) const;
    long FindValue(unsigned keyID, const std::string& valuename) const;
    std::string CheckCase(std::string s) const;

    unsigned NumKeys() const { return static_cast<unsigned>(names.size()); }
    unsigned AddKeyName(const std::string& keyname);
    std::string KeyName(unsigned keyID) const;

    unsigned NumValues(unsigned keyID) const;
    unsigned NumValues(const std::string& keyname) const;
    std::string ValueName(unsigned keyID, unsigned valueID) const;
    std::string ValueName(const std::string& keyname, unsigned valueID) const;

    std::string GetValue(unsigned keyID, unsigned valueID, const std::string& defValue = "") const;
    std::string GetValue(const std::string& keyname, const std::string& valuename,
                         const std::string& defValue = "") const;
    int GetValueI(const std::string& keyname, const std::string& valuename, int defValue = 0) const;
    double GetValueF(const std::string& keyname, const std::string& valuename, double defValue = 0.0) const;
    // sscanf of the value with format into up to 16 out pointers; 0 when the
    // value is empty or missing.
    unsigned GetValueV(const std::string& keyname, const std::string& valuename, const char* format, ...) const;

    bool SetValue(unsigned keyID, unsigned valueID, const std::string& value);
    bool SetValue(const std::string& keyname, const std::string& valuename, const std::string& value,
                  bool create = true);
    bool SetValueI(const std::string& keyname, const std::string& valuename, int value, bool create = true);
    bool SetValueF(const std::string& keyname, const std::string& valuename, double value, bool create = true);
    // Formats with printf rules; a text longer than the buffer is cut.
    bool SetValueV(const std::string& keyname, const std::string& valuename, const char* format, ...)
        __attribute__((format(printf, 4, 5)));

    bool DeleteValue(const std::string& keyname, const std::string& valuename);
    bool DeleteKey(const std::string& keyname);

    unsigned NumHeaderComments() const { return static_cast<unsigned>(comments.size()); }
    void HeaderComment(const std::string& comment);
    std::string HeaderComment(unsigned commentID) const;
    bool DeleteHeaderComment(unsigned commentID);

    unsigned NumKeyComments(unsigned keyID) const;
    unsigned NumKeyComments(const std::string& keyname) const;
    bool KeyComment(unsigned keyID, const std::string& comment);
    bool KeyComment(const std::string& keyname, const std::string& comment);
    std::string KeyComment(unsigned keyID, unsigned commentID) const;
    std::string KeyComment(const std::string& keyname, unsigned commentID) const;
    bool DeleteKeyComment(unsigned keyID, unsigned commentID);
    bool DeleteKeyComment(const std::string& keyname, unsigned commentID);
    bool DeleteKeyComments(unsigned keyID);
    bool DeleteKeyComments(const std::string& keyname);

private:
    std::string path;
    std::vector<key> keys;
    std::vector<std::string> names;
    std::vector<std::string> comments;
};

#endif  // KAVEL_MULTILANG_CINIFILE_H
